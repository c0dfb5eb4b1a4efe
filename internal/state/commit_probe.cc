#include "internal/state/commit_probe.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

namespace korvalin::state {
namespace {

// The WAL-index begins with two copies of a 48-byte header; a writer
// updates the second, then the first, so a reader that finds them equal
// has a whole one. Byte 12 is isInit.
constexpr size_t kHeaderSize = 48;
constexpr size_t kIsInit = 12;
constexpr size_t kHeaderWords = kHeaderSize / sizeof(uint64_t);

}  // namespace

CommitProbe::CommitProbe(std::string db_path) : shm_path_(std::move(db_path) + "-shm") {}

CommitProbe::~CommitProbe() {
  if (const uint64_t* header = header_.load()) {
    ::munmap(const_cast<uint64_t*>(header), 2 * kHeaderSize);
  }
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

const uint64_t* CommitProbe::Header() const {
  const uint64_t* header = header_.load(std::memory_order_acquire);
  if (header != nullptr) return header;
  const int fd = Descriptor();
  if (fd < 0) return nullptr;
  // Mapped only once the file holds both copies: SQLite never shortens it
  // below its first page again (a first connection truncates it to three
  // bytes, inside that page), so reading the mapping cannot fault.
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_size < static_cast<off_t>(2 * kHeaderSize)) return nullptr;
  void* mapped = ::mmap(nullptr, 2 * kHeaderSize, PROT_READ, MAP_SHARED, fd, 0);
  if (mapped == MAP_FAILED) return nullptr;
  const uint64_t* expected = nullptr;
  if (!header_.compare_exchange_strong(expected, static_cast<const uint64_t*>(mapped),
                                       std::memory_order_acq_rel)) {
    ::munmap(mapped, 2 * kHeaderSize);
    return expected;
  }
  return static_cast<const uint64_t*>(mapped);
}

std::optional<CommitStamp> CommitProbe::Read() const {
  const uint64_t* header = Header();
  if (header == nullptr) return std::nullopt;
  // The first copy, then the second: a writer changes them the other way
  // round, so equal copies are a whole header. Acquire loads of the first
  // keep the second's loads after them (a fence would do the same, but the
  // thread sanitizer cannot follow one).
  uint64_t first[kHeaderWords];
  uint64_t second[kHeaderWords];
  for (size_t i = 0; i < kHeaderWords; ++i)
    first[i] = __atomic_load_n(&header[i], __ATOMIC_ACQUIRE);
  for (size_t i = 0; i < kHeaderWords; ++i) {
    second[i] = __atomic_load_n(&header[kHeaderWords + i], __ATOMIC_RELAXED);
  }
  if (std::memcmp(first, second, kHeaderSize) != 0) return std::nullopt;
  CommitStamp stamp;
  std::memcpy(stamp.bytes.data(), first, kHeaderSize);
  if (stamp.bytes[kIsInit] == 0) return std::nullopt;
  return stamp;
}

}  // namespace korvalin::state
