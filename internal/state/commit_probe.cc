#include "internal/state/commit_probe.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace korvalin::state {
namespace {

// The WAL-index begins with two copies of a 48-byte header; a writer
// updates the second, then the first, so a reader that finds them equal
// has a whole one. Byte 12 is isInit.
constexpr size_t kHeaderSize = 48;
constexpr size_t kIsInit = 12;

}  // namespace

CommitProbe::CommitProbe(std::string db_path) : shm_path_(std::move(db_path) + "-shm") {}

CommitProbe::~CommitProbe() {
  if (const int fd = fd_.load(); fd >= 0) ::close(fd);
}

int CommitProbe::Descriptor() const {
  // Kept open: the file lives as long as any connection to the database
  // does, and its owner keeps one open.
  int fd = fd_.load(std::memory_order_acquire);
  if (fd >= 0) return fd;
  fd = ::open(shm_path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  int expected = -1;
  if (!fd_.compare_exchange_strong(expected, fd, std::memory_order_acq_rel)) {
    ::close(fd);
    return expected;
  }
  return fd;
}

std::optional<CommitStamp> CommitProbe::Read() const {
  const int fd = Descriptor();
  if (fd < 0) return std::nullopt;
  uint8_t both[2 * kHeaderSize];
  ssize_t n;
  do {
    n = ::pread(fd, both, sizeof both, 0);
  } while (n < 0 && errno == EINTR);
  if (n != static_cast<ssize_t>(sizeof both)) return std::nullopt;
  if (std::memcmp(both, both + kHeaderSize, kHeaderSize) != 0 || both[kIsInit] == 0) {
    return std::nullopt;
  }
  CommitStamp stamp;
  std::memcpy(stamp.bytes.data(), both, kHeaderSize);
  return stamp;
}

}  // namespace korvalin::state
