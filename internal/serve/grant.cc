/*
 * Grant tokens are checked by posting them, with a fingerprint of the service token, to the cloud
 * and looking only at the HTTP status. Both acceptances and refusals go into a map guarded by a
 * mutex, and the blocking and non-blocking checks read the same entries. Only the blocking check
 * asks the cloud and stores what it learns.
 */
#include "internal/serve/grant.h"

#include <curl/curl.h>
#include <openssl/sha.h>
#include <stdlib.h>

#include "internal/base/format.h"
#include "internal/base/json.h"
#include "internal/base/strings.h"

#ifndef KORVALIN_DEFAULT_API_BASE
#error "KORVALIN_DEFAULT_API_BASE must be set by the build"
#endif

namespace korvalin::serve {
namespace {

constexpr auto kCacheFor = std::chrono::seconds(120);
constexpr long kExchangeTimeoutMs = 3000;
// A threshold for sweeping, not a cap: entries that are still valid survive the sweep, so the map
// can grow past it.
constexpr size_t kCacheSweepAbove = 256;

std::string SHA256Hex(std::string_view bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

// The cloud's body is never read: the first bytes of it end the exchange.
size_t StopAtBody(char*, size_t, size_t, void*) { return 0; }

// libcurl's global set-up has to come before any handle is used, and `call_once` keeps several
// GrantAuth objects from repeating it.
void InitCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

std::string CloudApiBase() {
  const char* env = ::getenv("KORVALIN_API_BASE");
  std::string base(base::TrimSpace(env != nullptr ? env : ""));
  if (base.empty()) base = KORVALIN_DEFAULT_API_BASE;
  if (!base.ends_with('/')) base += '/';
  return base;
}

// The base URL is read from the environment once, here; later changes to the variable do not
// affect this object.
GrantAuth::GrantAuth(std::string_view service_token, base::Clock& clock)
    : api_base_(CloudApiBase()), token_fp_(SHA256Hex(service_token)), clock_(clock) {
  InitCurlOnce();
}

bool GrantAuth::Accepts(const std::string& token) {
  if (token.size() < kGrantPrefix.size() || !token.starts_with(kGrantPrefix)) return false;
  const auto now = clock_.Steady();
  {
    std::lock_guard lock(mu_);
    auto it = cache_.find(token);
    if (it != cache_.end() && now < it->second.expires_at) return it->second.ok;
  }
  const bool ok = Introspect(token);
  std::lock_guard lock(mu_);
  // The lifetime counts from before the exchange, so an answer that took 3 s is kept for another
  // 117 s. Refusals caused by a time-out or a failed connection are stored like any other.
  cache_.insert_or_assign(token, Entry{ok, now + kCacheFor});
  if (cache_.size() > kCacheSweepAbove) {
    // An entry that expires exactly now outlives this sweep, but the lookups require `now <
    // expires_at` and so ignore it.
    std::erase_if(cache_, [&](const auto& entry) { return entry.second.expires_at < now; });
  }
  return ok;
}

std::optional<bool> GrantAuth::TryAccepts(const std::string& token) {
  if (token.size() < kGrantPrefix.size() || !token.starts_with(kGrantPrefix)) return false;
  const auto now = clock_.Steady();
  std::lock_guard lock(mu_);
  auto it = cache_.find(token);
  if (it != cache_.end() && now < it->second.expires_at) return it->second.ok;
  return std::nullopt;
}

bool GrantAuth::Introspect(std::string_view token) const {
  base::JSONWriter body;
  body.BeginObject().Field("grant_token", token).Field("token_fingerprint", token_fp_).EndObject();
  if (!body.Ok()) return false;
  const std::string url = api_base_ + "companion/grants/introspect";

  CURL* curl = curl_easy_init();
  if (curl == nullptr) return false;
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // Only the web: a base URL can never make the daemon read a file or
  // speak another protocol.
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  // libcurl keeps this pointer instead of copying the text, so `body` must stay alive and
  // unchanged until the transfer ends.
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.str().c_str());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.str().size()));
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, kExchangeTimeoutMs);
  // Keeps libcurl from using signals for its time-outs, which would be unsuitable in a process
  // with several threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, StopAtBody);
  long status = 0;
  const CURLcode result = curl_easy_perform(curl);
  // StopAtBody takes no bytes, so a reply with a body ends in CURLE_WRITE_ERROR even though its
  // status has arrived. A reply without a body ends in CURLE_OK; other results mean no usable
  // answer.
  const bool sent = result == CURLE_OK || result == CURLE_WRITE_ERROR;
  if (sent) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return sent && status == 200;
}

}  // namespace korvalin::serve
