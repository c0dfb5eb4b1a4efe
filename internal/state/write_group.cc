// Grouped writes: several asset and file-record writes in one transaction,
// each raising the generation as its own transaction would.

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "internal/state/assets_internal.h"
#include "internal/state/store_internal.h"

namespace korvalin::state {

base::Result<Store::WriteGroup> Store::BeginWriteGroup() {
  std::unique_lock lock(mu_);
  if (!db_) return std::unexpected(ErrClosed);
  auto tx = TRY(sqlite::Tx::BeginImmediate(*db_));
  return WriteGroup(*this, std::move(lock), std::make_unique<sqlite::Tx>(std::move(tx)));
}

base::Result<void> Store::SetPageCacheKiB(int64_t kib) {
  std::lock_guard lock(mu_);
  if (!db_) return std::unexpected(ErrClosed);
  return db_->Exec("PRAGMA cache_size=-" + std::to_string(kib));
}

base::Result<void> Store::SetAutoCheckpointPages(int64_t pages) {
  std::lock_guard lock(mu_);
  if (!db_) return std::unexpected(ErrClosed);
  return db_->Exec("PRAGMA wal_autocheckpoint=" + std::to_string(pages));
}

base::Result<void> Store::Checkpoint() {
  std::lock_guard lock(mu_);
  if (!db_) return std::unexpected(ErrClosed);
  return db_->Exec("PRAGMA wal_checkpoint(PASSIVE)");
}

struct Store::WriteGroup::Logged {
  struct Asset {
    AssetRecord record;
    std::string groups_json;
  };
  struct SoftwareRead {
    std::string file_id;
    std::string revision;
  };
  std::variant<Asset, identity::Record, SoftwareRead> what;
};

Store::WriteGroup::WriteGroup(Store& store, std::unique_lock<std::mutex> lock,
                              std::unique_ptr<sqlite::Tx> tx)
    : store_(&store), lock_(std::move(lock)), tx_(std::move(tx)) {}

Store::WriteGroup::WriteGroup(WriteGroup&& other) noexcept
    : store_(other.store_),
      lock_(std::move(other.lock_)),
      tx_(std::move(other.tx_)),
      bumps_(std::move(other.bumps_)),
      generation_(other.generation_),
      marks_(std::move(other.marks_)),
      log_(std::move(other.log_)),
      guarded_(other.guarded_),
      broken_(std::move(other.broken_)) {}

// The transaction rolls back before the handle is released.
Store::WriteGroup::~WriteGroup() { tx_.reset(); }

base::Result<void> Store::WriteGroup::Apply(sqlite::Db& db, const Logged& write) {
  std::string_view label;
  if (const auto* asset = std::get_if<Logged::Asset>(&write.what)) {
    label = TRY(internal::WriteAssetRows(db, asset->record, asset->groups_json));
  } else if (const auto* record = std::get_if<identity::Record>(&write.what)) {
    if (TRY(internal::WriteFileRecord(db, *record))) label = internal::kSaveRecordLabel;
  } else {
    const auto& read = std::get<Logged::SoftwareRead>(write.what);
    return internal::MarkSoftwareRead(db, read.file_id, read.revision);
  }
  if (label.empty()) return {};
  // Each write still gets a generation of its own and hands it its marks;
  // only the stored number waits for the commit, which rewrites one row
  // instead of one per write.
  if (!generation_) generation_ = TRY(internal::GenerationToRaise(db));
  const uint64_t generation = *generation_ + 1;
  TRY(internal::ClaimGeneration(db, generation, marks_));
  generation_ = generation;
  bumps_.push_back({generation, label});
  return {};
}

base::Result<void> Store::WriteGroup::Guarded(const Logged& write) {
  sqlite::Db& db = tx_->db();
  if (std::holds_alternative<Logged::SoftwareRead>(write.what)) {
    // One statement, which SQLite undoes whole when it fails: a savepoint of
    // its own would only cost the many notes a first scan writes.
    auto noted = Apply(db, write);
    if (!noted && !db.InTransaction()) broken_ = noted.error();
    return noted;
  }
  TRY(db.Run("SAVEPOINT group_write"));
  const std::optional<uint64_t> generation = generation_;
  const size_t bumps = bumps_.size();
  const size_t marks = marks_.size();
  auto written = [&]() -> base::Result<void> {
    TRY(Apply(db, write));
    return db.Run("RELEASE group_write");
  }();
  if (written) return written;
  generation_ = generation;
  bumps_.resize(bumps);
  // Marks stored by this write go back with its savepoint; those it took
  // out of the kept ones would be lost with them.
  if (marks_.size() < marks) broken_ = written.error();
  marks_.resize(std::min(marks_.size(), marks));
  if (!db.InTransaction()) {
    // SQLite gave up the whole transaction: the group's earlier writes are
    // gone with it, so none of the group may be reported written.
    broken_ = written.error();
    return written;
  }
  // Undoing a savepoint only fails when the connection is gone, and then
  // the commit fails too.
  (void)db.Run("ROLLBACK TO group_write");
  (void)db.Run("RELEASE group_write");
  return written;
}

base::Result<void> Store::WriteGroup::Write(Logged write) {
  if (!tx_) return std::unexpected(ErrClosed);
  if (broken_) return std::unexpected(*broken_);
  if (guarded_) return Guarded(write);
  if (Apply(tx_->db(), write)) {
    log_.push_back(std::move(write));
    return {};
  }
  // The failed write may have left part of itself: undo the group and write
  // it again, each write in a savepoint, which replays the successes as they
  // were and fails this one alone, as it would have failed on its own.
  guarded_ = true;
  std::vector<Logged> earlier = std::move(log_);
  log_ = {};
  generation_.reset();
  bumps_.clear();
  marks_.clear();
  if (auto restarted = tx_->Restart(); !restarted) {
    broken_ = restarted.error();
    return restarted;
  }
  for (const Logged& again : earlier) {
    if (auto rewritten = Guarded(again); !rewritten) {
      // It was written once and now is not: its caller was told otherwise,
      // so the group cannot stand.
      broken_ = rewritten.error();
      return rewritten;
    }
  }
  return Guarded(write);
}

base::Result<void> Store::WriteGroup::UpsertAsset(const AssetRecord& record) {
  std::string groups_json = TRY(internal::EncodeGroups(record.groups));
  return Write({Logged::Asset{record, std::move(groups_json)}});
}

base::Result<void> Store::WriteGroup::SaveRecord(const identity::Record& record) {
  return Write({record});
}

base::Result<void> Store::WriteGroup::MarkSoftwareRead(std::string_view file_id,
                                                       std::string_view revision) {
  return Write({Logged::SoftwareRead{std::string(file_id), std::string(revision)}});
}

base::Result<void> Store::WriteGroup::Commit() {
  if (!tx_) return std::unexpected(ErrClosed);
  if (broken_) {
    tx_.reset();
    lock_.unlock();
    bumps_.clear();
    return std::unexpected(*broken_);
  }
  TRY(internal::StoreContentMarks(tx_->db(), marks_));
  if (!bumps_.empty()) TRY(internal::WriteGeneration(tx_->db(), bumps_.back().generation));
  TRY(tx_->Commit());
  tx_.reset();
  lock_.unlock();
  for (const Bump& bump : bumps_) store_->RecordGenerationWrite(bump.generation, bump.label);
  bumps_.clear();
  return {};
}

}  // namespace korvalin::state
