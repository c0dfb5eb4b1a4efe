#pragma once

// Test support for the shell: the widget application off screen, a pause
// clock the test moves itself, and an application model whose daemon is a
// set of fakes the test steers (what answers on the port, the status
// answers, the launcher that "starts" it) over a real user-defaults file and
// data directory.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <QApplication>
#include <QNetworkRequest>
#include <QPointer>
#include <QTest>
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "KorvalinCompanion/core/config_store.h"
#include "KorvalinCompanion/model/companion_app_model.h"
#include "KorvalinCompanion/model/library_admin_client.h"
#include "KorvalinCompanion/model/qt_test_environment.h"
#include "KorvalinCompanion/shell/pause_clock.h"
#include "KorvalinCompanion/shell/shell_environment.h"
#include "testing/loopback.h"
#include "testing/temp_dir.h"

namespace korvalin::companion::shell::testing {

namespace kt = korvalin::fixtures;
using namespace std::chrono_literals;

// One widget application for the whole binary, drawing off screen, with
// Application Support in a folder of the test's own.
class WidgetEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    config_home_ = kt::MakeTempDirUntilExit("shell_config");
    ASSERT_EQ(::setenv("XDG_CONFIG_HOME", config_home_.c_str(), 1), 0);
    ASSERT_EQ(::setenv("QT_QPA_PLATFORM", "offscreen", 1), 0);
    ASSERT_EQ(::setenv("KORVALIN_COLOR_SCHEME", "light", 1), 0);
    app_ = std::make_unique<QApplication>(argc_, argv_);
  }
  void TearDown() override {
    model::testing::EndLoopbackExchanges();
    app_.reset();
  }

 private:
  int argc_ = 1;
  char name_[16] = "shell_test";
  char* argv_[2] = {name_, nullptr};
  std::string config_home_;
  std::unique_ptr<QApplication> app_;
};

// A clock that moves only when told: Advance fires the pauses that fall due,
// in order.
class ManualPauseClock : public PauseClock {
 public:
  void After(std::chrono::milliseconds pause, QObject* context,
             std::function<void()> then) override {
    requested_.push_back(pause);
    pending_.push_back({now_ + pause, next_order_++, context, std::move(then)});
  }

  void Advance(std::chrono::milliseconds step) {
    const std::chrono::milliseconds target = now_ + step;
    while (true) {
      auto due =
          std::min_element(pending_.begin(), pending_.end(), [](const auto& a, const auto& b) {
            return a.due != b.due ? a.due < b.due : a.order < b.order;
          });
      if (due == pending_.end() || due->due > target) break;
      Waiter waiter = std::move(*due);
      pending_.erase(due);
      now_ = waiter.due;
      if (waiter.context) waiter.then();
      QCoreApplication::processEvents();
    }
    now_ = target;
  }

  // The pauses asked for so far, in order.
  const std::vector<std::chrono::milliseconds>& Requested() const { return requested_; }

 private:
  struct Waiter {
    std::chrono::milliseconds due;
    uint64_t order;
    QPointer<QObject> context;
    std::function<void()> then;
  };
  std::chrono::milliseconds now_{0};
  uint64_t next_order_ = 0;
  std::vector<Waiter> pending_;
  std::vector<std::chrono::milliseconds> requested_;
};

// The fake daemon's state, shared by the fakes.
struct FakeDaemon {
  bool answering = false;                          // something answers on the port
  bool start_answers = true;                       // a launched daemon answers its first probe
  bool exits_at_once = false;                      // a launched child is gone before it answers
  std::map<std::string, std::string> bodies;       // status path -> answer; missing: refused
  std::vector<std::string> status_requests;        // paths, in order
  std::vector<std::string> admin_requests;         // "VERB path", in order
  std::string libraries_json = R"({"users":[]})";  // GET /admin/api/libraries
  std::vector<std::string> calls;                  // launch, terminate, install...
  std::chrono::system_clock::time_point now =
      std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000));

  // The number of passes of the status refresh seen so far.
  size_t StatusPasses() const {
    return std::count(status_requests.begin(), status_requests.end(), "/v1/health");
  }
};

class FakeProcess : public core::DaemonProcess {
 public:
  explicit FakeProcess(std::shared_ptr<FakeDaemon> d) : d_(std::move(d)) {}
  bool IsRunning() override { return !d_->exits_at_once && !terminated_; }
  void Terminate() override {
    terminated_ = true;
    d_->calls.push_back("terminate");
    d_->answering = false;
  }

 private:
  std::shared_ptr<FakeDaemon> d_;
  bool terminated_ = false;
};

class FakeLauncher : public core::DaemonProcessLauncher {
 public:
  explicit FakeLauncher(std::shared_ptr<FakeDaemon> d) : d_(std::move(d)) {}
  base::Result<std::unique_ptr<core::DaemonProcess>> Launch(
      const std::string&, const std::vector<std::string>&,
      const std::map<std::string, std::string>&) override {
    d_->calls.push_back("launch");
    if (d_->start_answers && !d_->exits_at_once) d_->answering = true;
    return std::make_unique<FakeProcess>(d_);
  }

 private:
  std::shared_ptr<FakeDaemon> d_;
};

class FakeAgent : public core::LaunchAgentControlling {
 public:
  explicit FakeAgent(std::shared_ptr<FakeDaemon> d) : d_(std::move(d)) {}
  base::Result<void> Install(std::string_view, const std::string&, std::string_view) override {
    d_->calls.push_back("install");
    if (d_->start_answers) d_->answering = true;
    return {};
  }
  base::Result<void> Uninstall(const std::string&, std::string_view) override {
    d_->calls.push_back("uninstall");
    return std::unexpected(base::Error::New("no such agent"));
  }

 private:
  std::shared_ptr<FakeDaemon> d_;
};

class FakeStopper : public core::AdoptedDaemonStopper {
 public:
  explicit FakeStopper(std::shared_ptr<FakeDaemon> d) : d_(std::move(d)) {}
  core::AdoptedStopOutcome Stop(int) override {
    d_->calls.push_back("stop-adopted");
    d_->answering = false;
    return {};
  }

 private:
  std::shared_ptr<FakeDaemon> d_;
};

class FakeAuth : public model::AdminAuthenticating {
 public:
  QCoro::Task<base::Result<bool>> Status(std::string) override { co_return false; }
  QCoro::Task<base::Result<int64_t>> Setup(std::string, std::string, std::string) override {
    co_return int64_t{3600};
  }
  QCoro::Task<base::Result<int64_t>> Verify(std::string, std::string, std::string) override {
    co_return int64_t{3600};
  }
};

inline void WriteFile(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

inline std::string Idle() { return R"({"phase":"idle","processed":2,"total":2,"done":true})"; }
inline std::string Scanning() {
  return R"({"phase":"scanning","processed":1,"total":5,"done":false})";
}

// A test's world: its folder, the stored configuration, the fake daemon and
// the application model over them.
class ShellWorld {
 public:
  ShellWorld() : root_("shell_world") {
    core::ConfigModel config;
    config.port = port;
    config.data_dir = DataDir();
    config.authorized_roots = {"/photos/a"};
    EXPECT_TRUE(Store().Save(config).has_value());
    daemon_->bodies = {
        {"/v1/health", R"({"deviceID":"mac-1","version":"1.4.0","status":"ok"})"},
        {"/v1/scan-status", Idle()},
        {"/v1/roots", R"({"count":1,"roots":[{"name":"trip","path":"/photos/a/trip"}]})"},
        {"/v1/face-status",
         R"({"available":true,"candidates":0,"analyzed":0,"pending":0,"running":false})"},
        {"/v1/storage", R"({"freeBytes":1,"totalBytes":2,"uploadEnabled":false})"},
        {"/v1/clients", R"({"clients":[]})"},
    };
    model_ = std::make_unique<model::CompanionAppModel>(Collaborators());
  }

  core::ConfigStore Store() const { return core::ConfigStore(core::UserDefaults(DefaultsPath())); }
  std::string DefaultsPath() const { return root_.File("defaults.json"); }
  std::string DataDir() const { return root_.File("data"); }
  std::string Dir(std::string_view name) const { return root_.File(name); }
  FakeDaemon& Daemon() { return *daemon_; }
  model::CompanionAppModel& Model() { return *model_; }
  ManualPauseClock& Clock() { return *clock_; }
  std::shared_ptr<ManualPauseClock> ClockPtr() { return clock_; }

  // The libraries file the daemon keeps in its data directory.
  void WriteLibrariesFile(const std::string& json) {
    WriteFile(DataDir() + "/libraries.json", json);
  }
  // The administrator console's shell token: the library model then asks
  // the daemon (the fake fetch below) instead of reading the file.
  void WriteShellToken() { WriteFile(DataDir() + "/admin-shell", "shell-secret\n"); }

  // A library client whose requests land in the fake daemon.
  model::LibraryAdminClient FakeAdminClient() {
    model::LibraryAdminClient client;
    client.fetch = [d = daemon_](QNetworkRequest request, QByteArray verb,
                                 QByteArray) -> QCoro::Task<base::Result<model::LoopbackAnswer>> {
      const std::string path = request.url().path().toStdString();
      d->admin_requests.push_back(verb.toStdString() + " " + path);
      std::string body = "{}";
      if (path == "/admin/api/libraries") body = d->libraries_json;
      if (path == "/admin/api/overview") body = R"({"clients":[]})";
      co_return model::LoopbackAnswer{
          .status = 200, .headers = {}, .body = QByteArray::fromStdString(body)};
    };
    return client;
  }

  ShellEnvironment Environment() {
    ShellEnvironment env;
    env.clock = clock_;
    env.interfaces = [this] { return interfaces; };
    env.reveal = [this](const std::string& path) {
      revealed.push_back(path);
      return true;
    };
    env.user_defaults = [this] { return core::UserDefaults(DefaultsPath()); };
    env.library_client = FakeAdminClient();
    env.local_names = [] {
      return model::LocalNames{.computer_name = [] { return std::string("mac"); },
                               .user_full_name = [] { return std::string("Ann"); }};
    };
    return env;
  }

  bool Start() { return QCoro::waitFor(model_->startDaemon()).has_value(); }
  void Unlock() { model_->beginAdminSession(3600, std::string("ann")); }

  // Claimed for the test process: nothing else listens there.
  const int64_t port = kt::FreeLoopbackPort();
  std::vector<core::LanInterfaceAddress> interfaces;
  std::vector<std::string> revealed;

 private:
  model::CompanionCollaborators Collaborators() {
    model::CompanionCollaborators c;
    c.token_provider = []() -> base::Result<std::string> { return std::string("tok"); };
    c.token_directory = root_.File("companion");
    c.binary = "/bundle/korvalind";
    c.launcher = std::make_shared<FakeLauncher>(daemon_);
    c.health_probe.fetch = [d = daemon_](QUrl) -> QCoro::Task<base::Result<model::LoopbackAnswer>> {
      if (d->answering) co_return model::LoopbackAnswer{.status = 200, .headers = {}, .body = {}};
      co_return std::unexpected(base::Error::New("connection refused"));
    };
    c.status_client.fetch = [d = daemon_](
                                QNetworkRequest request, QByteArray,
                                QByteArray) -> QCoro::Task<base::Result<model::AnswerBody>> {
      const std::string path = request.url().path().toStdString();
      d->status_requests.push_back(path);
      auto it = d->bodies.find(path);
      if (!d->answering || it == d->bodies.end()) {
        co_return std::unexpected(base::Error::New("connection refused"));
      }
      co_return model::AnswerBody{QByteArray::fromStdString(it->second)};
    };
    c.config_store = std::make_shared<core::ConfigStore>(Store());
    c.adopted_stopper = std::make_shared<FakeStopper>(daemon_);
    c.launch_agent = std::make_shared<FakeAgent>(daemon_);
    c.launch_agent_plist_path = root_.File("agent.plist");
    c.ready_timeout = 200ms;
    c.ready_poll_interval = 5ms;
    c.silence_timeout = 200ms;
    c.clock = [d = daemon_] { return d->now; };
    c.admin_auth = std::make_shared<FakeAuth>();
    return c;
  }

  kt::ScopedTempDir root_;
  std::shared_ptr<FakeDaemon> daemon_ = std::make_shared<FakeDaemon>();
  std::shared_ptr<ManualPauseClock> clock_ = std::make_shared<ManualPauseClock>();
  std::unique_ptr<model::CompanionAppModel> model_;
};

}  // namespace korvalin::companion::shell::testing
