// KivError's failure report: one line on stderr for every new failure, naming the thread and a
// repository-relative source position, and none for a failure that is only resumed.
#include "kiv/error.hpp"

#include <pthread.h>

#include <algorithm>
#include <string>

#include <gtest/gtest.h>

#include "kiv/machine.hpp"
#include "test_support.hpp"

namespace kiv {
namespace {

using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

std::size_t lines_in(const std::string& text) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

TEST(FailureReport, WrittenWhenRaised) {
  const std::source_location where = std::source_location::current();
  CaptureStderr();
  const KivError error("something broke", where);
  const std::string report = GetCapturedStderr();
  EXPECT_EQ(error.message(), "something broke");
  EXPECT_STREQ(error.what(), "something broke");
  EXPECT_TRUE(report.starts_with("kiv: thread '")) << report;
  EXPECT_TRUE(report.ends_with("' failed at " + std::string(where.file_name()) + ":" +
                               std::to_string(where.line()) + ": something broke\n"))
      << report;
  EXPECT_EQ(lines_in(report), 1u);
}

TEST(FailureReport, NotWrittenWhenResumed) {
  CaptureStderr();
  const KivError error = KivError::resumed("reported elsewhere");
  const std::string report = GetCapturedStderr();
  EXPECT_EQ(report, "");
  EXPECT_EQ(error.message(), "reported elsewhere");
}

// A failure deep inside a run is reported once, where it was found, however far it unwinds,
// and names its source position relative to the repository.
TEST(FailureReport, CoreFailureReportedOnceWithoutBuildPaths) {
  using namespace test;
  Machine machine;
  CaptureStderr();
  const std::string message = failure_of([&] {
    machine.run(Program{if_(lit(boolean(true)), {let(S("x"), not_(not_(var(S("nope")))))}, {})});
  });
  const std::string report = GetCapturedStderr();
  EXPECT_EQ(message, R"(Value cannot be found: S("nope"))");
  EXPECT_EQ(lines_in(report), 1u) << report;
  EXPECT_NE(report.find(" failed at kiv/src/"), std::string::npos) << report;
  EXPECT_EQ(report.find(KIV_SOURCE_DIR), std::string::npos) << report;
  EXPECT_TRUE(report.ends_with(": " + message + "\n")) << report;
}

TEST(FailureReport, NamesTheFailingThread) {
  std::string report;
  test::run_on_stack(test::kOneMiB, [&report] {
    pthread_setname_np(pthread_self(), "kiv-worker");
    CaptureStderr();
    const KivError error("from a worker");
    report = GetCapturedStderr();
  });
  EXPECT_TRUE(report.starts_with("kiv: thread 'kiv-worker' failed at ")) << report;
}

}  // namespace
}  // namespace kiv
