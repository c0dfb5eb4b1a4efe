#include "internal/adminui/store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "internal/adminui/adminui_internal.h"
#include "internal/base/file.h"
#include "internal/base/json.h"
#include "internal/base/json_read.h"
#include "internal/base/log.h"
#include "internal/base/path.h"
#include "internal/base/strings.h"

namespace korvalin::adminui {
namespace {

constexpr int kMinBcryptCost = 4;
constexpr size_t kMaxUsernameRunes = 64;
constexpr size_t kTokenBytes = 32;
// Typed by hand into the page, yet far beyond guessing over a network.
constexpr size_t kSetupCodeBytes = 8;
// Nobody's password: the failed-login path hashes against it.
constexpr std::string_view kDummyPassword = "korvalin-not-a-passwd!";
static_assert(kDummyPassword.size() == 22);

// Trimmed; 1 to 64 code points (an invalid byte counts as one), no controls.
base::Result<std::string> NormalizeUsername(std::string_view username) {
  std::optional<std::string> name = internal::CleanText(username, 1, kMaxUsernameRunes);
  if (!name) return std::unexpected(ErrBadUsername);
  return std::move(*name);
}

// bcrypt stops at a NUL byte, so a password holding one would be checked by
// its prefix alone.
bool PasswordAcceptable(std::string_view password) {
  return password.size() >= kMinPasswordBytes && password.size() <= kMaxPasswordBytes &&
         password.find('\0') == std::string_view::npos;
}

std::string AccountPath(const std::string& dir) { return base::PathJoin(dir, kAccountFileName); }

// admin.json as stored: compact, no line feed after it.
std::string EncodeAccount(std::string_view username, std::string_view password_hash) {
  base::JSONWriter json;
  json.BeginObject().Field("username", username).Field("passwordHash", password_hash).EndObject();
  return json.Take();
}

}  // namespace

base::Result<Store::Account> Store::DecodeAccount(const std::string& text) {
  Account account;
  const base::Result<void> read = [&]() -> base::Result<void> {
    const base::JSON doc = TRY(base::ParseJSON(text));
    const base::JSONField fields[] = {{"username", &account.username},
                                      {"passwordHash", &account.password_hash}};
    return base::ReadJSONObject(doc, fields, {"adminui.account"});
  }();
  if (!read) {
    return base::Failf("adminui: 管理员账号文件损坏: {}", read.error().Message());
  }
  if (base::TrimSpace(account.username).empty() || !account.password_hash.starts_with("$2")) {
    return base::Fail("adminui: 管理员账号文件不完整");
  }
  return account;
}

base::Result<std::optional<Store::Account>> Store::ReadAccount(const std::string& dir) {
  const std::string path = AccountPath(dir);
  std::optional<std::string> text = TRY(internal::ReadIfExists(path));
  if (!text) return std::nullopt;
  Account account = TRY(DecodeAccount(*text));
  TightenAccountFile(path);
  return account;
}

void Store::TightenAccountFile(const std::string& path) {
  // The hash is the one secret that stands between the LAN and every
  // library: a file others may read or change is made the owner's alone.
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || (st.st_mode & 077) == 0) return;
  const unsigned loose = st.st_mode & 0777;
  if (::chmod(path.c_str(), 0600) != 0) {
    base::Logf("adminui: 管理员账号文件权限过宽（{:04o}），收紧失败: {}", loose,
               base::Error::Os("chmod", path, errno).Message());
    return;
  }
  base::Logf("adminui: 管理员账号文件权限过宽（{:04o}），已收紧为 0600: {}", loose, path);
}

namespace {

// Writes `data` as the new file `path`, never replacing one that exists
// (base::ErrExist then): the account must survive a second setup racing it.
base::Result<void> PlaceSecretFile(const std::string& path, std::string_view data) {
  const std::string staging = path + "." + TRY(base::RandomHex(8)) + ".new";
  TRY(WriteSecretFile(staging, data));
  auto placed = base::RenameNoReplace(staging, path);
  if (!placed) ::unlink(staging.c_str());
  return placed;
}

}  // namespace

Store::Store(std::string dir, int cost, const base::Clock& clock, std::string dummy,
             std::optional<Account> account)
    : dir_(std::move(dir)),
      cost_(cost),
      clock_(clock),
      dummy_(std::move(dummy)),
      account_(std::move(account)) {}

base::Result<std::unique_ptr<Store>> Store::Open(std::string dir, int cost,
                                                 const base::Clock& clock) {
  if (cost < kMinBcryptCost) cost = kDefaultBcryptCost;
  std::string dummy = TRY(internal::HashPassword(kDummyPassword, cost));
  std::optional<Account> account = TRY(ReadAccount(dir));
  return std::unique_ptr<Store>(
      new Store(std::move(dir), cost, clock, std::move(dummy), std::move(account)));
}

bool Store::NeedsSetup() {
  std::lock_guard lock(mu_);
  RefreshAccountLocked();
  return !account_.has_value();
}

void Store::RefreshAccountLocked() {
  if (account_) return;
  // A damaged file stays unadopted: setup reports it, login fails as before.
  auto on_disk = ReadAccount(dir_);
  if (on_disk && *on_disk) account_ = std::move(*on_disk);
}

base::Result<void> Store::CreateOwner(std::string_view username, std::string_view password) {
  const std::string name = TRY(NormalizeUsername(username));
  if (!PasswordAcceptable(password)) return std::unexpected(ErrWeakPassword);
  std::lock_guard lock(mu_);
  return CreateAccountLocked(name, password);
}

base::Result<std::string> Store::Setup(std::string_view username, std::string_view password) {
  const std::string name = TRY(NormalizeUsername(username));
  if (!PasswordAcceptable(password)) return std::unexpected(ErrWeakPassword);
  std::lock_guard lock(mu_);
  TRY(CreateAccountLocked(name, password));
  return NewSessionLocked();
}

base::Result<void> Store::CreateAccountLocked(const std::string& username,
                                              std::string_view password) {
  if (account_) return std::unexpected(ErrAlreadyInitialized);
  // `korvalind admin setup` may have created the owner since this store
  // read the directory.
  TRY(AdoptAccountOnDiskLocked());
  std::string hash = TRY(internal::HashPassword(password, cost_));
  auto placed = PlaceSecretFile(AccountPath(dir_), EncodeAccount(username, hash));
  if (!placed) {
    if (!base::Is(placed.error(), base::ErrExist)) return std::unexpected(placed.error());
    TRY(AdoptAccountOnDiskLocked());
    // The file vanished again between the two looks: still not ours to make.
    return std::unexpected(ErrAlreadyInitialized);
  }
  account_ = Account{username, std::move(hash)};
  // Whatever a leftover marker says, the owner exists now.
  ::unlink(base::PathJoin(dir_, kSetupMarkerFileName).c_str());
  return {};
}

base::Result<void> Store::AdoptAccountOnDiskLocked() {
  std::optional<Account> on_disk = TRY(ReadAccount(dir_));
  if (!on_disk) return {};
  account_ = std::move(on_disk);
  return std::unexpected(ErrAlreadyInitialized);
}

base::Result<std::string> Store::Login(std::string_view client_key, std::string_view username,
                                       std::string_view password) {
  const std::string key(client_key);
  const std::string_view name = base::TrimSpace(username);
  // The check and the count under one lock: a burst of attempts from one
  // client cannot all pass the check before the first failure is counted.
  std::lock_guard lock(mu_);
  if (LockedOutLocked(key)) return std::unexpected(ErrRateLimited);
  RefreshAccountLocked();
  if (!account_ || password.empty() || password.size() > kMaxPasswordBytes ||
      password.find('\0') != std::string_view::npos) {
    NoteFailureLocked(key);
    return std::unexpected(ErrBadCredentials);
  }
  const bool name_ok = internal::ConstantTimeEqual(name, account_->username);
  // Always hashed, so a wrong name takes as long as a wrong password.
  const bool password_ok = internal::PasswordMatches(account_->password_hash, password);
  if (name_ok && password_ok) {
    failures_.erase(key);
    return NewSessionLocked();
  }
  (void)internal::PasswordMatches(dummy_, password);  // only its cost matters
  NoteFailureLocked(key);
  return std::unexpected(ErrBadCredentials);
}

void Store::Logout(std::string_view session_id) {
  std::lock_guard lock(mu_);
  if (auto it = sessions_.find(std::string(session_id)); it != sessions_.end()) sessions_.erase(it);
}

bool Store::Valid(std::string_view session_id) {
  if (session_id.empty()) return false;
  std::lock_guard lock(mu_);
  auto it = sessions_.find(std::string(session_id));
  if (it == sessions_.end()) return false;
  if (clock_.Steady() < it->second) return true;
  sessions_.erase(it);
  return false;
}

base::Result<std::string> Store::NewSessionLocked() {
  std::string id = TRY(base::RandomHex(kTokenBytes));
  sessions_[id] = clock_.Steady() + kSessionLifetime;
  return id;
}

bool Store::LockedOutLocked(const std::string& client_key) {
  return FailureCountLocked(client_key) >= kMaxFailures ||
         AccountFailureCountLocked() >= kMaxAccountFailures;
}

size_t Store::AccountFailureCountLocked() {
  const Instant cutoff = clock_.Steady() - kFailureWindow;
  account_failures_.erase(account_failures_.begin(),
                          std::find_if(account_failures_.begin(), account_failures_.end(),
                                       [&](Instant t) { return t > cutoff; }));
  return account_failures_.size();
}

size_t Store::FailureCountLocked(const std::string& client_key) {
  auto it = failures_.find(client_key);
  if (it == failures_.end()) return 0;
  const Instant cutoff = clock_.Steady() - kFailureWindow;
  std::vector<Instant>& times = it->second;
  times.erase(times.begin(),
              std::find_if(times.begin(), times.end(), [&](Instant t) { return t > cutoff; }));
  if (times.empty()) {
    failures_.erase(it);
    return 0;
  }
  return times.size();
}

void Store::NoteFailureLocked(const std::string& client_key) {
  failures_[client_key].push_back(clock_.Steady());
  account_failures_.push_back(clock_.Steady());
  (void)AccountFailureCountLocked();     // prunes
  (void)FailureCountLocked(client_key);  // prunes; the count is not needed here
}

base::Result<std::string> LoadOrCreateShellToken(const std::string& dir) {
  const std::string path = base::PathJoin(dir, kShellTokenFileName);
  auto text = base::ReadFile(path);
  if (!text && !base::Is(text.error(), base::ErrNotExist)) return std::unexpected(text.error());
  if (text) {
    if (std::string_view token = base::TrimSpace(*text); !token.empty()) return std::string(token);
  }
  std::string token = TRY(base::RandomHex(kTokenBytes));
  TRY(WriteSecretFile(path, token + "\n"));
  return token;
}

base::Result<std::string> LoadOrCreateSetupCode(const std::string& dir) {
  const std::string path = base::PathJoin(dir, kSetupMarkerFileName);
  std::optional<std::string> text = TRY(internal::ReadIfExists(path));
  if (text) {
    if (std::string_view code = base::TrimSpace(*text); !code.empty()) return std::string(code);
  }
  std::string code = TRY(base::RandomHex(kSetupCodeBytes));
  TRY(WriteSecretFile(path, code + "\n"));
  return code;
}

std::string CurrentSetupCode(const std::string& dir) {
  auto text = base::ReadFile(base::PathJoin(dir, kSetupMarkerFileName));
  return text ? std::string(base::TrimSpace(*text)) : std::string();
}

namespace internal {

base::Result<std::optional<std::string>> ReadIfExists(const std::string& path) {
  auto text = base::ReadFile(path);
  if (text) return std::move(*text);
  if (base::Is(text.error(), base::ErrNotExist)) return std::nullopt;
  return std::unexpected(text.error());
}

}  // namespace internal

base::Result<void> WriteSecretFile(const std::string& path, std::string_view data) {
  TRY(base::MkdirAll(base::PathDir(path), 0700));
  return base::WriteSecretFile(path, data);
}

}  // namespace korvalin::adminui
