// POST /v1/pair/status and POST /v1/pair: how a phone obtains its library
// token from the admin console.

#include "internal/base/json.h"
#include "internal/base/json_read.h"
#include "internal/base/log.h"
#include "internal/serve/pairing_internal.h"
#include "internal/serve/serve_internal.h"
#include "internal/serve/server_internal.h"

namespace korvalin::serve {
namespace {

constexpr int64_t kPairBodyLimit = 4096;

// HandlePair hands out a token only for one of these four results, so a result added to the
// pairing logic must be listed here too or its claims end in a 409.
bool IsPairResult(std::string_view result) {
  return result == kPairAlreadyBound || result == kPairAvailable || result == kPairLibraryTaken ||
         result == kPairAccountBoundElsewhere;
}

}  // namespace

std::optional<PairBody> DecodePairBody(std::string_view body) {
  auto doc = base::ParseJSON(body);
  if (!doc || !doc->is_object()) return std::nullopt;
  // Fields the body leaves out stay empty strings, so a caller can't tell an absent value from an
  // empty one.
  PairBody out;
  const base::JSONField fields[] = {
      {"libraryId", &out.library_id},
      {"pairingCode", &out.pairing_code},
      {"accountId", &out.account_id},
      {"accountName", &out.account_name},
  };
  if (!base::ReadJSONObject(*doc, fields, {"serve.PairBody"}, base::UnknownKeys::kRefuse)) {
    return std::nullopt;
  }
  return out;
}

// On nullopt the 400 has already been written, so the caller must return without writing anything
// more.
std::optional<PairBody> ServerImpl::ReadPairBody(httpx::ResponseWriter& w,
                                                 httpx::Request& r) const {
  // The limit has to be set before ReadAll, which would otherwise take in a body of any length
  // from a phone that holds no token yet.
  r.LimitBody(kPairBodyLimit);
  auto body = r.ReadAll();
  std::optional<PairBody> out;
  if (body) out = DecodePairBody(*body);
  if (!out) httpx::WriteError(w, "invalid request", 400);
  return out;
}

void ServerImpl::HandlePairStatus(httpx::ResponseWriter& w, httpx::Request& r) {
  if (!library_access_) {
    httpx::NotFound(w, r);
    return;
  }
  std::optional<PairBody> body = ReadPairBody(w, r);
  if (!body) return;
  auto status = library_access_->PairStatus(body->library_id, body->pairing_code, body->account_id);
  if (!status) {
    httpx::WriteError(w, "pairing invalid", 400);
    return;
  }
  base::JSONWriter json;
  json.BeginObject().Field("result", status->result).Field("deviceName", device_id_);
  // When the account is bound elsewhere the library's name is withheld, even if the lookup
  // returned one; a conflict name is still sent.
  if (!status->library_name.empty() && status->result != kPairAccountBoundElsewhere) {
    json.Field("libraryName", status->library_name);
  }
  if (!status->conflict_name.empty()) json.Field("conflictName", status->conflict_name);
  json.EndObject();
  EncodeJSON(w, json);
}

void ServerImpl::HandlePair(httpx::ResponseWriter& w, httpx::Request& r) {
  if (!library_access_) {
    httpx::NotFound(w, r);
    return;
  }
  std::optional<PairBody> body = ReadPairBody(w, r);
  if (!body) return;
  PairAnswer answer = library_access_->Pair(body->library_id, body->pairing_code, body->account_id,
                                            body->account_name);
  // Worked out before the error check because both outcomes need it: a failed claim with such a
  // result becomes a 409 that names the conflict, a successful one is logged.
  const bool takeover =
      answer.result == kPairLibraryTaken || answer.result == kPairAccountBoundElsewhere;
  if (answer.error) {
    if (takeover) {
      base::JSONWriter json;
      json.BeginObject().Field("result", answer.result).EndObject();
      WriteJSONStatus(w, 409, json);
    } else {
      // Any other failure gets the same text as in HandlePairStatus, so the phone doesn't learn
      // which field was wrong.
      httpx::WriteError(w, "pairing invalid", 400);
    }
    return;
  }
  // Even without an error, an empty token or an unlisted result ends here, so the success body
  // below never carries an empty token.
  if (answer.token.empty() || !IsPairResult(answer.result)) {
    httpx::WriteError(w, "claim failed", 409);
    return;
  }
  if (takeover) {
    // Only the library and the result are logged, not the token or the pairing code.
    base::Logf("serve: 配对接管 library={} result={}", body->library_id, answer.result);
  }
  base::JSONWriter json;
  json.BeginObject()
      .Field("token", answer.token)
      .Field("libraryId", body->library_id)
      .Field("libraryName", answer.library_name)
      .Field("deviceID", device_id_)
      .Field("tlsFingerprint", tls_fingerprint_);
  // Left out rather than sent empty, so a client must accept answers without it.
  if (!device_platform_.empty()) json.Field("devicePlatform", device_platform_);
  json.EndObject();
  EncodeJSON(w, json);
}

}  // namespace korvalin::serve
