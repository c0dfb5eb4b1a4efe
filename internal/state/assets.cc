// Assets and their members: the write a scan makes per logical asset and the
// reads the scan, the snapshot, the perceptual index and the upload check use.

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <mutex>
#include <nlohmann/json.hpp>
#include <numeric>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>

#include "internal/base/json.h"
#include "internal/base/path.h"
#include "internal/state/store_internal.h"

namespace korvalin::state {
namespace internal {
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

// The full reads scan each table in storage order and join in memory: on a
// catalog of a few hundred thousand rows that is several times faster than
// letting SQLite walk the text-key indexes row by row.
constexpr std::string_view kAssetRowsSql = R"sql(
SELECT asset_key, revision, primary_file_id, kind, taken_at, time_source, is_live, groups_json,
       camera_make, camera_model, camera_lens, camera_software, latitude, longitude,
       content_kind, is_screen_recording, display_issue
FROM assets
)sql";

constexpr std::string_view kMemberRowsSql = R"sql(
SELECT m.file_id, m.role, m.sha256, m.width, m.height, m.duration_millis, m.thumbnail,
       m.thumb_error, m.ahash, m.dhash, m.block_means, m.phash_version, m.asset_key,
       f.path, f.size, f.mod_time
FROM members AS m
LEFT JOIN files AS f ON f.file_id = m.file_id
)sql";

// NOT INDEXED: every digest is wanted, so a scan in storage order beats
// walking the partial digest index.
constexpr std::string_view kContentRowsSql = R"sql(
SELECT m.file_id, f.path, m.width, m.height, m.sha256, m.role, m.asset_key
FROM members AS m NOT INDEXED
LEFT JOIN files AS f ON f.file_id = m.file_id
WHERE m.sha256 <> ''
)sql";

constexpr std::string_view kSpace = " \t\n\v\f\r";

base::Result<std::string> EncodeGroups(const std::vector<std::string>& groups) {
  base::JsonWriter out;
  out.BeginArray();
  for (const std::string& group : groups) out.String(group);
  out.EndArray();
  if (!out.Ok()) return base::Fail("json: unsupported value");
  return out.Take();
}

const char* JsonTypeName(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::object:
      return "object";
    case nlohmann::json::value_t::array:
      return "array";
    case nlohmann::json::value_t::string:
      return "string";
    case nlohmann::json::value_t::boolean:
      return "bool";
    default:
      return "number";
  }
}

// groups_json holds a JSON array of texts; null reads as no groups.
base::Result<std::vector<std::string>> DecodeGroups(std::string_view text) {
  nlohmann::json parsed;
  try {
    parsed = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    // "[json.exception.parse_error.101] parse error at ...": keep the words.
    std::string_view what = e.what();
    if (const size_t end = what.find("] "); what.starts_with('[') && end != what.npos) {
      what.remove_prefix(end + 2);
    }
    return base::Fail(std::string(what));
  }
  std::vector<std::string> groups;
  if (parsed.is_null()) return groups;
  if (!parsed.is_array()) {
    return base::Failf("json: cannot unmarshal {} into Go value of type []string",
                       JsonTypeName(parsed));
  }
  groups.reserve(parsed.size());
  for (const nlohmann::json& item : parsed) {
    if (item.is_null()) {
      groups.emplace_back();
      continue;
    }
    if (!item.is_string()) {
      return base::Failf("json: cannot unmarshal {} into Go value of type string",
                         JsonTypeName(item));
    }
    groups.push_back(item.get<std::string>());
  }
  return groups;
}

std::optional<Point> ReadLocation(const sqlite::Stmt& stmt, int latitude, int longitude) {
  if (stmt.IsNull(latitude) || stmt.IsNull(longitude)) return std::nullopt;
  return Point{.latitude = stmt.Double(latitude), .longitude = stmt.Double(longitude)};
}

base::Result<void> BindMember(sqlite::Stmt& stmt, const MemberRecord& member,
                              std::string_view asset_key) {
  TRY(stmt.Bind(1, member.file_id));
  TRY(stmt.Bind(2, asset_key));
  TRY(stmt.Bind(3, RoleOrStill(member.role)));
  TRY(stmt.Bind(4, member.sha256));
  TRY(stmt.Bind(5, member.width));
  TRY(stmt.Bind(6, member.height));
  TRY(stmt.Bind(7, member.duration_millis));
  TRY(stmt.Bind(8, member.thumbnail));
  TRY(stmt.Bind(9, member.thumb_error));
  TRY(stmt.Bind(10, FormatHash(member.ahash)));
  TRY(stmt.Bind(11, FormatHash(member.dhash)));
  if (member.phash_version.empty()) {
    TRY(stmt.BindNull(12));
  } else {
    TRY(stmt.BindBlob(12, member.block_means));
  }
  return stmt.Bind(13, member.phash_version);
}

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

bool TextIs(const sqlite::Stmt& stmt, int column, std::string_view want) {
  return stmt.IsText(column) && stmt.TextView(column) == want;
}

bool IntIs(const sqlite::Stmt& stmt, int column, int64_t want) {
  return stmt.IsInteger(column) && stmt.Int64(column) == want;
}

// A coordinate as the upsert compares it: IS NOT, where NULL equals only
// NULL. SQLite stores a NaN as NULL.
bool CoordinateIs(const sqlite::Stmt& stmt, int column, std::optional<double> want) {
  if (want && std::isnan(*want)) want.reset();
  if (!want) return stmt.IsNull(column);
  return stmt.IsReal(column) && stmt.Double(column) == *want;
}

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

bool MemberRowIs(const sqlite::Stmt& stmt, const MemberRecord& member) {
  // block_means compares with NULL taken as an empty BLOB.
  std::span<const uint8_t> stored_means;
  if (!stmt.IsNull(10)) {
    if (stmt.IsText(10) || stmt.IsInteger(10) || stmt.IsReal(10)) return false;
    stored_means = stmt.Blob(10);
  }
  std::span<const uint8_t> means;
  if (!member.phash_version.empty()) means = member.block_means;
  return TextIs(stmt, 1, RoleOrStill(member.role)) && TextIs(stmt, 2, member.sha256) &&
         IntIs(stmt, 3, member.width) && IntIs(stmt, 4, member.height) &&
         IntIs(stmt, 5, member.duration_millis) && TextIs(stmt, 6, member.thumbnail) &&
         TextIs(stmt, 7, member.thumb_error) && TextIs(stmt, 8, FormatHash(member.ahash)) &&
         TextIs(stmt, 9, FormatHash(member.dhash)) && std::ranges::equal(stored_means, means) &&
         TextIs(stmt, 11, member.phash_version);
}

// Whether the catalog holds `record` exactly as the upsert would write it.
// An unchanged rescan then costs one read instead of a write transaction;
// anything in doubt answers false and the write decides.
base::Result<bool> StoredAsIs(sqlite::Db& db, const AssetRecord& record,
                              std::string_view groups_json) {
  auto scope = TRY(sqlite::ReadScope::Begin(db));
  {
    auto asset = TRY(db.Prepare(
        "SELECT revision, primary_file_id, kind, taken_at, time_source, is_live, groups_json, "
        "camera_make, camera_model, camera_lens, latitude, longitude, display_issue, "
        "camera_software, content_kind, is_screen_recording FROM assets WHERE asset_key = ?1"));
    TRY(asset.Bind(1, record.key));
    if (!TRY(asset.Step()) || !AssetRowIs(asset, record, groups_json)) return false;
  }
  auto members = TRY(db.Prepare(
      "SELECT file_id, role, sha256, width, height, duration_millis, thumbnail, thumb_error, "
      "ahash, dhash, block_means, phash_version FROM members WHERE asset_key = ?1"));
  TRY(members.Bind(1, record.key));
  std::vector<bool> seen(record.members.size());
  while (TRY(members.Step())) {
    // Every stored member must be listed (else it is removed) and match
    // every entry that lists it.
    bool listed = false;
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

// Returns whether the asset row was inserted or changed.
base::Result<bool> UpsertAssetRow(sqlite::Db& db, const AssetRecord& record,
                                  std::string_view groups_json) {
  auto stmt = TRY(db.Prepare(kUpsertAssetSql));
  TRY(BindAsset(stmt, record, groups_json));
  TRY(stmt.Exec());
  return db.Changes() > 0;
}

base::Result<std::vector<std::string>> MemberIDsOf(sqlite::Db& db, std::string_view asset_key) {
  auto stmt = TRY(db.Prepare("SELECT file_id FROM members WHERE asset_key = ?1"));
  TRY(stmt.Bind(1, asset_key));
  std::vector<std::string> ids;
  while (TRY(stmt.Step())) ids.push_back(stmt.Text(0));
  return ids;
}

// Returns whether any member row was inserted, changed or removed.
base::Result<bool> UpsertMemberRows(sqlite::Db& db, const AssetRecord& record) {
  const auto stored = TRY(MemberIDsOf(db, record.key));
  bool changed = false;
  for (const MemberRecord& member : record.members) {
    auto stmt = TRY(db.Prepare(kUpsertMemberSql));
    TRY(BindMember(stmt, member, record.key));
    TRY(stmt.Exec());
    changed = changed || db.Changes() > 0;
  }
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

MemberRecord ReadMemberColumns(const sqlite::Stmt& stmt, int first) {
  MemberRecord member;
  member.file_id = stmt.Text(first);
  member.role = stmt.Text(first + 1);
  member.sha256 = stmt.Text(first + 2);
  member.width = stmt.Int64(first + 3);
  member.height = stmt.Int64(first + 4);
  member.duration_millis = stmt.Int64(first + 5);
  member.thumbnail = stmt.Text(first + 6);
  member.thumb_error = stmt.Text(first + 7);
  member.ahash = ParseHash(stmt.TextView(first + 8));
  member.dhash = ParseHash(stmt.TextView(first + 9));
  member.block_means = ParseBlockMeans(stmt.Blob(first + 10));
  member.phash_version = stmt.Text(first + 11);
  return member;
}

// Every column of kAssetRowsSql except groups_json, which is decoded once
// the assets are in key order, so the first bad row in that order is named.
AssetRecord ReadAssetColumns(const sqlite::Stmt& stmt) {
  AssetRecord asset;
  asset.key = stmt.Text(0);
  asset.revision = stmt.Text(1);
  asset.primary_file_id = stmt.Text(2);
  asset.kind = stmt.Text(3);
  asset.taken_at = stmt.Int64(4);
  asset.time_source = stmt.Text(5);
  asset.is_live_photo = stmt.Int64(6) != 0;
  asset.camera.make = stmt.Text(8);
  asset.camera.model = stmt.Text(9);
  asset.camera.lens = stmt.Text(10);
  asset.camera.software = stmt.Text(11);
  asset.camera.location = ReadLocation(stmt, 12, 13);
  asset.content_kind = stmt.Text(14);
  asset.screen_recording = stmt.Int64(15) != 0;
  asset.display_issue = stmt.Text(16);
  return asset;
}

// Reorders `items` by `key` in place. The order is found on indexes and then
// applied by following its cycles, so each (large) record moves about once
// and no second copy of the vector is made.
template <typename T, typename Key>
void SortBy(std::vector<T>& items, Key key) {
  std::vector<uint32_t> order(items.size());
  std::iota(order.begin(), order.end(), 0);
  std::sort(order.begin(), order.end(),
            [&](uint32_t a, uint32_t b) { return key(items[a]) < key(items[b]); });
  // order[i] names the item that belongs at i; a settled slot names itself.
  for (uint32_t start = 0; start < order.size(); ++start) {
    if (order[start] == start) continue;
    T held = std::move(items[start]);
    uint32_t at = start;
    while (order[at] != start) {
      const uint32_t from = order[at];
      items[at] = std::move(items[from]);
      order[at] = at;
      at = from;
    }
    items[at] = std::move(held);
    order[at] = at;
  }
}

// Row counts let the full reads size their vectors once.
base::Result<size_t> CountRows(sqlite::Db& db, std::string_view sql) {
  auto stmt = TRY(db.Prepare(sql));
  if (!TRY(stmt.Step())) return 0;
  return static_cast<size_t>(stmt.Int64(0));
}

}  // namespace

std::string FormatHash(uint64_t hash) {
  if (hash == 0) return "";
  return fmt::format("{:016x}", hash);
}

uint64_t ParseHash(std::string_view text) {
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return 0;
  return value;
}

BlockMeans ParseBlockMeans(std::span<const uint8_t> blob) {
  BlockMeans means{};
  if (blob.size() == means.size()) std::copy(blob.begin(), blob.end(), means.begin());
  return means;
}

std::string_view RoleOrStill(std::string_view role) {
  if (role.find_first_not_of(kSpace) == std::string_view::npos) return "still";
  return role;
}

base::Result<std::vector<AssetRecord>> ReadAssets(sqlite::Db& db) {
  auto scope = TRY(sqlite::ReadScope::Begin(db));
  std::vector<AssetRecord> assets;
  assets.reserve(TRY(CountRows(db, "SELECT count(*) FROM assets")));
  // The error names the first bad asset in key order, as an ordered read
  // would meet it.
  std::optional<base::Error> bad_groups;
  std::string bad_key;
  {
    auto stmt = TRY(db.Prepare(kAssetRowsSql));
    while (TRY(stmt.Step())) {
      AssetRecord& asset = assets.emplace_back(ReadAssetColumns(stmt));
      auto groups = DecodeGroups(stmt.TextView(7));
      if (groups) {
        asset.groups = std::move(*groups);
      } else if (!bad_groups || asset.key < bad_key) {
        bad_groups = std::move(groups).error();
        bad_key = asset.key;
      }
    }
  }
  if (bad_groups) {
    return std::unexpected(
        base::Error::Wrap(*bad_groups, fmt::format("state: 解析 groups（{}）失败", bad_key)));
  }
  SortBy(assets, [](const AssetRecord& asset) -> const std::string& { return asset.key; });

  // Views into the keys stay valid: `assets` is not resized from here on.
  std::unordered_map<std::string_view, uint32_t> by_key;
  by_key.reserve(assets.size());
  for (uint32_t i = 0; i < assets.size(); ++i) by_key.emplace(assets[i].key, i);
  auto stmt = TRY(db.Prepare(kMemberRowsSql));
  while (TRY(stmt.Step())) {
    auto owner = by_key.find(stmt.TextView(12));
    if (owner == by_key.end()) continue;  // a member whose asset is gone
    AssetRecord& asset = assets[owner->second];
    MemberRecord& member = asset.members.emplace_back(ReadMemberColumns(stmt, 0));
    member.asset_key = asset.key;
    member.path = stmt.Text(13);
    member.size = stmt.Int64(14);
    member.mod_time = stmt.Int64(15);
  }
  for (AssetRecord& asset : assets) {
    if (asset.members.size() < 2) continue;
    std::sort(asset.members.begin(), asset.members.end(),
              [](const MemberRecord& a, const MemberRecord& b) { return a.file_id < b.file_id; });
  }
  return assets;
}

base::Result<std::vector<ContentEntry>> ReadContentEntries(sqlite::Db& db) {
  auto scope = TRY(sqlite::ReadScope::Begin(db));
  struct Revision {
    std::string asset_key;
    std::string revision;
  };
  std::vector<Revision> revisions;
  revisions.reserve(TRY(CountRows(db, "SELECT count(*) FROM assets")));
  {
    auto stmt = TRY(db.Prepare("SELECT asset_key, revision FROM assets"));
    while (TRY(stmt.Step())) revisions.push_back({stmt.Text(0), stmt.Text(1)});
  }
  // Views into `revisions`, which is not resized from here on.
  std::unordered_map<std::string_view, std::string_view> revision_of;
  revision_of.reserve(revisions.size());
  for (const Revision& r : revisions) revision_of.emplace(r.asset_key, r.revision);

  std::vector<ContentEntry> entries;
  entries.reserve(TRY(CountRows(db, "SELECT count(*) FROM members")));
  auto stmt = TRY(db.Prepare(kContentRowsSql));
  while (TRY(stmt.Step())) {
    auto revision = revision_of.find(stmt.TextView(6));
    if (revision == revision_of.end()) continue;  // members without an asset are not published
    entries.push_back(ContentEntry{
        .remote_asset_id = stmt.Text(0),
        // A member without a file record has the empty path, whose last
        // element is ".".
        .filename = base::PathBase(stmt.TextView(1)),
        .width = stmt.Int64(2),
        .height = stmt.Int64(3),
        .sha256 = stmt.Text(4),
        .resource_type = std::string(RoleOrStill(stmt.TextView(5))),
        .revision = std::string(revision->second),
    });
  }
  SortBy(entries, [](const ContentEntry& e) -> const std::string& { return e.remote_asset_id; });
  return entries;
}

}  // namespace internal

void WriteJson(base::JsonWriter& out, const ContentEntry& entry) {
  out.BeginObject();
  out.Field("remoteAssetID", entry.remote_asset_id);
  out.Field("filename", entry.filename);
  if (entry.width != 0) out.Field("width", entry.width);
  if (entry.height != 0) out.Field("height", entry.height);
  out.Field("sha256", entry.sha256);
  out.Field("resourceType", entry.resource_type);
  if (!entry.revision.empty()) out.Field("revision", entry.revision);
  out.EndObject();
}

base::Result<void> Store::UpsertAsset(const AssetRecord& record) {
  const std::string groups_json = TRY(internal::EncodeGroups(record.groups));
  std::lock_guard lock(mu_);
  if (!db_) return std::unexpected(ErrClosed);
  if (TRY(internal::StoredAsIs(*db_, record, groups_json))) return {};
  auto tx = TRY(sqlite::Tx::BeginImmediate(*db_));
  const bool asset_changed = TRY(internal::UpsertAssetRow(*db_, record, groups_json));
  const bool members_changed = TRY(internal::UpsertMemberRows(*db_, record));
  if (asset_changed && members_changed) return CommitGeneration(tx, "upsertAssetAndMembers");
  if (asset_changed) return CommitGeneration(tx, "upsertAsset");
  if (members_changed) return CommitGeneration(tx, "upsertMembers");
  return tx.Commit();
}

base::Result<std::vector<AssetRecord>> Store::ReadAssets() {
  std::lock_guard lock(mu_);
  if (!db_) return std::unexpected(ErrClosed);
  return internal::ReadAssets(*db_);
}

base::Result<std::vector<ContentEntry>> Store::ReadContentEntries() {
  std::lock_guard lock(mu_);
  if (!db_) return std::unexpected(ErrClosed);
  return internal::ReadContentEntries(*db_);
}

base::Result<std::map<std::string, state::AssetFacts>> Store::AssetFacts() {
  std::lock_guard lock(mu_);
  if (!db_) return std::unexpected(ErrClosed);
  auto stmt = TRY(db_->Prepare(
      "SELECT asset_key, taken_at, time_source, camera_make, camera_model, camera_lens, "
      "camera_software, latitude, longitude, content_kind, is_screen_recording FROM assets"));
  std::map<std::string, state::AssetFacts> facts;
  while (TRY(stmt.Step())) {
    facts.emplace(stmt.Text(0), state::AssetFacts{
                                    .taken_at = stmt.Int64(1),
                                    .time_source = stmt.Text(2),
                                    .camera = {.make = stmt.Text(3),
                                               .model = stmt.Text(4),
                                               .lens = stmt.Text(5),
                                               .software = stmt.Text(6),
                                               .location = internal::ReadLocation(stmt, 7, 8)},
                                    .content_kind = stmt.Text(9),
                                    .screen_recording = stmt.Int64(10) != 0,
                                });
  }
  return facts;
}

base::Result<std::map<std::string, ProcessedMember>> Store::ProcessedMembers() {
  std::lock_guard lock(mu_);
  if (!db_) return std::unexpected(ErrClosed);
  auto stmt = TRY(db_->Prepare(
      "SELECT file_id, role, sha256, width, height, duration_millis, thumbnail, thumb_error, "
      "ahash, dhash, block_means, phash_version FROM members"));
  std::map<std::string, ProcessedMember> processed;
  while (TRY(stmt.Step())) {
    MemberRecord m = internal::ReadMemberColumns(stmt, 0);
    processed.emplace(std::move(m.file_id), ProcessedMember{
                                                .sha256 = std::move(m.sha256),
                                                .width = m.width,
                                                .height = m.height,
                                                .duration_millis = m.duration_millis,
                                                .thumbnail = std::move(m.thumbnail),
                                                .thumb_error = std::move(m.thumb_error),
                                                .ahash = m.ahash,
                                                .dhash = m.dhash,
                                                .block_means = m.block_means,
                                                .phash_version = std::move(m.phash_version),
                                            });
  }
  return processed;
}

base::Result<std::vector<PerceptualEntry>> Store::PerceptualEntries() {
  std::lock_guard lock(mu_);
  if (!db_) return std::unexpected(ErrClosed);
  // Only single-still images: a live photo or a RAW pair is one picture
  // whose members would all look like duplicates of each other.
  auto stmt = TRY(db_->Prepare(R"sql(
SELECT m.file_id, a.primary_file_id, f.path, m.width, m.height, a.taken_at, a.time_source,
       m.ahash, m.dhash, m.block_means, m.phash_version
FROM members m
JOIN assets a ON a.asset_key = m.asset_key
LEFT JOIN files f ON f.file_id = m.file_id
WHERE m.role = 'still' AND m.phash_version <> '' AND m.ahash <> ''
  AND a.kind = 'image' AND a.is_live = 0 AND a.display_issue = ''
  AND (SELECT count(*) FROM members s WHERE s.asset_key = m.asset_key) = 1
ORDER BY m.file_id
)sql"));
  std::vector<PerceptualEntry> entries;
  while (TRY(stmt.Step())) {
    const int64_t taken_at = stmt.Int64(5);
    entries.push_back(PerceptualEntry{
        .asset_id = stmt.Text(1),
        .file_id = stmt.Text(0),
        .path = stmt.Text(2),
        .width = stmt.Int64(3),
        .height = stmt.Int64(4),
        .taken_at = taken_at,
        // A guessed time must not pair two copies as one capture.
        .capture_key = stmt.TextView(6) == "mtime-guess" ? "" : fmt::format("{}", taken_at),
        .ahash = internal::ParseHash(stmt.TextView(7)),
        .dhash = internal::ParseHash(stmt.TextView(8)),
        .block_means = internal::ParseBlockMeans(stmt.Blob(9)),
        .version = stmt.Text(10),
    });
  }
  return entries;
}

base::Result<std::optional<std::string>> Store::FileIDBySHA256(std::string_view sha256) {
  if (sha256.empty()) return std::nullopt;
  std::lock_guard lock(mu_);
  if (!db_) return std::unexpected(ErrClosed);
  // The repeated "sha256 <> ''" lets the planner use the partial index.
  auto stmt =
      TRY(db_->Prepare("SELECT file_id FROM members WHERE sha256 = ?1 AND sha256 <> '' LIMIT 1"));
  TRY(stmt.Bind(1, sha256));
  if (!TRY(stmt.Step())) return std::nullopt;
  return stmt.Text(0);
}

base::Result<void> Store::RetireMembers(const std::vector<std::string>& file_ids) {
  if (file_ids.empty()) return {};
  std::lock_guard lock(mu_);
  if (!db_) return std::unexpected(ErrClosed);
  auto tx = TRY(sqlite::Tx::BeginImmediate(*db_));
  bool removed = false;
  for (const std::string& id : file_ids) {
    auto stmt = TRY(db_->Prepare("DELETE FROM members WHERE file_id = ?1"));
    TRY(stmt.Bind(1, id));
    TRY(stmt.Exec());
    removed = removed || db_->Changes() > 0;
  }
  if (!removed) return tx.Commit();
  TRY(
      db_->Run("DELETE FROM assets WHERE NOT EXISTS "
               "(SELECT 1 FROM members m WHERE m.asset_key = assets.asset_key)"));
  return CommitGeneration(tx, "retireMembers");
}

}  // namespace korvalin::state
