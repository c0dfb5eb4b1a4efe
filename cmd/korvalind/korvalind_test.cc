// Black-box tests of the built korvalind binary: exit statuses and the exact
// texts users and scripts see.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "cmd/korvalind/blackbox_testing.h"
#include "cmd/korvalind/cli.h"

namespace korvalin::cli {
namespace {

namespace fs = std::filesystem;

using blackbox::FreshDir;
using blackbox::Outcome;
using blackbox::RunKorvalind;

// Each row runs the binary once and compares exit status, stdout and stderr in full, so a stray
// line on either stream fails it. The usage text goes to stderr even when it was asked for, so the
// exit status is what tells a help request (0) from a missing or unknown command (2).
TEST(KorvalindTest, Dispatch) {
  // Comes from the same function the program prints from, so the rows check where the text goes
  // and what precedes it, not its wording.
  const std::string usage(UsageText());
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out, err;
  };
  const Case kCases[] = {
      {{}, 2, "", usage},
      {{"help"}, 0, "", usage},
      {{"-h"}, 0, "", usage},
      {{"--help"}, 0, "", usage},
      {{"version"}, 0, "korvalind 1.0.0\n", ""},
      {{"-v"}, 0, "korvalind 1.0.0\n", ""},
      {{"--version"}, 0, "korvalind 1.0.0\n", ""},
      {{"bogus"}, 2, "", "未知子命令: \"bogus\"\n\n" + usage},
      {{"--scan"}, 2, "", "未知子命令: \"--scan\"\n\n" + usage},
  };
  for (const Case& c : kCases) {
    // front() on an empty vector is undefined, so the row without arguments needs a label of its
    // own.
    SCOPED_TRACE(c.args.empty() ? "(none)" : c.args.front());

    Outcome got = RunKorvalind(c.args);

    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.out, c.out);
    EXPECT_EQ(got.err, c.err);
  }
}

// Only the opening is pinned; the rest of the text can change without touching this test.
TEST(KorvalindTest, UsageStartsWithTheProgramLine) {
  EXPECT_TRUE(std::string(UsageText()).starts_with("korvalind — Korvalin相册伴侣\n\n用法:\n"));
}

// Refusals of `scan` exit 2 and create nothing: no data directory, no catalog.
TEST(KorvalindTest, ScanRefusalsCreateNothing) {
  fs::path dir = FreshDir("scan_refusals");
  // Only photos is created. The data directory is merely named, so finding it after a run means
  // that scan made it.
  fs::create_directories(dir / "photos");
  std::string out = (dir / "data").string();
  std::string photos = (dir / "photos").string();
  const std::string kNoAllow =
      "错误: 未配置授权目录（默认拒绝）。\n\n"
      "多用户 NAS 上 daemon 不得默认可读全盘——请显式授权要接入的目录：\n"
      "  --allow <目录>            （可重复）\n"
      "  或环境变量 KORVALIN_ALLOWED_ROOTS=<dir1>,<dir2>\n";
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::vector<std::string> env;
    // A prefix, because a flag error is followed by the whole usage listing and the mixed-roots
    // row pins only the error marker.
    std::string err_prefix;
  };
  // Blank values count as none: a root of two spaces is a missing root, and an environment list of
  // " , " grants no directory.
  const Case kCases[] = {
      {"no root", {"scan", "--out", out, "--allow", photos}, {}, "错误: --root 必填\n"},
      {"blank roots only",
       {"scan", "--out", out, "--root", "  ", "--allow", photos},
       {},
       "错误: --root 必填\n"},
      {"no allowed roots", {"scan", "--out", out, "--root", photos}, {}, kNoAllow},
      {"blank allow",
       {"scan", "--out", out, "--root", photos, "--allow", " "},
       {"KORVALIN_ALLOWED_ROOTS= , "},
       kNoAllow},
      {"named and bare mixed",
       {"scan", "--out", out, "--root", "a=" + photos, "--root", photos, "--allow", photos},
       {},
       "错误: "},
      {"undefined flag", {"scan", "--bogus"}, {}, "flag provided but not defined: -bogus\n"},
      {"bad number",
       {"scan", "--workers", "x"},
       {},
       "invalid value \"x\" for flag -workers: parse error\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);

    Outcome got = RunKorvalind(c.args, c.env);

    EXPECT_EQ(got.status, 2);
    EXPECT_TRUE(got.err.starts_with(c.err_prefix)) << got.err;
    // This refusal tells the user how to grant access, so it is compared to its last character.
    if (c.err_prefix == kNoAllow) {
      EXPECT_EQ(got.err, kNoAllow);
    }
    EXPECT_EQ(got.out, "");
    // The rows share one output path, so a directory made by one row would also fail the rows
    // after it; the first trace reported names the culprit.
    EXPECT_FALSE(fs::exists(out));
  }
}

// The listing of the real scan command, as users read it after -h or a bad
// flag: names sorted, help texts in the command's own words.
TEST(KorvalindTest, ScanUsage) {
  // Spelled out in full rather than taken from the program, so a changed flag, help text or
  // default must be changed here too. Each help line starts with four spaces and a tab, the layout
  // of Go's flag package.
  const std::string kUsage =
      "Usage of scan:\n"
      "  -allow value\n"
      "    \t管理员授权的目录（可重复）\n"
      "  -device-id string\n"
      "    \tAssetRef.sourceID（默认主机名）\n"
      "  -no-thumbs\n"
      "    \t只出 manifest，不生成缩略图\n"
      "  -out string\n"
      "    \t输出目录（默认用户数据目录，绝对路径；可用 KORVALIN_DATA_DIR 覆盖）\n"
      "  -root value\n"
      "    \t要扫描的目录（可重复）；多个根时必须写成 <根名>=<目录>\n"
      "  -workers int\n"
      "    \t缩略图并发（默认 4）\n";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  // Help is answered during parsing: -help after --out still exits 0, and the --root that follows
  // it is not judged. Errors name a flag with one dash even when it was typed with two, so --bogus
  // is reported as -bogus.
  const Case kCases[] = {
      {{"scan", "-h"}, 0, kUsage},
      {{"scan", "--help"}, 0, kUsage},
      {{"scan", "--out", "/nonexistent", "-help", "--root", "/x"}, 0, kUsage},
      {{"scan", "--bogus"}, 2, "flag provided but not defined: -bogus\n" + kUsage},
      {{"scan", "--workers"}, 2, "flag needs an argument: -workers\n" + kUsage},
      {{"scan", "--no-thumbs=maybe"},
       2,
       "invalid boolean value \"maybe\" for -no-thumbs: parse error\n" + kUsage},
  };
  for (const Case& c : kCases) {
    // Each row begins with scan; the last argument is what tells the rows apart.
    SCOPED_TRACE(c.args.back());

    Outcome got = RunKorvalind(c.args);

    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.out, "");
    EXPECT_EQ(got.err, c.err);
  }
}

}  // namespace
}  // namespace korvalin::cli
