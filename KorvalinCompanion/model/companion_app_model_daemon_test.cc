// The application model with its real pieces and the daemon of the built
// application bundle: launch with the companion's own command line, the token
// file, adoption, the agent outliving its companion, quitting (menu and
// SIGTERM), a folder change, throttled logins, a crash noticed and a full
// status refresh.
//
// The daemon listens on every interface of its port and would announce
// itself over mDNS, exactly as the companion starts it; so the whole binary
// runs in a network namespace of its own (loopback only) with the system bus
// out of reach.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QCoroTask>
#include <QThread>
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "KorvalinCompanion/core/admin_login.h"
#include "KorvalinCompanion/core/app_bundle.h"
#include "KorvalinCompanion/core/config_store.h"
#include "KorvalinCompanion/core/daemon_arguments.h"
#include "KorvalinCompanion/core/data_directory.h"
#include "KorvalinCompanion/core/keychain_item_store.h"
#include "KorvalinCompanion/core/token_store.h"
#include "KorvalinCompanion/model/admin_test_daemon.h"
#include "KorvalinCompanion/model/companion_app_model.h"
#include "KorvalinCompanion/model/quit_signals.h"
#include "testing/temp_dir.h"

namespace korvalin::companion::model {
namespace {

namespace kt = korvalin::fixtures;
using namespace std::chrono_literals;

// A network namespace with loopback up, and a private mount table in which
// the system bus's folder is empty. Must run before any thread exists.
class IsolationEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    if (::geteuid() != 0) return;
    if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) return;
    ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr);
    for (const char* bus : {"/run/dbus", "/var/run/dbus"}) {
      if (std::filesystem::is_directory(bus)) ::mount("none", bus, "tmpfs", 0, nullptr);
    }
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq req{};
    std::strncpy(req.ifr_name, "lo", IFNAMSIZ - 1);
    if (::ioctl(fd, SIOCGIFFLAGS, &req) == 0) {
      req.ifr_flags |= IFF_UP;
      isolated = ::ioctl(fd, SIOCSIFFLAGS, &req) == 0;
    }
    ::close(fd);
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/korvalin-bus", 1);
  }
  static inline bool isolated = false;
};

const auto* const kIsolation = ::testing::AddGlobalTestEnvironment(new IsolationEnvironment);
const auto* const kQtEnvironment = ::testing::AddGlobalTestEnvironment(new testing::QtEnvironment);

template <typename T>
T Wait(QCoro::Task<T>&& task) {
  return QCoro::waitFor(std::move(task));
}

std::string BuildDir() {
  const char* build = std::getenv("KORVALIN_BUILD_DIR");
  return build != nullptr ? build : ".";
}

core::AppBundle Bundle() {
  return core::BundleOfExecutable(BuildDir() +
                                  "/KorvalinCompanion.app/Contents/MacOS/KorvalinCompanion");
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// NUL-separated entries of a /proc file.
std::vector<std::string> ProcEntries(int pid, const char* name) {
  const std::string text = ReadFile("/proc/" + std::to_string(pid) + "/" + name);
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find('\0', start);
    out.push_back(text.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

// The real launcher; the test keeps a second handle on each child so that it
// can see how the child ended.
class WatchedLauncher : public core::DaemonProcessLauncher {
 public:
  class Handle : public core::DaemonProcess {
   public:
    explicit Handle(std::shared_ptr<core::PosixDaemonProcess> p) : p_(std::move(p)) {}
    bool IsRunning() override { return p_->IsRunning(); }
    void Terminate() override { p_->Terminate(); }

   private:
    std::shared_ptr<core::PosixDaemonProcess> p_;
  };

  base::Result<std::unique_ptr<core::DaemonProcess>> Launch(
      const std::string& binary, const std::vector<std::string>& arguments,
      const std::map<std::string, std::string>& environment) override {
    auto started = core::PosixDaemonProcessLauncher().Start(binary, arguments, environment);
    if (!started) return std::unexpected(started.error());
    children.push_back(std::shared_ptr<core::PosixDaemonProcess>(std::move(*started)));
    return std::make_unique<Handle>(children.back());
  }

  std::vector<std::shared_ptr<core::PosixDaemonProcess>> children;
};

class AppModelDaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!IsolationEnvironment::isolated) GTEST_SKIP() << "needs root for a network namespace";
    ASSERT_TRUE(std::filesystem::exists(Bundle().DaemonBinary())) << Bundle().DaemonBinary();
    ::setenv("XDG_RUNTIME_DIR", root_.File("run").c_str(), 1);
    std::filesystem::create_directories(root_.File("photos/one"));
    std::filesystem::create_directories(root_.File("photos2"));
    core::ConfigModel config;
    config.authorized_roots = {root_.File("photos")};
    config.data_dir = root_.File("data");
    config.port = port_;
    SaveConfig(config);
  }

  void TearDown() override {
    // Whatever a test left running: its agent and its children.
    [[maybe_unused]] auto gone = core::LaunchctlLaunchAgentController(Bundle().LaunchctlTool())
                                     .Uninstall(PlistPath(), core::kDaemonAgentLabel);
    for (auto& child : launcher_->children) {
      if (child->IsRunning()) child->Terminate();
      child->WaitForExit(30s);
    }
  }

  void SaveConfig(const core::ConfigModel& config) {
    // The loopback session's trust reads the stored configuration.
    ASSERT_TRUE(core::ConfigStore(core::UserDefaults::Standard()).Save(config).has_value());
  }

  std::string PlistPath() const { return root_.File("LaunchAgents/agent.plist"); }

  CompanionCollaborators Collaborators() {
    const core::AppBundle bundle = Bundle();
    CompanionCollaborators c = MakeApplicationCollaborators(nullptr, PlistPath());
    auto tokens = std::make_shared<core::TokenStore>(
        std::make_shared<core::FileKeychainItemStore>(root_.File("keychain")),
        std::string(core::kTokenService), std::string(core::kTokenAccount));
    c.token_provider = [tokens] { return core::LoadOrCreateToken(*tokens); };
    c.token_directory = root_.File("companion");
    c.bundle = bundle;
    c.binary = bundle.DaemonBinary();
    c.launcher = launcher_;
    c.launch_agent = std::make_shared<core::LaunchctlLaunchAgentController>(bundle.LaunchctlTool());
    c.admin_auth = std::make_shared<KorvalindAdminAuthenticator>(
        c.binary, std::make_shared<ProcessAdminCommandRunner>());
    // A sanitizer build starts slowly; the application's 10 s stays for users.
    c.ready_timeout = 60s;
    return c;
  }

  std::unique_ptr<CompanionAppModel> Model() {
    return std::make_unique<CompanionAppModel>(Collaborators());
  }

  // Owner set up through the daemon's own command, session open.
  void SetUpOwner(CompanionAppModel& model) {
    auto done = Wait(model.setUpOwner("owner", "correct horse"));
    ASSERT_TRUE(done.has_value()) << done.error().Message();
  }

  int ChildPid() { return launcher_->children.empty() ? -1 : launcher_->children.back()->Pid(); }

  bool Answering(CompanionAppModel& model) {
    Wait(model.refreshReachability());
    return model.daemonReachable();
  }

  kt::ScopedTempDir root_{"app_model_daemon"};
  int port_ = testing::FreeLoopbackPort();
  std::shared_ptr<WatchedLauncher> launcher_ = std::make_shared<WatchedLauncher>();
};

TEST_F(AppModelDaemonTest, LaunchRefreshAdoptFolderChangeAndMenuQuit) {
  auto model = Model();
  SetUpOwner(*model);
  EXPECT_EQ(model->needsOwnerSetup(), false);
  auto started = Wait(model->startServiceAsAdmin());
  ASSERT_TRUE(started.has_value()) << started.error().Message();
  ASSERT_NE(model->process(), nullptr);
  EXPECT_TRUE(model->isRunning());

  // The companion's command line and environment, the token file private.
  const int pid = ChildPid();
  struct stat st {};
  ASSERT_EQ(::stat(root_.File("companion/token").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::vector<std::string> expected = {Bundle().DaemonBinary()};
  for (const std::string& arg :
       core::DaemonArguments(model->config(), root_.File("companion/token"))) {
    expected.push_back(arg);
  }
  EXPECT_EQ(ProcEntries(pid, "cmdline"), expected);
  const std::vector<std::string> env = ProcEntries(pid, "environ");
  EXPECT_NE(std::find(env.begin(), env.end(), "KORVALIN_EXIT_WITH_PARENT=1"), env.end());
  EXPECT_NE(std::find(env.begin(), env.end(), "KORVALIN_API_BASE=" + std::string(CloudAPIBase())),
            env.end());
  EXPECT_EQ(model->tlsFingerprint(), core::ReadTLSFingerprint(root_.File("data")));
  EXPECT_TRUE(model->tlsFingerprint().has_value());

  // A scan, then a refresh that fills every status property.
  auto scan = Wait(model->scanDirectories({root_.File("photos/one")}));
  ASSERT_TRUE(scan.has_value()) << scan.error().Message();
  Wait(model->refreshStatus());
  ASSERT_TRUE(model->health().has_value());
  EXPECT_EQ(model->health()->status, "ok");
  EXPECT_TRUE(model->scanStatus().has_value());
  ASSERT_EQ(model->scanRoots().size(), 1u);
  EXPECT_EQ(model->scanRoots()[0].path, root_.File("photos/one"));
  EXPECT_TRUE(model->faceStatus().has_value());
  EXPECT_TRUE(model->storageStatus().has_value());
  EXPECT_EQ(model->connectedChip(), core::ConnectedClientChipState::None());
  EXPECT_EQ(launcher_->children.size(), 1u);

  // A second companion adopts the daemon rather than starting another.
  {
    auto second = Model();
    ASSERT_TRUE(Wait(second->startDaemon()).has_value());
    EXPECT_TRUE(second->adoptedExisting());
    EXPECT_EQ(second->process(), nullptr);
    EXPECT_EQ(launcher_->children.size(), 1u);
  }

  // A folder added: the next scan restarts the daemon with the new --allow.
  // The first scan must finish first, or the next request is refused as busy.
  for (int i = 0; i < 600 && model->scanStatus() && !model->scanStatus()->done; ++i) {
    QThread::msleep(50);
    Wait(model->refreshStatus());
  }
  ASSERT_TRUE(model->scanStatus().has_value() && model->scanStatus()->done);
  core::ConfigModel config = model->config();
  config.AddRootPaths({root_.File("photos2")}, core::kDefaultGroupID);
  model->setConfig(config);
  scan = Wait(model->scanDirectories({root_.File("photos2")}));
  ASSERT_TRUE(scan.has_value()) << scan.error().Message();
  ASSERT_EQ(launcher_->children.size(), 2u);
  EXPECT_EQ(launcher_->children[0]->WaitForExit(30s), (core::ChildExit{0, 0}));
  const std::vector<std::string> cmdline = ProcEntries(ChildPid(), "cmdline");
  EXPECT_NE(std::find(cmdline.begin(), cmdline.end(), root_.File("photos2")), cmdline.end());
  EXPECT_FALSE(model->adoptedExisting());

  // The menu's quit: the child stops in order.
  QuitApplication(*model);
  EXPECT_EQ(launcher_->children[1]->WaitForExit(30s), (core::ChildExit{0, 0}));
  EXPECT_FALSE(model->isRunning());
  EXPECT_FALSE(Answering(*model));
}

TEST_F(AppModelDaemonTest, SigtermQuitsLikeTheMenu) {
  auto model = Model();
  SetUpOwner(*model);
  ASSERT_TRUE(Wait(model->startServiceAsAdmin()).has_value());
  bool quit = false;
  QuitSignalWatcher watcher([&] {
    QuitApplication(*model);
    quit = true;
  });
  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  for (int i = 0; i < 500 && !quit; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  ASSERT_TRUE(quit);
  EXPECT_EQ(model->process(), nullptr);
  EXPECT_EQ(launcher_->children.back()->WaitForExit(30s), (core::ChildExit{0, 0}));
}

TEST_F(AppModelDaemonTest, AgentOutlivesItsCompanion) {
  core::ConfigModel config = *core::ConfigStore(core::UserDefaults::Standard()).Load();
  config.keep_running_after_quit = true;
  SaveConfig(config);
  {
    auto first = Model();
    SetUpOwner(*first);
    auto started = Wait(first->startServiceAsAdmin());
    ASSERT_TRUE(started.has_value()) << started.error().Message();
    EXPECT_TRUE(first->launchedViaLaunchAgent());
    EXPECT_TRUE(launcher_->children.empty());
    EXPECT_TRUE(std::filesystem::exists(PlistPath()));
    QuitApplication(*first);
  }
  // The next companion finds it answering and takes it for the agent's.
  auto second = Model();
  ASSERT_TRUE(Answering(*second));
  ASSERT_TRUE(Wait(second->startDaemon()).has_value());
  EXPECT_TRUE(second->adoptedExisting());
  EXPECT_TRUE(second->launchedViaLaunchAgent());
  // Its stop removes the agent, and with it the daemon.
  auto login = Wait(second->logIn("owner", "correct horse"));
  ASSERT_TRUE(login.has_value()) << login.error().Message();
  second->stopServiceAsAdmin();
  EXPECT_FALSE(std::filesystem::exists(PlistPath()));
  EXPECT_FALSE(Answering(*second));
}

TEST_F(AppModelDaemonTest, CrashedDaemonIsNoticed) {
  // Exits at once: its data directory is a file.
  core::ConfigModel config = *core::ConfigStore(core::UserDefaults::Standard()).Load();
  config.data_dir = root_.File("not-a-dir");
  std::ofstream(config.data_dir) << "x";
  SaveConfig(config);
  auto broken = Model();
  auto started = Wait(broken->startDaemon());
  ASSERT_FALSE(started.has_value());
  EXPECT_TRUE(base::Is(started.error(), ErrStartProcessExited)) << started.error().Message();
  EXPECT_EQ(broken->process(), nullptr);
  EXPECT_TRUE(broken->launchedAllowRoots().empty());

  // Killed while running: the probe and the refresh see it gone.
  config.data_dir = root_.File("data");
  SaveConfig(config);
  auto model = Model();
  ASSERT_TRUE(Wait(model->startDaemon()).has_value());
  ASSERT_EQ(::kill(ChildPid(), SIGKILL), 0);
  launcher_->children.back()->WaitForExit(30s);
  EXPECT_FALSE(model->process()->IsRunning());
  EXPECT_FALSE(Answering(*model));
  Wait(model->refreshStatus());
  EXPECT_FALSE(model->health().has_value());
}

TEST_F(AppModelDaemonTest, LoginsThrottledAfterEightFailures) {
  auto model = Model();
  SetUpOwner(*model);
  model->lockAdminSession();
  for (int i = 0; i < 8; ++i) {
    auto r = Wait(model->logIn("owner", "wrong password"));
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(base::Is(r.error(), core::ErrAdminBadCredentials)) << r.error().Message();
  }
  // The right password now meets the throttle before the daemon's command.
  auto r = Wait(model->logIn("owner", "correct horse"));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::Is(r.error(), core::ErrAdminRateLimited));
  EXPECT_FALSE(model->isUnlocked());
}

}  // namespace
}  // namespace korvalin::companion::model

extern "C" __attribute__((used)) const char* __lsan_default_suppressions() {
  return "leak:libcrypto.so\nleak:libssl.so\nleak:libQt6Network.so\nleak:libQt6Core.so\n";
}
