/*
 * Checks the choice of a LAN address at two levels. Tables of literal names and addresses go
 * through the rules and through Select, which take all their input as arguments and so need no
 * network or privileges. One further test calls Current against interfaces that the kernel really
 * lists, inside a network namespace of its own, and is skipped where none can be created. That
 * test is cumulative: each step builds on the interfaces the earlier ones left, so its steps must
 * keep their order.
 */
#include "internal/lanaddr/lanaddr.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/lanaddr/lanaddr_testing.h"

namespace korvalin::lanaddr {
namespace {

TEST(SelectTest, Cases) {
  struct Case {
    std::string name;
    std::vector<Iface> ifaces;
    std::string want;
  };
  // Several rows are built so that dropping one rule changes the answer. "Ethernet" and "en0" both
  // rank 1 and "E" sorts before "e" by bytes, so only the en0 rule yields 10.0.0.9. In the
  // 172.16/12 row all names rank 2 and the valid address sits on "c", which sorts last: a range
  // one step too wide at either end would pick "a" or "b" instead.
  const Case kCases[] = {
      {"nothing listed", {}, ""},
      {"en0 over en7", {{"en7", "10.0.0.5"}, {"en0", "192.168.1.20"}}, "192.168.1.20"},
      {"same rank: the name that sorts first",
       {{"en5", "192.168.2.3"}, {"en1", "192.168.1.4"}},
       "192.168.1.4"},
      {"en0 over a name that sorts before it",
       {{"en0", "10.0.0.9"}, {"Ethernet", "10.0.0.8"}},
       "10.0.0.9"},
      {"en0 wins when listed last", {{"Ethernet", "10.0.0.8"}, {"en0", "10.0.0.9"}}, "10.0.0.9"},
      {"Wi-Fi over Ethernet", {{"Ethernet", "10.0.0.8"}, {"Wi-Fi", "10.0.0.7"}}, "10.0.0.7"},
      {"Wi-Fi over Ethernet, other order",
       {{"Wi-Fi", "10.0.0.7"}, {"Ethernet", "10.0.0.8"}},
       "10.0.0.7"},
      {"Ethernet over x0", {{"x0", "10.0.0.6"}, {"Ethernet", "10.0.0.8"}}, "10.0.0.8"},
      {"wlan0 over en0", {{"en0", "10.0.0.1"}, {"wlan0", "10.0.0.2"}}, "10.0.0.2"},
      {"无线 over 以太网", {{"以太网", "10.0.0.1"}, {"无线网络连接", "10.0.0.2"}}, "10.0.0.2"},
      {"the first private address of an interface",
       {{"en0", "8.8.8.8"}, {"en0", "192.168.1.7"}, {"en0", "10.0.0.3"}},
       "192.168.1.7"},
      {"virtual interfaces are never chosen",
       {{"utun4", "10.8.0.2"},
        {"bridge100", "192.168.2.1"},
        {"awdl0", "10.0.0.3"},
        {"llw0", "10.0.0.4"},
        {"lo0", "10.0.0.5"},
        {"Docker Desktop", "192.168.65.1"},
        {"ap1", "10.0.0.6"}},
       ""},
      {"apple0 is no access point", {{"ap1", "10.0.0.6"}, {"apple0", "10.0.0.7"}}, "10.0.0.7"},
      {"link-local, shared and public addresses",
       {{"en0", "169.254.3.4"}, {"en1", "100.64.0.1"}, {"en2", "8.8.8.8"}, {"en3", "fd00::1"}},
       ""},
      {"IPv4-mapped and padded addresses", {{"en4", " ::ffff:192.168.9.9 "}}, "192.168.9.9"},
      {"not an address", {{"en0", "192.168.1"}, {"en1", ""}}, ""},
      {"172.16/12 bounds",
       {{"a", "172.15.255.255"}, {"b", "172.32.0.1"}, {"c", "172.31.255.254"}},
       "172.31.255.254"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Select(c.ifaces), c.want);
  }
}

TEST(NameRulesTest, Rank) {
  struct Case {
    std::string_view name;
    int want;
  };
  // Case does not matter, but blanks do: " en0" falls to rank 2. "eth0" is also 2, since it
  // neither contains "ethernet" nor starts with "en". "my-wlan-ethernet" fits both kinds, and the
  // Wi-Fi rank wins.
  const Case kCases[] = {
      {"wlan0", 0},  {"Wi-Fi", 0}, {"WIFI 2", 0},           {"无线局域网", 0}, {"Ethernet 3", 1},
      {"以太网", 1}, {"en0", 1},   {"ENP3S0", 1},           {"eth0", 2},       {"x0", 2},
      {" en0", 2},   {"", 2},      {"my-wlan-ethernet", 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RankName(c.name), c.want);
  }
}

TEST(NameRulesTest, Virtual) {
  struct Case {
    std::string_view name;
    bool want;
  };
  // Short names such as "lo" and "ap" count only alone or followed by digits, which keeps "local",
  // "lo0a" and "apple0" usable. Unlike in RankName, surrounding blanks are ignored here.
  const Case kCases[] = {
      {"lo", true},
      {"lo0", true},
      {"LO12", true},
      {"lo0a", false},
      {"local", false},
      {"ap", true},
      {"ap1", true},
      {"apple0", false},
      {" ap1 ", true},
      {"utun4", true},
      {"awdl0", true},
      {"llw0", true},
      {"bridge100", true},
      {"br-1a2b", true},
      {"vmnet8", true},
      {"vmenet0", true},
      {"gif0", true},
      {"stf0", true},
      {"p2p0", true},
      {"vEthernet (WSL)", true},
      {"VMware Network Adapter", true},
      {"VirtualBox Host-Only", true},
      {"vboxnet0", true},
      {"Hyper-V Switch", true},
      {"Docker Desktop", true},
      {"DOC\u212AER", true},  // the Kelvin sign lowers to "k"
      {"Bluetooth PAN", true},
      {"蓝牙网络连接", true},
      {"Loopback Pseudo-Interface", true},
      {"isatap.lan", true},
      {"Teredo Tunneling", true},
      {"wintun", true},
      {"Clash", true},
      {"mihomo", true},
      {"sing-box", true},
      {"singbox0", true},
      {"WireGuard", true},
      {"tailscale0", true},
      {"ZeroTier One", true},
      {"Npcap Loopback", true},
      {"TAP-Windows Adapter", true},
      {"OpenVPN", true},
      {"Meta", true},
      {"meta tunnel", true},
      {"metal0", false},
      {"en0", false},
      {"Wi-Fi", false},
      {"", false},
      {"   ", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(VirtualName(c.name), c.want);
  }
}

TEST(NameRulesTest, PhoneIPv4) {
  struct Case {
    std::string_view address;
    bool want;
  };
  const Case kCases[] = {
      {"10.0.0.1", true},        {"10.255.255.255", true}, {"172.16.0.1", true},
      {"172.31.0.1", true},      {"172.32.0.1", false},    {"192.168.0.1", true},
      {"192.169.0.1", false},    {"127.0.0.1", false},     {"0.0.0.0", false},
      {"169.254.1.1", false},    {"100.64.0.1", false},    {"8.8.8.8", false},
      {"::ffff:10.1.1.1", true}, {"fd00::1", false},       {"::1", false},
      {"192.168.01.1", false},   {"nas.local", false},     {"", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(PhoneIPv4(c.address), c.want);
  }
}

// The real enumeration, inside a namespace of dummy interfaces.
TEST(CurrentTest, ChoosesFromTheSystemsInterfaces) {
  auto ns = fixtures::NetworkNamespace::Create("lanaddr");
  if (!ns) GTEST_SKIP() << "cannot create a network namespace: " << ns.error().Message();
  auto current = [&] {
    // If the namespace cannot be entered, the lambda never runs and this value stays, so the
    // failure cannot pass for the empty "no address" result.
    std::string got = "unset";
    // Run joins its thread before it returns, so `got` can be captured by reference and read
    // without a lock.
    auto ran = (*ns)->Run([&] { got = Current(); });
    EXPECT_TRUE(ran.has_value()) << ran.error().Message();
    return got;
  };

  EXPECT_EQ(current(), "") << "only loopback";

  // Each entry fails for a different reason, and all stay in place for the later steps. wlan0
  // would rank 0 and beat every later interface but for being down.
  const fixtures::TestIface kUnusable[] = {
      {"wlan0", {"192.168.7.7/24"}, /*up=*/false},
      {"docker0", {"172.17.0.1/16"}},
      {"eth0", {"100.64.3.3/10", "169.254.1.1/16", "fd00::1/64", "203.0.113.5/24"}},
  };
  for (const auto& iface : kUnusable) ASSERT_TRUE((*ns)->Add(iface).has_value()) << iface.name;
  EXPECT_EQ(current(), "") << "down, virtual, shared, link-local and public only";

  ASSERT_TRUE((*ns)->Add({"eth1", {"10.1.2.3/24", "10.1.2.4/24"}}).has_value());
  EXPECT_EQ(current(), "10.1.2.3");

  ASSERT_TRUE((*ns)->Add({"enp3s0", {"10.9.9.9/24"}}).has_value());
  EXPECT_EQ(current(), "10.9.9.9") << "an en* name ranks above eth1";

  // "wlan1" sorts after the other names, so only its rank can make it win.
  ASSERT_TRUE((*ns)->Add({"wlan1", {"192.168.50.2/24"}}).has_value());
  EXPECT_EQ(current(), "192.168.50.2");

  ASSERT_TRUE((*ns)->Remove("wlan1").has_value());
  EXPECT_EQ(current(), "10.9.9.9");
}

}  // namespace
}  // namespace korvalin::lanaddr
