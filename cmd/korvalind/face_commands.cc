// `korvalind face-merge` and `korvalind face-reindex`: offline work on the
// published people of the catalog in the data directory.

#include <fmt/format.h>

#include <chrono>
#include <memory>

#include "cmd/korvalind/cli.h"
#include "internal/face/cluster.h"
#include "internal/flags/flags.h"
#include "internal/pipeline/faces.h"
#include "internal/state/store.h"

namespace korvalin::cli {

namespace {

// Implements two commands that work on the catalog's stored faces without a scan. Both first turn
// their flags into a data directory, or into an exit status if there is nothing to run. The merge
// then loads clusters and faces, joins them in memory and writes the whole result back, while the
// reindex hands a configuration to the pipeline. Results go to `out` and errors to `err`; the
// status is 2 for a flag error, 1 for failed work, and 0 for success or help.
double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The data directory from --out, else the default one (its warnings on
// `err`); nullopt after a flag error or help, with the exit status.
std::optional<std::string> DataDirFromFlags(const std::string& name, std::string_view help,
                                            const std::vector<std::string>& args, FILE* err,
                                            int* status) {
  std::string out_dir;
  flags::FlagSet set(name);
  set.String("out", &out_dir, "", std::string(help));
  std::string parse_output;
  auto parsed = set.Parse(std::span(args), &parse_output);
  // Printed before the result is checked, because help and flag errors both leave their text here.
  Print(err, parse_output);
  if (!parsed) {
    *status = base::Is(parsed.error(), flags::ErrHelp) ? 0 : 2;
    return std::nullopt;
  }
  // An explicit empty --out counts as not given. The default is looked up only now, so its
  // warnings don't appear when a directory was named.
  if (out_dir.empty()) {
    std::string warnings;
    out_dir = DefaultDataDir(ProcessGetenv, &warnings);
    Print(err, warnings);
  }
  return out_dir;
}

}  // namespace

int RunFaceMerge(const std::vector<std::string>& args, FILE* out, FILE* err) {
  int status = 0;
  const std::optional<std::string> out_dir = DataDirFromFlags(
      "face-merge", "扫描产物目录（含 state.db）；默认用户数据目录", args, err, &status);
  if (!out_dir) return status;
  auto store = state::Store::Open(*out_dir + "/state.db");
  if (!store) {
    Print(err, fmt::format("打开目录库失败: {}\n", store.error()));
    return 1;
  }
  auto clusters = (*store)->FaceClusters();
  if (!clusters) {
    Print(err, fmt::format("读取簇失败: {}\n", clusters.error()));
    return 1;
  }
  auto faces = (*store)->AllFaces();
  if (!faces) {
    Print(err, fmt::format("读取脸失败: {}\n", faces.error()));
    return 1;
  }
  // Printed before anything changes, so this line is already out if the write below fails.
  Print(out, fmt::format("合并前：{} 簇 / {} 脸\n", clusters->size(), faces->size()));
  // The time covers merging and writing back, not opening or loading the catalog.
  const auto start = std::chrono::steady_clock::now();
  face::Clustering merged = face::MergeSamePerson(*clusters, *faces);
  // Clusters and faces are replaced together, since the merge can change which cluster a face
  // belongs to.
  if (auto written = (*store)->ReplaceFaceIndex(merged.clusters, merged.faces); !written) {
    Print(err, fmt::format("写回失败: {}\n", written.error()));
    return 1;
  }
  Print(out, fmt::format("合并后：{} 簇 / {} 脸（{:.1f}s）\n", merged.clusters.size(),
                         merged.faces.size(), SecondsSince(start)));
  // The index is committed; a close that fails loses nothing.
  (void)(*store)->Close();
  return 0;
}

int RunFaceReindex(const std::vector<std::string>& args, FILE* out, FILE* err) {
  int status = 0;
  const std::optional<std::string> out_dir =
      DataDirFromFlags("face-reindex", "扫描产物目录（含 state.db / thumbnails）；默认用户数据目录",
                       args, err, &status);
  if (!out_dir) return status;
  pipeline::Config config;
  config.out_dir = *out_dir;
  // Must name the same file that face-merge opens, or the two commands would work on different
  // catalogs.
  config.state_path = *out_dir + "/state.db";
  config.device_id = "face-reindex";
  Print(out, fmt::format("开始重算人脸索引（out={}）…\n", *out_dir));
  const auto start = std::chrono::steady_clock::now();
  if (auto done = pipeline::ReindexFaces(config); !done) {
    Print(err, fmt::format("人脸重算失败: {}\n", done.error()));
    return 1;
  }
  Print(out, fmt::format("人脸重算完成（{:.1f}s）\n", SecondsSince(start)));
  return 0;
}

}  // namespace korvalin::cli
