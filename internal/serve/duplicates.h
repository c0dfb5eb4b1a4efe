#pragma once

// Duplicate copies as phones name them: a keeper that stays (with its live
// video or its paired still) and a copy with the same content that goes.
// The records, their rules of form, and their JSON both ways; the removal
// itself is in Deletions.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/json.h"
#include "internal/base/json_read.h"

namespace korvalin::serve {

// The second still of a two-still keeper: `fileId`, `revision`, `sha256`,
// `path`.
struct DuplicateKeeperStill {
  std::string file_id;
  std::string revision;
  std::string sha256;
  std::string path;
};

// One side of a pair: `fileId`, `revision`, `sha256`, `path` (the catalog
// path the phone saw), `liveVideoFileId` and `additionalStill` (both left
// out when absent).
struct DuplicateItem {
  std::string file_id;
  std::string revision;
  std::string sha256;
  std::string path;
  std::string live_video_file_id;
  std::optional<DuplicateKeeperStill> additional_still;
};

// `keep` and `remove`.
struct DuplicatePair {
  DuplicateItem keep;
  DuplicateItem remove;
};

inline constexpr size_t kMaxDuplicateRevision = 256;
inline constexpr size_t kMaxDuplicatePath = 32768;

// The keeper's companion: its additional still's id, else its live video's
// id, else "".
std::string_view KeeperCompanion(const DuplicatePair& pair);

// Whether the keeper's additional still is acceptable: never on the copy,
// never beside a live video, and well-formed as sent (nothing trimmed).
bool ValidDuplicateKeeperStill(const DuplicatePair& pair);

// Trims revisions and digests of keeper and copy (lower-casing the digests)
// and checks the pair: "" when it is well-formed, else the reason
// ("invalid item", "invalid live keeper", "invalid additional still",
// "invalid pair").
std::string NormalizeDuplicatePair(DuplicatePair& pair);

// A pair from JSON (null reads as an empty pair); unknown keys are ignored.
base::Result<void> ReadDuplicatePair(const base::JSON& value, DuplicatePair& pair);
// A list of pairs from JSON (null: none).
base::Result<void> ReadDuplicatePairs(const base::JSON& value, std::vector<DuplicatePair>& pairs);
// Writes a pair as its JSON object.
void WriteDuplicatePair(base::JSONWriter& json, const DuplicatePair& pair);

}  // namespace korvalin::serve
