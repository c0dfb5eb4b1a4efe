#pragma once

// Test support for the workspace's flows: the application object (widgets
// off screen), the built `korvalind serve` as the companion starts it on a
// free loopback port, and an application model that has adopted it.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <QApplication>
#include <QCoroTask>
#include <QProcess>
#include <QTcpSocket>
#include <QThread>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "KorvalinCompanion/core/admin_request.h"
#include "KorvalinCompanion/core/config_store.h"
#include "KorvalinCompanion/core/daemon_arguments.h"
#include "KorvalinCompanion/core/token_store.h"
#include "KorvalinCompanion/model/companion_app_model.h"
#include "KorvalinCompanion/model/daemon_health_probe.h"
#include "KorvalinCompanion/model/daemon_status_client.h"
#include "KorvalinCompanion/model/library_admin_model.h"
#include "testing/loopback.h"
#include "testing/temp_dir.h"

namespace korvalin::companion::workspace::testing {

// One application object for the binary, Application Support in a folder of
// its own (the stored configuration and the loopback trust live there).
class WidgetsEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    config_home_ = fixtures::MakeTempDirUntilExit("workspace_config");
    ASSERT_EQ(::setenv("XDG_CONFIG_HOME", config_home_.c_str(), 1), 0);
    ASSERT_EQ(::setenv("QT_QPA_PLATFORM", "offscreen", 1), 0);
    app_ = std::make_unique<QApplication>(argc_, argv_);
  }
  void TearDown() override { app_.reset(); }

 private:
  int argc_ = 1;
  char name_[16] = "workspace_test";
  char* argv_[2] = {name_, nullptr};
  std::string config_home_;
  std::unique_ptr<QApplication> app_;
};

template <typename T>
T Wait(QCoro::Task<T>&& task) {
  return QCoro::waitFor(std::move(task));
}
inline void Wait(QCoro::Task<void>&& task) { QCoro::waitFor(std::move(task)); }

struct DaemonOptions {
  // false: the daemon's roots are fixed while it runs ("allow_frozen").
  bool managed_roots = true;
  std::vector<std::pair<std::string, std::string>> env;
};

// `korvalind serve` with the companion's arguments: its token file, one
// allowed root ("photos"), TLS, listening on 127.0.0.1 only. The stored
// configuration points at it. Stopped when it goes away.
class WorkspaceDaemon {
 public:
  explicit WorkspaceDaemon(DaemonOptions options = {})
      : root_("workspace_daemon"), port_(fixtures::FreeLoopbackPort()) {
    core::TokenStore store(std::make_shared<core::FileKeychainItemStore>(root_.File("keychain")),
                           std::string(core::kTokenService), std::string(core::kTokenAccount));
    auto token = core::LoadOrCreateToken(store);
    EXPECT_TRUE(token.has_value());
    auto token_file = core::WriteTokenFile(token.value_or(""), root_.File("KorvalinCompanion"));
    EXPECT_TRUE(token_file.has_value());

    config_.authorized_roots = {Photos()};
    config_.data_dir = DataDir();
    config_.port = port_;
    EXPECT_TRUE(core::ConfigStore(core::UserDefaults::Standard()).Save(config_).has_value());
    std::filesystem::create_directories(Photos() + "/trip");
    std::vector<std::string> args = core::DaemonArguments(config_, token_file.value_or(""));
    if (!options.managed_roots) std::erase(args, std::string("--allow-managed-by-shell"));
    args.insert(args.end(), {"--listen", "127.0.0.1:" + std::to_string(port_), "--mdns=false"});

    QProcessEnvironment env;
    env.insert("PATH", "/usr/bin:/bin");
    env.insert("TZ", "UTC");
    env.insert("HOME", QString::fromStdString(root_.Path()));
    env.insert("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/korvalin-bus");
    for (const auto& [key, value] : options.env) {
      env.insert(QString::fromStdString(key), QString::fromStdString(value));
    }
    process_.setProcessEnvironment(env);
    QStringList arguments;
    for (const std::string& arg : args) arguments << QString::fromStdString(arg);
    process_.start(QString::fromStdString(Binary()), arguments);
  }

  ~WorkspaceDaemon() {
    process_.terminate();
    if (!process_.waitForFinished(30000)) process_.kill();
    process_.waitForFinished();
  }

  bool WaitReady() {
    using namespace std::chrono_literals;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (process_.state() == QProcess::NotRunning) break;
      QTcpSocket socket;
      socket.connectToHost(QStringLiteral("127.0.0.1"), port_);
      if (socket.waitForConnected(1000) && Shell().has_value()) return true;
      QThread::msleep(20);
    }
    ADD_FAILURE() << "korvalind is not ready: " << process_.readAllStandardError().toStdString();
    return false;
  }

  // An application model that adopted this daemon: running, roots known.
  std::unique_ptr<model::CompanionAppModel> AdoptingModel() {
    model::CompanionCollaborators c;
    auto tokens = std::make_shared<core::TokenStore>(
        std::make_shared<core::FileKeychainItemStore>(root_.File("keychain")),
        std::string(core::kTokenService), std::string(core::kTokenAccount));
    c.token_provider = [tokens] { return core::LoadOrCreateToken(*tokens); };
    c.token_directory = root_.File("KorvalinCompanion");
    c.binary = Binary();
    c.health_probe = model::MakeDaemonHealthProbe();
    c.status_client = model::MakeDaemonStatusClient();
    c.config_store = std::make_shared<core::ConfigStore>(core::UserDefaults::Standard());
    auto model = std::make_unique<model::CompanionAppModel>(std::move(c));
    auto started = Wait(model->startDaemon());
    EXPECT_TRUE(started.has_value()) << started.error().Message();
    return model;
  }

  // A new library, and the library model reloaded with it selected.
  core::AdminLibrary CreateLibrary(model::LibraryAdminModel& libraries, const std::string& name) {
    model::LibraryAdminClient client{.use_tls = true, .fetch = libraries.client().fetch};
    auto created = Wait(client.createLibrary(name, port_, Shell().value_or("")));
    EXPECT_TRUE(created.has_value());
    Wait(libraries.reload(port_, true, DataDir()));
    if (!created) return {};
    libraries.setSelectedID(created->id);
    return *created;
  }

  int Port() const { return port_; }
  std::string DataDir() const { return root_.File("data"); }
  std::string Photos() const { return root_.File("photos"); }
  std::string Dir(std::string_view name) const {
    std::filesystem::create_directories(root_.File(name));
    return root_.File(name);
  }
  std::optional<std::string> Shell() const { return core::ReadAdminShellSecret(DataDir()); }

  static std::string Binary() {
    const char* build = std::getenv("KORVALIN_BUILD_DIR");
    return std::string(build != nullptr ? build : ".") + "/cmd/korvalind/korvalind";
  }

 private:
  fixtures::ScopedTempDir root_;
  int port_;
  core::ConfigModel config_;
  QProcess process_;
};

}  // namespace korvalin::companion::workspace::testing
