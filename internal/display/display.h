#pragma once

// Finds why a member or an asset cannot be shown: an empty file, a movie cut
// off mid-structure, a movie with sound but no picture, or bytes no decoder
// understands. The issue texts are stored with the asset and sent to phones.
//
// The functions hold no state and may run from many scan tasks at once; a
// reader is used by one call at a time.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korvalin::display {

// Why something cannot be shown; the empty text means it can.
using Issue = std::string;

inline constexpr std::string_view kNoIssue = "";
inline constexpr std::string_view kEmpty = "empty";
inline constexpr std::string_view kIncomplete = "incomplete";
inline constexpr std::string_view kAudioOnly = "audioOnly";
inline constexpr std::string_view kUnreadable = "unreadable";

// Random access to the bytes of a movie file.
class Reader {
 public:
  virtual ~Reader() = default;

  // Fills all of `out` from `offset`; false on an error or a short read.
  virtual bool ReadAt(uint64_t offset, std::span<uint8_t> out) = 0;
};

// Reads through pread on a descriptor the caller owns.
class FdReader final : public Reader {
 public:
  explicit FdReader(int fd) : fd_(fd) {}
  bool ReadAt(uint64_t offset, std::span<uint8_t> out) override;

 private:
  int fd_;
};

// Reads from bytes in memory that outlive the reader.
class MemoryReader final : public Reader {
 public:
  explicit MemoryReader(std::span<const uint8_t> bytes) : bytes_(bytes) {}
  explicit MemoryReader(std::string_view bytes)
      : bytes_(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()) {}
  bool ReadAt(uint64_t offset, std::span<uint8_t> out) override;

 private:
  std::span<const uint8_t> bytes_;
};

// The issue of the movie file at `path` whose size the walk saw as `size`.
// A size of 0 or below is "empty" without opening the file; a file that
// cannot be opened has no issue (the member's other observations decide).
Issue ClassifyContainerFile(const std::string& path, int64_t size);

// The same over an open reader: "empty" below 1 byte; "incomplete" when the
// box structure breaks at the top level or there is no movie box; no issue
// with a picture track; "audioOnly" with only a sound track; else
// "unreadable". Reads box headers and handler types only, never media data.
Issue ClassifyContainer(Reader& reader, int64_t size);

// What the scan saw of one member of an asset.
struct MemberObservation {
  int64_t size = 0;        // bytes
  bool has_cover = false;  // the member has a thumbnail
  Issue problem = {};      // the member's own issue
};

// The asset's issue from its members, in member order: none when any member
// has a cover; "empty" when every member is; else the first real problem of
// a non-empty member.
Issue AssetIssue(const std::vector<MemberObservation>& members);

}  // namespace korvalin::display
