// The write of one asset and its members: the upserts, and the check that
// lets an unchanged rescan skip its write transaction.

#include <algorithm>
#include <cmath>
#include <optional>
#include <set>
#include <string>

#include "internal/base/json.h"
#include "internal/state/assets_internal.h"
#include "internal/state/store_internal.h"

namespace korvalin::state::internal {
namespace {

// A rescan writes every asset again: the WHERE clauses make an unchanged row
// cost a read and no write, so it fires no trigger, marks nothing for the
// content delta and leaves the generation alone.
constexpr std::string_view kUpsertAssetSql = R"sql(
INSERT INTO assets(asset_key, revision, primary_file_id, kind, taken_at, time_source, is_live,
                   groups_json, camera_make, camera_model, camera_lens, latitude, longitude,
                   display_issue, camera_software, content_kind, is_screen_recording)
VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17)
ON CONFLICT(asset_key) DO UPDATE SET
  revision = excluded.revision, primary_file_id = excluded.primary_file_id,
  kind = excluded.kind, taken_at = excluded.taken_at, time_source = excluded.time_source,
  is_live = excluded.is_live, groups_json = excluded.groups_json,
  camera_make = excluded.camera_make, camera_model = excluded.camera_model,
  camera_lens = excluded.camera_lens, latitude = excluded.latitude,
  longitude = excluded.longitude, display_issue = excluded.display_issue,
  camera_software = excluded.camera_software, content_kind = excluded.content_kind,
  is_screen_recording = excluded.is_screen_recording
WHERE assets.revision <> excluded.revision
   OR assets.primary_file_id <> excluded.primary_file_id
   OR assets.kind <> excluded.kind
   OR assets.taken_at <> excluded.taken_at
   OR assets.time_source <> excluded.time_source
   OR assets.is_live <> excluded.is_live
   OR assets.groups_json <> excluded.groups_json
   OR assets.camera_make <> excluded.camera_make
   OR assets.camera_model <> excluded.camera_model
   OR assets.camera_lens <> excluded.camera_lens
   OR assets.latitude IS NOT excluded.latitude
   OR assets.longitude IS NOT excluded.longitude
   OR assets.display_issue <> excluded.display_issue
   OR assets.camera_software <> excluded.camera_software
   OR assets.content_kind <> excluded.content_kind
   OR assets.is_screen_recording <> excluded.is_screen_recording
)sql";

// The conflict key is `file_id` alone, so a member stored under another asset is moved to this
// one, not duplicated. `block_means` may be NULL, and a plain `<>` with NULL gives NULL, which the
// WHERE takes as false: a change from NULL to a BLOB would be lost without the `ifnull`.
constexpr std::string_view kUpsertMemberSql = R"sql(
INSERT INTO members(file_id, asset_key, role, sha256, width, height, duration_millis, thumbnail,
                    thumb_error, ahash, dhash, block_means, phash_version)
VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)
ON CONFLICT(file_id) DO UPDATE SET
  asset_key = excluded.asset_key, role = excluded.role, sha256 = excluded.sha256,
  width = excluded.width, height = excluded.height,
  duration_millis = excluded.duration_millis, thumbnail = excluded.thumbnail,
  thumb_error = excluded.thumb_error, ahash = excluded.ahash, dhash = excluded.dhash,
  block_means = excluded.block_means, phash_version = excluded.phash_version
WHERE members.asset_key <> excluded.asset_key
   OR members.role <> excluded.role
   OR members.sha256 <> excluded.sha256
   OR members.width <> excluded.width
   OR members.height <> excluded.height
   OR members.duration_millis <> excluded.duration_millis
   OR members.thumbnail <> excluded.thumbnail
   OR members.thumb_error <> excluded.thumb_error
   OR members.ahash <> excluded.ahash
   OR members.dhash <> excluded.dhash
   OR ifnull(members.block_means, x'') <> ifnull(excluded.block_means, x'')
   OR members.phash_version <> excluded.phash_version
)sql";

// The parameter numbers follow the column list of kUpsertMemberSql. The owner comes from
// `asset_key`, not from `member.asset_key`, which is not read here.
base::Result<void> BindMember(sqlite::Stmt& stmt, const MemberRecord& member,
                              std::string_view asset_key) {
  TRY(stmt.Bind(1, member.file_id));
  TRY(stmt.Bind(2, asset_key));
  // MemberRowIs passes the role through the same function; if only one side did, a role it changes
  // would look different on every rescan.
  TRY(stmt.Bind(3, RoleOrStill(member.role)));
  TRY(stmt.Bind(4, member.sha256));
  TRY(stmt.Bind(5, member.width));
  TRY(stmt.Bind(6, member.height));
  TRY(stmt.Bind(7, member.duration_millis));
  TRY(stmt.Bind(8, member.thumbnail));
  TRY(stmt.Bind(9, member.thumb_error));
  // A zero hash is stored as empty text and 0x1f as "000000000000001f"; ParseHash turns both back
  // into the same numbers.
  TRY(stmt.Bind(10, FormatHash(member.ahash)));
  TRY(stmt.Bind(11, FormatHash(member.dhash)));
  // Without a `phash_version` the block means are stored as NULL, whatever the record's array
  // holds. MemberRowIs makes the same choice when it compares.
  if (member.phash_version.empty()) {
    TRY(stmt.BindNull(12));
  } else {
    TRY(stmt.BindBlob(12, member.block_means));
  }
  return stmt.Bind(13, member.phash_version);
}

// The numbers follow the column list of kUpsertAssetSql, which is not the order of kAssetRowsSql:
// `display_issue` is ?14 and `camera_software` ?15 here, while the full read has them last and at
// column 11. A new column needs its place in the SQL, here and in AssetRowIs.
base::Result<void> BindAsset(sqlite::Stmt& stmt, const AssetRecord& record,
                             std::string_view groups_json) {
  TRY(stmt.Bind(1, record.key));
  TRY(stmt.Bind(2, record.revision));
  TRY(stmt.Bind(3, record.primary_file_id));
  TRY(stmt.Bind(4, record.kind));
  TRY(stmt.Bind(5, record.taken_at));
  TRY(stmt.Bind(6, record.time_source));
  TRY(stmt.Bind(7, int64_t{record.is_live_photo ? 1 : 0}));
  TRY(stmt.Bind(8, groups_json));
  TRY(stmt.Bind(9, record.camera.make));
  TRY(stmt.Bind(10, record.camera.model));
  TRY(stmt.Bind(11, record.camera.lens));
  // Both coordinates are written or both are NULL; ReadLocation gives no location as soon as one
  // of them is NULL.
  if (record.camera.location) {
    TRY(stmt.Bind(12, record.camera.location->latitude));
    TRY(stmt.Bind(13, record.camera.location->longitude));
  } else {
    TRY(stmt.BindNull(12));
    TRY(stmt.BindNull(13));
  }
  TRY(stmt.Bind(14, record.display_issue));
  TRY(stmt.Bind(15, record.camera.software));
  TRY(stmt.Bind(16, record.content_kind));
  return stmt.Bind(17, int64_t{record.screen_recording ? 1 : 0});
}

// The storage class is checked before the value, because SQLite converts on reading: an integer 5
// would otherwise pass for the text "5". NULL is not text either, so it counts as a difference
// even when `want` is empty.
bool TextIs(const sqlite::Stmt& stmt, int column, std::string_view want) {
  return stmt.IsText(column) && stmt.TextView(column) == want;
}

// As strict as TextIs: a stored real 3.0 or text "3" does not match 3.
bool IntIs(const sqlite::Stmt& stmt, int column, int64_t want) {
  return stmt.IsInteger(column) && stmt.Int64(column) == want;
}

// A coordinate as the upsert compares it: IS NOT, where NULL equals only
// NULL. SQLite stores a NaN as NULL.
bool CoordinateIs(const sqlite::Stmt& stmt, int column, std::optional<double> want) {
  // A NaN never equals itself, so comparing it as a number would make an asset with such a
  // coordinate look changed on every rescan.
  if (!want || std::isnan(*want)) return stmt.IsNull(column);
  return stmt.IsReal(column) && stmt.Double(column) == *want;
}

// Columns are numbered as in the SELECT of StoredAsIs, from `revision` at 0 to
// `is_screen_recording` at 15; the key is left out because the query already fixed it. The fields
// must stay the same as in the WHERE of kUpsertAssetSql: one compared there but not here would let
// a real change pass as unchanged.
bool AssetRowIs(const sqlite::Stmt& stmt, const AssetRecord& record, std::string_view groups_json) {
  const auto& location = record.camera.location;
  return TextIs(stmt, 0, record.revision) && TextIs(stmt, 1, record.primary_file_id) &&
         TextIs(stmt, 2, record.kind) && IntIs(stmt, 3, record.taken_at) &&
         TextIs(stmt, 4, record.time_source) && IntIs(stmt, 5, record.is_live_photo ? 1 : 0) &&
         TextIs(stmt, 6, groups_json) && TextIs(stmt, 7, record.camera.make) &&
         TextIs(stmt, 8, record.camera.model) && TextIs(stmt, 9, record.camera.lens) &&
         CoordinateIs(stmt, 10, location ? std::optional(location->latitude) : std::nullopt) &&
         CoordinateIs(stmt, 11, location ? std::optional(location->longitude) : std::nullopt) &&
         TextIs(stmt, 12, record.display_issue) && TextIs(stmt, 13, record.camera.software) &&
         TextIs(stmt, 14, record.content_kind) && IntIs(stmt, 15, record.screen_recording ? 1 : 0);
}

// Column 0, the file id, is matched by StoredAsIs before the call, and the owner is fixed by its
// query, so neither is compared here.
bool MemberRowIs(const sqlite::Stmt& stmt, const MemberRecord& member) {
  // block_means compares with NULL taken as an empty BLOB.
  std::span<const uint8_t> stored_means;
  if (!stmt.IsNull(10)) {
    // Text or a number is never equal to a BLOB in SQL, though its bytes read as a BLOB might be.
    if (stmt.IsText(10) || stmt.IsInteger(10) || stmt.IsReal(10)) return false;
    stored_means = stmt.Blob(10);
  }
  std::span<const uint8_t> means;
  // Left empty without a version, which then matches the NULL that BindMember stores.
  if (!member.phash_version.empty()) means = member.block_means;
  return TextIs(stmt, 1, RoleOrStill(member.role)) && TextIs(stmt, 2, member.sha256) &&
         IntIs(stmt, 3, member.width) && IntIs(stmt, 4, member.height) &&
         IntIs(stmt, 5, member.duration_millis) && TextIs(stmt, 6, member.thumbnail) &&
         TextIs(stmt, 7, member.thumb_error) && TextIs(stmt, 8, FormatHash(member.ahash)) &&
         TextIs(stmt, 9, FormatHash(member.dhash)) && std::ranges::equal(stored_means, means) &&
         TextIs(stmt, 11, member.phash_version);
}

// The ids are copied out, so they stay usable after the statement is gone and while the rows are
// being changed.
base::Result<std::vector<std::string>> MemberIDsOf(sqlite::Db& db, std::string_view asset_key) {
  auto stmt = TRY(db.Prepare("SELECT file_id FROM members WHERE asset_key = ?1"));
  TRY(stmt.Bind(1, asset_key));
  std::vector<std::string> ids;
  while (TRY(stmt.Step())) ids.push_back(stmt.Text(0));
  return ids;
}

}  // namespace

// Order and duplicates are kept, and the result is compared as plain text, so the same groups in
// another order count as a change. No groups give an empty array, not NULL.
base::Result<std::string> EncodeGroups(const std::vector<std::string>& groups) {
  base::JSONWriter out;
  out.BeginArray();
  for (const std::string& group : groups) out.String(group);
  out.EndArray();
  // Asked once at the end, so one bad string fails the whole list and no partial text is returned.
  if (!out.Ok()) return base::Fail("json: unsupported value");
  return out.Take();
}

// Tells whether WriteAssetRows, given the same record and `groups_json`, would find nothing to
// change. It only reads, and answers false at the first difference.
base::Result<bool> StoredAsIs(sqlite::Db& db, const AssetRecord& record,
                              std::string_view groups_json) {
  // Both queries must see the same state: a commit between them could pair the old asset row with
  // the new members.
  auto scope = TRY(sqlite::ReadScope::Begin(db));
  {
    auto asset = TRY(db.Prepare(
        "SELECT revision, primary_file_id, kind, taken_at, time_source, is_live, groups_json, "
        "camera_make, camera_model, camera_lens, latitude, longitude, display_issue, "
        "camera_software, content_kind, is_screen_recording FROM assets WHERE asset_key = ?1"));
    TRY(asset.Bind(1, record.key));
    // No row means a new asset, which has to be written.
    if (!TRY(asset.Step()) || !AssetRowIs(asset, record, groups_json)) return false;
  }
  auto members = TRY(db.Prepare(
      "SELECT file_id, role, sha256, width, height, duration_millis, thumbnail, thumb_error, "
      "ahash, dhash, block_means, phash_version FROM members WHERE asset_key = ?1"));
  TRY(members.Bind(1, record.key));
  // One flag per entry of the record, not per stored row. With entries a and b but only a stored,
  // b's flag stays false and the answer is false; with no entries and no stored members it is
  // true.
  std::vector<bool> seen(record.members.size());
  while (TRY(members.Step())) {
    // Every stored member must be listed (else it is removed) and match
    // every entry that lists it.
    bool listed = false;
    // The loop does not stop at a match, since a file id may be listed twice. If the entries have
    // widths 100 and 200, the stored row can equal only one of them, and the upserts would still
    // write.
    for (size_t i = 0; i < record.members.size(); ++i) {
      if (members.TextView(0) != record.members[i].file_id) continue;
      if (!MemberRowIs(members, record.members[i])) return false;
      listed = true;
      seen[i] = true;
    }
    if (!listed) return false;
  }
  // A listed member stored under no asset or another one is a change.
  return std::ranges::all_of(seen, [](bool s) { return s; });
}

namespace {

base::Result<bool> UpsertAssetRow(sqlite::Db& db, const AssetRecord& record,
                                  std::string_view groups_json) {
  auto stmt = TRY(db.Prepare(kUpsertAssetSql));
  TRY(BindAsset(stmt, record, groups_json));
  TRY(stmt.Exec());
  // When the row exists and the upsert's WHERE is false, SQLite reports 0 changes. The count
  // belongs to the latest write on this connection, so it is read before any other statement runs.
  return db.Changes() > 0;
}

// Makes the stored members equal to the record's. With a and b stored and b and c in the record, b
// is updated if it differs, c is inserted and a is deleted. True when at least one row changed.
base::Result<bool> UpsertMemberRows(sqlite::Db& db, const AssetRecord& record) {
  const auto stored = TRY(MemberIDsOf(db, record.key));
  bool changed = false;
  for (const MemberRecord& member : record.members) {
    auto stmt = TRY(db.Prepare(kUpsertMemberSql));
    TRY(BindMember(stmt, member, record.key));
    TRY(stmt.Exec());
    changed = changed || db.Changes() > 0;
  }
  // Views into the record's own ids, which outlive this set.
  std::set<std::string_view> kept;
  for (const MemberRecord& member : record.members) kept.insert(member.file_id);
  for (const std::string& id : stored) {
    if (kept.contains(id)) continue;
    auto remove = TRY(db.Prepare("DELETE FROM members WHERE file_id = ?1"));
    TRY(remove.Bind(1, id));
    TRY(remove.Exec());
    changed = changed || db.Changes() > 0;
  }
  return changed;
}

}  // namespace

// Returns the name of the change, or an empty view when no row changed; the names are literals, so
// the view stays valid. No transaction is opened here: if a later statement fails, the earlier
// writes stay unless the caller rolls them back.
base::Result<std::string_view> WriteAssetRows(sqlite::Db& db, const AssetRecord& record,
                                              std::string_view groups_json) {
  // Both upserts run before anything is decided, because members can change under an unchanged
  // asset row.
  const bool asset_changed = TRY(UpsertAssetRow(db, record, groups_json));
  const bool members_changed = TRY(UpsertMemberRows(db, record));
  if (!asset_changed && !members_changed) return std::string_view();
  // Asset only gives "upsertAsset", both give "upsertAssetAndMembers", members only, deletions
  // included, give "upsertMembers".
  return !members_changed ? "upsertAsset"
         : asset_changed  ? "upsertAssetAndMembers"
                          : "upsertMembers";
}

}  // namespace korvalin::state::internal
