#pragma once

// The server object itself, shared by the server's own files: its state,
// the request chain's wrappers, the catalog snapshot cache and the
// endpoints. Private to serve; the daemon sees only Server (serve.h).

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/base/cancel.h"
#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/face/engine.h"
#include "internal/httpx/httpx.h"
#include "internal/serve/clients.h"
#include "internal/serve/face_runs.h"
#include "internal/serve/grant.h"
#include "internal/serve/library_access.h"
#include "internal/serve/pairing_internal.h"
#include "internal/serve/serve.h"
#include "internal/state/commit_probe.h"
#include "internal/state/store.h"

namespace korvalin::httpx {
class ServeMux;
}

namespace korvalin::serve {

struct Catalog;

namespace fixtures {
class ServerPeer;
}

class Backups;
class ContentView;
class ContentViewCache;
class DeleteJobs;
class Deletions;
class Maintenance;
class Media;

// ServerImpl is the Server that New makes. Each endpoint is a method of it;
// the rules a method needs beyond the server's own state live in the
// headers beside the files that use them (scope.h, paths.h,
// serve_internal.h). Thread-safe, as Server.
class ServerImpl final : public Server {
 public:
  // New, with the concrete type.
  static base::Result<std::unique_ptr<ServerImpl>> Create(Options options);
  ~ServerImpl() override;

  // ---- Server
  base::Result<void> Close() override;
  void SetLibraryAccess(std::shared_ptr<LibraryAccess> access) override;
  const std::string& AccessToken() const override { return token_; }
  std::vector<std::string> AllowedRoots() const override;
  base::Result<void> ExtendAllowedRoots(const std::vector<std::string>& dirs) override;
  AdminFacts AdminSnapshot() override;
  base::Result<std::vector<DirFact>> DirectoryFacts(const std::vector<std::string>& dirs) override;
  std::vector<AdminDeleteJob> AdminDeleteJobs() override;
  httpx::Handler ApiHandler() override;
  httpx::Handler Handler() override;
  httpx::QuickHandler ApiQuickHandler() override;
  void StartMaintenance() override;
  photosystem::SyncResult RunSystemPhotosSync(
      const base::CancelToken& context,
      std::function<void(int64_t done, int64_t total)> progress) override;

  // `path` relative to the first allowed root that holds it, else its last
  // element; the `path` of upload answers.
  std::string RelativeToAllowed(std::string_view path) const;

  // ---- The request chain. The wrappers, outermost first: Guard refuses
  // methods the path does not take (405) and requests without a known
  // credential (401); TrackClients records the phone behind a request that
  // got through; TrackContent notes the time of every content request.
  httpx::Handler Guard(httpx::Handler next);
  // The guard's credential check. With `may_wait` false nothing slow is
  // asked (the admin console, the cloud): a credential that is not known
  // in memory is then kNeedsWait.
  enum class Authorization { kAllowed, kRefused, kNeedsWait };
  Authorization Authorize(httpx::Request& r, bool may_wait);
  httpx::Handler TrackClients(httpx::Handler next);
  httpx::Handler TrackContent(httpx::Handler next);
  // Moves the time QuietFor counts from to now (to the millisecond).
  void NoteContentRequest();

  // How long phones have left the content alone: about 146 years when no
  // content request came since start.
  std::chrono::nanoseconds QuietFor(std::chrono::system_clock::time_point now) const;

  // ---- The catalog snapshot. Every snapshot handed out is immutable and
  // shared; a failed build keeps the previous one.
  // For ordinary reads: up to 2 s old while a scan run is installed.
  base::Result<std::shared_ptr<const Catalog>> ReadSnapshot();
  // A snapshot of the current generation, or one published less than
  // `max_age` ago; builds one (one build at a time) otherwise.
  base::Result<std::shared_ptr<const Catalog>> SnapshotWithin(std::chrono::nanoseconds max_age);
  // The cached snapshot when the catalog has certainly taken no commit since
  // it was last found current, told without SQLite; null when unsure.
  std::shared_ptr<const Catalog> CurrentSnapshotNoWait() const;
  // CurrentSnapshotNoWait for a quick request on an I/O thread: the snapshot
  // stays the caller's while the lease lives, held through a slot of the
  // calling thread, so that requests on several cores write no memory they
  // share (a shared lock and the snapshot's use count would pass between
  // the cores on every request). Empty when unsure.
  class SnapshotLease {
   public:
    SnapshotLease() = default;
    SnapshotLease(std::unique_lock<std::mutex> lock, const Catalog* catalog)
        : lock_(std::move(lock)), catalog_(catalog) {}
    explicit operator bool() const { return catalog_ != nullptr; }
    const Catalog& operator*() const { return *catalog_; }

   private:
    std::unique_lock<std::mutex> lock_;
    const Catalog* catalog_ = nullptr;
  };
  SnapshotLease LeaseCurrentSnapshot() const;
  // Whether a scan run is installed.
  bool ScanActive() const;
  // The deletion steps that background work shares.
  Deletions& deletions() { return *deletions_; }

  // ---- The rules of scope.h and paths.h over this server's allowed roots
  // and admin console, for the endpoints.
  std::optional<std::string> ResolveOriginal(std::string_view file_id,
                                             const Catalog& catalog) const;
  // Lexical only: also names files that no longer exist.
  std::optional<std::string> AbsolutePath(std::string_view catalog_path,
                                          const Catalog& catalog) const;
  bool LibraryScopeStillCurrent(const httpx::Request& r) const;
  // Whether the member `file_id` lies in `folders` (Photos items: whether
  // `system_photos`); false for unknown or unresolvable members.
  bool FileVisible(const Catalog& catalog, std::string_view file_id,
                   const std::vector<std::string>& folders, bool system_photos) const;
  // Whether a stored catalog path lies in `folders` (Photos items: whether
  // `system_photos`), resolved under the roots the store has now; for
  // endpoints that work on stored paths rather than snapshot entries.
  bool RelativeFileVisible(std::string_view catalog_path, const std::vector<std::string>& folders,
                           bool system_photos) const;
  // Whether the request's library (if any) shows the member `file_id`.
  bool VisibleToRequest(const httpx::Request& r, const Catalog& catalog,
                        std::string_view file_id) const;

  // The download endpoints, with the cache of Photos originals.
  Media& media() { return *media_; }

 private:
  friend class fixtures::ServerPeer;

  ServerImpl(Options& options, std::unique_ptr<state::Store> store,
             std::unique_ptr<state::Store> snapshot_store, std::string store_path,
             std::string thumbnail_dir, std::string inbox_root, std::string inbox_user);

  bool TokenMatches(std::string_view authorization) const;
  void TouchClient(const httpx::Request& r);

  void HandleRoot(httpx::ResponseWriter& w, httpx::Request& r) const;
  void HandleHealth(httpx::ResponseWriter& w, httpx::Request& r) const;
  base::JSONWriter HealthJSON() const;
  void HandleFaceStatus(httpx::ResponseWriter& w, httpx::Request& r);  // GET /v1/face-status
  void HandleClients(httpx::ResponseWriter& w, httpx::Request& r);
  void HandleManifest(httpx::ResponseWriter& w, httpx::Request& r);
  void HandlePairStatus(httpx::ResponseWriter& w, httpx::Request& r);
  void HandlePair(httpx::ResponseWriter& w, httpx::Request& r);
  void HandleContentIndex(httpx::ResponseWriter& w, httpx::Request& r);
  void HandleContentIndexDelta(httpx::ResponseWriter& w, httpx::Request& r);
  void HandlePeople(httpx::ResponseWriter& w, httpx::Request& r);
  void HandlePerceptualIndex(httpx::ResponseWriter& w, httpx::Request& r);
  void HandleSetup(httpx::ResponseWriter& w, httpx::Request& r);
  void HandleSetupClaim(httpx::ResponseWriter& w, httpx::Request& r);
  // Whether the request carries the service token itself; answers 403
  // otherwise. Every answer it passes is marked no-store.
  bool ManagementAuthorized(httpx::ResponseWriter& w, const httpx::Request& r) const;
  // The pairing body, or nullopt after answering 400 "invalid request".
  std::optional<PairBody> ReadPairBody(httpx::ResponseWriter& w, httpx::Request& r) const;

  // Builds the first snapshot on a thread of its own; Close waits for it.
  void StartFirstSnapshot();
  // `locked` (may be empty) runs once the build lock is held; the build
  // fails once `stop` is cancelled.
  base::Result<std::shared_ptr<const Catalog>> BuildSnapshot(
      uint64_t target, const std::shared_ptr<const Catalog>& seen,
      const std::function<void()>& locked = {}, const base::CancelToken& stop = {});
  // The cached snapshot when the request's `since` and `scope` show that the
  // phone already holds it; never builds.
  std::shared_ptr<const Catalog> UnchangedSnapshot(const httpx::Request& r,
                                                   std::string_view identity);
  // The content index the request may see in `catalog`, made once per
  // snapshot, scope identity and include choice.
  ContentView ContentViewFor(const httpx::Request& r, const std::shared_ptr<const Catalog>& catalog,
                             std::string_view identity);
  // A snapshot and the files changed after `since` in it, read so that both
  // belong to the same generation.
  struct StableDelta;
  base::Result<StableDelta> ReadStableContentDelta(uint64_t since, std::string_view cursor,
                                                   int64_t row_limit);

  base::Clock& clock_;
  std::unique_ptr<state::Store> store_;
  std::unique_ptr<state::Store> snapshot_store_;  // used by snapshot builds only
  const std::string store_path_;
  const std::string device_id_;
  const std::string device_platform_;
  const std::string version_;
  // The health answer's JSON, made once; unset when it could not be made.
  std::optional<std::string> health_json_;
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
  // The catalog's commit stamp when cached_ was last found current.
  std::optional<state::CommitStamp> current_stamp_;  // guarded by snapshot_mu_
  state::CommitProbe probe_{store_path_};
  // Each thread's copy of cached_ and current_stamp_ for LeaseCurrentSnapshot,
  // refilled when they change. Lock order: a slot's mu, then snapshot_mu_.
  struct alignas(64) SnapshotSlot {
    std::mutex mu;
    std::shared_ptr<const Catalog> catalog;   // guarded by mu
    std::optional<state::CommitStamp> stamp;  // guarded by mu
  };
  static constexpr size_t kSnapshotSlots = 16;
  mutable std::array<SnapshotSlot, kSnapshotSlots> snapshot_slots_;
  // Empties every slot, after cached_ or current_stamp_ changed: the old
  // snapshot is held by no slot, and the next lease reads the new one. Call
  // without snapshot_mu_.
  void ForgetSnapshotSlots();

  base::CancelSource closed_;   // cancelled by Close; background work watches it
  std::thread first_snapshot_;  // joined by Close
  // What the background first build runs once it holds the build lock; set
  // by tests before New.
  static inline std::function<void()> first_build_locked_for_test_;
  std::once_flag close_once_;
  base::Result<void> close_result_;  // set once under close_once_

  std::unique_ptr<ContentViewCache> content_views_;
  // Runs before each read of the changed files of a delta; tests use it to
  // move the catalog at the worst moment.
  std::function<void()> before_delta_read_;
  std::unique_ptr<Deletions> deletions_;  // the deletion endpoints and file reservations
  // Queued deletions; drained by Close before the catalog closes.
  std::unique_ptr<DeleteJobs> delete_jobs_;
  std::unique_ptr<Backups> backups_;  // uploads, capture claims, storage, live-photo videos
  std::unique_ptr<Media> media_;      // thumbnails, originals and renditions
  // The scan slot, its runs and endpoints; stopped by Close before the
  // catalog closes.
  // The face stage and cached face progress; outlives any face runs that
  // the slot holds.
  std::unique_ptr<FaceStatus> face_status_;
  std::unique_ptr<Maintenance> maintenance_;

  // The route table both ApiHandler and ApiQuickHandler serve through.
  std::once_flag routes_once_;
  std::shared_ptr<httpx::ServeMux> routes_;
  std::shared_ptr<httpx::ServeMux> Routes();
  std::shared_ptr<httpx::ServeMux> BuildRoutes();
};

}  // namespace korvalin::serve
