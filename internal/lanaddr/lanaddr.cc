#include "internal/lanaddr/lanaddr.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <array>
#include <cstdint>
#include <optional>

#include "internal/base/strings.h"

namespace korvalin::lanaddr {
namespace {

// An IPv4 address, written directly or IPv4-mapped (::ffff:a.b.c.d), in host
// byte order.
uint32_t MappedIPv4(const in6_addr& v6) {
  return uint32_t{v6.s6_addr[12]} << 24 | uint32_t{v6.s6_addr[13]} << 16 |
         uint32_t{v6.s6_addr[14]} << 8 | uint32_t{v6.s6_addr[15]};
}

std::optional<uint32_t> ParseIPv4(std::string_view text) {
  const std::string address(text);
  in_addr v4{};
  if (::inet_pton(AF_INET, address.c_str(), &v4) == 1) return ntohl(v4.s_addr);
  in6_addr v6{};
  if (::inet_pton(AF_INET6, address.c_str(), &v6) != 1 || !IN6_IS_ADDR_V4MAPPED(&v6)) {
    return std::nullopt;
  }
  return MappedIPv4(v6);
}

std::string DottedDecimal(uint32_t ip) {
  in_addr v4{.s_addr = htonl(ip)};
  std::array<char, INET_ADDRSTRLEN> text{};
  ::inet_ntop(AF_INET, &v4, text.data(), text.size());
  return text.data();
}

bool InNetwork(uint32_t ip, uint32_t network, int prefix) {
  const uint32_t mask = ~uint32_t{0} << (32 - prefix);
  return (ip & mask) == network;
}

bool PrivateIPv4(uint32_t ip) {
  return InNetwork(ip, 0x0A000000, 8) || InNetwork(ip, 0xAC100000, 12) ||
         InNetwork(ip, 0xC0A80000, 16);
}

// Lower case as Unicode has it, where that matters for the name tables: ASCII
// letters, and the two other letters whose lower case is an ASCII letter (the
// Kelvin sign and the dotted capital I). Every other letter's lower case is
// outside ASCII and so matches no entry of the tables either way.
std::string Lower(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (size_t pos = 0; pos < name.size();) {
    const base::DecodedRune decoded = base::DecodeRune(name, pos);
    if (decoded.rune == U'\u212A') {
      out += 'k';
    } else if (decoded.rune == U'\u0130') {
      out += 'i';
    } else if (decoded.width == 1) {
      out += base::AsciiLower(name[pos]);
    } else {
      out.append(name.substr(pos, decoded.width));
    }
    pos += decoded.width;
  }
  return out;
}

bool ContainsAny(std::string_view text, std::initializer_list<std::string_view> words) {
  for (std::string_view w : words) {
    if (text.find(w) != std::string_view::npos) return true;
  }
  return false;
}

bool StartsWithAny(std::string_view text, std::initializer_list<std::string_view> prefixes) {
  for (std::string_view p : prefixes) {
    if (text.starts_with(p)) return true;
  }
  return false;
}

// `prefix` followed by nothing or by decimal digits only.
bool PrefixAndDigits(std::string_view name, std::string_view prefix) {
  if (!name.starts_with(prefix)) return false;
  for (char c : name.substr(prefix.size())) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

struct Candidate {
  std::string name;
  std::string ip;
  int rank;
};

bool Better(const Candidate& c, const Candidate& best) {
  if (c.rank != best.rank) return c.rank < best.rank;
  if (best.name == "en0") return false;
  if (c.name == "en0") return true;
  return c.name < best.name;
}

}  // namespace

bool PhoneIPv4(std::string_view address) {
  const std::optional<uint32_t> ip = ParseIPv4(address);
  // Private ranges exclude loopback, 0.0.0.0, link-local and shared addresses.
  return ip && PrivateIPv4(*ip);
}

int RankName(std::string_view name) {
  const std::string lower = Lower(name);
  if (ContainsAny(lower, {"wlan", "wi-fi", "wifi", "无线"})) return 0;
  if (ContainsAny(lower, {"ethernet", "以太网"}) || lower.starts_with("en")) return 1;
  return 2;
}

bool VirtualName(std::string_view name) {
  const std::string lower = Lower(base::TrimSpace(name));
  if (lower.empty()) return false;
  if (PrefixAndDigits(lower, "lo") || PrefixAndDigits(lower, "ap")) return true;
  if (StartsWithAny(lower, {"utun", "awdl", "llw", "bridge", "br-", "vmnet", "vmenet", "gif", "stf",
                            "p2p"})) {
    return true;
  }
  if (ContainsAny(lower,
                  {"vethernet", "vmware",    "virtualbox", "vbox",        "hyper-v", "wsl",
                   "docker",    "bluetooth", "蓝牙",       "loopback",    "isatap",  "teredo",
                   "wintun",    "clash",     "mihomo",     "sing-box",    "singbox", "wireguard",
                   "tailscale", "zerotier",  "npcap",      "tap-windows", "vpn"})) {
    return true;
  }
  return lower == "meta" || lower.starts_with("meta ");
}

std::string Select(const std::vector<Iface>& ifaces) {
  std::optional<Candidate> best;
  for (const Iface& iface : ifaces) {
    const std::optional<uint32_t> ip = ParseIPv4(base::TrimSpace(iface.ip));
    if (!ip || !PrivateIPv4(*ip) || VirtualName(iface.name)) continue;
    Candidate c{iface.name, DottedDecimal(*ip), RankName(iface.name)};
    if (!best || Better(c, *best)) best = std::move(c);
  }
  return best ? best->ip : std::string();
}

std::string Current() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return {};
  std::vector<Iface> ifaces;
  for (const ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if ((a->ifa_flags & IFF_UP) == 0 || (a->ifa_flags & IFF_LOOPBACK) != 0) continue;
    if (a->ifa_addr == nullptr || a->ifa_name == nullptr) continue;
    std::optional<uint32_t> ip;
    if (a->ifa_addr->sa_family == AF_INET) {
      ip = ntohl(reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr.s_addr);
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      const in6_addr& v6 = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr)->sin6_addr;
      if (IN6_IS_ADDR_V4MAPPED(&v6)) ip = MappedIPv4(v6);
    }
    if (!ip) continue;
    // An IPv4 address may carry a label ("eth0:1"); interface names never
    // hold a colon, so the name is what comes before it.
    std::string_view name = a->ifa_name;
    name = name.substr(0, name.find(':'));
    ifaces.push_back({std::string(name), DottedDecimal(*ip)});
  }
  ::freeifaddrs(list);
  return Select(ifaces);
}

}  // namespace korvalin::lanaddr
