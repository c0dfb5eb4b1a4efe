#pragma once

// Internals shared by the store's source files. The read functions take the
// connection, so they run alone or inside a read transaction the caller
// opened on it; the caller holds the Store's mutex.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/state/sqlite.h"
#include "internal/state/store.h"

namespace korvalin::state::internal {

// ---- Schema (schema.cc)

// Creates or completes the whole schema of an open connection, with the
// error texts Open returns.
base::Result<void> InitSchema(sqlite::Db& db);

// ---- Meta and generation (generation.cc)

inline constexpr std::string_view kGenerationKey = "generation";
inline constexpr std::string_view kContentDirtyFloorKey = "content.dirty.floor";

base::Result<std::optional<std::string>> ReadMeta(sqlite::Db& db, std::string_view key);
base::Result<void> WriteMeta(sqlite::Db& db, std::string_view key, std::string_view value);

// The generation; a stored text that is not a number is an error.
base::Result<uint64_t> ReadGeneration(sqlite::Db& db);

// Inside a write transaction: raises the generation, gives the pending marks
// the new generation and prunes old marks. Returns the new generation.
base::Result<uint64_t> BumpGeneration(sqlite::Db& db);

// The halves of BumpGeneration, for a caller that raises the generation
// many times in one transaction: the stored generation as a bump reads it;
// handing the pending marks `generation`, kept in `marks` until
// StoreContentMarks stores them (before a prune that is due, else by the
// caller before it commits); and storing the generation, which the caller
// does once, before it commits. The marks end as claims one by one would
// leave them.
struct ContentMark {
  std::string file_id;
  uint64_t generation = 0;
};
base::Result<uint64_t> GenerationToRaise(sqlite::Db& db);
base::Result<void> ClaimGeneration(sqlite::Db& db, uint64_t generation,
                                   std::vector<ContentMark>& marks);
// Stores `marks` (and empties it once they are stored).
base::Result<void> StoreContentMarks(sqlite::Db& db, std::vector<ContentMark>& marks);
base::Result<void> WriteGeneration(sqlite::Db& db, uint64_t generation);

// Writes the floor when absent: the current generation, so an older catalog
// without delta marks answers no delta from before its upgrade.
base::Result<void> EnsureContentDeltaFloor(sqlite::Db& db);

base::Result<std::vector<ContentDirtyRow>> ReadContentDirtyBetween(sqlite::Db& db, uint64_t since,
                                                                   uint64_t until,
                                                                   std::string_view after,
                                                                   int64_t limit);

// Go's strconv.ParseUint(text, 10, 64), with its error texts.
base::Result<uint64_t> ParseUint(std::string_view text);

// ---- File records (files.cc)

inline constexpr std::string_view kSaveRecordLabel = "saveRecord";

// Inside a write transaction: inserts the record or updates its row when
// something differs. Returns whether the row changed.
base::Result<bool> WriteFileRecord(sqlite::Db& db, const identity::Record& record);

// ---- Camera-software reads (asset_read.cc)

// Inside a write transaction: remembers that the file has no camera software
// at `revision`; writes nothing when that is already known.
base::Result<void> MarkSoftwareRead(sqlite::Db& db, std::string_view file_id,
                                    std::string_view revision);
// Inside a write transaction: forgets what was read of the file.
base::Result<void> ForgetSoftwareRead(sqlite::Db& db, std::string_view file_id);

base::Result<void> VisitScanBasis(sqlite::Db& db, ScanBasisVisitor& visitor);

// ---- Assets (asset_read.cc, content_entries.cc)

// The single number `sql` selects: row counts let full reads size their
// vectors once.
base::Result<size_t> CountRows(sqlite::Db& db, std::string_view sql);
base::Result<std::vector<AssetRecord>> ReadAssets(sqlite::Db& db);
// The assets of ReadAssets, one at a time in the same order, in a record
// reused from one call to the next.
base::Result<void> VisitAssets(sqlite::Db& db,
                               const std::function<base::Result<void>(AssetRecord&)>& visit);
base::Result<std::vector<ContentEntry>> ReadContentEntries(sqlite::Db& db);
// The content entries of assets read by ReadAssets: what ReadContentEntries
// reads, without a second pass over the catalog.
std::vector<ContentEntry> ContentEntriesOf(const std::vector<AssetRecord>& assets);

// Hash texts: 16 lower-case hex digits, 0 as the empty text. Parsing reads
// an empty or invalid text as 0.
std::string FormatHash(uint64_t hash);
uint64_t ParseHash(std::string_view text);

// Block means are kept only when exactly 64 bytes are stored.
BlockMeans ParseBlockMeans(std::span<const uint8_t> blob);

// ---- JSON reading (json_read.cc), through base's reader with Go's decoder
// texts: null reads as empty, unknown keys are ignored, a wrong type fails.

base::Result<std::vector<std::string>> DecodeStringList(std::string_view text);
base::Result<std::map<std::string, std::string>> DecodeStringMap(std::string_view text);
base::Result<ScanStatus> DecodeScanStatus(std::string_view text);
base::Result<std::map<std::string, OrganizeRecord>> DecodeOrganizeMap(std::string_view text);

// ---- Roots and scan facts (roots.cc, settings.cc)

base::Result<RootMap> ReadRoots(sqlite::Db& db);
base::Result<int64_t> ReadGeneratedAt(sqlite::Db& db);
base::Result<int64_t> ReadSummaryNew(sqlite::Db& db);
base::Result<std::vector<MissingRecord>> ReadMissingRows(sqlite::Db& db);

// Paths under a root are those in the byte range [prefix, PrefixEnd(prefix)),
// where the prefix ends with '/' and the end raises that '/' to '0'. A range
// is exact and case-sensitive (LIKE and GLOB are neither) and walks the path
// index.
std::string PrefixEnd(std::string_view prefix);

inline constexpr std::string_view kCountFilesInRangeSql =
    "SELECT count(*) FROM files INDEXED BY idx_files_path WHERE path >= ?1 AND path < ?2";

// Photos items live under this prefix whatever the roots are called.
inline constexpr std::string_view kPhotosPrefix = "photosystem/";

}  // namespace korvalin::state::internal
