// The /v1 request chain: method check and authentication, client and
// content tracking, the route table, and the two smallest endpoints.

#include <openssl/crypto.h>

#include <array>

#include "internal/base/json.h"
#include "internal/base/log.h"
#include "internal/base/strings.h"
#include "internal/httpx/mux.h"
#include "internal/serve/delete_jobs.h"
#include "internal/serve/deletion.h"
#include "internal/serve/maintenance.h"
#include "internal/serve/media.h"
#include "internal/serve/scope.h"
#include "internal/serve/serve_internal.h"
#include "internal/serve/server_internal.h"
#include "internal/serve/uploads.h"

namespace korvalin::serve {
namespace {

using std::string_view;

// Stands in front of the /v1 endpoints and sends each accepted request on to its handler. A
// request has its method checked against its path, then its bearer token; a library token leaves a
// scope on the request, which client tracking and the client list read back. Next the client and
// the time of a content request are noted, and the route table picks the endpoint. A quick form
// takes the same steps without waiting and declines what it cannot settle. Both forms share one
// table, built once, whose handlers hold plain pointers into the server, so the server must
// outlive them.
constexpr string_view kPairPath = "/v1/pair";
constexpr string_view kPairStatusPath = "/v1/pair/status";
// Used by the guard's timing check as well as by the route table, so a changed path moves in both
// places at once.
constexpr string_view kContentIndexPath = "/v1/content-index";
constexpr string_view kContentDeltaPath = "/v1/content-index/delta";

// Exact paths that take POST alone.
constexpr std::array<string_view, 11> kPostOnly = {
    "/v1/scan",
    "/v1/scan-cancel",
    "/v1/delete-assets",
    "/v1/delete-verified-assets",
    "/v1/delete-verified-asset-groups",
    "/v1/delete-duplicate-copy",
    "/v1/delete-duplicate-copies",
    "/v1/verify-assets",
    "/v1/setup/claim",
    kPairPath,
    kPairStatusPath,
};

// The endpoint list of GET /; shown to phones and people as is.
constexpr std::array<string_view, 24> kEndpoints = {
    "GET /v1/health",
    "GET /v1/clients（近期手机会话；需 X-Korvalin-Client-Id）",
    "GET /v1/manifest",
    "GET /v1/thumbnails/{fileId}",
    "GET /v1/content-index（游标分页；?since=<generation> 增量）",
    "GET /v1/content-index/delta（增量差异：?since=<generation>；回 upserts/removals，reset=1 "
    "时改走整份）",
    "GET /v1/perceptual-index（近似同图指纹，仅供展示折叠；?since=<generation>&scope=<指纹>）",
    "GET /v1/scan-status（整理进度；App 据此显示进度条）",
    "GET /v1/roots（当前扫描根；Mac 壳对照已添加目录）",
    "POST /v1/scan（触发一轮对账扫描；可选 path 只扫一目录）",
    "POST /v1/scan-cancel（取消整理；可选 path 只停一目录）",
    "GET /v1/people（设备内人脸簇；P1）",
    "GET /v1/verify-asset（删除前复验；?fileId=&revision=&sha256=）",
    "POST /v1/verify-assets（批量复验；body {items:[{fileId,revision,sha256}]}，逐项按 index "
    "回报）",
    "GET /v1/storage（剩余空间；上传前预检）",
    "GET /v1/has-content（?sha256= 内容是否已在库中）",
    "PUT /v1/upload/{sha256}（上传；?device=&date=&filename=）",
    "PUT "
    "/v1/companion-member/"
    "{stillFileId}（在既有静帧所在目录补实况动态轨；?filename=&sha256=（须同基名"
    "））",
    "GET /v1/originals/{fileId}（支持 Range）",
    "DELETE /v1/assets/{fileId}",
    "POST /v1/delete-assets（批量删除；一次事务）",
    "POST /v1/delete-duplicate-copies（批量删除重复副本；一次事务，body {pairs:[{keep,remove}]}）",
    "GET /v1/delete-jobs（列出本调用方的删除作业；?state=active 只回在途）",
    "POST /v1/delete-jobs/{id}/cancel（停止尚未开始的删除；已发出的一对仍删完）",
};

constexpr string_view kRootNote =
    "所有端点均需 Authorization: Bearer <令牌>；浏览器地址栏无法带该请求头，请用 curl 或 App。";

// Features phones switch on by name; the order is part of the answer.
constexpr std::array<string_view, 12> kCapabilities = {
    "duplicate-cleanup-scoped",
    "duplicate-cleanup-live-keeper",
    "duplicate-cleanup-paired-still-keeper",
    "delete-jobs",
    "perceptual-index",
    "image-renditions",
    "suspected-duplicate-display",
    "verified-asset-delete",
    "video-content-digest",
    "verified-asset-group-delete",
    "trash-delete",
    "capture-claim",
};

// An index request whose authorisation takes at least this long, measured on the steady clock,
// gets a log line.
constexpr auto kSlowIndexAuth = std::chrono::seconds(1);
// quietFor's answer before any content request: effectively forever.
constexpr int64_t kForeverNanos = (int64_t{1} << 62) - 1;
// How finely the last content request's time is kept.
constexpr int64_t kContentNoteResolutionNanos = 1'000'000;

// Looks at the two ends of the path and not at the job id between them. The general
// /v1/delete-jobs/ prefix matches these paths too, so callers must ask this first.
bool IsDeleteJobCancel(string_view path) {
  return path.starts_with("/v1/delete-jobs/") && path.ends_with("/cancel");
}

// Whole-path comparison: "/v1/pair/status/" with its trailing slash is not a pairing path and
// needs a credential like other paths.
bool IsPairingPath(string_view path) { return path == kPairPath || path == kPairStatusPath; }

// Exact match, so "/v1/scan/" is not POST-only and falls to the default methods GET and HEAD.
bool IsPostOnly(string_view path) {
  return std::find(kPostOnly.begin(), kPostOnly.end(), path) != kPostOnly.end();
}

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Nanoseconds since the epoch as a plain integer, the form the atomic last_content_at_ holds.
int64_t UnixNanos(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// Writes one key with an array value, so the caller must have an object open. The strings keep the
// order of the span, and an empty span gives [].
void WriteStrings(base::JSONWriter& json, string_view key, std::span<const string_view> values) {
  json.Key(key).BeginArray();
  for (string_view value : values) json.String(value);
  json.EndArray();
}

}  // namespace

// Decides from the raw path, before the route table has cleaned it or found a handler; an unknown
// path therefore passes with GET or HEAD and gets its 404 later. Methods are compared
// case-sensitively, so "get" is refused.
bool MethodAllowed(string_view method, string_view path) {
  auto is = [&](std::initializer_list<string_view> allowed) {
    return std::find(allowed.begin(), allowed.end(), method) != allowed.end();
  };
  if (path.starts_with("/v1/assets/")) return is({"DELETE"});
  if (path.starts_with("/v1/upload/")) return is({"PUT"});
  if (path.starts_with("/v1/companion-member/")) return is({"PUT"});
  if (path.starts_with("/v1/capture-claim/")) return is({"PUT", "POST"});
  // Must stay ahead of the /v1/delete-jobs/ prefix below. For POST /v1/delete-jobs/abc/cancel that
  // prefix would match first and allow GET and HEAD alone, and no job could be cancelled.
  if (IsDeleteJobCancel(path)) return is({"POST", "GET", "HEAD"});
  if (path.starts_with("/v1/delete-jobs/")) return is({"GET", "HEAD"});
  if (path == "/v1/delete-jobs") return is({"GET", "HEAD", "POST"});
  if (IsPostOnly(path)) return is({"POST"});
  return is({"GET", "HEAD"});
}

// Value of the Allow header that Guard sends with a 405. A path that matches no rule gets the
// default pair, as "/v1/delete-jobs/abc" does.
string_view AllowHeader(string_view path) {
  if (path.starts_with("/v1/assets/")) return "DELETE";
  if (path.starts_with("/v1/upload/") || path.starts_with("/v1/companion-member/")) return "PUT";
  if (path.starts_with("/v1/capture-claim/")) return "PUT, POST";
  if (IsDeleteJobCancel(path) || IsPostOnly(path)) return "POST";
  if (path == "/v1/delete-jobs") return "GET, POST";
  return "GET, HEAD";
}

// Takes what follows "Bearer ", whose seven characters match in either case. Nothing is trimmed:
// "Bearer  abc" with two blanks gives " abc", which then fails the token comparison. A header of
// seven characters or fewer has no token and gives an empty view. The result points into the
// caller's string and must not outlive it.
string_view BearerToken(string_view authorization) {
  if (authorization.size() <= 7 || !base::AsciiEqualFold(authorization.substr(0, 7), "Bearer "))
    return {};
  return authorization.substr(7);
}

// Paths that restart the quiet time reported by QuietFor. The content-index path is compared
// whole, so its /delta child does not count.
bool ContentPath(string_view path) {
  return path == "/v1/manifest" || path == kContentIndexPath || path == "/v1/people" ||
         path.starts_with("/v1/thumbnails/") || path.starts_with("/v1/originals/") ||
         path.starts_with("/v1/renditions/");
}

// Lets a request id into the log only as exactly 32 hex digits, in either case. Other values, an
// absent header among them, become "-", so the log line keeps its shape whatever the phone sent.
string_view ContentIndexRequestID(string_view header) {
  if (header.size() != 32 || !std::all_of(header.begin(), header.end(), IsHex)) return "-";
  return header;
}

// The sizes must be compared first, since CRYPTO_memcmp reads a.size() bytes from both sides. Its
// running time depends on that length and not on where the bytes differ, which == would not
// promise.
bool TokensEqual(string_view a, string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Answers 200 with the finished JSON and returns the result of the write. When the writer holds a
// value JSON cannot express, such as NaN, no body is written: the headers are set, the fault is
// logged and the caller gets an error. No status is set in that case, so a caller can still see
// that nothing went out.
base::Result<void> EncodeJSONReporting(httpx::ResponseWriter& w, const base::JSONWriter& json) {
  if (!json.Ok()) {
    w.Headers().Set("Content-Type", "application/json; charset=utf-8");
    w.Headers().Set("Cache-Control", "no-store");
    base::LogLine("json answer not written: json: unsupported value");
    return base::Fail("json: unsupported value");
  }
  return httpx::WriteJSON(w, 200, json.str());
}

void EncodeJSON(httpx::ResponseWriter& w, const base::JSONWriter& json) {
  // Logged above when the value was at fault; a client gone mid-answer has
  // its connection closed by the server.
  (void)EncodeJSONReporting(w, json);
}

// Like EncodeJSON but with the caller's status. An unusable writer still sends that status, with
// an empty body and without a log line.
void WriteJSONStatus(httpx::ResponseWriter& w, int status, const base::JSONWriter& json) {
  if (!json.Ok()) {
    w.Headers().Set("Content-Type", "application/json; charset=utf-8");
    w.Headers().Set("Cache-Control", "no-store");
    w.WriteHeader(status);
    return;
  }
  // A client gone mid-answer: its connection is closed by the server.
  (void)httpx::WriteJSON(w, status, json.str());
}

// A yes or no on the header alone: the service token, then the grant tokens. It neither asks
// library_access_ nor attaches a scope, so it does not replace Authorize for requests that may
// carry a library token.
bool ServerImpl::TokenMatches(string_view authorization) const {
  if (authorization.size() <= 7 || !base::AsciiEqualFold(authorization.substr(0, 7), "Bearer ")) {
    return false;
  }
  std::string_view rest = authorization.substr(7);
  if (rest.size() == token_.size()) {
    if (TokensEqual(rest, token_)) return true;
  }
  return grants_->Accepts(std::string(rest));
}

// Tries the service token, then the library tokens, then the grant tokens, and stops at the first
// that matches. A library match also stores its scope on the request, so this must run before
// anything that calls LibraryScopeFrom. With may_wait false, kNeedsWait means "undecided here":
// the caller must repeat the check with may_wait true and must not treat it as a refusal.
ServerImpl::Authorization ServerImpl::Authorize(httpx::Request& r, bool may_wait) {
  // Credentials come from the Authorization header only, never the query.
  const string_view token = BearerToken(r.Headers().Get("Authorization"));
  // A missing header, another scheme and "Bearer " with nothing after it all end here, before any
  // token store is asked.
  if (token.empty()) return Authorization::kRefused;
  // The service token first: it carries no library, and telling it takes
  // nothing but this comparison.
  if (TokensEqual(token, token_)) return Authorization::kAllowed;
  // library_access_ may be unset, in which case library tokens are not known at all. A view that
  // answers "not a library" skips the file lookup and goes on to the grants.
  if (library_access_) {
    // The console's view in memory; only when it cannot tell does a
    // request read its files (and only a request that may wait).
    TokenView view = library_access_->TryTokenView(token);
    if (view.known == TokenView::Known::kLibrary) {
      ApplyTokenView(r, std::move(view));
      return Authorization::kAllowed;
    }
    if (view.known == TokenView::Known::kUnknown) {
      if (!may_wait) return Authorization::kNeedsWait;
      // A lookup that finds no library is not yet a refusal: control falls through to the grant
      // tokens below.
      if (ApplyLibraryScope(r, library_access_.get(), token)) return Authorization::kAllowed;
    }
  }
  if (may_wait) {
    return grants_->Accepts(std::string(token)) ? Authorization::kAllowed : Authorization::kRefused;
  }
  // The non-waiting form looks up only tokens with the grant prefix. Others are left to the
  // waiting form, where Accepts decides on the whole token.
  if (!token.starts_with(kGrantPrefix)) return Authorization::kNeedsWait;
  const std::optional<bool> granted = grants_->TryAccepts(std::string(token));
  if (!granted) return Authorization::kNeedsWait;
  // Even a plain "no" is reported as kNeedsWait, so that the refusal is decided and written in one
  // place, by the waiting chain.
  return *granted ? Authorization::kAllowed : Authorization::kNeedsWait;
}

// Wraps next so that it runs only for a permitted method and an accepted credential. The method
// comes first: POST /v1/manifest without a token gets 405, not 401. The returned handler keeps
// this, so it must not be called once the server is gone.
httpx::Handler ServerImpl::Guard(httpx::Handler next) {
  return [this, next = std::move(next)](httpx::ResponseWriter& w, httpx::Request& r) {
    const std::string& path = r.Path();
    if (!MethodAllowed(r.Method(), path)) {
      w.Headers().Set("Allow", AllowHeader(path));
      httpx::WriteError(w, "方法不允许", 405);
      return;
    }
    // Pairing skips the credential but not the method check above. Authorize is not run, so a
    // token sent along leaves no scope on the request.
    if (IsPairingPath(path)) {
      next(w, r);
      return;
    }
    bool index = path == kContentIndexPath || path == kContentDeltaPath;
    // Taken right before Authorize, so the measured time covers token lookups alone and not the
    // endpoint's own work. A refused request returns before the log line below.
    auto started = clock_.Steady();
    if (Authorize(r, /*may_wait=*/true) != Authorization::kAllowed) {
      w.Headers().Set("WWW-Authenticate", R"(Bearer realm="korvalind")");
      httpx::WriteError(w, "未授权", 401);
      return;
    }
    if (index) {
      auto elapsed = clock_.Steady() - started;
      if (elapsed >= kSlowIndexAuth) {
        base::Logf("[COMPANION-INDEX] auth scope request={} ms={}",
                   ContentIndexRequestID(r.Headers().Get("X-Korvalin-Index-Request")),
                   std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
      }
    }
    next(w, r);
  };
}

// Needs the scope that Authorize left on the request; without one the client is recorded with an
// empty library id. The stamp holds both clocks: the steady one serves the window in
// HandleClients, the wall one is shown as lastSeenAt.
void ServerImpl::TouchClient(const httpx::Request& r) {
  const LibraryScope* scope = LibraryScopeFrom(r);
  clients_.Touch(r.Headers().Get("X-Korvalin-Client-Id"), r.Headers().Get("X-Korvalin-Client-Name"),
                 r.Headers().Get("X-Korvalin-Client-Platform"), r.RemoteAddr(),
                 scope != nullptr ? string_view(scope->library_id) : string_view(),
                 ClientStamp{clock_.Now(), clock_.Steady()});
}

// Must sit inside Guard, since the library id comes from the scope set there. A request without a
// client id passes through unrecorded.
httpx::Handler ServerImpl::TrackClients(httpx::Handler next) {
  return [this, next = std::move(next)](httpx::ResponseWriter& w, httpx::Request& r) {
    if (r.Headers().Get("X-Korvalin-Client-Id").empty()) {
      next(w, r);
      return;
    }
    // Pairing needs no credential, so only a pairing that succeeded may
    // show a phone to the owner.
    if (IsPairingPath(r.Path())) {
      next(w, r);
      // The status is known only after next has run. Zero means the handler set none, and it
      // counts as success just as 200 does.
      if (w.Status() == 200 || w.Status() == 0) TouchClient(r);
      return;
    }
    // Recorded before the endpoint runs, so a phone that asks for /v1/clients already finds itself
    // in the answer.
    TouchClient(r);
    next(w, r);
  };
}

void ServerImpl::NoteContentRequest() {
  // Every I/O thread notes its requests here: the shared line is written
  // only when the time moved on by more than the note's resolution, or back.
  const int64_t now = UnixNanos(clock_.Now());
  // Relaxed order is enough because the number stands alone and no other data is published through
  // it. Two threads may both store, and either value is recent enough.
  const int64_t last = last_content_at_.load(std::memory_order_relaxed);
  // Zero stands for "no content request yet" and is always replaced. With a note at 5,000,000 ns,
  // a request at 5,900,000 is skipped and one at 6,000,000 is stored; a clock set back gives now <
  // last and is stored too.
  if (last != 0 && now >= last && now - last < kContentNoteResolutionNanos) return;
  last_content_at_.store(now, std::memory_order_relaxed);
}

// Notes the request before the endpoint runs, so a thumbnail that turns out to be missing still
// counts as activity.
httpx::Handler ServerImpl::TrackContent(httpx::Handler next) {
  return [this, next = std::move(next)](httpx::ResponseWriter& w, httpx::Request& r) {
    if (ContentPath(r.Path())) NoteContentRequest();
    next(w, r);
  };
}

// Time since the last noted content request. The note may lag the latest request by just under a
// millisecond, so the result can be that much too long. Without a note it is about 146 years,
// which exceeds sensible idle limits without a special case for callers.
std::chrono::nanoseconds ServerImpl::QuietFor(std::chrono::system_clock::time_point now) const {
  int64_t last = last_content_at_.load(std::memory_order_relaxed);
  if (last == 0) return std::chrono::nanoseconds(kForeverNanos);
  return std::chrono::nanoseconds(UnixNanos(now) - last);
}

// Both chain forms come through here and get the same table. Whichever is asked for first builds
// it, and call_once makes a concurrent caller wait until it is ready.
std::shared_ptr<httpx::ServeMux> ServerImpl::Routes() {
  std::call_once(routes_once_, [this] { routes_ = BuildRoutes(); });
  return routes_;
}

// The lambdas copy the raw pointers held now by deletions_, delete_jobs_, backups_, media_ and
// maintenance_. These must be set before the first Routes() call and not be replaced later, or the
// handlers would keep the old pointers.
std::shared_ptr<httpx::ServeMux> ServerImpl::BuildRoutes() {
  // Further endpoints join this table as they are built.
  auto mux = std::make_shared<httpx::ServeMux>();
  // "/" also catches paths no other pattern claims, which is why HandleRoot checks for the exact
  // path.
  mux->Handle("/", [this](httpx::ResponseWriter& w, httpx::Request& r) { HandleRoot(w, r); });
  mux->Handle("/v1/health",
              [this](httpx::ResponseWriter& w, httpx::Request& r) { HandleHealth(w, r); });
  mux->Handle("/v1/clients",
              [this](httpx::ResponseWriter& w, httpx::Request& r) { HandleClients(w, r); });
  mux->Handle("/v1/manifest",
              [this](httpx::ResponseWriter& w, httpx::Request& r) { HandleManifest(w, r); });
  mux->Handle(std::string(kContentIndexPath),
              [this](httpx::ResponseWriter& w, httpx::Request& r) { HandleContentIndex(w, r); });
  mux->Handle(std::string(kContentDeltaPath), [this](httpx::ResponseWriter& w, httpx::Request& r) {
    HandleContentIndexDelta(w, r);
  });
  mux->Handle("/v1/people",
              [this](httpx::ResponseWriter& w, httpx::Request& r) { HandlePeople(w, r); });
  mux->Handle("/v1/perceptual-index",
              [this](httpx::ResponseWriter& w, httpx::Request& r) { HandlePerceptualIndex(w, r); });
  mux->Handle("/v1/setup",
              [this](httpx::ResponseWriter& w, httpx::Request& r) { HandleSetup(w, r); });
  mux->Handle("/v1/setup/claim",
              [this](httpx::ResponseWriter& w, httpx::Request& r) { HandleSetupClaim(w, r); });
  mux->Handle(std::string(kPairStatusPath),
              [this](httpx::ResponseWriter& w, httpx::Request& r) { HandlePairStatus(w, r); });
  mux->Handle(std::string(kPairPath),
              [this](httpx::ResponseWriter& w, httpx::Request& r) { HandlePair(w, r); });
  mux->Handle("/v1/verify-asset", [this](httpx::ResponseWriter& w, httpx::Request& r) {
    HandleVerifyAsset(*this, w, r);
  });
  mux->Handle("/v1/verify-assets", [this](httpx::ResponseWriter& w, httpx::Request& r) {
    HandleVerifyAssets(*this, w, r);
  });
  Deletions* deletions = deletions_.get();
  mux->Handle("/v1/assets/", [deletions](httpx::ResponseWriter& w, httpx::Request& r) {
    deletions->HandleDeleteAsset(w, r);
  });
  mux->Handle("/v1/delete-verified-assets",
              [deletions](httpx::ResponseWriter& w, httpx::Request& r) {
                deletions->HandleVerifiedDeleteAssets(w, r);
              });
  mux->Handle("/v1/delete-verified-asset-groups",
              [deletions](httpx::ResponseWriter& w, httpx::Request& r) {
                deletions->HandleVerifiedDeleteAssetGroups(w, r);
              });
  mux->Handle("/v1/delete-assets", [deletions](httpx::ResponseWriter& w, httpx::Request& r) {
    deletions->HandleBulkDeleteAssets(w, r);
  });
  mux->Handle("/v1/delete-duplicate-copy",
              [deletions](httpx::ResponseWriter& w, httpx::Request& r) {
                deletions->HandleDuplicateDelete(w, r);
              });
  mux->Handle("/v1/delete-duplicate-copies",
              [deletions](httpx::ResponseWriter& w, httpx::Request& r) {
                deletions->HandleDuplicateDeleteBatch(w, r);
              });
  DeleteJobs* jobs = delete_jobs_.get();
  // The bare path serves the list and new jobs, the one with the slash everything below it; one
  // handler tells them apart.
  for (const char* pattern : {"/v1/delete-jobs", "/v1/delete-jobs/"}) {
    mux->Handle(pattern,
                [jobs](httpx::ResponseWriter& w, httpx::Request& r) { jobs->Handle(w, r); });
  }
  Backups* backups = backups_.get();
  mux->Handle("/v1/upload/", [backups](httpx::ResponseWriter& w, httpx::Request& r) {
    backups->HandleUpload(w, r);
  });
  mux->Handle("/v1/capture-claim/", [backups](httpx::ResponseWriter& w, httpx::Request& r) {
    backups->HandleCaptureClaim(w, r);
  });
  mux->Handle("/v1/has-content", [backups](httpx::ResponseWriter& w, httpx::Request& r) {
    backups->HandleHasContent(w, r);
  });
  mux->Handle("/v1/storage", [backups](httpx::ResponseWriter& w, httpx::Request& r) {
    backups->HandleStorage(w, r);
  });
  mux->Handle("/v1/companion-member/", [backups](httpx::ResponseWriter& w, httpx::Request& r) {
    backups->HandleCompanionMember(w, r);
  });
  Media* media = media_.get();
  mux->Handle("/v1/thumbnails/", [media](httpx::ResponseWriter& w, httpx::Request& r) {
    media->HandleThumbnail(w, r);
  });
  mux->Handle("/v1/originals/", [media](httpx::ResponseWriter& w, httpx::Request& r) {
    media->HandleOriginal(w, r);
  });
  // A quick form returns false when it cannot answer at once, and the request then takes the
  // ordinary handler. Each quick pattern therefore needs its Handle entry as well.
  mux->HandleQuick("/v1/thumbnails/", [media](httpx::ResponseWriter& w, httpx::Request& r) {
    return media->QuickThumbnail(w, r);
  });
  mux->HandleQuick("/v1/originals/", [media](httpx::ResponseWriter& w, httpx::Request& r) {
    return media->QuickOriginal(w, r);
  });
  // From memory alone: answered on the connection's own thread.
  mux->HandleQuick("/v1/health", [this](httpx::ResponseWriter& w, httpx::Request& r) {
    HandleHealth(w, r);
    return true;
  });
  mux->Handle("/v1/renditions/", [media](httpx::ResponseWriter& w, httpx::Request& r) {
    media->HandleRendition(w, r);
  });
  Maintenance* maintenance = maintenance_.get();
  mux->Handle("/v1/scan", [maintenance](httpx::ResponseWriter& w, httpx::Request& r) {
    maintenance->HandleScanTrigger(w, r);
  });
  mux->Handle("/v1/scan-cancel", [maintenance](httpx::ResponseWriter& w, httpx::Request& r) {
    maintenance->HandleScanCancel(w, r);
  });
  mux->Handle("/v1/roots", [maintenance](httpx::ResponseWriter& w, httpx::Request& r) {
    maintenance->HandleScanRoots(w, r);
  });
  mux->Handle("/v1/scan-status", [maintenance](httpx::ResponseWriter& w, httpx::Request& r) {
    maintenance->HandleScanStatus(w, r);
  });
  mux->Handle("/v1/face-status",
              [this](httpx::ResponseWriter& w, httpx::Request& r) { HandleFaceStatus(w, r); });
  return mux;
}

// Guard is outermost, so a refused request neither shows up as a client nor moves the quiet time.
// The lambda shares ownership of the mux and keeps the table alive.
httpx::Handler ServerImpl::ApiHandler() {
  httpx::Handler routes = [mux = Routes()](httpx::ResponseWriter& w, httpx::Request& r) {
    mux->Serve(w, r);
  };
  return Guard(TrackClients(TrackContent(std::move(routes))));
}

httpx::QuickHandler ServerImpl::ApiQuickHandler() {
  // The chain of ApiHandler, step for step, for the routes with a quick
  // form; anything it cannot settle without waiting goes to ApiHandler
  // before a byte is written. Refusals (405, 401) are left to it too.
  return [this, mux = Routes()](httpx::ResponseWriter& w, httpx::Request& r) {
    const std::string& path = r.Path();
    // Pairing is left out because its client may be recorded only after the status is known,
    // whereas the steps below record before the answer goes out.
    if (!MethodAllowed(r.Method(), path) || IsPairingPath(path)) return false;
    if (Authorize(r, /*may_wait=*/false) != Authorization::kAllowed) return false;
    // Comes before the notes below: a declined request runs through ApiHandler afterwards, and
    // noting it here as well would record it twice.
    if (!mux->ServeQuick(w, r)) return false;
    // What TrackClients and TrackContent do, once the answer is settled and
    // before it goes out.
    if (!r.Headers().Get("X-Korvalin-Client-Id").empty()) TouchClient(r);
    if (ContentPath(path)) NoteContentRequest();
    return true;
  };
}

void ServerImpl::HandleRoot(httpx::ResponseWriter& w, httpx::Request& r) const {
  // Reached for unrouted paths too. They pass Guard first, so an unknown path without a credential
  // answers 401 and not 404.
  if (r.Path() != "/") {
    httpx::NotFound(w, r);
    return;
  }
  base::JSONWriter json;
  // The writer emits keys in call order, and the answer's keys are in byte order: deviceID,
  // endpoints, note, service, version. A new field has to be slotted in accordingly.
  json.BeginObject().Field("deviceID", device_id_);
  WriteStrings(json, "endpoints", kEndpoints);
  json.Field("note", kRootNote).Field("service", "korvalind").Field("version", version_);
  json.EndObject();
  EncodeJSON(w, json);
}

base::JSONWriter ServerImpl::HealthJSON() const {
  base::JSONWriter json;
  json.BeginObject();
  WriteStrings(json, "capabilities", kCapabilities);
  json.Field("deviceID", device_id_);
  // Left out altogether when empty, so a phone sees either a real platform or no key. Its place
  // between deviceID and status keeps the keys in byte order.
  if (!device_platform_.empty()) json.Field("devicePlatform", device_platform_);
  json.Field("status", "ok").Field("version", version_).EndObject();
  return json;
}

// Also runs as a quick handler on the connection's own thread, so nothing in here may block. The
// prepared text is used when there is one; otherwise the same JSON is built for this request.
void ServerImpl::HandleHealth(httpx::ResponseWriter& w, httpx::Request&) const {
  if (health_json_) {
    // A client gone mid-answer: its connection is closed by the server.
    (void)httpx::WriteJSON(w, 200, *health_json_);
    return;
  }
  EncodeJSON(w, HealthJSON());
}

// Lists the clients seen within kClientWindow. The window is measured on the steady clock, so
// setting the wall clock does not drop or revive a phone. A request without a library scope sees
// the whole list.
void ServerImpl::HandleClients(httpx::ResponseWriter& w, httpx::Request& r) {
  std::vector<ClientPeer> peers = clients_.List(clock_.Steady(), kClientWindow);
  if (const LibraryScope* scope = LibraryScopeFrom(r)) {
    // A library token sees at most its own phone, recorded under its library.
    std::string own = NormalizeClientID(r.Headers().Get("X-Korvalin-Client-Id"));
    // Both must match: the same client id recorded under another library, or with none, stays
    // hidden. A request without a client id normally ends up with an empty list.
    std::erase_if(peers, [&](const ClientPeer& peer) {
      return peer.id != own || peer.library_id != scope->library_id;
    });
  }
  base::JSONWriter json;
  json.BeginObject().Key("clients").BeginArray();
  for (const ClientPeer& peer : peers) {
    json.BeginObject().Field("id", peer.id).Field("name", peer.name);
    // Empty platform and library id are omitted rather than sent as "". With no peers at all the
    // answer is still {"clients":[]}.
    if (!peer.platform.empty()) json.Field("platform", peer.platform);
    json.Field("remoteAddr", peer.remote_addr);
    if (!peer.library_id.empty()) json.Field("libraryId", peer.library_id);
    json.Field("lastSeenAt", base::UnixSeconds(peer.last_seen.wall)).EndObject();
  }
  json.EndArray().EndObject();
  EncodeJSON(w, json);
}

}  // namespace korvalin::serve
