#pragma once

// The daemon's LAN API server: the object that owns the catalog for the
// server's lifetime, the allowed roots that bound every read and write, and
// the /v1 request chain in front of the endpoints.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/cancel.h"
#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/face/engine.h"
#include "internal/httpx/httpx.h"
#include "internal/serve/clients.h"
#include "internal/serve/library_access.h"

namespace korvalin::state {
class Store;
}

namespace korvalin::serve {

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

 private:
  struct VerifyIdleConfig {
    std::chrono::nanoseconds quiet_window;
    std::chrono::nanoseconds max_wait;
    std::chrono::nanoseconds poll_interval;
  };

  Server(Options& options, std::unique_ptr<state::Store> store, std::string store_path,
         std::string thumbnail_dir, std::string inbox_root, std::string inbox_user);

  bool TokenMatches(std::string_view authorization) const;
  // Puts a library scope into `r` when the admin console knows `token`.
  bool ApplyLibraryScope(httpx::Request& r, std::string_view token) const;
  void TouchClient(const httpx::Request& r);

  void HandleRoot(httpx::ResponseWriter& w, httpx::Request& r) const;
  void HandleHealth(httpx::ResponseWriter& w, httpx::Request& r) const;
  void HandleClients(httpx::ResponseWriter& w, httpx::Request& r);

  base::Clock& clock_;
  std::unique_ptr<state::Store> store_;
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

  base::CancelSource closed_;  // cancelled by Close; background work watches it
  std::once_flag close_once_;
  base::Result<void> close_result_;  // set once under close_once_
};

// A successful JSON answer: status 200, application/json; charset=utf-8,
// Cache-Control: no-store, the JSON and a line feed. A value that cannot be
// encoded (a non-finite number) writes no body and returns an error.
base::Result<void> EncodeJSON(httpx::ResponseWriter& w, const base::JsonWriter& json);
// The same with an explicit status; a write error is ignored.
void WriteJSONStatus(httpx::ResponseWriter& w, int status, const base::JsonWriter& json);

}  // namespace korvalin::serve
