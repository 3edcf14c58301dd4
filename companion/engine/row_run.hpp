// One evaluation of a flat program, with whatever ends it early caught and kept as a value: a
// batch goes on past a failing row, and a single evaluation hands the failure to kivkit, which
// raises its own error for it. Nothing is written to stderr.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "flat_program.hpp"
#include "reference.hpp"
#include "run_control.hpp"

namespace kivkit_engine {

struct RunFailure {
  enum class Kind : std::uint8_t {
    Evaluation,  // A Kiv failure: `message` is tolm's.
    HostRaised,  // `host` raised `exception`.
    HostResult,  // `host` returned what Kiv cannot hold: `message`, caused by `exception`.
    Limit,       // `limit` passed: `reached` (when known) over `allowed`.
    Cancelled,
    Input,   // Input number `index` could not be converted: `exception`.
    Output,  // Output number `index` has no Python value: `message`.
    // Not run to its end: a lookup must call its host, and this thread does not hold the GIL.
    // The row is run again by the thread that does.
    Deferred,
  };
  Kind kind = Kind::Evaluation;
  std::string message;
  std::string host;
  tolm::PyRef exception;  // Only with the GIL held.
  const char* limit = nullptr;
  std::optional<std::int64_t> reached;
  double allowed = 0;
  std::uint32_t index = 0;
  Location location;
};

// Runs `program` on `registers`: true when it ran to its end, false with `failure` filled when
// it failed. A Python exception that must end the whole call (a Ctrl-C, an exit request) passes
// through as PythonErrorSet.
bool run_row(const FlatProgram& program, Registers& registers, RunControl& control,
             RunFailure& failure, Trace* trace = nullptr);

// The same for a caller that keeps failures silent and `control` active on this thread itself
// (a batch, once for all its rows).
bool run_row_in_scope(const FlatProgram& program, Registers& registers, RunControl& control,
                      RunFailure& failure);

}  // namespace kivkit_engine
