/*
 * Captures stderr around log calls and checks the stamp format, the level filter and the
 * suppression counts in the text. Level and window are process-wide, so a test that changes one
 * restores it before its expectations run.
 */
#include "server/log.h"

#include <regex>
#include <thread>

#include <gtest/gtest.h>

namespace halvod {
namespace {

int Count(const std::string& text, const std::string& what) {
  int n = 0;
  // Moves one character past each match, so overlapping matches count too: "aa" is found twice in
  // "aaa".
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(Log, TimestampsAreUtcWithMilliseconds) {
  using namespace std::chrono;
  EXPECT_EQ(Timestamp(system_clock::time_point(milliseconds(0))), "1970-01-01T00:00:00.000Z");
  EXPECT_EQ(Timestamp(system_clock::time_point(milliseconds(1700000000123))),
            "2023-11-14T22:13:20.123Z");
  ::testing::internal::CaptureStderr();
  LogLine("hello");
  const std::string out = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(std::regex_match(
      out, std::regex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}Z "
                      "halvod: hello\n")))
      << out;
}

TEST(Log, LevelsDropWhatIsBelowThem) {
  SetLogLevel(LogLevel::kWarning);
  ::testing::internal::CaptureStderr();
  LogLine("info line");
  LogLine(LogLevel::kWarning, "warning line");
  const std::string out = ::testing::internal::GetCapturedStderr();
  SetLogLevel(LogLevel::kInfo);
  EXPECT_EQ(out.find("info line"), std::string::npos);
  EXPECT_NE(out.find("warning line"), std::string::npos);
}

TEST(Log, FloodsAreCutAndCounted) {
  SetLogLimitWindow(std::chrono::milliseconds(200));
  ::testing::internal::CaptureStderr();
  // Five lines are written and 995 are held under this key, provided the loop fits in one window.
  for (int k = 0; k < 1000; ++k) LogLimited(LogLevel::kWarning, "same", "same failure");
  // Many different lines: the overall budget holds too.
  for (int k = 0; k < 1000; ++k) {
    LogLimited(LogLevel::kWarning, "k" + std::to_string(k), "failure " + std::to_string(k));
  }
  // Outlasts the 200 ms window, so the next line has fresh budgets and brings out both pending
  // counts.
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  LogLimited(LogLevel::kWarning, "same", "same failure");
  const std::string out = ::testing::internal::GetCapturedStderr();
  SetLogLimitWindow(std::chrono::milliseconds(0));
  // The burst of five plus the line after the sleep; the overall summary does not contain this
  // text.
  EXPECT_EQ(Count(out, "same failure"), log_limits::kBurst + 1) << out;
  EXPECT_NE(out.find("same failure (995 similar lines suppressed)"), std::string::npos) << out;
  // One window's 100 lines, the overall summary and the last line make 102, within the bound of
  // 103.
  EXPECT_LE(Count(out, "\n"), log_limits::kLimitedPerWindow + 3) << out;
  EXPECT_NE(out.find("similar lines suppressed (too many lines)"), std::string::npos) << out;
}

}  // namespace
}  // namespace halvod
