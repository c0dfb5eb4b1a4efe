// JPEG decoding with libjpeg-turbo, read straight from the hashing source.

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

// jpeglib.h needs FILE and size_t declared before it.
#include <stdio.h>
// clang-format off
#include <jpeglib.h>
#include <jerror.h>
// clang-format on

#include "internal/exif/exif.h"
#include "internal/thumbnails/resample.h"
#include "internal/thumbnails/resample_passes.h"
#include "internal/thumbnails/thumbnails_internal.h"

namespace korvalin::thumbnails::internal {

namespace {

struct ErrorManager {
  jpeg_error_mgr pub;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

struct SourceManager {
  jpeg_source_mgr pub;
  Source* source;
  std::optional<base::Error> read_error;
  bool rows_done = false;
};

const JOCTET kEndOfImage[2] = {0xFF, JPEG_EOI};

void ErrorExit(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<ErrorManager*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, err->message);
  std::longjmp(err->jump, 1);
}

void EmitMessage(j_common_ptr, int) {}  // warnings are not fatal and not printed

void InitSource(j_decompress_ptr) {}
void TermSource(j_decompress_ptr) {}

boolean FillInputBuffer(j_decompress_ptr cinfo) {
  auto* src = reinterpret_cast<SourceManager*>(cinfo->src);
  int failure = 0;
  {
    // Scoped so nothing with a destructor is alive when ERREXIT jumps.
    auto chunk = src->source->Next();
    if (!chunk) {
      src->read_error = chunk.error();
      failure = JERR_FILE_READ;
    } else if (chunk->empty()) {
      // A file that ends after its last row only lacks the end marker; one
      // that ends earlier is truncated.
      if (src->rows_done) {
        src->pub.next_input_byte = kEndOfImage;
        src->pub.bytes_in_buffer = 2;
      } else {
        failure = JERR_INPUT_EOF;
      }
    } else {
      src->pub.next_input_byte = chunk->data();
      src->pub.bytes_in_buffer = chunk->size();
    }
  }
  if (failure != 0) ERREXIT(cinfo, failure);
  return TRUE;
}

void SkipInputData(j_decompress_ptr cinfo, long count) {
  auto* src = reinterpret_cast<SourceManager*>(cinfo->src);
  while (count > 0) {
    if (src->pub.bytes_in_buffer == 0) FillInputBuffer(cinfo);
    const size_t n = std::min(static_cast<size_t>(count), src->pub.bytes_in_buffer);
    src->pub.next_input_byte += n;
    src->pub.bytes_in_buffer -= n;
    count -= static_cast<long>(n);
  }
}

struct Decompressor {
  jpeg_decompress_struct cinfo;
  ErrorManager err;
  SourceManager src;
  bool created = false;

  ~Decompressor() {
    if (created) jpeg_destroy_decompress(&cinfo);
  }
};

// The phases below hold no C++ objects with destructors, so the error
// handler's longjmp back into them skips nothing.
bool ReadHeader(Decompressor& d) {
  if (setjmp(d.err.jump)) return false;
  jpeg_read_header(&d.cinfo, TRUE);
  return true;
}

bool Start(Decompressor& d, int scale_numerator, bool cmyk) {
  if (setjmp(d.err.jump)) return false;
  d.cinfo.scale_num = static_cast<unsigned>(scale_numerator);
  d.cinfo.scale_denom = 8;
  d.cinfo.dct_method = JDCT_ISLOW;
  // A reduced decode is only the first of two resampling passes; smooth
  // chroma upsampling would be lost in them.
  d.cinfo.do_fancy_upsampling = scale_numerator < 8 ? FALSE : TRUE;
  d.cinfo.out_color_space = cmyk ? JCS_CMYK : JCS_EXT_RGBA;
  jpeg_start_decompress(&d.cinfo);
  return true;
}

bool ReadRows(Decompressor& d, uint8_t* rows, size_t stride) {
  if (setjmp(d.err.jump)) return false;
  while (d.cinfo.output_scanline < d.cinfo.output_height) {
    JSAMPROW row = rows + stride * d.cinfo.output_scanline;
    jpeg_read_scanlines(&d.cinfo, &row, 1);
  }
  d.src.rows_done = true;
  return true;
}

bool Finish(Decompressor& d) {
  if (setjmp(d.err.jump)) return false;
  jpeg_finish_decompress(&d.cinfo);
  return true;
}

// CMYK from Adobe files is stored inverted; either way the colour is the
// product of the complement of each ink with the complement of black.
void CmykToRGBA(uint8_t* p, size_t pixels, bool inverted) {
  for (size_t i = 0; i < pixels; ++i, p += 4) {
    unsigned c = p[0], m = p[1], y = p[2], k = p[3];
    if (!inverted) c = 255 - c, m = 255 - m, y = 255 - y, k = 255 - k;
    p[0] = static_cast<uint8_t>((c * k + 127) / 255);
    p[1] = static_cast<uint8_t>((m * k + 127) / 255);
    p[2] = static_cast<uint8_t>((y * k + 127) / 255);
    p[3] = 255;
  }
}

// Up to this many rows per read: libjpeg gives its merged upsampler's row
// pairs most cheaply whole.
constexpr int kMaxBatch = 4;

// Decodes batches of rows into the two halves of `buffers` in turn (the
// resampler may still need the row before the current one) and hands each
// row to `rows`.
bool StreamRows(Decompressor& d, DownscaleRows* rows, uint8_t* buffers, size_t stride, int batch,
                bool cmyk) {
  if (setjmp(d.err.jump)) return false;
  JSAMPROW pointers[kMaxBatch];
  int half = 0;
  while (d.cinfo.output_scanline < d.cinfo.output_height) {
    for (int i = 0; i < batch; ++i) pointers[i] = buffers + stride * (half * batch + i);
    const JDIMENSION got = jpeg_read_scanlines(&d.cinfo, pointers, batch);
    for (JDIMENSION i = 0; i < got; ++i) {
      if (cmyk) CmykToRGBA(pointers[i], d.cinfo.output_width, d.cinfo.saw_Adobe_marker);
      rows->Push(pointers[i]);
    }
    half ^= 1;
  }
  d.src.rows_done = true;
  return true;
}

base::Error JPEGError(const Decompressor& d) {
  if (d.src.read_error) return *d.src.read_error;
  return base::Error::New(std::string("jpeg: ") + d.err.message);
}

// The EXIF orientation from the APP1 segments libjpeg kept, read by the EXIF
// reader over a minimal JPEG made of just those segments.
int OrientationFromMarkers(const jpeg_decompress_struct& cinfo) {
  std::string bytes = "\xFF\xD8";
  for (jpeg_saved_marker_ptr m = cinfo.marker_list; m != nullptr; m = m->next) {
    if (m->marker != JPEG_APP0 + 1) continue;
    const size_t length = m->data_length + 2;
    bytes += '\xFF';
    bytes += static_cast<char>(m->marker);
    bytes += static_cast<char>(length >> 8);
    bytes += static_cast<char>(length & 0xFF);
    bytes.append(reinterpret_cast<const char*>(m->data), m->data_length);
  }
  bytes += "\xFF\xDA";
  return exif::Read(bytes).orientation;
}

}  // namespace

int JPEGScaleNumerator(int width, int height, int max_edge) {
  if (max_edge <= 0 || width <= 0 || height <= 0) return 8;
  const auto [tw, th] = TargetSize(width, height, max_edge);
  if (width < 2 * tw || height < 2 * th) return 8;
  for (int m = 1; m < 8; ++m) {
    // libjpeg rounds scaled sizes up.
    const int64_t sw = (static_cast<int64_t>(width) * m + 7) / 8;
    const int64_t sh = (static_cast<int64_t>(height) * m + 7) / 8;
    if (sw >= 2 * tw && sh >= 2 * th) return m;
  }
  return 8;
}

base::Result<Decoded> DecodeJPEG(Source& source, const DecodeOptions& options) {
  Decompressor d;
  d.cinfo.err = jpeg_std_error(&d.err.pub);
  d.err.pub.error_exit = ErrorExit;
  d.err.pub.emit_message = EmitMessage;
  d.err.message[0] = '\0';
  jpeg_create_decompress(&d.cinfo);
  d.created = true;
  d.src.source = &source;
  d.src.pub.init_source = InitSource;
  d.src.pub.fill_input_buffer = FillInputBuffer;
  d.src.pub.skip_input_data = SkipInputData;
  d.src.pub.resync_to_restart = jpeg_resync_to_restart;
  d.src.pub.term_source = TermSource;
  d.src.pub.bytes_in_buffer = 0;
  d.src.pub.next_input_byte = nullptr;
  d.cinfo.src = &d.src.pub;
  jpeg_save_markers(&d.cinfo, JPEG_APP0 + 1, 0xFFFF);

  if (!ReadHeader(d)) return std::unexpected(JPEGError(d));
  Decoded out;
  out.width = static_cast<int>(d.cinfo.image_width);
  out.height = static_cast<int>(d.cinfo.image_height);
  TRY(CheckPixelLimit(out.width, out.height, options.pixel_limit));

  const bool cmyk = d.cinfo.jpeg_color_space == JCS_CMYK || d.cinfo.jpeg_color_space == JCS_YCCK;
  const int numerator = JPEGScaleNumerator(out.width, out.height, options.max_edge);
  if (!Start(d, numerator, cmyk)) return std::unexpected(JPEGError(d));
  const int output_width = static_cast<int>(d.cinfo.output_width);
  const int output_height = static_cast<int>(d.cinfo.output_height);
  if (options.max_edge > 0 && options.max_edge < std::max(out.width, out.height)) {
    // Rows go straight into the resampler: neither the decoded image nor a
    // full-size intermediate is ever held whole.
    DownscaleRows rows(output_width, output_height, out.width, out.height, options.max_edge);
    const size_t stride = static_cast<size_t>(output_width) * 4;
    const int batch = std::clamp(d.cinfo.rec_outbuf_height, 1, kMaxBatch);
    auto buffers = std::make_unique_for_overwrite<uint8_t[]>(2 * batch * stride);
    if (!StreamRows(d, &rows, buffers.get(), stride, batch, cmyk)) {
      return std::unexpected(JPEGError(d));
    }
    out.image = rows.Take();
    out.downscaled = true;
  } else {
    out.image = Image::Uninitialized(output_width, output_height);
    if (!ReadRows(d, out.image.rgba.get(), out.image.Stride())) {
      return std::unexpected(JPEGError(d));
    }
    if (cmyk) CmykToRGBA(out.image.rgba.get(), out.image.ByteSize() / 4, d.cinfo.saw_Adobe_marker);
  }
  // Saved markers live until the decompressor finishes.
  out.orientation = OrientationFromMarkers(d.cinfo);
  // Trailing garbage after the last row is no reason to throw the image away.
  (void)Finish(d);
  if (d.src.read_error) return std::unexpected(*d.src.read_error);
  return out;
}

}  // namespace korvalin::thumbnails::internal
