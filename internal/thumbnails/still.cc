// Still thumbnails: format sniffing, names, and the encoder that ties the
// source stream, the decoders, the resampler and the JPEG writer together.

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

#include "internal/base/file.h"
#include "internal/base/media_types.h"
#include "internal/base/path.h"
#include "internal/base/strings.h"
#include "internal/thumbnails/resample.h"
#include "internal/thumbnails/thumbnails.h"
#include "internal/thumbnails/thumbnails_internal.h"

namespace korvalin::thumbnails {

namespace internal {

// Keeps err as the cause, so base::Is still finds it under the longer message.
base::Error WrapAs(const base::Error& err, std::string_view detail) {
  return base::Error::WithCause(fmt::format("{}: {}", err.Message(), detail), err);
}

// Supplies the detail that ErrUnsupported puts after the general message. For HEIC and AVIF the
// wording depends on the decoder flag at the time of the call: decoding failed, or the decoder is
// not part of the build.
std::string Describe(Format format) {
  switch (format) {
    case Format::kVideo:
      return "视频内容（当前不支持生成缩略图）";
    case Format::kRaw:
      return "raw 内容（当前不支持解码）";
    case Format::kHEIC:
    case Format::kAvif:
      return fmt::format("{} 内容（{}）", FormatName(format),
                         HeifDecoderRegistered() ? "解码失败" : "本次构建未编入 HEIC 解码");
    default:
      return fmt::format("{} 内容", FormatName(format));
  }
}

base::Error ErrUnsupported(Format format) { return WrapAs(ErrUnsupportedFormat, Describe(format)); }

// The directory part is cut off first, so "/a/b.nef/x.jpg" is judged by ".jpg". Lowering the case
// lets "X.NEF" match.
bool IsRawExtension(std::string_view path) {
  return base::IsRawExtension(base::AsciiLower(base::PathExt(base::PathBase(path))));
}

// Returns a reference to one process-wide flag, so a change made through it affects each later
// call to Decodable and Describe.
std::atomic<bool>& HeifDecoderFlag() {
  // This build always links the libheif bridge, so it is registered from the
  // start.
  static std::atomic<bool> registered{true};
  return registered;
}

}  // namespace internal

namespace {

using internal::WrapAs;

// Compares the four-byte major brand exactly, with case and trailing spaces, which is why "qt  "
// is padded and both "M4V " and "m4v " are listed. The general brands mif1 and msf1 count as HEIC.
// Compatible brands further on in the file are not consulted.
Format SniffISOBMFFBrand(std::string_view brand) {
  static constexpr std::string_view kHEIC[] = {"heic", "heix", "heim", "heis", "hevc",
                                               "hevx", "hevm", "hevs", "mif1", "msf1"};
  static constexpr std::string_view kVideo[] = {"mp41", "mp42", "mp4v", "isom", "iso2",
                                                "iso4", "iso5", "iso6", "avc1", "qt  ",
                                                "M4V ", "m4v ", "MSNV", "dash"};
  auto in = [brand](const auto& list) {
    return std::find(std::begin(list), std::end(list), brand) != std::end(list);
  };
  if (in(kHEIC)) return Format::kHEIC;
  if (brand == "avif" || brand == "avis") return Format::kAvif;
  if (brand == "crx ") return Format::kRaw;
  if (in(kVideo)) return Format::kVideo;
  return Format::kUnknown;
}

// Any error that is not already one of ours is a source that cannot be read
// or decoded.
base::Error AsSourceError(const base::Error& err) {
  // Errors already classified pass through, so calling this twice does not stack prefixes. From
  // others just the message survives: a missing file then matches ErrDecodeSource and no longer
  // the not-found error.
  if (base::Is(err, ErrUnsupportedFormat) || base::Is(err, ErrDecodeSource)) return err;
  return WrapAs(ErrDecodeSource, err.Message());
}

}  // namespace

std::string_view FormatName(Format format) {
  switch (format) {
    case Format::kJPEG:
      return "jpeg";
    case Format::kPNG:
      return "png";
    case Format::kGif:
      return "gif";
    case Format::kWebp:
      return "webp";
    case Format::kTiff:
      return "tiff";
    case Format::kHEIC:
      return "heic";
    case Format::kAvif:
      return "avif";
    case Format::kRaw:
      return "raw";
    case Format::kVideo:
      return "video";
    case Format::kUnknown:
      break;
  }
  return "unknown";
}

bool HeifDecoderRegistered() { return internal::HeifDecoderFlag().load(); }

// The answer for HEIC and AVIF follows the runtime flag, so it is asked afresh rather than cached.
bool Decodable(Format format) {
  switch (format) {
    case Format::kJPEG:
    case Format::kPNG:
    case Format::kGif:
    case Format::kWebp:
    case Format::kTiff:
      return true;
    case Format::kHEIC:
    case Format::kAvif:
      return HeifDecoderRegistered();
    default:
      return false;
  }
}

Format SniffBytes(std::string_view head) {
  // Clamps to what is there, so a short or empty head is fine; it fails the tests below and ends
  // as kUnknown.
  head = head.substr(0, 32);
  if (head.size() >= 3 && head.substr(0, 3) == "\xFF\xD8\xFF") return Format::kJPEG;
  if (head.size() >= 8 && head.substr(0, 8) == std::string_view("\x89PNG\r\n\x1a\n", 8)) {
    return Format::kPNG;
  }
  if (head.starts_with("GIF87a") || head.starts_with("GIF89a")) return Format::kGif;
  // Bytes 4 to 7 hold the RIFF chunk size, which varies, so they are skipped.
  if (head.size() >= 12 && head.starts_with("RIFF") && head.substr(8, 4) == "WEBP") {
    return Format::kWebp;
  }
  // The explicit lengths keep the zero bytes in the pattern. Without them "MM\x00\x2A" would end
  // after "MM" and match plain text beginning with those letters.
  if (head.starts_with(std::string_view("II\x2A\x00", 4)) ||
      head.starts_with(std::string_view("MM\x00\x2A", 4))) {
    return Format::kTiff;
  }
  // An ISO media file starts with a four-byte box size, then "ftyp", then the major brand, so 12
  // bytes are the least that can decide.
  if (head.size() >= 12 && head.substr(4, 4) == "ftyp") return SniffISOBMFFBrand(head.substr(8, 4));
  return Format::kUnknown;
}

// Errors from opening or reading are returned as they are, unlike in EncodeTo, so a caller can
// still recognise a missing file.
base::Result<Format> SniffFormat(const std::string& path) {
  // A byte limit of 0 switches the limit off.
  auto source = internal::Source::Open(path, 0);
  if (!source) return std::unexpected(source.error());
  const std::string_view head = TRY((*source)->Head(32));
  return SniffBytes(head);
}

namespace {
// Part of the names on disk: after a change here, IsStillFilename no longer accepts thumbnails
// stored under the old prefix.
constexpr std::string_view kStillRevisionPrefix = "orientation-v1-";
constexpr std::string_view kStillSuffix = ".jpg";
}  // namespace

std::string StillRevision(std::string_view digest) {
  std::string revision;
  revision.reserve(kStillRevisionPrefix.size() + digest.size());
  revision.append(kStillRevisionPrefix).append(digest);
  return revision;
}

// For file id "0011" and digest "d" the name is "0011-orientation-v1-d.jpg".
std::string StillFilename(std::string_view file_id, std::string_view digest) {
  std::string name;
  AppendStillFilename(name, file_id, digest);
  return name;
}

// Appends to whatever out already holds, such as a directory. The pieces and their order have to
// agree with IsStillFilename, which checks them one by one.
void AppendStillFilename(std::string& out, std::string_view file_id, std::string_view digest) {
  // Served once per thumbnail request: built in place, without formatting.
  out.reserve(out.size() + file_id.size() + 1 + kStillRevisionPrefix.size() + digest.size() +
              kStillSuffix.size());
  out.append(file_id)
      .append(1, '-')
      .append(kStillRevisionPrefix)
      .append(digest)
      .append(kStillSuffix);
}

// Gives the same answer as comparing with StillFilename, without building the string. The total
// length is checked first, so the pieces can neither overlap nor leave a gap: for "0011" and "d"
// it has to be 4 + 1 + 15 + 1 + 4 = 25.
bool IsStillFilename(std::string_view name, std::string_view file_id, std::string_view digest) {
  if (name.size() !=
          file_id.size() + 1 + kStillRevisionPrefix.size() + digest.size() + kStillSuffix.size() ||
      !name.starts_with(file_id) || !name.ends_with(kStillSuffix)) {
    return false;
  }
  name.remove_prefix(file_id.size());
  if (!name.starts_with('-')) return false;
  name.remove_prefix(1);
  if (!name.starts_with(kStillRevisionPrefix)) return false;
  name.remove_prefix(kStillRevisionPrefix.size());
  // Length and suffix already match, so what stands between prefix and suffix is exactly as long
  // as digest.
  return name.starts_with(digest);
}

namespace {

// The common path behind the public encoders: open, sniff, decode, finish the digest, shrink,
// turn, encode, place. The destination is asked for its path last, when the digest is known, so a
// name can depend on the content and a refused source leaves an existing thumbnail untouched.
EncodeResult EncodeTo(const std::string& source_path,
                      const std::function<std::string(std::string_view)>& destination, int max_edge,
                      const EncodeLimits& limits) {
  EncodeResult result;
  // Checked before the source is opened, so a bad quality is reported even when the file does not
  // exist, and without a digest.
  if (limits.quality < 1 || limits.quality > 100) {
    result.error = base::Error::New(fmt::format("invalid JPEG quality: {}", limits.quality));
    return result;
  }
  auto opened = internal::Source::Open(source_path, limits.byte_limit);
  if (!opened) {
    result.error = AsSourceError(opened.error());
    return result;
  }
  internal::Source& source = **opened;

  // Every failure after opening still reads the rest of the file for its
  // digest; a changed source outranks whatever else went wrong.
  auto fail = [&](const base::Error& err) {
    result.width = result.height = 0;
    auto digest = source.Digest();
    // If the rest cannot be read either, that read error replaces err and the digest stays empty.
    if (!digest) {
      result.error = AsSourceError(digest.error());
      return std::move(result);
    }
    result.digest = *digest;
    result.error = err;
    if (!limits.expected_digest.empty() && *digest != limits.expected_digest) {
      result.error = WrapAs(ErrDecodeSource, "source digest changed");
    }
    // Captured by reference, so it has to be moved out explicitly. The outer result is spent
    // afterwards, which is why fail is used only in return statements.
    return std::move(result);
  };

  // The extension has to be judged before the content: a DNG starts with a TIFF header and would
  // otherwise be decoded as an ordinary TIFF.
  if (internal::IsRawExtension(source_path)) return fail(internal::ErrUnsupported(Format::kRaw));
  // A peek, so the decoder still receives these bytes.
  auto head = source.Head(32);
  if (!head) return fail(AsSourceError(head.error()));
  const Format format = SniffBytes(*head);
  if (format == Format::kUnknown) return fail(WrapAs(ErrDecodeSource, "内容无法识别"));
  if (!Decodable(format)) return fail(internal::ErrUnsupported(format));

  // max_edge goes along because the decoder may reduce the image itself, which it reports in
  // downscaled.
  auto decoded = internal::DecodeStill(source, format,
                                       {.pixel_limit = limits.pixel_limit,
                                        .known_width = limits.known_width,
                                        .known_height = limits.known_height,
                                        .max_edge = max_edge});
  if (!decoded) return fail(AsSourceError(decoded.error()));
  // Reads what the decoder left, so the digest covers the whole file, trailing bytes included. It
  // has to be compared before anything is placed.
  auto digest = source.Digest();
  if (!digest) return fail(AsSourceError(digest.error()));
  if (!limits.expected_digest.empty() && *digest != limits.expected_digest) {
    return fail(WrapAs(ErrDecodeSource, "source digest changed"));
  }
  // These are the sizes before turning: an 800 x 600 JPEG with orientation 6 reports 800 x 600
  // although its thumbnail is 288 x 384.
  result.digest = *digest;
  result.width = decoded->width;
  result.height = decoded->height;

  // Shrinking comes before turning, so fewer pixels are moved. The edge bounds both sides alike,
  // so the order does not change the size: 4000 x 3000 becomes 384 x 288 and then 288 x 384.
  Image image = decoded->downscaled ? std::move(decoded->image)
                                    : DownscaleFrom(std::move(decoded->image), decoded->width,
                                                    decoded->height, max_edge);
  // Only these formats carry an orientation the decoder leaves to us; HEIF
  // applies its own, and WebP and GIF thumbnails are never turned.
  if (format == Format::kJPEG || format == Format::kTiff || format == Format::kPNG) {
    image = Orient(std::move(image), decoded->orientation);
  }
  // The source has been read and decoded by now, so failures from here on keep the digest and size
  // and are not turned into ErrDecodeSource.
  auto jpeg = internal::EncodeJPEG(image, limits.quality);
  if (!jpeg) {
    result.error = base::Error::Wrap(jpeg.error(), "encode jpeg");
    return result;
  }
  if (auto placed = internal::PlaceFile(destination(result.digest), *jpeg); !placed) {
    result.error = placed.error();
  }
  return result;
}

}  // namespace

EncodeResult EncodeWithResult(const std::string& source, const std::string& destination,
                              int max_edge) {
  return EncodeWithQuality(source, destination, max_edge, kThumbnailQuality);
}

EncodeResult EncodeWithQuality(const std::string& source, const std::string& destination,
                               int max_edge, int quality) {
  return EncodeWithQualityLimit(source, destination, max_edge,
                                {.quality = quality, .pixel_limit = kScanPixelLimit});
}

// Ties the rendition to a source the caller already knows: bytes, pixels and digest are all
// checked, and width and height are the caller's record of its size, which the decoder can hold
// against the pixel limit.
EncodeResult EncodeVerifiedRendition(const std::string& source, const std::string& destination,
                                     int max_edge, std::string_view expected_digest, int width,
                                     int height) {
  return EncodeWithQualityLimit(source, destination, max_edge,
                                {.quality = kRenditionQuality,
                                 .byte_limit = kRenditionByteLimit,
                                 .expected_digest = std::string(expected_digest),
                                 .known_width = width,
                                 .known_height = height,
                                 .pixel_limit = kRenditionPixelLimit});
}

EncodeResult EncodeWithQualityLimit(const std::string& source_path, const std::string& destination,
                                    int max_edge, const EncodeLimits& limits) {
  // Holding destination by reference is enough because EncodeTo calls the function before it
  // returns. The digest is ignored, as the path is fixed.
  return EncodeTo(
      source_path, [&destination](std::string_view) { return destination; }, max_edge, limits);
}

// The function is called at most once, with the hex digest of the complete source, and not at all
// when the source is refused.
EncodeResult EncodeNamedByDigest(const std::string& source,
                                 const std::function<std::string(std::string_view)>& destination,
                                 int max_edge) {
  return EncodeTo(source, destination, max_edge,
                  {.quality = kThumbnailQuality, .pixel_limit = kScanPixelLimit});
}

}  // namespace korvalin::thumbnails
