// Thumbnail and cover throughput, against vipsthumbnail, libjpeg-turbo's
// tjbench and the ffmpeg command line, and peak memory for a 100-megapixel
// still.
//
// Run: thumbnails_bench [--benchmark_filter=...], or scripts/thumbnails-bench
// for the comparisons on one core. Files are generated once into a temporary
// directory (30 JPEGs of 12 megapixels, 5 HEIC and PNG files, two 1080p
// clips), which takes a minute. Each comparison runs the reference on the
// very same files in the same run; figures are in thumbnails_bench.md.

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "internal/base/process.h"
#include "internal/thumbnails/thumbnails.h"
#include "internal/thumbnails/thumbnails_testing.h"
#include "internal/thumbnails/video.h"

namespace korvalin::thumbnails {
namespace {

constexpr int kJPEGCount = 30;
constexpr int kSlowFormatCount = 5;

// One row of a photo-like 8-bit RGB picture: smooth gradients plus noise, so
// the entropy coder has real work as with camera files.
void PhotoRow(int y, int width, int height, std::mt19937& rng, std::vector<uint8_t>& row) {
  std::uniform_int_distribution<int> noise(-12, 12);
  row.resize(static_cast<size_t>(width) * 3);
  for (int x = 0; x < width; ++x) {
    const int base_r = x * 200 / width + 30, base_g = y * 200 / height + 30;
    const int base_b = ((x / 40) ^ (y / 40)) % 2 ? 180 : 60;
    row[x * 3 + 0] = static_cast<uint8_t>(std::clamp(base_r + noise(rng), 0, 255));
    row[x * 3 + 1] = static_cast<uint8_t>(std::clamp(base_g + noise(rng), 0, 255));
    row[x * 3 + 2] = static_cast<uint8_t>(std::clamp(base_b + noise(rng), 0, 255));
  }
}

void WritePhotoJPEG(const std::string& path, int width, int height, unsigned seed) {
  jpeg_compress_struct cinfo;
  jpeg_error_mgr err;
  cinfo.err = jpeg_std_error(&err);
  jpeg_create_compress(&cinfo);
  FILE* f = std::fopen(path.c_str(), "wb");
  jpeg_stdio_dest(&cinfo, f);
  cinfo.image_width = width;
  cinfo.image_height = height;
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, 92, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  std::mt19937 rng(seed);
  std::vector<uint8_t> row;
  while (cinfo.next_scanline < cinfo.image_height) {
    PhotoRow(static_cast<int>(cinfo.next_scanline), width, height, rng, row);
    JSAMPROW p = row.data();
    jpeg_write_scanlines(&cinfo, &p, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  std::fclose(f);
}

void WritePhotoPNG(const std::string& path, int width, int height, unsigned seed) {
  FILE* f = std::fopen(path.c_str(), "wb");
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_init_io(png, f);
  png_set_compression_level(png, 1);
  png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  std::mt19937 rng(seed);
  std::vector<uint8_t> row;
  for (int y = 0; y < height; ++y) {
    PhotoRow(y, width, height, rng, row);
    png_write_row(png, row.data());
  }
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  std::fclose(f);
}

struct Corpus {
  fixtures::TempDir dir;
  std::vector<std::string> jpegs, heics, pngs;
  std::string h264, hevc;

  Corpus() {
    for (int i = 0; i < kJPEGCount; ++i) {
      jpegs.push_back(dir.File(fmt::format("j{}.jpg", i)));
      WritePhotoJPEG(jpegs.back(), 4000, 3000, i);
    }
    for (int i = 0; i < kSlowFormatCount; ++i) {
      pngs.push_back(dir.File(fmt::format("p{}.png", i)));
      WritePhotoPNG(pngs.back(), 4000, 3000, 100 + i);
      heics.push_back(dir.File(fmt::format("h{}.heic", i)));
      fixtures::RunTool(
          {"heif-enc", "-q", "85", "-p", "preset=ultrafast", jpegs[i], "-o", heics.back()});
    }
    h264 = dir.File("clip264.mp4");
    hevc = dir.File("clip265.mov");
    for (const auto& [codec, out] : {std::pair{"libx264", h264}, std::pair{"libx265", hevc}}) {
      fixtures::RunTool({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                         "testsrc2=size=1920x1080:rate=30", "-t", "2", "-c:v", codec, "-preset",
                         "veryfast", "-pix_fmt", "yuv420p", "-x265-params", "log-level=none", out});
    }
  }
};

Corpus& Files() {
  static Corpus* corpus = new Corpus();
  return *corpus;
}

// CPU seconds of this process (all its threads) or of its reaped children.
// Beside wall time, as the machine may be shared: a decoder's helper threads
// and the references' processes are all counted, waiting for a core is not.
double CpuSeconds(int who) {
  rusage usage{};
  getrusage(who, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

void ThumbnailEach(benchmark::State& state, const std::vector<std::string>& files) {
  const std::string out = Files().dir.File("out/t.jpg");
  size_t made = 0;
  const double cpu = CpuSeconds(RUSAGE_SELF);
  for (auto _ : state) {
    for (const std::string& file : files) {
      EncodeResult result = EncodeWithResult(file, out, kThumbnailMaxEdge);
      if (!result.Ok()) state.SkipWithError(result.error->Message().c_str());
      ++made;
    }
  }
  state.counters["thumbs_per_s"] =
      benchmark::Counter(static_cast<double>(made), benchmark::Counter::kIsRate);
  state.counters["cpu_ms_each"] = (CpuSeconds(RUSAGE_SELF) - cpu) * 1000 / made;
}

void BM_Thumbnail12MPJPEG(benchmark::State& state) { ThumbnailEach(state, Files().jpegs); }
void BM_Thumbnail12MPHEIC(benchmark::State& state) { ThumbnailEach(state, Files().heics); }
void BM_Thumbnail12MPPNG(benchmark::State& state) { ThumbnailEach(state, Files().pngs); }

// One vipsthumbnail run on one thread, making the same 384-pixel thumbnails
// at the same quality from `files`; none when it is not installed (the
// benchmark is skipped).
std::optional<base::ProcessOptions> VipsRun(benchmark::State& state,
                                            const std::vector<std::string>& files) {
  auto vips = base::LookPath("vipsthumbnail");
  if (!vips) {
    state.SkipWithError("vipsthumbnail not installed (Debian libvips-tools)");
    return std::nullopt;
  }
  base::ProcessOptions options;
  options.argv = {*vips, "--size", "384", "-o", Files().dir.File("vips-%s.jpg[Q=80]")};
  options.argv.insert(options.argv.end(), files.begin(), files.end());
  options.env = std::vector<std::string>{"VIPS_CONCURRENCY=1", "PATH=/usr/bin:/bin"};
  return options;
}

// vipsthumbnail on one core, all the files in one run per iteration.
void VipsEach(benchmark::State& state, const std::vector<std::string>& files) {
  std::optional<base::ProcessOptions> options = VipsRun(state, files);
  if (!options) return;
  size_t made = 0;
  const double cpu = CpuSeconds(RUSAGE_CHILDREN);
  for (auto _ : state) {
    auto result = base::RunProcess(*options);
    if (!result || !result->Ok()) state.SkipWithError("vipsthumbnail failed");
    made += files.size();
  }
  state.counters["thumbs_per_s"] =
      benchmark::Counter(static_cast<double>(made), benchmark::Counter::kIsRate);
  state.counters["cpu_ms_each"] = (CpuSeconds(RUSAGE_CHILDREN) - cpu) * 1000 / made;
}

void BM_Vipsthumbnail12MPJPEG(benchmark::State& state) { VipsEach(state, Files().jpegs); }
void BM_Vipsthumbnail12MPHEIC(benchmark::State& state) { VipsEach(state, Files().heics); }

// libjpeg-turbo's own decode of the same JPEGs at the scale the thumbnails
// decode at (1/4 for 4000x3000 to 384), with fast upsampling and 4-byte
// pixels, timed by tjbench itself: the floor for a JPEG thumbnail. The
// iteration time is the sum of one decode of each file, so it compares with
// BM_Thumbnail12MPJPEG's time directly.
void BM_Tjbench12MPJPEGQuarter(benchmark::State& state) {
  auto tjbench = base::LookPath("tjbench");
  if (!tjbench) {
    state.SkipWithError("tjbench not installed (Debian libjpeg-turbo-progs)");
    return;
  }
  const std::regex fps(R"(Decompress +--> Frame rate: +([0-9.]+) fps)");
  size_t made = 0;
  double total = 0;
  for (auto _ : state) {
    double seconds = 0;
    for (const std::string& file : Files().jpegs) {
      base::ProcessOptions options;
      options.argv = {*tjbench, file,         "-scale", "1/4",     "-fastupsample",
                      "-rgbx",  "-benchtime", "0.3",    "-warmup", "0.1"};
      auto result = base::RunProcess(options);
      std::smatch m;
      if (!result || !result->Ok() || !std::regex_search(result->out, m, fps)) {
        state.SkipWithError("tjbench failed");
        return;
      }
      seconds += 1 / std::stod(m[1]);
      ++made;
    }
    state.SetIterationTime(seconds);
    total += seconds;
  }
  state.counters["decodes_per_s"] =
      benchmark::Counter(static_cast<double>(made), benchmark::Counter::kIsRate);
  // tjbench's own wall time per decode (it runs alone on its core).
  state.counters["ms_each"] = total * 1000 / static_cast<double>(made);
}

// What tjbench times, in this process: a JPEG decoded from memory at 1/4
// scale with fast upsampling and the accurate DCT into a 4-byte-pixel buffer.
void DecodeQuarter(const std::string& file, std::vector<uint8_t>& pixels) {
  jpeg_decompress_struct cinfo;
  jpeg_error_mgr err;
  cinfo.err = jpeg_std_error(&err);
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, reinterpret_cast<const unsigned char*>(file.data()), file.size());
  jpeg_read_header(&cinfo, TRUE);
  cinfo.scale_num = 1;
  cinfo.scale_denom = 4;
  cinfo.dct_method = JDCT_ISLOW;
  cinfo.do_fancy_upsampling = FALSE;
  cinfo.out_color_space = JCS_EXT_RGBA;
  jpeg_start_decompress(&cinfo);
  const size_t stride = static_cast<size_t>(cinfo.output_width) * 4;
  pixels.resize(stride * cinfo.output_height);
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW row = pixels.data() + stride * cinfo.output_scanline;
    jpeg_read_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
}

std::vector<std::string> JPEGBytes() {
  std::vector<std::string> files;
  for (const std::string& path : Files().jpegs) files.push_back(fixtures::ReadAll(path));
  return files;
}

void BM_LibjpegQuarter12MPJPEG(benchmark::State& state) {
  const std::vector<std::string> files = JPEGBytes();
  std::vector<uint8_t> pixels;
  size_t made = 0;
  const double cpu = CpuSeconds(RUSAGE_SELF);
  for (auto _ : state) {
    for (const std::string& file : files) {
      DecodeQuarter(file, pixels);
      ++made;
    }
  }
  state.counters["decodes_per_s"] =
      benchmark::Counter(static_cast<double>(made), benchmark::Counter::kIsRate);
  state.counters["cpu_ms_each"] = (CpuSeconds(RUSAGE_SELF) - cpu) * 1000 / made;
}

// Our JPEG thumbnail and the reference decode above taken in turns, file by
// file, so that a change in the machine's load falls on both alike.
// ratio = our CPU time per thumbnail / the reference's per decode.
void BM_PairJPEGThumbnailWithQuarterDecode(benchmark::State& state) {
  const std::vector<std::string> files = JPEGBytes();
  const std::string out = Files().dir.File("out/pair.jpg");
  std::vector<uint8_t> pixels;
  double ours = 0, reference = 0;
  size_t made = 0;
  for (auto _ : state) {
    for (size_t i = 0; i < files.size(); ++i) {
      const double t0 = CpuSeconds(RUSAGE_SELF);
      if (!EncodeWithResult(Files().jpegs[i], out, kThumbnailMaxEdge).Ok()) {
        state.SkipWithError("thumbnail failed");
        return;
      }
      const double t1 = CpuSeconds(RUSAGE_SELF);
      DecodeQuarter(files[i], pixels);
      reference += CpuSeconds(RUSAGE_SELF) - t1;
      ours += t1 - t0;
      ++made;
    }
  }
  state.counters["ours_cpu_ms"] = ours * 1000 / made;
  state.counters["ref_cpu_ms"] = reference * 1000 / made;
  state.counters["ratio"] = ours / reference;
}

// Our HEIC thumbnails and vipsthumbnail's (one process for the five files,
// one vips thread) in turns. CPU time counts libheif's decoder threads and
// the child's. speedup = vipsthumbnail's time / ours, for CPU and wall.
void BM_PairHEICThumbnailWithVipsthumbnail(benchmark::State& state) {
  std::optional<base::ProcessOptions> options = VipsRun(state, Files().heics);
  if (!options) return;
  const std::string out = Files().dir.File("out/pair.jpg");
  double ours_cpu = 0, vips_cpu = 0, ours_wall = 0, vips_wall = 0;
  size_t made = 0;
  auto now = [] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  };
  for (auto _ : state) {
    double c0 = CpuSeconds(RUSAGE_CHILDREN), w0 = now();
    auto result = base::RunProcess(*options);
    if (!result || !result->Ok()) {
      state.SkipWithError("vipsthumbnail failed");
      return;
    }
    vips_cpu += CpuSeconds(RUSAGE_CHILDREN) - c0;
    vips_wall += now() - w0;
    c0 = CpuSeconds(RUSAGE_SELF), w0 = now();
    for (const std::string& file : Files().heics) {
      if (!EncodeWithResult(file, out, kThumbnailMaxEdge).Ok()) {
        state.SkipWithError("thumbnail failed");
        return;
      }
    }
    ours_cpu += CpuSeconds(RUSAGE_SELF) - c0;
    ours_wall += now() - w0;
    made += Files().heics.size();
  }
  state.counters["ours_cpu_ms"] = ours_cpu * 1000 / made;
  state.counters["vips_cpu_ms"] = vips_cpu * 1000 / made;
  state.counters["speedup_cpu"] = vips_cpu / ours_cpu;
  state.counters["speedup_wall"] = vips_wall / ours_wall;
}

base::Result<void> RunFFmpeg(const std::string& program, const std::vector<std::string>& args) {
  base::ProcessOptions options;
  options.argv = {program};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  base::ProcessResult result = TRY(base::RunProcess(options));
  if (!result.Ok()) return std::unexpected(*result.error);
  return {};
}

void Covers(benchmark::State& state, const std::string& clip, bool command_line) {
  VideoExtractor extractor;
  if (command_line) extractor.run = RunFFmpeg;
  const std::string out = Files().dir.File("covers/c.jpg");
  for (auto _ : state) {
    auto made = extractor.Extract(clip, out, kThumbnailMaxEdge);
    if (!made) state.SkipWithError(made.error().Message().c_str());
  }
  state.counters["covers_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_Cover1080pH264Bridge(benchmark::State& s) { Covers(s, Files().h264, false); }
void BM_Cover1080pH264FFmpeg(benchmark::State& s) { Covers(s, Files().h264, true); }
void BM_Cover1080pHevcBridge(benchmark::State& s) { Covers(s, Files().hevc, false); }
void BM_Cover1080pHevcFFmpeg(benchmark::State& s) { Covers(s, Files().hevc, true); }

// Peak resident memory of a fresh process that makes one thumbnail of a
// 100-megapixel file (this binary, re-run in a measuring mode).
void PeakMemory(benchmark::State& state, bool png) {
  const std::string file = Files().dir.File(png ? "big.png" : "big.jpg");
  if (access(file.c_str(), F_OK) != 0) {
    png ? WritePhotoPNG(file, 10000, 10000, 7) : WritePhotoJPEG(file, 10000, 10000, 7);
  }
  double peak_mib = 0;
  for (auto _ : state) {
    base::ProcessOptions options;
    options.argv = {"/proc/self/exe", "--measure-peak", file, Files().dir.File("big-out.jpg")};
    auto result = base::RunProcess(options);
    if (!result || !result->Ok()) {
      state.SkipWithError("measuring child failed");
      break;
    }
    peak_mib = std::stod(result->out) / 1024.0;
  }
  state.counters["peak_rss_MiB"] = peak_mib;
}

void BM_PeakMemory100MPJPEG(benchmark::State& s) { PeakMemory(s, false); }
void BM_PeakMemory100MPPNG(benchmark::State& s) { PeakMemory(s, true); }

BENCHMARK(BM_Thumbnail12MPJPEG)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
BENCHMARK(BM_Vipsthumbnail12MPJPEG)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
BENCHMARK(BM_LibjpegQuarter12MPJPEG)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
BENCHMARK(BM_Tjbench12MPJPEGQuarter)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(2);
BENCHMARK(BM_PairJPEGThumbnailWithQuarterDecode)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(5);
BENCHMARK(BM_Thumbnail12MPHEIC)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
BENCHMARK(BM_Vipsthumbnail12MPHEIC)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
BENCHMARK(BM_PairHEICThumbnailWithVipsthumbnail)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);
BENCHMARK(BM_Thumbnail12MPPNG)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Cover1080pH264Bridge)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Cover1080pH264FFmpeg)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Cover1080pHevcBridge)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Cover1080pHevcFFmpeg)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PeakMemory100MPJPEG)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_PeakMemory100MPPNG)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
}  // namespace korvalin::thumbnails

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--measure-peak") == 0) {
    auto result = korvalin::thumbnails::EncodeWithResult(argv[2], argv[3], 384);
    if (!result.Ok()) return 1;
    // VmHWM, not getrusage: ru_maxrss survives exec, so it would report the
    // benchmark process this child was forked from whenever that was larger.
    const std::string status = korvalin::thumbnails::fixtures::ReadAll("/proc/self/status");
    const size_t at = status.find("VmHWM:");
    if (at == std::string::npos) return 1;
    std::printf("%ld\n", std::strtol(status.c_str() + at + 6, nullptr, 10));  // KiB
    return 0;
  }
  if (argc == 5 && std::strcmp(argv[1], "--repeat") == 0) {
    // One file's thumbnail made over and over, for profilers.
    for (int i = std::atoi(argv[2]); i > 0; --i) {
      if (!korvalin::thumbnails::EncodeWithResult(argv[3], argv[4], 384).Ok()) return 1;
    }
    return 0;
  }
  korvalin::base::IgnoreSigpipe();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
