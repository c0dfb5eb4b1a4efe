/*
 * Serves the administrator page and its JSON API, and joins them with the phone API under one
 * handler. Each request gets the common headers, then a table picks the member function by exact
 * method and path. Setup, login and logout check the request's origin through AllowMutation, and
 * the reads defined here, apart from the page and the session state, require a signed-in caller.
 * Signed in means a shell token sent from loopback or a session cookie that the store still
 * accepts. Failures leave as a JSON code with a status.
 */
#include "internal/adminui/handler.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <array>
#include <cstring>

#include "internal/adminui/adminui_internal.h"
#include "internal/adminui/advertise.h"
#include "internal/adminui/body.h"
#include "internal/adminui/errors.h"
#include "internal/base/json.h"
#include "internal/base/path.h"
#include "internal/base/strings.h"
#include "internal/httpx/mux.h"

namespace korvalin::adminui {
namespace {

// Max-Age is in seconds and count() returns the bare tick number, so kSessionLifetime has to be a
// duration in seconds.
constexpr int kSessionMaxAge = static_cast<int>(kSessionLifetime.count());

// The session cookie as Go writes it; an empty value with Max-Age=0 removes it.
std::string SessionCookie(std::string_view value, int max_age, bool secure) {
  std::string cookie =
      fmt::format("{}={}; Path=/admin; Max-Age={}; HttpOnly", kSessionCookieName, value, max_age);
  // Browsers do not send a Secure cookie over plain HTTP, so setting it without TLS would lose the
  // session right after login.
  if (secure) cookie += "; Secure";
  cookie += "; SameSite=Strict";
  return cookie;
}

// The host of a peer address, or the whole address when it has no port.
std::string_view PeerHost(std::string_view addr) {
  std::optional<HostPort> split = SplitHostPort(addr);
  return split ? split->host : addr;
}

// 127.0.0.0/8 or ::1, also as an IPv4-mapped address; host names never count.
bool IsLoopback(std::string_view host) {
  // inet_pton needs a terminated string, which a string_view does not promise.
  const std::string text(host);
  in_addr v4{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, text.c_str(), &v6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
  return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

// The host (with port) of an Origin value, as a URL parser finds it; none
// when the value is no URL at all.
std::optional<std::string_view> OriginHost(std::string_view origin) {
  for (char c : origin) {
    // The cast matters where char is signed: bytes from 0x80 up would be negative and be taken for
    // control characters.
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return std::nullopt;
  }
  size_t start;
  if (const size_t scheme_end = origin.find("://"); scheme_end != std::string_view::npos) {
    start = scheme_end + 3;
  } else if (origin.starts_with("//")) {
    start = 2;
  } else {
    // Empty rather than none, but AllowMutation still refuses it, as an empty host does not equal
    // a request's non-empty Host.
    return std::string_view();  // a bare word like "null" names no host
  }
  std::string_view authority = origin.substr(start);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  return authority;
}

// The value of the first cookie named `name`, in Go's reading of Cookie
// headers (pairs split at ';', blanks trimmed, one pair of quotes removed).
std::optional<std::string_view> CookieValue(const httpx::Request& r, std::string_view name) {
  // The result is a view into the header text, not a copy, so it must not be kept longer than the
  // request.
  for (const std::string& line : r.Headers().Values("Cookie")) {
    std::string_view rest = line;
    while (!rest.empty()) {
      const size_t semi = rest.find(';');
      std::string_view part = base::TrimSpace(rest.substr(0, semi));
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      const size_t eq = part.find('=');
      // Without an '=' the whole part is taken as the name, and its value is empty.
      if (part.substr(0, eq) != name) continue;
      std::string_view value = eq == std::string_view::npos ? "" : part.substr(eq + 1);
      // The length test keeps a lone quote from counting as both the opening and the closing one.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
      }
      return value;
    }
  }
  return std::nullopt;
}

}  // namespace

namespace internal {

void WriteObject(httpx::ResponseWriter& w, int status, std::string_view json) {
  (void)httpx::WriteJSON(w, status, json);  // a client gone mid-answer is not ours to report
}

void WriteCode(httpx::ResponseWriter& w, const ErrorAnswer& answer) {
  base::JSONWriter json;
  json.BeginObject().Field("error", answer.code).EndObject();
  WriteObject(w, answer.status, json.str());
}

void WriteOK(httpx::ResponseWriter& w) { WriteObject(w, 200, R"({"ok":true})"); }

// A header whose value is exactly "1" (no trimming), and an Origin, when the
// browser sends one, of the same host and port as the request.
bool AllowMutation(const httpx::Request& r) {
  // An HTML form cannot set a custom header, so a form on another site does not get past this
  // line.
  if (r.Headers().Get(kMutationHeader) != "1") return false;
  const std::string_view origin = base::TrimSpace(r.Headers().Get("Origin"));
  // Clients other than browsers usually send no Origin; for them the header above is enough.
  if (origin.empty()) return true;
  const std::optional<std::string_view> host = OriginHost(origin);
  return host && base::AsciiEqualFold(*host, r.Host());
}

// Up to kBodyLimit bytes of the body; none when reading fails.
std::optional<std::string> ReadBodyPrefix(httpx::Request& r) {
  std::string body(kBodyLimit, '\0');
  size_t have = 0;
  // One Read may deliver less than asked for, so it repeats until the buffer is full or a zero
  // count marks the end of the body.
  while (have < body.size()) {
    auto n = r.Read(std::span(body.data() + have, body.size() - have));
    if (!n) return std::nullopt;
    if (*n == 0) break;
    have += *n;
  }
  // Cuts off the unused zero bytes, which would otherwise reach the decoder as part of the body.
  body.resize(have);
  return body;
}

}  // namespace internal

using internal::WriteCode;
using internal::WriteObject;
using internal::WriteOK;

// Paths match exactly, without prefixes, so "/admin" and "/admin/" each need a row. A new path
// must also lie under /admin, or Mount sends it to the phone API.
const Handler::Route Handler::kRoutes[] = {
    {"GET", "/admin", &Handler::ServePage},
    {"GET", "/admin/", &Handler::ServePage},
    {"GET", "/admin/api/session", &Handler::ServeSession},
    {"POST", "/admin/api/setup", &Handler::ServeSetup},
    {"POST", "/admin/api/login", &Handler::ServeLogin},
    {"POST", "/admin/api/logout", &Handler::ServeLogout},
    {"GET", "/admin/api/overview", &Handler::ServeOverview},
    {"GET", "/admin/api/delete-jobs", &Handler::ServeDeleteJobs},
    {"GET", "/admin/api/libraries", &Handler::ServeLibraries},
    {"POST", "/admin/api/libraries", &Handler::ServeCreateLibrary},
    {"POST", "/admin/api/libraries/save", &Handler::ServeSaveLibrary},
    {"POST", "/admin/api/allowed-roots", &Handler::ServeExtendAllowed},
    {"POST", "/admin/api/libraries/pair-code", &Handler::ServePairCode},
    {"POST", "/admin/api/libraries/unbind", &Handler::ServeUnbindLibrary},
    {"POST", "/admin/api/libraries/check-code", &Handler::ServeCheckLibraryCode},
    {"POST", "/admin/api/system-photos/sync", &Handler::ServeSyncSystemPhotos},
    {"POST", "/admin/api/system-photos/cancel", &Handler::ServeCancelSystemPhotos},
    {"GET", "/admin/api/system-photos/status", &Handler::ServeSystemPhotosStatus},
};

// The clock and the catalog path are read from options_, not from the moved-from parameter, so
// options_ must stay declared ahead of them in the class.
Handler::Handler(HandlerOptions options, std::unique_ptr<Store> store, std::string shell_token)
    : options_(std::move(options)),
      clock_(options_.clock != nullptr ? *options_.clock : base::RealClock()),
      store_(std::move(store)),
      shell_token_(std::move(shell_token)),
      catalog_(base::PathJoin(options_.data_dir, kLibrariesFileName)) {}

base::Result<std::shared_ptr<Handler>> Handler::New(HandlerOptions options) {
  const base::Clock& clock = options.clock != nullptr ? *options.clock : base::RealClock();
  // A failure in any of these steps returns its error before a Handler exists. They read
  // `options`, so they have to come before it is moved into the constructor.
  std::unique_ptr<Store> store = TRY(Store::Open(options.data_dir, options.bcrypt_cost, clock));
  std::string shell_token = TRY(LoadOrCreateShellToken(options.data_dir));
  // A setup code is prepared only while there is no owner.
  if (store->NeedsSetup()) TRY(LoadOrCreateSetupCode(options.data_dir));
  return std::shared_ptr<Handler>(
      new Handler(std::move(options), std::move(store), std::move(shell_token)));
}

httpx::Handler Handler::AsHandler() {
  // The closure shares ownership, so the handler lives as long as the server holds it.
  // shared_from_this works only on an object already owned by a shared_ptr, as New returns it.
  return [self = shared_from_this()](httpx::ResponseWriter& w, httpx::Request& r) {
    self->ServeHTTP(w, r);
  };
}

void Handler::ServeHTTP(httpx::ResponseWriter& w, httpx::Request& r) {
  httpx::Header& h = w.Headers();
  // Set before routing so that the 404 below carries them too.
  h.Set("X-Content-Type-Options", "nosniff");
  h.Set("Referrer-Policy", "no-referrer");
  h.Set("Cache-Control", "no-store");
  for (const Route& route : kRoutes) {
    if (r.Method() == route.method && r.Path() == route.path) {
      (this->*route.serve)(w, r);
      return;
    }
  }
  // A known path with the wrong method also ends here, as 404 and not 405.
  httpx::NotFound(w, r);
}

void Handler::ServePage(httpx::ResponseWriter& w, httpx::Request&) {
  if (!options_.page) {
    httpx::WriteError(w, "管理页缺失", 500);
    return;
  }
  w.Headers().Set("Content-Type", "text/html; charset=utf-8");
  (void)w.Write(*options_.page);  // a client gone mid-page is not ours to report
}

bool Handler::NeedsSetup() { return store_->NeedsSetup(); }

std::string Handler::SetupCodePath() const {
  return base::PathJoin(options_.data_dir, kSetupMarkerFileName);
}

// Needs no sign-in, since the page has to ask this before it can know whether to show setup or
// login.
void Handler::ServeSession(httpx::ResponseWriter& w, httpx::Request& r) {
  base::JSONWriter json;
  json.BeginObject()
      .Field("authenticated", Authenticated(r))
      .Field("needsSetup", store_->NeedsSetup())
      .EndObject();
  WriteObject(w, 200, json.str());
}

void Handler::ServeSetup(httpx::ResponseWriter& w, httpx::Request& r) {
  if (!internal::AllowMutation(r)) return WriteCode(w, kForbidden);
  std::optional<SetupBody> body = internal::ReadBody(w, r, DecodeSetup);
  if (!body) return;
  // Whoever sets up first owns every library: from another host that takes
  // the code only someone at the server can read.
  if (store_->NeedsSetup() && !IsLoopback(PeerHost(r.RemoteAddr()))) {
    const std::string code = CurrentSetupCode(options_.data_dir);
    // The empty test must stay: a body without "setupCode" decodes to an empty string, which would
    // equal a code that could not be read.
    if (code.empty() || !internal::ConstantTimeEqual(body->setup_code, code)) {
      return WriteCode(w, kForbidden);
    }
  }
  const Credentials& creds = body->credentials;
  auto session = store_->Setup(creds.username, creds.password);
  if (!session) return WriteCode(w, AuthErrorAnswer(session.error()));
  SetSessionCookie(w, *session);
  WriteOK(w);
}

void Handler::ServeLogin(httpx::ResponseWriter& w, httpx::Request& r) {
  if (!internal::AllowMutation(r)) return WriteCode(w, kForbidden);
  std::optional<Credentials> creds = internal::ReadBody(w, r, DecodeCredentials);
  if (!creds) return;
  // The port is dropped so that the store sees the same peer when one machine reconnects from
  // another source port.
  auto session = store_->Login(PeerHost(r.RemoteAddr()), creds->username, creds->password);
  if (!session) return WriteCode(w, AuthErrorAnswer(session.error()));
  SetSessionCookie(w, *session);
  WriteOK(w);
}

void Handler::ServeLogout(httpx::ResponseWriter& w, httpx::Request& r) {
  if (!internal::AllowMutation(r)) return WriteCode(w, kForbidden);
  // The cookie is expired even when the request carried none, so logging out twice gives the same
  // answer.
  if (std::optional<std::string_view> id = CookieValue(r, kSessionCookieName)) store_->Logout(*id);
  ExpireSessionCookie(w);
  WriteOK(w);
}

void Handler::ServeOverview(httpx::ResponseWriter& w, httpx::Request& r) {
  if (!RequireAuth(w, r)) return;
  if (!options_.library) return WriteCode(w, kUnavailable);
  auto overview = options_.library->Overview();
  if (!overview) return WriteCode(w, kUnavailable);
  // The library does not supply these settings, so they are filled in from the handler's options
  // before the JSON is written.
  overview->phone_listen = options_.phone_listen;
  overview->admin_listen = options_.admin_listen;
  overview->tls = options_.tls;
  overview->cloud_binding = "unknown";
  std::string bearer;
  // Not every library source offers a token; for one that does not, the cast gives null and bearer
  // stays empty.
  if (auto* source = dynamic_cast<BearerSource*>(options_.library.get())) {
    bearer = source->Bearer();
  }
  WriteObject(w, 200, OverviewJSON(*overview, bearer));
}

void Handler::ServeDeleteJobs(httpx::ResponseWriter& w, httpx::Request& r) {
  if (!RequireAuth(w, r)) return;
  // Having no job source counts as an empty list with 200, while a source that fails gives 500.
  if (!options_.jobs) return WriteObject(w, 200, DeleteJobsJSON({}));
  auto jobs = options_.jobs->DeleteJobs();
  if (!jobs) return WriteCode(w, kUnavailable);
  WriteObject(w, 200, DeleteJobsJSON(*jobs));
}

bool Handler::Authenticated(const httpx::Request& r) {
  if (ShellAuthorized(r)) return true;
  std::optional<std::string_view> id = CookieValue(r, kSessionCookieName);
  return id && store_->Valid(*id);
}

bool Handler::ShellAuthorized(const httpx::Request& r) const {
  // With an empty shell token, a request lacking the header would compare equal, so that case is
  // ruled out first.
  return !shell_token_.empty() && IsLoopback(PeerHost(r.RemoteAddr())) &&
         internal::ConstantTimeEqual(r.Headers().Get(kShellHeader), shell_token_);
}

// Writes the 401 itself, so on false the caller must return without writing anything more.
bool Handler::RequireAuth(httpx::ResponseWriter& w, const httpx::Request& r) {
  if (Authenticated(r)) return true;
  WriteCode(w, kUnauthorized);
  return false;
}

// The origin check comes first: a request failing both checks gets 403, not 401. As with
// RequireAuth, false means the answer is already written.
bool Handler::AllowChange(httpx::ResponseWriter& w, const httpx::Request& r) {
  if (internal::AllowMutation(r)) return RequireAuth(w, r);
  WriteCode(w, kForbidden);
  return false;
}

void Handler::SetSessionCookie(httpx::ResponseWriter& w, std::string_view session_id) const {
  w.Headers().Add("Set-Cookie", SessionCookie(session_id, kSessionMaxAge, options_.tls));
}

void Handler::ExpireSessionCookie(httpx::ResponseWriter& w) const {
  // A browser replaces a cookie only when name and path agree, so removal goes through the same
  // SessionCookie that set it.
  w.Headers().Add("Set-Cookie", SessionCookie("", 0, options_.tls));
}

httpx::Handler Mount(httpx::Handler phone, httpx::Handler admin) {
  auto mux = std::make_shared<httpx::ServeMux>();
  // The pattern without a slash covers that one path and the one with it everything below, so
  // "/administrator" goes to the phone API. `admin` is copied here and moved only in its second
  // use.
  mux->Handle("/admin", admin);
  mux->Handle("/admin/", std::move(admin));
  mux->Handle("/", std::move(phone));
  // Copies of the returned handler share one mux through the captured pointer.
  return [mux](httpx::ResponseWriter& w, httpx::Request& r) { mux->Serve(w, r); };
}

}  // namespace korvalin::adminui
