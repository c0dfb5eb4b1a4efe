// A request body streamed into a hidden temporary file. The request's
// thread fills chunks of the body while one thread hashes them and another
// writes them, and a third hands the written bytes to the disk as the file
// grows, so an upload runs at the pace of the slowest of these rather than
// of all in turn, and the flush before the answer waits only for the tail.

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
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

// What one body read fills.
constexpr size_t kChunkSize = 1 << 20;
// Chunks in flight: enough that the reader rarely waits for the slower of
// hashing and writing.
constexpr size_t kChunks = 4;
// The written bytes go to the disk each time the file has grown by this much.
constexpr int64_t kFlushStep = 8 << 20;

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

// Hashes and writes, in order, the chunks that the request's thread fills:
// chunk k sits in buffer k % kChunks and is free again once both the hashing
// and the writing thread are past it. A third thread hands what is written
// to the disk.
class ChunkWriter {
 public:
  explicit ChunkWriter(int fd) : fd_(fd), sha_(EVP_MD_CTX_new(), EVP_MD_CTX_free) {
    for (auto& buffer : buffers_) buffer = std::make_unique_for_overwrite<char[]>(kChunkSize);
    failed_ = !sha_ || EVP_DigestInit_ex(sha_.get(), EVP_sha256(), nullptr) != 1;
    hasher_ = std::jthread([this] { Hash(); });
    writer_ = std::jthread([this] { Write(); });
    flusher_ = std::jthread([this] { Flush(); });
  }
  // Abandoned: the threads are stopped and joined, and the upload that
  // dropped the writer reports its own failure.
  ~ChunkWriter() { (void)Finish(); }
  ChunkWriter(const ChunkWriter&) = delete;
  ChunkWriter& operator=(const ChunkWriter&) = delete;

  // The next buffer to fill, once it is free; empty after a failure.
  std::span<char> Free() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return submitted_ - std::min(hashed_, written_) < kChunks || failed_; });
    if (failed_) return {};
    return {buffers_[submitted_ % kChunks].get(), kChunkSize};
  }

  // Hands over the first `size` bytes of the buffer Free gave.
  void Submit(size_t size) {
    {
      std::lock_guard lock(mu_);
      sizes_[submitted_ % kChunks] = size;
      ++submitted_;
    }
    cv_.notify_all();
  }

  // Waits until everything handed over is hashed and written; false when
  // hashing, writing or a disk write failed.
  bool Finish() {
    {
      std::lock_guard lock(mu_);
      closing_ = true;
    }
    cv_.notify_all();
    for (std::jthread* t : {&hasher_, &writer_, &flusher_}) {
      if (t->joinable()) t->join();
    }
    return !failed_;
  }

  // Whether it was a disk write that failed; after Finish.
  bool FlushFailed() const { return flush_failed_; }

  // The lowercase hexadecimal SHA-256 of everything handed over; after Finish.
  std::string Digest() {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest;
    unsigned int length = 0;
    EVP_DigestFinal_ex(sha_.get(), digest.data(), &length);
    return base::HexEncode(std::string_view(reinterpret_cast<const char*>(digest.data()), length));
  }

 private:
  // Runs `step` on each chunk in turn, advancing `done` past it; returns
  // once the body is over or something failed.
  template <typename Step>
  void Consume(size_t& done, Step step) {
    for (;;) {
      size_t size;
      const char* data;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return done < submitted_ || closing_ || failed_; });
        if (failed_ || done == submitted_) return;
        size = sizes_[done % kChunks];
        data = buffers_[done % kChunks].get();
      }
      const bool ok = step(data, size);
      {
        std::lock_guard lock(mu_);
        ++done;
        if (!ok) failed_ = true;
      }
      cv_.notify_all();
    }
  }

  void Hash() {
    Consume(hashed_, [&](const char* data, size_t size) {
      return EVP_DigestUpdate(sha_.get(), data, size) == 1;
    });
  }

  void Write() {
    Consume(written_, [&](const char* data, size_t size) {
      if (!WriteAll(fd_, data, size)) return false;
      std::lock_guard lock(mu_);
      bytes_written_ += static_cast<int64_t>(size);
      return true;
    });
  }

  // Hands the written bytes to the disk every step while the body still
  // arrives, and waits for the step before, so the final flush has only the
  // tail left and the disk's cache is flushed once, at the end. A failed
  // write fails the upload here: the error would not show again in the
  // final flush.
  void Flush() {
    int64_t started = 0;  // handed to the disk
    int64_t waited = 0;   // of it, written
    for (;;) {
      int64_t target;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock,
                 [&] { return bytes_written_ - started >= kFlushStep || closing_ || failed_; });
        if (closing_ || failed_) return;
        target = bytes_written_;
      }
      bool ok = ToDisk(started, target - started, SYNC_FILE_RANGE_WRITE);
      started = target;
      if (ok && started - waited > kFlushStep) {
        // All but the step just started: the dirty pages stay few.
        const int64_t until = started - kFlushStep;
        ok = ToDisk(
            waited, until - waited,
            SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
        waited = until;
      }
      if (!ok) {
        {
          std::lock_guard lock(mu_);
          failed_ = true;
          flush_failed_ = true;
        }
        cv_.notify_all();
        return;
      }
    }
  }

  // Writes the range out as `flags` say; where the file system has no such
  // call, the whole file is flushed instead.
  bool ToDisk(int64_t offset, int64_t length, unsigned flags) {
    if (::sync_file_range(fd_, offset, length, flags) == 0) return true;
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return false;
    return ::fdatasync(fd_) == 0;
  }

  const int fd_;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> sha_;  // the hashing thread's
  std::array<std::unique_ptr<char[]>, kChunks> buffers_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::array<size_t, kChunks> sizes_{};  // guarded by mu_
  // Chunks handed over, hashed and written so far.
  size_t submitted_ = 0;       // guarded by mu_
  size_t hashed_ = 0;          // guarded by mu_
  size_t written_ = 0;         // guarded by mu_
  int64_t bytes_written_ = 0;  // guarded by mu_
  bool closing_ = false;       // guarded by mu_
  bool failed_ = false;        // guarded by mu_
  bool flush_failed_ = false;  // guarded by mu_
  // Last: they start once everything above exists.
  std::jthread hasher_;
  std::jthread writer_;
  std::jthread flusher_;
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
      if (buffer.empty()) break;  // a failure, which Finish tells
      // A whole chunk per hand-off: fewer thread switches per byte.
      auto n = r.ReadFull(buffer);
      if (!n) return std::unexpected(Failure::kBody);
      if (*n == 0) break;
      writer.Submit(*n);
      body.bytes += static_cast<int64_t>(*n);
    }
    if (!writer.Finish()) {
      return std::unexpected(writer.FlushFailed() ? Failure::kClose : Failure::kBody);
    }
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
  // The file is in place either way; a directory that cannot be synced
  // (a file system without it) only loses the name in a crash.
  if (dir.valid()) (void)::fsync(dir.get());
  return {};
}

}  // namespace korvalin::serve
