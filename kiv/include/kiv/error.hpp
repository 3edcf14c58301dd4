// KivError: the core's one kind of failure.
//
// It is raised where a fault is found, unwinds through evaluation untouched (nothing in the core
// catches it) and ends the current top-level operation (run, eval, get, render, or a conversion
// in the host). Making one writes a failure report to
// the C-level stderr at once, so the report survives even if the error is later swallowed.
#pragma once

#include <source_location>
#include <stdexcept>
#include <string>

namespace kiv {

class KivError final : public std::exception {
 public:
  // Raises a new failure: writes the failure report for `where`.
  explicit KivError(std::string message,
                    std::source_location where = std::source_location::current());

  // A failure that was reported already and is now resumed (an abort coming back out of host
  // code): carries the message on without a second report.
  static KivError resumed(std::string message,
                          std::source_location where = std::source_location::current());

  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& message() const noexcept { return message_; }
  const std::source_location& where() const noexcept { return where_; }

 private:
  struct Silent {};
  KivError(Silent, std::string message, std::source_location where)
      : message_(std::move(message)), where_(where) {}

  std::string message_;
  std::source_location where_;
};

// While one lives on a thread, failures raised there write no report. For a host that hands
// every failure back to its caller as a value: a batch of a million records, each failing, must
// not write a million reports.
class SilentFailureReports {
 public:
  SilentFailureReports() noexcept;
  ~SilentFailureReports();
  SilentFailureReports(const SilentFailureReports&) = delete;
  SilentFailureReports& operator=(const SilentFailureReports&) = delete;

 private:
  bool previous_;
};

// Writes "kiv: thread '<name>' failed at <file>:<line>: <message>" to the C-level stderr.
void write_failure_report(const std::string& message, const std::source_location& where) noexcept;

}  // namespace kiv
