#pragma once

// The asset processor: turns one logical asset into the catalog's assets and
// their manifest form, reusing what an earlier scan made of unchanged files.
// Private to the pipeline component.

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/capturetime/capturetime.h"
#include "internal/display/display.h"
#include "internal/identity/identity.h"
#include "internal/manifest/manifest.h"
#include "internal/pipeline/pipeline.h"
#include "internal/pipeline/tables.h"
#include "internal/scan/scan.h"
#include "internal/state/records.h"

namespace korvalin::pipeline {

// The thumbnail directory's name below the output directory; also the
// first segment of every member's thumbnail path in the manifest.
inline constexpr std::string_view kThumbDirName = "thumbnails";

// Makes fresh file ids: 32 lower-case hexadecimal digits of 16 bytes from
// the secure random source each. The bytes are drawn many ids at a time (a
// first scan makes one id per file), so a maker serves one run and is not
// shared between threads.
class FileIDMaker {
 public:
  base::Result<std::string> NewFileID();

 private:
  static constexpr size_t kIDBytes = 16;
  static constexpr size_t kIDsAtOnce = 256;
  std::string pool_;
  size_t used_ = 0;
};

// The SHA-256 of a file's bytes as 64 lower-case hexadecimal digits, read in
// chunks.
base::Result<std::string> FileContentSHA256(const std::string& path);

// Whether the file's first bytes are a still image this build decodes.
bool StillContent(const std::string& source);

// The display problem of one member.
display::Issue MemberProblem(const std::string& source, int64_t size, std::string_view role,
                             bool has_thumbnail, std::string_view thumb_error);

// The manifest's thumbnail revision of a member: the still revision when the
// thumbnail is the current still of `digest`, the cover version when it is
// the current cover, else empty.
std::string ThumbnailRevision(std::string_view file_id, std::string_view thumbnail,
                              std::string_view digest);

// One built asset in both of its forms.
struct BuiltAsset {
  manifest::Asset asset;
  state::AssetRecord record;
};

// Everything the processor reads; prepared by the driver before the batches
// and only read while they run.
struct ProcessorTables {
  std::map<std::string, std::string> roots;  // available roots: name -> resolved directory
  const RunFiles* files = nullptr;           // null: no file is known
  const StoredCatalog* stored = nullptr;     // null: nothing is stored
  // The stored facts were decided by the current capture-time rules.
  bool reuse_facts = false;
  std::map<std::string, int64_t> capture_claims;
};

// AssetProcessor builds assets. Its methods only read the tables and may run
// from several asset tasks at once; each task writes only thumbnail files
// named after its own members' file ids.
class AssetProcessor {
 public:
  AssetProcessor(const Config& config, ProcessorTables tables);
  // The capture rules point into the processor: it never moves.
  AssetProcessor(const AssetProcessor&) = delete;
  AssetProcessor& operator=(const AssetProcessor&) = delete;

  // The logical assets a group splits into by capture time (usually itself).
  std::vector<scan::LogicalAsset> Expand(const scan::LogicalAsset& asset) const;

  // Builds one asset; nullopt when the group has no primary member or the
  // primary file has no id or was not found by the walk.
  base::Result<std::optional<BuiltAsset>> Build(const scan::LogicalAsset& asset) const;

  // Appends to `out` the manifest assets of a group none of whose files
  // changed since the stored assets were built from them, taken as they are
  // stored: what Build would make of them, without reading a file. False,
  // with `out` as it was, when anything they depend on changed or is in
  // doubt; the group is built then. With `whole` false, each asset holds
  // only its key, its kind and its members' thumbnails: whether the group
  // is taken, and what a count of its assets needs, at a fraction of the
  // cost.
  bool TakeUnchanged(const scan::GroupView& group, std::vector<manifest::Asset>& out,
                     bool whole = true) const;

  // Whether the asset's camera software is known to be absent from its
  // primary file as it is now; a built asset without software whose primary
  // was read records that, so an unchanged file is not read for it again.
  bool SoftwareKnownAbsent(const state::AssetRecord& record) const;

  // Removes the thumbnail files that the written record superseded.
  void RemoveSuperseded(const state::AssetRecord& record) const;
  // Removes the thumbnail files made for a record that was not written: the
  // catalog names none of them, and the file's next scan may give it
  // another id.
  void RemoveUnwritten(const state::AssetRecord& record) const;

  // The absolute source of a catalog path.
  base::Result<std::string> ResolveSource(std::string_view catalog_path) const;
  // The directory of the root a catalog path belongs to, if any.
  std::optional<std::string> RootBase(std::string_view catalog_path) const;

  // Whether what an earlier scan made of the file can be taken over: it is
  // unchanged and its thumbnail exists.
  bool CanReuse(const AssignedFile& assigned) const;

  ProcessorTables& Tables() { return tables_; }
  const ProcessorTables& Tables() const { return tables_; }

 private:
  struct MemberOutcome {
    manifest::Member member;
    state::MemberRecord record;
    display::MemberObservation observation;
    bool makes_image = false;  // a video name whose content is a still image
  };

  base::Result<MemberOutcome> BuildMember(const std::string& path, const AssignedFile& assigned,
                                          const scan::FileEntry& entry, scan::MemberRole role,
                                          bool is_primary) const;
  void ReuseMember(const std::string& source, const state::ProcessedMember& stored,
                   bool still_current, MemberOutcome& out) const;
  base::Result<void> ProcessMember(const std::string& source, const std::string& catalog_path,
                                   const state::ProcessedMember* stored, bool reusable,
                                   bool is_primary, MemberOutcome& out) const;
  void MakeStillThumbnail(const std::string& source, const state::ProcessedMember* stored,
                          bool reusable, bool is_primary, MemberOutcome& out) const;
  void MakeVideoCover(const std::string& source, MemberOutcome& out) const;
  void ReusePHash(const std::string& thumbnail_file, const state::ProcessedMember& stored,
                  state::MemberRecord& record) const;
  void EnsureVideoDigest(const std::string& source, MemberOutcome& out) const;

  bool ShotMatches(const std::vector<std::string>& shot,
                   const std::map<std::string, scan::CaptureTime>& times,
                   const capturetime::MotionClock& clock) const;
  int MatchingShot(const std::vector<std::vector<std::string>>& shots,
                   const std::map<std::string, scan::CaptureTime>& times,
                   const capturetime::MotionClock& clock) const;

  std::optional<state::ProcessedMember> Processed(std::string_view file_id) const;

  // A stored member with what this run's walk found of it.
  struct FoundMember {
    std::string_view path;
    StoredMember stored;
    const scan::FileEntry* entry;
  };
  // `group` is the whole group when the stored asset holds all of it. On
  // false `out` may end with a partial asset.
  // `members` are sorted in place.
  bool UnchangedAsset(const StoredAsset& stored, std::vector<FoundMember>& members,
                      const scan::GroupView* group, std::vector<manifest::Asset>& out,
                      bool whole) const;

  // The steps of UnchangedAsset. The primary member of `members` (in path
  // order) and its revision, when both are as stored and the stored facts
  // can be reused.
  struct UnchangedPrimary {
    const FoundMember* member;
    // Its revision, kept in place: checked for every unchanged asset, and
    // copied out only when the asset is made whole.
    std::array<char, 48> revision_text;
    uint8_t revision_size;
    std::string_view Revision() const { return {revision_text.data(), revision_size}; }
  };
  std::optional<UnchangedPrimary> PrimaryAsStored(const StoredAsset& stored,
                                                  const std::vector<FoundMember>& members) const;
  // What the members tell of the asset as they are taken over.
  struct UnchangedTally {
    std::string kind;  // "image" or "video", as Build would decide it
    bool has_still = false;
    bool has_live_video = false;
    bool has_thumbnail = false;
    bool all_empty = true;
    std::string DisplayIssue() const { return !has_thumbnail && all_empty ? "empty" : ""; }
  };
  // One member taken over into `member` as Build would reuse it (only its
  // thumbnail unless `whole`); false when Build would make anything of it
  // afresh.
  bool MemberAsStored(const FoundMember& found, const scan::GroupView* group, bool is_primary,
                      UnchangedTally& tally, manifest::Member& member, bool whole) const;
  // Whether the facts Build derives from the members match the stored ones.
  static bool DerivedFactsAsStored(const StoredAsset& stored, const UnchangedPrimary& primary,
                                   const UnchangedTally& tally);
  void FillFromStored(const StoredAsset& stored, const UnchangedPrimary& primary,
                      UnchangedTally tally, manifest::Asset& asset) const;

  const Config& config_;
  std::string thumb_dir_;
  thumbnails::VideoExtractor extractor_;
  ProcessorTables tables_;
  capturetime::Rules rules_;
};

}  // namespace korvalin::pipeline
