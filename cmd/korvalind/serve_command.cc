// `korvalind serve`: the long-running daemon. It resolves its settings, makes
// sure the self-signed certificate exists, opens the LAN API server over the
// catalog, binds its port, prints the banner, advertises itself over Bonjour
// and serves until SIGINT, SIGTERM or, when the companion started it, its
// parent going away.

#include <fmt/format.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <cstdint>
#include <memory>
#include <optional>

#include "cmd/korvalind/cli.h"
#include "cmd/korvalind/console_adapters.h"
#include "internal/adminui/handler.h"
#include "internal/adminui/page.h"
#include "internal/base/path.h"
#include "internal/base/strings.h"
#include "internal/discovery/discovery.h"
#include "internal/flags/flags.h"
#include "internal/httpx/server.h"
#include "internal/serve/serve.h"
#include "internal/tlsutil/tlsutil.h"

namespace korvalin::cli {

namespace {

constexpr std::string_view kNoToken =
    "错误: 必须提供访问令牌（拒绝无认证启动）。\n"
    "\n"
    "  --token <令牌>            （或用环境变量 KORVALIN_TOKEN）\n"
    "  --token-file <文件>       （或用环境变量 KORVALIN_TOKEN_FILE；文件建议 0600）\n"
    "  生成示例:  head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \\n'\n";

constexpr std::string_view kNoAllowedRoots =
    "错误: serve 必须配置授权目录（原图出口的边界）。\n"
    "\n"
    "  --allow <目录>            （可重复）\n"
    "  或环境变量 KORVALIN_ALLOWED_ROOTS=<dir1>,<dir2>\n"
    "  应与 scan 的授权目录一致。\n"
    "\n"
    "可选的上传（备份收件）设置:\n"
    "  --inbox <目录>            （或 KORVALIN_INBOX=<目录>）上传落位根，须在授权目录内；\n"
    "                            留空=禁用上传（PUT /v1/upload 一律 403）\n"
    "  --user <段位>             （或 KORVALIN_USER=<段位>）启用上传时必填的用户隔离段：\n"
    "                            字母、数字、.、_、-，1 到 64 个字符\n"
    "  落位: <inbox>/<user>/<device>/<date>/<filename>\n";

constexpr std::string_view kEndpoints =
    "  端点      GET /v1/health · /v1/manifest · /v1/thumbnails/{fileId}\n"
    "            GET /v1/content-index（去重索引，游标分页+增量）\n"
    "            GET /v1/originals/{fileId}（支持 Range）· DELETE /v1/assets/{fileId}\n"
    "            POST /v1/scan（App 触发对账；带外删除/新增）· GET /v1/scan-status · GET "
    "/v1/roots\n"
    "  鉴权      Authorization: Bearer <令牌>（不接受查询参数）\n";

// An absolute, cleaned form of `path`; unchanged when the working directory
// cannot be read.
std::string Absolute(const std::string& path) {
  if (path.front() == '/') return base::CleanPath(path);
  char cwd[PATH_MAX];
  if (::getcwd(cwd, sizeof cwd) == nullptr) return path;
  return base::CleanPath(std::string(cwd) + "/" + path);
}

// The first non-blank of the flag and the environment variable, trimmed.
std::string FlagOrEnv(const std::string& flag, const char* env) {
  std::string value(base::TrimSpace(flag));
  if (value.empty()) value = base::TrimSpace(ProcessGetenv(env));
  return value;
}

// The decimal number after the listen address's last ":" (a sign allowed),
// or 0 when there is none.
int PortFromListen(std::string_view listen) {
  const size_t colon = listen.rfind(':');
  if (colon == std::string_view::npos) return 0;
  std::string_view digits = listen.substr(colon + 1);
  // from_chars takes "-" but not "+"; a sign after a sign is not a number.
  if (digits.starts_with('+')) {
    digits.remove_prefix(1);
    if (digits.starts_with('-')) return 0;
  }
  int64_t port = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) return 0;
  // Out of range for a port anyway; the Bonjour step refuses it.
  if (port < INT_MIN || port > INT_MAX) return 0;
  return static_cast<int>(port);
}

// SIGINT and SIGTERM read from a descriptor instead of a handler, so that the
// stop runs on the main thread. Blocked before any thread starts, because
// every thread inherits the mask and must not take the signal itself.
class StopSignals {
 public:
  static base::Result<StopSignals> Block() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    if (int rc = pthread_sigmask(SIG_BLOCK, &set, nullptr); rc != 0) {
      return std::unexpected(base::Error::Os("pthread_sigmask", "", rc));
    }
    const int fd = ::signalfd(-1, &set, SFD_CLOEXEC);
    if (fd < 0) return std::unexpected(base::Error::Os("signalfd", "", errno));
    return StopSignals(fd);
  }
  StopSignals(StopSignals&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  StopSignals& operator=(StopSignals&&) = delete;
  ~StopSignals() {
    if (fd_ >= 0) ::close(fd_);
  }

  // Waits until a signal arrives, or, with `watch_parent`, until the parent
  // process is no longer `parent` (checked once a second).
  void Wait(bool watch_parent, pid_t parent) {
    // A daemon already adopted by init (as under a service manager) has
    // nobody to outlive.
    if (parent < 2) watch_parent = false;
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      const int rc = ::poll(&p, 1, watch_parent ? 1000 : -1);
      if (rc > 0) {
        signalfd_siginfo info;
        if (::read(fd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) return;
        continue;
      }
      if (rc < 0 && errno != EINTR) return;  // cannot wait any more: stop rather than spin
      if (watch_parent && ::getppid() != parent) return;
    }
  }

 private:
  explicit StopSignals(int fd) : fd_(fd) {}
  int fd_;
};

// Binds `listen` for `handler` without accepting yet, so that a taken port
// is known before anything says the daemon started.
base::Result<std::unique_ptr<httpx::Listener>> OpenListener(
    const std::string& listen, httpx::Handler handler, httpx::QuickHandler quick,
    const std::optional<tlsutil::Material>& tls) {
  httpx::ListenerOptions options;
  options.address = listen;
  options.handler = std::move(handler);
  options.quick = std::move(quick);
  options.read_header_timeout = std::chrono::seconds(5);
  if (tls) {
    auto config = TRY(httpx::TLSConfig::FromPemFiles(tls->cert_file, tls->key_file));
    options.tls = std::make_shared<const httpx::TLSConfig>(std::move(config));
  }
  return httpx::Listener::Listen(std::move(options));
}

// Serves on `listener` until a stop condition, then closes the listener and
// every connection. `parent` was taken before the listener opened, so a
// parent that goes away once the daemon answers is always noticed.
void ServeUntilSignal(httpx::Listener& listener, StopSignals& signals, pid_t parent, FILE* out) {
  listener.Start();
  // Exactly "1": the companion's child. Anything else, "true" included, is not.
  const bool watch_parent = ProcessGetenv("KORVALIN_EXIT_WITH_PARENT") == "1";
  signals.Wait(watch_parent, parent);
  Print(out, "\n收到退出信号，正在关停…\n");
  std::fflush(out);
  // Requests in flight are not drained.
  listener.Close();
}

// What `korvalind serve` runs with, resolved from its flags and the
// environment.
struct ServeSettings {
  std::string out_dir;
  std::string listen;
  std::string device_id;
  std::string token;
  std::vector<std::string> allowed;
  bool allow_managed = false;
  std::string inbox;  // absolute, or empty
  std::string inbox_user;
  std::string instance_name;  // Bonjour's
  bool mdns = true;
  bool tls = true;
  bool admin = true;
};

// The settings, or nullopt once the reason was printed on `err`, with the
// exit status in `status` (0 after the flag listing, 2 for a usage error).
std::optional<ServeSettings> ReadSettings(const std::vector<std::string>& args, FILE* err,
                                          int* status) {
  ServeSettings settings;
  std::vector<std::string> allow_flags;
  std::string token_flag, token_file_flag, inbox_flag, user_flag, name;
  flags::FlagSet set("serve");
  set.String("out", &settings.out_dir, "",
             "扫描产物目录（含 state.db 与 thumbnails/）；默认与 scan 相同的用户数据目录");
  set.String("listen", &settings.listen, ":8765", "监听地址");
  set.String("device-id", &settings.device_id, "", "用于 health 展示（默认主机名）");
  set.String("token", &token_flag, "", "访问令牌（必填；或用环境变量 KORVALIN_TOKEN）");
  set.String("token-file", &token_file_flag, "",
             "从文件读访问令牌（建议 0600），避免令牌明文进 ps / plist");
  set.StringList("allow", &allow_flags, "授权目录（可重复；原图出口的边界，必填）");
  set.Bool("allow-managed-by-shell", &settings.allow_managed, false,
           "允许本机壳在运行中追加授权目录（仅 Mac 壳使用）");
  set.Bool("mdns", &settings.mdns, true,
           "在局域网播发 Bonjour 服务（_korvalin._tcp），便于手机自动发现");
  set.String("inbox", &inbox_flag, "",
             "上传落位根（须在授权目录内；留空=禁用上传）。可用 KORVALIN_INBOX 覆盖");
  set.String("user", &user_flag, "",
             "收件根下的用户隔离段（启用上传时必填）。可用 KORVALIN_USER 覆盖");
  set.String("name", &name, "", "Bonjour 实例名（默认主机名）");
  set.Bool("tls", &settings.tls, true, "启用 HTTPS（自签证书落在 --out/tls/；指纹供手机钉扎）");
  set.Bool("admin", &settings.admin, true, "启用管理页（--admin=false 关闭；页面在 /admin）");
  std::string parse_output;
  auto parsed = set.Parse(args, &parse_output);
  Print(err, parse_output);
  if (!parsed) {
    *status = base::Is(parsed.error(), flags::ErrHelp) ? 0 : 2;
    return std::nullopt;
  }

  if (settings.out_dir.empty()) {
    std::string warnings;
    settings.out_dir = DefaultDataDir(ProcessGetenv, &warnings);
    Print(err, warnings);
  }
  settings.inbox = FlagOrEnv(inbox_flag, "KORVALIN_INBOX");
  if (!settings.inbox.empty()) settings.inbox = Absolute(settings.inbox);
  settings.inbox_user = FlagOrEnv(user_flag, "KORVALIN_USER");

  *status = 2;
  auto token = ResolveToken(token_flag, token_file_flag, ProcessGetenv);
  if (!token) {
    Print(err, fmt::format("错误: {}\n", token.error()));
    return std::nullopt;
  }
  if (token->empty()) {
    Print(err, kNoToken);
    return std::nullopt;
  }
  settings.token = std::move(*token);
  if (settings.device_id.empty()) settings.device_id = DefaultDeviceID();
  settings.allowed = ResolveAllowedRoots(allow_flags, ProcessGetenv);
  if (settings.allowed.empty() && !settings.allow_managed) {
    Print(err, kNoAllowedRoots);
    return std::nullopt;
  }
  settings.instance_name = name.empty() ? settings.device_id : name;
  *status = 0;
  return settings;
}

// The LAN API server over the catalog in the data directory.
base::Result<std::unique_ptr<serve::Server>> OpenServer(
    const ServeSettings& settings, const std::optional<tlsutil::Material>& tls) {
  serve::Options options;
  options.store_path = base::PathJoin(settings.out_dir, "state.db");
  options.thumbnail_dir = base::PathJoin(settings.out_dir, "thumbnails");
  options.device_id = settings.device_id;
  options.token = settings.token;
  options.version = std::string(kVersion);
  options.tls_fingerprint = tls ? tls->fingerprint : "";
  options.allowed_roots = settings.allowed;
  options.allow_managed = settings.allow_managed;
  options.inbox_root = settings.inbox;
  options.inbox_user = settings.inbox_user;
  // The listener answers at once; a large catalog's snapshot follows.
  options.snapshot_in_background = true;
  return serve::Server::New(std::move(options));
}

// The banner, with the Bonjour advertisement made in its middle, where its
// line goes; the publisher, or null when there is none.
std::unique_ptr<discovery::Publisher> PrintBannerAndAdvertise(
    const ServeSettings& settings, const std::optional<tlsutil::Material>& tls, FILE* out) {
  const int port = PortFromListen(settings.listen);
  Print(out, fmt::format("Korvalin相册伴侣已启动（仅局域网）\n"
                         "  监听      {}\n"
                         "  设备 ID   {}\n"
                         "  产物目录  {}\n",
                         settings.listen, settings.device_id, settings.out_dir));
  Print(out, kEndpoints);
  std::fflush(out);

  std::unique_ptr<discovery::Publisher> publisher;
  if (settings.mdns) {
    const discovery::Descriptor descriptor{.instance_name = settings.instance_name,
                                           .device_id = settings.device_id,
                                           .port = port,
                                           .version = std::string(kVersion)};
    auto published = discovery::Publish(descriptor);
    if (published) {
      publisher = std::move(*published);
      Print(out, fmt::format("  Bonjour   已播发 {}（实例名「{}」）\n", discovery::kServiceType,
                             descriptor.InstanceName()));
    } else {
      Print(out, fmt::format("  Bonjour   播发失败（不影响使用，可在 App 里手填地址）: {}\n",
                             published.error()));
    }
  } else {
    Print(out, "  Bonjour   已禁用（--mdns=false）\n");
  }

  std::string rest = fmt::format(
      "  旧管理页  https://<NAS-IP>:{}/manage（使用安装时的服务令牌）\n"
      "  提示      手机接口 /v1 不能用浏览器地址栏打开——地址栏带不上 Authorization 头。\n",
      port);
  if (tls) {
    rest += fmt::format(
        "  TLS       已启用（自签）\n"
        "  证书指纹  {}\n"
        "  证书文件  {}\n",
        tls->fingerprint, tls->cert_file);
  } else {
    rest += "  注意      TLS 已关闭（--tls=false）：明文 HTTP，仅限可信局域网排障。\n";
  }
  Print(out, rest);
  std::fflush(out);
  return publisher;
}

// Where the banner says the page is: the listen address with 127.0.0.1 in
// front when it names no host.
std::string PageAddress(const ServeSettings& settings) {
  const std::string host = settings.listen.starts_with(':') ? "127.0.0.1" : "";
  return fmt::format("{}://{}{}/admin", settings.tls ? "https" : "http", host, settings.listen);
}

// The administrator console over `server`, installed as the server's
// library access; null when it is off or cannot start.
std::shared_ptr<adminui::Handler> OpenConsole(const ServeSettings& settings,
                                              const std::optional<tlsutil::Material>& tls,
                                              serve::Server& server, FILE* err) {
  if (!settings.admin) return nullptr;
  auto library = std::make_shared<DaemonLibrary>(server);
  auto console = adminui::Handler::New({.data_dir = settings.out_dir,
                                        .tls = settings.tls,
                                        .phone_listen = settings.listen,
                                        .admin_listen = "/admin",
                                        .fingerprint = tls ? tls->fingerprint : "",
                                        .library = library,
                                        .jobs = library,
                                        .bcrypt_cost = 0,
                                        .page = adminui::PageHTML()});
  if (!console) {
    Print(err, fmt::format("管理页未启动（手机接口不受影响）: {}\n", console.error()));
    return nullptr;
  }
  server.SetLibraryAccess(*console);
  (*console)->SetSystemPhotosSyncer(std::make_shared<SystemPhotosSyncer>(
      [&server](const base::CancelToken& context,
                std::function<void(int64_t done, int64_t total)> progress) {
        return server.RunSystemPhotosSync(context, std::move(progress));
      },
      **console));
  return *console;
}

// The banner's last lines: where the console is, or that it is off.
void PrintConsoleLines(const ServeSettings& settings, adminui::Handler* console, FILE* out) {
  if (!settings.admin) {
    Print(out, "  管理页    已关闭（--admin=false）\n");
    return;
  }
  if (!console) return;
  std::string lines = fmt::format(
      "  管理页    {}\n"
      "            NAS 请用局域网 IP 和映射端口打开 /admin。首次使用时设置管理员用户名和密码。\n",
      PageAddress(settings));
  if (settings.tls) lines += "            证书是自签的，浏览器会提示不受信任。\n";
  if (console->NeedsSetup()) {
    lines += fmt::format("  设置码    不在本机设置时，页面要求填写 {} 里的设置码。\n",
                         console->SetupCodePath());
  }
  Print(out, lines);
}

// Binds the listener, then prints the banner and serves until a stop
// condition; closes the server and the advertisement after. The exit status.
int Serve(const ServeSettings& settings, serve::Server& server,
          const std::optional<tlsutil::Material>& tls, StopSignals& signals, FILE* out, FILE* err) {
  const std::shared_ptr<adminui::Handler> console = OpenConsole(settings, tls, server, err);
  httpx::Handler handler = server.Handler();
  if (console) handler = adminui::Mount(std::move(handler), console->AsHandler());
  const pid_t parent = ::getppid();
  auto listener = OpenListener(settings.listen, std::move(handler), server.ApiQuickHandler(), tls);
  if (!listener) {
    (void)server.Close();  // nothing was started on it
    Print(err, fmt::format("服务退出: {}\n", listener.error()));
    return 1;
  }

  // Background face work; Close stops it before the catalog closes.
  server.StartMaintenance();
  std::unique_ptr<discovery::Publisher> publisher = PrintBannerAndAdvertise(settings, tls, out);
  PrintConsoleLines(settings, console.get(), out);
  std::fflush(out);
  ServeUntilSignal(**listener, signals, parent, out);
  // Gone only once every handler has returned. A Photos sync from the
  // console writes the catalog, so it ends next; then the server stops its
  // background work and closes the catalog, and last the advertisement goes.
  listener->reset();
  if (console) console->StopSystemPhotosSync();
  // Every write is committed by now, so the exit status stands; a catalog
  // that did not close cleanly (its last checkpoint) is still worth telling.
  if (auto closed = server.Close(); !closed) {
    Print(err, fmt::format("关闭目录失败: {}\n", closed.error()));
  }
  if (publisher) publisher->Close();
  return 0;
}

}  // namespace

int RunServe(const std::vector<std::string>& args, FILE* out, FILE* err) {
  int status = 0;
  const std::optional<ServeSettings> settings = ReadSettings(args, err, &status);
  if (!settings) return status;

  // glibc's defaults hand memory back to the system on nearly every free
  // of a request's buffers (the trim threshold follows the largest block
  // freed), which costs more than serving a thumbnail. Large blocks, a
  // snapshot's or a rendition's, still come from and go back as mappings,
  // and the server trims after bursts of connections itself.
  ::mallopt(M_TRIM_THRESHOLD, 8 << 20);
  ::mallopt(M_MMAP_THRESHOLD, 1 << 20);

  // Before the server or the responder start threads of their own.
  auto signals = StopSignals::Block();
  if (!signals) {
    Print(err, fmt::format("启动失败: {}\n", signals.error()));
    return 1;
  }
  std::optional<tlsutil::Material> tls;
  if (settings->tls) {
    auto material = tlsutil::EnsureSelfSigned(settings->out_dir);
    if (!material) {
      Print(err, fmt::format("启用 TLS 失败: {}\n", material.error()));
      return 1;
    }
    tls = std::move(*material);
  }
  auto server = OpenServer(*settings, tls);
  if (!server) {
    Print(err, fmt::format("启动失败: {}\n", server.error()));
    return 1;
  }

  return Serve(*settings, **server, tls, *signals, out, err);
}

}  // namespace korvalin::cli
