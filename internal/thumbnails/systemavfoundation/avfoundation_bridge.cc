// The media bridge on FFmpeg's libraries.

#include "internal/thumbnails/systemavfoundation/avfoundation_bridge.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/display.h>
#include <libavutil/mastering_display_metadata.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/thumbnails/systemavfoundation/avfoundation.h"
#include "internal/thumbnails/systembridge/bitmap.h"

namespace {

// One buffer per thread, so calls running at once do not overwrite each other's text. The message
// must be read on the thread that made the failing call, before its next bridge call clears it.
thread_local char last_error[256];

int Fail(int status, const char* text) {
  return korvalin::systembridge::RecordFailure(last_error, status, text);
}

void QuietLibraries() {
  // The log level is global to the whole process, so one setting serves all threads, whichever of
  // them gets here first.
  static std::once_flag once;
  // FFmpeg would otherwise print every damaged file's complaints to stderr.
  std::call_once(once, [] { av_log_set_level(AV_LOG_QUIET); });
}

struct FormatCloser {
  // avformat_close_input closes the file as well as freeing the context. It takes the pointer's
  // address to null it, which here touches just the deleter's own copy.
  void operator()(AVFormatContext* f) const { avformat_close_input(&f); }
};
struct CodecFreer {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct PacketFreer {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct FrameFreer {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct SwsFreer {
  void operator()(SwsContext* s) const { sws_freeContext(s); }
};
using Format = std::unique_ptr<AVFormatContext, FormatCloser>;
using Codec = std::unique_ptr<AVCodecContext, CodecFreer>;
using Packet = std::unique_ptr<AVPacket, PacketFreer>;
using Frame = std::unique_ptr<AVFrame, FrameFreer>;

// Steps shared by every call: check the argument, make the "file:" URL of
// the absolute path and open it, allowing only the file protocol and the
// QuickTime/MP4 demuxer, so that a playlist or reference in the file can
// never make us open anything else.
int OpenAsset(const char* path, Format* out) {
  QuietLibraries();
  if (path == nullptr) return Fail(-1, "avfoundation: 参数非法");
  // The explicit prefix keeps a colon in a file name from being read as a protocol. With /home as
  // the working directory, "clips/a.mov" becomes "file:/home/clips/a.mov".
  std::string url = "file:";
  if (path[0] != '/') {
    char cwd[4096];
    if (::getcwd(cwd, sizeof(cwd)) == nullptr) return Fail(-3, "avfoundation: 构造文件 URL 失败");
    url += cwd;
    url += '/';
  }
  url += path;
  AVDictionary* options = nullptr;
  av_dict_set(&options, "protocol_whitelist", "file", 0);
  av_dict_set(&options, "format_whitelist", korvalin::systemavfoundation::kFormatWhitelist, 0);
  AVFormatContext* context = nullptr;
  // On failure the library frees the context itself, so there is nothing to close. It also leaves
  // the options it did not use in the dictionary, which is why that is freed on both outcomes.
  const int err = avformat_open_input(&context, url.c_str(), nullptr, &options);
  av_dict_free(&options);
  if (err < 0) return Fail(-4, "avfoundation: 无法打开该视频");
  out->reset(context);
  return 0;
}

// ---- first frame ----

struct Decoder {
  // OpenAsset must fill this before OpenDecoder runs; OpenDecoder then sets the other two fields
  // from it.
  Format format;
  Codec codec;
  int stream = -1;
};

int OpenDecoder(Decoder& d) {
  // Reads some packets to fill in stream parameters that the container header may lack, so it has
  // to come before a stream is chosen.
  if (avformat_find_stream_info(d.format.get(), nullptr) < 0) {
    return Fail(-5, "avfoundation: 该视频抽不到帧（可能已损坏或无视频轨）");
  }
  const AVCodec* codec = nullptr;
  // Asking for the decoder as well makes this fail when there is a video track but no decoder for
  // it, so that case also ends as status -5.
  d.stream = av_find_best_stream(d.format.get(), AVMEDIA_TYPE_VIDEO, -1, -1, &codec, 0);
  if (d.stream < 0 || codec == nullptr) {
    return Fail(-5, "avfoundation: 该视频抽不到帧（可能已损坏或无视频轨）");
  }
  d.codec.reset(avcodec_alloc_context3(codec));
  // The decoder needs the track's size, format and codec setup data, which live in the container
  // and must be copied before avcodec_open2.
  if (!d.codec ||
      avcodec_parameters_to_context(d.codec.get(), d.format->streams[d.stream]->codecpar) < 0) {
    return Fail(-5, "avfoundation: 该视频抽不到帧（可能已损坏或无视频轨）");
  }
  // One thread per call: the scan already decodes several videos at once.
  d.codec->thread_count = 1;
  if (avcodec_open2(d.codec.get(), codec, nullptr) < 0) {
    return Fail(-5, "avfoundation: 无法解码该视频轨");
  }
  return 0;
}

// The first frame the decoder yields from the current position.
Frame DecodeOne(Decoder& d) {
  Packet packet(av_packet_alloc());
  Frame frame(av_frame_alloc());
  if (!packet || !frame) return nullptr;
  bool draining = false;
  for (;;) {
    // Output is asked for before input is fed, as one packet may give no frame or several. EAGAIN
    // means the decoder wants another packet; any other error ends the search.
    const int got = avcodec_receive_frame(d.codec.get(), frame.get());
    if (got == 0) return frame;
    if (got != AVERROR(EAGAIN) || draining) return nullptr;
    const int read = av_read_frame(d.format.get(), packet.get());
    // End of file and read errors are handled alike. The null packet makes the decoder release
    // frames it held back for reordering, so a very short clip can still give its picture here.
    if (read < 0) {
      draining = true;
      avcodec_send_packet(d.codec.get(), nullptr);
      continue;
    }
    if (packet->stream_index == d.stream) {
      // A damaged packet is skipped; the next key frame may still decode.
      avcodec_send_packet(d.codec.get(), packet.get());
    }
    // The packet is reused for the next read, so its data must be released each time, including
    // packets of audio and other streams that were not decoded.
    av_packet_unref(packet.get());
  }
}

// Moves to the key frame at or before the time, so the next DecodeOne may return a picture earlier
// than asked. With a time base of 1/600 and a start time of 300, 2.5 seconds becomes 1500 + 300 =
// 1800.
bool SeekTo(Decoder& d, double seconds) {
  const AVStream* st = d.format->streams[d.stream];
  int64_t ts = 0;
  if (seconds > 0) {
    ts = static_cast<int64_t>(seconds / av_q2d(st->time_base));
  }
  if (st->start_time != AV_NOPTS_VALUE) ts += st->start_time;
  if (av_seek_frame(d.format.get(), d.stream, ts, AVSEEK_FLAG_BACKWARD) < 0) return false;
  // Drops frames and references from the old position. It also takes the decoder out of the
  // drained state, without which a second DecodeOne after reaching the end would get nothing.
  avcodec_flush_buffers(d.codec.get());
  return true;
}

bool IsHdr(const AVFrame& frame) {
  // The transfer function alone decides: PQ or HLG. Ten-bit or BT.2020 video with another transfer
  // takes the plain conversion.
  return frame.color_trc == AVCOL_TRC_SMPTE2084 || frame.color_trc == AVCOL_TRC_ARIB_STD_B67;
}

// Picks the YUV to RGB matrix for Convert. The height in the fallback is that of the stored frame,
// before rotation: 1920x1080 gets BT.709, 640x480 gets BT.601.
int SwsColorspace(const AVFrame& frame) {
  switch (frame.colorspace) {
    case AVCOL_SPC_BT709:
      return SWS_CS_ITU709;
    case AVCOL_SPC_BT2020_NCL:
    case AVCOL_SPC_BT2020_CL:
      return SWS_CS_BT2020;
    case AVCOL_SPC_SMPTE240M:
      return SWS_CS_SMPTE240M;
    case AVCOL_SPC_FCC:
      return SWS_CS_FCC;
    case AVCOL_SPC_BT470BG:
    case AVCOL_SPC_SMPTE170M:
      return SWS_CS_ITU601;
    default:
      // Untagged: high-definition video is BT.709 in practice.
      return frame.height >= 720 ? SWS_CS_ITU709 : SWS_CS_ITU601;
  }
}

// Converts `frame` to packed 8-bit RGBA (or 16-bit RGB for HDR) at its own
// size.
bool Convert(const AVFrame& frame, AVPixelFormat target, uint8_t* out, int out_stride) {
  std::unique_ptr<SwsContext, SwsFreer> sws(sws_getContext(
      frame.width, frame.height, static_cast<AVPixelFormat>(frame.format), frame.width,
      frame.height, target, SWS_BICUBIC | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INT, nullptr, nullptr,
      nullptr));
  if (!sws) return false;
  const int* coefficients = sws_getCoefficients(SwsColorspace(frame));
  // A frame without a range tag counts as limited range. The output is always full range, so 8-bit
  // luma 16 becomes 0 and 235 becomes 255.
  const int source_full = frame.color_range == AVCOL_RANGE_JPEG ? 1 : 0;
  // The last three values are brightness, contrast and saturation in 16.16 fixed point: 0 and 1 <<
  // 16 (1.0) leave the picture unchanged.
  sws_setColorspaceDetails(sws.get(), coefficients, source_full, coefficients, 1, 0, 1 << 16,
                           1 << 16);
  // The output formats are packed, so one plane is used, but swscale expects arrays of four.
  uint8_t* planes[4] = {out, nullptr, nullptr, nullptr};
  int strides[4] = {out_stride, 0, 0, 0};
  // sws_scale returns the number of rows written, so a short count is a failure as much as a
  // negative error is.
  return sws_scale(sws.get(), frame.data, frame.linesize, 0, frame.height, planes, strides) ==
         frame.height;
}

// ---- HDR tone mapping ----
// Linear light at a nominal peak of 100 cd/m2, BT.2020 to BT.709 primaries,
// Hable's curve on the brightest component without desaturation, then the
// BT.709 transfer.

double PqToLinear(double e) {
  constexpr double m1 = 0.1593017578125, m2 = 78.84375;
  constexpr double c1 = 0.8359375, c2 = 18.8515625, c3 = 18.6875;
  // Takes a signal of 0 to 1 and returns light in units of 100 cd/m2: a signal of 1 gives p = 1, a
  // quotient of 1, and so 100. The max calls keep pow from getting a negative base, which would
  // give NaN near black.
  const double p = std::pow(std::max(e, 0.0), 1 / m2);
  return std::pow(std::max(p - c1, 0.0) / (c2 - c3 * p), 1 / m1) * 10000.0 / 100.0;
}

double HlgToSceneLinear(double e) {
  constexpr double a = 0.17883277, b = 0.28466892, c = 0.55991073;
  // The square and exponential branches meet at 1/12 when e is 0.5, and e = 1 gives 1. The result
  // is relative scene light, which ToneMap scales to PqToLinear's units.
  if (e <= 0.5) return e * e / 3;
  return (std::exp((e - c) / a) + b) / 12;
}

double Hable(double x) {
  constexpr double a = 0.15, b = 0.50, c = 0.10, d = 0.20, e = 0.02, f = 0.30;
  // The subtraction makes 0 map to 0. The curve keeps rising but flattens: 1 gives about 0.221 and
  // 10 about 0.706.
  return (x * (x * a + b * c) + d * e) / (x * (x * a + b) + d * f) - e / f;
}

double Bt709Oetf(double l) {
  l = std::clamp(l, 0.0, 1.0);
  // The straight part near black avoids the power curve's steep start; both parts give about 0.081
  // at 0.018.
  return l < 0.018 ? 4.5 * l : 1.099 * std::pow(l, 0.45) - 0.099;
}

// Returns the brightest expected light in units of 100 cd/m2, the scale of the linear values in
// ToneMap. MaxCLL comes first because it describes the content, while the mastering data describes
// the display it was graded on. A MaxCLL of 1000 gives 10; 0 means unknown.
double SignalPeak(const AVFrame& frame) {
  if (const AVFrameSideData* sd =
          av_frame_get_side_data(&frame, AV_FRAME_DATA_CONTENT_LIGHT_LEVEL)) {
    const auto* light = reinterpret_cast<const AVContentLightMetadata*>(sd->data);
    if (light->MaxCLL > 0) return light->MaxCLL / 100.0;
  }
  if (const AVFrameSideData* sd =
          av_frame_get_side_data(&frame, AV_FRAME_DATA_MASTERING_DISPLAY_METADATA)) {
    const auto* mastering = reinterpret_cast<const AVMasteringDisplayMetadata*>(sd->data);
    // The metadata may hold colour primaries without luminance, so the flag is checked before the
    // value is used.
    if (mastering->has_luminance && av_q2d(mastering->max_luminance) > 0) {
      return av_q2d(mastering->max_luminance) / 100.0;
    }
  }
  // Untagged: PQ's full range, or HLG's 1000 cd/m2 reference display.
  return frame.color_trc == AVCOL_TRC_SMPTE2084 ? 100.0 : 10.0;
}

// Needs room for width * height * 4 bytes in `out`, with no row padding. The frame becomes 16-bit
// RGB, then linear light, BT.709 primaries, a compressed range and finally 8-bit codes.
bool ToneMap(const AVFrame& frame, uint8_t* out) {
  const size_t pixels = static_cast<size_t>(frame.width) * frame.height;
  std::vector<uint16_t> rgb(pixels * 3);
  if (!Convert(frame, AV_PIX_FMT_RGB48LE, reinterpret_cast<uint8_t*>(rgb.data()),
               frame.width * 6)) {
    return false;
  }
  const bool pq = frame.color_trc == AVCOL_TRC_SMPTE2084;
  // Per-channel transfer of the 16-bit code values, once per call.
  std::vector<float> linear(65536);
  // The table costs 65536 transfer evaluations; a 3840x2160 frame would otherwise need about 25
  // million, one per sample.
  for (int i = 0; i < 65536; ++i) {
    const double e = i / 65535.0;
    linear[i] = static_cast<float>(pq ? PqToLinear(e) : HlgToSceneLinear(e));
  }
  constexpr int kOetfSteps = 16384;
  // The extra entry is for full brightness: t = 1 gives index 16384, which must exist.
  std::array<uint8_t, kOetfSteps + 1> oetf;
  for (int i = 0; i <= kOetfSteps; ++i) {
    oetf[i] =
        static_cast<uint8_t>(std::lround(Bt709Oetf(static_cast<double>(i) / kOetfSteps) * 255));
  }
  const double peak = SignalPeak(frame);
  // Dividing by the curve's value at the peak makes light at the peak come out as exactly 1.
  const double hable_peak = Hable(peak);
  for (size_t i = 0; i < pixels; ++i) {
    double r = linear[rgb[i * 3]], g = linear[rgb[i * 3 + 1]], b = linear[rgb[i * 3 + 2]];
    if (!pq) {
      // Scene light of a 1000 cd/m2 reference display, at the nominal peak
      // of 100: the scale the ffmpeg chain's linearisation uses.
      r *= 10, g *= 10, b *= 10;
    }
    // Each row sums to about 1, so greys stay grey. Saturated BT.2020 colours can turn negative
    // here; code() clamps them to 0.
    const double r7 = 1.6605 * r - 0.5876 * g - 0.0728 * b;
    const double g7 = -0.1246 * r + 1.1329 * g - 0.0083 * b;
    const double b7 = -0.0182 * r - 0.1006 * g + 1.1187 * b;
    // The small floor keeps black from causing a division by zero in the next step.
    const double sig = std::max({r7, g7, b7, 1e-6});
    // One factor for all three channels keeps their ratios, and so the hue. With a peak of 10 and
    // a brightest channel of 1, k is about 0.221 / 0.706 = 0.31.
    const double k = (Hable(sig) / hable_peak) / sig;
    auto code = [&](double v) {
      const double t = std::clamp(v * k, 0.0, 1.0);
      return oetf[static_cast<size_t>(t * kOetfSteps + 0.5)];
    };
    uint8_t* p = out + i * 4;
    p[0] = code(r7);
    p[1] = code(g7);
    p[2] = code(b7);
    p[3] = 255;
  }
  return true;
}

// ---- orientation ----

// The track's transform as a clockwise rotation (0, 90, 180, 270) and
// whether the picture is mirrored first.
struct Transform {
  int rotation = 0;
  bool mirrored = false;
};

Transform StreamTransform(const AVStream& stream) {
  size_t size = 0;
  const uint8_t* data = av_stream_get_side_data(&stream, AV_PKT_DATA_DISPLAYMATRIX, &size);
  // A track without a complete matrix is taken as upright.
  if (data == nullptr || size < sizeof(int32_t) * 9) return {};
  int32_t matrix[9];
  std::memcpy(matrix, data, sizeof(matrix));
  Transform t;
  // The products are taken in double because the entries are 16.16 fixed point: 1.0 times 1.0 is
  // already 2^32. A negative determinant means the transform contains a reflection.
  const double det =
      static_cast<double>(matrix[0]) * matrix[4] - static_cast<double>(matrix[1]) * matrix[3];
  if (det < 0) {
    t.mirrored = true;
    // Takes the horizontal mirror out of the matrix, leaving a plain rotation whose angle can be
    // read. ApplyTransform puts the mirror back before it rotates.
    av_display_matrix_flip(matrix, 1, 0);
  }
  // The library reports counterclockwise degrees, so the sign is turned. It gives NaN for a matrix
  // with no usable scale.
  double theta = -std::round(av_display_rotation_get(matrix));
  if (std::isnan(theta)) return {};
  // Brings the angle into one turn, with 0.9 degrees of slack below 0, so that -90 becomes 270 and
  // 360 becomes 0. The next line rounds to a quarter turn: 350 rounds to 360, which the remainder
  // makes 0.
  theta -= 360 * std::floor(theta / 360 + 0.9 / 360);
  const int degrees = static_cast<int>(std::lround(theta / 90) * 90) % 360;
  t.rotation = degrees < 0 ? degrees + 360 : degrees;
  return t;
}

// Applies `t` to a packed RGBA bitmap; returns a new malloc'd buffer (or the
// same one when nothing changes) and the new size.
uint8_t* ApplyTransform(uint8_t* pixels, int* width, int* height, Transform t) {
  // On success the returned buffer replaces `pixels`. On a null return the caller still owns
  // `pixels`, and the size is unchanged.
  const int w = *width, h = *height;
  if (t.mirrored) {
    auto* row = reinterpret_cast<uint32_t*>(pixels);
    // Reversing whole 32-bit units swaps pixels without disturbing the byte order inside them.
    for (int y = 0; y < h; ++y, row += w) std::reverse(row, row + w);
  }
  if (t.rotation == 0) return pixels;
  auto* out = static_cast<uint8_t*>(std::calloc(static_cast<size_t>(w) * h, 4));
  if (out == nullptr) return nullptr;
  const auto* src = reinterpret_cast<const uint32_t*>(pixels);
  auto* dst = reinterpret_cast<uint32_t*>(out);
  // Quarter turns swap the sides; a half turn keeps them.
  const int ow = t.rotation == 180 ? w : h;
  const int oh = t.rotation == 180 ? h : w;
  for (int y = 0; y < oh; ++y) {
    for (int x = 0; x < ow; ++x) {
      int sx, sy;
      // Works backwards from each output pixel to its source, so no output pixel is missed. For a
      // 3x2 picture turned by 90, output (0, 0) takes source (0, 1), the bottom left corner;
      // turned by 270 it takes (2, 0), the top right.
      if (t.rotation == 90) {
        sx = y, sy = h - 1 - x;
      } else if (t.rotation == 180) {
        sx = w - 1 - x, sy = h - 1 - y;
      } else {
        sx = w - 1 - y, sy = x;
      }
      dst[static_cast<size_t>(y) * ow + x] = src[static_cast<size_t>(sy) * w + sx];
    }
  }
  std::free(pixels);
  *width = ow;
  *height = oh;
  return out;
}

// ---- dates ----

int Digits(const char*& p, int n) {
  // Reads exactly n digits and moves p past them. On failure p stays at the offending character,
  // so it cannot run past the end of the string.
  int v = 0;
  for (int i = 0; i < n; ++i, ++p) {
    if (*p < '0' || *p > '9') return -1;
    v = v * 10 + (*p - '0');
  }
  return v;
}

// An ISO 8601 internet date and time, "2023-07-01T12:30:00" and a zone ("Z",
// "+08:00" or "+0800"); fractional seconds only when `fraction` is true.
std::optional<int64_t> ParseIso8601(const char* text, bool fraction) {
  const char* p = text;
  std::tm tm{};
  const int year = Digits(p, 4);
  if (year < 0 || *p++ != '-') return std::nullopt;
  const int month = Digits(p, 2);
  if (month < 1 || month > 12 || *p++ != '-') return std::nullopt;
  const int day = Digits(p, 2);
  if (day < 1 || day > 31 || (*p != 'T' && *p != ' ')) return std::nullopt;
  ++p;
  const int hour = Digits(p, 2);
  if (hour < 0 || hour > 23 || *p++ != ':') return std::nullopt;
  const int minute = Digits(p, 2);
  if (minute < 0 || minute > 59 || *p++ != ':') return std::nullopt;
  const int second = Digits(p, 2);
  // A second of 60 allows for a leap second; timegm carries it into the next minute.
  if (second < 0 || second > 60) return std::nullopt;
  // The fraction is dropped, not rounded. When `fraction` is false, a '.' fails the zone test
  // below.
  if (fraction && *p == '.') {
    ++p;
    while (*p >= '0' && *p <= '9') ++p;
  }
  int offset = 0;
  if (*p == 'Z') {
    ++p;
  } else if (*p == '+' || *p == '-') {
    const int sign = *p++ == '-' ? -1 : 1;
    // Both results can be checked together afterwards, since a failed first read leaves p in place
    // and within the string. Minutes are required: "+08" alone is rejected.
    const int oh = Digits(p, 2);
    if (*p == ':') ++p;
    const int om = Digits(p, 2);
    if (oh < 0 || om < 0 || oh > 23 || om > 59) return std::nullopt;
    offset = sign * (oh * 3600 + om * 60);
  } else {
    return std::nullopt;
  }
  if (*p != '\0') return std::nullopt;
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // timegm reads the fields as UTC whatever the machine's time zone. The offset is positive east
  // of UTC, so it is subtracted: 12:30 at +08:00 is 28800 seconds less, or 04:30 UTC.
  return static_cast<int64_t>(timegm(&tm)) - offset;
}

}  // namespace

// On success the caller owns *out_pixels and must release it with fn_avfoundation_free. On failure
// it gets no buffer, and the size outputs are not written.
extern "C" int fn_avfoundation_first_frame(const char* path, uint8_t** out_pixels, int* out_width,
                                           int* out_height, int* out_bytes_per_row,
                                           int* out_reserved, double seconds) {
  // Clears the text of an earlier call, so that fn_avfoundation_last_error cannot report a stale
  // failure.
  last_error[0] = '\0';
  if (path == nullptr || out_pixels == nullptr || out_width == nullptr || out_height == nullptr ||
      out_bytes_per_row == nullptr || out_reserved == nullptr) {
    return Fail(-1, "avfoundation: 参数非法");
  }
  *out_pixels = nullptr;
  *out_reserved = 0;
  Decoder d;
  if (int status = OpenAsset(path, &d.format); status != 0) return status;
  if (int status = OpenDecoder(d); status != 0) return status;

  // Any frame near the time will do; when none can be had there, the start.
  Frame frame;
  // A positive time is tried first, then the start, where SeekTo also resets a decoder that has
  // run to the end. A time of 0 or less decodes straight from the freshly opened file, without
  // needing a seek.
  if (seconds > 0 && SeekTo(d, seconds)) frame = DecodeOne(d);
  if (!frame && seconds > 0 && SeekTo(d, 0)) frame = DecodeOne(d);
  if (!frame && seconds <= 0) frame = DecodeOne(d);
  if (!frame || frame->width < 1 || frame->height < 1) {
    return Fail(-5, "avfoundation: 该视频抽不到帧（可能已损坏或无视频轨）");
  }

  int width = frame->width, height = frame->height;
  // The cast widens the product before multiplying, and calloc checks the further factor of 4 for
  // overflow.
  auto* pixels = static_cast<uint8_t*>(std::calloc(static_cast<size_t>(width) * height, 4));
  if (pixels == nullptr) return Fail(-6, "avfoundation: 分配位图缓冲失败");
  const bool converted =
      IsHdr(*frame) ? ToneMap(*frame, pixels) : Convert(*frame, AV_PIX_FMT_RGBA, pixels, width * 4);
  if (!converted) {
    std::free(pixels);
    return Fail(-7, "avfoundation: 创建位图上下文失败");
  }
  // Rotation comes last because the matrix belongs to the track, not to the decoded frame; width
  // and height are updated to the upright size.
  uint8_t* upright =
      ApplyTransform(pixels, &width, &height, StreamTransform(*d.format->streams[d.stream]));
  if (upright == nullptr) {
    std::free(pixels);
    return Fail(-6, "avfoundation: 分配位图缓冲失败");
  }
  *out_pixels = upright;
  *out_width = width;
  *out_height = height;
  *out_bytes_per_row = width * 4;
  return 0;
}

extern "C" int fn_avfoundation_creation_date(const char* path, int64_t* out_seconds) {
  last_error[0] = '\0';
  if (path == nullptr || out_seconds == nullptr) return Fail(-1, "avfoundation: 参数非法");
  *out_seconds = 0;
  Format format;
  if (int status = OpenAsset(path, &format); status != 0) return status;
  // The QuickTime creation date is text with its zone; the movie header's
  // date is a date value (the library prints it with fractions, in UTC).
  const AVDictionaryEntry* text =
      av_dict_get(format->metadata, "com.apple.quicktime.creationdate", nullptr, 0);
  const AVDictionaryEntry* date = av_dict_get(format->metadata, "creation_time", nullptr, 0);
  if (text == nullptr && date == nullptr) return Fail(-5, "avfoundation: 该视频没有创建时间");
  std::optional<int64_t> seconds;
  // The text date is preferred, but if it cannot be parsed the header's date is still tried.
  // Status -5 means neither entry exists, -6 that none could be read.
  if (text != nullptr) seconds = ParseIso8601(text->value, false);
  if (!seconds && date != nullptr) seconds = ParseIso8601(date->value, true);
  if (!seconds) return Fail(-6, "avfoundation: 创建时间无法解析");
  *out_seconds = *seconds;
  return 0;
}

extern "C" int fn_avfoundation_duration_millis(const char* path, int64_t* out_millis) {
  last_error[0] = '\0';
  if (path == nullptr || out_millis == nullptr) return Fail(-1, "avfoundation: 参数非法");
  *out_millis = 0;
  Format format;
  if (int status = OpenAsset(path, &format); status != 0) return status;
  // The stream scan lets the library work out a duration when the header gives none.
  if (avformat_find_stream_info(format.get(), nullptr) < 0 || format->duration == AV_NOPTS_VALUE) {
    return Fail(-5, "avfoundation: 无法读取时长");
  }
  // The library counts in microseconds: 1234567 is 1.234567 seconds, and adding 0.5 to 1234.567
  // before truncation rounds it to 1235 ms.
  const double seconds = static_cast<double>(format->duration) / AV_TIME_BASE;
  if (!(seconds > 0)) return Fail(-6, "avfoundation: 时长非正数");
  *out_millis = static_cast<int64_t>(std::fma(seconds, 1000.0, 0.5));
  return 0;
}

extern "C" const char* fn_avfoundation_last_error(void) {
  // Without recorded text a fixed message is returned, so the result is never null. Otherwise the
  // pointer is to this thread's own buffer and must not be freed.
  return last_error[0] != '\0' ? last_error : "avfoundation: 未抽到帧";
}

// Must match the calloc used for the bitmap, both in fn_avfoundation_first_frame and in
// ApplyTransform. Null is accepted and does nothing.
extern "C" void fn_avfoundation_free(uint8_t* pixels) { std::free(pixels); }
