// Machine: the Kiv interpreter. It owns one variable store, runs statement lists and evaluates
// expressions.
//
// Nothing needs exclusive access to a Machine: every change goes through the store's own
// locking, held only around one lookup or one insertion. A called function may therefore run
// programs on the same Machine, read or replace its own name, or release values that re-enter
// it, on this thread or another, without deadlock.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "kiv/identifier.hpp"
#include "kiv/store.hpp"
#include "kiv/syntax.hpp"
#include "kiv/value.hpp"
#include "kiv/work.hpp"

namespace kiv {

// `periodic_check` is called every kStepsBetweenChecks steps of a run (work.hpp); whatever it
// throws ends the run as a KivError would (what earlier statements stored stays stored). The host
// uses it to run its pending signal handlers, so that a long run can be interrupted.

class Machine final {
 public:
  explicit Machine(PeriodicCheck periodic_check = nullptr) : periodic_check_(periodic_check) {}
  Machine(const Machine&) = delete;
  Machine& operator=(const Machine&) = delete;

  // Executes `statements` first to last. A KivError ends the whole run; what earlier statements
  // stored stays stored. The statements are only read: the same list can be run again.
  void run(std::span<const StatementRef> statements);
  // The same for statements that the caller keeps alive until run returns, by whatever means.
  void run(std::span<const Statement* const> statements);

  // Return the value of `expr`.
  Value eval(const Expr& expr);

  // Return the value stored under `ident`, or fail with
  // "Value cannot be found: <ident>".
  // `cache`, when given, is where the caller remembers the variable's place for the next time.
  Value get(const Identifier& ident, const SlotCache* cache = nullptr) const;

  // Return `Machine { vars: {<ident>: <value>, ...} }`, entries in the store's order.
  std::string render() const;

 private:
  VariableStore vars_;
  PeriodicCheck periodic_check_;
};

}  // namespace kiv
