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
#include "KorvalinCompanion/model/admin_test_daemon.h"
#include "KorvalinCompanion/model/companion_app_model.h"
#include "KorvalinCompanion/model/daemon_health_probe.h"
#include "KorvalinCompanion/model/daemon_status_client.h"
#include "KorvalinCompanion/model/library_admin_model.h"
#include "KorvalinCompanion/model/qt_test_environment.h"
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
  void TearDown() override {
    model::testing::EndLoopbackExchanges();
    app_.reset();
  }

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

using DaemonOptions = model::testing::AdminDaemonOptions;

// The companion's daemon (see AdminDaemon), with what the workspace's flows
// add: an application model that adopted it, and libraries made through it.
class WorkspaceDaemon : public model::testing::AdminDaemon {
 public:
  using AdminDaemon::AdminDaemon;

  // An application model that adopted this daemon: running, roots known.
  std::unique_ptr<model::CompanionAppModel> AdoptingModel() {
    model::CompanionCollaborators c;
    auto tokens = std::make_shared<core::TokenStore>(
        std::make_shared<core::FileKeychainItemStore>(Root().File("keychain")),
        std::string(core::kTokenService), std::string(core::kTokenAccount));
    c.token_provider = [tokens] { return core::LoadOrCreateToken(*tokens); };
    c.token_directory = Root().File("KorvalinCompanion");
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
    auto created = Wait(client.createLibrary(name, Port(), Shell().value_or("")));
    EXPECT_TRUE(created.has_value());
    Wait(libraries.reload(Port(), true, DataDir()));
    if (!created) return {};
    libraries.setSelectedID(created->id);
    return *created;
  }
};

}  // namespace korvalin::companion::workspace::testing
