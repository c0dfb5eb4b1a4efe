// The JPEG writer and the placing of finished files.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <string>

// jpeglib.h needs FILE and size_t declared before it.
#include <stdio.h>
// clang-format off
#include <jpeglib.h>
// clang-format on

#include "internal/base/file.h"
#include "internal/base/path.h"
#include "internal/thumbnails/thumbnails_internal.h"

namespace korvalin::thumbnails::internal {

namespace {

struct CompressError {
  jpeg_error_mgr pub;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

void CompressErrorExit(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<CompressError*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, err->message);
  std::longjmp(err->jump, 1);
}

struct Compressor {
  jpeg_compress_struct cinfo;
  CompressError err;
  unsigned char* buffer = nullptr;
  unsigned long size = 0;

  ~Compressor() {
    jpeg_destroy_compress(&cinfo);
    std::free(buffer);
  }
};

// Holds no objects with destructors, so the error handler may jump out.
bool Compress(Compressor& c, const Image& image, int quality) {
  if (setjmp(c.err.jump)) return false;
  jpeg_mem_dest(&c.cinfo, &c.buffer, &c.size);
  c.cinfo.image_width = static_cast<JDIMENSION>(image.width);
  c.cinfo.image_height = static_cast<JDIMENSION>(image.height);
  // Premultiplied colour is the colour over black: the alpha byte is dropped.
  c.cinfo.input_components = 4;
  c.cinfo.in_color_space = JCS_EXT_RGBX;
  jpeg_set_defaults(&c.cinfo);
  jpeg_set_quality(&c.cinfo, quality, TRUE);
  // Fixed settings: the same pixels must always give the same bytes.
  c.cinfo.dct_method = JDCT_ISLOW;
  c.cinfo.optimize_coding = FALSE;
  jpeg_start_compress(&c.cinfo, TRUE);
  while (c.cinfo.next_scanline < c.cinfo.image_height) {
    JSAMPROW row = const_cast<uint8_t*>(image.Row(static_cast<int>(c.cinfo.next_scanline)));
    jpeg_write_scanlines(&c.cinfo, &row, 1);
  }
  jpeg_finish_compress(&c.cinfo);
  return true;
}

base::Result<void> WriteAll(int fd, const std::string& path, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(base::Error::Os("write", path, errno));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

base::Result<std::string> EncodeJPEG(const Image& image, int quality) {
  if (image.Empty()) return base::Fail("empty image");
  Compressor c;
  c.cinfo.err = jpeg_std_error(&c.err.pub);
  c.err.pub.error_exit = CompressErrorExit;
  c.err.message[0] = '\0';
  jpeg_create_compress(&c.cinfo);
  if (!Compress(c, image, quality)) return base::Fail(c.err.message);
  return std::string(reinterpret_cast<const char*>(c.buffer), c.size);
}

namespace {

// Writes `bytes` into an unnamed file of `dir` and links it in as
// `destination`: the directory gains one entry, where a named temporary
// costs three changes (create, rename, remove), each under the directory's
// lock that every thumbnail of a scan competes for. False, with nothing
// left behind, when that cannot be done (no O_TMPFILE, no /proc, the name
// taken); the caller then writes the file the portable way.
bool LinkUnnamed(const std::string& dir, const std::string& destination, std::string_view bytes) {
  const int fd = ::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  bool placed = WriteAll(fd, destination, bytes).has_value();
  if (placed) {
    // AT_EMPTY_PATH would need a capability; the descriptor's /proc link
    // does not.
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    placed =
        ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, destination.c_str(), AT_SYMLINK_FOLLOW) == 0;
  }
  ::close(fd);
  return placed;
}

}  // namespace

base::Result<void> PlaceFile(const std::string& destination, std::string_view bytes) {
  const std::string dir = base::PathDir(destination);
  TRY(base::MkdirAll(dir, 0755));
  if (LinkUnnamed(dir, destination, bytes)) return {};
  base::TempFile temp = TRY(base::CreateTempSibling(destination, 0666));
  auto written = WriteAll(temp.fd, temp.path, bytes);
  const int close_errno = ::close(temp.fd) == 0 ? 0 : errno;
  if (written && close_errno != 0)
    written = std::unexpected(base::Error::Os("close", temp.path, close_errno));
  if (written && ::rename(temp.path.c_str(), destination.c_str()) != 0) {
    written = std::unexpected(base::Error::Os("rename", temp.path + " " + destination, errno));
  }
  if (!written) {
    ::unlink(temp.path.c_str());
    return written;
  }
  return {};
}

}  // namespace korvalin::thumbnails::internal
