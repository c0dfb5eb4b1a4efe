// Black-box tests of `korvalind serve`: the built binary on a free loopback
// port, checked with curl and openssl s_client, stopped by signals and by its
// parent going away. No test reaches a real mDNS responder: every daemon gets
// a system bus address that does not exist.

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cmd/korvalind/daemon_testing.h"
#include "internal/base/strings.h"

extern char** environ;

namespace korvalin::cli::blackbox {
namespace {

constexpr std::string_view kStopLine = "\n收到退出信号，正在关停…\n";
// The banner's last lines with the administrator console on, and its last
// line over TLS and over plain HTTP.
constexpr std::string_view kAdminTLSLine = "            证书是自签的，浏览器会提示不受信任。\n";
constexpr std::string_view kAdminHintLine =
    "            NAS 请用局域网 IP 和映射端口打开 /admin。首次使用时设置管理员用户名和密码。\n";

// Before the owner exists the banner also names the setup code's file.
std::string AdminLines(int port, bool tls, const PhotoTree& tree) {
  return std::string("  管理页    ") + (tls ? "https" : "http") +
         "://127.0.0.1:" + std::to_string(port) + "/admin\n" + std::string(kAdminHintLine) +
         (tls ? std::string(kAdminTLSLine) : "") + "  设置码    不在本机设置时，页面要求填写 " +
         tree.Data() + "/admin-setup 里的设置码。\n";
}

std::string BannerHead(const PhotoTree& tree, int port) {
  return "Korvalin相册伴侣已启动（仅局域网）\n"
         "  监听      127.0.0.1:" +
         std::to_string(port) +
         "\n"
         "  设备 ID   test-device\n"
         "  产物目录  " +
         tree.Data() +
         "\n"
         "  端点      GET /v1/health · /v1/manifest · /v1/thumbnails/{fileId}\n"
         "            GET /v1/content-index（去重索引，游标分页+增量）\n"
         "            GET /v1/originals/{fileId}（支持 Range）· DELETE /v1/assets/{fileId}\n"
         "            POST /v1/scan（App 触发对账；带外删除/新增）· GET /v1/scan-status · GET "
         "/v1/roots\n"
         "  鉴权      Authorization: Bearer <令牌>（不接受查询参数）\n";
}

std::string BannerTail(int port) {
  return "  旧管理页  https://<NAS-IP>:" + std::to_string(port) +
         "/manage（使用安装时的服务令牌）\n"
         "  提示      手机接口 /v1 不能用浏览器地址栏打开——地址栏带不上 Authorization 头。\n";
}

// The SHA-256 of the certificate served on `port`, as openssl s_client sees
// it: 64 lower-case hexadecimal digits.
std::string ServedFingerprint(int port) {
  if (!WaitForListener(port)) return {};
  base::ProcessOptions connect;
  connect.argv = {"openssl",     "s_client", "-connect", "127.0.0.1:" + std::to_string(port),
                  "-servername", "localhost"};
  connect.stdin_data = "";
  connect.timeout = std::chrono::seconds(30);
  auto session = base::RunProcess(connect);
  EXPECT_TRUE(session.has_value());
  if (!session) return "";
  base::ProcessOptions x509;
  x509.argv = {"openssl", "x509", "-noout", "-fingerprint", "-sha256"};
  x509.stdin_data = session->out;
  x509.timeout = std::chrono::seconds(30);
  auto printed = base::RunProcess(x509);
  EXPECT_TRUE(printed.has_value() && printed->Ok()) << session->out << session->err;
  if (!printed) return "";
  // "sha256 Fingerprint=AB:CD:..."
  std::string hex;
  const size_t eq = printed->out.find('=');
  for (char c : printed->out.substr(eq == std::string::npos ? 0 : eq + 1)) {
    if (std::isxdigit(static_cast<unsigned char>(c))) {
      hex.push_back(base::AsciiLower(c));
    }
  }
  return hex;
}

mode_t Mode(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

std::string Trimmed(std::string text) {
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

TEST(ServeBlackboxTest, RefusesToStartWithoutTokenOrAllowedRoots) {
  PhotoTree tree("serve_refusals");
  tree.Write("../blank-token", " \n\t");
  const std::string blank_token = tree.Base() + "/blank-token";
  const std::string missing_token = tree.Base() + "/no-such-token";
  const std::string no_token_text =
      "错误: 必须提供访问令牌（拒绝无认证启动）。\n"
      "\n"
      "  --token <令牌>            （或用环境变量 KORVALIN_TOKEN）\n"
      "  --token-file <文件>       （或用环境变量 KORVALIN_TOKEN_FILE；文件建议 0600）\n"
      "  生成示例:  head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \\n'\n";
  const std::string no_roots_prefix = "错误: serve 必须配置授权目录（原图出口的边界）。\n\n";
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::vector<std::string> env;
    int want_status;
    std::string want_err;  // the whole text, or its start when `prefix_only`
    bool prefix_only = false;
  };
  const std::vector<Case> cases = {
      {"no token at all", {"--allow", tree.Base()}, {}, 2, no_token_text},
      {"blank token file wins over the environment",
       {"--allow", tree.Base(), "--token-file", blank_token},
       {"KORVALIN_TOKEN=from-env"},
       2,
       no_token_text},
      {"unreadable token file",
       {"--allow", tree.Base(), "--token-file", missing_token},
       {},
       2,
       "错误: 读取令牌文件失败: ",
       true},
      {"no allowed roots", {"--token", "t"}, {}, 2, no_roots_prefix, true},
      {"blank allowed roots only",
       {"--token", "t", "--allow", "  "},
       {"KORVALIN_ALLOWED_ROOTS= , "},
       2,
       no_roots_prefix,
       true},
      {"unknown flag",
       {"--token", "t", "--bogus"},
       {},
       2,
       "flag provided but not defined: -bogus",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"serve", "--out", tree.Data(), "--mdns=false"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Outcome got = RunKorvalindWithEnv(args, ServeEnv(c.env));
    EXPECT_EQ(got.status, c.want_status);
    EXPECT_EQ(got.out, "");
    if (c.prefix_only) {
      EXPECT_TRUE(got.err.starts_with(c.want_err)) << got.err;
    } else {
      EXPECT_EQ(got.err, c.want_err);
    }
  }
  // Refusals come before anything is made in the data directory.
  EXPECT_FALSE(fs::exists(tree.Data()));
}

// Whatever keeps the daemon from listening is its only outcome: no banner
// says it started.
TEST(ServeBlackboxTest, FailuresBeforeListeningExitOneWithoutABanner) {
  PhotoTree tree("serve_failures");
  // A port somebody else holds.
  const int taken_fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr = Loopback();
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(taken_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(taken_fd, 1), 0);
  ASSERT_EQ(::getsockname(taken_fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const int taken = ntohs(addr.sin_port);
  // The data directory below a regular file: tls/ cannot be made (even as root).
  tree.Write("../plain-file", "x");
  const std::string under_file = tree.Base() + "/plain-file/data";

  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string want_err;  // the whole text, or its start when `prefix_only`
    bool prefix_only = true;
  };
  const std::vector<Case> cases = {
      {"port in use",
       {"--out", tree.Data(), "--listen", "127.0.0.1:" + std::to_string(taken)},
       "服务退出: listen tcp 127.0.0.1:" + std::to_string(taken) +
           ": bind: address already in use\n",
       false},
      {"listen address without port",
       {"--out", tree.Data(), "--listen", "127.0.0.1"},
       "服务退出: "},
      {"TLS material cannot be made", {"--out", under_file}, "启用 TLS 失败: "},
      {"signed port after the last colon",
       {"--out", tree.Data(), "--listen", "127.0.0.1:+-80"},
       "服务退出: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"serve", "--allow",     tree.Base(),   "--token",
                                     "t",     "--device-id", "test-device", "--mdns=false"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Outcome got = RunKorvalindWithEnv(args, ServeEnv());
    EXPECT_EQ(got.status, 1);
    if (c.prefix_only) {
      EXPECT_TRUE(got.err.starts_with(c.want_err)) << got.err;
    } else {
      EXPECT_EQ(got.err, c.want_err);
    }
    EXPECT_EQ(got.out, "");
  }
  ::close(taken_fd);
}

TEST(ServeBlackboxTest, HTTPSBannerCertificateAndReuseAcrossRestarts) {
  PhotoTree tree("serve_tls");
  std::string first_fingerprint;
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run == 0 ? "first start" : "restart");
    const int port = FreePort();
    Child daemon(ServeArgs(tree, port, {"--mdns=false"}), ServeEnv());
    ASSERT_TRUE(daemon.ReadOutUntil(kAdminTLSLine)) << daemon.Err();
    ASSERT_TRUE(WaitForListener(port));

    const std::string tls_dir = tree.Data() + "/tls";
    const std::string fingerprint = Trimmed(ReadAll(tls_dir + "/fingerprint"));
    ASSERT_EQ(fingerprint.size(), 64u);
    EXPECT_EQ(daemon.Out(), BannerHead(tree, port) + "  Bonjour   已禁用（--mdns=false）\n" +
                                BannerTail(port) +
                                "  TLS       已启用（自签）\n"
                                "  证书指纹  " +
                                fingerprint +
                                "\n"
                                "  证书文件  " +
                                tls_dir + "/cert.pem\n" + AdminLines(port, true, tree));
    EXPECT_EQ(Mode(tls_dir), 0700u);
    for (const char* file : {"cert.pem", "key.pem", "fingerprint"}) {
      EXPECT_EQ(Mode(tls_dir + "/" + file), 0600u) << file;
    }
    if (run == 0) first_fingerprint = fingerprint;
    EXPECT_EQ(fingerprint, first_fingerprint);

    EXPECT_EQ(ServedFingerprint(port), fingerprint);
    const CurlAnswer health = Get("https", port, "/v1/health");
    EXPECT_EQ(health.status, 200) << health.body;
    EXPECT_NE(health.body.find("\"status\":\"ok\""), std::string::npos) << health.body;
    EXPECT_NE(health.body.find("\"deviceID\":\"test-device\""), std::string::npos);
    EXPECT_EQ(Get("https", port, "/v1/health", "").status, 401);

    daemon.Signal(SIGTERM);
    EXPECT_EQ(daemon.Wait(), 0) << daemon.Err();
    EXPECT_TRUE(daemon.Out().ends_with(AdminLines(port, true, tree) + std::string(kStopLine)))
        << daemon.Out();
    EXPECT_EQ(daemon.Err(), "");
  }
}

TEST(ServeBlackboxTest, PlainHTTPBannerAndSigint) {
  PhotoTree tree("serve_plain");
  const int port = FreePort();
  Child daemon(ServeArgs(tree, port, {"--mdns=false", "--tls=false"}), ServeEnv());
  ASSERT_TRUE(daemon.ReadOutUntil(kAdminHintLine)) << daemon.Err();
  ASSERT_TRUE(WaitForListener(port));
  EXPECT_EQ(daemon.Out(),
            BannerHead(tree, port) + "  Bonjour   已禁用（--mdns=false）\n" + BannerTail(port) +
                "  注意      TLS 已关闭（--tls=false）：明文 HTTP，仅限可信局域网排障。\n" +
                AdminLines(port, false, tree));
  EXPECT_FALSE(fs::exists(tree.Data() + "/tls"));
  const CurlAnswer health = Get("http", port, "/v1/health");
  EXPECT_EQ(health.status, 200) << health.body;

  daemon.Signal(SIGINT);
  EXPECT_EQ(daemon.Wait(), 0) << daemon.Err();
  EXPECT_TRUE(daemon.Out().ends_with(AdminLines(port, false, tree) + std::string(kStopLine)));
}

// More clients than there are handler slots announce small bodies (pairing,
// logging in: no credentials needed) and then trickle: the API answers
// everyone else meanwhile.
TEST(ServeBlackboxTest, TricklingBodiesWithoutCredentialsLeaveTheAPIAnswering) {
  PhotoTree tree("serve_trickle");
  const int port = FreePort();
  Child daemon(ServeArgs(tree, port, {"--mdns=false", "--tls=false"}), ServeEnv());
  ASSERT_TRUE(WaitForListener(port)) << daemon.Err();
  std::vector<int> tricklers;
  for (int i = 0; i < 80; ++i) {
    const int fd = korvalin::fixtures::DialLoopback(port);
    ASSERT_GE(fd, 0);
    tricklers.push_back(fd);
    const std::string head =
        std::string(i % 2 == 0 ? "POST /v1/pair" : "POST /admin/api/login") +
        " HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Korvalin-Admin: 1\r\nContent-Length: 4000\r\n\r\n{";
    ASSERT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(head.size()));
  }

  for (const char* path : {"/v1/health", "/v1/manifest", "/v1/scan-status"}) {
    EXPECT_EQ(Get("http", port, path).status, 200) << path;
  }
  for (int fd : tricklers) ::close(fd);
}

TEST(ServeBlackboxTest, MissingMdnsResponderIsPrintedAndServingGoesOn) {
  PhotoTree tree("serve_mdns");
  const int port = FreePort();
  Child daemon(ServeArgs(tree, port, {"--tls=false", "--name", "Living Room.local"}), ServeEnv());
  ASSERT_TRUE(daemon.ReadOutUntil(kAdminHintLine)) << daemon.Err();
  ASSERT_TRUE(WaitForListener(port));
  const std::string bonjour_prefix = "  Bonjour   播发失败（不影响使用，可在 App 里手填地址）: ";
  const size_t at = daemon.Out().find(bonjour_prefix);
  ASSERT_NE(at, std::string::npos) << daemon.Out();
  // Between the first part of the banner and the rest.
  EXPECT_EQ(daemon.Out().substr(0, at), BannerHead(tree, port));
  const size_t line_end = daemon.Out().find('\n', at);
  EXPECT_EQ(daemon.Out().substr(line_end + 1, BannerTail(port).size()), BannerTail(port));
  EXPECT_EQ(Get("http", port, "/v1/health").status, 200);

  daemon.Signal(SIGTERM);
  EXPECT_EQ(daemon.Wait(), 0) << daemon.Err();
}

// The sh blocks of the README section headed `heading`, in order.
std::vector<std::string> ReadmeShellBlocks(std::string_view heading) {
  std::vector<std::string> blocks;
  bool in_section = false;
  std::optional<std::string> block;
  for (const std::string& line : Lines(ReadAll(KORVALIN_SOURCE_DIR "/README.md"))) {
    if (line.starts_with("## ")) in_section = line.substr(3) == heading;
    if (!in_section) continue;
    if (!block && line == "```sh") {
      block.emplace();
    } else if (block && line == "```") {
      blocks.push_back(*block);
      block.reset();
    } else if (block) {
      *block += line + "\n";
    }
  }
  return blocks;
}

// Every `from` in `text` replaced by `to`; how many there were.
int ReplaceAll(std::string& text, std::string_view from, std::string_view to) {
  int count = 0;
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
    ++count;
  }
  return count;
}

std::string ShellQuote(std::string_view text) {
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// The README's walk from the demo to one's own photos, run as written: its sh
// blocks in order, by bash, from a directory whose build/ is this build, with
// HOME in a fresh directory that holds ~/Pictures. The only change is the one
// the README gives for trying it on one computer: the daemon listens on
// loopback (a free port for 8765) with --mdns=false.
TEST(ServeBlackboxTest, ReadmeOwnLibrary) {
  const std::vector<std::string> blocks = ReadmeShellBlocks("From the demo to your own photos");
  ASSERT_GE(blocks.size(), 4u);
  const fs::path dir = FreshDir("readme");
  const fs::path home = dir / "home";
  const fs::path repo = dir / "repo";
  fs::create_directories(home / "Pictures/2024");
  fs::create_directories(repo);
  const char* build = std::getenv("KORVALIN_BUILD_DIR");
  ASSERT_NE(build, nullptr) << "ctest names the build directory";
  fs::create_directory_symlink(fs::absolute(build), repo / "build");
  RunTool({"convert", "-size", "96x64", "gradient:#1e3c72-#2a5298",
           (home / "Pictures/2024/dusk.jpg").string()});
  RunTool({"convert", "-size", "64x96", "plasma:fractal", "-seed", "3",
           (home / "Pictures/plasma.png").string()});
  RunTool(korvalin::fixtures::FfmpegVideoArgs((home / "Pictures/2024/clip.mp4").string(), "1",
                                              "160x120", "mp4", std::nullopt));
  const std::string port = std::to_string(FreePort());
  const std::vector<std::string> env = ServeEnv({"HOME=" + home.string()});

  std::optional<Child> daemon;
  std::string last_out;
  for (std::string block : blocks) {
    SCOPED_TRACE(block);
    ReplaceAll(block, "8765", port);
    if (block.find("korvalind serve") != std::string::npos) {
      ASSERT_FALSE(daemon) << "one serve command";
      ASSERT_EQ(ReplaceAll(block, "--listen :", "--listen 127.0.0.1:"), 1);
      block.pop_back();  // its line end
      block += " --mdns=false";
      daemon.emplace(
          std::vector<std::string>{"/bin/bash", "-c",
                                   "cd " + ShellQuote(repo.string()) + " && exec " + block},
          env);
      ASSERT_TRUE(daemon->ReadOutUntil(kAdminTLSLine)) << daemon->Err();
      // A person starts the next command in another terminal once it serves.
      ASSERT_TRUE(WaitForListener(std::stoi(port)));
      continue;
    }
    base::ProcessOptions options;
    options.argv = {"/bin/bash", "-euo", "pipefail", "-c", block};
    options.env = env;
    options.dir = repo.string();
    options.timeout = std::chrono::minutes(3);
    auto run = base::RunProcess(options);
    ASSERT_TRUE(run.has_value()) << run.error().Message();
    ASSERT_TRUE(run->Ok()) << run->out << run->err;
    last_out = run->out;
  }
  ASSERT_TRUE(daemon) << "the section serves";

  const std::string data = (home / ".config/korvalin").string();
  const fs::path token = home / ".korvalin-token";
  EXPECT_EQ(Mode(token.string()), 0600u);
  EXPECT_EQ(ReadAll(token).size(), 64u);
  EXPECT_TRUE(fs::is_regular_file(data + "/state.db"));
  EXPECT_TRUE(fs::is_directory(data + "/thumbnails"));
  const nlohmann::json scanned = ReadManifest(data);
  ASSERT_TRUE(scanned.contains("assets"));
  EXPECT_EQ(scanned["assets"].size(), 3u);
  // The last block fetched the served manifest: the same assets.
  const nlohmann::json served = nlohmann::json::parse(last_out, nullptr, false);
  ASSERT_TRUE(served.is_object()) << last_out;
  ASSERT_TRUE(served.contains("assets")) << last_out;
  EXPECT_EQ(served["assets"].size(), 3u);
  EXPECT_EQ(Get("https", std::stoi(port), "/v1/manifest", "").status, 401);

  daemon->Signal(SIGTERM);
  EXPECT_EQ(daemon->Wait(), 0) << daemon->Err();
}

// The daemon as `make run` starts it, from a scratch copy of the repository
// root (`make -n run` prints its commands without running them): the demo
// library made by scripts/demo-library, and the serve command, on a free
// loopback port instead of every address's 8765.
class MakeRunDemo {
 public:
  MakeRunDemo(const fs::path& repo, const std::vector<std::string>& env, int port) {
    const char* build = std::getenv("KORVALIN_BUILD_DIR");
    EXPECT_NE(build, nullptr) << "ctest names the build directory";
    if (build == nullptr) return;
    fs::create_directories(repo);
    fs::create_directory_symlink(fs::absolute(build), repo / "build");
    fs::create_directory_symlink(KORVALIN_SOURCE_DIR "/scripts", repo / "scripts");
    fs::create_symlink(KORVALIN_SOURCE_DIR "/Makefile", repo / "Makefile");
    base::ProcessOptions make;
    make.argv = {"make", "-s", "-n", "run", "JOBS=1"};
    make.env = env;
    make.dir = repo.string();
    make.timeout = std::chrono::minutes(1);
    auto printed = base::RunProcess(make);
    EXPECT_TRUE(printed.has_value() && printed->Ok())
        << (printed ? printed->err : printed.error().Message());
    if (!printed) return;
    // Commands as make prints them, continuation lines joined.
    std::string command;
    for (const std::string& line : Lines(printed->out)) {
      if (line.ends_with("\\")) {
        command += line.substr(0, line.size() - 1);
        continue;
      }
      commands_.push_back(command + line);
      command.clear();
    }
    const std::string demo_library = Command("scripts/demo-library ");
    std::string serve = Command("build/cmd/korvalind/korvalind serve ");
    if (demo_library.empty() || serve.empty()) return;
    base::ProcessOptions prepare;
    prepare.argv = {"/bin/bash", "-c", demo_library};
    prepare.env = env;
    prepare.dir = repo.string();
    prepare.timeout = std::chrono::minutes(3);
    auto prepared = base::RunProcess(prepare);
    EXPECT_TRUE(prepared.has_value() && prepared->Ok())
        << (prepared ? prepared->err : prepared.error().Message());
    serve += " --listen 127.0.0.1:" + std::to_string(port);
    daemon_.emplace(
        std::vector<std::string>{"/bin/bash", "-c",
                                 "cd " + ShellQuote(repo.string()) + " && exec " + serve},
        env);
    EXPECT_TRUE(daemon_->ReadOutUntil(kAdminTLSLine)) << daemon_->Err();
  }

  // The first command that starts with `prefix`, or "".
  std::string Command(std::string_view prefix) const {
    for (const std::string& command : commands_) {
      if (command.starts_with(prefix)) return command;
    }
    ADD_FAILURE() << "make run has no command starting with " << prefix;
    return "";
  }

  Child* Daemon() { return daemon_ ? &*daemon_ : nullptr; }

 private:
  std::vector<std::string> commands_;
  std::optional<Child> daemon_;
};

// The README's walk from the running demo to a paired phone, pasted as
// written into one bash at the repository root, with HOME in a fresh
// directory. It ends with a phone that browsed, backed up, deleted into the
// Trash and saw a Photos item.
TEST(ServeBlackboxTest, ReadmeDemoToPairedPhone) {
  const std::vector<std::string> blocks = ReadmeShellBlocks("From the demo to a paired phone");
  ASSERT_GE(blocks.size(), 8u);
  const fs::path dir = FreshDir("readme_phone");
  const fs::path home = dir / "home";
  const fs::path repo = dir / "repo";
  fs::create_directories(home);
  const int port = FreePort();
  const std::vector<std::string> env = ServeEnv({"HOME=" + home.string()});
  MakeRunDemo demo(repo, env, port);
  // The Photos sync runs the tool `make run` builds beside the daemon.
  EXPECT_NE(demo.Command("cmake --build build ").find(" korvalind-photoskit"), std::string::npos);
  ASSERT_NE(demo.Daemon(), nullptr);
  ASSERT_TRUE(WaitForListener(port));

  // One terminal: each block's variables and functions serve the next.
  std::string script;
  for (size_t i = 0; i < blocks.size(); ++i) {
    std::string block = blocks[i];
    ReplaceAll(block, "8765", std::to_string(port));
    script += "echo '--- block " + std::to_string(i + 1) + "' >&2\n" + block;
  }
  base::ProcessOptions options;
  options.argv = {"/bin/bash", "-euo", "pipefail", "-c", script};
  options.env = env;
  options.dir = repo.string();
  options.timeout = std::chrono::minutes(3);
  auto run = base::RunProcess(options);
  ASSERT_TRUE(run.has_value()) << run.error().Message();
  ASSERT_TRUE(run->Ok()) << run->out << run->err;

  // Paired, the library bound to the phone's account.
  const nlohmann::json libraries =
      nlohmann::json::parse(ReadAll(repo / ".cache/demo/data/libraries.json"), nullptr, false);
  ASSERT_TRUE(libraries.is_object()) << ReadAll(repo / ".cache/demo/data/libraries.json");
  ASSERT_EQ(libraries["users"].size(), 1u);
  EXPECT_EQ(libraries["users"][0]["boundAccountId"], "ann");
  // Browsed: the original fetched is the file.
  EXPECT_EQ(ReadAll(repo / ".cache/demo/dusk.jpg"),
            ReadAll(repo / ".cache/demo/photos/2024/dusk.jpg"));
  EXPECT_TRUE(fs::is_regular_file(repo / ".cache/demo/dusk-thumbnail.jpg"));
  // Uploaded into the inbox, then deleted from there into the Trash.
  const fs::path day = repo / ".cache/demo/photos/Backups/me/ann-phone/2025-06-01";
  EXPECT_TRUE(fs::is_directory(day));
  EXPECT_FALSE(fs::exists(day / "IMG_0001.jpg"));
  const fs::path trash = home / ".local/share/Trash";
  EXPECT_EQ(ReadAll(trash / "files/IMG_0001.jpg"), ReadAll(repo / ".cache/demo/IMG_0001.jpg"));
  EXPECT_NE(
      ReadAll(trash / "info/IMG_0001.jpg.trashinfo").find("Path=" + day.string() + "/IMG_0001.jpg"),
      std::string::npos);
  // The Photos item, seen by the phone: the last lines printed are the keys
  // of its manifest, the demo's photos and the Photos item but not the
  // deleted backup.
  std::vector<std::string> keys = Lines(run->out);
  ASSERT_GE(keys.size(), 6u) << run->out;
  keys.erase(keys.begin(), keys.end() - 6);
  EXPECT_EQ(keys, (std::vector<std::string>{"2024/dusk", "2024/plasma", "2025/clip", "2025/sun",
                                            "2025/target", "photosystem/QkVBQ0gtMS9MMC8wMDE"}))
      << run->out;

  demo.Daemon()->Signal(SIGTERM);
  EXPECT_EQ(demo.Daemon()->Wait(), 0) << demo.Daemon()->Err();
}

// Starts the daemon from a shell that exits once its standard input closes.
// The test process adopts the orphaned daemon, so it can see its exit status.
class ParentWatchTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0); }

  // The shell, the daemon's pid, and the port.
  void Start(const std::string& exit_with_parent) {
    port_ = FreePort();
    std::vector<std::string> argv = {"/bin/sh", "-c",
                                     "\"$@\" </dev/null & echo \"$!\" >&2; read x || true", "sh"};
    for (const std::string& a : ServeArgs(tree_, port_, {"--mdns=false", "--tls=false"})) {
      argv.push_back(a);
    }
    shell_.emplace(argv, ServeEnv({"KORVALIN_EXIT_WITH_PARENT=" + exit_with_parent}), true);
    ASSERT_TRUE(shell_->ReadErrUntil("\n"));
    daemon_pid_ = std::atoi(shell_->Err().c_str());
    ASSERT_GT(daemon_pid_, 0);
    ASSERT_TRUE(shell_->ReadOutUntil(kAdminHintLine)) << shell_->Err();
    ASSERT_TRUE(WaitForListener(port_));
    // Answering means the daemon is serving and watching.
    ASSERT_EQ(Get("http", port_, "/v1/health").status, 200);
    // The shell goes away; the daemon's output pipes stay with the test.
    shell_->CloseStdin();
    EXPECT_EQ(shell_->Reap(), 0);
  }

  int WaitDaemon() {
    int status = 0;
    EXPECT_EQ(::waitpid(daemon_pid_, &status, 0), daemon_pid_);
    daemon_pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  void TearDown() override {
    if (daemon_pid_ > 0) {
      ::kill(daemon_pid_, SIGKILL);
      ::waitpid(daemon_pid_, nullptr, 0);
    }
  }

  PhotoTree tree_{"serve_parent"};
  std::optional<Child> shell_;
  pid_t daemon_pid_ = -1;
  int port_ = 0;
};

TEST_F(ParentWatchTest, StopsWhenItsParentGoesAway) {
  Start("1");
  // The daemon ends on its own: its output ends after the stop message.
  shell_->ReadToEnd();
  EXPECT_TRUE(shell_->Out().ends_with(AdminLines(port_, false, tree_) + std::string(kStopLine)))
      << shell_->Out();
  EXPECT_EQ(WaitDaemon(), 0);
}

TEST_F(ParentWatchTest, OtherValuesDoNotWatch) {
  // Only exactly "1" turns the watch on.
  Start("true");
  // Several of the watch's one-second ticks pass without a stop.
  EXPECT_TRUE(shell_->QuietFor(std::chrono::seconds(3)));
  EXPECT_EQ(Get("http", port_, "/v1/health").status, 200);
  ASSERT_EQ(::kill(daemon_pid_, SIGTERM), 0);
  shell_->ReadToEnd();
  EXPECT_TRUE(shell_->Out().ends_with(kStopLine));
  EXPECT_EQ(WaitDaemon(), 0);
}

}  // namespace
}  // namespace korvalin::cli::blackbox
