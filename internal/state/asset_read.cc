// The full reads of the assets with their members: all at once in key order,
// or one asset at a time for a visit, both joined with the file records in
// memory.

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <functional>
#include <limits>
#include <memory>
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

// A span of rowids, both ends included.
struct RowRange {
  int64_t first = std::numeric_limits<int64_t>::min();
  int64_t last = std::numeric_limits<int64_t>::max();
};

// The revisions at which primaries were found to have no camera software,
// read in one pass and looked up in memory (joined to the assets, SQLite
// would walk their index once per asset). Read in pieces of file ids, each
// on a connection of its own: a piece holds the ids from its cut up to the
// next one. File ids are random hex digits, so cuts at hex digits give
// pieces of about one size; other ids only make them uneven.
class Notes {
 public:
  explicit Notes(size_t pieces) {
    for (size_t p = 0; p < pieces; ++p) {
      pieces_.push_back(std::make_unique<Piece>());
      if (p > 0) cuts_.push_back(std::string(1, "0123456789abcdef"[16 * p / pieces]));
    }
  }

  base::Result<void> Read(sqlite::Db& db, size_t piece) {
    Piece& into = *pieces_[piece];
    std::vector<std::string_view> ids;
    if (pieces_.size() == 1)
      ids.reserve(TRY(CountRows(db, "SELECT count(*) FROM camera_software_read")));
    constexpr std::string_view kAll = "SELECT file_id, revision FROM camera_software_read";
    const bool last = piece + 1 == pieces_.size();
    auto read =
        TRY(db.Prepare(piece == 0 && last ? std::string(kAll)
                       : last             ? std::string(kAll) + " WHERE file_id >= ?1"
                       : piece == 0       ? std::string(kAll) + " WHERE file_id < ?2"
                                    : std::string(kAll) + " WHERE file_id >= ?1 AND file_id < ?2"));
    if (piece > 0) TRY(read.Bind(1, cuts_[piece - 1]));
    if (!last) TRY(read.Bind(2, cuts_[piece]));
    while (TRY(read.Step())) {
      ids.push_back(into.text.Add(read.TextView(0)));
      into.revisions.push_back(into.text.Add(read.TextView(1)));
    }
    into.ids = base::TextIndex(std::move(ids));
    return {};
  }

  // The revision noted for `file_id`; empty when none is.
  std::string_view Find(std::string_view file_id) const {
    // The piece after the last cut not above the id.
    const size_t piece = static_cast<size_t>(
        std::upper_bound(cuts_.begin(), cuts_.end(), file_id,
                         [](std::string_view id, const std::string& cut) { return id < cut; }) -
        cuts_.begin());
    const Piece& in = *pieces_[piece];
    const std::optional<uint32_t> at = in.ids.Find(file_id);
    return at ? in.revisions[*at] : std::string_view();
  }

 private:
  struct Piece {
    base::TextArena text{/*huge_pages=*/false};  // one of several read at once
    std::vector<std::string_view> revisions;     // by position in `ids`
    base::TextIndex ids;
  };
  std::vector<std::string> cuts_;  // pieces - 1, in order
  std::vector<std::unique_ptr<Piece>> pieces_;
};

constexpr std::string_view kInRange = " WHERE rowid BETWEEN ?1 AND ?2";

// `sql` over every row, or over those of `range`.
base::Result<sqlite::Stmt> PrepareRows(sqlite::Db& db, std::string_view sql,
                                       std::optional<RowRange> range) {
  if (!range) return db.Prepare(sql);
  auto stmt = TRY(db.Prepare(std::string(sql) + std::string(kInRange)));
  TRY(stmt.Bind(1, range->first));
  TRY(stmt.Bind(2, range->last));
  return stmt;
}

// Every asset row, or those of `range` (then given as range `index`).
base::Result<void> VisitAssetRows(sqlite::Db& db, ScanBasisVisitor& visitor, const Notes& notes,
                                  std::optional<RowRange> range = std::nullopt, size_t index = 0,
                                  const std::atomic<bool>* stop = nullptr) {
  auto stmt = TRY(PrepareRows(db, kAssetRowsSql, range));
  AssetRecord asset;
  while (TRY(stmt.Step())) {
    ReadAssetColumns(stmt, asset);
    const std::string_view note = notes.Find(asset.primary_file_id);
    if (!range) {
      TRY(visitor.Asset(asset, stmt.TextView(7), note));
      continue;
    }
    TRY(visitor.AssetIn(index, asset, stmt.TextView(7), note));
    if (stop->load(std::memory_order_relaxed)) break;
  }
  return {};
}

base::Result<void> VisitMemberRows(sqlite::Db& db, ScanBasisVisitor& visitor,
                                   std::optional<RowRange> range = std::nullopt, size_t index = 0,
                                   const std::atomic<bool>* stop = nullptr) {
  auto stmt = TRY(PrepareRows(db, kMemberRowsSql, range));
  MemberRecord member;
  while (TRY(stmt.Step())) {
    ReadMemberColumnsInto(stmt, 0, member);
    member.asset_key = stmt.TextView(12);
    if (!range) {
      TRY(visitor.Member(member));
      continue;
    }
    TRY(visitor.MemberIn(index, member));
    if (stop->load(std::memory_order_relaxed)) break;
  }
  return {};
}

base::Result<size_t> CountRange(sqlite::Db& db, std::string_view table, RowRange range) {
  auto stmt = TRY(db.Prepare(fmt::format("SELECT count(*) FROM {}{}", table, kInRange)));
  TRY(stmt.Bind(1, range.first));
  TRY(stmt.Bind(2, range.last));
  if (!TRY(stmt.Step())) return 0;
  return static_cast<size_t>(stmt.Int64(0));
}

// The least and greatest rowid of `table`; none when it is empty.
struct Rowids {
  int64_t least = 0;
  int64_t greatest = -1;
  uint64_t Span() const {
    return greatest < least ? 0
                            : static_cast<uint64_t>(greatest) - static_cast<uint64_t>(least) + 1;
  }
};

base::Result<Rowids> ReadRowids(sqlite::Db& db, std::string_view table) {
  auto stmt = TRY(db.Prepare(
      fmt::format("SELECT (SELECT min(rowid) FROM {0}), (SELECT max(rowid) FROM {0})", table)));
  if (!TRY(stmt.Step()) || stmt.IsNull(0)) return Rowids{};
  return Rowids{.least = stmt.Int64(0), .greatest = stmt.Int64(1)};
}

// `count` ranges that together hold every rowid, cut evenly between
// `rowids`. Any cut reads every row once; even cuts only balance the work.
std::vector<RowRange> Cut(Rowids rowids, size_t count) {
  std::vector<RowRange> ranges(count);
  const uint64_t step = rowids.Span() / count;
  for (size_t r = 1; r < count; ++r) {
    const auto cut = static_cast<int64_t>(static_cast<uint64_t>(rowids.least) + step * r);
    ranges[r].first = cut;
    ranges[r - 1].last = cut - 1;
  }
  return ranges;
}

// A connection of its own, reading in a transaction of its own that sees
// exactly what the others' do.
struct Reader {
  std::unique_ptr<sqlite::Db> db;
  std::optional<sqlite::ReadScope> scope;  // ends before the connection
};

// Opens `count` more connections, then read transactions on `db` (into
// `scope`) and on each of them while yet another one holds the write lock,
// so that no commit can fall between their views; the lock is let go at
// once. Holding the lock is what makes the views one: checking afterwards
// that no commit came between them could fail again and again on a busy
// catalog. Empty when any of it cannot be had: the caller reads everything
// on `db` then.
std::vector<Reader> OpenReaders(sqlite::Db& db, size_t count,
                                std::optional<sqlite::ReadScope>& scope) {
  // A transaction already open on `db` has a view of its own, maybe older.
  const std::string path = db.Path();
  if (path.empty() || db.InTransaction()) return {};
  // Opened at once, each reading the schema; a connection that fails is
  // left empty.
  std::vector<std::unique_ptr<sqlite::Db>> opened(count);
  {
    std::vector<std::jthread> openers;
    for (size_t i = 0; i < count; ++i) {
      openers.emplace_back([&opened, &path, i] {
        auto reader = sqlite::Db::Open(path);
        // Read once, like `db`: no memory map and a small page cache, so
        // that the rows it read do not stay resident.
        if (reader && (*reader)->Exec("PRAGMA mmap_size=0; PRAGMA cache_size=-128") &&
            CountRows(**reader, "SELECT count(*) FROM sqlite_schema")) {
          opened[i] = std::move(*reader);
        }
      });
    }
  }
  std::vector<Reader> readers;
  readers.reserve(count);
  for (auto& reader : opened) {
    if (!reader) return {};
    readers.push_back({.db = std::move(reader), .scope = std::nullopt});
  }
  auto pin = sqlite::Db::Open(path);
  // Worth a short wait for a writer of another process, not a long one.
  if (!pin || !(*pin)->SetBusyTimeout(std::chrono::milliseconds(100))) return {};
  auto lock = sqlite::Tx::BeginImmediate(**pin);
  if (!lock) return {};
  auto first = sqlite::ReadScope::Begin(db);
  if (!first) return {};
  // A transaction takes its view at its first read.
  constexpr std::string_view kFirstRead = "SELECT count(*) FROM sqlite_schema";
  if (!CountRows(db, kFirstRead)) return {};
  for (Reader& reader : readers) {
    auto other = sqlite::ReadScope::Begin(*reader.db);
    if (!other) return {};
    reader.scope.emplace(std::move(*other));
    if (!CountRows(*reader.db, kFirstRead)) return {};
  }
  scope.emplace(std::move(*first));
  return readers;
}

// Runs fn(i) for i in [0, count) at once, each on a thread of its own, and
// returns the first failure in the order of i.
template <typename Fn>
base::Result<void> OnEach(size_t count, const Fn& fn) {
  std::vector<base::Result<void>> results(count);
  {
    std::vector<std::jthread> threads;
    for (size_t i = 0; i < count; ++i) {
      threads.emplace_back([&results, &fn, i] { results[i] = fn(i); });
    }
  }
  for (base::Result<void>& result : results) TRY(std::move(result));
  return {};
}

// Each table read in `ranges` ranges of rowids, range r of the assets on
// readers[r] and of the members on readers[ranges + r]. The rows of each
// range are counted first, so the visitor can place every range's rows
// before they come.
base::Result<void> VisitInRanges(std::vector<Reader>& readers, size_t ranges,
                                 const std::vector<RowRange>& asset_ranges,
                                 const std::vector<RowRange>& member_ranges,
                                 ScanBasisVisitor& visitor) {
  std::vector<size_t> asset_rows(ranges);
  std::vector<size_t> member_rows(ranges);
  Notes notes(readers.size());
  TRY(OnEach(readers.size(), [&](size_t i) -> base::Result<void> {
    sqlite::Db& db = *readers[i].db;
    if (i < ranges) {
      asset_rows[i] = TRY(CountRange(db, "assets", asset_ranges[i]));
    } else {
      member_rows[i - ranges] = TRY(CountRange(db, "members", member_ranges[i - ranges]));
    }
    return notes.Read(db, i);
  }));
  size_t assets = 0;
  size_t members = 0;
  for (size_t rows : asset_rows) assets += rows;
  for (size_t rows : member_rows) members += rows;
  visitor.Counts(assets, members);
  visitor.Split(asset_rows, member_rows);
  // A failure ends every range's read.
  std::atomic<bool> failed{false};
  return OnEach(readers.size(), [&](size_t i) -> base::Result<void> {
    sqlite::Db& db = *readers[i].db;
    base::Result<void> read =
        i < ranges ? VisitAssetRows(db, visitor, notes, asset_ranges[i], i, &failed)
                   : VisitMemberRows(db, visitor, member_ranges[i - ranges], i - ranges, &failed);
    if (!read) failed.store(true, std::memory_order_relaxed);
    return read;
  });
}

}  // namespace

base::Result<void> VisitScanBasis(sqlite::Db& db, ScanBasisVisitor& visitor) {
  // Readers of their own that could not be had once are not tried again.
  bool alone = false;
  if (!db.InTransaction() && !db.Path().empty()) {
    // Where to cut the tables is found outside the read transaction: cuts
    // that no longer fit the rows only make the ranges uneven.
    const Rowids assets = TRY(ReadRowids(db, "assets"));
    const Rowids members = TRY(ReadRowids(db, "members"));
    constexpr size_t kMostRanges = 8;
    const size_t ranges = std::clamp<size_t>(
        visitor.Ranges(static_cast<size_t>(std::max(assets.Span(), members.Span()))), 1,
        kMostRanges);
    if (ranges > 1) {
      std::optional<sqlite::ReadScope> scope;
      std::vector<Reader> readers = OpenReaders(db, 2 * ranges, scope);
      if (!readers.empty()) {
        return VisitInRanges(readers, ranges, Cut(assets, ranges), Cut(members, ranges), visitor);
      }
      alone = true;
    }
  }

  std::optional<sqlite::ReadScope> scope;
  std::vector<Reader> members = alone ? std::vector<Reader>() : OpenReaders(db, 1, scope);
  sqlite::Db& member_db = members.empty() ? db : *members[0].db;
  if (!scope) scope.emplace(TRY(sqlite::ReadScope::Begin(db)));
  visitor.Counts(TRY(CountRows(db, "SELECT count(*) FROM assets")),
                 TRY(CountRows(member_db, "SELECT count(*) FROM members")));
  Notes notes(1);
  if (members.empty()) {
    TRY(notes.Read(db, 0));
    TRY(VisitAssetRows(db, visitor, notes));
    return VisitMemberRows(db, visitor);
  }
  // The members beside the assets, on the second connection.
  base::Result<void> members_read;
  std::thread member_reader([&] { members_read = VisitMemberRows(member_db, visitor); });
  base::Result<void> assets_read = notes.Read(db, 0);
  if (assets_read) assets_read = VisitAssetRows(db, visitor, notes);
  member_reader.join();
  TRY(assets_read);
  return members_read;
}

}  // namespace korvalin::state::internal
