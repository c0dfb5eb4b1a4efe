#include "internal/display/display.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <limits>

namespace korvalin::display {
namespace {

// Real movies nest moov/trak/mdia/minf four deep; anything far deeper is
// hostile and would otherwise let a file choose our stack depth.
constexpr int kMaxDepth = 16;

// What a walk over one range of boxes found.
struct Walk {
  bool visual = false;  // a "vide" or "pict" handler
  bool sound = false;   // a "soun" handler
  bool movie = false;   // a "moov" box at this level
  bool fault = false;   // the box structure broke in this range
};

uint64_t BigEndian(std::span<const uint8_t> bytes) {
  uint64_t value = 0;
  for (uint8_t b : bytes) value = (value << 8) | b;
  return value;
}

bool TypeIs(std::span<const uint8_t, 4> type, std::string_view want) {
  return std::equal(type.begin(), type.end(), want.begin(), want.end(),
                    [](uint8_t a, char b) { return a == static_cast<uint8_t>(b); });
}

// A broken structure keeps the tracks found so far but never vouches for a
// movie box: a file cut off after a complete moov is still incomplete.
Walk Fault(Walk walk) {
  walk.movie = false;
  walk.fault = true;
  return walk;
}

// Handler type of the "hdlr" box at `box_start`; an unreadable one marks
// nothing.
void NoteHandler(Reader& reader, uint64_t box_start, Walk& walk) {
  std::array<uint8_t, 4> handler;
  if (!reader.ReadAt(box_start + 16, handler)) return;
  if (TypeIs(handler, "vide") || TypeIs(handler, "pict")) walk.visual = true;
  if (TypeIs(handler, "soun")) walk.sound = true;
}

Walk WalkBoxes(Reader& reader, uint64_t start, uint64_t end, int depth) {
  Walk walk;
  uint64_t offset = start;
  while (end - offset >= 8) {
    std::array<uint8_t, 8> header;
    if (!reader.ReadAt(offset, header)) return Fault(walk);
    uint64_t size = BigEndian(std::span(header).first<4>());
    const std::span<const uint8_t, 4> type = std::span(header).last<4>();
    uint64_t header_size = 8;
    if (size == 1) {
      std::array<uint8_t, 8> large;
      if (!reader.ReadAt(offset + 8, large)) return Fault(walk);
      size = BigEndian(large);
      header_size = 16;
    } else if (size == 0) {
      size = end - offset;
    }
    // Compared against what remains, so a hostile 64-bit size cannot overflow.
    if (size < header_size || size > end - offset) return Fault(walk);
    const uint64_t box_end = offset + size;

    const bool is_movie = TypeIs(type, "moov");
    if (is_movie || TypeIs(type, "trak") || TypeIs(type, "mdia") || TypeIs(type, "minf")) {
      // A fault inside a container ends only that inner walk.
      if (depth < kMaxDepth) {
        Walk inner = WalkBoxes(reader, offset + header_size, box_end, depth + 1);
        walk.visual |= inner.visual;
        walk.sound |= inner.sound;
      }
      if (is_movie) walk.movie = true;
    } else if (TypeIs(type, "hdlr")) {
      NoteHandler(reader, offset, walk);
    }
    offset = box_end;
  }
  return walk;
}

}  // namespace

bool FdReader::ReadAt(uint64_t offset, std::span<uint8_t> out) {
  constexpr uint64_t kMaxOffset = std::numeric_limits<off_t>::max();
  if (offset > kMaxOffset || out.size() > kMaxOffset - offset) return false;
  size_t done = 0;
  while (done < out.size()) {
    ssize_t n = pread(fd_, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

bool MemoryReader::ReadAt(uint64_t offset, std::span<uint8_t> out) {
  if (offset > bytes_.size() || out.size() > bytes_.size() - offset) return false;
  std::copy_n(bytes_.begin() + static_cast<ptrdiff_t>(offset), out.size(), out.begin());
  return true;
}

Issue ClassifyContainerFile(const std::string& path, int64_t size) {
  if (size <= 0) return Issue(kEmpty);
  // O_NONBLOCK keeps a FIFO in a photo folder from stalling the scan; it
  // changes nothing for regular files.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Issue(kNoIssue);
  FdReader reader(fd);
  Issue issue = ClassifyContainer(reader, size);
  close(fd);
  return issue;
}

Issue ClassifyContainer(Reader& reader, int64_t size) {
  if (size < 1) return Issue(kEmpty);
  Walk walk = WalkBoxes(reader, 0, static_cast<uint64_t>(size), 0);
  if (walk.fault || !walk.movie) return Issue(kIncomplete);
  if (walk.visual) return Issue(kNoIssue);
  if (walk.sound) return Issue(kAudioOnly);
  return Issue(kUnreadable);
}

Issue AssetIssue(const std::vector<MemberObservation>& members) {
  if (members.empty()) return Issue(kNoIssue);
  // A thumbnail that exists proves the asset can be shown.
  if (std::any_of(members.begin(), members.end(),
                  [](const MemberObservation& m) { return m.has_cover; })) {
    return Issue(kNoIssue);
  }
  if (std::all_of(members.begin(), members.end(),
                  [](const MemberObservation& m) { return m.size <= 0; })) {
    return Issue(kEmpty);
  }
  for (const MemberObservation& m : members) {
    if (m.size > 0 && !m.problem.empty() && m.problem != kEmpty) return m.problem;
  }
  return Issue(kNoIssue);
}

}  // namespace korvalin::display
