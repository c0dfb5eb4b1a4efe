/*
 * Streams a file through one fixed buffer while hashing the bytes as they arrive, so decoding and
 * digesting share a single read. Fill is the one place that reads, counts and hashes; Head peeks
 * at the start, Next hands out what is buffered, and Digest drains whatever the consumer left.
 * Head has to come before the first Next, since it looks from the start of the buffer.
 */
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "internal/base/format.h"
#include "internal/thumbnails/thumbnails_internal.h"

namespace korvalin::thumbnails::internal {

namespace {

// 64 KiB: buffers of 256 KiB crossed glibc's trim threshold, so every thumbnail
// handed the memory back to the kernel and faulted it in again.
constexpr size_t kChunk = 64 << 10;

EVP_MD_CTX* Sha(void* p) { return static_cast<EVP_MD_CTX*>(p); }

}  // namespace

base::Result<std::unique_ptr<Source>> Source::Open(const std::string& path, int64_t byte_limit) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(base::Error::Os("open", path, errno));
  // The Source owns fd from here on, so the early returns below close it through the destructor.
  auto source = std::unique_ptr<Source>(new Source(fd, path, byte_limit));
  struct stat st;
  if (::fstat(fd, &st) != 0) return std::unexpected(base::Error::Os("stat", path, errno));
  source->size_hint_ = st.st_size > 0 ? static_cast<size_t>(st.st_size) : 0;
  if (byte_limit > 0 && st.st_size > byte_limit) {
    return std::unexpected(WrapAs(ErrUnsupportedFormat, "source exceeds byte limit"));
  }
  return source;
}

Source::Source(int fd, std::string path, int64_t byte_limit)
    : fd_(fd), path_(std::move(path)), byte_limit_(byte_limit), buffer_(kChunk) {
  sha_ = EVP_MD_CTX_new();
  EVP_DigestInit_ex(Sha(sha_), EVP_sha256(), nullptr);
}

Source::~Source() {
  EVP_MD_CTX_free(Sha(sha_));
  ::close(fd_);
}

// Reads once into the buffer from offset at and returns the byte count, with 0 meaning end of
// file.
base::Result<size_t> Source::Fill(size_t at) {
  if (eof_) return 0;
  ssize_t n;
  do {
    n = ::read(fd_, buffer_.data() + at, buffer_.size() - at);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return std::unexpected(base::Error::Os("read", path_, errno));
  if (n == 0) {
    eof_ = true;
    return 0;
  }
  total_ += n;
  // Checked again while reading, because a file can grow after Open took its size.
  if (byte_limit_ > 0 && total_ > byte_limit_) {
    return std::unexpected(WrapAs(ErrUnsupportedFormat, "source exceeds byte limit"));
  }
  EVP_DigestUpdate(Sha(sha_), buffer_.data() + at, static_cast<size_t>(n));
  return static_cast<size_t>(n);
}

// Leaves begin_ alone, so Next still delivers these bytes. The view is shorter than n when the
// file is.
base::Result<std::string_view> Source::Head(size_t n) {
  while (end_ < n && !eof_) {
    end_ += TRY(Fill(end_));
  }
  return std::string_view(reinterpret_cast<const char*>(buffer_.data()), std::min(n, end_));
}

// The span points into the buffer and holds until the next read; an empty one means end of file.
base::Result<std::span<const uint8_t>> Source::Next() {
  if (begin_ == end_) {
    begin_ = end_ = 0;
    end_ = TRY(Fill(0));
  }
  std::span<const uint8_t> out(buffer_.data() + begin_, end_ - begin_);
  begin_ = end_;
  return out;
}

base::Result<std::string> Source::ReadRest() {
  std::string all;
  // Sized from the file up front rather than grown (and copied) chunk by
  // chunk; the bytes read still decide the result.
  if (size_hint_ > static_cast<size_t>(total_)) all.reserve(size_hint_ - total_ + (end_ - begin_));
  for (;;) {
    std::span<const uint8_t> chunk = TRY(Next());
    if (chunk.empty()) return all;
    all.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
  }
}

base::Result<std::string> Source::Digest() {
  // The hash can be finalised only once, so later calls get the stored text.
  if (!digest_.empty()) return digest_;
  // Buffered bytes can be dropped because Fill has already hashed them.
  begin_ = end_ = 0;
  while (!eof_) TRY(Fill(0));
  unsigned char sum[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(Sha(sha_), sum, &length);
  digest_ = base::HexEncode(std::string_view(reinterpret_cast<const char*>(sum), length));
  return digest_;
}

}  // namespace korvalin::thumbnails::internal
