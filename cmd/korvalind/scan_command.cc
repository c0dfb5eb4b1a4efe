// `korvalind scan`: one scan of the authorised roots in the foreground, then a
// summary of what the catalog now holds.

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <ctime>

#include "cmd/korvalind/cli.h"
#include "internal/access/access.h"
#include "internal/base/file.h"
#include "internal/base/path.h"
#include "internal/base/strings.h"
#include "internal/flags/flags.h"
#include "internal/manifest/manifest.h"
#include "internal/pipeline/pipeline.h"
#include "internal/state/store.h"

namespace korvalin::cli {

namespace {

// Printed by RunScan, with exit status 2, when neither the --allow flags nor the environment yield
// a directory.
constexpr std::string_view kNoAllowedRoots =
    "错误: 未配置授权目录（默认拒绝）。\n"
    "\n"
    "多用户 NAS 上 daemon 不得默认可读全盘——请显式授权要接入的目录：\n"
    "  --allow <目录>            （可重复）\n"
    "  或环境变量 KORVALIN_ALLOWED_ROOTS=<dir1>,<dir2>\n";

// The separator goes before each item but the first, so an empty list gives "" and {"a", "b"} with
// ", " gives "a, b".
std::string Join(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += separator;
    out += items[i];
  }
  return out;
}

// The roots the last run could not read; a catalog that cannot be opened or
// read just leaves the line out.
std::vector<std::string> SkippedRoots(const std::string& state_path) {
  auto store = state::Store::Open(state_path);
  if (!store) return {};
  auto skipped = (*store)->SkippedRoots();
  (void)(*store)->Close();  // read only: nothing to lose
  return skipped ? *skipped : std::vector<std::string>{};
}

// Which zone EXIF times without an offset are read in, and a hint when that is
// UTC only because nobody set TZ.
std::string EffectiveZoneLines() {
  // POSIX does not oblige localtime_r to read TZ itself, so the zone is loaded first.
  tzset();
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  // tm_gmtoff is seconds east of UTC. The sign is taken off before dividing so that hours and
  // minutes both print without one: -12600 gives '-' and 210 minutes, printed as -03:30.
  long offset = local.tm_gmtoff;
  char sign = offset < 0 ? '-' : '+';
  long minutes = (offset < 0 ? -offset : offset) / 60;
  // A std::string must not be built from a null pointer, so a missing zone name becomes "".
  std::string zone = local.tm_zone != nullptr ? local.tm_zone : "";
  std::string text =
      fmt::format("  时区        {}（UTC{}{:02d}:{:02d}）—— EXIF 不带时区偏移的照片按它解释\n",
                  zone, sign, minutes / 60, minutes % 60);
  // TZ=UTC set on purpose gets no hint, nor does a machine whose local zone has another name. A TZ
  // of blanks counts as unset.
  if (zone == "UTC" && base::TrimSpace(ProcessGetenv("TZ")).empty()) {
    text +=
        "  提示        未设置 TZ；若照片不是在 UTC 拍的，请给容器设 TZ（如 TZ=Asia/Shanghai）\n";
  }
  return text;
}

// Builds the whole report as one string. The asset counts come from the manifest's own summary,
// while the duration, capture time, camera and location counts come from `figures`, which RunScan
// hands to the pipeline to fill.
std::string Summary(const manifest::Manifest& m, const pipeline::AssetFigures& figures,
                    double seconds, const std::vector<std::string>& skipped,
                    const std::vector<std::string>& allowed, const std::string& out_dir) {
  const manifest::Summary& s = m.summary;
  std::string text = fmt::format("扫描完成（{:.1f}s）\n", seconds);
  if (!m.root.empty()) text += fmt::format("  根目录      {}\n", m.root);
  // A named root is shown with the prefix its paths carry: root a at /photos/a prints "a =
  // /photos/a" and the prefix "a/".
  for (const manifest::RootInfo& root : m.roots) {
    text += fmt::format("  根目录      {} = {}（路径前缀 {}/）\n", root.name, root.path, root.name);
  }
  if (!skipped.empty()) {
    text += fmt::format("  跳过        {}（本轮读不到，其余根照常）\n", Join(skipped, ", "));
  }
  text += fmt::format("  设备 ID     {}\n", m.device_id);
  text += fmt::format("  授权目录    {}\n", Join(allowed, ", "));
  text += fmt::format("  资产        {}（图片 {} / 视频 {}）\n", s.total, s.images, s.videos);
  text += fmt::format("  缩略图      {} 张（未生成 {}）\n", s.thumbnails, s.no_thumbnail);
  text += fmt::format("  新资产      {}\n", s.new_files);
  text += fmt::format("  消失        {}\n", s.missing);
  text += fmt::format("  输出        {}/manifest.json\n", out_dir);
  text += fmt::format("  视频时长    {} / {} 个视频探到时长（未探到的 App 端不显示时间）\n",
                      figures.videos_with_duration, s.videos);
  text += fmt::format(
      "  拍摄时间    {} / {} 个资产读到 EXIF/容器时间（其余为文件时间，App 端标为推测）\n",
      figures.timed, s.total);
  text += fmt::format("  机型/镜头   {} 个资产（其中 {} 个带位置）\n", figures.with_camera,
                      figures.located);
  text += EffectiveZoneLines();
  return text;
}

}  // namespace

// Returns 0 after a finished scan or a request for help, 2 when the arguments or the authorised
// directories will not do, and 1 when the scan itself fails. The checks that return 2 come before
// the default data directory is looked up and before stale files are removed.
int RunScan(const std::vector<std::string>& args, FILE* out, FILE* err) {
  std::vector<std::string> root_flags, allow_flags;
  std::string out_dir, device_id;
  int64_t workers = 0;
  bool no_thumbs = false;
  flags::FlagSet set("scan");
  set.StringList("root", &root_flags, "要扫描的目录（可重复）；多个根时必须写成 <根名>=<目录>");
  set.String("out", &out_dir, "",
             "输出目录（默认用户数据目录，绝对路径；可用 KORVALIN_DATA_DIR 覆盖）");
  set.String("device-id", &device_id, "", "AssetRef.sourceID（默认主机名）");
  set.Int("workers", &workers, 0, "缩略图并发（默认 4）");
  set.Bool("no-thumbs", &no_thumbs, false, "只出 manifest，不生成缩略图");
  set.StringList("allow", &allow_flags, "管理员授权的目录（可重复）");
  std::string parse_output;
  auto parsed = set.Parse(args, &parse_output);
  // Printed before the result is looked at, so the parser's text appears for help and for bad
  // flags alike.
  Print(err, parse_output);
  if (!parsed) return base::Is(parsed.error(), flags::ErrHelp) ? 0 : 2;

  if (root_flags.empty()) {
    Print(err, "错误: --root 必填\n");
    return 2;
  }
  auto roots = access::ParseRootSpecs(root_flags);
  if (!roots) {
    Print(err, fmt::format("错误: {}\n", roots.error()));
    return 2;
  }
  std::vector<std::string> allowed = ResolveAllowedRoots(allow_flags, ProcessGetenv);
  if (allowed.empty()) {
    Print(err, kNoAllowedRoots);
    return 2;
  }
  // Warnings about the default directory go to `err`, which leaves `out` with nothing but the
  // summary.
  if (out_dir.empty()) {
    std::string warnings;
    out_dir = DefaultDataDir(ProcessGetenv, &warnings);
    Print(err, warnings);
  }
  if (device_id.empty()) device_id = DefaultDeviceID();

  pipeline::Config config;
  config.roots = *roots;
  config.allowed_roots = allowed;
  config.out_dir = out_dir;
  config.state_path = out_dir + "/state.db";
  config.device_id = device_id;
  // Narrowing a large int64_t to int could change its value or sign; clamped, --workers 3000000000
  // becomes 2147483647.
  config.workers = static_cast<int>(std::clamp<int64_t>(workers, INT_MIN, INT_MAX));
  config.no_thumbs = no_thumbs;
  // Only the counts are printed: a large library's assets are never all
  // held at once.
  pipeline::AssetFigures figures;
  config.return_assets = false;
  // The pipeline gets a pointer to this local, so `figures` has to outlive the call to Run;
  // Summary reads it afterwards.
  config.figures = &figures;

  // A scan that was killed left its manifest temporary behind.
  (void)base::RemoveStaleTempSiblings(base::PathJoin(out_dir, "manifest.json"),
                                      std::chrono::minutes(10));
  // This process runs one scan and exits.
  pipeline::ReturnLargeBlocksWhenFreed();
  // A steady clock keeps the duration right if the system time is changed during the scan. It is
  // read again before SkippedRoots opens the catalog, so that read is not counted.
  auto started = std::chrono::steady_clock::now();
  auto result = pipeline::Run(config);
  if (!result) {
    Print(err, fmt::format("扫描失败: {}\n", result.error()));
    return 1;
  }
  double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  Print(out, Summary(*result, figures, seconds, SkippedRoots(config.state_path), allowed, out_dir));
  return 0;
}

}  // namespace korvalin::cli
