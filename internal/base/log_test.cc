/*
 * Checks what LogLine and Logf write, first on the real standard error and then through
 * LogCapture. The first test points descriptor 2 at a temporary file, logs two lines, puts the
 * descriptor back and compares the file with local time stamps. The others install a capture,
 * which takes the lines in place of the logger, and compare the collected strings.
 */
#include "internal/base/log.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/file.h"
#include "testing/temp_dir.h"

namespace korvalin::base {
namespace {

std::time_t PreciseNow() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return ts.tv_sec;
}

using ::testing::AnyOf;
using ::testing::ElementsAre;

std::string LocalStamp(std::time_t t) {
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char buffer[32];
  std::strftime(buffer, sizeof(buffer), "%Y/%m/%d %H:%M:%S ", &tm);
  return buffer;
}

// The logger is process-wide: each test here runs in its own process.
TEST(LogTest, StderrLinesCarryTheLocalTimePrefix) {
  // A zone far from UTC, so a UTC stamp cannot pass for a local one.
  ::setenv("TZ", "XYZ-14", 1);
  ::tzset();
  const korvalin::fixtures::ScopedTempDir dir("base_log");
  const std::string path = dir.File("stderr.txt");
  const int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(file, 0);
  // Keeps the real standard error to put back later. Nothing may leave the test between the swap
  // and that step, or descriptor 2 would stay on the file.
  const int saved = ::dup(2);
  ::fflush(stderr);
  ::dup2(file, 2);

  // time() reads a coarse clock that can lag the logger's precise one.
  const std::string before = LocalStamp(PreciseNow());
  LogLine("first line\n");
  Logf("second {} {}", 2, "x");
  const std::string after = LocalStamp(PreciseNow());

  ::fflush(stderr);
  ::dup2(saved, 2);
  ::close(saved);
  ::close(file);
  const std::string text = ReadFile(path).value_or("");
  const size_t newline = text.find('\n');
  ASSERT_NE(newline, std::string::npos) << text;
  const std::string first = text.substr(0, newline + 1);
  const std::string second = text.substr(newline + 1);
  // The second may tick over between the two stamps, so a line may carry either one.
  EXPECT_THAT(first, AnyOf(before + "first line\n", after + "first line\n"));
  EXPECT_THAT(second, AnyOf(before + "second 2 x\n", after + "second 2 x\n"));
}

TEST(LogTest, CaptureTakesLinesWithoutPrefixAndNests) {
  std::vector<std::string> outer, inner;
  {
    LogCapture capture_outer([&](std::string_view line) { outer.emplace_back(line); });
    // Only one line feed is trimmed, so this arrives as "a\n".
    LogLine("a\n\n");
    {
      LogCapture capture_inner([&](std::string_view line) { inner.emplace_back(line); });
      Logf("b{}", 1);
    }
    LogLine("c");
  }

  EXPECT_THAT(outer, ElementsAre("a\n", "c"));
  EXPECT_THAT(inner, ElementsAre("b1"));
}

TEST(LogTest, CaptureIsThreadSafe) {
  std::vector<std::string> lines;
  // The vector has no lock of its own: the lock held around each sink call keeps the four threads'
  // 250 appends apart.
  LogCapture capture([&](std::string_view line) { lines.emplace_back(line); });
  std::vector<std::thread> threads;

  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 250; ++i) Logf("thread {} line {}", t, i);
    });
  }
  // The threads must end before lines is read and before the capture goes away.
  for (std::thread& thread : threads) thread.join();

  EXPECT_EQ(lines.size(), 1000u);
}

}  // namespace
}  // namespace korvalin::base
