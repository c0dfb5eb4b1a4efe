// Setting up a daemon that runs without the companion: GET /v1/setup, the
// cloud link by a code from the owner's phone (POST /v1/setup/claim), and
// the small page at /manage that uses them.

#include <arpa/inet.h>
#include <curl/curl.h>
#include <openssl/sha.h>

#include <mutex>

#include "internal/base/format.h"
#include "internal/base/json.h"
#include "internal/base/json_read.h"
#include "internal/base/strings.h"
#include "internal/serve/grant.h"
#include "internal/serve/serve_internal.h"
#include "internal/serve/server_internal.h"
#include "internal/serve/setup_internal.h"
#include "internal/serve/setup_page.h"

namespace korvalin::serve {
namespace {

// In bytes. It leaves ample room for escapes: a 128-byte name written wholly as six-character
// escapes takes 768.
constexpr int64_t kClaimBodyLimit = 4096;
// Bounds the whole transfer, connecting included, not each step of it.
constexpr long kClaimTimeoutMs = 10000;
constexpr size_t kMaxNameBytes = 128;
constexpr std::string_view kClaimFailed = "claim failed; check link code or retry later";
// Whatever is not listed falls back to 'none'. Inline scripts and styles are blocked as well, so
// the page has to keep them in app.js and style.css.
constexpr std::string_view kPageSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; "
    "base-uri 'none'; frame-ancestors 'none'; form-action 'none'";

}  // namespace

std::optional<ClaimBody> DecodeClaimBody(std::string_view body) {
  auto doc = base::ParseJSON(body);
  if (!doc) return std::nullopt;
  ClaimBody out;
  // A bare null counts as a body with nothing set. Its empty host and port 0 then fail CheckClaim,
  // so the caller gets that message instead of "invalid request".
  if (doc->is_null()) return out;
  if (!doc->is_object()) return std::nullopt;
  const base::JSONField fields[] = {
      {"code", &out.code},
      {"host", &out.host},
      {"port", &out.port},
      {"name", &out.name},
  };
  if (!base::ReadJSONObject(*doc, fields, {"serve.ClaimBody"}, base::UnknownKeys::kRefuse)) {
    return std::nullopt;
  }
  return out;
}

namespace {

// A literal IP address (no host name, no zone) in a private range.
bool PrivateLANAddress(const std::string& host) {
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    // The address arrives in network byte order; the shifts below need it as a host number.
    const uint32_t a = ntohl(v4.s_addr);
    // The ranges are 10/8, 172.16/12 and 192.168/16. For the middle one the top 12 bits are
    // compared: 172.20.x.x gives 172 * 16 + 1 and passes, 172.32.x.x gives 172 * 16 + 2 and fails.
    return (a >> 24) == 10 || (a >> 20) == ((172u << 4) | 1) || (a >> 16) == ((192u << 8) | 168);
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, host.c_str(), &v6) != 1) return false;
  const uint8_t* b = v6.s6_addr;
  if (IN6_IS_ADDR_V4MAPPED(&v6)) {
    return b[12] == 10 || (b[12] == 172 && (b[13] & 0xf0) == 16) || (b[12] == 192 && b[13] == 168);
  }
  // The mask drops the lowest bit, so fc and fd both pass. Link-local fe80:: and loopback ::1 do
  // not.
  return (b[0] & 0xfe) == 0xfc;
}

// Expects text already in upper case: a lower-case letter fails here. The length is counted in
// bytes.
bool ValidLinkCode(std::string_view code) {
  if (code.size() < 6 || code.size() > 16) return false;
  return std::all_of(code.begin(), code.end(),
                     [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); });
}

// Bytes outside a to z stay as they are, whatever the locale, so the length never changes and
// non-ASCII text is left for ValidLinkCode to refuse.
std::string UpperASCII(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::string SHA256Hex(std::string_view bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

// The cloud's answer body is never read.
size_t DropBody(char*, size_t, size_t, void*) { return 0; }

// Gives up on the cloud once the phone's request is gone.
int AbandonWhenGone(void* token, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // A nonzero return makes libcurl abort the transfer; PostClaim then reports a failure with no
  // status.
  return static_cast<const base::CancelToken*>(token)->IsCancelled() ? 1 : 0;
}

// The cloud's status for the claim, or an error text for the caller.
struct CloudAnswer {
  // Zero doubles as "none received", which is also what libcurl reports without a response.
  long status = 0;
  std::string_view failure;  // set when no status came back
};

CloudAnswer PostClaim(const std::string& url, const std::string& body,
                      const base::CancelToken& token) {
  static std::once_flag once;
  // Global initialisation must not run twice at once, and requests may arrive on several threads.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return {0, "claim unavailable"};
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  // A redirect is taken as the final answer, so the claim is not sent on to another address.
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  // libcurl keeps only the pointer, so the caller's string has to live until the transfer ends.
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, kClaimTimeoutMs);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // Returning 0 for a non-empty body stops the transfer at its first bytes, with a write error
  // that is expected below.
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, DropBody);
  // The progress callback is not called unless this is off.
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, AbandonWhenGone);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, const_cast<base::CancelToken*>(&token));
  const CURLcode result = curl_easy_perform(curl);
  CloudAnswer answer;
  // A write error is the unread body: the status line came back.
  if (result == CURLE_OK || result == CURLE_WRITE_ERROR) {
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answer.status);
  }
  if (answer.status == 0) answer.failure = "claim unavailable; retry later";
  // The list is not copied by libcurl, so it can be freed only after the transfer.
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return answer;
}

}  // namespace

std::optional<std::string> CheckClaim(const ClaimBody& body) {
  // Normalised before the check, so " ab12cd " is accepted and sent as "AB12CD". The host is not
  // trimmed: a blank around it makes the address invalid.
  std::string code = UpperASCII(base::TrimSpace(body.code));
  if (!PrivateLANAddress(body.host) || body.port < 1 || body.port > 65535 || !ValidLinkCode(code) ||
      body.name.size() > kMaxNameBytes) {
    return std::nullopt;
  }
  return code;
}

namespace {

// Keep in step with the choice of file in ManagementPages: a path added only here would be served
// index.html.
bool IsPagePath(std::string_view path) {
  return path == "/manage" || path == "/manage/" || path == "/manage/app.js" ||
         path == "/manage/style.css";
}

}  // namespace

// On false the 403 has already been written, so the caller must return without writing more.
bool ServerImpl::ManagementAuthorized(httpx::ResponseWriter& w, const httpx::Request& r) const {
  // Set before the token is compared, so that refusals are not cached either.
  w.Headers().Set("Cache-Control", "no-store");
  const std::string_view authorization = r.Headers().Get("Authorization");
  constexpr std::string_view kPrefix = "Bearer ";
  // The scheme is matched exactly, with its case and single space; "bearer" in lower case is
  // refused.
  if (authorization.starts_with(kPrefix) &&
      TokensEqual(authorization.substr(kPrefix.size()), token_)) {
    return true;
  }
  httpx::WriteError(w, "management token required", 403);
  return false;
}

void ServerImpl::HandleSetup(httpx::ResponseWriter& w, httpx::Request& r) {
  if (!ManagementAuthorized(w, r)) return;
  const std::vector<std::string> roots = AllowedRoots();
  base::JSONWriter json;
  json.BeginObject().Field("deviceID", device_id_).Field("version", version_);
  // An empty list is sent as null, not as [], so readers must accept both.
  if (roots.empty()) {
    json.Key("allowedRoots").Null();
  } else {
    json.Field("allowedRoots", roots);
  }
  json.Field("inbox", inbox_root_).Field("fingerprint", tls_fingerprint_).EndObject();
  EncodeJSON(w, json);
}

void ServerImpl::HandleSetupClaim(httpx::ResponseWriter& w, httpx::Request& r) {
  if (!ManagementAuthorized(w, r)) return;
  // The fingerprint is part of what the cloud is told, so a TLS request alone is not enough when
  // none is set.
  if (tls_fingerprint_.empty() || !r.TLS()) {
    httpx::WriteError(w, "HTTPS required", 403);
    return;
  }
  // Has to come before the read, which it bounds.
  r.LimitBody(kClaimBodyLimit);
  auto raw = r.ReadAll();
  std::optional<ClaimBody> body;
  if (raw) body = DecodeClaimBody(*raw);
  if (!body) {
    httpx::WriteError(w, "invalid request", 400);
    return;
  }
  const std::optional<std::string> checked = CheckClaim(*body);
  if (!checked) {
    httpx::WriteError(w, "private LAN IP, port and valid link code required", 400);
    return;
  }
  const std::string& code = *checked;
  base::JSONWriter cloud;
  // The cloud gets a hash of the access token, not the token itself. An empty name is replaced by
  // the device id.
  cloud.BeginObject()
      .Field("client_device_id", device_id_)
      .Field("code", code)
      .Field("display_name", body->name.empty() ? device_id_ : body->name)
      .Field("host", body->host)
      .Field("platform", "nas")
      .Field("port", body->port)
      .Field("tls_fingerprint", tls_fingerprint_)
      .Field("token_fingerprint", SHA256Hex(token_))
      .EndObject();
  if (!cloud.Ok()) {
    httpx::WriteError(w, "claim unavailable", 502);
    return;
  }
  // The path is joined on directly, so the base must end in a slash. r.Token() is the request's
  // cancel token, not the access token.
  const CloudAnswer answer =
      PostClaim(CloudApiBase() + "companion/link-codes/claim", cloud.str(), r.Token());
  if (!answer.failure.empty()) {
    httpx::WriteError(w, answer.failure, 502);
    return;
  }
  // Only 200 is success; even 201 or 204 ends as a 502 below.
  if (answer.status == 200) {
    base::JSONWriter json;
    json.BeginObject().Field("claimed", true).EndObject();
    EncodeJSON(w, json);
    return;
  }
  // 404, 409 and 410 are passed on. The rest become 502, so a 403 from the cloud cannot be
  // mistaken for this server's own refusal.
  const int status = static_cast<int>(answer.status);
  httpx::WriteError(w, kClaimFailed,
                    status == 404 || status == 409 || status == 410 ? status : 502);
}

// The page's paths are answered here without a token and never reach next; the setup endpoints ask
// for it themselves.
httpx::Handler ManagementPages(httpx::Handler next) {
  return [next = std::move(next)](httpx::ResponseWriter& w, httpx::Request& r) {
    const std::string& path = r.Path();
    if (!IsPagePath(path)) {
      next(w, r);
      return;
    }
    if (r.Method() != "GET" && r.Method() != "HEAD") {
      w.Headers().Set("Allow", "GET, HEAD");
      httpx::WriteError(w, "method not allowed", 405);
      return;
    }
    w.Headers().Set("Content-Security-Policy", kPageSecurityPolicy);
    w.Headers().Set("X-Content-Type-Options", "nosniff");
    w.Headers().Set("Referrer-Policy", "no-referrer");
    w.Headers().Set("Cache-Control", "no-store");
    // Stands for both /manage and /manage/; the branches below replace it for the other two paths.
    std::string_view name = "index.html";
    std::string_view bytes = ManagePageHTML();
    if (path == "/manage/app.js") {
      name = "app.js";
      bytes = ManagePageScript();
    } else if (path == "/manage/style.css") {
      name = "style.css";
      bytes = ManagePageStyle();
    }
    if (bytes.empty()) {
      httpx::WriteError(w, "asset unavailable", 500);
      return;
    }
    httpx::StringContent content(bytes);
    httpx::ServeContent(w, r, name, std::chrono::system_clock::time_point{}, content);
  };
}

httpx::Handler ServerImpl::Handler() { return ManagementPages(ApiHandler()); }

}  // namespace korvalin::serve
