/*
 * Checks AppEventLog by appending entries and reading them back through entries(), with a counter
 * on entriesChanged to pin down how often it notifies. The cases cover order, ids and times under
 * a clock set by hand, the drop of the oldest entry past the limit, and clearing.
 */
#include "KorvalinCompanion/model/app_event_log.h"

#include <gtest/gtest.h>

#include <set>

namespace korvalin::companion::model {
namespace {

using std::chrono::seconds;
using std::chrono::system_clock;

TEST(AppEventLogTest, AppendsInOrderWithFreshIdsAndTheClocksTime) {
  const system_clock::time_point t0 = system_clock::time_point(seconds(1700000000));
  system_clock::time_point now = t0;
  // The lambda reads now by reference, so moving the variable later moves the log's clock.
  AppEventLog log([&] { return now; });
  int changes = 0;
  QObject::connect(&log, &AppEventLog::entriesChanged, [&] { ++changes; });

  log.append(AppEventLevel::kInfo, "服务", "已启动");
  log.append(AppEventLevel::kError, "服务", "启动失败");  // the same instant
  now += seconds(5);
  log.append(AppEventLevel::kWarning, "设置", "端口已改");

  ASSERT_EQ(log.entries().size(), 3u);
  EXPECT_EQ(changes, 3);
  EXPECT_EQ(log.entries()[0].message, "已启动");
  EXPECT_EQ(log.entries()[1].message, "启动失败");
  EXPECT_EQ(log.entries()[1].level, AppEventLevel::kError);
  EXPECT_EQ(log.entries()[1].date, t0);
  EXPECT_EQ(log.entries()[2].date, t0 + seconds(5));
  EXPECT_EQ(log.entries()[2].source, "设置");
  std::set<QUuid> ids;
  // A set drops duplicates, so three ids left from three entries means that no two are equal.
  for (const AppEventEntry& e : log.entries()) ids.insert(e.id);
  EXPECT_EQ(ids.size(), 3u);
  EXPECT_FALSE(ids.contains(QUuid()));

  EXPECT_EQ(RawValue(AppEventLevel::kInfo), "info");
  EXPECT_EQ(RawValue(AppEventLevel::kWarning), "warning");
  EXPECT_EQ(RawValue(AppEventLevel::kError), "error");
}

TEST(AppEventLogTest, KeepsTheNewestFiveHundred) {
  AppEventLog log;
  EXPECT_EQ(log.limit(), 500);
  // Fills the log to its limit before the counter is connected, so the count covers the 501st
  // append alone.
  for (int i = 1; i <= 500; ++i) log.append(AppEventLevel::kInfo, "服务", std::to_string(i));
  int changes = 0;
  QObject::connect(&log, &AppEventLog::entriesChanged, [&] { ++changes; });

  log.append(AppEventLevel::kInfo, "服务", "501");

  ASSERT_EQ(log.entries().size(), 500u);
  EXPECT_EQ(log.entries().front().message, "2");
  EXPECT_EQ(log.entries().back().message, "501");
  EXPECT_EQ(changes, 2) << "the append, then the trim";
}

TEST(AppEventLogTest, ClearAlwaysNotifies) {
  AppEventLog log;
  int changes = 0;
  QObject::connect(&log, &AppEventLog::entriesChanged, [&] { ++changes; });
  // Clearing an empty log already counts one; the append and the second clear bring it to three.
  log.clear();
  EXPECT_TRUE(log.entries().empty());
  EXPECT_EQ(changes, 1);
  log.append(AppEventLevel::kInfo, "服务", "x");
  log.clear();
  EXPECT_TRUE(log.entries().empty());
  EXPECT_EQ(changes, 3);
}

}  // namespace
}  // namespace korvalin::companion::model
