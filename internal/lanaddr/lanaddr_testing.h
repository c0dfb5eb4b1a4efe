#pragma once

// Test helper: a network namespace of the test's own with interfaces of the
// test's choosing, and a way to run code inside it without moving the test
// process itself.

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/process.h"

namespace korvalin::lanaddr::fixtures {

// One interface: its name, its addresses with prefix ("10.0.0.2/24"), and
// whether it is brought up.
struct TestIface {
  std::string name;
  std::vector<std::string> addresses;
  bool up = true;
};

// A namespace named after the process; removed when the object goes. Its
// loopback interface is up.
class NetworkNamespace {
 public:
  // Fails without CAP_SYS_ADMIN and CAP_NET_ADMIN or without `ip`: the
  // caller skips its test then.
  static base::Result<std::unique_ptr<NetworkNamespace>> Create(const std::string& tag) {
    std::string name = "kvtest-" + tag + "-" + std::to_string(::getpid());
    (void)Ip({"netns", "del", name});  // a leftover of a crashed run
    TRY(Ip({"netns", "add", name}));
    std::unique_ptr<NetworkNamespace> ns(new NetworkNamespace(std::move(name)));
    TRY(ns->InNamespace({"link", "set", "lo", "up"}));
    return ns;
  }

  ~NetworkNamespace() { (void)Ip({"netns", "del", name_}); }
  // For `ip netns exec`.
  const std::string& Name() const { return name_; }
  NetworkNamespace(const NetworkNamespace&) = delete;
  NetworkNamespace& operator=(const NetworkNamespace&) = delete;

  // A dummy interface where the kernel has the driver, else one end of a
  // veth pair whose other end ("p" + name) stays down and without address.
  base::Result<void> Add(const TestIface& iface) {
    if (!InNamespace({"link", "add", iface.name, "type", "dummy"})) {
      TRY(InNamespace(
          {"link", "add", iface.name, "type", "veth", "peer", "name", "p" + iface.name}));
    }
    for (const std::string& address : iface.addresses) {
      TRY(InNamespace({"addr", "add", address, "dev", iface.name}));
    }
    if (iface.up) TRY(InNamespace({"link", "set", iface.name, "up"}));
    return {};
  }

  base::Result<void> Remove(const std::string& iface) {
    return InNamespace({"link", "del", iface});
  }

  // Runs `work` on a short-lived thread that has entered the namespace; the
  // rest of the process stays where it is.
  base::Result<void> Run(const std::function<void()>& work) const {
    const std::string path = "/run/netns/" + name_;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(base::Error::Os("open", path, errno));
    base::Result<void> result;
    std::thread([&] {
      if (::setns(fd, CLONE_NEWNET) != 0) {
        result = std::unexpected(base::Error::Os("setns", path, errno));
        return;
      }
      work();
    }).join();
    ::close(fd);
    return result;
  }

 private:
  explicit NetworkNamespace(std::string name) : name_(std::move(name)) {}

  static base::Result<void> Ip(std::vector<std::string> args) {
    args.insert(args.begin(), "ip");
    auto run = TRY(base::RunProcess({.argv = std::move(args)}));
    if (run.error) return base::Failf("{}: {}", run.error->Message(), run.err);
    return {};
  }

  base::Result<void> InNamespace(std::vector<std::string> args) const {
    args.insert(args.begin(), {"-n", name_});
    return Ip(std::move(args));
  }

  std::string name_;
};

}  // namespace korvalin::lanaddr::fixtures
