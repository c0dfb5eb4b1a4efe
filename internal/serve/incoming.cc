// A request body streamed into a hidden temporary file. The request's
// thread reads the body while a second thread hashes and writes what was
// read before, so an upload runs at the pace of the slower of the two
// rather than of both in turn.

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "internal/base/fd.h"
#include "internal/base/file.h"
#include "internal/base/format.h"
#include "internal/base/path.h"
#include "internal/serve/uploads.h"

namespace korvalin::serve {
namespace {

// What one body read may fill.
constexpr size_t kChunkSize = 1 << 20;
// Written bytes go to the disk in windows of this size while the body still
// arrives, so the flush at the end waits for the last window alone.
constexpr int64_t kWritebackWindow = 8 << 20;

bool WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Hashes and writes, in order and on a thread of its own, the chunks that
// the request's thread fills. Two buffers take turns: one is filled while
// the other is written.
class ChunkWriter {
 public:
  explicit ChunkWriter(int fd) : fd_(fd), sha_(EVP_MD_CTX_new(), EVP_MD_CTX_free) {
    for (auto& buffer : buffers_) buffer = std::make_unique_for_overwrite<char[]>(kChunkSize);
    failed_ = !sha_ || EVP_DigestInit_ex(sha_.get(), EVP_sha256(), nullptr) != 1;
    thread_ = std::jthread([this] { Run(); });
  }
  ~ChunkWriter() { (void)Finish(); }
  ChunkWriter(const ChunkWriter&) = delete;
  ChunkWriter& operator=(const ChunkWriter&) = delete;

  // The next buffer to fill, once it is written; empty after a failed write.
  std::span<char> Free() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !busy_[fill_] || failed_; });
    if (failed_) return {};
    return {buffers_[fill_].get(), kChunkSize};
  }

  // Hands over the first `size` bytes of the buffer Free gave.
  void Submit(size_t size) {
    {
      std::lock_guard lock(mu_);
      sizes_[fill_] = size;
      busy_[fill_] = true;
    }
    cv_.notify_all();
    fill_ ^= 1;
  }

  // Waits until everything handed over is written; false when hashing or
  // writing failed.
  bool Finish() {
    {
      std::lock_guard lock(mu_);
      closing_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
    return !failed_;
  }

  // The lowercase hexadecimal SHA-256 of everything written; after Finish.
  std::string Digest() {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest;
    unsigned int length = 0;
    EVP_DigestFinal_ex(sha_.get(), digest.data(), &length);
    return base::HexEncode(std::string_view(reinterpret_cast<const char*>(digest.data()), length));
  }

 private:
  void Run() {
    int slot = 0;
    int64_t written = 0;
    int64_t flushed = 0;  // written bytes whose writeback has started
    for (;;) {
      size_t size;
      bool failed;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return busy_[slot] || closing_; });
        // Buffers are handed over in turn: the one due is the oldest.
        if (!busy_[slot]) return;
        size = sizes_[slot];
        failed = failed_;
      }
      const char* data = buffers_[slot].get();
      if (!failed) {
        failed = EVP_DigestUpdate(sha_.get(), data, size) != 1 || !WriteAll(fd_, data, size);
        written += static_cast<int64_t>(size);
        if (!failed && written - flushed >= kWritebackWindow) {
          // Only starts the writeback; its errors show in the final flush.
          (void)::sync_file_range(fd_, flushed, written - flushed, SYNC_FILE_RANGE_WRITE);
          flushed = written;
        }
      }
      {
        std::lock_guard lock(mu_);
        busy_[slot] = false;
        failed_ = failed_ || failed;
      }
      cv_.notify_all();
      slot ^= 1;
    }
  }

  const int fd_;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> sha_;  // the writer thread's
  std::array<std::unique_ptr<char[]>, 2> buffers_;
  int fill_ = 0;  // the request thread's: the buffer it fills next

  std::mutex mu_;
  std::condition_variable cv_;
  std::array<size_t, 2> sizes_{};  // guarded by mu_
  std::array<bool, 2> busy_{};     // guarded by mu_: handed over, not yet written
  bool closing_ = false;           // guarded by mu_
  bool failed_ = false;            // guarded by mu_
  std::jthread thread_;            // last: starts once everything above exists
};

}  // namespace

base::Result<IncomingFile> IncomingFile::Create(const std::string& dir, std::string_view prefix) {
  // CreateTempSibling names the file "." + base + "." + random + ".tmp".
  if (prefix.starts_with('.')) prefix.remove_prefix(1);
  base::TempFile temp = TRY(base::CreateTempSibling(base::PathJoin(dir, prefix), 0644));
  IncomingFile file(std::move(temp.path), temp.fd);
  // Backups are shared with whoever reads the inbox, whatever the umask.
  if (::fchmod(file.fd_, 0644) != 0) {
    return std::unexpected(base::Error::Os("chmod", file.path_, errno));
  }
  return file;
}

IncomingFile::IncomingFile(IncomingFile&& other) noexcept
    : path_(std::move(other.path_)),
      fd_(std::exchange(other.fd_, -1)),
      placed_(std::exchange(other.placed_, true)) {}  // the moved-from file removes nothing

IncomingFile::~IncomingFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!placed_ && !path_.empty()) ::unlink(path_.c_str());
}

std::expected<IncomingFile::Body, IncomingFile::Failure> IncomingFile::Receive(httpx::Request& r) {
  // A declared length beyond the limit is refused before a byte is written.
  if (r.ContentLength() > kMaxUploadBytes) return std::unexpected(Failure::kBody);
  r.LimitBody(kMaxUploadBytes);
  Body body;
  {
    ChunkWriter writer(fd_);
    for (;;) {
      std::span<char> buffer = writer.Free();
      if (buffer.empty()) return std::unexpected(Failure::kBody);
      auto n = r.Read(buffer);
      if (!n) return std::unexpected(Failure::kBody);
      if (*n == 0) break;
      writer.Submit(*n);
      body.bytes += static_cast<int64_t>(*n);
    }
    if (!writer.Finish()) return std::unexpected(Failure::kBody);
    body.sha256 = writer.Digest();
  }
  // "stored" lets a phone free the original: the bytes must be on disk first.
  if (::fdatasync(fd_) != 0) return std::unexpected(Failure::kClose);
  // Closed whatever close says: the descriptor is gone either way.
  if (::close(std::exchange(fd_, -1)) != 0) return std::unexpected(Failure::kClose);
  return body;
}

base::Result<void> IncomingFile::PlaceAt(const std::string& target) {
  TRY(base::RenameNoReplace(path_, target));
  placed_ = true;
  // The new name must survive a crash as the bytes do.
  base::Fd dir(::open(base::PathDir(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.valid()) (void)::fsync(dir.get());
  return {};
}

}  // namespace korvalin::serve
