#pragma once

// The one object through which every window, the menu-bar menu and the update
// flow see and drive the daemon: whether one runs and how it came to run, the
// owner's configuration, the administrator session and the daemon's latest
// status answers.

#include <QCoroTask>
#include <QObject>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "KorvalinCompanion/core/adopted_daemon_stopper.h"
#include "KorvalinCompanion/core/app_bundle.h"
#include "KorvalinCompanion/core/config_model.h"
#include "KorvalinCompanion/core/config_store.h"
#include "KorvalinCompanion/core/connected_client_chip.h"
#include "KorvalinCompanion/core/daemon_process.h"
#include "KorvalinCompanion/core/launch_agent.h"
#include "KorvalinCompanion/core/status_records.h"
#include "KorvalinCompanion/model/admin_authenticator.h"
#include "KorvalinCompanion/model/daemon_health_probe.h"
#include "KorvalinCompanion/model/daemon_status_client.h"
#include "internal/base/error.h"

namespace korvalin::companion::model {

// Failures of a start that launched a daemon.
inline const base::Error ErrStartNotReady = base::Error::Fixed("本地服务启动超时，请重试");
inline const base::Error ErrStartProcessExited =
    base::Error::Fixed("本地服务启动后立即退出，请查看事件日志");

// Failures of scan requests. A refusal with the daemon's own message is an
// error whose text is that message, with ErrScanDaemon in its chain.
inline const base::Error ErrScanDaemon = base::Error::Fixed("整理请求被本地服务拒绝");
inline const base::Error ErrScanNoDirectories = base::Error::Fixed("请先添加照片目录");
inline const base::Error ErrScanMissingToken = base::Error::Fixed("缺少访问令牌");
inline const base::Error ErrScanBusy = base::Error::Fixed("正在整理中，请稍后再试");
inline const base::Error ErrScanUnreachable =
    base::Error::Fixed("连不上本地服务，请确认已启动后再试");

// The daemon's message as a scan error.
base::Error ScanDaemonError(std::string_view message);

// The agent's label, its log files, and the session rules.
inline constexpr char kDaemonStdoutLog[] = "korvalind.stdout.log";
inline constexpr char kDaemonStderrLog[] = "korvalind.stderr.log";
inline constexpr std::chrono::seconds kLoginThrottleWindow{300};
inline constexpr size_t kLoginFailureLimit = 8;
inline constexpr double kDefaultSessionSeconds = 43200;

// The built-in base of the vendor's cloud API, handed to every daemon as
// KORVALIN_API_BASE: an HTTPS URL whose path is "/v1/", set by the build
// (KORVALIN_CLOUD_API_BASE).
std::string_view CloudAPIBase();

// The face-engine variables for a daemon launched from `bundle`:
// KV_FACE_MODELS and ORT_SHARED_LIBRARY when the bundle holds both models and
// the runtime library, else none.
std::map<std::string, std::string> FaceEngineEnvironment(const core::AppBundle& bundle);

// Everything the model works through, fixed at construction. The
// application's set comes from MakeApplicationCollaborators; tests give fakes.
struct CompanionCollaborators {
  std::function<base::Result<std::string>()> token_provider;
  std::string token_directory;            // token file, agent working directory, logs
  std::string binary;                     // korvalind of the bundle
  std::optional<core::AppBundle> bundle;  // face engine files; none: no face variables
  std::shared_ptr<core::DaemonProcessLauncher> launcher;
  DaemonHealthProbe health_probe;
  DaemonStatusClient status_client;
  std::shared_ptr<core::ConfigStore> config_store;
  std::shared_ptr<core::AdoptedDaemonStopper> adopted_stopper;
  std::shared_ptr<core::LaunchAgentControlling> launch_agent;
  std::string launch_agent_plist_path;
  std::chrono::milliseconds ready_timeout{10000};
  std::chrono::milliseconds ready_poll_interval{100};
  // How long a restart waits, at most, for the stopped daemon's port to fall
  // silent before it starts again, and how often it looks.
  std::chrono::milliseconds silence_timeout{10000};
  std::function<std::chrono::system_clock::time_point()> clock;
  std::shared_ptr<AdminAuthenticating> admin_auth;
};

// The application's collaborators: user defaults, the keychain token, the
// bundle of the running program, lsof, korvalin-launchctl, the shared
// 2-second loopback session. `admin_auth` and `plist_path` replace the
// defaults when given. Main thread, once the application object exists.
CompanionCollaborators MakeApplicationCollaborators(
    std::shared_ptr<AdminAuthenticating> admin_auth = nullptr,
    std::optional<std::string> plist_path = std::nullopt);

// CompanionAppModel lives on the main thread and is touched only there. Each
// observed property has a getter and a signal; writing a value equal to the
// stored one emits nothing, while `statusClient` and `process` notify on
// every write. Operations may interleave wherever one waits (probes, loopback
// requests, the admin command, the readiness pause); the model must outlive
// every operation it runs. Destroying it does nothing to the daemon.
class CompanionAppModel : public QObject {
  Q_OBJECT

 public:
  // Loads the configuration (the defaults when nothing usable is stored) and
  // files its folders into the default group when there are no groups.
  // Neither probes nor starts anything, and writes nothing.
  explicit CompanionAppModel(CompanionCollaborators collaborators, QObject* parent = nullptr);

  // Observed state.
  const core::ConfigModel& config() const { return config_; }
  bool isRunning() const { return is_running_; }
  const std::optional<std::string>& token() const { return token_; }
  const std::optional<core::ScanStatus>& scanStatus() const { return scan_status_; }
  const std::vector<core::ScanRootItem>& scanRoots() const { return scan_roots_; }
  const std::optional<core::FaceStatus>& faceStatus() const { return face_status_; }
  const std::optional<core::DaemonHealth>& health() const { return health_; }
  const std::optional<core::StorageStatus>& storageStatus() const { return storage_status_; }
  const std::optional<std::string>& tlsFingerprint() const { return tls_fingerprint_; }
  const core::ConnectedClientChipState& connectedChip() const { return connected_chip_; }
  const core::ConnectedClientChipHysteresis& connectedChipHysteresis() const {
    return chip_hysteresis_;
  }
  bool isUnlocked() const { return is_unlocked_; }
  bool daemonReachable() const { return daemon_reachable_; }
  const std::optional<bool>& needsOwnerSetup() const { return needs_owner_setup_; }
  const std::optional<std::string>& signedInName() const { return signed_in_name_; }
  const std::optional<std::string>& lastSignedInName() const { return last_signed_in_name_; }
  const DaemonStatusClient& statusClient() const { return status_client_; }
  core::DaemonProcess* process() const { return process_.get(); }
  bool adoptedExisting() const { return adopted_existing_; }
  bool launchedViaLaunchAgent() const { return launched_via_launch_agent_; }
  const std::vector<std::string>& launchedAllowRoots() const { return launched_allow_roots_; }
  const std::optional<std::chrono::system_clock::time_point>& unlockedUntil() const {
    return unlocked_until_;
  }
  const std::vector<std::chrono::system_clock::time_point>& loginFailures() const {
    return login_failures_;
  }

  const CompanionCollaborators& collaborators() const { return c_; }

  // Writers of the observed state, for the views and the editors.
  void setConfig(core::ConfigModel config);
  void setDaemonReachable(bool reachable);
  // The login view's correction of the mode after a refusal that says the
  // daemon's account store is not what the last status read said.
  void setNeedsOwnerSetup(std::optional<bool> needs);
  void setLaunchedAllowRoots(std::vector<std::string> roots);
  // Saves `config` through the store; the store's error is returned.
  base::Result<void> saveConfig();

  // Start, readiness and adoption.
  QCoro::Task<base::Result<void>> startDaemon();
  QCoro::Task<base::Result<void>> waitUntilReady();
  base::Result<void> installLaunchAgent(const std::vector<std::string>& arguments,
                                        const std::map<std::string, std::string>& environment);
  void refreshTLSFingerprint();

  // Stop, quit, restart and the update hooks.
  void stopDaemon();
  void stopServiceAsAdmin();
  QCoro::Task<base::Result<void>> startServiceAsAdmin();
  QCoro::Task<base::Result<void>> restartDaemon();
  void handleAppTermination();
  QCoro::Task<void> resumeServiceIfNeeded();
  void stopForUpdate();
  QCoro::Task<void> resumeAfterUpdate();

  // The administrator session.
  QCoro::Task<base::Result<void>> refreshAdminStatus();
  QCoro::Task<base::Result<void>> setUpOwner(std::string username, std::string password);
  QCoro::Task<base::Result<void>> logIn(std::string username, std::string password);
  base::Result<void> checkLoginRateLimit();
  void recordLoginFailure(const base::Error& error);
  void clearLoginFailures();
  void beginAdminSession(double lifetime_seconds, std::optional<std::string> username);
  void expireSessionIfNeeded();
  void lockAdminSession();
  QCoro::Task<base::Result<void>> setKeepRunningAfterQuit(bool flag);

  // Scan requests.
  QCoro::Task<base::Result<void>> scanDirectories(std::vector<std::string> paths);
  QCoro::Task<base::Result<void>> applyAuthorizedRoots();
  QCoro::Task<base::Result<void>> triggerScan(
      std::optional<std::map<std::string, std::string>> roots, std::optional<std::string> path,
      std::optional<std::vector<std::string>> paths);
  QCoro::Task<base::Result<void>> cancelScan(std::optional<std::string> path);
  std::optional<core::ScanRootProgress> scanProgress(std::string_view path) const;

  // Status refresh.
  QCoro::Task<void> refreshStatus();
  QCoro::Task<void> refreshReachability();

 signals:
  void configChanged();
  void isRunningChanged();
  void tokenChanged();
  void scanStatusChanged();
  void scanRootsChanged();
  void faceStatusChanged();
  void healthChanged();
  void storageStatusChanged();
  void tlsFingerprintChanged();
  void connectedChipChanged();
  void connectedChipHysteresisChanged();
  void isUnlockedChanged();
  void daemonReachableChanged();
  void needsOwnerSetupChanged();
  void signedInNameChanged();
  void lastSignedInNameChanged();
  void statusClientChanged();
  void processChanged();
  void adoptedExistingChanged();
  void launchedViaLaunchAgentChanged();
  void launchedAllowRootsChanged();
  void unlockedUntilChanged();
  void loginFailuresChanged();

 private:
  std::chrono::system_clock::time_point Now() const { return c_.clock(); }
  // The daemon's data directory as the configuration names it.
  std::string DataDirectory() const;
  void SetProcess(std::unique_ptr<core::DaemonProcess> process);
  void SetStatusClient(DaemonStatusClient client);
  // The stop's last step: every trace of a running daemon cleared.
  void ResetAfterStop();
  // After a stop that is followed by a start: until the configured port no
  // longer answers, or the silence time-out has passed.
  QCoro::Task<void> WaitUntilSilent();
  void UninstallAgent();

  CompanionCollaborators c_;

  core::ConfigModel config_;
  bool is_running_ = false;
  std::optional<std::string> token_;
  std::optional<core::ScanStatus> scan_status_;
  std::vector<core::ScanRootItem> scan_roots_;
  std::optional<core::FaceStatus> face_status_;
  std::optional<core::DaemonHealth> health_;
  std::optional<core::StorageStatus> storage_status_;
  std::optional<std::string> tls_fingerprint_;
  core::ConnectedClientChipState connected_chip_;
  core::ConnectedClientChipHysteresis chip_hysteresis_;
  bool is_unlocked_ = false;
  bool daemon_reachable_ = false;
  std::optional<bool> needs_owner_setup_;
  std::optional<std::string> signed_in_name_;
  std::optional<std::string> last_signed_in_name_;
  DaemonStatusClient status_client_;
  std::unique_ptr<core::DaemonProcess> process_;
  bool adopted_existing_ = false;
  bool launched_via_launch_agent_ = false;
  std::vector<std::string> launched_allow_roots_;
  std::optional<std::chrono::system_clock::time_point> unlocked_until_;
  std::vector<std::chrono::system_clock::time_point> login_failures_;
};

}  // namespace korvalin::companion::model
