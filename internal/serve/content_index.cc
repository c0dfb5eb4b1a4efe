// GET /v1/content-index and GET /v1/content-index/delta: the phone's copy of
// the library's content, read page by page or brought up to date from the
// generation it already has.

#include "internal/serve/content_index.h"

#include <algorithm>
#include <charconv>
#include <map>

#include "internal/base/json.h"
#include "internal/base/log.h"
#include "internal/serve/encoding.h"
#include "internal/serve/scope.h"
#include "internal/serve/serve_internal.h"
#include "internal/serve/server_internal.h"
#include "internal/state/store.h"

namespace korvalin::serve {

using namespace std::literals;

// A hit needs the same snapshot object and an equal key. On a miss `build` runs between two
// separate locked sections, so two threads can build the same list at once; both get a usable
// view, and the one that finishes last is the one kept.
ContentView ContentViewCache::Get(const std::shared_ptr<const Catalog>& catalog,
                                  std::string_view key, const std::function<ContentView()>& build) {
  {
    std::lock_guard lock(mu_);
    // The weak pointer is locked before comparing, so a snapshot that has already been freed
    // cannot match a new one that happens to reuse its address.
    if (catalog_.lock() == catalog) {
      auto it = std::find_if(entries_.begin(), entries_.end(),
                             [&](const Entry& entry) { return entry.key == key; });
      if (it != entries_.end()) {
        // The hit is taken out and put back at the end, which keeps the vector ordered from least
        // to most recently used. The eviction below relies on that order.
        Entry found = std::move(*it);
        entries_.erase(it);
        entries_.push_back(found);
        return ContentView(catalog, std::move(found.positions));
      }
    }
  }
  ContentView view = build();
  std::lock_guard lock(mu_);
  // Counts each finished build, including a whole view that is not stored and a duplicate made by
  // a concurrent miss.
  ++builds_;
  // The snapshot's own list costs nothing and would keep the snapshot alive.
  if (view.Whole()) return view;
  // Looked up afresh, since another thread may have switched the cache to a different snapshot
  // while `build` ran without the lock.
  const std::shared_ptr<const Catalog> held = catalog_.lock();
  if (held != catalog) {
    // Only the newest snapshot is worth keeping lists for; an older one
    // asked late does not push the newer lists out.
    if (held && held->generation > catalog->generation) return view;
    // The lists are positions within one snapshot, so none of them may survive the switch to
    // another.
    entries_.clear();
    catalog_ = catalog;
  }
  // A concurrent miss may have stored this key in the meantime. Removing it first keeps keys
  // unique, so no slot is spent on a duplicate.
  std::erase_if(entries_, [&](const Entry& entry) { return entry.key == key; });
  entries_.push_back({std::string(key), view.Positions()});
  // One entry is added at a time, so dropping one is enough: the 17th pushes out the front, which
  // is the least recently used.
  if (entries_.size() > kMaxEntries) entries_.erase(entries_.begin());
  return view;
}

size_t ContentViewCache::Builds() const {
  std::lock_guard lock(mu_);
  return builds_;
}

namespace {

using Clock = std::chrono::steady_clock;
using CatalogPtr = std::shared_ptr<const Catalog>;

constexpr std::string_view kCatalogReadFailed = "目录库读取失败";
// The default applies when the phone sends no limit. A request above the maximum is cut down, not
// refused: limit=5000 on the full index gives pages of 1000.
constexpr int64_t kIndexDefaultLimit = 200;
constexpr int64_t kIndexMaxLimit = 1000;
constexpr int64_t kDeltaDefaultLimit = 1000;
constexpr int64_t kDeltaMaxLimit = 5000;
constexpr int kStableAttempts = 3;
constexpr auto kSlowRequest = std::chrono::seconds(1);

// Accepts plain decimal digits over the whole text. "42" gives 42, while "", "+42", "-1", "42x"
// and 18446744073709551616, one past the 64-bit range, give nullopt.
std::optional<uint64_t> ParseUnsigned(std::string_view text) {
  uint64_t value = 0;
  if (text.empty() || text[0] < '0' || text[0] > '9') return std::nullopt;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// A page size as phones send it: a decimal integer with an optional sign.
std::optional<int64_t> ParseLimit(std::string_view text) {
  // `from_chars` does not take a plus sign, so one is removed by hand: "+50" gives 50, and "++50"
  // is refused. "-3" parses as -3, and the handlers turn it down with their check for values below
  // 1.
  if (text.starts_with('+')) text.remove_prefix(1);
  int64_t value = 0;
  if (text.empty() || text.starts_with('+')) return std::nullopt;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Drops the fraction, so a step of 1.9 ms is logged as 1.
int64_t Millis(Clock::duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// One request's diagnostic record, written by Finish when the request ends.
struct IndexRequestLog {
  std::string_view kind{};
  std::string request{};
  Clock::time_point start{};
  bool paged = false;
  uint64_t since = 0;
  std::string_view outcome{};
  bool write_error = false;
  uint64_t current = 0;
  uint64_t target = 0;
  uint64_t floor = 0;
  bool scope_changed = false;
  int64_t total = 0;
  int64_t entries = 0;
  int64_t upserts = 0;
  int64_t removals = 0;
  bool more = false;
  Clock::duration scope{}, generation{}, snapshot{}, filter{}, dirty{}, write{};
};

// Measures one step into `into`.
class Step {
 public:
  // `into` must outlive the step. The handlers open a small block around each measured call so
  // that the destructor runs, and the time is booked, right after it.
  Step(Clock::duration& into, base::Clock& clock)
      : into_(into), clock_(clock), at_(clock.Steady()) {}
  ~Step() { into_ += clock_.Steady() - at_; }

 private:
  Clock::duration& into_;
  base::Clock& clock_;
  Clock::time_point at_;
};

// Labels come out in sorted order because the map is ordered, for example "map[a:2 b:1]". With no
// sources the text is "map[]".
std::string SourcesText(const std::map<std::string, int>& sources) {
  std::string text = "map[";
  bool first = true;
  for (const auto& [label, count] : sources) {
    if (!first) text += ' ';
    first = false;
    text += label + ":" + std::to_string(count);
  }
  return text + "]";
}

// Writes the half-open range from `begin` to `end`, so equal bounds give an empty array. The
// caller must have an object open in `json`, and `end` must not exceed the view's size.
void WriteEntries(base::JSONWriter& json, std::string_view key, const ContentView& view,
                  size_t begin, size_t end) {
  json.Key(key).BeginArray();
  for (size_t i = begin; i < end; ++i) state::WriteJSON(json, view.Entry(i));
  json.EndArray();
}

}  // namespace

// What the delta reads from one snapshot: the snapshot and the changed files
// of the page.
struct ServerImpl::StableDelta {
  std::shared_ptr<const Catalog> catalog;
  // Empty when the snapshot is not newer than the generation the phone has. Otherwise it may hold
  // one row more than the page, which tells the handler that another page follows.
  std::vector<state::ContentDirtyRow> rows;
};

// Pairs a snapshot with the changes read for exactly its generation. If the store reports that the
// catalog moved in between, the pair would not fit together, so both are read again, up to three
// times.
base::Result<ServerImpl::StableDelta> ServerImpl::ReadStableContentDelta(uint64_t since,
                                                                         std::string_view cursor,
                                                                         int64_t row_limit) {
  for (int attempt = 0; attempt < kStableAttempts; ++attempt) {
    // Taken anew on each attempt, because a retry with the old snapshot would ask for a generation
    // the store has already left.
    CatalogPtr catalog = TRY(SnapshotWithin(std::chrono::nanoseconds::zero()));
    // Covers a snapshot equal to `since` and one behind it. The handler tells the two apart by
    // comparing generations again.
    if (since >= catalog->generation) return StableDelta{std::move(catalog), {}};
    // A hook the tests use to commit changes at the point where a scan could slip in.
    if (before_delta_read_) before_delta_read_();
    auto rows = store_->ContentDirtyAtGeneration(since, catalog->generation, cursor, row_limit);
    if (rows) return StableDelta{std::move(catalog), std::move(*rows)};
    // Only a moved catalog is worth another try; other errors go straight to the caller.
    if (!base::Is(rows.error(), state::ErrContentDeltaSnapshotChanged)) {
      return std::unexpected(rows.error());
    }
  }
  return std::unexpected(state::ErrContentDeltaSnapshotChanged);
}

// Gives both handlers their view through the cache. The key must contain everything besides the
// snapshot that decides what is visible, or one request would be served another's list.
ContentView ServerImpl::ContentViewFor(const httpx::Request& r, const CatalogPtr& catalog,
                                       std::string_view identity) {
  // Read once and used for both the key and the build, so a list is never stored under roots other
  // than those it was made from.
  const std::vector<std::string> allowed = AllowedRoots();
  // Visibility also depends on the allowed roots, which a companion may
  // extend while the snapshot stays.
  std::string key(identity);
  // The `sv` suffix matters: as plain C strings both literals would end at their leading NUL and
  // add nothing, and requests with and without video would share a list.
  key += r.Query().Get("include") == "video" ? "\0video\0"sv : "\0\0"sv;
  // The NUL after each root keeps different root lists apart: "ab", "c" and "a", "bc" would
  // otherwise both add "abc".
  for (const std::string& root : allowed) key.append(root).push_back('\0');
  return content_views_->Get(catalog, key, [&] { return ContentForRequest(r, catalog, allowed); });
}

namespace {

// Writes the request's log line, unless it was an ordinary quick page.
void FinishLog(const IndexRequestLog& log, const httpx::Request& r, state::Store& store,
               base::Clock& clock) {
  const auto took = clock.Steady() - log.start;
  const bool canceled = r.Token().IsCancelled();
  // Only follow-up pages can be skipped. The first request of a walk, as well as a slow, cancelled
  // or failed page, still leaves a line.
  if (log.paged && log.outcome == "page" && took < kSlowRequest && !canceled && !log.write_error) {
    return;
  }
  int observed = 0;
  std::map<std::string, int> sources;
  // The store is asked for a summary only on a first request that named a usable nonzero `since`,
  // so later pages do not repeat the query.
  if (!log.paged && log.since != 0) {
    // The full handler does not set `current`, and the delta handler can end before it sets
    // `target`. The larger of the two is the newest generation the request got to see.
    state::GenerationWriteCount summary =
        store.GenerationWriteSummary(log.since, std::max(log.current, log.target));
    observed = summary.total;
    sources = std::move(summary.by_label);
  }
  base::Logf(
      "[COMPANION-INDEX] kind={} request={} paged={} outcome={} canceled={} writeError={} "
      "since={} current={} target={} floor={} scopeChanged={} observedBumps={} bumpSources={} "
      "total={} entries={} upserts={} removals={} more={} ms={} scopeMs={} generationMs={} "
      "snapshotMs={} filterMs={} dirtyMs={} writeMs={}",
      log.kind, log.request, log.paged, log.outcome, canceled, log.write_error, log.since,
      log.current, log.target, log.floor, log.scope_changed, observed, SourcesText(sources),
      log.total, log.entries, log.upserts, log.removals, log.more, Millis(took), Millis(log.scope),
      Millis(log.generation), Millis(log.snapshot), Millis(log.filter), Millis(log.dirty),
      Millis(log.write));
}

// Finishes the log on every way out of a handler.
struct LogOnExit {
  // Holds references, so it must be declared after the record: locals are destroyed in reverse
  // order, and the record has to be alive and complete when the line is written.
  const IndexRequestLog& log;
  const httpx::Request& r;
  state::Store& store;
  base::Clock& clock;
  ~LogOnExit() { FinishLog(log, r, store, clock); }
};

// Writes `json` as the answer, timing it and noting a failed write.
void Respond(httpx::ResponseWriter& w, const base::JSONWriter& json, IndexRequestLog& log,
             base::Clock& clock) {
  Step step(log.write, clock);
  if (!EncodeJSONReporting(w, json)) log.write_error = true;
}

void Reject(httpx::ResponseWriter& w, std::string_view message, IndexRequestLog& log,
            std::string_view outcome) {
  log.outcome = outcome;
  httpx::WriteError(w, message, 400);
}

// The request's log record as it starts; the handler fills in the rest.
IndexRequestLog NewIndexRequestLog(std::string_view kind, httpx::Request& r, base::Clock& clock) {
  const httpx::Query& q = r.Query();
  // A missing or malformed `since` is recorded as 0. The handlers parse the parameter again where
  // that difference matters.
  return IndexRequestLog{
      .kind = kind,
      .request = std::string(ContentIndexRequestID(r.Headers().Get("X-Korvalin-Index-Request"))),
      .start = clock.Steady(),
      .paged = !q.Get("cursor").empty(),
      .since = ParseUnsigned(q.Get("since")).value_or(0),
  };
}

}  // namespace

// Tries the cheapest answer first: an unchanged snapshot, then a snapshot read that turns out to
// match the phone's generation, and only then a page of entries.
void ServerImpl::HandleContentIndex(httpx::ResponseWriter& w, httpx::Request& r) {
  const httpx::Query& q = r.Query();
  IndexRequestLog log = NewIndexRequestLog("full", r, clock_);
  LogOnExit finish{log, r, *store_, clock_};

  std::string identity;
  {
    Step step(log.scope, clock_);
    identity = ScopeIdentityForRequest(r, AllowedRoots());
  }
  const std::string_view scope = q.Get("scope");
  // Only noted here. A phone with an old scope still gets a page, along with its new identity,
  // while the delta handler answers the same case with a reset.
  if (!scope.empty() && scope != identity) log.scope_changed = true;
  w.Headers().Set("X-Korvalin-Scope", identity);

  auto unchanged = [&](const CatalogPtr& catalog, size_t total, std::string_view outcome) {
    log.outcome = outcome;
    log.target = catalog->generation;
    log.total = static_cast<int64_t>(total);
    base::JSONWriter json;
    json.BeginObject()
        .Field("generation", catalog->generation)
        .Field("generatedAt", catalog->generated_at)
        .Field("unchanged", true)
        .Field("scope", identity)
        .Field("total", static_cast<int64_t>(total))
        .Key("entries")
        .BeginArray()
        .EndArray()
        .EndObject();
    Respond(w, json, log, clock_);
  };

  CatalogPtr cached;
  {
    Step step(log.generation, clock_);
    cached = UnchangedSnapshot(r, identity);
  }
  if (cached) {
    size_t total = 0;
    {
      Step step(log.filter, clock_);
      // The entries are not sent, but the answer reports how many there are, so the view is still
      // needed. The cache usually spares the work when the same list was used before.
      total = ContentViewFor(r, cached, identity).size();
    }
    unchanged(cached, total, "unchanged");
    return;
  }
  base::Result<CatalogPtr> read;
  {
    Step step(log.snapshot, clock_);
    read = ReadSnapshot();
  }
  if (!read) {
    log.outcome = "snapshotReadFailed";
    httpx::WriteError(w, kCatalogReadFailed, 500);
    return;
  }
  const CatalogPtr& catalog = *read;
  log.target = catalog->generation;
  std::optional<ContentView> view;
  {
    Step step(log.filter, clock_);
    view = ContentViewFor(r, catalog, identity);
  }
  const std::optional<uint64_t> since = ParseUnsigned(q.Get("since"));
  // The scope has to be sent and has to match: an equal generation alone does not prove that the
  // phone holds the same list. This check precedes the cursor and limit, which are then not
  // examined.
  if (since && *since == catalog->generation && q.Has("scope") && scope == identity) {
    unchanged(catalog, view->size(), "unchangedSnapshot");
    return;
  }

  size_t start = 0;
  if (const std::string_view cursor = q.Get("cursor"); !cursor.empty()) {
    const std::optional<std::string> after = DecodeBase64URLRaw(cursor);
    if (!after) return Reject(w, "cursor 非法", log, "rejected");
    // The cursor carries the last file id of the previous page, not an offset. If a new snapshot
    // has shifted the list, the walk still resumes right after that file; if the file is no longer
    // visible, the request is refused.
    const std::optional<size_t> at = view->Find(*after);
    if (!at) return Reject(w, "cursor 未知", log, "rejected");
    start = *at + 1;
  }
  int64_t limit = kIndexDefaultLimit;
  if (const std::string_view text = q.Get("limit"); !text.empty()) {
    const std::optional<int64_t> parsed = ParseLimit(text);
    if (!parsed || *parsed < 1) return Reject(w, "limit 非法", log, "rejected");
    limit = std::min(*parsed, kIndexMaxLimit);
  }
  const size_t total = view->size();
  const size_t begin = std::min(start, total);
  // With 20 entries, a cursor on position 17 and limit 5, the page runs from 18 to 20 and holds
  // two entries. The limit is at least 1 here, so the cast is sound.
  const size_t end = std::min(total, begin + static_cast<size_t>(limit));

  base::JSONWriter json;
  json.BeginObject()
      .Field("generation", catalog->generation)
      .Field("generatedAt", catalog->generated_at)
      .Field("unchanged", false)
      .Field("scope", identity)
      .Field("total", static_cast<int64_t>(total));
  WriteEntries(json, "entries", *view, begin, end);
  // A cursor is sent only when entries remain, so its absence ends the walk. `end` is at least 1
  // here because the limit is, which makes `end - 1` a valid position.
  if (end < total) {
    json.Field("nextCursor", Base64URLRaw(view->member(end - 1).file_id));
    log.more = true;
  }
  json.EndObject();
  log.outcome = "page";
  log.total = static_cast<int64_t>(total);
  log.entries = static_cast<int64_t>(end - begin);
  Respond(w, json, log, clock_);
}

// Checks run from cheap to costly: parameters, scope, the store's generation, the floor, and only
// then a snapshot with its changes. Wherever the changes cannot be given reliably from `since`,
// the answer is a reset with empty lists rather than an error.
void ServerImpl::HandleContentIndexDelta(httpx::ResponseWriter& w, httpx::Request& r) {
  const httpx::Query& q = r.Query();
  IndexRequestLog log = NewIndexRequestLog("delta", r, clock_);
  LogOnExit finish{log, r, *store_, clock_};

  std::string identity;
  {
    Step step(log.scope, clock_);
    identity = ScopeIdentityForRequest(r, AllowedRoots());
  }
  w.Headers().Set("X-Korvalin-Scope", identity);

  auto reset = [&](uint64_t generation, std::string_view outcome) {
    log.outcome = outcome;
    base::JSONWriter json;
    json.BeginObject()
        .Field("generation", generation)
        .Field("generatedAt", int64_t{0})
        .Field("unchanged", false)
        .Field("reset", true)
        .Field("scope", identity)
        .Field("total", int64_t{0})
        .Key("upserts")
        .BeginArray()
        .EndArray()
        .Key("removals")
        .BeginArray()
        .EndArray()
        .EndObject();
    Respond(w, json, log, clock_);
  };
  // An answer with nothing to change; `total` only when known.
  auto unchanged = [&](uint64_t generation, int64_t generated_at, std::optional<size_t> total,
                       std::string_view outcome) {
    log.outcome = outcome;
    if (total) log.total = static_cast<int64_t>(*total);
    base::JSONWriter json;
    json.BeginObject()
        .Field("generation", generation)
        .Field("generatedAt", generated_at)
        .Field("unchanged", true)
        .Field("reset", false)
        .Field("scope", identity);
    if (total) json.Field("total", static_cast<int64_t>(*total));
    json.Key("upserts").BeginArray().EndArray().Key("removals").BeginArray().EndArray().EndObject();
    Respond(w, json, log, clock_);
  };

  const std::string_view since_text = q.Get("since");
  if (since_text.empty()) return Reject(w, "since 必填", log, "");
  const std::optional<uint64_t> since = ParseUnsigned(since_text);
  if (!since) return Reject(w, "since 非法", log, "");

  if (const std::string_view scope = q.Get("scope"); !scope.empty() && scope != identity) {
    log.scope_changed = true;
    // The store's generation has not been read yet at this point, so the reset carries 0.
    return reset(0, "scopeMismatch");
  }

  base::Result<uint64_t> current;
  {
    Step step(log.generation, clock_);
    current = store_->ReadGeneration();
  }
  if (!current) {
    log.outcome = "generationReadFailed";
    httpx::WriteError(w, kCatalogReadFailed, 500);
    return;
  }
  const uint64_t g = *current;
  log.current = g;
  if (*since == g) {
    CatalogPtr cached;
    {
      // Copies the shared pointer under the lock and lets go, so building the view does not hold
      // up whoever replaces the snapshot.
      std::shared_lock lock(snapshot_mu_);
      cached = cached_;
    }
    if (cached && cached->generation == g) {
      size_t total = 0;
      {
        Step step(log.filter, clock_);
        total = ContentViewFor(r, cached, identity).size();
      }
      log.target = g;
      return unchanged(g, cached->generated_at, total, "unchanged");
    }
    // The phone is up to date, but no snapshot of this generation is at hand. Rather than load one
    // just to count, the answer leaves out `total` and gives 0 as `generatedAt`.
    return unchanged(g, 0, std::nullopt, "unchanged");
  }
  // The phone names a generation the store has not reached, so there is no range of changes to
  // read.
  if (g < *since) return reset(g, "clientAhead");

  base::Result<uint64_t> floor;
  {
    Step step(log.dirty, clock_);
    floor = store_->ContentDeltaFloor();
  }
  if (!floor) {
    log.outcome = "floorReadFailed";
    httpx::WriteError(w, kCatalogReadFailed, 500);
    return;
  }
  log.floor = *floor;
  // A `since` equal to the floor is still served: with floor 5, a phone at 5 goes on and one at 4
  // is reset.
  if (*since < *floor) return reset(g, "belowFloor");

  int64_t limit = kDeltaDefaultLimit;
  if (const std::string_view text = q.Get("limit"); !text.empty()) {
    const std::optional<int64_t> parsed = ParseLimit(text);
    if (!parsed || *parsed < 1) return Reject(w, "limit 非法", log, "floorReadFailed");
    limit = std::min(*parsed, kDeltaMaxLimit);
  }
  std::string after;
  if (const std::string_view cursor = q.Get("cursor"); !cursor.empty()) {
    // Unlike in the full index, the id is not looked up in the view, because a page may end on a
    // file that has been removed. It goes to the store as the place to continue from.
    std::optional<std::string> decoded = DecodeBase64URLRaw(cursor);
    if (!decoded) return Reject(w, "cursor 非法", log, "floorReadFailed");
    after = std::move(*decoded);
  }

  base::Result<StableDelta> delta;
  {
    Step step(log.snapshot, clock_);
    // Asks for one row beyond the page to learn whether more follow, without a separate count.
    delta = ReadStableContentDelta(*since, after, limit + 1);
  }
  if (!delta) {
    if (base::Is(delta.error(), state::ErrContentDeltaSnapshotChanged)) {
      // Carries the generation read at the start of the request, not that of the last snapshot
      // tried.
      return reset(g, "snapshotChanged");
    }
    log.outcome = "snapshotReadFailed";
    httpx::WriteError(w, kCatalogReadFailed, 500);
    return;
  }
  const CatalogPtr& catalog = delta->catalog;
  const uint64_t s = catalog->generation;
  log.target = s;
  std::optional<ContentView> view;
  // Makes the view on first use and keeps it, so a reset for a snapshot that is behind does not
  // pay for one.
  auto visible = [&]() -> const ContentView& {
    if (!view) {
      Step step(log.filter, clock_);
      view = ContentViewFor(r, catalog, identity);
    }
    return *view;
  };
  // The store had moved past `since`, yet the snapshot obtained is still at it, so there is
  // nothing to send from it.
  if (s == *since)
    return unchanged(s, catalog->generated_at, visible().size(), "unchangedSnapshot");
  if (s < *since) return reset(g, "snapshotBehind");

  const ContentView& shown = visible();
  const size_t used = std::min(delta->rows.size(), static_cast<size_t>(limit));
  base::JSONWriter json;
  json.BeginObject()
      .Field("generation", s)
      .Field("generatedAt", catalog->generated_at)
      .Field("unchanged", false)
      .Field("reset", false)
      .Field("scope", identity)
      .Field("total", static_cast<int64_t>(shown.size()));
  json.Key("upserts").BeginArray();
  // The writer emits JSON in order, so removals wait here until the upserts are closed. The views
  // point into `delta->rows`, which must stay untouched until they are written.
  std::vector<std::string_view> removals;
  for (size_t i = 0; i < used; ++i) {
    const std::string& file_id = delta->rows[i].file_id;
    // A row says that a file changed, not how. If this request can see it now, its current entry
    // is sent; otherwise it counts as a removal, even if the phone never had it. For a library
    // limited to a/, a new file in b/ therefore arrives as a removal.
    if (const std::optional<size_t> at = shown.Find(file_id)) {
      state::WriteJSON(json, shown.Entry(*at));
      ++log.upserts;
    } else {
      removals.push_back(file_id);
    }
  }
  json.EndArray().Key("removals").BeginArray();
  for (std::string_view file_id : removals) json.String(file_id);
  json.EndArray();
  log.removals = static_cast<int64_t>(removals.size());
  if (delta->rows.size() > static_cast<size_t>(limit)) {
    // With limit 1000 and 1001 rows, the cursor names row 999, the last one sent. The extra row is
    // left for the next page.
    json.Field("nextCursor", Base64URLRaw(delta->rows[used - 1].file_id));
    log.more = true;
  }
  json.EndObject();
  log.outcome = "page";
  // The size of the whole visible list, not the number of changes in this page.
  log.total = static_cast<int64_t>(shown.size());
  Respond(w, json, log, clock_);
}

}  // namespace korvalin::serve
