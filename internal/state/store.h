#pragma once

// The catalog store: the one SQLite file, state.db, that holds every asset the
// daemon knows of. Only this component opens it; every other component reads
// and writes the catalog through a Store. The values it reads and writes are
// in records.h.

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/face/records.h"
#include "internal/identity/identity.h"
#include "internal/state/records.h"

namespace korvalin::state {

// Every call on a Store after Close.
inline const base::Error ErrClosed = base::Error::Fixed("database is closed");

// The catalog moved on from the generation a delta was asked for, or the
// delta reaches below what the store still keeps: the caller reads again.
inline const base::Error ErrContentDeltaSnapshotChanged =
    base::Error::Fixed("content delta snapshot changed");

// The model version whose published faces stay in the live index; published
// rows of any other model move to the history at the next publication.
inline constexpr std::string_view kCurrentFaceModel = "yunet_sface_v1";

// Receives the catalog snapshot as it is read, so that a large catalog is
// never held in full. A failure a call returns ends the visit and is its
// result.
class CatalogSnapshotVisitor {
 public:
  virtual ~CatalogSnapshotVisitor() = default;
  virtual base::Result<void> Head(CatalogSnapshotHead head) = 0;
  // Every asset in key order with its members in file id order, as
  // ReadAssets has them. The record is the visitor's to change, move from or
  // swap with one of its own: every field is written again for the next
  // asset, reusing whatever storage the record then holds.
  virtual base::Result<void> Asset(AssetRecord& asset) = 0;
};

// Receives what a scan compares its walk with, one row at a time in storage
// order, all from one read transaction. A failure a call returns ends the
// visit and is its result.
class ScanBasisVisitor {
 public:
  virtual ~ScanBasisVisitor() = default;
  // Before any row: how many asset and member rows follow.
  virtual void Counts(size_t assets, size_t members) = 0;
  // Every asset row; members and groups are left empty, the stored groups
  // text is given as it is. `software_read` is the revision at which its
  // primary file was read for camera software and found to have none;
  // empty when it never was.
  virtual base::Result<void> Asset(const AssetRecord& asset, std::string_view groups_json,
                                   std::string_view software_read) = 0;
  // Every member row with its asset key, also when that asset is gone; path,
  // size and time are left empty.
  virtual base::Result<void> Member(const MemberRecord& member) = 0;
  // The asset rows and the member rows may come on two threads at once,
  // each kind in order on one thread.

  // Reading in ranges. Asked first, with about how many rows the larger of
  // the two tables holds: in how many ranges of rows to read each table,
  // each range on a thread and connection of its own, all in the same read
  // transaction. 1 (the default) reads as above; more, and the rows come
  // through Split, AssetIn and MemberIn instead of Asset and Member.
  virtual size_t Ranges(size_t /*rows*/) { return 1; }
  // After Counts and before any row: how many rows each range holds. The
  // ranges' rows, one range after the other, are the rows of a read in one
  // go, in the same order.
  virtual void Split(std::span<const size_t> /*assets*/, std::span<const size_t> /*members*/) {}
  // A row of range `range`: each range's rows come in order on one thread,
  // the ranges' at once.
  virtual base::Result<void> AssetIn(size_t /*range*/, const AssetRecord& asset,
                                     std::string_view groups_json, std::string_view software_read) {
    return Asset(asset, groups_json, software_read);
  }
  virtual base::Result<void> MemberIn(size_t /*range*/, const MemberRecord& member) {
    return Member(member);
  }
};

namespace sqlite {
class Db;
class Tx;
}  // namespace sqlite
namespace internal {
struct ContentMark;
}  // namespace internal

// Store is one handle on the catalog, holding one SQLite connection. Several
// handles (in one process or several) share a state.db: readers never block
// the writer, and writers take turns, waiting up to 5 s for the lock.
// Thread-safe: each call holds the connection for its whole operation.
//
// Failures: after Close every call fails with ErrClosed; the only other fixed
// error is ErrContentDeltaSnapshotChanged, where noted. Everything else
// (SQLite's own errors, a stored value that no longer decodes) is an error
// to report, not to branch on. Lists come back empty, never as an error,
// when there is nothing to list.
class Store {
 public:
  struct OpenOptions {
    // The caller reads the catalog once and then mostly writes (a scan): no
    // memory map of the file and a small page cache, so that what it read
    // does not stay in its resident memory.
    bool read_once = false;
  };

  // Opens the catalog at `path`, creating the parent directory, the file and
  // the schema when needed, and completing the schema of an older catalog.
  static base::Result<std::unique_ptr<Store>> Open(const std::string& path);
  static base::Result<std::unique_ptr<Store>> Open(const std::string& path, OpenOptions options);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Closes the connection; later calls fail with ErrClosed. A second Close
  // returns nothing.
  base::Result<void> Close();

  // ---- The connection. None of these changes catalog content.
  // Sets the connection's page cache to `kib` KiB: a writer of many groups
  // keeps the index pages it keeps coming back to, and gives them up after.
  base::Result<void> SetPageCacheKiB(int64_t kib);
  // Sets after how many WAL pages a commit checkpoints the log into the
  // catalog.
  base::Result<void> SetAutoCheckpointPages(int64_t pages);
  // Copies the WAL into the catalog as far as no reader holds it back.
  base::Result<void> Checkpoint();

  // ---- Settings (meta). Writing a setting never raises the generation.
  base::Result<void> SetMeta(std::string_view key, std::string_view value);
  // nullopt when the key is absent.
  base::Result<std::optional<std::string>> ReadMeta(std::string_view key);

  // ---- Generation and content delta.
  // The catalog generation: 0 when never raised.
  base::Result<uint64_t> ReadGeneration();
  // The lowest generation from which the content delta is complete; 0 when
  // never recorded.
  base::Result<uint64_t> ContentDeltaFloor();
  // One page of at most `limit` files changed after `since` up to `until`,
  // ordered by file id and starting after `after`. Fails with
  // ErrContentDeltaSnapshotChanged when the catalog is no longer at `until`
  // or `since` is below the floor.
  base::Result<std::vector<ContentDirtyRow>> ContentDirtyAtGeneration(uint64_t since,
                                                                      uint64_t until,
                                                                      std::string_view after,
                                                                      int64_t limit);
  // Bumps of generations in (from, to] made through this handle, as far back
  // as its ring of the last 256 generations reaches. Never fails; nothing
  // after Close.
  GenerationWriteCount GenerationWriteSummary(uint64_t from, uint64_t to);

  // ---- Assets and members.
  // Writes the asset and all its members in one transaction, changing only
  // what differs; raises the generation only when something changed. Stored
  // members the record no longer lists are removed.
  base::Result<void> UpsertAsset(const AssetRecord& record);
  // Every asset with its members, ordered by key and members by file id.
  // Fails, naming the first such asset, when stored groups do not decode.
  base::Result<std::vector<AssetRecord>> ReadAssets();
  // The stored facts of every asset, by asset key.
  base::Result<std::map<std::string, state::AssetFacts>> AssetFacts();
  // The stored results of every member, by file id.
  base::Result<std::map<std::string, ProcessedMember>> ProcessedMembers();
  // Single-still images with fingerprints, ordered by file id.
  base::Result<std::vector<PerceptualEntry>> PerceptualEntries();
  // Content entries of every member with a digest, ordered by file id.
  base::Result<std::vector<ContentEntry>> ReadContentEntries();
  // A file holding exactly this digest; nullopt when none does or the digest
  // is empty.
  base::Result<std::optional<std::string>> FileIDBySHA256(std::string_view sha256);
  // Removes the members of files that left the catalog, and the assets left
  // without members. Ids without a member are passed over.
  base::Result<void> RetireMembers(const std::vector<std::string>& file_ids);
  // The assets and members a scan compares its walk with, and what it read of
  // their primaries' camera software (ScanBasisVisitor).
  base::Result<void> VisitScanBasis(ScanBasisVisitor& visitor);

  // ---- Grouped writes.
  class WriteGroup;
  // Begins a group of asset and file-record writes committed in one
  // transaction. The group holds this handle (its other calls wait) until it
  // is committed or destroyed; destroying it uncommitted rolls it back.
  base::Result<WriteGroup> BeginWriteGroup();

  // ---- File identity records.
  // Every record, ordered by path.
  base::Result<std::vector<identity::Record>> LoadRecords();
  // The same records into a compact table, leaving out those whose path
  // starts with `skipped_prefix` (when not empty).
  base::Result<identity::RecordTable> LoadRecordTable(std::string_view skipped_prefix = {});
  // Inserts the record or updates its row when something differs; raises the
  // generation only then. A path another id holds fails with the database's
  // constraint error.
  base::Result<void> SaveRecord(const identity::Record& record);
  // Removes the records and members of the ids, and the assets left without
  // members. Returns how many ids had a record.
  base::Result<int64_t> PruneFiles(const std::vector<std::string>& file_ids);
  // Removes the record and member of one file; its asset stays, possibly
  // without members. An unknown id changes nothing.
  base::Result<void> DeleteFile(std::string_view file_id);

  // ---- Roots. Setters of settings never raise the generation.
  // Empty when no root was ever set; fails when the stored map does not
  // decode.
  base::Result<RootMap> ReadRoots();
  base::Result<void> SetRoots(const RootMap& roots);
  // Reads the roots, lets `change` derive the new map from them and stores
  // it, all in one write transaction, so no other writer's change falls in
  // between. A failure of `change` stores nothing and is returned. `change`
  // runs with the store held and must not call it.
  base::Result<RootMap> UpdateRoots(const std::function<base::Result<RootMap>(RootMap)>& change);
  // Renames a root and rewrites every catalog path under it in one
  // transaction. Refused, before anything changes, when the old name is not
  // a root, the names are equal, the new name is taken, the prefix would be
  // dropped while other roots exist, or catalog paths already start with the
  // new prefix. Photos items ("photosystem/...") never move.
  base::Result<RenameRootResult> RenameRoot(std::string_view old_name, std::string_view new_name);
  // Roots the last scan was unable to read; empty when none.
  base::Result<void> SetSkippedRoots(const std::vector<std::string>& names);
  base::Result<std::vector<std::string>> SkippedRoots();
  // Files under the root (all files for the anonymous root); 0 for a name
  // under which nothing is stored.
  base::Result<int64_t> CountFilesUnderRoot(std::string_view name);

  // ---- Missing files.
  // Replaces the whole list; raises the generation when the set changed.
  base::Result<void> ReplaceMissing(const std::vector<MissingRecord>& records);
  // Ordered by path.
  base::Result<std::vector<MissingRecord>> ReadMissingRows();

  // ---- Scan facts and settings. A stored number that does not parse fails
  // its read.
  base::Result<void> SetSummaryNew(int64_t count);
  base::Result<int64_t> ReadSummaryNew();  // 0 when never set
  base::Result<void> SetGeneratedAt(int64_t unix_seconds);
  base::Result<int64_t> ReadGeneratedAt();  // 0 when never set
  // The version of the capture-time rules behind the stored facts; empty
  // when never set.
  base::Result<std::string> TimeAlgorithmVersion();
  base::Result<void> SetScanStatus(const state::ScanStatus& status);
  // nullopt when there is no status: absent, unreadable, or an empty phase.
  base::Result<std::optional<state::ScanStatus>> ScanStatus();
  // Records that `directory` (cleaned lexically) was organised completely at
  // `unix_seconds` with `files` files. Fails, writing nothing, when the
  // stored records do not decode.
  base::Result<void> MarkOrganized(std::string_view directory, int64_t files, int64_t unix_seconds);
  // nullopt unless an entry of the current version exists; fails when the
  // stored records do not decode.
  base::Result<std::optional<state::OrganizeRecord>> OrganizeRecord(std::string_view directory);

  // ---- Capture claims: capture times phones report for content digests.
  // A digest that is not 64 characters after trimming and lower-casing, or a
  // time at or before 1970, is ignored without error.
  base::Result<void> SaveCaptureClaim(std::string_view sha256, int64_t taken_at);
  // Digest to capture time (Unix seconds).
  base::Result<std::map<std::string, int64_t>> CaptureClaims();

  // ---- Catalog snapshot.
  // Generation, roots, generated-at time, assets, content entries, missing
  // files and new-file count, all from one read transaction: the assets and
  // entries are exactly those of the returned generation. Fails when a
  // stored setting or an asset's groups do not decode.
  base::Result<CatalogSnapshot> ReadCatalogSnapshot();
  // The same snapshot, passed to `visitor` as it is read, so it is never
  // held whole (the content entries are the visitor's to derive). The handle
  // is busy until the visit ends: a visitor that does long work should be
  // given a handle of its own.
  base::Result<void> VisitCatalogSnapshot(CatalogSnapshotVisitor& visitor);

  // ---- Face tables. Only ReplaceFaceIndex raises the generation.
  // Replaces each item's raw detections (faces without an id or an embedding
  // are not stored) and writes its ledger row, all in one transaction.
  base::Result<void> SaveFaceAnalysis(std::string_view model,
                                      const std::vector<FaceAnalysisItem>& items);
  // Asset key to the revision analysed under `model`.
  base::Result<std::map<std::string, std::string>> FaceAnalysisLedger(std::string_view model);
  // Raw detections of `model` by face id, with embeddings and no cluster.
  base::Result<std::vector<face::FaceRecord>> FaceDetections(std::string_view model);
  // Counts one more failed analysis of the asset; a new revision starts the
  // count again. Returns the consecutive failures of this revision.
  base::Result<int64_t> RecordFaceFailure(std::string_view model, std::string_view asset_key,
                                          std::string_view revision);
  // Forgets the asset's failures under every model; nothing when it has none.
  base::Result<void> ClearFaceFailure(std::string_view asset_key);
  // The assets with a failure recorded under `model`.
  base::Result<std::set<std::string>> FaceFailureKeys(std::string_view model);
  // Before analysing under `model`: keeps continuity references of faces
  // other models published, then drops other models' analyses and the
  // analyses of assets no longer in the catalog.
  base::Result<void> PurgeFaceAnalysis(std::string_view model);
  // Publishes a new face index in one transaction, moving rows of other
  // models to the history; always raises the generation.
  base::Result<void> ReplaceFaceIndex(const std::vector<face::Cluster>& clusters,
                                      const std::vector<face::FaceRecord>& faces);
  // Largest first, then by cluster id; with centroids.
  base::Result<std::vector<face::Cluster>> FaceClusters();
  // Highest quality first, then by face id; without embeddings.
  base::Result<std::vector<face::FaceRecord>> FacesForCluster(std::string_view cluster_id);
  // By face id, with embeddings.
  base::Result<std::vector<face::FaceRecord>> AllFaces();
  // Earlier faces whose cluster ids new clusters may take over: those of
  // `model`, and those of other models on assets `model` has no reference
  // for, all at their asset's current revision.
  base::Result<std::vector<face::FaceRecord>> FaceContinuityReferences(std::string_view model);

 private:
  explicit Store(std::unique_ptr<sqlite::Db> db);

  // Raises the generation inside `tx`, commits, and records the bump under
  // `label`. The only way a write that changed content ends. Returns the new
  // generation.
  base::Result<uint64_t> CommitGeneration(sqlite::Tx& tx, std::string_view label);
  void RecordGenerationWrite(uint64_t generation, std::string_view label);

  struct GenerationWrite {
    uint64_t generation = 0;
    std::string label;
  };

  std::mutex mu_;
  std::unique_ptr<sqlite::Db> db_;  // guarded by mu_; null once closed

  // Taken only after a commit, for the slot update, and by the summary.
  std::mutex ring_mu_;
  std::array<GenerationWrite, 256> ring_;  // guarded by ring_mu_
};

// Several writes in one transaction, each making exactly the change the
// Store's call of the same name would make and raising the generation as that
// call would: one bump per write that changed something, under the same
// label. So a catalog written in groups goes through the same generations and
// content-delta marks as one written call by call, while the pages the writes
// share are written once per group. Readers see whole groups. A write that
// fails leaves nothing of itself behind, and the group goes on. Used by one
// thread at a time.
//
// The writes run without a savepoint each, which would copy every page they
// touch once more, as long as none fails. The first that fails undoes the
// group and writes it again from its start, from here on each write in a
// savepoint of its own: so every write ends as it would have on its own. A
// failure that leaves no transaction to go on with (SQLite undid it whole)
// fails the rest of the group and its commit, which then keeps nothing of it.
class Store::WriteGroup {
 public:
  WriteGroup(WriteGroup&& other) noexcept;
  WriteGroup& operator=(WriteGroup&&) = delete;
  WriteGroup(const WriteGroup&) = delete;
  ~WriteGroup();

  base::Result<void> UpsertAsset(const AssetRecord& record);
  base::Result<void> SaveRecord(const identity::Record& record);
  // Records that the file was read for its camera software at `revision` and
  // has none. Not catalog content: raises nothing.
  base::Result<void> MarkSoftwareRead(std::string_view file_id, std::string_view revision);

  // Commits every write that succeeded and frees the handle. On failure
  // nothing of the group stays.
  base::Result<void> Commit();

 private:
  friend class Store;
  WriteGroup(Store& store, std::unique_lock<std::mutex> lock, std::unique_ptr<sqlite::Tx> tx);

  // One write as it was asked for, kept to be written again.
  struct Logged;

  // Writes `write`: bare while no write of the group has failed, else (and
  // when it fails, after writing the group again) in a savepoint.
  base::Result<void> Write(Logged write);
  // Writes `write` inside a savepoint of its own.
  base::Result<void> Guarded(const Logged& write);
  // Makes the change of `write` and raises the generation when it changed
  // content.
  base::Result<void> Apply(sqlite::Db& db, const Logged& write);

  Store* store_;
  std::unique_lock<std::mutex> lock_;  // the store's mu_
  std::unique_ptr<sqlite::Tx> tx_;     // null once committed
  struct Bump {
    uint64_t generation;
    std::string_view label;  // a literal
  };
  std::vector<Bump> bumps_;  // recorded in the ring once committed
  // The generation the group's last bump raised to, read from the catalog at
  // its first; stored once, at the commit.
  std::optional<uint64_t> generation_;
  // The content-delta marks the bumps claimed and not yet stored: stored
  // together at the commit, where they share their pages.
  std::vector<internal::ContentMark> marks_;
  // The writes made without savepoints, in order; dropped once one failed.
  std::vector<Logged> log_;
  bool guarded_ = false;  // a write failed: each of the rest has a savepoint
  // Why the group can take no more writes and will not commit.
  std::optional<base::Error> broken_;
};

}  // namespace korvalin::state
