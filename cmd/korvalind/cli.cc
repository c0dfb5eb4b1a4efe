/*
 * Works out the settings that the korvalind commands share: the data directory, the allowed
 * directories, the access token and the device id. The data directory and the token come from the
 * first source that has a value, while the allowed directories add up over flags and environment.
 * The environment arrives as a function argument, so the resolvers keep no state between calls and
 * can run in any order. Problems go back to the caller as a warning text or an error; nothing here
 * prints them or ends the process.
 */
#include "cmd/korvalind/cli.h"

#include <unistd.h>

#include <climits>
#include <cstdlib>

#include "internal/base/file.h"
#include "internal/base/path.h"
#include "internal/base/strings.h"

namespace korvalin::cli {

namespace {

constexpr std::string_view kUsage =
    "korvalind — Korvalin相册伴侣\n"
    "\n"
    "用法:\n"
    "  korvalind scan  --root <目录> [--root <根名>=<目录> ...] --allow <目录> [--out <产物目录>]\n"
    "                                 扫描目录，写入 state.db 并生成缩略图\n"
    "  korvalind serve --token <令牌> --allow <目录> [--out <产物目录>] [--listen :8765]\n"
    "                                 把扫描结果以只读 HTTP 服务提供给手机（仅限局域网）\n"
    "  korvalind roots list|rename    查看或改名扫描根（根名即路径前缀；改名不重扫）\n"
    "  korvalind face-merge           按成员合并同一人的人脸簇（不重算特征）\n"
    "  korvalind face-reindex         只重跑人脸检测与聚类（复用缩略图）\n"
    "  korvalind admin status|setup|verify\n"
    "                                 供本机壳检查管理员（状态、设置、校验）\n"
    "  korvalind version              显示版本\n"
    "  korvalind help                 显示本帮助\n"
    "\n"
    "scan 参数:\n"
    "  --root     要扫描的目录，可重复。只有一个根时可以直接写目录；多个根时必须写成\n"
    "             <根名>=<目录>，根名会成为该根下所有路径的前缀（默认取目录名）。\n"
    "  --allow    管理员授权的目录，可重复；也可用环境变量 KORVALIN_ALLOWED_ROOTS\n"
    "             （逗号分隔）。两者都没有时拒绝运行：多用户 NAS 上 daemon 不得默认\n"
    "             可读全盘。\n"
    "  --out      输出目录（state.db、thumbnails/、manifest.json）；默认用户数据目录，\n"
    "             可用 KORVALIN_DATA_DIR 覆盖。\n"
    "  --device-id  AssetRef.sourceID（默认主机名）\n"
    "  --workers    缩略图并发（默认 4）\n"
    "  --no-thumbs  只出 manifest，不生成缩略图\n"
    "\n"
    "serve 参数:\n"
    "  --token / --token-file  访问令牌，必填（或 KORVALIN_TOKEN / KORVALIN_TOKEN_FILE）；\n"
    "             建议用 0600 的令牌文件，避免令牌明文出现在 ps 里。\n"
    "  --allow    授权目录，可重复，必填（或 KORVALIN_ALLOWED_ROOTS）；原图出口的边界。\n"
    "  --listen   监听地址，默认 \":8765\"；同一端口提供 /v1 与 /admin。\n"
    "  --admin    管理页（默认开启，页面在 /admin）。管理页使用自己的管理员账号，\n"
    "             不能启动或停止进程，也不能改动授权目录。\n"
    "  --tls      HTTPS（默认开启）；自签证书在 --out/tls/，指纹写到\n"
    "             --out/tls/fingerprint，供手机钉扎。\n"
    "  --mdns     在局域网播发 Bonjour 服务 _korvalin._tcp（默认开启）。\n"
    "\n"
    "示例（NAS 上只授权一个账号的目录）:\n"
    "  korvalind scan --allow /volume1/homes/alice/Photos --allow /volume1/homes/alice/Inbox \\\n"
    "                 --root /volume1/homes/alice/Photos --out /data\n"
    "  korvalind serve --out /data --token-file /data/token \\\n"
    "                  --allow /volume1/homes/alice/Photos --allow /volume1/homes/alice/Inbox\n";

// Splits at every comma, trimming each entry and dropping blank ones.
void AppendCommaList(std::string_view list, std::vector<std::string>& out) {
  // The part after the last comma is an entry too, so the loop ends only after handling a piece
  // with no comma behind it. " /a , ,/b ," gives "/a", a blank, "/b" and an empty tail, of which
  // "/a" and "/b" are kept.
  while (true) {
    size_t comma = list.find(',');
    std::string_view entry = base::TrimSpace(list.substr(0, comma));
    if (!entry.empty()) out.emplace_back(entry);
    if (comma == std::string_view::npos) return;
    list.remove_prefix(comma + 1);
  }
}

// Trimming the whole content keeps the newline that editors leave at the end of a file out of the
// token. A file holding only whitespace succeeds with an empty token, which is not the same as a
// read error.
base::Result<std::string> ReadTokenFile(const std::string& path) {
  auto content = base::ReadFile(path);
  if (!content) return std::unexpected(base::Error::Wrap(content.error(), "读取令牌文件失败"));
  return std::string(base::TrimSpace(*content));
}

}  // namespace

// The view points at a constant with static storage, so callers may keep it for the life of the
// process.
std::string_view UsageText() { return kUsage; }

// An unset variable and one set to nothing both come back as an empty string, so callers cannot
// tell them apart.
std::string ProcessGetenv(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

std::string DefaultDataDir(Getenv getenv, std::string* warnings) {
  std::string from_env(base::TrimSpace(getenv("KORVALIN_DATA_DIR")));
  if (!from_env.empty()) {
    // A relative value is tied to the working directory at the time of this call, so a later
    // change of directory does not move the data. With cwd /srv, "rel/dir" becomes /srv/rel/dir.
    // If the working directory cannot be read, the value is returned still relative.
    if (from_env.front() == '/') return base::CleanPath(from_env);
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) == nullptr) return from_env;
    return base::CleanPath(std::string(cwd) + "/" + from_env);
  }
  // Go's os.UserConfigDir on Linux: $XDG_CONFIG_HOME when absolute, else
  // $HOME/.config; the companion derives the same folder.
  std::string xdg = getenv("XDG_CONFIG_HOME");
  std::string home = getenv("HOME");
  // A relative XDG_CONFIG_HOME is passed over in favour of HOME, not resolved against the working
  // directory.
  if (!xdg.empty() && xdg.front() == '/') return base::PathJoin(xdg, "korvalin");
  if (!home.empty()) return base::PathJoin(base::PathJoin(home, ".config"), "korvalin");
  // Appends, so warnings the caller has already collected stay in place. `warnings` must not be
  // null when this point is reached.
  warnings->append(
      "警告: 无法确定用户数据目录，产物将落在当前工作目录下的 korvalind-out\n"
      "      守护进程（launchd/systemd）的 cwd 可能是 / —— 建议显式指定 --out 或 "
      "KORVALIN_DATA_DIR\n");
  return "korvalind-out";
}

std::vector<std::string> ResolveAllowedRoots(const std::vector<std::string>& allow_flags,
                                             Getenv getenv) {
  std::vector<std::string> roots = allow_flags;
  AppendCommaList(getenv("KORVALIN_ALLOWED_ROOTS"), roots);
  return roots;
}

base::Result<std::string> ResolveToken(std::string_view token_flag,
                                       std::string_view token_file_flag, Getenv getenv) {
  if (std::string_view token = base::TrimSpace(token_flag); !token.empty()) {
    return std::string(token);
  }
  if (std::string_view file = base::TrimSpace(token_file_flag); !file.empty()) {
    // A named file settles the matter: its error or its blank content is returned as it is, and
    // the environment is not tried.
    return ReadTokenFile(std::string(file));
  }
  // Held in a named string because the trimmed view below points into it.
  std::string env_token = getenv("KORVALIN_TOKEN");
  if (std::string_view token = base::TrimSpace(env_token); !token.empty()) {
    return std::string(token);
  }
  std::string env_file = getenv("KORVALIN_TOKEN_FILE");
  if (std::string_view file = base::TrimSpace(env_file); !file.empty()) {
    return ReadTokenFile(std::string(file));
  }
  // No source at all is a success with an empty token, so a caller that requires one must test for
  // empty.
  return std::string();
}

std::string DefaultDeviceID() {
  // The zeroed buffer and the length one short of its size keep the name terminated, since
  // gethostname need not write a terminator when it truncates.
  char host[HOST_NAME_MAX + 1] = {};
  if (::gethostname(host, sizeof host - 1) != 0 || host[0] == '\0') return "unknown-device";
  return host;
}

void Print(FILE* stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
}

}  // namespace korvalin::cli
