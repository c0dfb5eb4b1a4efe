// `korvalind roots list|rename`: shows the configured scan roots or renames
// one, rewriting the catalog's path prefix without rescanning.

#include <fmt/format.h>

#include <memory>

#include "cmd/korvalind/cli.h"
#include "internal/access/access.h"
#include "internal/base/format.h"
#include "internal/base/path.h"
#include "internal/flags/flags.h"
#include "internal/state/store.h"

namespace korvalin::cli {

namespace {

constexpr std::string_view kRootsUsage =
    "用法:\n"
    "  korvalind roots list  --out <产物目录>\n"
    "  korvalind roots rename --out <产物目录> --from <旧名> --to <新名>\n"
    "\n"
    "说明:\n"
    "  根名即路径前缀；改名会改写库内前缀（保持 fileID、不重扫、不重编码）。\n"
    "  --from 传空串（--from \"\"）表示「当前是单根、无前缀」，改名即给它加上前缀。\n";

constexpr std::string_view kAnonymousRoot = "(无前缀)";

int ListRoots(state::Store& store, FILE* out, FILE* err) {
  auto roots = store.ReadRoots();
  if (!roots) {
    Print(err, fmt::format("读取根配置失败: {}\n", roots.error()));
    return 1;
  }
  if (roots->empty()) {
    Print(out, "尚未配置任何扫描根（还没扫过？）\n");
    return 0;
  }
  std::string text = fmt::format("已配置 {} 个扫描根：\n", roots->size());
  // std::map iterates in ascending byte order of the names.
  for (const auto& [name, dir] : *roots) {
    std::string_view shown = name.empty() ? kAnonymousRoot : std::string_view(name);
    text += fmt::format("  {} → {}\n", base::Pad(shown, 12), dir);
  }
  Print(out, text);
  return 0;
}

int RenameRoot(state::Store& store, const std::string& from, const std::string& to, FILE* out,
               FILE* err) {
  if (auto valid = access::ValidateRootName(to); !valid) {
    Print(err, fmt::format("新根名不可用: {}\n", valid.error()));
    return 2;
  }
  if (from == to) {
    Print(err, "错误: 新旧根名相同\n");
    return 2;
  }
  auto renamed = store.RenameRoot(from, to);
  if (!renamed) {
    Print(err, fmt::format("改名失败: {}\n", renamed.error()));
    return 1;
  }
  std::string text = fmt::format("根名已改写：{} → {}\n", base::Quote(from), base::Quote(to));
  text += fmt::format("  路径      {} 条\n", renamed->files);
  text += fmt::format("  资产      {} 条\n", renamed->assets);
  text += fmt::format("  成员      {} 条\n", renamed->members);
  if (renamed->missing > 0) text += fmt::format("  消失记录  {} 条\n", renamed->missing);
  text += fmt::format("  generation {}（客户端会重新取一次清单）\n", renamed->generation);
  text += "  缩略图无需重建；下次扫描会全部复用（零重编码）。\n";
  Print(out, text);
  return 0;
}

}  // namespace

int RunRoots(const std::vector<std::string>& args, FILE* out, FILE* err) {
  if (args.empty()) {
    Print(err, kRootsUsage);
    return 2;
  }
  const std::string& word = args.front();
  std::string out_dir, from, to;
  flags::FlagSet set("roots " + word);
  set.String("out", &out_dir, "", "扫描产物目录（含 state.db）；默认与 scan 相同的用户数据目录");
  set.String("from", &from, "", "旧根名（list 不用）");
  set.String("to", &to, "", "新根名（list 不用）");
  std::string parse_output;
  auto parsed = set.Parse(std::span(args).subspan(1), &parse_output);
  Print(err, parse_output);
  if (!parsed) return base::Is(parsed.error(), flags::ErrHelp) ? 0 : 2;

  if (out_dir.empty()) {
    std::string warnings;
    out_dir = DefaultDataDir(ProcessGetenv, &warnings);
    Print(err, warnings);
  }
  // The catalog is opened before the word is judged, so even an unknown word
  // leaves a ready data directory behind.
  auto store = state::Store::Open(out_dir + "/state.db");
  if (!store) {
    Print(err, fmt::format("打开目录库失败: {}\n", store.error()));
    return 1;
  }
  int status;
  if (word == "list") {
    status = ListRoots(**store, out, err);
  } else if (word == "rename") {
    status = RenameRoot(**store, from, to, out, err);
  } else {
    Print(err, fmt::format("未知的 roots 子命令: {}（可用：list / rename）\n", base::Quote(word)));
    status = 2;
  }
  // Every change above is committed or rolled back already; a close that
  // fails loses nothing and the command's answer stands.
  (void)(*store)->Close();
  return status;
}

}  // namespace korvalin::cli
