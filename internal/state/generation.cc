// Meta settings, the catalog generation and the content delta.
//
// Every write that changes catalog content raises the generation inside its
// own transaction. The catalog's triggers mark the changed file ids in
// content_dirty_pending; the bump hands them the new generation in
// content_dirty, so a phone holding generation G can ask for what changed
// after G.

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>
#include <mutex>
#include <string>

#include "internal/base/format.h"
#include "internal/state/store_internal.h"

namespace korvalin::state {
namespace internal {
namespace {

// content_dirty keeps at least this many generations of marks...
constexpr uint64_t kContentDirtyKeep = 500000;
// ...and is pruned at most once per this many generations.
constexpr uint64_t kContentDirtyPruneEvery = 512;

constexpr std::string_view kUpsertMeta =
    "INSERT INTO meta(k, v) VALUES (?1, ?2) ON CONFLICT(k) DO UPDATE SET v = excluded.v";

// The stored generation as a bump reads it: anything that is not a number
// starts the count again, so a damaged value heals at the next write.
base::Result<uint64_t> ExistingGenerationInTx(sqlite::Db& db) {
  auto text = TRY(ReadMeta(db, kGenerationKey));
  if (!text) return 0;
  std::string_view trimmed = *text;
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  trimmed.remove_prefix(std::min(trimmed.find_first_not_of(kSpace), trimmed.size()));
  trimmed.remove_suffix(trimmed.size() - (trimmed.find_last_not_of(kSpace) + 1));
  int64_t value = 0;
  auto [end, ec] = std::from_chars(trimmed.data(), trimmed.data() + trimmed.size(), value);
  if (ec != std::errc() || end != trimmed.data() + trimmed.size() || value < 0) return 0;
  return static_cast<uint64_t>(value);
}

base::Result<void> PruneContentDirty(sqlite::Db& db, uint64_t generation) {
  if (generation % kContentDirtyPruneEvery != 0 || generation <= kContentDirtyKeep) return {};
  const uint64_t floor = generation - kContentDirtyKeep;
  auto prune = TRY(db.Prepare("DELETE FROM content_dirty WHERE generation <= ?1"));
  TRY(prune.Bind(1, static_cast<int64_t>(floor)));
  TRY(prune.Exec());
  // The floor never moves down, whatever another writer stored.
  auto raise = TRY(db.Prepare(
      "INSERT INTO meta(k, v) VALUES (?1, ?2) ON CONFLICT(k) DO UPDATE SET v = excluded.v "
      "WHERE CAST(meta.v AS INTEGER) < CAST(excluded.v AS INTEGER)"));
  TRY(raise.Bind(1, kContentDirtyFloorKey));
  TRY(raise.Bind(2, fmt::format("{}", floor)));
  return raise.Exec();
}

base::Result<void> ClaimContentDirty(sqlite::Db& db, uint64_t generation) {
  // "WHERE true" keeps SQLite from reading ON CONFLICT as a join clause. A
  // duplicate id updates its own row to the same generation: no DISTINCT,
  // whose temporary index is most of a small claim's cost.
  auto claim =
      TRY(db.Prepare("INSERT INTO content_dirty(file_id, generation) "
                     "SELECT file_id, ?1 FROM content_dirty_pending WHERE true "
                     "ON CONFLICT(file_id) DO UPDATE SET generation = excluded.generation"));
  TRY(claim.Bind(1, static_cast<int64_t>(generation)));
  TRY(claim.Exec());
  auto clear = TRY(db.Prepare("DELETE FROM content_dirty_pending"));
  TRY(clear.Exec());
  return PruneContentDirty(db, generation);
}

int64_t ClampToInt64(uint64_t value) {
  return static_cast<int64_t>(std::min<uint64_t>(value, std::numeric_limits<int64_t>::max()));
}

}  // namespace

base::Result<uint64_t> ParseUint(std::string_view text) {
  auto fail = [&](std::string_view reason) {
    return std::unexpected(base::Error::New(
        fmt::format("strconv.ParseUint: parsing {}: {}", base::Quote(text), reason)));
  };
  if (text.empty()) return fail("invalid syntax");
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return fail("invalid syntax");
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10) {
      return fail("value out of range");
    }
    value = value * 10 + digit;
  }
  return value;
}

base::Result<std::optional<std::string>> ReadMeta(sqlite::Db& db, std::string_view key) {
  auto stmt = TRY(db.Prepare("SELECT v FROM meta WHERE k = ?1"));
  TRY(stmt.Bind(1, key));
  if (!TRY(stmt.Step())) return std::nullopt;
  return stmt.Text(0);
}

base::Result<void> WriteMeta(sqlite::Db& db, std::string_view key, std::string_view value) {
  auto stmt = TRY(db.Prepare(kUpsertMeta));
  TRY(stmt.Bind(1, key));
  TRY(stmt.Bind(2, value));
  return stmt.Exec();
}

base::Result<uint64_t> ReadGeneration(sqlite::Db& db) {
  auto text = TRY(ReadMeta(db, kGenerationKey));
  if (!text) return 0;
  return TRY_WRAP(ParseUint(*text), "state: generation 非法 {}", base::Quote(*text));
}

base::Result<uint64_t> BumpGeneration(sqlite::Db& db) {
  const uint64_t generation = TRY(ExistingGenerationInTx(db)) + 1;
  TRY(WriteGeneration(db, generation));
  TRY(ClaimContentDirty(db, generation));
  return generation;
}

base::Result<uint64_t> GenerationToRaise(sqlite::Db& db) { return ExistingGenerationInTx(db); }

base::Result<void> ClaimGeneration(sqlite::Db& db, uint64_t generation,
                                   std::vector<ContentMark>& marks) {
  // Reading the marks out costs far less than claiming them here: the
  // INSERT ... SELECT would copy every page it touches into a statement
  // journal, and the stored marks, written together, share their pages.
  const size_t before = marks.size();
  {
    auto pending = TRY(db.Prepare("SELECT file_id FROM content_dirty_pending"));
    while (TRY(pending.Step())) marks.push_back({pending.Text(0), generation});
  }
  if (marks.size() > before) {
    auto clear = TRY(db.Prepare("DELETE FROM content_dirty_pending"));
    TRY(clear.Exec());
  }
  if (generation % kContentDirtyPruneEvery != 0 || generation <= kContentDirtyKeep) return {};
  // A prune sees every mark claimed before it, as it would one by one.
  TRY(StoreContentMarks(db, marks));
  return PruneContentDirty(db, generation);
}

base::Result<void> StoreContentMarks(sqlite::Db& db, std::vector<ContentMark>& marks) {
  // By id, each with the last generation that marked it: the one that a
  // claim per generation leaves in the end.
  std::stable_sort(marks.begin(), marks.end(), [](const ContentMark& a, const ContentMark& b) {
    return a.file_id < b.file_id;
  });
  for (size_t i = 0; i < marks.size(); ++i) {
    if (i + 1 < marks.size() && marks[i + 1].file_id == marks[i].file_id) continue;
    auto store =
        TRY(db.Prepare("INSERT INTO content_dirty(file_id, generation) VALUES (?1, ?2) "
                       "ON CONFLICT(file_id) DO UPDATE SET generation = excluded.generation"));
    TRY(store.Bind(1, marks[i].file_id));
    TRY(store.Bind(2, ClampToInt64(marks[i].generation)));
    TRY(store.Exec());
  }
  marks.clear();
  return {};
}

base::Result<void> WriteGeneration(sqlite::Db& db, uint64_t generation) {
  return WriteMeta(db, kGenerationKey, fmt::format("{}", generation));
}

base::Result<void> EnsureContentDeltaFloor(sqlite::Db& db) {
  if (TRY(ReadMeta(db, kContentDirtyFloorKey))) return {};
  const uint64_t generation = TRY(ReadGeneration(db));
  return WriteMeta(db, kContentDirtyFloorKey, fmt::format("{}", generation));
}

base::Result<std::vector<ContentDirtyRow>> ReadContentDirtyBetween(sqlite::Db& db, uint64_t since,
                                                                   uint64_t until,
                                                                   std::string_view after,
                                                                   int64_t limit) {
  std::vector<ContentDirtyRow> rows;
  if (limit <= 0) return rows;
  auto stmt =
      TRY(db.Prepare("SELECT file_id, generation FROM content_dirty "
                     "WHERE generation > ?1 AND generation <= ?2 AND file_id > ?3 "
                     "ORDER BY file_id LIMIT ?4"));
  TRY(stmt.Bind(1, ClampToInt64(since)));
  TRY(stmt.Bind(2, ClampToInt64(until)));
  TRY(stmt.Bind(3, after));
  TRY(stmt.Bind(4, limit));
  while (TRY(stmt.Step())) {
    rows.push_back({.file_id = stmt.Text(0), .generation = static_cast<uint64_t>(stmt.Int64(1))});
  }
  return rows;
}

}  // namespace internal

base::Result<void> Store::SetMeta(std::string_view key, std::string_view value) {
  std::lock_guard lock(mu_);
  if (!db_) return std::unexpected(ErrClosed);
  return internal::WriteMeta(*db_, key, value);
}

base::Result<std::optional<std::string>> Store::ReadMeta(std::string_view key) {
  std::lock_guard lock(mu_);
  if (!db_) return std::unexpected(ErrClosed);
  return internal::ReadMeta(*db_, key);
}

base::Result<uint64_t> Store::ReadGeneration() {
  std::lock_guard lock(mu_);
  if (!db_) return std::unexpected(ErrClosed);
  return internal::ReadGeneration(*db_);
}

base::Result<uint64_t> Store::ContentDeltaFloor() {
  std::lock_guard lock(mu_);
  if (!db_) return std::unexpected(ErrClosed);
  auto text = TRY(internal::ReadMeta(*db_, internal::kContentDirtyFloorKey));
  if (!text) return 0;
  return TRY_WRAP(internal::ParseUint(*text), "state: content.dirty.floor 非法 {}",
                  base::Quote(*text));
}

base::Result<std::vector<ContentDirtyRow>> Store::ContentDirtyAtGeneration(uint64_t since,
                                                                           uint64_t until,
                                                                           std::string_view after,
                                                                           int64_t limit) {
  std::lock_guard lock(mu_);
  if (!db_) return std::unexpected(ErrClosed);
  // One view for the checks and the page; only read, so never committed.
  auto tx = TRY(sqlite::Tx::BeginRead(*db_));
  if (TRY(internal::ReadGeneration(*db_)) != until) {
    return std::unexpected(ErrContentDeltaSnapshotChanged);
  }
  auto floor_text = TRY(internal::ReadMeta(*db_, internal::kContentDirtyFloorKey));
  if (floor_text && since < TRY(internal::ParseUint(*floor_text))) {
    return std::unexpected(ErrContentDeltaSnapshotChanged);
  }
  return internal::ReadContentDirtyBetween(*db_, since, until, after, limit);
}

GenerationWriteCount Store::GenerationWriteSummary(uint64_t from, uint64_t to) {
  GenerationWriteCount count;
  if (to <= from) return count;
  std::lock_guard lock(ring_mu_);
  const uint64_t span = std::min<uint64_t>(to - from, ring_.size());
  for (uint64_t i = 0; i < span; ++i) {
    const uint64_t generation = to - i;
    const GenerationWrite& slot = ring_[generation % ring_.size()];
    if (slot.generation != generation) continue;
    ++count.total;
    ++count.by_label[slot.label];
  }
  return count;
}

base::Result<uint64_t> Store::CommitGeneration(sqlite::Tx& tx, std::string_view label) {
  const uint64_t generation = TRY(internal::BumpGeneration(tx.db()));
  TRY(tx.Commit());
  RecordGenerationWrite(generation, label);
  return generation;
}

void Store::RecordGenerationWrite(uint64_t generation, std::string_view label) {
  std::lock_guard lock(ring_mu_);
  GenerationWrite& slot = ring_[generation % ring_.size()];
  if (slot.generation >= generation) return;
  slot.generation = generation;
  slot.label.assign(label);
}

}  // namespace korvalin::state
