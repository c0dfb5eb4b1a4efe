// The shell's polling loops and service controls against the application
// model with a fake daemon and a clock the test moves: the refresh pace,
// where polling starts and stops, the offline list, and the event-log lines
// of every start and stop.

#include "KorvalinCompanion/shell/polling.h"

#include <gtest/gtest.h>

#include "KorvalinCompanion/model/app_event_log.h"
#include "KorvalinCompanion/model/library_admin_model.h"
#include "KorvalinCompanion/shell/service_controls.h"
#include "KorvalinCompanion/shell/shell_rules.h"
#include "KorvalinCompanion/shell/shell_test_support.h"

namespace korvalin::companion::shell {
namespace {

// Registered during static initialisation, so it is in place before main() runs the tests. gtest
// takes ownership of the environment; nothing here may delete it.
const auto* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new testing::WidgetEnvironment);

using namespace std::chrono_literals;
using model::AppEventLevel;
using testing::ShellWorld;

// "level source message" of every entry.
std::vector<std::string> Lines(const model::AppEventLog& log) {
  // Keeps the log's own order, so the last line is the newest entry, which is what the tests read
  // with back().
  std::vector<std::string> lines;
  for (const model::AppEventEntry& e : log.entries()) {
    lines.push_back(std::string(model::RawValue(e.level)) + " " + e.source + " " + e.message);
  }
  return lines;
}

// Fixture of both test groups: a world with a shell token on disk and a library model whose client
// talks to the fake admin side. The service is still stopped after construction; a test starts or
// unlocks it when it needs that, because several first check the stopped state.
class ShellPollingTest : public ::testing::Test {
 protected:
  ShellPollingTest() {
    world_.WriteShellToken();
    libraries_.setClient(world_.FakeAdminClient());
  }

  // Waits for the passes under way to land.
  void Settle() { QCoreApplication::processEvents(); }

  // Declared first and so destroyed last: the library model, which holds a client made by the
  // world, goes before it.
  ShellWorld world_;
  model::LibraryAdminModel libraries_;
};

// Follows one loop through five passes by the pauses it asks the test clock for: 4000, 4000, 800,
// 800 and 4000 ms. Time moves only when the test advances the clock; the real waits of up to 5 s
// just let replies arrive.
TEST_F(ShellPollingTest, ShellLoopPollsAtOnceThenAtThePaceOfTheDaemonsActivity) {
  ASSERT_TRUE(world_.Start());
  testing::FakeDaemon& d = world_.Daemon();
  d.libraries_json = R"({"users":[{"id":"l1","name":"家庭"}]})";
  auto loop = MakeShellRefreshLoop(world_.Model(), libraries_, world_.ClockPtr());
  loop->Start();
  // The first refresh and reload happen at once, without a pause.
  ASSERT_TRUE(QTest::qWaitFor([&] { return d.StatusPasses() == 1; }, 5000));
  // The fake daemon can count the pass before the models have taken in its replies, so events run
  // once more before the models are read.
  Settle();
  // Comparing the whole list checks the order of the two requests and also that the first pass
  // made no others.
  EXPECT_EQ(d.admin_requests,
            (std::vector<std::string>{"GET /admin/api/libraries", "GET /admin/api/overview"}));
  ASSERT_EQ(libraries_.libraries().size(), 1u);
  EXPECT_EQ(world_.Clock().Requested(), (std::vector<std::chrono::milliseconds>{4000ms}));

  // Idle: nothing before 4 s, the next pass at 4 s.
  world_.Clock().Advance(3999ms);
  // 3999 ms is one short of the pause; the extra 1 ms below reaches exactly 4000, so both sides of
  // the limit are checked.
  EXPECT_EQ(d.StatusPasses(), 1u);
  world_.Clock().Advance(1ms);
  ASSERT_TRUE(QTest::qWaitFor([&] { return d.StatusPasses() == 2; }, 5000));

  // A scan runs: the next pause is 0.8 s; when the status says done, 4 s again.
  d.bodies["/v1/scan-status"] = testing::Scanning();
  world_.Clock().Advance(4000ms);
  // Waits for the number of pauses, not passes: a pause is requested once the pass has read its
  // status, so back() is the pace chosen from the new reply.
  ASSERT_TRUE(QTest::qWaitFor([&] { return world_.Clock().Requested().size() == 3; }, 5000));
  EXPECT_EQ(world_.Clock().Requested().back(), 800ms);
  world_.Clock().Advance(800ms);
  ASSERT_TRUE(QTest::qWaitFor([&] { return world_.Clock().Requested().size() == 4; }, 5000));
  // The scan is still reported, so the fast pace has to hold for a second pass and not just for
  // the first one that notices the scan.
  EXPECT_EQ(world_.Clock().Requested().back(), 800ms);
  d.bodies["/v1/scan-status"] = testing::Idle();
  world_.Clock().Advance(800ms);
  ASSERT_TRUE(QTest::qWaitFor([&] { return world_.Clock().Requested().size() == 5; }, 5000));
  EXPECT_EQ(world_.Clock().Requested().back(), 4000ms);
  // Five pauses for five passes: each pass asks for one pause, and no extra pass slipped in
  // between.
  EXPECT_EQ(d.StatusPasses(), 5u);
}

// Runs one loop over three storage replies, one pass for each. The permission to upload alone
// keeps the 4 s pace, and so does an explicit false; only a reported activity gives 0.8 s.
TEST_F(ShellPollingTest, UploadsSpeedThePaceOnlyWhenReportedActive) {
  ASSERT_TRUE(world_.Start());
  testing::FakeDaemon& d = world_.Daemon();
  struct Case {
    const char* storage;
    std::chrono::milliseconds want;
  } cases[] = {
      {R"({"freeBytes":1,"totalBytes":2,"uploadEnabled":true})", 4000ms},
      {R"({"freeBytes":1,"totalBytes":2,"uploadEnabled":true,"uploadActive":true})", 800ms},
      {R"({"freeBytes":1,"totalBytes":2,"uploadEnabled":true,"uploadActive":false})", 4000ms},
  };
  auto loop = MakeShellRefreshLoop(world_.Model(), libraries_, world_.ClockPtr());
  // Set before Start(), because the first pass runs at once and already reads this reply.
  d.bodies["/v1/storage"] = cases[0].storage;
  loop->Start();
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].storage);
    // Case i is judged after pass i + 1, which leaves i + 1 pauses: one for the first case, three
    // for the last.
    ASSERT_TRUE(QTest::qWaitFor([&] { return world_.Clock().Requested().size() == i + 1; }, 5000));
    EXPECT_EQ(world_.Clock().Requested().back(), cases[i].want);
    // The next reply must be in place before the clock moves, since moving it releases the pass
    // that reads it.
    if (i + 1 < std::size(cases)) d.bodies["/v1/storage"] = cases[i + 1].storage;
    world_.Clock().Advance(world_.Clock().Requested().back());
  }
}

// Takes one loop through stopped, running, stopped, running and finally Stop(). The loop is
// started only once; after that the service's own state switches the polling on and off.
TEST_F(ShellPollingTest, StoppedServiceShowsTheOfflineListAndNothingPolls) {
  world_.WriteLibrariesFile(R"({"users":[{"id":"a","name":"旅行"},{"id":"b","name":"家庭"}]})");
  testing::FakeDaemon& d = world_.Daemon();
  auto loop = MakeShellRefreshLoop(world_.Model(), libraries_, world_.ClockPtr());
  loop->Start();
  // Read right after Start() without a wait: with the service stopped, the list comes from the
  // file within that call.
  ASSERT_EQ(libraries_.libraries().size(), 2u);
  EXPECT_EQ(libraries_.libraries()[1].name, "家庭");
  EXPECT_TRUE(world_.Clock().Requested().empty());
  // 60 s would hold fifteen idle pauses of 4 s, so a loop that polled a stopped service would be
  // seen here.
  world_.Clock().Advance(60s);
  EXPECT_TRUE(d.status_requests.empty());
  EXPECT_TRUE(d.admin_requests.empty());

  // Starting the service polls at once; stopping it ends the polling and
  // brings the offline list back.
  ASSERT_TRUE(world_.Start());
  ASSERT_TRUE(QTest::qWaitFor([&] { return d.StatusPasses() == 1; }, 5000));
  Settle();
  EXPECT_TRUE(libraries_.libraries().empty()) << "the daemon's list replaced the file's";
  world_.Model().stopDaemon();
  // Checked without a wait, so the file's list must be back by the time stopDaemon() returns.
  ASSERT_EQ(libraries_.libraries().size(), 2u);
  // The pause requested by the last pass is still pending in the clock. Moving on 60 s runs past
  // it, and the count must stay as it was.
  const size_t passes = d.StatusPasses();
  world_.Clock().Advance(60s);
  EXPECT_EQ(d.StatusPasses(), passes) << "a stale pause started a pass";

  // A stopped loop (the shell went away) never polls again.
  ASSERT_TRUE(world_.Start());
  ASSERT_TRUE(QTest::qWaitFor([&] { return d.StatusPasses() == passes + 1; }, 5000));
  loop->Stop();
  world_.Clock().Advance(60s);
  EXPECT_EQ(d.StatusPasses(), passes + 1);
}

TEST_F(ShellPollingTest, MissingOrDamagedLibrariesFileGivesAnEmptyList) {
  for (const char* content : {"", "{not json", R"({"users":[{"name":"no id"}]})"}) {
    SCOPED_TRACE(content);
    // Puts an old entry in first, so an empty list afterwards proves that the load cleared the
    // model and did not just leave it alone.
    libraries_.applyLibraries({core::AdminLibrary{.id = "x", .name = "old"}}, true);
    // Drops the file of the round before. In the first round there is none, and remove() then
    // returns false without throwing.
    std::filesystem::remove(world_.DataDir() + "/libraries.json");
    // Content without a character is not written at all, which makes that round the missing-file
    // case.
    if (*content != '\0') world_.WriteLibrariesFile(content);
    LoadOfflineLibraryList(world_.Model(), libraries_);
    EXPECT_TRUE(libraries_.libraries().empty());
  }
}

// Starts the loop before the service, so it also shows that the running state wakes a waiting
// loop. 10 s would cover five pauses of 2 s, yet nothing may be requested until the service runs.
TEST_F(ShellPollingTest, SettingsLoopRefreshesEveryTwoSecondsWhileTheServiceRuns) {
  testing::FakeDaemon& d = world_.Daemon();
  auto loop = MakeSettingsRefreshLoop(world_.Model(), world_.ClockPtr());
  loop->Start();
  world_.Clock().Advance(10s);
  EXPECT_TRUE(d.status_requests.empty()) << "no refresh while stopped";
  ASSERT_TRUE(world_.Start());
  ASSERT_TRUE(QTest::qWaitFor([&] { return d.StatusPasses() == 1; }, 5000));
  EXPECT_TRUE(d.admin_requests.empty()) << "the sheet reads status only";
  world_.Clock().Advance(1999ms);
  EXPECT_EQ(d.StatusPasses(), 1u);
  world_.Clock().Advance(1ms);
  ASSERT_TRUE(QTest::qWaitFor([&] { return d.StatusPasses() == 2; }, 5000));
  // Two passes and two pauses. The second is still pending when Stop() is called, and the 10 s
  // that follow must not turn it into a third pass.
  EXPECT_EQ(world_.Clock().Requested(), (std::vector<std::chrono::milliseconds>{2000ms, 2000ms}));
  loop->Stop();
  world_.Clock().Advance(10s);
  EXPECT_EQ(d.StatusPasses(), 2u);
}

// Adds the event log the controls write to. The controls' starts need an open session, so these
// tests call Unlock() where a start should succeed.
class ShellServiceControlsTest : public ShellPollingTest {
 protected:
  model::AppEventLog log_;
};

TEST_F(ShellServiceControlsTest, SidebarStartAndStopAreLoggedWithTheirStates) {
  world_.Unlock();
  world_.WriteLibrariesFile(R"({"users":[{"id":"a","name":"旅行"}]})");
  SidebarServiceControls controls(world_.Model(), libraries_, log_);
  std::vector<std::string> seen;  // footer status at every change
  // Works out the footer text at each signal. Three are expected: starting turns on, running turns
  // on while starting still holds, starting turns off. Starting wins over running, hence 正在启动
  // twice before 运行中.
  auto record = [&] {
    seen.push_back(std::string(FooterStatus(controls.isStarting(), world_.Model().isRunning(),
                                            controls.startError().has_value())
                                   .text));
  };
  QObject::connect(&controls, &SidebarServiceControls::isStartingChanged, record);
  QObject::connect(&world_.Model(), &model::CompanionAppModel::isRunningChanged, record);
  controls.startService();
  // The log line comes after the refresh and the reload, and the progress flag drops right behind
  // it without a suspension, so everything below can be read at once.
  ASSERT_TRUE(QTest::qWaitFor([&] { return !log_.entries().empty(); }, 5000));
  EXPECT_EQ(Lines(log_), std::vector<std::string>{"info 服务 本地服务已启动，端口 " +
                                                  std::to_string(world_.port)});
  // Running already while the refresh and the reload still ran.
  EXPECT_EQ(seen, (std::vector<std::string>{"正在启动", "正在启动", "运行中"}));
  EXPECT_EQ(world_.Daemon().StatusPasses(), 1u);
  EXPECT_EQ(world_.Daemon().admin_requests.front(), "GET /admin/api/libraries");
  EXPECT_FALSE(controls.startError());

  controls.stopService();
  EXPECT_FALSE(world_.Model().isRunning());
  ASSERT_EQ(libraries_.libraries().size(), 1u) << "the offline list";
  EXPECT_EQ(Lines(log_).back(), "info 服务 已停止本地服务");
  EXPECT_EQ(log_.entries().size(), 2u);
}

// Two ways to fail: no session, which is refused before the daemon is touched, and a daemon that
// does not become ready. Each leaves its text in startError() and adds one log line.
TEST_F(ShellServiceControlsTest, FailedStartsKeepTheirTextAndLogOneErrorLine) {
  SidebarServiceControls controls(world_.Model(), libraries_, log_);
  // No open session: nothing is started.
  controls.startService();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !controls.isStarting(); }, 5000));
  EXPECT_EQ(controls.startError(), "需要先登录");
  EXPECT_EQ(Lines(log_), std::vector<std::string>{"error 服务 启动失败：需要先登录"});
  EXPECT_TRUE(world_.Daemon().calls.empty());

  // A daemon that never answers: the readiness time-out.
  world_.Unlock();
  world_.Daemon().start_answers = false;
  controls.startService();
  // The task runs up to its first suspension inside startService(), so the flag and the cleared
  // text are visible as soon as the call returns.
  EXPECT_TRUE(controls.isStarting());
  EXPECT_FALSE(controls.startError()) << "a new start clears the old text";
  ASSERT_TRUE(QTest::qWaitFor([&] { return !controls.isStarting(); }, 5000));
  ASSERT_TRUE(controls.startError());
  EXPECT_EQ(*controls.startError(), model::ErrStartNotReady.Message());
  EXPECT_EQ(FooterStatus(false, false, true).text, "启动失败");
  EXPECT_EQ(Lines(log_).back(), "error 服务 启动失败：" + model::ErrStartNotReady.Message());
  EXPECT_EQ(log_.entries().size(), 2u);
  EXPECT_TRUE(world_.Daemon().status_requests.empty()) << "no refresh after a failed start";

  // A stop never touches the failed start's text.
  controls.stopService();
  EXPECT_EQ(controls.startError(), model::ErrStartNotReady.Message());
}

TEST_F(ShellServiceControlsTest, StartOutlivesTheSidebar) {
  world_.Unlock();
  auto controls = std::make_unique<SidebarServiceControls>(world_.Model(), libraries_, log_);
  controls->startService();
  // The task is suspended in the start at this point and holds the controls by QPointer. The
  // pointer turns null here, and the task goes on with the model and the log.
  controls.reset();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !log_.entries().empty(); }, 5000));
  EXPECT_TRUE(world_.Model().isRunning());
  EXPECT_EQ(log_.entries()[0].message, StartedLine(world_.port));
}

// One log is carried through the whole story, and its size marks each step: 1 refused start, 2
// start, 3 keep-running on, 4 off, 5 stop, 6 refused switch. TLS changes add nothing.
TEST_F(ShellServiceControlsTest, SettingsStartStopAndSwitchesReachTheLog) {
  SettingsServiceControls controls(world_.Model(), log_);
  controls.startFromSettings();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !log_.entries().empty(); }, 5000));
  // The settings log the plain error text, whereas the sidebar puts 启动失败 in front of the same one.
  EXPECT_EQ(Lines(log_), std::vector<std::string>{"error 服务 需要先登录"});

  world_.Unlock();
  controls.startFromSettings();
  ASSERT_TRUE(QTest::qWaitFor([&] { return log_.entries().size() == 2; }, 5000));
  EXPECT_EQ(Lines(log_).back(), "info 服务 已从服务配置页启动");
  EXPECT_EQ(world_.Daemon().StatusPasses(), 1u) << "one status refresh after the start";

  // The TLS switch does nothing while the service runs.
  controls.setTLSEnabled(false);
  EXPECT_TRUE(world_.Model().config().tls_enabled);

  // Keep running: the daemon comes back as an agent.
  world_.Daemon().calls.clear();
  controls.setKeepRunning(true);
  ASSERT_TRUE(QTest::qWaitFor([&] { return log_.entries().size() == 3; }, 5000));
  EXPECT_EQ(Lines(log_).back(), "info 服务 已开启退出后常驻（LaunchAgent）");
  EXPECT_TRUE(world_.Model().launchedViaLaunchAgent());
  // Loads the configuration from the store again, which proves the choice was saved and not only
  // kept in the model.
  EXPECT_TRUE(world_.Store().Load()->keep_running_after_quit);
  controls.setKeepRunning(false);
  ASSERT_TRUE(QTest::qWaitFor([&] { return log_.entries().size() == 4; }, 5000));
  EXPECT_EQ(Lines(log_).back(), "info 服务 已关闭常驻，改回随 App 启停");

  controls.stopFromSettings();
  EXPECT_EQ(Lines(log_).back(), "info 服务 已从服务配置页停止");
  EXPECT_FALSE(world_.Model().isRunning());

  // TLS is stored at once while stopped, without a log line.
  controls.setTLSEnabled(false);
  EXPECT_FALSE(world_.Model().config().tls_enabled);
  EXPECT_FALSE(world_.Store().Load()->tls_enabled);
  EXPECT_EQ(log_.entries().size(), 5u);

  // A switch without a session: one error line, the setting unchanged.
  world_.Model().lockAdminSession();
  controls.setKeepRunning(true);
  ASSERT_TRUE(QTest::qWaitFor([&] { return log_.entries().size() == 6; }, 5000));
  EXPECT_EQ(Lines(log_).back(), "error 服务 需要先登录");
  EXPECT_FALSE(world_.Model().config().keep_running_after_quit);
  // A stop without a session leaves the daemon alone but still logs.
  controls.stopFromSettings();
  EXPECT_EQ(Lines(log_).back(), "info 服务 已从服务配置页停止");
}

}  // namespace
}  // namespace korvalin::companion::shell
