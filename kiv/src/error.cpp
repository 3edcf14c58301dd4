#include "kiv/error.hpp"

#include <pthread.h>

#include <cstdio>
#include <string>

namespace kiv {
namespace {

// Initial-exec: a batch of rows sets and reads it once per row.
[[gnu::tls_model("initial-exec")]] constinit thread_local bool reports_silenced = false;

}  // namespace

KivError::KivError(std::string message, std::source_location where)
    : message_(std::move(message)), where_(where) {
  if (!reports_silenced) write_failure_report(message_, where_);
}

SilentFailureReports::SilentFailureReports() noexcept : previous_(reports_silenced) {
  reports_silenced = true;
}

SilentFailureReports::~SilentFailureReports() {
  reports_silenced = previous_;
}

KivError KivError::resumed(std::string message, std::source_location where) {
  return KivError(Silent{}, std::move(message), where);
}

void write_failure_report(const std::string& message, const std::source_location& where) noexcept {
  char thread_name[64] = "<unnamed>";
  if (pthread_getname_np(pthread_self(), thread_name, sizeof thread_name) != 0 ||
      thread_name[0] == '\0') {
    std::snprintf(thread_name, sizeof thread_name, "<unnamed>");
  }
  // One write per report, so that reports from two threads do not interleave mid-line; built as
  // a string so that a NUL inside the message does not cut it short.
  try {
    std::string line = "kiv: thread '";
    line += thread_name;
    line += "' failed at ";
    line += where.file_name();
    line += ':';
    line += std::to_string(where.line());
    line += ": ";
    line += message;
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stderr);
  } catch (...) {
    std::fprintf(stderr, "kiv: thread '%s' failed at %s:%u (no memory to write the message)\n",
                 thread_name, where.file_name(), static_cast<unsigned>(where.line()));
  }
  std::fflush(stderr);
}

}  // namespace kiv
