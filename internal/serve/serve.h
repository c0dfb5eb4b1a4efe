#pragma once

// The daemon's LAN API server: the object that owns the catalog for the
// server's lifetime, the allowed roots that bound every read and write, and
// the /v1 request chain in front of the endpoints.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/access/access.h"
#include "internal/base/cancel.h"
#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/face/engine.h"
#include "internal/httpx/httpx.h"
#include "internal/serve/clients.h"
#include "internal/serve/grant.h"
#include "internal/serve/library_access.h"
#include "internal/state/store.h"

namespace korvalin::serve {

struct Catalog;
struct SnapshotMember;
class ContentView;
class Deletions;

namespace fixtures {
class ServerPeer;
}

// The JSON body of both pairing endpoints.
struct PairBody {
  std::string library_id;    // "libraryId"
  std::string pairing_code;  // "pairingCode"
  std::string account_id;    // "accountId"
  std::string account_name;  // "accountName"
};

// ExtendAllowedRoots on a server whose roots were fixed at start.
inline const base::Error ErrAllowRootsFixed =
    base::Error::Fixed("serve: allow roots are fixed at startup");
// ExtendAllowedRoots given a path that is not an existing directory.
inline const base::Error ErrAllowPathNotDirectory =
    base::Error::Fixed("serve: allow path is not a directory");

// Options is everything New needs; passed by value.
struct Options {
  std::string store_path;     // state.db; made absolute
  std::string thumbnail_dir;  // made absolute; created when missing
  std::string device_id;      // shown to phones; must not be empty
  std::string token;          // the service token; must not be blank
  std::string version;        // empty: "dev"
  std::string device_platform;
  std::string tls_fingerprint;  // empty when serving plain HTTP
  std::vector<std::string> allowed_roots;
  // The companion manages the allowed roots: they may start empty and grow.
  bool allow_managed = false;
  // The service-wide backup inbox; blank turns uploads with the service token off.
  std::string inbox_root;
  std::string inbox_user;  // required with inbox_root: one safe path segment
  int scan_workers = 0;    // 0: the pipeline's default
  // Zero or negative: 120 s, 30 min and 2 s.
  std::chrono::nanoseconds verify_quiet_window{0};
  std::chrono::nanoseconds verify_max_wait{0};
  std::chrono::nanoseconds verify_poll_interval{0};
  // Null: the engine the environment provides.
  std::shared_ptr<const face::Engine> face_engine;
  // Null: the real clock. Tests move time by hand.
  base::Clock* clock = nullptr;
};

// Server is the LAN API server object. The daemon makes one with New, installs
// the admin console's LibraryAccess, serves ApiHandler() and calls Close once
// the listener has stopped. Thread-safe; the handlers it hands out must not
// outlive it.
class Server {
 public:
  // Checks the options, prepares the thumbnail directory and the inbox, and
  // opens the catalog. Errors carry the text the daemon prints.
  static base::Result<std::unique_ptr<Server>> New(Options options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Stops background work and closes the catalog. Safe to call again: every
  // call returns the first call's result.
  base::Result<void> Close();

  // Installs the admin console. Call once, after New and before serving.
  void SetLibraryAccess(std::shared_ptr<LibraryAccess> access);

  // The service token, for the admin console's page.
  const std::string& AccessToken() const { return token_; }
  // A fresh copy of the allowed roots.
  std::vector<std::string> AllowedRoots() const;
  // Adds existing directories to the allowed roots (only with allow_managed).
  // Fails with ErrAllowRootsFixed or ErrAllowPathNotDirectory and then
  // changes nothing.
  base::Result<void> ExtendAllowedRoots(const std::vector<std::string>& dirs);

  // The /v1 API: the route table behind Guard, TrackClients and TrackContent.
  httpx::Handler ApiHandler();

  // The wrappers of the chain, outermost first. Guard refuses methods the
  // path does not take (405) and requests without a known credential (401);
  // TrackClients records the phone behind a request that got through;
  // TrackContent notes the time of every content request.
  httpx::Handler Guard(httpx::Handler next);
  httpx::Handler TrackClients(httpx::Handler next);
  httpx::Handler TrackContent(httpx::Handler next);

  // How long phones have left the content alone: about 146 years when no
  // content request came since start.
  std::chrono::nanoseconds QuietFor(std::chrono::system_clock::time_point now) const;

  // `path` relative to the first allowed root that holds it, else its last
  // element; the `path` of upload answers.
  std::string RelativeToAllowed(std::string_view path) const;

  // ---- The catalog snapshot. Every snapshot handed out is immutable and
  // shared; a failed build keeps the previous one.
  // For ordinary reads: up to 2 s old while a scan run is installed.
  base::Result<std::shared_ptr<const Catalog>> ReadSnapshot();
  // A snapshot of the current generation, or one published less than
  // `max_age` ago; builds one (one build at a time) otherwise.
  base::Result<std::shared_ptr<const Catalog>> SnapshotWithin(std::chrono::nanoseconds max_age);
  // Whether a scan run is installed.
  bool ScanActive() const;

  // ---- Library scopes and visibility.
  // The request's scope identity: its library's, or the unscoped view over
  // the allowed roots.
  std::string ScopeIdentityForRequest(const httpx::Request& r) const;
  // Whether the library behind a scoped request still has the folders, Photos
  // flag and pairing it had when the request was scoped.
  bool LibraryScopeStillCurrent(const httpx::Request& r) const;
  bool FileVisible(const Catalog& catalog, std::string_view file_id,
                   const std::vector<std::string>& folders, bool system_photos) const;
  bool VisibleToRequest(const httpx::Request& r, const Catalog& catalog,
                        std::string_view file_id) const;
  bool OutsideLibrary(const httpx::Request& r, const Catalog& catalog,
                      std::string_view file_id) const;
  // The manifest with only the assets all of whose members are visible, and
  // its summary recounted.
  base::Result<std::string> FilterManifest(const Catalog& catalog,
                                           const std::vector<std::string>& folders,
                                           bool system_photos) const;

  // The content index entries the request may see: videos only with
  // include=video, and only the library's files for a library scope.
  ContentView ContentForRequest(const httpx::Request& r,
                                std::shared_ptr<const Catalog> catalog) const;

  // ---- Members on disk.
  // The file to open for a member: a Photos catalog path unchanged, else the
  // existing file inside the allowed roots; nullopt otherwise.
  std::optional<std::string> ResolveOriginal(std::string_view file_id,
                                             const Catalog& catalog) const;
  std::optional<std::string> ResolveRelPath(const state::RootMap& roots,
                                            std::string_view catalog_path) const;
  // Lexical only: also names files that no longer exist.
  std::optional<std::string> AbsolutePath(std::string_view catalog_path,
                                          const Catalog& catalog) const;

 private:
  friend class fixtures::ServerPeer;

  struct VerifyIdleConfig {
    std::chrono::nanoseconds quiet_window;
    std::chrono::nanoseconds max_wait;
    std::chrono::nanoseconds poll_interval;
  };

  Server(Options& options, std::unique_ptr<state::Store> store,
         std::unique_ptr<state::Store> snapshot_store, std::string store_path,
         std::string thumbnail_dir, std::string inbox_root, std::string inbox_user);

  bool TokenMatches(std::string_view authorization) const;
  // Puts a library scope into `r` when the admin console knows `token`.
  bool ApplyLibraryScope(httpx::Request& r, std::string_view token) const;
  void TouchClient(const httpx::Request& r);

  void HandleRoot(httpx::ResponseWriter& w, httpx::Request& r) const;
  void HandleHealth(httpx::ResponseWriter& w, httpx::Request& r) const;
  void HandleClients(httpx::ResponseWriter& w, httpx::Request& r);
  void HandleManifest(httpx::ResponseWriter& w, httpx::Request& r);
  void HandlePairStatus(httpx::ResponseWriter& w, httpx::Request& r);
  void HandlePair(httpx::ResponseWriter& w, httpx::Request& r);
  // The pairing body, or nullopt after answering 400 "invalid request".
  std::optional<PairBody> ReadPairBody(httpx::ResponseWriter& w, httpx::Request& r) const;

  base::Result<std::shared_ptr<const Catalog>> BuildSnapshot(
      uint64_t target, const std::shared_ptr<const Catalog>& seen);
  // The cached snapshot when the request's `since` and `scope` show that the
  // phone already holds it; never builds.
  std::shared_ptr<const Catalog> UnchangedSnapshot(const httpx::Request& r,
                                                   std::string_view identity);
  bool FileVisibleResolved(const Catalog& catalog, const SnapshotMember& member,
                           const std::vector<std::string>& resolved_folders, bool system_photos,
                           access::FileValidator& validator) const;
  // Whether the folders show each member at `positions`; false for members
  // whose file cannot be resolved.
  std::vector<char> VisibleAmong(const Catalog& catalog, std::span<const uint32_t> positions,
                                 const std::vector<std::string>& resolved_folders,
                                 bool system_photos) const;
  // The same as the public ones, with the allowed roots resolved once per
  // request rather than once per member.
  std::optional<std::string> ResolveOriginalWithin(const SnapshotMember& member,
                                                   const Catalog& catalog,
                                                   access::FileValidator& validator) const;
  std::optional<std::string> ResolveRelPathWithin(const state::RootMap& roots,
                                                  std::string_view catalog_path,
                                                  access::FileValidator& validator) const;

  base::Clock& clock_;
  std::unique_ptr<state::Store> store_;
  std::unique_ptr<state::Store> snapshot_store_;  // used by snapshot builds only
  const std::string store_path_;
  const std::string device_id_;
  const std::string device_platform_;
  const std::string version_;
  const std::string tls_fingerprint_;
  const std::string thumbnail_dir_;
  const std::string token_;
  std::shared_ptr<LibraryAccess> library_access_;  // set once before serving

  mutable std::shared_mutex allow_mu_;
  std::vector<std::string> allowed_roots_;  // guarded by allow_mu_
  const bool allow_managed_;

  const std::string inbox_root_;
  const std::string inbox_user_;
  const int scan_workers_;
  const VerifyIdleConfig verify_idle_;
  const std::shared_ptr<const face::Engine> face_;

  // Time of the last content request, Unix nanoseconds; 0: none yet.
  std::atomic<int64_t> last_content_at_{0};
  ClientRegistry clients_;
  std::unique_ptr<GrantAuth> grants_;

  // Lock order: build_mu_, then snapshot_mu_.
  std::mutex build_mu_;  // one snapshot build at a time
  mutable std::shared_mutex snapshot_mu_;
  std::shared_ptr<const Catalog> cached_;            // guarded by snapshot_mu_
  std::chrono::steady_clock::time_point cached_at_;  // guarded by snapshot_mu_
  std::atomic<uint64_t> snapshot_builds_{0};         // published builds, for tests

  mutable std::mutex scan_mu_;
  bool scan_installed_ = false;  // guarded by scan_mu_; set while a scan run is installed

  base::CancelSource closed_;  // cancelled by Close; background work watches it
  std::once_flag close_once_;
  base::Result<void> close_result_;  // set once under close_once_

  std::unique_ptr<Deletions> deletions_;  // the deletion endpoints and file reservations
};

// A successful JSON answer: status 200, application/json; charset=utf-8,
// Cache-Control: no-store, the JSON and a line feed. A value that cannot be
// encoded (a non-finite number) writes no body and returns an error.
base::Result<void> EncodeJSON(httpx::ResponseWriter& w, const base::JSONWriter& json);
// The same with an explicit status; a write error is ignored.
void WriteJSONStatus(httpx::ResponseWriter& w, int status, const base::JSONWriter& json);

}  // namespace korvalin::serve
