#pragma once

// The administrator console's HTTP side: the page at /admin and the JSON API
// under /admin/api/, with the gates that decide who may read and change what.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/adminui/records.h"
#include "internal/adminui/store.h"
#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/httpx/httpx.h"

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

// The delete jobs the page shows, in the order to show them.
class DeleteJobSource {
 public:
  virtual ~DeleteJobSource() = default;
  virtual base::Result<std::vector<DeleteJob>> DeleteJobs() = 0;
};

struct HandlerOptions {
  // Holds admin.json and admin-shell.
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
  std::shared_ptr<Library> library{};
  std::shared_ptr<DeleteJobSource> jobs{};
  // bcrypt cost of new hashes; below 4 means the default of 10.
  int bcrypt_cost = 0;
  // The page served at /admin; without one that route answers 500.
  std::optional<std::string_view> page{};
  // Session and lockout ages; the real clock when null. Must outlive the handler.
  const base::Clock* clock = nullptr;
};

// Handler serves /admin and everything below it. Thread-safe: it holds no
// lock of its own; the account store guards its state.
class Handler : public std::enable_shared_from_this<Handler> {
 public:
  // Opens the account store of the data directory and loads (or creates) the
  // shell token; either failure is returned, and the daemon then runs without
  // the console.
  static base::Result<std::shared_ptr<Handler>> New(HandlerOptions options);

  Handler(const Handler&) = delete;
  Handler& operator=(const Handler&) = delete;

  void ServeHTTP(httpx::ResponseWriter& w, httpx::Request& r);

  // An httpx handler that serves through this one and keeps it alive.
  httpx::Handler AsHandler();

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

  // The companion's shell token, from a loopback peer, or a valid session cookie.
  bool Authenticated(const httpx::Request& r);
  bool ShellAuthorized(const httpx::Request& r) const;
  // Answers 401 and returns false when the request is not authenticated.
  bool RequireAuth(httpx::ResponseWriter& w, const httpx::Request& r);
  void SetSessionCookie(httpx::ResponseWriter& w, std::string_view session_id) const;
  void ExpireSessionCookie(httpx::ResponseWriter& w) const;

  struct Route {
    std::string_view method;
    std::string_view path;
    void (Handler::*serve)(httpx::ResponseWriter&, httpx::Request&);
  };
  static const Route kRoutes[];

  const HandlerOptions options_;
  const std::unique_ptr<Store> store_;
  const std::string shell_token_;
};

// Sends /admin and every path below /admin/ to `admin`, all others to
// `phone`. Paths that are not clean are redirected to their clean form first.
httpx::Handler Mount(httpx::Handler phone, httpx::Handler admin);

}  // namespace korvalin::adminui
