// Assets and their members: the write a scan makes per logical asset and the
// reads the scan, the snapshot, the perceptual index and the upload check use.

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "internal/base/bulk.h"
#include "internal/base/format.h"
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
SELECT file_id, role, sha256, width, height, duration_millis, thumbnail, thumb_error, ahash,
       dhash, block_means, phash_version, asset_key
FROM members
)sql";

// NOT INDEXED: every digest is wanted, so a scan in storage order beats
// walking the partial digest index.
constexpr std::string_view kContentRowsSql = R"sql(
SELECT file_id, width, height, sha256, role, asset_key
FROM members NOT INDEXED
WHERE sha256 <> ''
)sql";

base::Result<std::string> EncodeGroups(const std::vector<std::string>& groups) {
  base::JSONWriter out;
  out.BeginArray();
  for (const std::string& group : groups) out.String(group);
  out.EndArray();
  if (!out.Ok()) return base::Fail("json: unsupported value");
  return out.Take();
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

// Assigns in place, so a record read again reuses its texts' storage.
void ReadMemberColumnsInto(const sqlite::Stmt& stmt, int first, MemberRecord& member) {
  member.file_id = stmt.TextView(first);
  member.role = stmt.TextView(first + 1);
  member.sha256 = stmt.TextView(first + 2);
  member.width = stmt.Int64(first + 3);
  member.height = stmt.Int64(first + 4);
  member.duration_millis = stmt.Int64(first + 5);
  member.thumbnail = stmt.TextView(first + 6);
  member.thumb_error = stmt.TextView(first + 7);
  member.ahash = ParseHash(stmt.TextView(first + 8));
  member.dhash = ParseHash(stmt.TextView(first + 9));
  member.block_means = ParseBlockMeans(stmt.Blob(first + 10));
  member.phash_version = stmt.TextView(first + 11);
}

MemberRecord ReadMemberColumns(const sqlite::Stmt& stmt, int first) {
  MemberRecord member;
  ReadMemberColumnsInto(stmt, first, member);
  return member;
}

// Every column of kAssetRowsSql except groups_json, which is decoded once
// the assets are in key order, so the first bad row in that order is named.
void ReadAssetColumns(const sqlite::Stmt& stmt, AssetRecord& asset) {
  asset.key = stmt.TextView(0);
  asset.revision = stmt.TextView(1);
  asset.primary_file_id = stmt.TextView(2);
  asset.kind = stmt.TextView(3);
  asset.taken_at = stmt.Int64(4);
  asset.time_source = stmt.TextView(5);
  asset.is_live_photo = stmt.Int64(6) != 0;
  asset.camera.make = stmt.TextView(8);
  asset.camera.model = stmt.TextView(9);
  asset.camera.lens = stmt.TextView(10);
  asset.camera.software = stmt.TextView(11);
  asset.camera.location = ReadLocation(stmt, 12, 13);
  asset.content_kind = stmt.TextView(14);
  asset.screen_recording = stmt.Int64(15) != 0;
  asset.display_issue = stmt.TextView(16);
}

// The groups as the scan writes them, ["a","b"] with plain texts, decoded
// without the general parser; anything else (escapes, blanks, null) takes
// the parser. nullopt: not of the plain form.
std::optional<std::vector<std::string>> DecodePlainGroups(std::string_view text) {
  if (text.size() < 2 || text.front() != '[' || text.back() != ']') return std::nullopt;
  std::vector<std::string> groups;
  std::string_view rest = text.substr(1, text.size() - 2);
  if (rest.empty()) return groups;
  for (;;) {
    if (rest.size() < 2 || rest.front() != '"') return std::nullopt;
    const size_t close = rest.find('"', 1);
    if (close == std::string_view::npos) return std::nullopt;
    const std::string_view item = rest.substr(1, close - 1);
    bool ascii = true;
    for (char c : item) {
      // Escapes and controls are the parser's business.
      if (c == '\\' || static_cast<unsigned char>(c) < 0x20) return std::nullopt;
      ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    }
    if (!ascii && !base::ValidUtf8(item)) return std::nullopt;
    groups.emplace_back(item);
    rest.remove_prefix(close + 1);
    if (rest.empty()) return groups;
    if (rest.front() != ',') return std::nullopt;
    rest.remove_prefix(1);
  }
}

base::Result<std::vector<std::string>> DecodeGroups(std::string_view text) {
  if (auto plain = DecodePlainGroups(text)) return std::move(*plain);
  return DecodeStringList(text);
}

// Reorders `items` by the texts `key` gives, in place. The order is found on
// (text, index) pairs, which sort without touching the records, and then
// applied by following its cycles, so each (large) record moves about once.
template <typename T, typename Key>
void SortBy(std::vector<T>& items, Key key) {
  std::vector<std::pair<std::string_view, uint32_t>> keyed(items.size());
  for (uint32_t i = 0; i < items.size(); ++i) keyed[i] = {key(items[i]), i};
  std::sort(keyed.begin(), keyed.end());
  std::vector<uint32_t> order(items.size());
  for (uint32_t i = 0; i < items.size(); ++i) order[i] = keyed[i].second;
  keyed = {};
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

// The file records, held for the in-memory join of the full reads: ids and
// paths in one text buffer (a few allocations instead of two per file).
class FileTable {
 public:
  struct File {
    std::string_view path;
    int64_t size = 0;
    int64_t mod_time = 0;
  };

  static base::Result<std::unique_ptr<FileTable>> Read(sqlite::Db& db) {
    auto table = std::make_unique<FileTable>();
    const size_t count = TRY(CountRows(db, "SELECT count(*) FROM files"));
    // Generous: pages never written are never resident, and a regrown text
    // is copied whole.
    base::ReserveLarge(table->rows_, count);
    base::ReserveLarge(table->text_, count * 160);
    auto stmt = TRY(db.Prepare("SELECT file_id, path, size, mod_time FROM files"));
    while (TRY(stmt.Step())) {
      const std::string_view id = stmt.TextView(0);
      const std::string_view path = stmt.TextView(1);
      table->rows_.push_back(Row{.id_at = table->text_.size(),
                                 .id_size = id.size(),
                                 .path_size = path.size(),
                                 .size = stmt.Int64(2),
                                 .mod_time = stmt.Int64(3)});
      table->text_.append(id).append(path);
    }
    // The text is complete: views into it stay valid from here on.
    std::vector<std::string_view> ids(table->rows_.size());
    for (size_t i = 0; i < ids.size(); ++i)
      ids[i] = table->Text(table->rows_[i].id_at, table->rows_[i].id_size);
    table->by_id_.emplace(std::move(ids));
    return table;
  }

  // The file of `id`, or nullopt when it has no record.
  std::optional<File> Find(std::string_view id) const {
    const auto at = by_id_->Find(id);
    if (!at) return std::nullopt;
    const Row& row = rows_[*at];
    return File{.path = Text(row.id_at + row.id_size, row.path_size),
                .size = row.size,
                .mod_time = row.mod_time};
  }

 private:
  struct Row {
    size_t id_at;  // the path follows the id in text_
    size_t id_size;
    size_t path_size;
    int64_t size;
    int64_t mod_time;
  };

  std::string_view Text(size_t at, size_t size) const {
    return std::string_view(text_).substr(at, size);
  }

  std::string text_;
  std::vector<Row> rows_;
  std::optional<base::TextIndex> by_id_;
};

}  // namespace

base::Result<size_t> CountRows(sqlite::Db& db, std::string_view sql) {
  auto stmt = TRY(db.Prepare(sql));
  if (!TRY(stmt.Step())) return 0;
  return static_cast<size_t>(stmt.Int64(0));
}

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
      AssetRecord& asset = assets.emplace_back();
      ReadAssetColumns(stmt, asset);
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
  SortBy(assets, [](const AssetRecord& asset) -> std::string_view { return asset.key; });

  // Views into the keys stay valid: `assets` is not resized from here on.
  std::vector<std::string_view> keys(assets.size());
  for (size_t i = 0; i < assets.size(); ++i) keys[i] = assets[i].key;
  const base::TextIndex owners(std::move(keys));
  const auto files = TRY(FileTable::Read(db));
  auto stmt = TRY(db.Prepare(kMemberRowsSql));
  while (TRY(stmt.Step())) {
    const auto owner = owners.Find(stmt.TextView(12));
    if (!owner) continue;  // a member whose asset is gone
    AssetRecord& asset = assets[*owner];
    MemberRecord& member = asset.members.emplace_back(ReadMemberColumns(stmt, 0));
    member.asset_key = asset.key;
    if (const auto file = files->Find(member.file_id)) {
      member.path = file->path;
      member.size = file->size;
      member.mod_time = file->mod_time;
    }
  }
  for (AssetRecord& asset : assets) {
    if (asset.members.size() < 2) continue;
    std::sort(asset.members.begin(), asset.members.end(),
              [](const MemberRecord& a, const MemberRecord& b) { return a.file_id < b.file_id; });
  }
  return assets;
}

base::Result<void> VisitAssets(sqlite::Db& db,
                               const std::function<base::Result<void>(AssetRecord&)>& visit) {
  auto scope = TRY(sqlite::ReadScope::Begin(db));
  const auto files = TRY(FileTable::Read(db));
  // Both in key order (the primary key and idx_members_asset give it without
  // a sort), joined as they come: no asset is held beyond its visit.
  auto assets = TRY(db.Prepare(std::string(kAssetRowsSql) + " ORDER BY asset_key"));
  auto members = TRY(db.Prepare(std::string(kMemberRowsSql) + " ORDER BY asset_key"));
  bool member_row = TRY(members.Step());
  AssetRecord asset;
  while (TRY(assets.Step())) {
    ReadAssetColumns(assets, asset);
    auto groups = DecodeGroups(assets.TextView(7));
    if (!groups) {
      return std::unexpected(base::Error::Wrap(
          groups.error(), fmt::format("state: 解析 groups（{}）失败", asset.key)));
    }
    asset.groups = std::move(*groups);
    // Members whose asset is gone sort among the others and are passed over.
    while (member_row && members.TextView(12) < asset.key) member_row = TRY(members.Step());
    size_t count = 0;
    while (member_row && members.TextView(12) == asset.key) {
      if (count == asset.members.size()) asset.members.emplace_back();
      MemberRecord& member = asset.members[count++];
      ReadMemberColumnsInto(members, 0, member);
      member.asset_key = asset.key;
      if (const auto file = files->Find(member.file_id)) {
        member.path = file->path;
        member.size = file->size;
        member.mod_time = file->mod_time;
      } else {
        member.path.clear();
        member.size = 0;
        member.mod_time = 0;
      }
      member_row = TRY(members.Step());
    }
    asset.members.resize(count);
    std::sort(asset.members.begin(), asset.members.end(),
              [](const MemberRecord& a, const MemberRecord& b) { return a.file_id < b.file_id; });
    TRY(visit(asset));
  }
  return {};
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
  std::vector<std::string_view> keys(revisions.size());
  for (size_t i = 0; i < revisions.size(); ++i) keys[i] = revisions[i].asset_key;
  const base::TextIndex owners(std::move(keys));
  const auto files = TRY(FileTable::Read(db));

  std::vector<ContentEntry> entries;
  entries.reserve(TRY(CountRows(db, "SELECT count(*) FROM members")));
  auto stmt = TRY(db.Prepare(kContentRowsSql));
  while (TRY(stmt.Step())) {
    const auto owner = owners.Find(stmt.TextView(5));
    if (!owner) continue;  // members without an asset are not published
    const auto file = files->Find(stmt.TextView(0));
    entries.push_back(ContentEntry{
        .remote_asset_id = stmt.Text(0),
        // A member without a file record has the empty path, whose last
        // element is ".".
        .filename = base::PathBase(file ? file->path : std::string_view()),
        .width = stmt.Int64(1),
        .height = stmt.Int64(2),
        .sha256 = stmt.Text(3),
        .resource_type = std::string(RoleOrStill(stmt.TextView(4))),
        .revision = revisions[*owner].revision,
    });
  }
  SortBy(entries, [](const ContentEntry& e) -> std::string_view { return e.remote_asset_id; });
  return entries;
}

std::vector<ContentEntry> ContentEntriesOf(const std::vector<AssetRecord>& assets) {
  // Built straight in file id order: the sort moves small records, not
  // entries, and mostly decides on the first eight bytes of the ids (random
  // hex) without reading the texts.
  struct Source {
    uint64_t head;  // the id's first bytes, big-endian, zero-padded
    std::string_view file_id;
    const MemberRecord* member;
    const AssetRecord* asset;
    bool operator<(const Source& other) const {
      if (head != other.head) return head < other.head;
      return file_id < other.file_id;
    }
  };
  std::vector<Source> sources;
  for (const AssetRecord& asset : assets) {
    for (const MemberRecord& member : asset.members) {
      if (member.sha256.empty()) continue;
      uint64_t head = 0;
      for (size_t i = 0; i < 8; ++i) {
        const uint8_t byte = i < member.file_id.size() ? member.file_id[i] : 0;
        head = head << 8 | byte;
      }
      sources.push_back({head, member.file_id, &member, &asset});
    }
  }
  std::sort(sources.begin(), sources.end());
  std::vector<ContentEntry> entries;
  entries.reserve(sources.size());
  for (const Source& source : sources) {
    const MemberRecord& member = *source.member;
    entries.push_back(ContentEntry{
        .remote_asset_id = member.file_id,
        .filename = base::PathBase(member.path),
        .width = member.width,
        .height = member.height,
        .sha256 = member.sha256,
        .resource_type = std::string(RoleOrStill(member.role)),
        .revision = source.asset->revision,
    });
  }
  return entries;
}

}  // namespace internal

base::Result<void> Store::UpsertAsset(const AssetRecord& record) {
  const std::string groups_json = TRY(internal::EncodeGroups(record.groups));
  std::lock_guard lock(mu_);
  if (!db_) return std::unexpected(ErrClosed);
  if (TRY(internal::StoredAsIs(*db_, record, groups_json))) return {};
  auto tx = TRY(sqlite::Tx::BeginImmediate(*db_));
  const bool asset_changed = TRY(internal::UpsertAssetRow(*db_, record, groups_json));
  const bool members_changed = TRY(internal::UpsertMemberRows(*db_, record));
  if (!asset_changed && !members_changed) return tx.Commit();
  TRY(CommitGeneration(tx, !members_changed ? "upsertAsset"
                           : asset_changed  ? "upsertAssetAndMembers"
                                            : "upsertMembers"));
  return {};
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
  TRY(CommitGeneration(tx, "retireMembers"));
  return {};
}

}  // namespace korvalin::state
