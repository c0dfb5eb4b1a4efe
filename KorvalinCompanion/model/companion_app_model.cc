/*
 * Runs the daemon's life cycle and mirrors its state into properties that signal their changes. A
 * start fetches the token, then either adopts whatever already answers on the configured port or
 * launches a daemon, as a child process or through a launch agent, and polls until it answers. How
 * it came up is kept in process_, adopted_existing_ and launched_via_launch_agent_, and a stop
 * picks its means from these. The admin operations first expire an overdue session and refuse when
 * locked, while the update hooks and the plain start and stop do not ask. Status refreshes need a
 * running daemon and a token, so they follow a start.
 */
#include "KorvalinCompanion/model/companion_app_model.h"

#include <QCoroTimer>
#include <algorithm>
#include <filesystem>
#include <set>
#include <system_error>
#include <utility>

#include "KorvalinCompanion/core/admin_login.h"
#include "KorvalinCompanion/core/application_support.h"
#include "KorvalinCompanion/core/daemon_arguments.h"
#include "KorvalinCompanion/core/daemon_status_request.h"
#include "KorvalinCompanion/core/data_directory.h"
#include "KorvalinCompanion/core/keychain_item_store.h"
#include "KorvalinCompanion/core/property_list.h"
#include "KorvalinCompanion/core/token_store.h"
#include "KorvalinCompanion/core/user_defaults.h"
#include "internal/base/strings.h"

namespace korvalin::companion::model {

namespace {

using core::AdminLoginError;
using std::chrono::steady_clock;
using std::chrono::system_clock;

// Writes `value` into `slot` and notifies through `changed` only when it
// differs from what was stored.
template <typename T, typename Signal>
void Assign(CompanionAppModel* model, T& slot, T value, Signal changed) {
  if (slot == value) return;
  // The value is stored before the signal goes out, so a slot that calls the getter already sees
  // the new one.
  slot = std::move(value);
  (model->*changed)();
}

base::Error Locked() { return AdminLoginError{AdminLoginError::Case::kLocked}.ToError(); }

// An error that says the request got no answer: anything but a port the
// client refused to address or an answer that does not decode.
bool IsTransportError(const base::Error& err) {
  return !base::Is(err, core::ErrStatusInvalidPort) && !base::Is(err, core::ErrStatusDecoding);
}

// A path as a standardised file URL gives it back: "." components dropped,
// ".." taking away the component before it, no trailing slash.
std::string StandardizedPath(std::string_view path) {
  // Splits at each slash and keeps a stack of components. For "/a/./b/../c/" the stack grows to a,
  // b, loses b at "..", gains c, and the empty part after the last slash is skipped, which gives
  // "/a/c".
  const bool absolute = !path.empty() && path.front() == '/';
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(start, end - start);
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!absolute) {
        // A relative path keeps a ".." that has nothing before it to remove, so "../x" stays
        // "../x". In an absolute path it is dropped, so "/../x" becomes "/x".
        parts.push_back(part);
      }
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    start = end + 1;
  }
  std::string out = absolute ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  return out;
}

std::string TrimmedCopy(std::string_view text) { return std::string(base::TrimSpace(text)); }

}  // namespace

std::string_view CloudAPIBase() { return KORVALIN_CLOUD_API_BASE; }

base::Error ScanDaemonError(std::string_view message) {
  return base::Error::WithCause(std::string(message), ErrScanDaemon);
}

std::map<std::string, std::string> FaceEngineEnvironment(const core::AppBundle& bundle) {
  const std::optional<std::string> models = bundle.FaceModelsDirectory();
  if (!models) return {};
  const std::optional<std::string> runtime = bundle.RuntimeLibrary();
  if (!runtime) return {};
  return {{"KV_FACE_MODELS", *models}, {"ORT_SHARED_LIBRARY", *runtime}};
}

CompanionCollaborators MakeApplicationCollaborators(std::shared_ptr<AdminAuthenticating> admin_auth,
                                                    std::optional<std::string> plist_path) {
  CompanionCollaborators c;
  // The provider lambda below holds this pointer, so the store lives as long as any copy of the
  // provider.
  auto tokens = std::make_shared<core::TokenStore>(
      std::make_shared<core::FileKeychainItemStore>(
          core::FileKeychainItemStore::DefaultDirectory()),
      std::string(core::kTokenService), std::string(core::kTokenAccount));
  c.token_provider = [tokens] { return core::LoadOrCreateToken(*tokens); };
  c.token_directory = core::TokenDirectory();
  c.bundle = core::MainBundle();
  // Without a main bundle the tool paths are worked out from a relative executable path, but
  // c.bundle stays empty, so startDaemon adds no face engine variables.
  const core::AppBundle bundle = c.bundle.value_or(core::BundleOfExecutable("./KorvalinCompanion"));
  c.binary = bundle.DaemonBinary();
  c.launcher = std::make_shared<core::PosixDaemonProcessLauncher>();
  c.health_probe = MakeDaemonHealthProbe();
  c.status_client = MakeDaemonStatusClient();
  c.config_store = std::make_shared<core::ConfigStore>(core::UserDefaults::Standard());
  c.adopted_stopper = std::make_shared<core::LsofAdoptedDaemonStopper>();
  c.launch_agent = std::make_shared<core::LaunchctlLaunchAgentController>(bundle.LaunchctlTool());
  c.launch_agent_plist_path =
      plist_path.value_or(core::LaunchAgentPlistPath(core::ProcessGetenv("HOME")));
  c.clock = [] { return system_clock::now(); };
  // The default authenticator is built from c.binary, so the binary must be set before this point.
  c.admin_auth = admin_auth != nullptr
                     ? std::move(admin_auth)
                     : std::make_shared<KorvalindAdminAuthenticator>(
                           c.binary, std::make_shared<ProcessAdminCommandRunner>());
  return c;
}

CompanionAppModel::CompanionAppModel(CompanionCollaborators collaborators, QObject* parent)
    : QObject(parent), c_(std::move(collaborators)) {
  // Now() calls the clock without a check, so an empty one is replaced here.
  if (!c_.clock) c_.clock = [] { return system_clock::now(); };
  // A null store is allowed: the model then runs on the defaults, and saveConfig reports success
  // without writing.
  if (c_.config_store != nullptr) config_ = c_.config_store->Load().value_or(core::ConfigModel{});
  config_.CreateDefaultGroupIfNeeded();
  config_.NormalizeDirectoryGroups();
  status_client_ = c_.status_client;
  status_client_.use_tls = true;
}

// ---- Observed state ----

void CompanionAppModel::setConfig(core::ConfigModel config) {
  Assign(this, config_, std::move(config), &CompanionAppModel::configChanged);
}

void CompanionAppModel::setNeedsOwnerSetup(std::optional<bool> needs) {
  Assign(this, needs_owner_setup_, needs, &CompanionAppModel::needsOwnerSetupChanged);
}

void CompanionAppModel::setDaemonReachable(bool reachable) {
  Assign(this, daemon_reachable_, reachable, &CompanionAppModel::daemonReachableChanged);
}

void CompanionAppModel::setLaunchedAllowRoots(std::vector<std::string> roots) {
  Assign(this, launched_allow_roots_, std::move(roots),
         &CompanionAppModel::launchedAllowRootsChanged);
}

base::Result<void> CompanionAppModel::saveConfig() {
  if (c_.config_store == nullptr) return {};
  return c_.config_store->Save(config_);
}

void CompanionAppModel::SetProcess(std::unique_ptr<core::DaemonProcess> process) {
  // This drops the old handle without ending its process; callers that want the daemon gone call
  // Terminate first.
  process_ = std::move(process);
  emit processChanged();
}

void CompanionAppModel::SetStatusClient(DaemonStatusClient client) {
  status_client_ = std::move(client);
  emit statusClientChanged();
}

std::string CompanionAppModel::DataDirectory() const {
  return core::ResolveDataDirectory(config_.data_dir);
}

// ---- Start, readiness and adoption ----

QCoro::Task<base::Result<void>> CompanionAppModel::startDaemon() {
  // A second start is a success that does nothing. Callers that need a fresh daemon must stop
  // first, since the stop is what clears this flag.
  if (is_running_) co_return base::Result<void>{};
  // Validation runs on a temporary copy, which leaves config_ as it is.
  if (auto valid = core::ConfigModel(config_).Validate(); !valid) {
    co_return std::unexpected(valid.error().ToError());
  }
  // The token and the client's TLS mode are set before the probe because an adopted daemon needs
  // them too: refreshStatus and the scan requests work with token_ and status_client_ however the
  // daemon came up.
  base::Result<std::string> token = c_.token_provider();
  if (!token) co_return std::unexpected(token.error());
  Assign(this, token_, std::optional<std::string>(*token), &CompanionAppModel::tokenChanged);
  DaemonStatusClient client = status_client_;
  client.use_tls = config_.tls_enabled;
  SetStatusClient(std::move(client));

  const core::ConfigModel config = config_;
  // A daemon that already answers is adopted instead of starting a second one on the same port.
  // The probe does not tell how it was started or with which folders, so the keep-running setting
  // and the configured roots are recorded in place of that knowledge; stopDaemon and
  // applyAuthorizedRoots later rely on them.
  if (co_await c_.health_probe.IsReachable(static_cast<int>(config.port), config.tls_enabled)) {
    Assign(this, adopted_existing_, true, &CompanionAppModel::adoptedExistingChanged);
    Assign(this, launched_via_launch_agent_, config_.keep_running_after_quit,
           &CompanionAppModel::launchedViaLaunchAgentChanged);
    Assign(this, is_running_, true, &CompanionAppModel::isRunningChanged);
    setLaunchedAllowRoots(config_.authorized_roots);
    refreshTLSFingerprint();
    co_return base::Result<void>{};
  }

  // Both flags are reset before the launch because waitUntilReady and the clean-up after a failed
  // start read launched_via_launch_agent_ to tell the two launch paths apart.
  Assign(this, adopted_existing_, false, &CompanionAppModel::adoptedExistingChanged);
  Assign(this, launched_via_launch_agent_, false,
         &CompanionAppModel::launchedViaLaunchAgentChanged);
  // The arguments are built from the result of this call, so the token file has to be written
  // before they are.
  base::Result<std::string> token_file = core::WriteTokenFile(*token, c_.token_directory);
  if (!token_file) co_return std::unexpected(token_file.error());
  const std::vector<std::string> arguments = core::DaemonArguments(config_, *token_file);
  std::map<std::string, std::string> environment;
  if (c_.bundle) environment = FaceEngineEnvironment(*c_.bundle);
  // Set after the face engine variables, since that assignment replaces the whole map.
  environment["KORVALIN_API_BASE"] = std::string(CloudAPIBase());

  // The agent path leaves process_ without a handle to the new daemon, so only the probe can show
  // that it came up. The direct path keeps the handle, which lets the wait notice an early exit.
  if (config_.keep_running_after_quit) {
    if (auto installed = installLaunchAgent(arguments, environment); !installed) {
      co_return std::unexpected(installed.error());
    }
    Assign(this, launched_via_launch_agent_, true,
           &CompanionAppModel::launchedViaLaunchAgentChanged);
  } else {
    // An agent left from an earlier keep-running mode would start a second
    // daemon at the next login.
    UninstallAgent();
    auto launched = c_.launcher->Launch(c_.binary, arguments, environment);
    if (!launched) co_return std::unexpected(launched.error());
    SetProcess(std::move(*launched));
  }
  // Recorded as soon as the launch succeeds, since these are the roots the arguments were built
  // from; a failed wait clears them again.
  setLaunchedAllowRoots(config_.authorized_roots);

  base::Result<void> ready = co_await waitUntilReady();
  if (ready) {
    Assign(this, is_running_, true, &CompanionAppModel::isRunningChanged);
    refreshTLSFingerprint();
    co_return base::Result<void>{};
  }
  // A start that never became ready is undone by the path that made it: the agent is uninstalled,
  // or the child is terminated if it still runs and its handle dropped. token_ and the client's
  // TLS mode keep their new values.
  if (launched_via_launch_agent_) {
    UninstallAgent();
    Assign(this, launched_via_launch_agent_, false,
           &CompanionAppModel::launchedViaLaunchAgentChanged);
  } else {
    if (process_ != nullptr && process_->IsRunning()) process_->Terminate();
    SetProcess(nullptr);
  }
  setLaunchedAllowRoots({});
  co_return std::unexpected(ready.error());
}

QCoro::Task<base::Result<void>> CompanionAppModel::waitUntilReady() {
  // The steady clock keeps a change of the system time from stretching or cutting the wait. With
  // the defaults of 10000 ms and 100 ms there are at most about 100 probes, fewer when the probes
  // themselves take time.
  const steady_clock::time_point deadline = steady_clock::now() + c_.ready_timeout;
  while (steady_clock::now() < deadline) {
    if (co_await c_.health_probe.IsReachable(static_cast<int>(config_.port), config_.tls_enabled)) {
      co_return base::Result<void>{};
    }
    // Looked at after the probe, so an answer on the port counts first. An agent launch skips this
    // check because its daemon is not a child held in process_.
    if (!launched_via_launch_agent_ && process_ != nullptr && !process_->IsRunning()) {
      co_return std::unexpected(ErrStartProcessExited);
    }
    co_await QCoro::sleepFor(c_.ready_poll_interval);
  }
  co_return std::unexpected(ErrStartNotReady);
}

base::Result<void> CompanionAppModel::installLaunchAgent(
    const std::vector<std::string>& arguments,
    const std::map<std::string, std::string>& environment) {
  std::error_code ec;
  // The agent's property list names this directory, so it is created before the install. One that
  // already exists is no error.
  std::filesystem::create_directories(c_.token_directory, ec);
  if (ec) return std::unexpected(base::Error::Os("mkdir", c_.token_directory, ec.value()));
  const core::PlistValue plist =
      core::DaemonAgentPropertyList(c_.binary, arguments, c_.token_directory, environment);
  base::Result<std::string> xml = core::WritePropertyList(plist);
  if (!xml) return std::unexpected(xml.error());
  return c_.launch_agent->Install(*xml, c_.launch_agent_plist_path, core::kDaemonAgentLabel);
}

void CompanionAppModel::refreshTLSFingerprint() {
  // Stays empty when TLS is off, so a fingerprint from an earlier TLS run is cleared rather than
  // kept.
  std::optional<std::string> fingerprint;
  if (config_.tls_enabled) fingerprint = core::ReadTLSFingerprint(DataDirectory());
  Assign(this, tls_fingerprint_, std::move(fingerprint), &CompanionAppModel::tlsFingerprintChanged);
}

// ---- Stop, quit, restart and the update hooks ----

void CompanionAppModel::UninstallAgent() {
  // Failures are ignored everywhere: the model is reset regardless.
  [[maybe_unused]] auto ignored =
      c_.launch_agent->Uninstall(c_.launch_agent_plist_path, core::kDaemonAgentLabel);
}

// Leaves process_ alone, so callers drop the handle first. token_ and the last scan, face and
// storage answers also stay, and their getters return the old values until a later refresh
// replaces them.
void CompanionAppModel::ResetAfterStop() {
  Assign(this, adopted_existing_, false, &CompanionAppModel::adoptedExistingChanged);
  Assign(this, launched_via_launch_agent_, false,
         &CompanionAppModel::launchedViaLaunchAgentChanged);
  setLaunchedAllowRoots({});
  Assign(this, is_running_, false, &CompanionAppModel::isRunningChanged);
  Assign(this, scan_roots_, std::vector<core::ScanRootItem>{},
         &CompanionAppModel::scanRootsChanged);
  Assign(this, health_, std::optional<core::DaemonHealth>{}, &CompanionAppModel::healthChanged);
  Assign(this, tls_fingerprint_, std::optional<std::string>{},
         &CompanionAppModel::tlsFingerprintChanged);
  Assign(this, connected_chip_, core::ConnectedClientChipState::None(),
         &CompanionAppModel::connectedChipChanged);
}

void CompanionAppModel::stopDaemon() {
  // Either condition is enough. When setKeepRunningAfterQuit has just turned the setting off, the
  // flag is what still says that an agent runs the daemon; uninstalling it is then the way to stop
  // it.
  if (launched_via_launch_agent_ || config_.keep_running_after_quit) UninstallAgent();
  if (process_ != nullptr) {
    if (process_->IsRunning()) process_->Terminate();
    SetProcess(nullptr);
  } else if (adopted_existing_ && !launched_via_launch_agent_) {
    // An adopted daemon has no handle, so it is found by its port. When an agent is taken to run
    // it, the uninstall above does the work instead.
    c_.adopted_stopper->Stop(static_cast<int>(config_.port));
  }
  ResetAfterStop();
}

void CompanionAppModel::stopServiceAsAdmin() {
  // Does nothing and reports nothing when locked. Callers that need the refusal get it from the
  // startServiceAsAdmin call that follows.
  expireSessionIfNeeded();
  if (is_unlocked_) stopDaemon();
}

QCoro::Task<base::Result<void>> CompanionAppModel::startServiceAsAdmin() {
  expireSessionIfNeeded();
  if (!is_unlocked_) co_return std::unexpected(Locked());
  co_return co_await startDaemon();
}

QCoro::Task<void> CompanionAppModel::WaitUntilSilent() {
  // The port is probed before the deadline is looked at, so even a zero time-out makes one probe.
  // Running out of time is not reported: the caller goes on to its start, whose own probe chooses
  // between adopting and launching.
  const steady_clock::time_point deadline = steady_clock::now() + c_.silence_timeout;
  while (
      co_await c_.health_probe.IsReachable(static_cast<int>(config_.port), config_.tls_enabled)) {
    if (steady_clock::now() >= deadline) co_return;
    co_await QCoro::sleepFor(c_.ready_poll_interval);
  }
}

QCoro::Task<base::Result<void>> CompanionAppModel::restartDaemon() {
  expireSessionIfNeeded();
  if (!is_unlocked_) co_return std::unexpected(Locked());
  if (is_running_) {
    stopServiceAsAdmin();
    // Needed because startDaemon adopts whatever answers: without the wait it could take the
    // daemon that is just shutting down for a running one. The session is checked again
    // afterwards, so if it ends during the wait the daemon stays stopped and the caller gets the
    // locked error.
    co_await WaitUntilSilent();
  }
  co_return co_await startServiceAsAdmin();
}

void CompanionAppModel::handleAppTermination() {
  expireSessionIfNeeded();
  // With a locked session, quitting leaves the daemon as it is. Unlocked, the setting decides:
  // keep-running just lets go of the handle, otherwise the daemon is stopped.
  if (!is_unlocked_) return;
  if (config_.keep_running_after_quit) {
    SetProcess(nullptr);
  } else {
    stopDaemon();
  }
}

QCoro::Task<void> CompanionAppModel::resumeServiceIfNeeded() {
  if (!config_.resume_service_after_update) co_return;
  base::Result<void> started = co_await startDaemon();
  // The resume mark is cleared after a successful start, so a failed one leaves it in place for
  // the next call.
  if (!started) co_return;
  core::ConfigModel config = config_;
  config.resume_service_after_update = false;
  setConfig(std::move(config));
  [[maybe_unused]] auto saved = saveConfig();
}

void CompanionAppModel::stopForUpdate() {
  core::ConfigModel config = config_;
  // Read before the teardown below, because ResetAfterStop sets is_running_ to false. Saving it to
  // the store lets a later run of the application learn that the service was up.
  config.resume_service_after_update = is_running_;
  setConfig(std::move(config));
  [[maybe_unused]] auto saved = saveConfig();
  UninstallAgent();
  if (process_ != nullptr) {
    if (process_->IsRunning()) process_->Terminate();
    SetProcess(nullptr);
  }
  // Unlike stopDaemon, this stops an adopted daemon by its port even when it is taken to be run by
  // an agent, and the agent is uninstalled whatever the setting says.
  if (adopted_existing_) {
    c_.adopted_stopper->Stop(static_cast<int>(config_.port));
    Assign(this, adopted_existing_, false, &CompanionAppModel::adoptedExistingChanged);
  }
  ResetAfterStop();
}

QCoro::Task<void> CompanionAppModel::resumeAfterUpdate() {
  // Here the mark is cleared before the start and its result dropped, so it does not survive a
  // failed start, in contrast to resumeServiceIfNeeded.
  core::ConfigModel config = config_;
  config.resume_service_after_update = false;
  setConfig(std::move(config));
  [[maybe_unused]] auto saved = saveConfig();
  if (is_running_) co_return;
  [[maybe_unused]] base::Result<void> started = co_await startDaemon();
}

// ---- The administrator session ----

QCoro::Task<base::Result<void>> CompanionAppModel::refreshAdminStatus() {
  std::shared_ptr<AdminAuthenticating> auth = c_.admin_auth;
  base::Result<bool> needs = co_await auth->Status(DataDirectory());
  // A failed read leaves needs_owner_setup_ at its last value.
  if (!needs) co_return std::unexpected(needs.error());
  Assign(this, needs_owner_setup_, std::optional<bool>(*needs),
         &CompanionAppModel::needsOwnerSetupChanged);
  co_return base::Result<void>{};
}

QCoro::Task<base::Result<void>> CompanionAppModel::setUpOwner(std::string username,
                                                              std::string password) {
  if (auto allowed = checkLoginRateLimit(); !allowed) co_return std::unexpected(allowed.error());
  std::shared_ptr<AdminAuthenticating> auth = c_.admin_auth;
  // The name and password are by-value parameters and live in the coroutine's frame, so they stay
  // valid while this waits.
  base::Result<int64_t> lifetime = co_await auth->Setup(DataDirectory(), username, password);
  if (!lifetime) {
    recordLoginFailure(lifetime.error());
    co_return std::unexpected(lifetime.error());
  }
  clearLoginFailures();
  Assign(this, needs_owner_setup_, std::optional<bool>(false),
         &CompanionAppModel::needsOwnerSetupChanged);
  if (co_await c_.health_probe.IsReachable(static_cast<int>(config_.port), config_.tls_enabled)) {
    // The daemon reads its accounts at start: restart whatever answers.
    Assign(this, adopted_existing_, true, &CompanionAppModel::adoptedExistingChanged);
    Assign(this, launched_via_launch_agent_, config_.keep_running_after_quit,
           &CompanionAppModel::launchedViaLaunchAgentChanged);
    Assign(this, is_running_, true, &CompanionAppModel::isRunningChanged);
    // The flags above put the model in the state of an adopted daemon, so this stop finds a means
    // to reach it even if the model had not known of it. It is the plain stop because no session
    // is open yet and stopServiceAsAdmin would do nothing.
    stopDaemon();
    co_await WaitUntilSilent();
    [[maybe_unused]] base::Result<void> started = co_await startDaemon();
  }
  // The account exists by now, so the session opens even if the restart failed.
  beginAdminSession(static_cast<double>(*lifetime), std::move(username));
  co_return base::Result<void>{};
}

QCoro::Task<base::Result<void>> CompanionAppModel::logIn(std::string username,
                                                         std::string password) {
  if (auto allowed = checkLoginRateLimit(); !allowed) co_return std::unexpected(allowed.error());
  std::shared_ptr<AdminAuthenticating> auth = c_.admin_auth;
  base::Result<int64_t> lifetime = co_await auth->Verify(DataDirectory(), username, password);
  if (!lifetime) {
    recordLoginFailure(lifetime.error());
    co_return std::unexpected(lifetime.error());
  }
  clearLoginFailures();
  beginAdminSession(static_cast<double>(*lifetime), std::move(username));
  co_return base::Result<void>{};
}

base::Result<void> CompanionAppModel::checkLoginRateLimit() {
  // A sliding window of 300 seconds with a limit of 8. With failures at seconds 0, 10 and so on up
  // to 70, a try at second 100 finds all eight and is refused. At second 300 the first still
  // counts, as the cutoff is inclusive; at 301 it drops out, seven remain and the try goes ahead.
  const system_clock::time_point cutoff = Now() - kLoginThrottleWindow;
  std::vector<system_clock::time_point> recent;
  for (const system_clock::time_point& failure : login_failures_) {
    if (failure >= cutoff) recent.push_back(failure);
  }
  Assign(this, login_failures_, std::move(recent), &CompanionAppModel::loginFailuresChanged);
  if (login_failures_.size() >= kLoginFailureLimit) {
    return std::unexpected(AdminLoginError{AdminLoginError::Case::kRateLimited}.ToError());
  }
  return {};
}

void CompanionAppModel::recordLoginFailure(const base::Error& error) {
  // A rate-limit refusal is not a new failure; counting it would lengthen the block with each try.
  // Other errors count whatever their cause.
  if (base::Is(error, core::ErrAdminRateLimited)) return;
  std::vector<system_clock::time_point> failures = login_failures_;
  failures.push_back(Now());
  Assign(this, login_failures_, std::move(failures), &CompanionAppModel::loginFailuresChanged);
}

void CompanionAppModel::clearLoginFailures() {
  Assign(this, login_failures_, std::vector<system_clock::time_point>{},
         &CompanionAppModel::loginFailuresChanged);
}

void CompanionAppModel::beginAdminSession(double lifetime_seconds,
                                          std::optional<std::string> username) {
  // A lifetime of zero or less falls back to 43200 seconds, which is 12 hours.
  const double seconds = lifetime_seconds > 0 ? lifetime_seconds : kDefaultSessionSeconds;
  const auto until = Now() + std::chrono::duration_cast<system_clock::duration>(
                                 std::chrono::duration<double>(seconds));
  // The end time is stored before the unlocked flag, so a slot on isUnlockedChanged can already
  // read it.
  Assign(this, unlocked_until_, std::optional<system_clock::time_point>(until),
         &CompanionAppModel::unlockedUntilChanged);
  Assign(this, is_unlocked_, true, &CompanionAppModel::isUnlockedChanged);
  if (username) {
    std::string name = TrimmedCopy(*username);
    // A missing or blank name leaves both stored names as they were. lockAdminSession clears
    // signed_in_name_ but not last_signed_in_name_, which therefore outlives the session.
    if (!name.empty()) {
      Assign(this, signed_in_name_, std::optional<std::string>(name),
             &CompanionAppModel::signedInNameChanged);
      Assign(this, last_signed_in_name_, std::optional<std::string>(name),
             &CompanionAppModel::lastSignedInNameChanged);
    }
  }
}

void CompanionAppModel::expireSessionIfNeeded() {
  // No timer ends a session here: it is locked when an operation next calls this, so code that
  // depends on is_unlocked_ must call it first. The end instant itself already counts as expired.
  if (is_unlocked_ && unlocked_until_ && Now() >= *unlocked_until_) lockAdminSession();
}

void CompanionAppModel::lockAdminSession() {
  Assign(this, unlocked_until_, std::optional<system_clock::time_point>{},
         &CompanionAppModel::unlockedUntilChanged);
  Assign(this, is_unlocked_, false, &CompanionAppModel::isUnlockedChanged);
  Assign(this, signed_in_name_, std::optional<std::string>{},
         &CompanionAppModel::signedInNameChanged);
}

QCoro::Task<base::Result<void>> CompanionAppModel::setKeepRunningAfterQuit(bool flag) {
  expireSessionIfNeeded();
  if (!is_unlocked_) co_return std::unexpected(Locked());
  // Taken before the stop clears it. The new setting is stored first so that the start below picks
  // the matching launch path; with no daemon running it waits for the next start.
  const bool was_running = is_running_;
  core::ConfigModel config = config_;
  config.keep_running_after_quit = flag;
  setConfig(std::move(config));
  [[maybe_unused]] auto saved = saveConfig();
  if (!was_running) co_return base::Result<void>{};
  stopServiceAsAdmin();
  co_await WaitUntilSilent();
  co_return co_await startServiceAsAdmin();
}

// ---- Scan requests ----

QCoro::Task<base::Result<void>> CompanionAppModel::scanDirectories(std::vector<std::string> paths) {
  expireSessionIfNeeded();
  if (!is_unlocked_) co_return std::unexpected(Locked());
  std::vector<std::string> kept;
  for (const std::string& path : paths) {
    std::string trimmed = TrimmedCopy(path);
    if (!trimmed.empty()) kept.push_back(std::move(trimmed));
  }
  if (kept.empty()) co_return std::unexpected(ErrScanNoDirectories);
  // Checked here as well as in startDaemon, because applyAuthorizedRoots returns without a start
  // when the running daemon already has the right roots.
  if (auto valid = core::ConfigModel(config_).Validate(); !valid) {
    co_return std::unexpected(valid.error().ToError());
  }
  if (base::Result<void> applied = co_await applyAuthorizedRoots(); !applied) {
    co_return std::unexpected(applied.error());
  }
  // One folder goes out as path and several as paths. For "/a", a blank entry and "/b", the blank
  // is dropped and the two others are sent as paths.
  if (kept.size() == 1) co_return co_await triggerScan(std::nullopt, kept.front(), std::nullopt);
  co_return co_await triggerScan(std::nullopt, std::nullopt, std::move(kept));
}

QCoro::Task<base::Result<void>> CompanionAppModel::applyAuthorizedRoots() {
  if (is_running_) {
    // Compared as sets, so order and repeats do not force a restart: "/a", "/b" equals "/b", "/a",
    // "/a". A real difference does, since the roots are given to the daemon at launch.
    const std::set<std::string> launched(launched_allow_roots_.begin(),
                                         launched_allow_roots_.end());
    const std::set<std::string> wanted(config_.authorized_roots.begin(),
                                       config_.authorized_roots.end());
    if (launched == wanted) co_return base::Result<void>{};
    stopServiceAsAdmin();
    co_await WaitUntilSilent();
  }
  co_return co_await startServiceAsAdmin();
}

QCoro::Task<base::Result<void>> CompanionAppModel::triggerScan(
    std::optional<std::map<std::string, std::string>> roots, std::optional<std::string> path,
    std::optional<std::vector<std::string>> paths) {
  if (!token_) co_return std::unexpected(ErrScanMissingToken);
  // Judged by the last status that was fetched, without asking the daemon; its own "busy" answer
  // below covers a scan that began since.
  if (scan_status_ && !scan_status_->done) co_return std::unexpected(ErrScanBusy);
  // An interleaved start may replace status_client_ while this waits, so the request runs on its
  // own copy.
  const DaemonStatusClient client = status_client_;
  core::ScanTriggerRequest request{std::move(roots), std::move(path), std::move(paths)};
  base::Result<core::ScanTriggerResponse> answer =
      co_await client.PostScan(std::move(request), config_.port, *token_);
  if (!answer) {
    if (IsTransportError(answer.error())) co_return std::unexpected(ErrScanUnreachable);
    co_return std::unexpected(answer.error());
  }
  if (answer->status == "busy") co_return std::unexpected(ErrScanBusy);
  // An error text beside the status "started" still counts as success.
  if (answer->error && answer->status != "started") {
    co_return std::unexpected(ScanDaemonError(*answer->error));
  }
  // Fetches the new scan's status before returning. A failure inside the refresh does not change
  // the result, as the request itself was accepted.
  co_await refreshStatus();
  co_return base::Result<void>{};
}

QCoro::Task<base::Result<void>> CompanionAppModel::cancelScan(std::optional<std::string> path) {
  expireSessionIfNeeded();
  if (!is_unlocked_) co_return std::unexpected(Locked());
  if (!token_) co_return std::unexpected(ErrScanMissingToken);
  const DaemonStatusClient client = status_client_;
  base::Result<void> sent = co_await client.PostScanCancel(std::move(path), config_.port, *token_);
  if (!sent) {
    if (IsTransportError(sent.error())) co_return std::unexpected(ErrScanUnreachable);
    co_return std::unexpected(sent.error());
  }
  co_await refreshStatus();
  co_return base::Result<void>{};
}

std::optional<core::ScanRootProgress> CompanionAppModel::scanProgress(std::string_view path) const {
  if (!scan_status_ || !scan_status_->roots) return std::nullopt;
  // Both sides are standardised, so "/p/a/" finds the root "/p/a". The first match is returned as
  // a copy, which a later refresh cannot change.
  const std::string wanted = StandardizedPath(path);
  for (const core::ScanRootProgress& root : *scan_status_->roots) {
    if (StandardizedPath(root.path) == wanted) return root;
  }
  return std::nullopt;
}

// ---- Status refresh ----

QCoro::Task<void> CompanionAppModel::refreshStatus() {
  if (!is_running_ || !token_) {
    Assign(this, scan_roots_, std::vector<core::ScanRootItem>{},
           &CompanionAppModel::scanRootsChanged);
    Assign(this, health_, std::optional<core::DaemonHealth>{}, &CompanionAppModel::healthChanged);
    // The hysteresis is reset along with the chip; otherwise its old displayed state and stale
    // count would carry over into the next daemon's first update.
    core::ConnectedClientChipHysteresis hysteresis = chip_hysteresis_;
    hysteresis.displayed = core::ConnectedClientChipState::None();
    hysteresis.stale_hits = 0;
    Assign(this, chip_hysteresis_, std::move(hysteresis),
           &CompanionAppModel::connectedChipHysteresisChanged);
    Assign(this, connected_chip_, core::ConnectedClientChipState::None(),
           &CompanionAppModel::connectedChipChanged);
    co_return;
  }
  // Client, port and token are copied once, so the requests below go to the same place with the
  // same token even if a start or a settings change interleaves.
  const DaemonStatusClient client = status_client_;
  const int64_t port = config_.port;
  const std::string token = *token_;

  auto health = co_await client.Get<core::DaemonHealth>("/v1/health", port, token);
  // A failed health request clears health_ but does not end the refresh. From the scan status on,
  // the first failure returns: if the roots request fails, the scan status is new while roots,
  // faces, storage and chip keep their earlier values.
  Assign(this, health_, health ? std::optional<core::DaemonHealth>(*health) : std::nullopt,
         &CompanionAppModel::healthChanged);

  auto scan = co_await client.Get<core::ScanStatus>("/v1/scan-status", port, token);
  if (!scan) co_return;
  Assign(this, scan_status_, std::optional<core::ScanStatus>(std::move(*scan)),
         &CompanionAppModel::scanStatusChanged);

  auto roots = co_await client.Get<core::ScanRootsResponse>("/v1/roots", port, token);
  if (!roots) co_return;
  Assign(this, scan_roots_, std::move(roots->roots), &CompanionAppModel::scanRootsChanged);

  auto faces = co_await client.Get<core::FaceStatus>("/v1/face-status", port, token);
  if (!faces) co_return;
  Assign(this, face_status_, std::optional<core::FaceStatus>(std::move(*faces)),
         &CompanionAppModel::faceStatusChanged);

  auto storage = co_await client.Get<core::StorageStatus>("/v1/storage", port, token);
  if (!storage) co_return;
  Assign(this, storage_status_, std::optional<core::StorageStatus>(std::move(*storage)),
         &CompanionAppModel::storageStatusChanged);

  auto clients = co_await client.Get<core::ConnectedClientsResponse>("/v1/clients", port, token);
  if (!clients) co_return;
  const core::ConnectedClientChipState state =
      core::ConnectedChipState(clients->clients, Now(), /*aggregate=*/true,
                               core::kChipActiveWithinSeconds, core::kChipStaleWithinSeconds);
  // Update works on a copy so that Assign can compare the result with the stored state and signal
  // just a real change.
  core::ConnectedClientChipHysteresis hysteresis = chip_hysteresis_;
  core::ConnectedClientChipState shown = hysteresis.Update(state);
  Assign(this, chip_hysteresis_, std::move(hysteresis),
         &CompanionAppModel::connectedChipHysteresisChanged);
  Assign(this, connected_chip_, std::move(shown), &CompanionAppModel::connectedChipChanged);
}

QCoro::Task<void> CompanionAppModel::refreshReachability() {
  const bool reachable =
      co_await c_.health_probe.IsReachable(static_cast<int>(config_.port), config_.tls_enabled);
  // Records the probe's answer and nothing more: is_running_ stays as it is, so a daemon may be
  // reachable before the model has adopted it.
  setDaemonReachable(reachable);
}

}  // namespace korvalin::companion::model
