// The full reads of the assets with their members: all at once in key order,
// or one asset at a time for a visit, both joined with the file records in
// memory.

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "internal/base/bulk.h"
#include "internal/state/assets_internal.h"
#include "internal/state/store_internal.h"

namespace korvalin::state::internal {
namespace {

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

// The member's path, size and time from its file record; without one, the
// empty path and zeros.
void JoinFile(const FileTable& files, MemberRecord& member) {
  if (const auto file = files.Find(member.file_id)) {
    member.path = file->path;
    member.size = file->size;
    member.mod_time = file->mod_time;
  } else {
    member.path.clear();
    member.size = 0;
    member.mod_time = 0;
  }
}

base::Error GroupsError(const base::Error& cause, std::string_view asset_key) {
  return base::Error::Wrap(cause, fmt::format("state: 解析 groups（{}）失败", asset_key));
}

void SortMembers(AssetRecord& asset) {
  std::sort(asset.members.begin(), asset.members.end(),
            [](const MemberRecord& a, const MemberRecord& b) { return a.file_id < b.file_id; });
}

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

std::optional<Point> ReadLocation(const sqlite::Stmt& stmt, int latitude, int longitude) {
  if (stmt.IsNull(latitude) || stmt.IsNull(longitude)) return std::nullopt;
  return Point{.latitude = stmt.Double(latitude), .longitude = stmt.Double(longitude)};
}

MemberRecord ReadMemberColumns(const sqlite::Stmt& stmt, int first) {
  MemberRecord member;
  ReadMemberColumnsInto(stmt, first, member);
  return member;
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
      auto groups = DecodeStringList(stmt.TextView(7));
      if (groups) {
        asset.groups = std::move(*groups);
      } else if (!bad_groups || asset.key < bad_key) {
        bad_groups = std::move(groups).error();
        bad_key = asset.key;
      }
    }
  }
  if (bad_groups) {
    return std::unexpected(GroupsError(*bad_groups, bad_key));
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
    JoinFile(*files, member);
  }
  for (AssetRecord& asset : assets) SortMembers(asset);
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
    auto groups = DecodeStringList(assets.TextView(7));
    if (!groups) return std::unexpected(GroupsError(groups.error(), asset.key));
    asset.groups = std::move(*groups);
    // Members whose asset is gone sort among the others and are passed over.
    while (member_row && members.TextView(12) < asset.key) member_row = TRY(members.Step());
    size_t count = 0;
    while (member_row && members.TextView(12) == asset.key) {
      if (count == asset.members.size()) asset.members.emplace_back();
      MemberRecord& member = asset.members[count++];
      ReadMemberColumnsInto(members, 0, member);
      member.asset_key = asset.key;
      JoinFile(*files, member);
      member_row = TRY(members.Step());
    }
    asset.members.resize(count);
    SortMembers(asset);
    TRY(visit(asset));
  }
  return {};
}

base::Result<void> MarkSoftwareRead(sqlite::Db& db, std::string_view file_id,
                                    std::string_view revision) {
  auto stmt =
      TRY(db.Prepare("INSERT INTO camera_software_read(file_id, revision) VALUES (?1, ?2) "
                     "ON CONFLICT(file_id) DO UPDATE SET revision = excluded.revision "
                     "WHERE camera_software_read.revision <> excluded.revision"));
  TRY(stmt.Bind(1, file_id));
  TRY(stmt.Bind(2, revision));
  return stmt.Exec();
}

base::Result<void> ForgetSoftwareRead(sqlite::Db& db, std::string_view file_id) {
  auto stmt = TRY(db.Prepare("DELETE FROM camera_software_read WHERE file_id = ?1"));
  TRY(stmt.Bind(1, file_id));
  return stmt.Exec();
}

namespace {

// The revisions at which primaries were found to have no camera software,
// read in one pass and looked up in memory (joined to the assets, SQLite
// would walk their index once per asset), then every asset row.
base::Result<void> VisitAssetRows(sqlite::Db& db, ScanBasisVisitor& visitor) {
  base::TextArena text;
  std::vector<std::string_view> ids;
  std::vector<std::string_view> revisions;
  const size_t notes = TRY(CountRows(db, "SELECT count(*) FROM camera_software_read"));
  ids.reserve(notes);
  revisions.reserve(notes);
  auto read = TRY(db.Prepare("SELECT file_id, revision FROM camera_software_read"));
  while (TRY(read.Step())) {
    ids.push_back(text.Add(read.TextView(0)));
    revisions.push_back(text.Add(read.TextView(1)));
  }
  const base::TextIndex noted(std::move(ids));

  auto stmt = TRY(db.Prepare(kAssetRowsSql));
  AssetRecord asset;
  while (TRY(stmt.Step())) {
    ReadAssetColumns(stmt, asset);
    const std::optional<uint32_t> note = noted.Find(asset.primary_file_id);
    TRY(visitor.Asset(asset, stmt.TextView(7), note ? revisions[*note] : std::string_view()));
  }
  return {};
}

base::Result<void> VisitMemberRows(sqlite::Db& db, ScanBasisVisitor& visitor) {
  auto stmt = TRY(db.Prepare(kMemberRowsSql));
  MemberRecord member;
  while (TRY(stmt.Step())) {
    ReadMemberColumnsInto(stmt, 0, member);
    member.asset_key = stmt.TextView(12);
    TRY(visitor.Member(member));
  }
  return {};
}

// A second connection for the members, reading in a transaction of its own
// that sees exactly what the first one's does.
struct MemberReader {
  std::unique_ptr<sqlite::Db> db;
  std::optional<sqlite::ReadScope> scope;  // ends before the connection
};

// Opens read transactions on `db` (into `scope`) and on a second connection
// while a third one holds the write lock, so that no commit can fall
// between the two views; the lock is let go at once. Empty when any of it
// cannot be had: the caller reads everything on `db` then.
MemberReader OpenMemberReader(sqlite::Db& db, std::optional<sqlite::ReadScope>& scope) {
  // A transaction already open on `db` has a view of its own, maybe older.
  const std::string path = db.Path();
  if (path.empty() || db.InTransaction()) return {};
  auto second = sqlite::Db::Open(path);
  // Read once, like `db`: no memory map and a small page cache, so that the
  // rows it read do not stay resident.
  if (!second || !(*second)->Exec("PRAGMA mmap_size=0; PRAGMA cache_size=-1024")) return {};
  auto pin = sqlite::Db::Open(path);
  // Worth a short wait for a writer of another process, not a long one.
  if (!pin || !(*pin)->SetBusyTimeout(std::chrono::milliseconds(100))) return {};
  auto lock = sqlite::Tx::BeginImmediate(**pin);
  if (!lock) return {};
  MemberReader reader{.db = std::move(*second), .scope = std::nullopt};
  auto first = sqlite::ReadScope::Begin(db);
  if (!first) return {};
  auto other = sqlite::ReadScope::Begin(*reader.db);
  if (!other) return {};
  reader.scope.emplace(std::move(*other));
  // A transaction takes its view at its first read.
  constexpr std::string_view kFirstRead = "SELECT count(*) FROM sqlite_schema";
  if (!CountRows(db, kFirstRead) || !CountRows(*reader.db, kFirstRead)) {
    reader.scope.reset();
    return {};
  }
  scope.emplace(std::move(*first));
  return reader;
}

}  // namespace

base::Result<void> VisitScanBasis(sqlite::Db& db, ScanBasisVisitor& visitor) {
  std::optional<sqlite::ReadScope> scope;
  MemberReader members = OpenMemberReader(db, scope);
  sqlite::Db& member_db = members.db ? *members.db : db;
  if (!scope) scope.emplace(TRY(sqlite::ReadScope::Begin(db)));
  visitor.Counts(TRY(CountRows(db, "SELECT count(*) FROM assets")),
                 TRY(CountRows(member_db, "SELECT count(*) FROM members")));
  if (!members.db) {
    TRY(VisitAssetRows(db, visitor));
    return VisitMemberRows(db, visitor);
  }
  // The members beside the assets, on the second connection.
  base::Result<void> members_read;
  std::thread member_reader([&] { members_read = VisitMemberRows(member_db, visitor); });
  base::Result<void> assets_read = VisitAssetRows(db, visitor);
  member_reader.join();
  TRY(assets_read);
  return members_read;
}

}  // namespace korvalin::state::internal
