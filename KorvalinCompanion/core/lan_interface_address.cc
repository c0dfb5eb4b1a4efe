/*
 * Turns the system's interface list into the IPv4 addresses phones can use and picks one to
 * advertise. ReadSystemInterfaces copies the getifaddrs list into plain entries,
 * LanInterfaceAddressesFrom filters and sorts them, and AdvertisedLanAddressFrom chooses from the
 * result. The two functions ending in From work on their arguments alone, so tests can feed them
 * made-up lists; their counterparts without arguments run them over the live list.
 */
#include "KorvalinCompanion/core/lan_interface_address.h"

#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>

namespace korvalin::companion::core {
namespace {

constexpr std::string_view kPrimaryInterface = "en0";

// The macOS names first, then the virtual interfaces of Linux hosts
// (containers, bridges, virtual machines, tunnels, WireGuard).
constexpr std::array<std::string_view, 17> kExcludedPrefixes = {
    "utun", "awdl",   "llw", "bridge", "vmnet", "vmenet", "ap",  "gif", "stf",
    "p2p",  "docker", "br-", "veth",   "virbr", "tun",    "tap", "wg",
};

bool IsPreferredLAN(std::string_view name) { return name.starts_with("en"); }

// The system's list, each IPv4 address formatted as numeric host text.
std::vector<SystemInterfaceAddress> ReadSystemInterfaces() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return {};
  std::vector<SystemInterfaceAddress> entries;
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    // Copies the name, since the list's own strings are gone after freeifaddrs.
    SystemInterfaceAddress address{.name = entry->ifa_name != nullptr ? entry->ifa_name : ""};
    // An entry can come without an address; its family then stays 0 and the AF_INET filter drops
    // it.
    if (entry->ifa_addr != nullptr) {
      address.family = entry->ifa_addr->sa_family;
      char host[1025];
      // NI_NUMERICHOST formats the address without a name lookup. On failure numeric_host stays
      // empty, which the filter drops too.
      if (address.family == AF_INET &&
          ::getnameinfo(entry->ifa_addr, sizeof(sockaddr_in), host, sizeof host, nullptr, 0,
                        NI_NUMERICHOST) == 0) {
        address.numeric_host = host;
      }
    }
    entries.push_back(std::move(address));
  }
  ::freeifaddrs(list);
  return entries;
}

}  // namespace

bool IsExcludedInterface(std::string_view name) {
  if (name.starts_with("lo")) return true;
  // Prefixes match at the start of the name: "tun" does not cover utun3, which needs its own
  // "utun", and "br-" leaves a plain br0 usable.
  return std::any_of(kExcludedPrefixes.begin(), kExcludedPrefixes.end(),
                     [&](std::string_view prefix) { return name.starts_with(prefix); });
}

std::vector<LanInterfaceAddress> LanInterfaceAddressesFrom(
    const std::vector<SystemInterfaceAddress>& entries) {
  std::vector<LanInterfaceAddress> addresses;
  for (const SystemInterfaceAddress& entry : entries) {
    if (entry.family != AF_INET || IsExcludedInterface(entry.name)) continue;
    if (entry.numeric_host.empty() || entry.numeric_host == "127.0.0.1") continue;
    addresses.push_back({.name = entry.name,
                         .ipv4 = entry.numeric_host,
                         .is_preferred_lan = IsPreferredLAN(entry.name)});
  }
  // Two addresses of one interface compare equal here, so it takes a stable sort to keep them in
  // the system's order.
  std::stable_sort(addresses.begin(), addresses.end(),
                   [](const LanInterfaceAddress& a, const LanInterfaceAddress& b) {
                     const bool a_primary = a.name == kPrimaryInterface;
                     const bool b_primary = b.name == kPrimaryInterface;
                     if (a_primary != b_primary) return a_primary;
                     if (a.is_preferred_lan != b.is_preferred_lan) return a.is_preferred_lan;
                     return a.name < b.name;
                   });
  return addresses;
}

std::vector<LanInterfaceAddress> LanInterfaceAddresses() {
  return LanInterfaceAddressesFrom(ReadSystemInterfaces());
}

std::optional<std::string> AdvertisedLanAddressFrom(
    const std::vector<LanInterfaceAddress>& addresses) {
  if (addresses.empty()) return std::nullopt;
  // Searches by name, then by flag, so the choice holds for an unsorted list too.
  for (const LanInterfaceAddress& address : addresses) {
    if (address.name == kPrimaryInterface) return address.ipv4;
  }
  for (const LanInterfaceAddress& address : addresses) {
    if (address.is_preferred_lan) return address.ipv4;
  }
  return addresses.front().ipv4;
}

std::optional<std::string> AdvertisedLanAddress() {
  return AdvertisedLanAddressFrom(LanInterfaceAddresses());
}

}  // namespace korvalin::companion::core
