// Video covers and durations.

#include "internal/thumbnails/video.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "internal/base/file.h"
#include "internal/base/path.h"
#include "internal/base/process.h"
#include "internal/base/strings.h"
#include "internal/thumbnails/resample.h"
#include "internal/thumbnails/systemavfoundation/avfoundation.h"
#include "internal/thumbnails/thumbnails.h"
#include "internal/thumbnails/thumbnails_internal.h"

namespace korvalin::thumbnails {

namespace internal {

namespace {

std::string_view Trim(std::string_view s) {
  // Taking the byte as unsigned char matters: std::isspace is undefined for negative values other
  // than EOF, which a plain char can hold for non-ASCII bytes.
  const auto space = [](unsigned char c) { return std::isspace(c) != 0; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// The shortest plain decimal (no exponent) that reads back as `value`.
std::string PlainDecimal(double value) {
  char buffer[400];
  // For 2.5, precision 0 prints "2", which does not read back, and precision 1 prints "2.5", which
  // does. For 1e-7 the loop goes on to precision 7.
  for (int precision = 0; precision <= 340; ++precision) {
    std::snprintf(buffer, sizeof(buffer), "%.*f", precision, value);
    if (std::strtod(buffer, nullptr) == value) break;
  }
  return buffer;
}

}  // namespace

// Sets the longer edge to max_edge; -2 lets ffmpeg derive the other from the aspect ratio, rounded
// to an even number as yuv420p needs. With 384, 1920x1080 becomes 384x216 and 200x100 grows to
// 384x192. A square source takes the height branch. The quotes keep the commas inside if() from
// ending the filter.
std::string VideoScaleFilter(int max_edge) {
  return fmt::format("scale='if(gt(iw,ih),{0},-2)':'if(gt(iw,ih),-2,{0})'", max_edge);
}

// Scales first, so the costly float work runs at cover size. The tonemap filter needs linear light
// in float RGB, hence the conversions before it; the last steps return to BT.709 at limited range
// and 8 bits.
std::string VideoCoverFilter(int max_edge) {
  return VideoScaleFilter(max_edge) +
         ",zscale=t=linear:npl=100,format=gbrpf32le,zscale=p=bt709,"
         "tonemap=tonemap=hable:desat=0,zscale=t=bt709:m=bt709:r=tv,format=yuv420p";
}

std::vector<std::string> CoverFilters(bool hdr, int max_edge) {
  // An ffmpeg without the tone-mapping filters still gets the plain one.
  if (hdr) return {VideoCoverFilter(max_edge), VideoScaleFilter(max_edge)};
  return {VideoScaleFilter(max_edge)};
}

bool IsHDRTransfer(std::string_view transfer) {
  const std::string t = base::AsciiLower(Trim(transfer));
  return t == "smpte2084" || t == "arib-std-b67";
}

std::optional<std::string> ParseFFprobeColorTransfer(std::string_view output) {
  while (!output.empty()) {
    const size_t end = output.find('\n');
    const std::string line = base::AsciiLower(Trim(output.substr(0, end)));
    if (!line.empty() && line != "n/a" && line != "unknown" && line != "reserved") return line;
    // npos + 1 wraps to 0, so without this exit a last line with no newline could be read again
    // forever.
    if (end == std::string_view::npos) break;
    output.remove_prefix(end + 1);
  }
  return std::nullopt;
}

std::optional<int64_t> ParseFFprobeDurationMillis(std::string_view output) {
  const std::string_view text = Trim(output);
  if (text.empty() || text == "N/A") return std::nullopt;
  double seconds = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  // The end check rejects trailing text such as "12abc". Since from_chars accepts "nan" and "inf",
  // the negated comparison catches NaN and isfinite catches infinity; zero and negative durations
  // count as unknown.
  if (ec != std::errc() || end != text.data() + text.size() || !(seconds > 0) ||
      !std::isfinite(seconds)) {
    return std::nullopt;
  }
  // Adding a half before truncation rounds to the nearest millisecond, as the value is positive:
  // 12.3456 gives 12346.1, then 12346. fma rounds once instead of after the product and again
  // after the sum.
  return static_cast<int64_t>(std::fma(1000.0, seconds, 0.5));
}

// "/t/name.jpg" becomes "/t/name.", the random hex and ".tmp.jpg". Staying in the destination's
// directory keeps the later rename on one filesystem, where it is atomic.
std::string TmpPathKeepingExtension(const std::string& path) {
  const std::string ext = base::PathExt(path);
  const std::string stem = path.substr(0, path.size() - ext.size());
  // A unique name, so an earlier run's leftover or a concurrent writer never
  // collides; the extension stays last so ffmpeg picks its writer by it.
  auto random = base::RandomHex(8);
  const std::string unique = random ? "." + *random : fmt::format(".{}", ::getpid());
  return stem + unique + ".tmp" + ext;
}

std::string TruncateOutput(std::string_view output) {
  if (output.size() <= 300) return std::string(output);
  return std::string(output.substr(0, 300)) + "…";
}

// The "file:" prefix keeps ffmpeg from taking a colon in the name for a protocol or a leading dash
// for an option.
std::string FileURL(const std::string& path) {
  if (!path.empty() && path[0] == '/') return "file:" + path;
  char cwd[4096];
  if (::getcwd(cwd, sizeof(cwd)) == nullptr) return "file:" + path;
  return "file:" + base::PathJoin(cwd, path);
}

// ffmpeg applies options to the next file named, so these must come before the source in every
// argument list.
std::vector<std::string> InputRestrictions() {
  return {"-protocol_whitelist", "file", "-format_whitelist", systemavfoundation::kFormatWhitelist};
}

std::vector<std::string> FFmpegArgs(const std::string& source, const std::string& temp,
                                    double seek_seconds, const std::string& filter) {
  std::vector<std::string> args = {"-v", "error", "-y"};
  // Placed before -i, -ss seeks in the input instead of decoding and dropping frames up to that
  // point. Zero or a negative value leaves it out, and the first frame is taken.
  if (seek_seconds > 0) {
    args.push_back("-ss");
    args.push_back(PlainDecimal(seek_seconds));
  }
  for (std::string& option : InputRestrictions()) args.push_back(std::move(option));
  for (const char* a : {"-i"}) args.push_back(a);
  args.push_back(FileURL(source));
  for (const char* a : {"-frames:v", "1", "-vf"}) args.push_back(a);
  args.push_back(filter);
  for (const char* a : {"-an", "-q:v", "3"}) args.push_back(a);
  args.push_back(FileURL(temp));
  return args;
}

// nw=1:nk=1 drops the section wrapper and the key, so the output is a bare number such as
// "12.3456" for ParseFFprobeDurationMillis.
std::vector<std::string> FFprobeArgs(const std::string& path) {
  std::vector<std::string> args = {
      "-v", "error", "-show_entries", "format=duration", "-of", "default=nw=1:nk=1"};
  for (std::string& option : InputRestrictions()) args.push_back(std::move(option));
  args.push_back(FileURL(path));
  return args;
}

}  // namespace internal

namespace {

using internal::WrapAs;

base::Result<base::ProcessResult> RunChild(const std::string& program,
                                           const std::vector<std::string>& args,
                                           std::chrono::seconds timeout,
                                           const base::CancelToken& cancel) {
  base::ProcessOptions options;
  options.argv.push_back(program);
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(timeout);
  options.cancel = cancel;
  return base::RunProcess(options);
}

// Runs ffmpeg; a failure carries the combined output, cut to 300 bytes.
base::Result<void> DefaultRun(const std::string& program, const std::vector<std::string>& args,
                              const base::CancelToken& cancel) {
  base::ProcessResult result = TRY(RunChild(program, args, kFFmpegTimeout, cancel));
  if (result.Ok()) return {};
  return base::Failf("{}: {}", result.error->Message(),
                     internal::TruncateOutput(result.out + result.err));
}

// Runs a program for its standard output.
base::Result<std::string> RunForOutput(const std::string& program,
                                       const std::vector<std::string>& args,
                                       const base::CancelToken& cancel) {
  base::ProcessResult result = TRY(RunChild(program, args, kFFprobeTimeout, cancel));
  if (!result.Ok()) {
    return base::Failf("{}: {}", result.error->Message(), internal::TruncateOutput(result.err));
  }
  return std::move(result.out);
}

base::Result<std::string> Look(const LookPathFunc& look_path, const std::string& name) {
  return look_path ? look_path(name) : base::LookPath(name);
}

// Best effort: a missing ffprobe, a failed run and a missing tag all give nullopt, and Extract
// then treats the source as SDR. A custom look_path has no effect here.
std::optional<std::string> FFprobeColorTransfer(const std::string& path,
                                                const base::CancelToken& cancel) {
  auto program = base::LookPath("ffprobe");
  if (!program) return std::nullopt;
  std::vector<std::string> args = {"-v",
                                   "error",
                                   "-select_streams",
                                   "v:0",
                                   "-show_entries",
                                   "stream=color_transfer",
                                   "-of",
                                   "default=nw=1:nk=1"};
  for (std::string& option : internal::InputRestrictions()) args.push_back(std::move(option));
  args.push_back(internal::FileURL(path));
  auto output = RunForOutput(*program, args, cancel);
  if (!output) return std::nullopt;
  return internal::ParseFFprobeColorTransfer(*output);
}

bool FileExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// The cover straight from the media bridge.
base::Result<void> ExtractNative(const std::string& source, const std::string& destination,
                                 int max_edge, double seek_seconds) {
  systemavfoundation::Image frame =
      TRY(systemavfoundation::ExtractFirstFrame(source, seek_seconds));
  Image image = Downscale(internal::FromBitmap(std::move(frame)), max_edge);
  auto jpeg = internal::EncodeJPEG(image, kThumbnailQuality);
  if (!jpeg) return std::unexpected(WrapAs(ErrDecodeSource, jpeg.error().Message()));
  return internal::PlaceFile(destination, *jpeg);
}

}  // namespace

std::string VideoFilename(std::string_view file_id) {
  return fmt::format("{}-{}.jpg", file_id, kVideoCoverVersion);
}

bool IsCurrentVideoThumb(std::string_view name, std::string_view file_id) {
  return name == VideoFilename(file_id);
}

// When kVideoCoverVersion changes, the old value has to join kPriorVideoCacheVersions, or covers
// already on disk stop being recognised.
bool IsManagedVideoThumb(std::string_view name, std::string_view file_id) {
  if (name == fmt::format("{}.jpg", file_id) || IsCurrentVideoThumb(name, file_id)) return true;
  for (std::string_view version : kPriorVideoCacheVersions) {
    if (name == fmt::format("{}-{}.jpg", file_id, version)) return true;
  }
  return false;
}

bool VideoExtractor::Available() const {
  if (!run) return true;
  return Look(look_path, binary.empty() ? "ffmpeg" : binary).has_value();
}

// Tries the bridge, unless run is set, then ffmpeg with one filter after another. The ffmpeg way
// writes to a temporary file beside the destination and renames it into place.
base::Result<void> VideoExtractor::Extract(const std::string& source,
                                           const std::string& destination, int max_edge) const {
  if (max_edge <= 0) {
    return std::unexpected(WrapAs(ErrDecodeSource, fmt::format("非法 maxEdge={}", max_edge)));
  }
  struct stat st;
  if (::stat(source.c_str(), &st) != 0) {
    return std::unexpected(
        WrapAs(ErrDecodeSource, base::Error::Os("stat", source, errno).Message()));
  }
  // The bridge's failure is dropped: ffmpeg gets its chance.
  if (!run && ExtractNative(source, destination, max_edge, seek_seconds)) return {};

  auto program = Look(look_path, binary.empty() ? "ffmpeg" : binary);
  if (!program) return std::unexpected(WrapAs(ErrFFmpegMissing, program.error().Message()));
  TRY(base::MkdirAll(base::PathDir(destination), 0755));
  const std::string temp = internal::TmpPathKeepingExtension(destination);
  // Cleans up on each return below. It holds a reference, so temp must be declared before it.
  // After a successful rename the unlink finds nothing, and its error is ignored.
  struct RemoveTemp {
    const std::string& path;
    ~RemoveTemp() { ::unlink(path.c_str()); }
  } remove_temp{temp};

  std::optional<std::string> transfer =
      color_transfer ? color_transfer(source) : FFprobeColorTransfer(source, cancel);
  const bool hdr = transfer.has_value() && internal::IsHDRTransfer(*transfer);

  base::Error last = base::Error::New("no attempt");
  // The unlink clears what the attempt before left, so FileExists below speaks for this run alone.
  for (const std::string& filter : internal::CoverFilters(hdr, max_edge)) {
    ::unlink(temp.c_str());
    const std::vector<std::string> args = internal::FFmpegArgs(source, temp, seek_seconds, filter);
    base::Result<void> ran = run ? run(*program, args) : DefaultRun(*program, args, cancel);
    // ffmpeg can exit 0 without writing a frame, for instance when the seek lands past the end, so
    // the file is checked too.
    if (ran && FileExists(temp)) {
      if (::rename(temp.c_str(), destination.c_str()) != 0) {
        return std::unexpected(base::Error::Os("rename", temp + " " + destination, errno));
      }
      return {};
    }
    // Only the last attempt's error is reported; when both HDR filters fail, that is the plain
    // scale's, not the tone mapping's.
    last = ran ? base::Error::New("ffmpeg wrote no frame") : ran.error();
    // Once cancelled, a further filter would only start another child to be killed.
    if (cancel.IsCancelled()) break;
  }
  return std::unexpected(WrapAs(ErrDecodeSource, "抽帧失败: " + last.Message()));
}

std::optional<int64_t> VideoProber::DurationMillis(const std::string& path) const {
  if (path.empty()) return std::nullopt;
  std::optional<int64_t> found = native ? native(path) : systemavfoundation::DurationMillis(path);
  if (found) return found;
  auto program = Look(look_path, binary.empty() ? "ffprobe" : binary);
  if (!program) return std::nullopt;
  const std::vector<std::string> args = internal::FFprobeArgs(path);
  // The local output is already in scope inside its own initializer, so this-> is needed to reach
  // the member.
  auto output = this->output ? this->output(*program, args) : RunForOutput(*program, args, cancel);
  if (!output) return std::nullopt;
  return internal::ParseFFprobeDurationMillis(*output);
}

}  // namespace korvalin::thumbnails
