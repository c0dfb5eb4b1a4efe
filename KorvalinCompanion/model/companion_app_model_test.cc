// The application model against fakes of its launcher, agent controller,
// stopper, authenticator and status client, with a clock of the test's own:
// the daemon's states and their transitions, the stops, the quit, the update
// hooks, the administrator session, scan requests and the status refresh.

#include "KorvalinCompanion/model/companion_app_model.h"

#include <gtest/gtest.h>

#include <QCoroTask>
#include <QUrl>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "KorvalinCompanion/core/admin_login.h"
#include "KorvalinCompanion/core/property_list.h"
#include "KorvalinCompanion/model/admin_test_daemon.h"
#include "testing/temp_dir.h"

namespace korvalin::companion::model {
namespace {

// GoogleTest takes ownership of the environment and sets it up before the first test. Registration
// has to happen before the tests run, hence a static initializer; the coroutines driven by Wait
// need Qt's event loop.
const auto* const kQtEnvironment = ::testing::AddGlobalTestEnvironment(new testing::QtEnvironment);

namespace kt = korvalin::fixtures;
using namespace std::chrono_literals;
using core::AdminLoginError;
using std::chrono::system_clock;

// Blocks the test but not Qt: waitFor spins a nested event loop until the task ends, so timers and
// signals inside the task keep firing and connected lambdas can run before Wait returns. Taking an
// rvalue lets a model call be passed in directly.
template <typename T>
T Wait(QCoro::Task<T>&& task) {
  return QCoro::waitFor(std::move(task));
}

// What the fakes share: whether something answers on the port, and a log of
// every call that reaches a collaborator.
struct World {
  // What the health probe reports. Launched, and Stopped while `linger` is above zero, merely
  // prepare a change of this flag; a later probe carries it out. With no linger, Stopped clears it
  // at once.
  bool answering = false;
  // Health probes since the last launch, as Launched resets it. The probe a start makes before
  // launching is therefore not part of the number a test reads afterwards.
  int probes = 0;
  // The default of -1 means a launched daemon stays silent for good, which drives a start into its
  // ready timeout. With 1, the first probe after the launch succeeds.
  int answer_after_probes = -1;  // once a daemon is launched: answers from this probe on
  bool exits_at_once = false;    // a launched child is gone before the first probe
  bool launched = false;         // a launched daemon is coming up
  // Used up by the probes and left at -1 once the daemon falls silent, so a test that wants a
  // second slow shutdown has to set it again.
  int linger = 0;                // probes a stopped daemon still answers while it shuts down
  // True from a stop that lingers until the probe that finds `linger` used up.
  bool stopping = false;
  std::vector<std::string> calls;
  std::vector<std::string> launch_arguments;
  std::map<std::string, std::string> launch_environment;
  std::string installed_plist;
  // Looked up at the moment of each request, so a test can change or erase an answer between two
  // calls on the same model.
  std::map<std::string, std::string> bodies;  // path -> answer body; missing: no answer
  // Recorded before the body is looked up, so a request that then fails is in the list too.
  std::vector<std::string> requests;          // "VERB path body"
  // Moves only when a test moves it. The start equals `lastSeenAt` in AllBodies, so the phone
  // there counts as just seen until a test advances the clock.
  system_clock::time_point now = system_clock::time_point(1'800'000'000s);
  // The session lifetime in seconds that Setup and Verify report, or the error they fail with.
  base::Result<int64_t> auth_answer = 3600;
  int auth_calls = 0;
};

// A stop reached the daemon: it answers `linger` more probes, then falls silent.
void Stopped(World& world) {
  // Has to be cleared even when the daemon lingers: the probe turns `answering` on for anything
  // still marked launched, and would bring the stopped daemon back.
  world.launched = false;
  // A daemon that was not answering has nothing to linger with, so the uninstall a start performs
  // before launching its child does not begin a shutdown.
  if (world.answering && world.linger > 0) {
    world.stopping = true;
  } else {
    world.answering = false;
  }
}

// A daemon was launched or its agent installed.
void Launched(World& world) {
  world.launched = true;
  // Restarting the count makes `answer_after_probes` relative to this launch, however many probes
  // came before it.
  world.probes = 0;
}

// A child process whose life is two flags: its own `terminated_` and the shared `exits_at_once`.
// Terminating it also stops the daemon in World, so the port goes quiet along with the process.
class FakeProcess : public core::DaemonProcess {
 public:
  explicit FakeProcess(std::shared_ptr<World> world) : world_(std::move(world)) {}
  // Reads `exits_at_once` live, so setting it in World makes already launched children look gone
  // as well.
  bool IsRunning() override { return !world_->exits_at_once && !terminated_; }
  void Terminate() override {
    terminated_ = true;
    world_->calls.push_back("terminate");
    Stopped(*world_);
  }

 private:
  std::shared_ptr<World> world_;
  bool terminated_ = false;
};

// Records what the model would have run and marks the daemon as coming up. It succeeds in each
// case; a child that dies early is modelled by the returned process reporting itself as not
// running.
class FakeLauncher : public core::DaemonProcessLauncher {
 public:
  explicit FakeLauncher(std::shared_ptr<World> world) : world_(std::move(world)) {}
  base::Result<std::unique_ptr<core::DaemonProcess>> Launch(
      const std::string& binary, const std::vector<std::string>& arguments,
      const std::map<std::string, std::string>& environment) override {
    world_->calls.push_back("launch " + binary);
    world_->launch_arguments = arguments;
    world_->launch_environment = environment;
    Launched(*world_);
    return std::make_unique<FakeProcess>(world_);
  }

 private:
  std::shared_ptr<World> world_;
};

// The agent shares World with the launcher: installing counts as a launch, uninstalling as a stop.
// No process object comes back, which is how a daemon under the agent differs from a child.
class FakeAgent : public core::LaunchAgentControlling {
 public:
  explicit FakeAgent(std::shared_ptr<World> world) : world_(std::move(world)) {}
  base::Result<void> Install(std::string_view plist, const std::string& path,
                             std::string_view label) override {
    world_->calls.push_back("install " + path + " " + std::string(label));
    world_->installed_plist = plist;
    Launched(*world_);
    return {};
  }
  base::Result<void> Uninstall(const std::string& path, std::string_view label) override {
    world_->calls.push_back("uninstall " + path + " " + std::string(label));
    // Runs even if no agent was ever installed, so an uninstall silences whatever answers on the
    // port. Tests tell the mechanisms apart by the call log, not by this effect.
    Stopped(*world_);
    return std::unexpected(base::Error::New("no such agent"));  // ignored by every caller
  }

 private:
  std::shared_ptr<World> world_;
};

// Ends a daemon the model holds no process for. The port goes into the log, so a comparison with
// kLsofStop also checks that the configured port was used.
class FakeStopper : public core::AdoptedDaemonStopper {
 public:
  explicit FakeStopper(std::shared_ptr<World> world) : world_(std::move(world)) {}
  core::AdoptedStopOutcome Stop(int port) override {
    world_->calls.push_back("lsof-stop " + std::to_string(port));
    Stopped(*world_);
    return {};
  }

 private:
  std::shared_ptr<World> world_;
};

// Answers from World without running a command. `auth_calls` counts the questions asked, which
// lets the throttle test prove that a refused attempt never got this far.
class FakeAuth : public AdminAuthenticating {
 public:
  explicit FakeAuth(std::shared_ptr<World> world) : world_(std::move(world)) {}
  QCoro::Task<base::Result<bool>> Status(std::string) override {
    ++world_->auth_calls;
    co_return true;
  }
  QCoro::Task<base::Result<int64_t>> Setup(std::string, std::string, std::string) override {
    ++world_->auth_calls;
    // A copy: QCoro moves from the expression it is given.
    base::Result<int64_t> answer = world_->auth_answer;
    co_return answer;
  }
  QCoro::Task<base::Result<int64_t>> Verify(std::string, std::string, std::string) override {
    ++world_->auth_calls;
    // A copy: QCoro moves from the expression it is given.
    base::Result<int64_t> answer = world_->auth_answer;
    co_return answer;
  }

 private:
  std::shared_ptr<World> world_;
};

constexpr int64_t kPort = 18765;

// One well-formed answer for each path a full status refresh reads. Tests copy the map and erase
// or replace single entries to make one step fail or change.
std::map<std::string, std::string> AllBodies() {
  return {
      {"/v1/health", R"({"deviceID":"d","version":"1","status":"ok"})"},
      {"/v1/scan-status", R"({"phase":"idle","processed":1,"total":2,"done":true})"},
      {"/v1/roots", R"({"count":1,"roots":[{"name":"a","path":"/photos/a"}]})"},
      {"/v1/face-status",
       R"({"available":true,"candidates":1,"analyzed":1,"pending":0,"running":false})"},
      {"/v1/storage", R"({"freeBytes":1,"totalBytes":2,"uploadEnabled":false})"},
      {"/v1/clients", R"({"clients":[{"id":"p","name":"Ann","platform":"ios",)"
                      R"("remoteAddr":"a","lastSeenAt":1800000000}]})"},
  };
}
// Must stay above kUninstall: namespace-scope strings in one file are initialized from top to
// bottom, and kUninstall is built from this one.
const std::string kPlist = "/agents/com.korvalin.companion.korvalind.plist";
// Spelled exactly as FakeAgent logs it, with path and label separated by spaces; changing the log
// format there means changing this too.
const std::string kUninstall = "uninstall " + kPlist + " com.korvalin.companion.korvalind";
const std::string kLsofStop = "lsof-stop " + std::to_string(kPort);

class AppModelTest : public ::testing::Test {
 protected:
  // Writes the starting configuration before a model exists, since a model loads it on
  // construction. The save is checked with EXPECT because ASSERT returns from its function, which
  // a constructor does not allow.
  AppModelTest() : root_("app_model") {
    core::ConfigModel config;
    config.port = kPort;
    config.authorized_roots = {"/photos/a"};
    // Tests that add folders name this group's id, "g", in AddRootPaths. Its folder list matches
    // the authorized roots, so a loaded model starts with both in agreement.
    config.directory_groups = {{"g", "相册", {"/photos/a"}}};
    config.data_dir = root_.File("data");
    EXPECT_TRUE(Store().Save(config).has_value());
  }

  // Each call opens the same location in the temporary folder, so what a model saved is visible
  // through a fresh store, and removing that path puts the test back to nothing stored.
  core::ConfigStore Store() {
    return core::ConfigStore(core::UserDefaults(root_.File("defaults")));
  }

  // Builds a full set of collaborators around the one World. The fetch and clock lambdas hold the
  // shared pointer itself, while the token provider captures the fixture, so a model must not
  // outlive its test.
  CompanionCollaborators Collaborators() {
    CompanionCollaborators c;
    // Logs before it can fail, so a refused read still shows up as "token". The failure flag is
    // read on each call and can be flipped after the model was built.
    c.token_provider = [this]() -> base::Result<std::string> {
      world_->calls.push_back("token");
      if (token_fails_) return std::unexpected(base::Error::New("keychain locked"));
      return std::string("tok");
    };
    c.token_directory = root_.File("companion");
    c.binary = "/bundle/Contents/MacOS/korvalind";
    c.launcher = std::make_shared<FakeLauncher>(world_);
    // Each probe first finishes a shutdown, then lets a launched daemon come up, then answers. The
    // step order matters: a lingering daemon is silenced before the final check, so the probe that
    // ends it already gets the refusal.
    c.health_probe.fetch = [world = world_](QUrl) -> QCoro::Task<base::Result<LoopbackAnswer>> {
      ++world->probes;
      // With `linger` at 5, probes one to five see 5, 4, 3, 2 and 1 and still get an answer; the
      // sixth sees 0, ends the shutdown and is refused.
      if (world->stopping && world->linger-- <= 0) {
        world->stopping = false;
        world->answering = false;
      }
      // A child that exits at once never gets through here, even with `answer_after_probes`
      // reached, so that flag alone is enough to fail a start.
      if (!world->answering && world->launched && !world->exits_at_once &&
          world->answer_after_probes >= 0 && world->probes >= world->answer_after_probes) {
        world->answering = true;
      }
      // The body is empty: status 200 is all these tests give the model to recognise a running
      // daemon.
      if (world->answering) co_return LoopbackAnswer{.status = 200, .headers = {}, .body = {}};
      co_return std::unexpected(base::Error::New("connection refused"));
    };
    c.status_client.fetch = [world = world_](
                                QNetworkRequest request, QByteArray verb,
                                QByteArray body) -> QCoro::Task<base::Result<AnswerBody>> {
      // Just the path is kept for the log and the lookup, so scheme, host and port of the request
      // are not covered by these tests.
      const std::string path = request.url().path().toStdString();
      world->requests.push_back(verb.toStdString() + " " + path +
                                (body.isEmpty() ? "" : " " + body.toStdString()));
      auto it = world->bodies.find(path);
      // A path without a body stands for a connection that fails, not for an HTTP error status.
      if (it == world->bodies.end()) co_return std::unexpected(base::Error::New("refused"));
      co_return AnswerBody{QByteArray::fromStdString(it->second)};
    };
    c.config_store = std::make_shared<core::ConfigStore>(Store());
    c.adopted_stopper = std::make_shared<FakeStopper>(world_);
    c.launch_agent = std::make_shared<FakeAgent>(world_);
    c.launch_agent_plist_path = kPlist;
    // A start that gets no answer really waits this long, as `clock` does not govern it: moving
    // `now` in a test shortens nothing here. Silent cases cost about this much time each.
    c.ready_timeout = 300ms;
    c.ready_poll_interval = 5ms;
    // The bound for waiting until a stopped daemon falls silent; a test's `linger` has to run out
    // well within it.
    c.silence_timeout = 300ms;
    // Governs sessions, login failures and the age of clients, so hours can pass in a test without
    // waiting.
    c.clock = [world = world_] { return world->now; };
    c.admin_auth = std::make_shared<FakeAuth>(world_);
    return c;
  }

  std::unique_ptr<CompanionAppModel> Model() {
    return std::make_unique<CompanionAppModel>(Collaborators());
  }

  // Opens a session without passing through the authenticator, so neither `auth_calls` nor the
  // login failures change. It lasts 3600 seconds of World's clock.
  void Unlock(CompanionAppModel& model) { model.beginAdminSession(3600, "owner"); }

  // The daemon's state in the words of the model's state table.
  static std::string State(const CompanionAppModel& m) {
    return std::string(m.isRunning() ? "running" : "-") + (m.process() ? " process" : "") +
           (m.launchedViaLaunchAgent() ? " agent" : "") + (m.adoptedExisting() ? " adopted" : "");
  }

  kt::ScopedTempDir root_;
  std::shared_ptr<World> world_ = std::make_shared<World>();
  bool token_fails_ = false;
};

// Building a model must be free of side effects: no token read, no launch, no write. Defaults and
// grouping are worked out in memory, and the store is read back to prove that it was left as it
// was.
TEST_F(AppModelTest, ConstructionLoadsAndGroupsWithoutWriting) {
  {
    auto model = Model();
    EXPECT_EQ(model->config().port, kPort);
    EXPECT_EQ(State(*model), "-");
    EXPECT_TRUE(world_->calls.empty());
  }
  // Nothing stored: the defaults with one empty default group.
  std::filesystem::remove_all(root_.File("defaults"));
  auto fresh = Model();
  EXPECT_EQ(fresh->config().port, 8765);
  EXPECT_TRUE(fresh->config().tls_enabled);
  ASSERT_EQ(fresh->config().directory_groups.size(), 1u);
  EXPECT_EQ(fresh->config().directory_groups[0].id, "ungrouped");
  EXPECT_EQ(fresh->config().directory_groups[0].name, "未分组");
  EXPECT_FALSE(std::filesystem::exists(root_.File("defaults")));

  // Folders without groups: one default group holding them, trimmed, deduplicated.
  core::ConfigModel stored;
  stored.authorized_roots = {" /p/a ", "", "/p/b", "/p/a"};
  ASSERT_TRUE(Store().Save(stored).has_value());
  auto grouped = Model();
  ASSERT_EQ(grouped->config().directory_groups.size(), 1u);
  // Entries are trimmed before they are compared: " /p/a " becomes "/p/a", the blank entry is
  // dropped, and the later "/p/a" is a repeat.
  EXPECT_EQ(grouped->config().authorized_roots, (std::vector<std::string>{"/p/a", "/p/b"}));
  EXPECT_EQ(Store().Load()->directory_groups.size(), 0u) << "construction wrote the store";
}

TEST_F(AppModelTest, StartLaunchesChildAndWaitsForFirstAnswer) {
  auto model = Model();
  world_->answer_after_probes = 4;
  std::vector<std::string> during_wait;
  // The state between launch and first answer is gone by the time Wait returns, so it is captured
  // when the signal fires. The process is set while `isRunning` is still false.
  QObject::connect(model.get(), &CompanionAppModel::processChanged,
                   [&] { during_wait.push_back(State(*model)); });
  ASSERT_TRUE(Wait(model->startDaemon()).has_value());
  EXPECT_EQ(during_wait, std::vector<std::string>{"- process"}) << "starting as a child";
  EXPECT_EQ(State(*model), "running process");
  EXPECT_EQ(model->launchedAllowRoots(), std::vector<std::string>{"/photos/a"});
  EXPECT_EQ(model->token(), "tok");
  // The probe made before the launch found nothing and was wiped by the reset; these four came
  // after it, the last being the first to succeed.
  EXPECT_EQ(world_->probes, 4);
  // The stale agent goes before the child comes.
  EXPECT_EQ(world_->calls, (std::vector<std::string>{"token", kUninstall,
                                                     "launch /bundle/Contents/MacOS/korvalind"}));
  EXPECT_EQ(world_->launch_arguments.front(), "serve");
  // The map is compared whole, so an extra variable fails the test. KORVALIN_EXIT_WITH_PARENT,
  // which the daemon test finds in a real child, is not among what the model passes to the
  // launcher.
  EXPECT_EQ(
      world_->launch_environment,
      (std::map<std::string, std::string>{{"KORVALIN_API_BASE", std::string(CloudAPIBase())}}));

  // Already running: nothing is validated, read or probed.
  world_->calls.clear();
  const int probes = world_->probes;
  ASSERT_TRUE(Wait(model->startDaemon()).has_value());
  EXPECT_TRUE(world_->calls.empty());
  EXPECT_EQ(world_->probes, probes);
}

// Anything that answers before a launch is taken over. The keep-running setting decides whether it
// is treated as the agent's daemon, and that in turn decides how it is stopped later.
TEST_F(AppModelTest, StartAdoptsWhatAnswers) {
  for (const bool keep_running : {false, true}) {
    SCOPED_TRACE(keep_running);
    world_->calls.clear();
    world_->answering = true;
    auto model = Model();
    core::ConfigModel config = model->config();
    config.keep_running_after_quit = keep_running;
    config.tls_enabled = false;
    model->setConfig(config);
    ASSERT_TRUE(Wait(model->startDaemon()).has_value());
    EXPECT_EQ(State(*model), keep_running ? "running agent adopted" : "running adopted");
    // The allowed folders are taken from the configuration here, since the model launched nothing
    // and so passed no arguments itself.
    EXPECT_EQ(model->launchedAllowRoots(), std::vector<std::string>{"/photos/a"});
    EXPECT_FALSE(model->statusClient().use_tls);
    EXPECT_EQ(world_->calls, std::vector<std::string>{"token"}) << "adoption launches nothing";
    EXPECT_FALSE(std::filesystem::exists(root_.File("companion/token")));

    // Adopted for the agent: the stop removes the agent and signals nothing.
    model->stopDaemon();
    EXPECT_EQ(world_->calls.back(), keep_running ? kUninstall : kLsofStop);
    EXPECT_EQ(State(*model), "-");
    EXPECT_TRUE(model->launchedAllowRoots().empty());
  }
}

TEST_F(AppModelTest, StartUnderTheAgentWritesItsPropertyList) {
  auto model = Model();
  core::ConfigModel config = model->config();
  config.keep_running_after_quit = true;
  model->setConfig(config);
  world_->answer_after_probes = 2;
  ASSERT_TRUE(Wait(model->startDaemon()).has_value());
  EXPECT_EQ(State(*model), "running agent");
  EXPECT_EQ(world_->calls.back(), "install " + kPlist + " com.korvalin.companion.korvalind");
  // Parsing checks that the text is a well-formed property list; the searches after it check for
  // single entries without depending on their order.
  auto plist = core::ReadPropertyList(world_->installed_plist);
  ASSERT_TRUE(plist.has_value()) << plist.error().Message();
  const std::string xml = world_->installed_plist;
  EXPECT_NE(xml.find("<string>/bundle/Contents/MacOS/korvalind</string>"), std::string::npos);
  EXPECT_NE(xml.find("KORVALIN_API_BASE"), std::string::npos);
  // Under the agent the daemon is meant to go on after the companion quits, so the variable that
  // ties it to its parent must not be in the list.
  EXPECT_EQ(xml.find("KORVALIN_EXIT_WITH_PARENT"), std::string::npos);
  EXPECT_NE(xml.find(root_.File("companion") + "/korvalind.stderr.log"), std::string::npos);
}

// A start that fails cleans up what it began and reports why. `answer_after_probes` stays at -1
// throughout, so no case can succeed, and the last logged call shows which clean-up ran.
TEST_F(AppModelTest, FailedStartsReturnToStopped) {
  struct Case {
    std::string name;
    bool keep_running;
    bool exits_at_once;
    base::Error expected;
    std::string last_call;
  };
  // A child that has already exited needs no stop, so its launch is the last call. A silent child
  // is terminated and a silent agent uninstalled once the ready timeout has passed.
  const std::vector<Case> cases = {
      {"child exits", false, true, ErrStartProcessExited,
       "launch /bundle/Contents/MacOS/korvalind"},
      {"child silent", false, false, ErrStartNotReady, "terminate"},
      {"agent silent", true, false, ErrStartNotReady, kUninstall},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    world_->calls.clear();
    world_->exits_at_once = c.exits_at_once;
    auto model = Model();
    core::ConfigModel config = model->config();
    config.keep_running_after_quit = c.keep_running;
    model->setConfig(config);
    auto started = Wait(model->startDaemon());
    ASSERT_FALSE(started.has_value());
    EXPECT_TRUE(base::Is(started.error(), c.expected)) << started.error().Message();
    EXPECT_EQ(State(*model), "-");
    EXPECT_TRUE(model->launchedAllowRoots().empty());
    // The token read for the failed attempt is kept; stopping and failing do not forget it.
    EXPECT_EQ(model->token(), "tok");
    EXPECT_EQ(world_->calls.back(), c.last_call);
  }
}

TEST_F(AppModelTest, StartRefusedBeforeAnythingHappens) {
  auto model = Model();
  token_fails_ = true;
  auto started = Wait(model->startDaemon());
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error().Message(), "keychain locked");
  // The token is read before the port is probed, so a failure there leaves even a running daemon
  // untouched.
  EXPECT_EQ(world_->probes, 0);
  EXPECT_FALSE(model->token().has_value());

  token_fails_ = false;
  core::ConfigModel config = model->config();
  config.port = 0;
  model->setConfig(config);
  started = Wait(model->startDaemon());
  ASSERT_FALSE(started.has_value());
  EXPECT_TRUE(base::Is(started.error(), core::ErrInvalidPort));
  // The one entry comes from the first attempt. The second added none, so the port is checked
  // before the token is read.
  EXPECT_EQ(world_->calls, std::vector<std::string>{"token"});
}

// Which mechanism ends which daemon, for the plain stop and for the update.
TEST_F(AppModelTest, StopsEndEachDaemonTheWayItCame) {
  struct Case {
    std::string name;
    bool adopt;
    bool keep_running;  // when started
    bool keep_running_at_stop;
    std::vector<std::string> stop;
    std::vector<std::string> update;
  };
  // The plain stop uninstalls if keep-running is set at that moment, terminates a child it holds,
  // and uses the port stopper just for an adopted daemon not counted as the agent's. The update
  // uninstalls first in each case, then also ends a child or an adopted daemon.
  const std::vector<Case> cases = {
      {"agent", false, true, true, {kUninstall}, {kUninstall}},
      {"child", false, false, false, {"terminate"}, {kUninstall, "terminate"}},
      {"child, keep-running set since",
       false,
       false,
       true,
       {kUninstall, "terminate"},
       {kUninstall, "terminate"}},
      {"adopted", true, false, false, {kLsofStop}, {kUninstall, kLsofStop}},
      {"adopted for the agent", true, true, true, {kUninstall}, {kUninstall, kLsofStop}},
  };
  for (const bool update : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name + (update ? " (update)" : ""));
      auto model = Model();
      core::ConfigModel config = model->config();
      config.keep_running_after_quit = c.keep_running;
      model->setConfig(config);
      // An answering port makes the start adopt; a silent one makes it launch, and
      // `answer_after_probes` of 1 then lets the new daemon answer straight away.
      world_->answering = c.adopt;
      world_->answer_after_probes = 1;
      ASSERT_TRUE(Wait(model->startDaemon()).has_value());
      // The setting may have changed since the start, so a stop cannot rely on it alone: a child
      // started without the agent must still be terminated.
      config.keep_running_after_quit = c.keep_running_at_stop;
      model->setConfig(config);
      world_->calls.clear();
      update ? model->stopForUpdate() : model->stopDaemon();
      EXPECT_EQ(world_->calls, update ? c.update : c.stop);
      EXPECT_EQ(State(*model), "-");
      EXPECT_TRUE(model->launchedAllowRoots().empty());
      if (update) {
        // Stored on disk rather than kept in the model, because the companion that resumes the
        // service is a later process. It is true here since a daemon was running when the stop
        // came.
        EXPECT_TRUE(Store().Load()->resume_service_after_update);
      }
    }
  }
}

TEST_F(AppModelTest, StopClearsWhatTheDaemonToldAndKeepsTheRest) {
  auto model = Model();
  world_->answering = true;
  world_->bodies = AllBodies();
  ASSERT_TRUE(Wait(model->startDaemon()).has_value());
  Wait(model->refreshStatus());
  ASSERT_TRUE(model->health().has_value());
  // The client's last sighting equals World's clock, so one refresh is enough to show it as
  // active.
  ASSERT_EQ(model->connectedChip().kind, core::ConnectedClientChipState::Case::kActive);
  model->stopDaemon();
  EXPECT_FALSE(model->health().has_value());
  EXPECT_TRUE(model->scanRoots().empty());
  EXPECT_EQ(model->connectedChip(), core::ConnectedClientChipState::None());
  EXPECT_TRUE(model->scanStatus().has_value());
  EXPECT_TRUE(model->faceStatus().has_value());
  EXPECT_TRUE(model->storageStatus().has_value());
  EXPECT_EQ(model->token(), "tok");
  // The stop resets the displayed chip but not the record behind it; that record is cleared by the
  // next refresh made while stopped.
  EXPECT_EQ(model->connectedChipHysteresis().displayed.kind,
            core::ConnectedClientChipState::Case::kActive);
}

// Without a session a quit leaves the daemon alone, and with one it ends a child but not the
// agent's daemon. Termination is handled twice to show that the second call adds nothing.
TEST_F(AppModelTest, QuitStopsOnlyWithAnOpenSession) {
  struct Case {
    std::string name;
    bool unlocked;
    bool keep_running;
    std::vector<std::string> calls;
    std::string state;
  };
  const std::vector<Case> cases = {
      {"locked child", false, false, {}, "running process"},
      {"locked agent", false, true, {}, "running agent"},
      {"unlocked child", true, false, {"terminate"}, "-"},
      {"unlocked agent", true, true, {}, "running agent"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A case may leave its daemon answering, and the next start would adopt it instead of
    // launching one.
    world_->answering = world_->launched = false;
    auto model = Model();
    core::ConfigModel config = model->config();
    config.keep_running_after_quit = c.keep_running;
    model->setConfig(config);
    world_->answer_after_probes = 1;
    ASSERT_TRUE(Wait(model->startDaemon()).has_value());
    if (c.unlocked) Unlock(*model);
    world_->calls.clear();
    model->handleAppTermination();
    model->handleAppTermination();  // will-terminate after the menu's quit
    EXPECT_EQ(world_->calls, c.calls);
    EXPECT_EQ(State(*model), c.state);
  }
  // An expired session is no session.
  auto model = Model();
  world_->answer_after_probes = 1;
  ASSERT_TRUE(Wait(model->startDaemon()).has_value());
  Unlock(*model);
  // Lands exactly on the end of the session, since Unlock grants 3600 seconds; the last moment is
  // already outside it.
  world_->now += 3600s;
  world_->calls.clear();
  model->handleAppTermination();
  EXPECT_TRUE(world_->calls.empty());
  EXPECT_FALSE(model->isUnlocked());
}

TEST_F(AppModelTest, UpdateHooks) {
  // Stop for an update while nothing runs: the flag is false, the agent still goes.
  auto model = Model();
  model->stopForUpdate();
  EXPECT_FALSE(Store().Load()->resume_service_after_update);
  // With nothing running there is no process to terminate and no port to clear, so the uninstall
  // is the single call.
  EXPECT_EQ(world_->calls, std::vector<std::string>{kUninstall});

  // The next launch resumes, clearing the flag only when the start succeeds.
  core::ConfigModel config = *Store().Load();
  config.resume_service_after_update = true;
  ASSERT_TRUE(Store().Save(config).has_value());
  token_fails_ = true;
  auto next = Model();
  Wait(next->resumeServiceIfNeeded());
  // The failed start leaves the flag set, so a later attempt can still resume the service.
  EXPECT_TRUE(Store().Load()->resume_service_after_update);
  token_fails_ = false;
  world_->answer_after_probes = 1;
  Wait(next->resumeServiceIfNeeded());
  EXPECT_TRUE(next->isRunning());
  EXPECT_FALSE(Store().Load()->resume_service_after_update);
  Wait(next->resumeServiceIfNeeded());  // flag clear: nothing more
  EXPECT_TRUE(next->isRunning());

  // Refused update while running: only the flag is cleared.
  config.resume_service_after_update = true;
  // `config` was loaded before the resume cleared the flag and still carries it as true, which
  // puts the model back into the state of an update that was about to happen.
  next->setConfig(config);
  world_->calls.clear();
  Wait(next->resumeAfterUpdate());
  EXPECT_TRUE(world_->calls.empty());
  EXPECT_FALSE(Store().Load()->resume_service_after_update);
}

// The guarded entry points refuse without a session, while `startDaemon` itself does not ask for
// one. `stopServiceAsAdmin` gives no error to look at, so the test checks that the daemon still
// runs.
TEST_F(AppModelTest, GuardedServiceControlsNeedASession) {
  auto model = Model();
  world_->answer_after_probes = 1;
  auto started = Wait(model->startServiceAsAdmin());
  ASSERT_FALSE(started.has_value());
  EXPECT_TRUE(base::Is(started.error(), core::ErrAdminLocked));
  EXPECT_EQ(started.error().Message(), "需要先登录");
  EXPECT_TRUE(world_->calls.empty());
  ASSERT_TRUE(Wait(model->startDaemon()).has_value());
  model->stopServiceAsAdmin();
  EXPECT_TRUE(model->isRunning());
  EXPECT_TRUE(base::Is(Wait(model->restartDaemon()).error(), core::ErrAdminLocked));
  EXPECT_FALSE(Wait(model->setKeepRunningAfterQuit(true)).has_value());
  // The refusal comes before the setting is touched, so the configuration does not drift from how
  // the daemon was started.
  EXPECT_FALSE(model->config().keep_running_after_quit);
}

TEST_F(AppModelTest, RestartsWaitForSilenceBeforeStarting) {
  // A signalled daemon that still answers a few probes while it shuts down:
  // starting at once would adopt it and report it as running.
  struct Case {
    std::string name;
    std::function<QCoro::Task<base::Result<void>>(CompanionAppModel&)> restart;
  };
  // Each entry stops and starts the daemon by another route. The second passes false although the
  // setting is false already, so a running daemon is restarted even when the value stays the same.
  const std::vector<Case> cases = {
      {"restart", [](CompanionAppModel& m) { return m.restartDaemon(); }},
      {"keep running switched",
       [](CompanionAppModel& m) { return m.setKeepRunningAfterQuit(false); }},
      {"folders changed",
       [](CompanionAppModel& m) {
         core::ConfigModel config = m.config();
         config.AddRootPaths({"/photos/b"}, "g");
         m.setConfig(config);
         return m.applyAuthorizedRoots();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    world_->answering = world_->launched = false;
    auto model = Model();
    world_->answer_after_probes = 1;
    ASSERT_TRUE(Wait(model->startDaemon()).has_value());
    Unlock(*model);
    // Set after the start, for each case anew, because the previous case's probes have counted it
    // down below zero.
    world_->linger = 5;
    world_->calls.clear();
    ASSERT_TRUE(Wait(c.restart(*model)).has_value());
    // A start made while the old daemon was lingering would read "running adopted" here, and no
    // launch would be in the log.
    EXPECT_EQ(State(*model), "running process");
    EXPECT_EQ(world_->calls, (std::vector<std::string>{"terminate", "token", kUninstall,
                                                       "launch /bundle/Contents/MacOS/korvalind"}));
    EXPECT_EQ(model->launchedAllowRoots(), model->config().authorized_roots);
  }
}

// The daemon found on the port was never started by this model, yet owner setup stops it by port,
// waits for its silence and launches a child in its place.
TEST_F(AppModelTest, OwnerSetupRestartsWhatAnswers) {
  auto model = Model();
  world_->answering = true;
  world_->linger = 3;
  world_->answer_after_probes = 1;
  ASSERT_TRUE(Wait(model->setUpOwner("owner", "password1")).has_value());
  EXPECT_EQ(world_->calls, (std::vector<std::string>{kLsofStop, "token", kUninstall,
                                                     "launch /bundle/Contents/MacOS/korvalind"}));
  EXPECT_EQ(State(*model), "running process");
  EXPECT_TRUE(model->isUnlocked());
  EXPECT_EQ(model->needsOwnerSetup(), false);

  // A failing restart still opens the session.
  auto second = Model();
  world_->answering = true;
  world_->linger = 0;
  // The new child is gone before it can answer, so the restart inside the setup fails while the
  // setup itself still succeeds.
  world_->exits_at_once = true;
  world_->calls.clear();
  ASSERT_TRUE(Wait(second->setUpOwner("owner", "password1")).has_value());
  EXPECT_TRUE(second->isUnlocked());
  EXPECT_EQ(State(*second), "-");
}

TEST_F(AppModelTest, LoginThrottle) {
  auto model = Model();
  world_->auth_answer =
      std::unexpected(AdminLoginError{AdminLoginError::Case::kBadCredentials}.ToError());
  // Kept as the time of the first failure; the later steps are offsets from it, and the oldest of
  // the eight failures is the one that has to age out.
  const auto start = world_->now;
  for (int i = 0; i < 8; ++i) {
    // Spreads the failures over seconds 0 to 7, so they leave the window one by one rather than
    // together.
    world_->now = start + std::chrono::seconds(i);
    auto r = Wait(model->logIn("owner", "wrong"));
    ASSERT_TRUE(base::Is(r.error(), core::ErrAdminBadCredentials)) << i << r.error().Message();
  }
  EXPECT_EQ(world_->auth_calls, 8);
  // The ninth is refused without asking the daemon, and does not count.
  for (int i = 0; i < 3; ++i) {
    world_->now = start + 299s;
    // Owner setup shares the throttle with `logIn`: failures made through one also block the
    // other.
    auto r = Wait(model->setUpOwner("owner", "password1"));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), "试错太多，请五分钟后再试");
  }
  EXPECT_EQ(world_->auth_calls, 8);
  // Were refused attempts recorded, this would read 11 and someone who kept trying would push the
  // end of the block further away.
  EXPECT_EQ(model->loginFailures().size(), 8u);
  // Exactly 300 s old still counts; a moment later one attempt is allowed.
  world_->now = start + 300s;
  EXPECT_FALSE(model->checkLoginRateLimit().has_value());
  // The failure at second 0 is now older than 300 seconds and drops out, leaving seven, one below
  // the limit.
  world_->now = start + 300s + 1ms;
  world_->auth_answer = 0;
  // The name is trimmed before it is stored, as the next checks show; a success also forgets the
  // seven failures still inside the window.
  ASSERT_TRUE(Wait(model->logIn("  owner\n", "right")).has_value());
  EXPECT_TRUE(model->loginFailures().empty());
  EXPECT_EQ(model->signedInName(), "owner");
  EXPECT_EQ(model->lastSignedInName(), "owner");
  // A lifetime of 0 means twelve hours.
  EXPECT_EQ(model->unlockedUntil(), world_->now + 43200s);
}

TEST_F(AppModelTest, SessionLifetime) {
  auto model = Model();
  // A negative lifetime gets the same twelve hours as zero, and a name of blanks counts as none.
  model->beginAdminSession(-5, "  ");
  EXPECT_TRUE(model->isUnlocked());
  EXPECT_EQ(model->unlockedUntil(), world_->now + 43200s);
  EXPECT_FALSE(model->signedInName().has_value());
  model->beginAdminSession(60, "ann");
  // An empty name renews the session but keeps the name already signed in.
  model->beginAdminSession(60, "");
  EXPECT_EQ(model->signedInName(), "ann");
  world_->now += 59s;
  model->expireSessionIfNeeded();
  EXPECT_TRUE(model->isUnlocked());
  // The session is open at 59 seconds and closed at exactly 60, so its end does not belong to it.
  // A login failure differs: it still counts at exactly 300 seconds.
  world_->now += 1s;
  model->expireSessionIfNeeded();
  EXPECT_FALSE(model->isUnlocked());
  EXPECT_FALSE(model->unlockedUntil().has_value());
  EXPECT_FALSE(model->signedInName().has_value());
  // The last name outlives both expiry and locking, while the current one is cleared with the
  // session.
  EXPECT_EQ(model->lastSignedInName(), "ann");

  // Keep-running while stopped: only the setting changes, and is saved.
  model->beginAdminSession(60, "ann");
  world_->calls.clear();
  ASSERT_TRUE(Wait(model->setKeepRunningAfterQuit(true)).has_value());
  EXPECT_TRUE(Store().Load()->keep_running_after_quit);
  EXPECT_TRUE(world_->calls.empty());
  model->lockAdminSession();
  EXPECT_EQ(model->lastSignedInName(), "ann");
}

TEST_F(AppModelTest, ScanRequests) {
  auto model = Model();
  world_->bodies = AllBodies();
  world_->bodies["/v1/scan"] = R"({"status":"started"})";
  world_->bodies["/v1/scan-cancel"] = R"({"status":"cancelled"})";
  // `done` has to be true: the refresh after each accepted scan stores this status, and an
  // unfinished one would make the next request be refused as busy.
  world_->bodies["/v1/scan-status"] = R"({"phase":"idle","processed":0,"total":0,"done":true})";
  EXPECT_TRUE(base::Is(Wait(model->scanDirectories({"/photos/a"})).error(), core::ErrAdminLocked));
  EXPECT_TRUE(base::Is(Wait(model->cancelScan(std::nullopt)).error(), core::ErrAdminLocked));
  Unlock(*model);
  // Blank entries are dropped first, and a request with no folder left is refused before the
  // service would be started.
  EXPECT_TRUE(base::Is(Wait(model->scanDirectories({" ", "\n"})).error(), ErrScanNoDirectories));
  // The token is read when the daemon starts, so before any start there is none to send.
  // Cancelling does not start the service to obtain one.
  EXPECT_TRUE(base::Is(Wait(model->cancelScan(std::nullopt)).error(), ErrScanMissingToken));
  EXPECT_TRUE(world_->calls.empty());

  // The service stopped: it is started first. One folder is `path`.
  world_->answer_after_probes = 1;
  ASSERT_TRUE(Wait(model->scanDirectories({" /photos/a "})).has_value());
  EXPECT_TRUE(model->isRunning());
  ASSERT_FALSE(world_->requests.empty());
  EXPECT_EQ(world_->requests.front(), R"(POST /v1/scan {"path":"/photos/a"})");
  EXPECT_EQ(world_->requests[1], "GET /v1/health") << "a refresh follows";

  // Same folders in another order: no restart. Three folders are `paths`.
  core::ConfigModel config = model->config();
  config.AddRootPaths({"/photos/b"}, "g");
  model->setConfig(config);
  // Pretends the daemon was launched with these folders. Order and the repeated "/photos/b" must
  // not matter when they are compared with the configured ones.
  model->setLaunchedAllowRoots({"/photos/b", "/photos/a", "/photos/b"});
  world_->calls.clear();
  world_->requests.clear();
  ASSERT_TRUE(Wait(model->scanDirectories({"/photos/a", "/photos/b", "/photos/a"})).has_value());
  EXPECT_TRUE(world_->calls.empty());
  // The repeated folder is sent as given: entries are not merged, and more than one entry is
  // enough to switch from `path` to `paths`.
  EXPECT_EQ(world_->requests.front(),
            R"(POST /v1/scan {"paths":["/photos/a","/photos/b","/photos/a"]})");

  // A folder added since the start: stopped and started again before the request.
  config.AddRootPaths({"/photos/c"}, "g");
  model->setConfig(config);
  world_->requests.clear();
  ASSERT_TRUE(Wait(model->scanDirectories({"/photos/c"})).has_value());
  // The running child still has the old folder list on its command line, so it must be replaced
  // before the daemon can be asked to scan the new folder.
  EXPECT_EQ(world_->calls.front(), "terminate");
  EXPECT_EQ(model->launchedAllowRoots(), config.authorized_roots);
  const std::vector<std::string> allow(world_->launch_arguments.begin(),
                                       world_->launch_arguments.end());
  EXPECT_NE(std::find(allow.begin(), allow.end(), "/photos/c"), allow.end());

  // The daemon's answers.
  struct Answer {
    std::string body;
    std::optional<base::Error> error;
    std::string text;
  };
  // Refusals are recognised by `status`, not by the presence of `error`: "started" with an error
  // text still succeeds, as does the unlisted "queued". Busy gets the companion's own message,
  // forbidden passes on the daemon's.
  const std::vector<Answer> answers = {
      {R"({"status":"busy","error":"scan already running"})", ErrScanBusy,
       "正在整理中，请稍后再试"},
      {R"({"status":"forbidden","error":"scan roots not in allowlist: /x"})", ErrScanDaemon,
       "scan roots not in allowlist: /x"},
      {R"({"status":"started","error":"odd"})", std::nullopt, ""},
      {R"({"status":"queued"})", std::nullopt, ""},
      {"not json", core::ErrStatusDecoding, ""},
  };
  for (const Answer& a : answers) {
    SCOPED_TRACE(a.body);
    world_->bodies["/v1/scan"] = a.body;
    world_->requests.clear();
    auto r = Wait(model->scanDirectories({"/photos/a"}));
    if (!a.error) {
      ASSERT_TRUE(r.has_value()) << r.error().Message();
      // The clients are read last in a refresh, so finding that request at the end shows that the
      // refresh ran through.
      EXPECT_EQ(world_->requests.back(), "GET /v1/clients");
      continue;
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(base::Is(r.error(), *a.error)) << r.error().Message();
    if (!a.text.empty()) {
      EXPECT_EQ(r.error().Message(), a.text);
    }
  }
  world_->bodies.erase("/v1/scan");
  EXPECT_TRUE(base::Is(Wait(model->scanDirectories({"/photos/a"})).error(), ErrScanUnreachable));
  world_->bodies.erase("/v1/scan-cancel");
  EXPECT_TRUE(base::Is(Wait(model->cancelScan("/photos/a")).error(), ErrScanUnreachable));
  // The answer to a cancel is not decoded: any body that arrives counts as success, unlike the
  // scan request, where text that is not JSON is an error.
  world_->bodies["/v1/scan-cancel"] = "whatever";
  world_->requests.clear();
  ASSERT_TRUE(Wait(model->cancelScan("/photos/a")).has_value());
  EXPECT_EQ(world_->requests.front(), R"(POST /v1/scan-cancel {"path":"/photos/a"})");

  // An unfinished scan in the last status (a stop keeps it): busy, nothing sent.
  world_->bodies["/v1/scan-status"] =
      R"({"phase":"scanning","processed":1,"total":9,"done":false,)"
      R"("roots":[{"name":"a","path":"/photos/a","state":"running"},)"
      R"({"name":"c","path":"/photos/./c","state":"queued"}]})";
  // Takes the unfinished status into the model; the stop that follows does not clear it, so the
  // busy check works from memory without asking the daemon.
  Wait(model->refreshStatus());
  model->stopDaemon();
  world_->requests.clear();
  EXPECT_TRUE(base::Is(Wait(model->triggerScan(std::nullopt, "/photos/a", std::nullopt)).error(),
                       ErrScanBusy));
  EXPECT_TRUE(world_->requests.empty());

  // Progress by folder, whatever the spelling.
  EXPECT_EQ(model->scanProgress("/photos/a/")->name, "a");
  EXPECT_EQ(model->scanProgress("/photos/c")->name, "c");
  EXPECT_EQ(model->scanProgress("/photos/x/../a")->name, "a");
  // Folders are matched as a whole after both spellings are normalised; a parent of a scanned
  // folder has no progress of its own.
  EXPECT_FALSE(model->scanProgress("/photos").has_value());
}

// Walks one model through a refresh's partial failures, its delayed change to stale and its
// clean-up after a stop. The steps build on each other, so their order cannot be changed freely.
TEST_F(AppModelTest, RefreshStatus) {
  auto model = Model();
  const std::map<std::string, std::string> all = AllBodies();
  world_->bodies = all;
  // Stopped: no request.
  Wait(model->refreshStatus());
  EXPECT_TRUE(world_->requests.empty());

  world_->answering = true;
  ASSERT_TRUE(Wait(model->startDaemon()).has_value());
  // Health fails alone: the rest is refreshed.
  world_->bodies.erase("/v1/health");
  Wait(model->refreshStatus());
  EXPECT_FALSE(model->health().has_value());
  EXPECT_EQ(model->scanRoots().size(), 1u);
  EXPECT_TRUE(model->storageStatus().has_value());
  EXPECT_EQ(model->connectedChip(), core::ConnectedClientChipState::Active("1 台 · iOS"));

  // Face status fails: what comes before is updated, what comes after kept.
  world_->bodies = all;
  world_->bodies["/v1/roots"] = R"({"count":0,"roots":[]})";
  world_->bodies["/v1/storage"] = R"({"freeBytes":5,"totalBytes":6,"uploadEnabled":true})";
  world_->bodies.erase("/v1/face-status");
  world_->requests.clear();
  Wait(model->refreshStatus());
  EXPECT_TRUE(model->health().has_value());
  EXPECT_TRUE(model->scanRoots().empty());
  EXPECT_EQ(model->storageStatus()->free_bytes, 1);
  // Health, scan status, roots and the failing face status. Storage and clients were not
  // requested, which is why the free bytes still read 1 and not the 5 now on offer.
  EXPECT_EQ(world_->requests.size(), 4u);

  // A phone seen 200 s ago after being active: stale only on the second refresh.
  world_->bodies = all;
  // The first refresh at this age records one stale hit and keeps the chip active; the second
  // changes it, so a single late sighting does not make the display flicker.
  world_->now += 200s;
  Wait(model->refreshStatus());
  EXPECT_EQ(model->connectedChip().kind, core::ConnectedClientChipState::Case::kActive);
  Wait(model->refreshStatus());
  EXPECT_EQ(model->connectedChip().kind, core::ConnectedClientChipState::Case::kStale);

  // An unchanged daemon redraws nothing.
  int notified = 0;
  for (auto signal :
       {&CompanionAppModel::healthChanged, &CompanionAppModel::scanStatusChanged,
        &CompanionAppModel::scanRootsChanged, &CompanionAppModel::faceStatusChanged,
        &CompanionAppModel::storageStatusChanged, &CompanionAppModel::connectedChipChanged}) {
    // Connected after the two refreshes above, which have already taken in the restored bodies;
    // otherwise those changes would be counted here.
    QObject::connect(model.get(), signal, [&] { ++notified; });
  }
  Wait(model->refreshStatus());
  EXPECT_EQ(notified, 0);

  // After a stop: cleared, the last records kept.
  model->stopDaemon();
  // No request goes out while stopped, but the call still matters: it clears the chip's record,
  // which `stopDaemon` leaves in place.
  Wait(model->refreshStatus());
  EXPECT_EQ(model->connectedChipHysteresis().displayed, core::ConnectedClientChipState::None());
  EXPECT_EQ(model->connectedChipHysteresis().stale_hits, 0);
  EXPECT_TRUE(model->faceStatus().has_value());

  // Reachability notices anything on the port, started or not.
  world_->answering = true;
  auto other = Model();
  // Probes the port without starting or adopting anything, so `other` can report a daemon that it
  // does not manage.
  Wait(other->refreshReachability());
  EXPECT_TRUE(other->daemonReachable());
}

// Counts signals over a needless stop followed by a start, to show that writing an unchanged value
// stays quiet.
TEST_F(AppModelTest, NotificationsOnlyOnChange) {
  auto model = Model();
  int running = 0, client = 0, process = 0;
  QObject::connect(model.get(), &CompanionAppModel::isRunningChanged, [&] { ++running; });
  QObject::connect(model.get(), &CompanionAppModel::statusClientChanged, [&] { ++client; });
  QObject::connect(model.get(), &CompanionAppModel::processChanged, [&] { ++process; });
  model->stopDaemon();  // isRunning false again, no process written
  EXPECT_EQ(running, 0);
  world_->answer_after_probes = 1;
  ASSERT_TRUE(Wait(model->startDaemon()).has_value());
  EXPECT_EQ(running, 1);
  EXPECT_EQ(client, 1) << "the client notifies on every write";
  // One signal for the whole start: the process is set once at launch, and the first answer
  // changes `isRunning` without setting it again.
  EXPECT_EQ(process, 1);
  model->setConfig(model->config());
  model->setDaemonReachable(false);
}

}  // namespace
}  // namespace korvalin::companion::model
