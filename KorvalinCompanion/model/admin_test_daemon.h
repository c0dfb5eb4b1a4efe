#pragma once

// Test support for the administrator API client and the library model: the
// built `korvalind serve`, started as the companion starts it, on a free
// loopback port with Bonjour off, and the application object its requests
// need.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <QCoreApplication>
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
#include "KorvalinCompanion/model/qt_test_environment.h"
#include "testing/loopback.h"
#include "testing/temp_dir.h"

namespace korvalin::companion::model::testing {

using fixtures::FreeLoopbackPort;

inline void WriteTextFile(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

struct AdminDaemonOptions {
  // false: the daemon's roots are fixed while it runs ("allow_frozen").
  bool managed_roots = true;
  std::vector<std::pair<std::string, std::string>> env;
};

// `korvalind serve` with the companion's own argument list: its token file,
// one allowed root ("photos" in its folder), TLS, the listener kept on
// 127.0.0.1. The stored configuration points at its data directory, so its
// certificate is the one the loopback session accepts. Stopped when it goes
// away.
class AdminDaemon {
 public:
  explicit AdminDaemon(AdminDaemonOptions options = {})
      : root_("admin_daemon"), port_(FreeLoopbackPort()) {
    core::TokenStore store(std::make_shared<core::FileKeychainItemStore>(root_.File("keychain")),
                           std::string(core::kTokenService), std::string(core::kTokenAccount));
    auto token = core::LoadOrCreateToken(store);
    EXPECT_TRUE(token.has_value()) << token.error().Message();
    auto token_file = core::WriteTokenFile(token.value_or(""), root_.File("KorvalinCompanion"));
    EXPECT_TRUE(token_file.has_value()) << token_file.error().Message();

    core::ConfigModel config;
    config.authorized_roots = {Photos()};
    config.data_dir = DataDir();
    config.port = port_;
    EXPECT_TRUE(core::ConfigStore(core::UserDefaults::Standard()).Save(config).has_value());
    std::filesystem::create_directories(Photos() + "/trip");
    std::vector<std::string> args = core::DaemonArguments(config, token_file.value_or(""));
    if (!options.managed_roots) std::erase(args, std::string("--allow-managed-by-shell"));
    // The last --listen wins: loopback only, never every interface.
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

  ~AdminDaemon() {
    process_.terminate();
    if (!process_.waitForFinished(30000)) process_.kill();
    process_.waitForFinished();
  }

  // Waits until the listener takes connections and the shell token is
  // written; false when the daemon ended first.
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

  int Port() const { return port_; }
  std::string DataDir() const { return root_.File("data"); }
  std::string Photos() const { return root_.File("photos"); }
  // A folder of the daemon's own, made when missing.
  std::string Dir(std::string_view name) const {
    std::filesystem::create_directories(root_.File(name));
    return root_.File(name);
  }
  std::optional<std::string> Shell() const { return core::ReadAdminShellSecret(DataDir()); }

  static std::string Binary() {
    const char* build = std::getenv("KORVALIN_BUILD_DIR");
    return std::string(build != nullptr ? build : ".") + "/cmd/korvalind/korvalind";
  }

 protected:
  const fixtures::ScopedTempDir& Root() const { return root_; }

 private:
  fixtures::ScopedTempDir root_;
  int port_;
  QProcess process_;
};

}  // namespace korvalin::companion::model::testing
