#pragma once

// The administrator console's HTTP side: the page at /admin and the JSON API
// under /admin/api/, with the gates that decide who may read and change what.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/adminui/library_catalog.h"
#include "internal/adminui/records.h"
#include "internal/adminui/store.h"
#include "internal/base/cancel.h"
#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/httpx/httpx.h"
#include "internal/photosystem/photosystem.h"
#include "internal/serve/library_access.h"

namespace korvalin::adminui {

// The session cookie of the page; scoped to /admin, 12 hours.
inline constexpr std::string_view kSessionCookieName = "korvalin_admin";
// State-changing calls carry this header with the value "1".
inline constexpr std::string_view kMutationHeader = "X-Korvalin-Admin";
// The companion's credential: the content of admin-shell, from loopback only.
inline constexpr std::string_view kShellHeader = "X-Korvalin-Shell";

// What the console asks of the daemon. Implementations are called from many
// request threads at once, never under a console lock.
class Library {
 public:
  virtual ~Library() = default;
  // Every fact of the overview but phone_listen, admin_listen, tls and
  // cloud_binding, which the console fills itself.
  virtual base::Result<adminui::Overview> Overview() = 0;
};

// An optional second view of a Library: the credential the page sends as
// `Authorization: Bearer` to the phone API's scan endpoints; empty for none.
class BearerSource {
 public:
  virtual ~BearerSource() = default;
  virtual std::string Bearer() = 0;
};

// An optional second view of a Library: the organise state of library
// folders, one entry per directory asked, matched by path.
class OrganizeSource {
 public:
  virtual ~OrganizeSource() = default;
  virtual base::Result<std::vector<DirOrganize>> DirectoryStatus(
      const std::vector<std::string>& directories) = 0;
};

// ExtendAllowedRoots of a daemon whose allowed roots are fixed.
inline const base::Error ErrAllowFrozen = base::Error::Fixed("adminui: allow frozen");
// Any other refusal of ExtendAllowedRoots.
inline const base::Error ErrBadAllow = base::Error::Fixed("adminui: bad allow");

// An optional second view of a Library: the allowed roots that bound every
// library folder, and their extension by the companion.
class AllowGate {
 public:
  virtual ~AllowGate() = default;
  virtual std::vector<std::string> AllowedRoots() = 0;
  // Errors: ErrAllowFrozen, ErrBadAllow; nothing is added then.
  virtual base::Result<void> ExtendAllowedRoots(const std::vector<std::string>& paths) = 0;
};

// The delete jobs the page shows, in the order to show them.
class DeleteJobSource {
 public:
  virtual ~DeleteJobSource() = default;
  virtual base::Result<std::vector<DeleteJob>> DeleteJobs() = 0;
};

// The daemon's import of the system Photos library, started from the console.
class SystemPhotosSyncer {
 public:
  virtual ~SystemPhotosSyncer() = default;
  // Imports the whole system Photos library for `library_id` and returns
  // once that is over: nothing on success; after `context` was cancelled an
  // error for which base::Is(err, photosystem::ErrCanceled) holds; else the
  // failure, whose text the owner sees. May report progress through
  // Handler::ReportSystemPhotosProgress, from its own thread.
  virtual base::Result<void> SyncSystemPhotos(const base::CancelToken& context,
                                              std::string_view library_id) = 0;
};

struct HandlerOptions {
  // Holds admin.json, admin-shell and the library files.
  std::string data_dir{};
  // The listener serves HTTPS: the cookie is Secure and the overview says so.
  bool tls = false;
  // Shown on the overview: the phone API's listen address as configured
  // (":8765") and where the page is ("/admin").
  std::string phone_listen{};
  std::string admin_listen{};
  // The TLS certificate's fingerprint; empty without TLS.
  std::string fingerprint{};
  // Both may be null: the overview then answers 500, the job list is empty.
  // The library may also offer BearerSource, OrganizeSource and AllowGate.
  std::shared_ptr<Library> library{};
  std::shared_ptr<DeleteJobSource> jobs{};
  // bcrypt cost of new hashes; below 4 means the default of 10.
  int bcrypt_cost = 0;
  // The page served at /admin; without one that route answers 500.
  std::optional<std::string_view> page{};
  // Session and lockout ages and pairing code expiry; the real clock when
  // null. Must outlive the handler.
  const base::Clock* clock = nullptr;
  // The machine's LAN address for QR codes when neither the page's host nor
  // the phone listen address will do; lanaddr::Current when null.
  std::function<std::string()> lan_address{};
};

// Handler serves /admin and everything below it, and answers the LAN
// server's questions about pairing and library tokens (install it with
// serve::Server::SetLibraryAccess). Thread-safe: it holds no lock of its own;
// the account store and the libraries catalog guard their state.
class Handler : public std::enable_shared_from_this<Handler>,
                public serve::LibraryAccess,
                public serve::SystemPhotosFlagger {
 public:
  // Opens the account store of the data directory and loads (or creates) the
  // shell token; either failure is returned, and the daemon then runs without
  // the console.
  static base::Result<std::shared_ptr<Handler>> New(HandlerOptions options);

  Handler(const Handler&) = delete;
  Handler& operator=(const Handler&) = delete;
  // Stops a running Photos sync first.
  ~Handler() override;

  void ServeHTTP(httpx::ResponseWriter& w, httpx::Request& r);

  // An httpx handler that serves through this one and keeps it alive.
  httpx::Handler AsHandler();

  // serve::LibraryAccess and serve::SystemPhotosFlagger, at the current time.
  serve::LibraryGrant LibraryGrantForToken(std::string_view token) override;
  serve::LibraryTokenScope ScopeForToken(std::string_view token) override;
  base::Result<serve::PairStatusAnswer> PairStatus(std::string_view library_id,
                                                   std::string_view pairing_code,
                                                   std::string_view account_id) override;
  serve::PairAnswer Pair(std::string_view library_id, std::string_view pairing_code,
                         std::string_view account_id, std::string_view account_name) override;
  bool SystemPhotosForToken(std::string_view token) override;
  serve::TokenView TryTokenView(std::string_view token) override;

  // Whether no owner exists yet, and the file holding the setup code that a
  // first setup from another host must give.
  bool NeedsSetup();
  std::string SetupCodePath() const;

  // Attaches the daemon's Photos import; once, before serving. Without one
  // a sync cannot start.
  void SetSystemPhotosSyncer(std::shared_ptr<SystemPhotosSyncer> syncer);
  // The running sync's progress: the counts always, the phase when not empty.
  void ReportSystemPhotosProgress(int64_t processed, int64_t total,
                                  const photosystem::SyncResult& result, std::string_view phase);
  // Cancels a running Photos sync and waits until its task has ended; the
  // sync writes the catalog, so the daemon calls this before closing it.
  void StopSystemPhotosSync();

 private:
  Handler(HandlerOptions options, std::unique_ptr<Store> store, std::string shell_token);

  // Routes; each runs its own gates.
  void ServePage(httpx::ResponseWriter& w, httpx::Request& r);
  void ServeSession(httpx::ResponseWriter& w, httpx::Request& r);
  void ServeSetup(httpx::ResponseWriter& w, httpx::Request& r);
  void ServeLogin(httpx::ResponseWriter& w, httpx::Request& r);
  void ServeLogout(httpx::ResponseWriter& w, httpx::Request& r);
  void ServeOverview(httpx::ResponseWriter& w, httpx::Request& r);
  void ServeDeleteJobs(httpx::ResponseWriter& w, httpx::Request& r);
  void ServeLibraries(httpx::ResponseWriter& w, httpx::Request& r);
  void ServeCreateLibrary(httpx::ResponseWriter& w, httpx::Request& r);
  void ServeSaveLibrary(httpx::ResponseWriter& w, httpx::Request& r);
  void ServeExtendAllowed(httpx::ResponseWriter& w, httpx::Request& r);
  void ServePairCode(httpx::ResponseWriter& w, httpx::Request& r);
  void ServeUnbindLibrary(httpx::ResponseWriter& w, httpx::Request& r);
  void ServeCheckLibraryCode(httpx::ResponseWriter& w, httpx::Request& r);
  void ServeSyncSystemPhotos(httpx::ResponseWriter& w, httpx::Request& r);
  void ServeCancelSystemPhotos(httpx::ResponseWriter& w, httpx::Request& r);
  void ServeSystemPhotosStatus(httpx::ResponseWriter& w, httpx::Request& r);
  // The sync's task: runs the import and records how it ended.
  void RunSystemPhotosSync(const base::CancelToken& context, const std::string& library_id);

  // The companion's shell token, from a loopback peer, or a valid session cookie.
  bool Authenticated(const httpx::Request& r);
  bool ShellAuthorized(const httpx::Request& r) const;
  // Answers 401 and returns false when the request is not authenticated.
  bool RequireAuth(httpx::ResponseWriter& w, const httpx::Request& r);
  // The mutation gate, then authentication; false once a refusal is written.
  bool AllowChange(httpx::ResponseWriter& w, const httpx::Request& r);
  // The QR code's device name: the daemon's device id, when it can be had.
  std::string DeviceName();
  void SetSessionCookie(httpx::ResponseWriter& w, std::string_view session_id) const;
  void ExpireSessionCookie(httpx::ResponseWriter& w) const;

  struct Route {
    std::string_view method;
    std::string_view path;
    void (Handler::*serve)(httpx::ResponseWriter&, httpx::Request&);
  };
  static const Route kRoutes[];

  // The admin-started Photos sync: at most one at a time, its progress in
  // memory only.
  struct SystemPhotosSyncState {
    std::mutex mu;
    // A sync task exists; set by one compare-and-set, cleared by the task
    // itself after `cancel`.
    std::atomic<bool> running{false};
    std::shared_ptr<base::CancelSource> cancel{};  // guarded by mu; none when idle
    std::string library_id{};                      // guarded by mu; the last sync's
    std::string phase{};                           // guarded by mu
    int64_t processed = 0;                         // guarded by mu
    int64_t total = 0;                             // guarded by mu
    std::string error{};                           // guarded by mu
    photosystem::SyncResult result{};              // guarded by mu; counts only
  };

  const HandlerOptions options_;
  const base::Clock& clock_;
  const std::unique_ptr<Store> store_;
  const std::string shell_token_;
  LibraryCatalog catalog_;
  std::shared_ptr<SystemPhotosSyncer> photos_syncer_;  // set once before serving
  SystemPhotosSyncState photos_;
  std::mutex photos_task_mu_;  // never held together with photos_.mu
  std::thread photos_task_;    // guarded by photos_task_mu_
};

// Sends /admin and every path below /admin/ to `admin`, all others to
// `phone`. Paths that are not clean are redirected to their clean form first.
httpx::Handler Mount(httpx::Handler phone, httpx::Handler admin);

}  // namespace korvalin::adminui
