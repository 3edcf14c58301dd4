/*
 * Runs a flat program once and turns the exceptions that end it early into a RunFailure. Both
 * entry points share run_caught; run_row sets up the silencing and the active control itself,
 * while run_row_in_scope relies on its caller for both.
 */
#include "row_run.hpp"

#include "host_function.hpp"
#include "kiv/error.hpp"

namespace kivkit_engine {

namespace {

bool run_caught(const FlatProgram& program, Registers& registers, RunControl& control,
                RunFailure& failure, Trace* trace) {
  try {
    // No handler below sets the location, so execute is handed failure.location directly.
    execute(program, registers, control, failure.location, trace);
    return true;
  } catch (HostFailed& host) {
    failure.kind = host.kind == HostFailed::Kind::Raised ? RunFailure::Kind::HostRaised
                                                         : RunFailure::Kind::HostResult;
    failure.host = std::move(host.host);
    failure.exception = std::move(host.exception);
    failure.message = std::move(host.message);
  } catch (LimitReached& limit) {
    failure.kind = RunFailure::Kind::Limit;
    failure.host = std::move(limit.host);
    failure.limit = limit.limit;
    failure.reached = limit.reached;
    failure.allowed = limit.allowed;
  } catch (const Cancelled&) {
    failure.kind = RunFailure::Kind::Cancelled;
  } catch (const NeedsPython&) {
    failure.kind = RunFailure::Kind::Deferred;
  } catch (const kiv::KivError& error) {
    // There is no catch-all after this: other exceptions, PythonErrorSet among them, leave the
    // function.
    failure.kind = RunFailure::Kind::Evaluation;
    failure.message = error.message();
  }
  return false;
}

}  // namespace

bool run_row(const FlatProgram& program, Registers& registers, RunControl& control,
             RunFailure& failure, Trace* trace) {
  // Both guards are named locals so that they last until run_caught has returned.
  const kiv::SilentFailureReports silent;
  const ActiveRun active(control);
  return run_caught(program, registers, control, failure, trace);
}

bool run_row_in_scope(const FlatProgram& program, Registers& registers, RunControl& control,
                      RunFailure& failure) {
  return run_caught(program, registers, control, failure, nullptr);
}

}  // namespace kivkit_engine
