// Decoders of the still formats other than JPEG, and the dispatch by format.

#include <gif_lib.h>
#include <png.h>
#include <tiffio.h>
#include <webp/decode.h>

#include <algorithm>
#include <csetjmp>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "internal/exif/exif.h"
#include "internal/thumbnails/resample_passes.h"
#include "internal/thumbnails/systemimageio/imageio.h"
#include "internal/thumbnails/thumbnails_internal.h"

namespace korvalin::thumbnails::internal {

namespace {

// Straight alpha to premultiplied, in place.
void Premultiply(Image& image) {
  // Each colour is scaled by alpha / 255, and adding 127 rounds to nearest: colour 3 at alpha 128
  // gives (384 + 127) / 255 = 2, where plain division would give 1. Opaque pixels are skipped
  // because the formula returns them unchanged, and alpha 0 clears the colour.
  uint8_t* p = image.rgba.get();
  const size_t n = static_cast<size_t>(image.width) * image.height;
  for (size_t i = 0; i < n; ++i, p += 4) {
    const unsigned a = p[3];
    if (a == 255) continue;
    p[0] = static_cast<uint8_t>((p[0] * a + 127) / 255);
    p[1] = static_cast<uint8_t>((p[1] * a + 127) / 255);
    p[2] = static_cast<uint8_t>((p[2] * a + 127) / 255);
  }
}

// Sequential reads of exact lengths over the source's chunks.
struct ChunkReader {
  Source* source;
  // The part of the current chunk not yet handed out. It carries over between calls, so chunk
  // borders need not match the lengths a decoder asks for.
  std::span<const uint8_t> chunk = {};
  std::optional<base::Error> read_error = {};

  // Copies up to `n` bytes; fewer only at the end of the file or on a read
  // error (kept in read_error).
  size_t Read(uint8_t* out, size_t n) {
    // A request may span chunks: with 300 bytes left and 500 wanted, 300 are copied, the next
    // chunk is fetched and 200 are taken from it. An empty chunk from the source means the end of
    // the file, which leaves read_error unset and so can be told from a failed read.
    size_t done = 0;
    while (done < n) {
      if (chunk.empty()) {
        auto next = source->Next();
        if (!next) {
          read_error = next.error();
          break;
        }
        if (next->empty()) break;
        chunk = *next;
      }
      const size_t take = std::min(n - done, chunk.size());
      std::memcpy(out + done, chunk.data(), take);
      chunk = chunk.subspan(take);
      done += take;
    }
    return done;
  }
};

// ---- PNG ----

struct PNGState {
  // Serves as both the I/O pointer and the error pointer of libpng, so the callbacks and DecodePNG
  // share one reader and one message.
  ChunkReader reader;
  char message[256] = "";
};

// libpng has no return value for a short read, so it must be raised as an error. png_error does
// not return but jumps through PNGError, so no object that needs a destructor may be alive in this
// frame.
void PNGRead(png_structp png, png_bytep out, size_t n) {
  auto* state = static_cast<PNGState*>(png_get_io_ptr(png));
  const size_t got = state->reader.Read(out, n);
  if (got < n) png_error(png, state->reader.read_error ? "read error" : "unexpected EOF");
}

// Must not return to libpng. The text goes into a fixed buffer, cut if too long, before the jump
// to the setjmp of the step now running.
void PNGError(png_structp png, png_const_charp message) {
  auto* state = static_cast<PNGState*>(png_get_error_ptr(png));
  std::snprintf(state->message, sizeof(state->message), "png: %s", message);
  png_longjmp(png, 1);
}

// Installed so that warnings are dropped; without a handler libpng prints them to stderr.
void PNGWarning(png_structp, png_const_charp) {}

struct PNGHandles {
  png_structp png = nullptr;
  png_infop info = nullptr;
  // Works at each stage of the setup: a null `png` is ignored by libpng, and `info` is passed only
  // once it exists.
  ~PNGHandles() { png_destroy_read_struct(&png, info ? &info : nullptr, nullptr); }
};

// Each libpng step has a wrapper with its own setjmp, because a jump into a function that has
// already returned is undefined. The wrappers hold no objects with destructors, so the jump skips
// no cleanup, and DecodePNG sees a failure as a plain false.
bool PNGReadInfo(PNGHandles& h) {
  if (setjmp(png_jmpbuf(h.png))) return false;
  png_read_info(h.png, h.info);
  return true;
}

bool PNGSetUp(PNGHandles& h) {
  if (setjmp(png_jmpbuf(h.png))) return false;
  // Together these turn each colour type into 8-bit RGBA: palettes, low-depth grey and tRNS
  // transparency are expanded, 16-bit samples scaled to 8, grey widened to RGB, and an opaque
  // alpha byte added where there is none. The update call comes last so that png_get_rowbytes
  // reports the converted layout.
  png_set_expand(h.png);
  png_set_scale_16(h.png);
  png_set_gray_to_rgb(h.png);
  png_set_filler(h.png, 0xFF, PNG_FILLER_AFTER);
  png_set_interlace_handling(h.png);
  png_read_update_info(h.png, h.info);
  return true;
}

bool PNGReadImage(PNGHandles& h, png_bytepp rows) {
  if (setjmp(png_jmpbuf(h.png))) return false;
  png_read_image(h.png, rows);
  return true;
}

bool PNGReadEnd(PNGHandles& h) {
  if (setjmp(png_jmpbuf(h.png))) return false;
  // Passing `info` makes libpng store chunks found after the image data there, which is how a late
  // eXIf chunk reaches PNGOrientation.
  png_read_end(h.png, h.info);
  return true;
}

// The orientation in an eXIf chunk, read by the EXIF reader over a minimal
// PNG holding just that chunk.
int PNGOrientation(const PNGHandles& h) {
  // A PNG chunk is a big-endian length, a type, the data and a 4-byte check value, so a length of
  // 300 is written as 00 00 01 2C. The lengths given to the string calls are needed because the
  // literals contain zero bytes. Without an eXIf chunk the result is 0.
  png_uint_32 length = 0;
  png_bytep data = nullptr;
  if (png_get_eXIf_1(h.png, h.info, &length, &data) == 0 || data == nullptr) return 0;
  std::string bytes("\x89PNG\r\n\x1a\n", 8);
  const char header[8] = {static_cast<char>(length >> 24),
                          static_cast<char>(length >> 16),
                          static_cast<char>(length >> 8),
                          static_cast<char>(length),
                          'e',
                          'X',
                          'I',
                          'f'};
  bytes.append(header, 8);
  bytes.append(reinterpret_cast<const char*>(data), length);
  bytes.append(4, '\0');  // the check value is not verified
  bytes.append("\0\0\0\0IEND\0\0\0\0", 12);
  return exif::Read(bytes).orientation;
}

base::Result<Decoded> DecodePNG(Source& source, const DecodeOptions& options) {
  // libpng reports the size only once it reaches the image data; a bomb is
  // refused from the IHDR chunk, which must come first.
  const std::string_view head = TRY(source.Head(24));
  // After the 8-byte signature come the chunk length at 8, its type at 12, the width at 16 and the
  // height at 20. A shorter or different head is left for libpng to reject.
  if (head.size() >= 24 && head.substr(12, 4) == "IHDR") {
    // Going through uint8_t keeps bytes of 0x80 and above from turning negative, and 64-bit shifts
    // keep the top byte out of a sign bit. Bytes 00 00 10 00 give 4096.
    auto u32 = [&](size_t at) {
      return static_cast<int64_t>(static_cast<uint8_t>(head[at])) << 24 |
             static_cast<int64_t>(static_cast<uint8_t>(head[at + 1])) << 16 |
             static_cast<int64_t>(static_cast<uint8_t>(head[at + 2])) << 8 |
             static_cast<int64_t>(static_cast<uint8_t>(head[at + 3]));
    };
    TRY(CheckPixelLimit(u32(16), u32(20), options.pixel_limit));
  }
  // Declared before the handles so that it outlives them, since libpng holds pointers to it.
  PNGState state{.reader = {.source = &source}};
  PNGHandles h;
  h.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &state, PNGError, PNGWarning);
  if (h.png == nullptr) return base::Fail("png: out of memory");
  h.info = png_create_info_struct(h.png);
  if (h.info == nullptr) return base::Fail("png: out of memory");
  png_set_read_fn(h.png, &state, PNGRead);
  // Bound what ancillary chunks (text, profiles) may cost; the pixel limit
  // bounds the image itself.
  png_set_user_limits(h.png, 1'000'000, 1'000'000);
  png_set_chunk_cache_max(h.png, 1000);
  png_set_chunk_malloc_max(h.png, 8 << 20);

  // A read error comes first because PNGRead reduces it to a general "read error" text; the
  // source's own error says more.
  auto fail = [&]() -> base::Error {
    if (state.reader.read_error) return *state.reader.read_error;
    return base::Error::New(state.message);
  };
  if (!PNGReadInfo(h)) return std::unexpected(fail());
  Decoded out;
  out.width = static_cast<int>(png_get_image_width(h.png, h.info));
  out.height = static_cast<int>(png_get_image_height(h.png, h.info));
  // Repeated on the size libpng parsed, because the check above is skipped when the head does not
  // look as expected. It has to come before the pixels are allocated.
  TRY(CheckPixelLimit(out.width, out.height, options.pixel_limit));
  if (!PNGSetUp(h)) return std::unexpected(fail());
  // The image rows hold exactly four bytes per pixel. If the conversions gave any other width,
  // libpng would write past them or leave gaps.
  if (png_get_rowbytes(h.png, h.info) != static_cast<size_t>(out.width) * 4) {
    return base::Fail("png: unexpected row layout");
  }
  out.image = Image::Uninitialized(out.width, out.height);
  std::vector<png_bytep> rows(out.height);
  // libpng decodes straight into the image, and for interlaced files it goes over these same rows
  // once per pass.
  for (int y = 0; y < out.height; ++y) rows[y] = out.image.Row(y);
  if (!PNGReadImage(h, rows.data())) return std::unexpected(fail());
  // Chunks after the image data may hold the EXIF; a damaged tail past the
  // last row still leaves a whole image.
  (void)PNGReadEnd(h);
  // A tail that is cut short or damaged is accepted, but a source that failed to read is not, even
  // though all rows are there.
  if (state.reader.read_error) return std::unexpected(*state.reader.read_error);
  Premultiply(out.image);
  // Must follow PNGReadEnd, or an eXIf chunk placed after the pixels would be overlooked.
  out.orientation = PNGOrientation(h);
  return out;
}

// ---- GIF ----

int GifRead(GifFileType* gif, GifByteType* out, int n) {
  // UserData is the reader given to DGifOpen. A short count is how giflib learns of the end of the
  // data or a failure; GifError later tells the two apart through read_error.
  auto* reader = static_cast<ChunkReader*>(gif->UserData);
  return static_cast<int>(reader->Read(out, static_cast<size_t>(n)));
}

struct GifCloser {
  void operator()(GifFileType* gif) const {
    int err = 0;
    DGifCloseFile(gif, &err);
  }
};

base::Error GifError(const ChunkReader& reader, int code) {
  // The source's error wins over giflib's code, which would only say that reading failed.
  // GifErrorString returns null for codes it does not know, hence the fallback text.
  if (reader.read_error) return *reader.read_error;
  const char* text = GifErrorString(code);
  return base::Error::New(std::string("gif: ") + (text ? text : "decode failed"));
}

// Keeps the transparent index from a graphics control block and passes over other extensions. The
// error returned is only a signal; DecodeGif builds the message from gif->Error.
base::Result<void> SkipExtension(GifFileType* gif, int* transparent) {
  int code = 0;
  GifByteType* block = nullptr;
  if (DGifGetExtension(gif, &code, &block) == GIF_ERROR) return base::Fail("");
  // block[0] is the length of the data after it, block[1] holds the flags and block[4] the index.
  // Bytes 04 01 0A 00 07 make index 7 transparent. With the flag bit clear, -1 also cancels an
  // index set by an earlier block.
  if (code == GRAPHICS_EXT_FUNC_CODE && block != nullptr && block[0] >= 4) {
    *transparent = (block[1] & 1) ? block[4] : -1;
  }
  // All sub-blocks have to be read, up to the null that marks the end, or the next record type
  // would be read from the middle of this extension.
  while (block != nullptr) {
    if (DGifGetExtensionNext(gif, &block) == GIF_ERROR) return base::Fail("");
  }
  return {};
}

// The first frame, as its own image (the frame's rectangle, not the screen).
base::Result<Decoded> DecodeGif(Source& source, const DecodeOptions& options) {
  ChunkReader reader{.source = &source};
  int err = 0;
  std::unique_ptr<GifFileType, GifCloser> gif(DGifOpen(&reader, GifRead, &err));
  if (!gif) return std::unexpected(GifError(reader, err));
  // Palette indexes are 0 to 255, so -1 matches no pixel.
  int transparent = -1;
  // Walks the records up to the first image descriptor. Extensions before it are applied in file
  // order, so the last graphics control block ahead of the frame decides its transparency.
  for (;;) {
    GifRecordType type;
    if (DGifGetRecordType(gif.get(), &type) == GIF_ERROR) {
      return std::unexpected(GifError(reader, gif->Error));
    }
    if (type == TERMINATE_RECORD_TYPE) return base::Fail("gif: no image");
    if (type == EXTENSION_RECORD_TYPE) {
      if (!SkipExtension(gif.get(), &transparent)) {
        return std::unexpected(GifError(reader, gif->Error));
      }
      continue;
    }
    if (type != IMAGE_DESC_RECORD_TYPE) continue;
    if (DGifGetImageDesc(gif.get()) == GIF_ERROR) {
      return std::unexpected(GifError(reader, gif->Error));
    }
    break;
  }

  const GifImageDesc& desc = gif->Image;
  Decoded out;
  out.width = desc.Width;
  out.height = desc.Height;
  TRY(CheckPixelLimit(out.width, out.height, options.pixel_limit));
  // Needed besides the pixel check, which lets any size through when no limit is set.
  if (out.width <= 0 || out.height <= 0) return base::Fail("gif: empty frame");
  // A frame's own colour table takes precedence over the one shared by the file.
  const ColorMapObject* colors = desc.ColorMap ? desc.ColorMap : gif->SColorMap;
  if (colors == nullptr) return base::Fail("gif: no color table");

  std::vector<GifPixelType> indices(static_cast<size_t>(out.width) * out.height);
  auto read_row = [&](int y) {
    return DGifGetLine(gif.get(), indices.data() + static_cast<size_t>(y) * out.width, out.width) !=
           GIF_ERROR;
  };
  // Interlaced rows arrive in four passes and are put in their final place as they are read. At
  // height 10 the passes fill rows 0 and 8, then 4, then 2 and 6, then 1, 3, 5, 7 and 9.
  if (desc.Interlace) {
    static constexpr int kStart[4] = {0, 4, 2, 1};
    static constexpr int kStep[4] = {8, 8, 4, 2};
    for (int pass = 0; pass < 4; ++pass) {
      for (int y = kStart[pass]; y < out.height; y += kStep[pass]) {
        if (!read_row(y)) return std::unexpected(GifError(reader, gif->Error));
      }
    }
  } else {
    for (int y = 0; y < out.height; ++y) {
      if (!read_row(y)) return std::unexpected(GifError(reader, gif->Error));
    }
  }

  out.image = Image::Uninitialized(out.width, out.height);
  uint8_t* p = out.image.rgba.get();
  for (GifPixelType index : indices) {
    // Tested before the table bounds, so a transparent index may lie outside the colour table.
    // Pixels are either all zero or opaque, which is already premultiplied form, so Premultiply is
    // not called.
    if (index == transparent) {
      std::memset(p, 0, 4);
    } else if (index < colors->ColorCount) {
      const GifColorType& c = colors->Colors[index];
      p[0] = c.Red, p[1] = c.Green, p[2] = c.Blue, p[3] = 255;
    } else {
      return base::Fail("gif: invalid pixel value");
    }
    p += 4;
  }
  return out;
}

// ---- WebP ----

struct WebPDecoderDeleter {
  void operator()(WebPIDecoder* d) const { WebPIDelete(d); }
};

base::Result<Decoded> DecodeWebP(Source& source, const DecodeOptions& options) {
  // The size and the animation flag come from the first bytes alone, so an oversized or animated
  // file is refused before the image is allocated or the decoder started.
  const std::string_view head = TRY(source.Head(64));
  WebPBitstreamFeatures features;
  if (WebPGetFeatures(reinterpret_cast<const uint8_t*>(head.data()), head.size(), &features) !=
      VP8_STATUS_OK) {
    return base::Fail("webp: invalid header");
  }
  if (features.has_animation) return base::Fail("webp: animation is not supported");
  Decoded out;
  out.width = features.width;
  out.height = features.height;
  TRY(CheckPixelLimit(out.width, out.height, options.pixel_limit));
  out.image = Image::Uninitialized(out.width, out.height);

  WebPDecoderConfig config;
  if (!WebPInitDecoderConfig(&config)) return base::Fail("webp: library version mismatch");
  config.output.colorspace = MODE_rgbA;  // premultiplied
  // libwebp writes into out.image and does not own or free it. Stride and size tell it the bounds
  // of that memory.
  config.output.is_external_memory = 1;
  config.output.u.RGBA.rgba = out.image.rgba.get();
  config.output.u.RGBA.stride = static_cast<int>(out.image.Stride());
  config.output.u.RGBA.size = out.image.ByteSize();
  // Starts with no input; the data follows in the loop. The decoder keeps using `config`, which is
  // declared earlier and therefore outlives it.
  std::unique_ptr<WebPIDecoder, WebPDecoderDeleter> decoder(WebPIDecode(nullptr, 0, &config));
  if (!decoder) return base::Fail("webp: cannot start decoder");
  for (;;) {
    std::span<const uint8_t> chunk = TRY(source.Next());
    // The source has ended while the decoder still wants data, so the image is incomplete.
    if (chunk.empty()) return base::Fail("webp: unexpected EOF");
    const VP8StatusCode status = WebPIAppend(decoder.get(), chunk.data(), chunk.size());
    // OK means the picture is complete, and whatever follows in the file is left unread. SUSPENDED
    // only asks for more input; any other status is final.
    if (status == VP8_STATUS_OK) break;
    if (status != VP8_STATUS_SUSPENDED)
      return base::Failf("webp: decode failed (status {})", static_cast<int>(status));
  }
  return out;
}

// ---- TIFF ----

struct TiffMemory {
  std::string_view data;
  // May lie beyond the end of the data, because TiffSeek does not clamp it; TiffRead then returns
  // 0.
  toff_t position = 0;
  std::string message = {};
};

tmsize_t TiffRead(thandle_t h, void* out, tmsize_t n) {
  auto* m = static_cast<TiffMemory*>(h);
  // The position test also protects the subtraction below, which is unsigned and would wrap for a
  // position past the end.
  if (n <= 0 || m->position >= m->data.size()) return 0;
  const size_t take = std::min(static_cast<size_t>(n), m->data.size() - m->position);
  std::memcpy(out, m->data.data() + m->position, take);
  m->position += take;
  return static_cast<tmsize_t>(take);
}
tmsize_t TiffWrite(thandle_t, void*, tmsize_t) { return -1; }
toff_t TiffSeek(thandle_t h, toff_t offset, int whence) {
  auto* m = static_cast<TiffMemory*>(h);
  // Offsets are unsigned, so a step backwards arrives as a very large value and the addition wraps
  // to the right place: from 100, an offset of -4 gives 96.
  toff_t base = whence == SEEK_CUR ? m->position : whence == SEEK_END ? m->data.size() : 0;
  m->position = base + offset;
  return m->position;
}
int TiffClose(thandle_t) { return 0; }
toff_t TiffSize(thandle_t h) { return static_cast<TiffMemory*>(h)->data.size(); }
// Returning 0 says that mapping is not available, so libtiff reads through TiffRead.
int TiffMap(thandle_t, void**, toff_t*) { return 0; }
void TiffUnmap(thandle_t, void*, toff_t) {}

int TiffErrorHandler(TIFF*, void* user, const char* module, const char* format, va_list args) {
  auto* m = static_cast<TiffMemory*>(user);
  // Only the first message is kept, so later errors cannot replace the one that started the
  // trouble. Returning 1 tells libtiff that the error is handled, which keeps its global handler
  // from running as well.
  if (m->message.empty()) {
    char text[256];
    std::vsnprintf(text, sizeof(text), format, args);
    m->message = std::string("tiff: ") + (module ? std::string(module) + ": " : "") + text;
  }
  return 1;
}
int TiffWarningHandler(TIFF*, void*, const char*, const char*, va_list) { return 1; }

struct TiffCloser {
  void operator()(TIFF* tif) const { TIFFClose(tif); }
};
struct TiffOptionsDeleter {
  void operator()(TIFFOpenOptions* o) const { TIFFOpenOptionsFree(o); }
};

base::Result<Decoded> DecodeTiff(Source& source, const DecodeOptions& options) {
  // TIFF needs random access: its bytes are held in memory.
  const std::string bytes = TRY(source.ReadRest());
  // The order of these locals matters: they are destroyed in reverse, so the TIFF handle closes
  // while `memory` and the bytes it views still exist.
  TiffMemory memory{.data = bytes};
  std::unique_ptr<TIFFOpenOptions, TiffOptionsDeleter> open_options(TIFFOpenOptionsAlloc());
  // Caps each single allocation by libtiff at 256 MiB, so a false count in a tag cannot ask for
  // more at once.
  TIFFOpenOptionsSetMaxSingleMemAlloc(open_options.get(), 256 << 20);
  TIFFOpenOptionsSetErrorHandlerExtR(open_options.get(), TiffErrorHandler, &memory);
  TIFFOpenOptionsSetWarningHandlerExtR(open_options.get(), TiffWarningHandler, &memory);
  auto fail = [&](const char* fallback) {
    return base::Fail(memory.message.empty() ? std::string(fallback) : memory.message);
  };
  std::unique_ptr<TIFF, TiffCloser> tif(TIFFClientOpenExt("tiff", "rm", &memory, TiffRead,
                                                          TiffWrite, TiffSeek, TiffClose, TiffSize,
                                                          TiffMap, TiffUnmap, open_options.get()));
  if (!tif) return fail("tiff: cannot open");
  uint32_t width = 0, height = 0;
  if (!TIFFGetField(tif.get(), TIFFTAG_IMAGEWIDTH, &width) ||
      !TIFFGetField(tif.get(), TIFFTAG_IMAGELENGTH, &height)) {
    return fail("tiff: missing image size");
  }
  Decoded out;
  TRY(CheckPixelLimit(width, height, options.pixel_limit));
  // Applies when no pixel limit is set: the tags are unsigned 32-bit values and would not fit the
  // int fields above this.
  if (width > 0x7fffffff || height > 0x7fffffff) return base::Fail("tiff: image too large");
  out.width = static_cast<int>(width);
  out.height = static_cast<int>(height);

  char message[1024] = "";
  TIFFRGBAImage rgba;
  // The message buffer has the 1024 bytes libtiff requires. The 0 tells it to carry on past
  // damaged strips instead of giving up at the first one.
  if (!TIFFRGBAImageOK(tif.get(), message) || !TIFFRGBAImageBegin(&rgba, tif.get(), 0, message)) {
    return base::Failf("tiff: {}", message);
  }
  // Rows as stored: the orientation tag is applied later, with the EXIF one.
  rgba.req_orientation = rgba.orientation;
  out.image = Image::Uninitialized(out.width, out.height);
  // libtiff packs red into the lowest byte of each value, so on a little-endian machine the bytes
  // lie in memory as R, G, B, A. It also delivers colours already multiplied by alpha.
  const int ok =
      TIFFRGBAImageGet(&rgba, reinterpret_cast<uint32_t*>(out.image.rgba.get()), width, height);
  // Comes before the check of `ok` so that libtiff's working memory is released on failure too.
  TIFFRGBAImageEnd(&rgba);
  if (!ok) return fail("tiff: decode failed");
  out.orientation = exif::Read(bytes).orientation;
  return out;
}

// ---- HEIC / AVIF ----

base::Result<Decoded> DecodeHeif(Source& source, const DecodeOptions& options) {
  const std::string bytes = TRY(source.ReadRest());
  // The size already known to the caller is tested first, as it costs no parsing. The size in the
  // file is tested as well, since the known one is optional, and both come before the full decode.
  if (options.pixel_limit > 0) {
    if (options.known_width > 0 && options.known_height > 0) {
      TRY(CheckPixelLimit(options.known_width, options.known_height, options.pixel_limit));
    }
    const systemimageio::Size size = TRY(systemimageio::ReadSize(bytes));
    TRY(CheckPixelLimit(size.width, size.height, options.pixel_limit));
  }
  const systemimageio::Image decoded = TRY(systemimageio::Decode(bytes));
  Decoded out;
  out.width = decoded.width;
  out.height = decoded.height;
  // Resampled (or, when it fits, packed) straight from the decoder's buffer,
  // which goes back to the bridge when `decoded` does.
  const ImageView view{decoded.pixels, decoded.width, decoded.height, decoded.bytes_per_row};
  // Without a max_edge the longer side is used, so a 4000 by 3000 image gets an edge of 4000 and
  // keeps its size.
  const int edge = options.max_edge > 0 ? options.max_edge : std::max(out.width, out.height);
  out.image = DownscaleFrom(view, out.width, out.height, edge);
  // Says that a max_edge was applied, and is true even when the image already fitted within it.
  out.downscaled = options.max_edge > 0;
  return out;
}

}  // namespace

base::Result<void> CheckPixelLimit(int64_t width, int64_t height, int64_t limit) {
  // A limit of zero or less turns the check off, for empty or negative sizes too, so callers that
  // need positive sizes test them themselves.
  if (limit <= 0) return {};
  // Dividing avoids the overflow that width * height could cause, and gives the same answer. With
  // limit 100 and height 3 the quotient is 33, so width 33 (99 pixels) passes and 34 (102) is
  // refused. The test for a positive height comes first and rules out division by zero.
  if (width <= 0 || height <= 0 || limit / height < width) {
    return std::unexpected(WrapAs(ErrUnsupportedFormat, "image exceeds pixel limit"));
  }
  return {};
}

base::Result<Decoded> DecodeStill(Source& source, Format format, const DecodeOptions& options) {
  switch (format) {
    case Format::kJPEG:
      return DecodeJPEG(source, options);
    case Format::kPNG:
      return DecodePNG(source, options);
    case Format::kGif:
      return DecodeGif(source, options);
    case Format::kWebp:
      return DecodeWebP(source, options);
    case Format::kTiff:
      return DecodeTiff(source, options);
    case Format::kHEIC:
    case Format::kAvif:
      // Support for these two formats depends on a decoder being registered, so that is asked
      // before any of the file is read.
      if (!HeifDecoderRegistered()) return std::unexpected(ErrUnsupported(format));
      return DecodeHeif(source, options);
    default:
      return std::unexpected(ErrUnsupported(format));
  }
}

}  // namespace korvalin::thumbnails::internal
