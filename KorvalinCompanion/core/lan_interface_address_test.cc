/*
 * Checks the filter, the order and the advertised choice, first on made-up entries and then on
 * real system lists. V4, V6 and Lan build the inputs and the expected results of the table test.
 * The namespace test forks a child that enters a network namespace of its own, sets up interfaces
 * there with the ip tool and sends what it finds back through a pipe, leaving the parent's network
 * untouched. The last test applies the exclusion rules to the machine the tests run on.
 */
#include "KorvalinCompanion/core/lan_interface_address.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/process.h"

namespace korvalin::companion::core {

// Readable failures.
void PrintTo(const LanInterfaceAddress& address, std::ostream* os) {
  *os << address.name << " " << address.ipv4 << (address.is_preferred_lan ? " preferred" : "");
}

namespace {

using Entries = std::vector<SystemInterfaceAddress>;
using Addresses = std::vector<LanInterfaceAddress>;

SystemInterfaceAddress V4(std::string name, std::string host) {
  return {.name = std::move(name), .family = AF_INET, .numeric_host = std::move(host)};
}
// The host is empty because ReadSystemInterfaces formats IPv4 addresses alone.
SystemInterfaceAddress V6(std::string name) {
  return {.name = std::move(name), .family = AF_INET6, .numeric_host = ""};
}
LanInterfaceAddress Lan(std::string name, std::string ipv4) {
  // Worked out before `name` is moved into the result; afterwards its content could not be relied
  // on.
  const bool preferred = name.starts_with("en");
  return {.name = std::move(name), .ipv4 = std::move(ipv4), .is_preferred_lan = preferred};
}

// Each row goes through both steps: its entries give the sorted list, and that list gives the
// advertised address.
TEST(LanInterfaceAddressTest, FilteringAndOrder) {
  struct Row {
    std::string name;
    Entries entries;
    Addresses want;
    std::optional<std::string> want_advertised;
  };
  const std::vector<Row> rows = {
      {"loopback, tunnel and bridge are left out",
       {V4("lo0", "127.0.0.1"), V4("en0", "192.168.1.20"), V4("utun3", "10.0.0.5"),
        V4("bridge100", "192.168.2.1")},
       {Lan("en0", "192.168.1.20")},
       "192.168.1.20"},
      {"en0 before the other en interfaces",
       {V4("en5", "10.0.0.2"), V4("en0", "10.0.0.3")},
       {Lan("en0", "10.0.0.3"), Lan("en5", "10.0.0.2")},
       "10.0.0.3"},
      {"preferred before the rest; without en0 the first preferred is advertised",
       {V4("ppp0", "10.8.0.1"), V4("en7", "10.0.0.7")},
       {Lan("en7", "10.0.0.7"), Lan("ppp0", "10.8.0.1")},
       "10.0.0.7"},
      {"by name otherwise; one interface keeps the system's order",
       {V4("wlan0", "10.0.0.9"), V4("eth1", "10.0.1.1"), V4("eth0", "10.0.0.2"),
        V4("eth0", "10.0.0.1")},
       {Lan("eth0", "10.0.0.2"), Lan("eth0", "10.0.0.1"), Lan("eth1", "10.0.1.1"),
        Lan("wlan0", "10.0.0.9")},
       "10.0.0.2"},
      {"several addresses of en0: the first is advertised",
       {V4("en1", "10.1.0.1"), V4("en0", "10.0.0.8"), V4("en0", "10.0.0.4")},
       {Lan("en0", "10.0.0.8"), Lan("en0", "10.0.0.4"), Lan("en1", "10.1.0.1")},
       "10.0.0.8"},
      {"IPv6 only: nothing", {V6("en0"), V6("eth0")}, {}, std::nullopt},
      {"no address, unformatted address and 127.0.0.1 on another interface",
       {{.name = "en0"}, V4("en1", ""), V4("eth0", "127.0.0.1"), V4("eth1", "10.0.0.1")},
       {Lan("eth1", "10.0.0.1")},
       "10.0.0.1"},
      {"Linux virtual interfaces",
       {V4("docker0", "172.17.0.1"), V4("br-3f2a", "172.18.0.1"), V4("veth12ab", "169.254.3.3"),
        V4("virbr0", "192.168.122.1"), V4("tun0", "10.8.0.2"), V4("tap0", "10.9.0.2"),
        V4("wg0", "10.10.0.2"), V4("enp3s0", "192.168.1.5")},
       {Lan("enp3s0", "192.168.1.5")},
       "192.168.1.5"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);

    const Addresses got = LanInterfaceAddressesFrom(row.entries);

    EXPECT_EQ(got, row.want);
    // Chooses from the list just computed, not from the row's entries, so a row also shows that
    // filter and choice fit together.
    EXPECT_EQ(AdvertisedLanAddressFrom(got), row.want_advertised);
  }
}

TEST(LanInterfaceAddressTest, ExcludedNames) {
  for (const char* name :
       {"lo", "lo0", "utun0", "awdl0", "llw0", "bridge0", "vmnet8", "vmenet0", "ap1", "gif0",
        "stf0", "p2p0", "docker0", "br-1a2b", "veth0", "virbr0", "tun0", "tap0", "wg0"}) {
    EXPECT_TRUE(IsExcludedInterface(name)) << name;
  }
  // Near misses: br0 lacks the hyphen of "br-", and bond0 and ppp0 match no prefix although they
  // are often virtual. ppp0 is usable but not preferred.
  for (const char* name : {"en0", "eth0", "wlan0", "enp3s0", "ppp0", "bond0", "br0", "ol0"}) {
    EXPECT_FALSE(IsExcludedInterface(name)) << name;
  }
}

// Two addresses of one interface must differ in ID, or a list keyed by it would merge them.
TEST(LanInterfaceAddressTest, IdentityJoinsNameAndAddress) {
  EXPECT_EQ(Lan("en0", "10.0.0.1").ID(), "en0|10.0.0.1");
  EXPECT_NE(Lan("en0", "10.0.0.1").ID(), Lan("en0", "10.0.0.2").ID());
}

// Runs `command` with sh; "" when it succeeds, else what went wrong.
std::string Shell(const std::string& command) {
  base::ProcessOptions options;
  // With -e the shell stops at the first failing command, so a later success cannot hide a failed
  // setup step.
  options.argv = {"/bin/sh", "-ec", command};
  options.timeout = std::chrono::seconds(30);
  auto result = base::RunProcess(options);
  if (!result) return result.error().Message();
  return result->Ok() ? "" : result->error->Message() + ": " + result->err;
}

// The system's own list, read inside a network namespace of its own with
// veth pairs named like a Mac's and a container host's interfaces. The child
// process reports as JSON: [[name, ipv4, preferred], ...] and the advertised
// address.
TEST(LanInterfaceAddressTest, SystemListInANetworkNamespace) {
  // Carries the child's report: the child writes to fds[1], the parent reads from fds[0].
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child has to end with _exit inside this block; returning would run the remaining tests a
  // second time in the copied process.
  if (child == 0) {
    ::close(fds[0]);
    // Only the child enters the namespace; it reports rather than asserts.
    std::string report = "skip";
    // Creating a network namespace takes a privilege the user may lack. The report then stays
    // "skip" and the parent skips the test.
    if (::unshare(CLONE_NEWNET) == 0) {
      // Shell returns "" on success, so the bare prefix "failed: " means that the whole setup
      // worked; with text after it, it is the failure to show.
      report = "failed: " + Shell(
                                "ip link add en5 type veth peer name en0\n"
                                "ip link add docker0 type veth peer name eth0\n"
                                "ip link add wg0 type veth peer name v6only\n"
                                "ip addr add 10.0.0.5/24 dev en5\n"
                                "ip addr add 10.0.0.9/24 dev en5\n"
                                "ip addr add 10.0.1.1/24 dev en0\n"
                                "ip addr add 172.17.0.1/16 dev docker0\n"
                                "ip addr add 192.168.7.2/24 dev eth0\n"
                                "ip addr add 10.10.0.1/24 dev wg0\n"
                                "ip addr add 127.0.0.1/8 dev lo\n"
                                "ip -6 addr add fd00::1/64 dev v6only nodad\n");
    }
    if (report == "failed: ") {
      nlohmann::json list = nlohmann::json::array();
      // Read after unshare, so the system lists the interfaces of the new namespace rather than
      // the host's.
      for (const LanInterfaceAddress& address : LanInterfaceAddresses()) {
        list.push_back({address.name, address.ipv4, address.is_preferred_lan});
      }
      report = nlohmann::json{{"list", list}, {"advertised", AdvertisedLanAddress().value_or("")}}
                   .dump();
    }
    (void)!::write(fds[1], report.data(), report.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  // The parent's own write end is closed by now. Otherwise read would not reach end of file when
  // the child exits, and the loop below would wait forever.
  std::string report;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) report.append(buffer, n);
  ::close(fds[0]);
  // Reaps the child after its report has been read to the end, so a report larger than the pipe's
  // buffer cannot leave both processes waiting for each other.
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  if (report == "skip") GTEST_SKIP() << "no network namespace for this user";
  ASSERT_FALSE(report.starts_with("failed")) << report;

  const auto got = nlohmann::json::parse(report);

  // en0 comes first although its address was added after those of en5, whose two addresses keep
  // the order they were added in. docker0, wg0 and lo are dropped by name, v6only for having no
  // IPv4 address. eth0 stays, not preferred, and so comes last.
  EXPECT_EQ(got["list"], nlohmann::json::parse(R"([["en0","10.0.1.1",true],)"
                                               R"(["en5","10.0.0.5",true],)"
                                               R"(["en5","10.0.0.9",true],)"
                                               R"(["eth0","192.168.7.2",false]])"));
  EXPECT_EQ(got["advertised"], "10.0.1.1");
}

// What the host has is unknown, so this checks rules rather than values; an empty list passes.
TEST(LanInterfaceAddressTest, SystemListNeverHoldsLoopback) {
  for (const LanInterfaceAddress& address : LanInterfaceAddresses()) {
    EXPECT_FALSE(IsExcludedInterface(address.name)) << address.name;
    EXPECT_NE(address.ipv4, "127.0.0.1");
  }
}

}  // namespace
}  // namespace korvalin::companion::core
