// The real advertisement, seen from another host. Two network namespaces
// joined by a veth pair stand in for two machines on a LAN; each runs its own
// D-Bus and avahi-daemon, limited to its end of the pair, so nothing here ever
// multicasts on the machine's real interfaces.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/base/process.h"
#include "internal/discovery/discovery.h"
#include "testing/temp_dir.h"

extern char** environ;

namespace korvalin::discovery {
namespace {

namespace fs = std::filesystem;
using std::chrono::steady_clock;

constexpr auto kReadyTimeout = std::chrono::seconds(20);
// avahi-browse -t needs about a second per run; the service shows up after
// the responder's probing and goes after the goodbye packets.
constexpr int kBrowseAttempts = 20;

// CAP_NET_ADMIN and CAP_SYS_ADMIN are needed for namespaces, veth links and
// the daemons' private /run.
bool CanCreateNamespaces() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (!line.starts_with("CapEff:")) continue;
    const unsigned long long caps = std::stoull(line.substr(7), nullptr, 16);
    return (caps >> 12 & 1) && (caps >> 21 & 1);
  }
  return false;
}

std::vector<std::string> EnvWith(const std::string& assignment) {
  const std::string key = assignment.substr(0, assignment.find('=') + 1);
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    if (!std::string_view(*e).starts_with(key)) env.emplace_back(*e);
  }
  env.push_back(assignment);
  return env;
}

// Runs a program to its end; the error carries its standard error.
base::Result<std::string> RunTool(std::vector<std::string> argv,
                                  std::optional<std::vector<std::string>> env = std::nullopt) {
  auto result = TRY(
      base::RunProcess({.argv = argv, .env = std::move(env), .timeout = std::chrono::seconds(30)}));
  if (!result.Ok()) {
    return base::Failf("{}: {}: {}", argv[0], result.error->Message(), result.err);
  }
  return std::move(result.out);
}

// Reads lines from `fd` until one contains `want`; returns everything read.
// Gives up at end of file or after kReadyTimeout.
std::optional<std::string> ReadUntil(int fd, std::string_view want, std::string& seen) {
  const auto deadline = steady_clock::now() + kReadyTimeout;
  char buffer[4096];
  while (seen.find(want) == std::string::npos) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady_clock::now());
    pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
      return std::nullopt;
    }
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) return std::nullopt;
    seen.append(buffer, static_cast<size_t>(n));
  }
  return seen;
}

// One namespace of the test with its bus and responder, torn down by pid.
class Host {
 public:
  Host(std::string netns, std::string veth, std::string address, std::string dir)
      : netns_(std::move(netns)),
        veth_(std::move(veth)),
        address_(std::move(address)),
        dir_(std::move(dir)) {}

  ~Host() {
    for (pid_t pid : {avahi_pid_, bus_pid_}) {
      if (pid > 0) {
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
      }
    }
    for (int fd : {avahi_log_fd_, bus_out_fd_, netns_fd_}) {
      if (fd >= 0) ::close(fd);
    }
  }

  const std::string& netns() const { return netns_; }
  const std::string& bus() const { return bus_; }
  int netns_fd() const { return netns_fd_; }

  // Brings up the link, then D-Bus, then avahi-daemon, waiting for each.
  base::Result<void> Start(const std::string& host_name) {
    TRY(RunTool({"ip", "-n", netns_, "addr", "add", address_ + "/24", "dev", veth_}));
    TRY(RunTool({"ip", "-n", netns_, "link", "set", veth_, "up"}));
    TRY(RunTool({"ip", "-n", netns_, "link", "set", "lo", "up"}));
    netns_fd_ = ::open(("/run/netns/" + netns_).c_str(), O_RDONLY | O_CLOEXEC);
    if (netns_fd_ < 0) return std::unexpected(base::Error::Os("open", netns_, errno));
    TRY(StartBus());
    TRY(StartAvahi(host_name));
    return {};
  }

  // avahi-browse against this host's responder.
  base::Result<std::string> Browse() const {
    return RunTool(
        {"ip", "netns", "exec", netns_, "avahi-browse", "-rpt", std::string(kServiceType)},
        EnvWith("DBUS_SYSTEM_BUS_ADDRESS=" + bus_));
  }

 private:
  base::Result<void> StartBus() {
    const std::string config = dir_ + "/bus.conf";
    std::ofstream(config) << R"(<!DOCTYPE busconfig PUBLIC
 "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <listen>unix:path=)" << dir_
                          << R"(/bus</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_type="method_call"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
)";
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return std::unexpected(base::Error::Os("pipe", "", errno));
    bus_pid_ =
        TRY(Spawn({"dbus-daemon", "--config-file=" + config, "--nofork", "--print-address=1"}, {},
                  out[1], /*private_run=*/false));
    ::close(out[1]);
    // The pipe stays open until the end: a bus that logs into a closed pipe
    // dies of SIGPIPE.
    bus_out_fd_ = out[0];
    std::string seen;
    if (!ReadUntil(bus_out_fd_, "\n", seen)) {
      return base::Failf("dbus-daemon in {} did not start: {}", netns_, seen);
    }
    bus_ = seen.substr(0, seen.find('\n'));
    return {};
  }

  base::Result<void> StartAvahi(const std::string& host_name) {
    const std::string config = dir_ + "/avahi-daemon.conf";
    std::ofstream(config) << "[server]\nhost-name=" << host_name
                          << "\nuse-ipv4=yes\nuse-ipv6=no\nallow-interfaces=" << veth_
                          << "\ndisallow-other-stacks=yes\nenable-dbus=yes\n"
                          << "[wide-area]\nenable-wide-area=no\n"
                          << "[publish]\npublish-hinfo=no\npublish-workstation=no\n";
    int log[2];
    if (::pipe2(log, O_CLOEXEC) != 0) return std::unexpected(base::Error::Os("pipe", "", errno));
    avahi_pid_ = TRY(Spawn({"avahi-daemon", "--no-drop-root", "--no-chroot", "--no-rlimits",
                            "--no-proc-title", "-f", config},
                           {"DBUS_SYSTEM_BUS_ADDRESS=" + bus_}, log[1], /*private_run=*/true));
    ::close(log[1]);
    avahi_log_fd_ = log[0];
    std::string seen;
    if (!ReadUntil(avahi_log_fd_, "Server startup complete", seen)) {
      return base::Failf("avahi-daemon in {} did not start: {}", netns_, seen);
    }
    return {};
  }

  // Starts `argv` inside this namespace with `output` as its standard output
  // and error. With `private_run` it gets its own empty /run, so its pid
  // file and socket never meet another responder's. The child enters the
  // namespace before anything else and gives up if it cannot: no daemon of
  // this test ever runs on the machine's own network.
  base::Result<pid_t> Spawn(std::vector<std::string> argv, std::vector<std::string> env, int output,
                            bool private_run) {
    argv[0] = TRY(base::LookPath(argv[0]));
    std::vector<char*> args;
    for (std::string& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    const pid_t pid = ::fork();
    if (pid < 0) return std::unexpected(base::Error::Os("fork", argv[0], errno));
    if (pid > 0) return pid;
    if (::setns(netns_fd_, CLONE_NEWNET) != 0) ::_exit(126);
    if (private_run) {
      if (::unshare(CLONE_NEWNS) != 0 ||
          ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          ::mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0 ||
          ::mkdir("/run/avahi-daemon", 0755) != 0) {
        ::_exit(126);
      }
    }
    ::dup2(output, STDOUT_FILENO);
    ::dup2(output, STDERR_FILENO);
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
  }

  std::string netns_;
  std::string veth_;
  std::string address_;
  std::string dir_;
  std::string bus_;
  int netns_fd_ = -1;
  pid_t bus_pid_ = -1;
  pid_t avahi_pid_ = -1;
  int avahi_log_fd_ = -1;
  int bus_out_fd_ = -1;
};

// The two namespaces and the veth pair between them; removed at the end.
class Lan {
 public:
  ~Lan() {
    for (const std::string& name : created_) (void)RunTool({"ip", "netns", "del", name});
  }

  base::Result<void> AddNamespace(const std::string& name) {
    TRY(RunTool({"ip", "netns", "add", name}));
    created_.push_back(name);
    return {};
  }

 private:
  std::vector<std::string> created_;
};

// A packet socket on `veth` inside the namespace `netns_fd`, opened on a
// short-lived thread so that this process itself never changes namespace.
base::Result<int> CaptureOn(int netns_fd, const std::string& veth) {
  base::Result<int> result = base::Fail("capture: not started");
  std::thread([&] {
    if (::setns(netns_fd, CLONE_NEWNET) != 0) {
      result = std::unexpected(base::Error::Os("setns", veth, errno));
      return;
    }
    const int fd = ::socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_IP));
    if (fd < 0) {
      result = std::unexpected(base::Error::Os("socket", veth, errno));
      return;
    }
    sockaddr_ll address{};
    address.sll_family = AF_PACKET;
    address.sll_protocol = htons(ETH_P_IP);
    address.sll_ifindex = static_cast<int>(::if_nametoindex(veth.c_str()));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      result = std::unexpected(base::Error::Os("bind", veth, errno));
      ::close(fd);
      return;
    }
    result = fd;
  }).join();
  return result;
}

// Waits for an mDNS packet from `source` whose bytes contain `want`.
bool CaptureSees(int fd, const std::string& source, std::string_view want) {
  const auto deadline = steady_clock::now() + kReadyTimeout;
  char packet[9000];
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady_clock::now());
    pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    const ssize_t n = ::recv(fd, packet, sizeof packet, 0);
    if (n < static_cast<ssize_t>(sizeof(iphdr) + sizeof(udphdr))) continue;
    iphdr ip;
    std::memcpy(&ip, packet, sizeof ip);
    if (ip.protocol != IPPROTO_UDP) continue;
    char from[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &ip.saddr, from, sizeof from);
    udphdr udp;
    std::memcpy(&udp, packet + ip.ihl * 4, sizeof udp);
    if (from != source || ntohs(udp.source) != 5353) continue;
    if (std::string_view(packet, static_cast<size_t>(n)).find(want) != std::string_view::npos) {
      return true;
    }
  }
}

// The resolved lines ("=;iface;proto;name;type;domain;host;address;port;txt")
// of `browse` for `instance`, split at ';'.
std::vector<std::vector<std::string>> Resolved(const std::string& browse,
                                               std::string_view instance) {
  std::vector<std::vector<std::string>> out;
  std::istringstream lines(browse);
  std::string line;
  while (std::getline(lines, line)) {
    std::vector<std::string> fields;
    std::istringstream parts(line);
    std::string field;
    while (std::getline(parts, field, ';')) fields.push_back(field);
    if (fields.size() >= 10 && fields[0] == "=" && fields[3] == instance) out.push_back(fields);
  }
  return out;
}

// Publishes from a child process inside the publishing host's namespace,
// as the daemon would: a byte on `control` makes it withdraw, and closing
// `control` makes it exit.
struct PublishingChild {
  pid_t pid = -1;
  int control = -1;  // write end
  int report = -1;   // read end: "ok" or the error, then "closed"
};

PublishingChild StartPublisher(const Host& host, const Descriptor& descriptor) {
  int control[2];
  int report[2];
  if (::pipe2(control, O_CLOEXEC) != 0 || ::pipe2(report, O_CLOEXEC) != 0) return {};
  const std::string bus = host.bus();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(control[1]);
    ::close(report[0]);
    if (::setns(host.netns_fd(), CLONE_NEWNET) != 0) ::_exit(126);
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", bus.c_str(), 1);
    auto publisher = Publish(descriptor);
    const std::string first = publisher ? "ok\n" : publisher.error().Message() + "\n";
    (void)!::write(report[1], first.data(), first.size());
    // Any byte: withdraw, and stay alive, so the test sees Close withdraw
    // rather than the responder noticing that its client went away.
    char byte;
    if (::read(control[0], &byte, 1) == 1 && publisher) (*publisher)->Close();
    (void)!::write(report[1], "closed\n", 7);
    while (::read(control[0], &byte, 1) > 0) {
    }
    ::_exit(0);
  }
  ::close(control[0]);
  ::close(report[1]);
  return {.pid = pid, .control = control[1], .report = report[0]};
}

TEST(AdvertiseTest, PeerSeesServiceUntilClose) {
  if (!CanCreateNamespaces()) {
    GTEST_SKIP() << "needs CAP_SYS_ADMIN and CAP_NET_ADMIN to create network namespaces";
  }
  for (const char* tool : {"ip", "dbus-daemon", "avahi-daemon", "avahi-browse"}) {
    ASSERT_TRUE(base::LookPath(tool).has_value())
        << tool << " is missing (Debian packages iproute2, dbus, avahi-daemon, avahi-utils)";
  }
  const std::string id = std::to_string(::getpid());
  // Declared before the namespaces and hosts, so their daemons end first.
  const korvalin::fixtures::ScopedTempDir temp("discovery_lan");
  const std::string& root = temp.Path();
  fs::create_directories(root + "/a");
  fs::create_directories(root + "/b");

  Lan lan;
  if (auto added = lan.AddNamespace("kvtest-a-" + id); !added) {
    GTEST_SKIP() << "cannot create a network namespace: " << added.error().Message();
  }
  ASSERT_TRUE(lan.AddNamespace("kvtest-b-" + id).has_value());
  const std::string veth_a = "kva" + id;
  const std::string veth_b = "kvb" + id;
  auto linked = RunTool({"ip", "link", "add", veth_a, "netns", "kvtest-a-" + id, "type", "veth",
                         "peer", "name", veth_b, "netns", "kvtest-b-" + id});
  ASSERT_TRUE(linked.has_value()) << linked.error().Message();
  {
    Host a("kvtest-a-" + id, veth_a, "198.18.0.1", root + "/a");
    Host b("kvtest-b-" + id, veth_b, "198.18.0.2", root + "/b");
    auto started = a.Start("kvtest-a");
    ASSERT_TRUE(started.has_value()) << started.error().Message();
    started = b.Start("kvtest-b");
    ASSERT_TRUE(started.has_value()) << started.error().Message();
    auto capture = CaptureOn(b.netns_fd(), veth_b);
    ASSERT_TRUE(capture.has_value()) << capture.error().Message();

    const Descriptor descriptor{.instance_name = "Studio.Mac.local.",
                                .device_id = "dev-1",
                                .port = 8765,
                                .version = "1.0.0"};
    PublishingChild child = StartPublisher(a, descriptor);
    ASSERT_GT(child.pid, 0);
    std::string report;
    ASSERT_TRUE(ReadUntil(child.report, "\n", report)) << report;
    EXPECT_EQ(report, "ok\n");

    // The other host resolves the cleaned name on the publisher's address.
    std::vector<std::vector<std::string>> seen;
    std::string browse;
    for (int i = 0; i < kBrowseAttempts && seen.empty(); ++i) {
      browse = b.Browse().value_or("");
      seen = Resolved(browse, "Studio-Mac");
    }
    ASSERT_FALSE(seen.empty()) << browse;
    const std::vector<std::string>& service = seen.front();
    EXPECT_EQ(service[2], "IPv4");
    EXPECT_EQ(service[4], "_korvalin._tcp");
    EXPECT_EQ(service[5], "local");
    EXPECT_EQ(service[6], "kvtest-a.local");
    EXPECT_EQ(service[7], "198.18.0.1");
    EXPECT_EQ(service[8], "8765");
    EXPECT_NE(service[9].find("\"id=dev-1\""), std::string::npos) << service[9];
    EXPECT_NE(service[9].find("\"v=1.0.0\""), std::string::npos) << service[9];
    // On the wire the TXT strings are length-prefixed, "id=" first.
    EXPECT_TRUE(CaptureSees(*capture, "198.18.0.1", "\x08id=dev-1\x07v=1.0.0"));
    ::close(*capture);

    ASSERT_EQ(::write(child.control, "c", 1), 1);
    ASSERT_TRUE(ReadUntil(child.report, "closed\n", report)) << report;

    // The goodbye packets clear the other host's cache long before the
    // records' time to live runs out.
    for (int i = 0; i < kBrowseAttempts && !seen.empty(); ++i) {
      browse = b.Browse().value_or("");
      seen = Resolved(browse, "Studio-Mac");
    }
    EXPECT_TRUE(seen.empty()) << browse;

    ::close(child.control);
    int status = 0;
    ::waitpid(child.pid, &status, 0);
    ::close(child.report);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
}

}  // namespace
}  // namespace korvalin::discovery
