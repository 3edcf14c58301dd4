#include "kiv/error.hpp"

#include <pthread.h>

#include <cstdio>

namespace kiv {

KivError::KivError(std::string message, std::source_location where)
    : message_(std::move(message)), where_(where) {
  write_failure_report(message_, where_);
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
  // One fprintf call, so that reports from two threads do not interleave mid-line.
  std::fprintf(stderr, "kiv: thread '%s' failed at %s:%u: %s\n", thread_name, where.file_name(),
               static_cast<unsigned>(where.line()), message.c_str());
  std::fflush(stderr);
}

}  // namespace kiv
