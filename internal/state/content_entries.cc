// The content entries phones download: one per member with a digest, read
// from the catalog or derived from assets already read.

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "internal/base/bulk.h"
#include "internal/base/path.h"
#include "internal/state/assets_internal.h"
#include "internal/state/store_internal.h"

namespace korvalin::state::internal {
namespace {

// NOT INDEXED: every digest is wanted, so a scan in storage order beats
// walking the partial digest index.
constexpr std::string_view kContentRowsSql = R"sql(
SELECT file_id, width, height, sha256, role, asset_key
FROM members NOT INDEXED
WHERE sha256 <> ''
)sql";

}  // namespace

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

}  // namespace korvalin::state::internal
