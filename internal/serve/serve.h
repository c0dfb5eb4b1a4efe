#pragma once

// The daemon's LAN API server: the object that owns the catalog for the
// server's lifetime, the allowed roots that bound every read and write, and
// the /v1 request chain in front of the endpoints. What the server's own
// files share is in server_internal.h and the headers beside them.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/cancel.h"
#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/face/engine.h"
#include "internal/httpx/httpx.h"
#include "internal/photosystem/photosystem.h"
#include "internal/serve/admin_facts.h"
#include "internal/serve/library_access.h"

namespace korvalin::serve {

// ExtendAllowedRoots on a server whose roots were fixed at start.
inline const base::Error ErrAllowRootsFixed =
    base::Error::Fixed("serve: allow roots are fixed at startup");
// ExtendAllowedRoots given a path that is not an existing directory.
inline const base::Error ErrAllowPathNotDirectory =
    base::Error::Fixed("serve: allow path is not a directory");

// A background run that this request may not replace is in progress, or the
// server is closing.
inline const base::Error ErrScanAlreadyRunning = base::Error::Fixed("scan already running");
// The roots table is empty.
inline const base::Error ErrNoScanRoots = base::Error::Fixed("no scan roots configured");
// A root name or directory of a request was refused, or names no root.
inline const base::Error ErrScanRootsInvalid = base::Error::Fixed("scan roots invalid");
// A directory of a request lies outside the allowed roots.
inline const base::Error ErrScanRootsNotAllowed = base::Error::Fixed("scan roots not in allowlist");
// RunSystemPhotosSync ran into its two-hour limit.
inline const base::Error ErrPhotosSyncDeadline = base::Error::Fixed("context deadline exceeded");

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
  // The first catalog snapshot is built in the background, so requests are
  // answered from the start and those that need the snapshot wait for it.
  // Off: New builds it and fails when it cannot.
  bool snapshot_in_background = false;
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
  virtual ~Server() = default;
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Stops background work and closes the catalog. Safe to call again: every
  // call returns the first call's result.
  virtual base::Result<void> Close() = 0;

  // Installs the admin console. Call once, after New and before serving.
  virtual void SetLibraryAccess(std::shared_ptr<LibraryAccess> access) = 0;

  // The service token, for the admin console's page.
  virtual const std::string& AccessToken() const = 0;
  // A fresh copy of the allowed roots.
  virtual std::vector<std::string> AllowedRoots() const = 0;
  // Adds existing directories to the allowed roots (only with allow_managed).
  // Fails with ErrAllowRootsFixed or ErrAllowPathNotDirectory and then
  // changes nothing.
  virtual base::Result<void> ExtendAllowedRoots(const std::vector<std::string>& dirs) = 0;

  // ---- What the administrator console shows; these only read.
  // Never fails: a fact that cannot be read keeps its zero value.
  virtual AdminFacts AdminSnapshot() = 0;
  // One fact per directory, in the order asked. A catalog failure fails the
  // whole call.
  virtual base::Result<std::vector<DirFact>> DirectoryFacts(
      const std::vector<std::string>& dirs) = 0;
  // Every delete job: unfinished ones first, then newer first.
  virtual std::vector<AdminDeleteJob> AdminDeleteJobs() = 0;

  // Asks for the background maintenance (a face run). Call once, after New;
  // Close stops what it started.
  virtual void StartMaintenance() = 0;

  // Imports the system Photos library into the catalog through the PhotoKit
  // tool, stills only, within `context` and at most 2 hours (then
  // ErrPhotosSyncDeadline). `progress` (may be empty) hears the items done
  // and their total. Runs in the caller's thread, beside any scan.
  virtual photosystem::SyncResult RunSystemPhotosSync(
      const base::CancelToken& context,
      std::function<void(int64_t done, int64_t total)> progress) = 0;

  // The /v1 API: the route table behind the request chain (method check and
  // authentication, client and content tracking).
  virtual httpx::Handler ApiHandler() = 0;
  // What the daemon serves: the /manage page in front of ApiHandler().
  virtual httpx::Handler Handler() = 0;
  // The part of the same API that can be answered on a connection's I/O
  // thread (thumbnails), for httpx::ListenerOptions::quick beside
  // ApiHandler(); it declines whatever would need to wait (the catalog
  // changed, a token not known in memory), which ApiHandler() then serves.
  // Same answers as ApiHandler(), byte for byte.
  virtual httpx::QuickHandler ApiQuickHandler() = 0;

 protected:
  Server() = default;
};

}  // namespace korvalin::serve
