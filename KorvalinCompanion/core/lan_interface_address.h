#pragma once

// The machine's IPv4 addresses on the local network, at which phones reach
// the daemon: listed in the service settings, and one of them advertised in
// pairing QR codes.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvalin::companion::core {

// One usable IPv4 address of one interface; identified by ID(), so several
// addresses of one interface are distinct items.
struct LanInterfaceAddress {
  std::string name;               // the interface, for example en0
  std::string ipv4;               // dotted decimal
  bool is_preferred_lan = false;  // the name begins with "en" (Ethernet, Wi-Fi)

  std::string ID() const { return name + "|" + ipv4; }

  bool operator==(const LanInterfaceAddress&) const = default;
};

// One entry of the system's interface address list, as the system gave it.
struct SystemInterfaceAddress {
  std::string name = {};
  int family = 0;                 // AF_INET, AF_INET6, ...; 0 when the entry has no address
  std::string numeric_host = {};  // the address formatted numerically; "" when that failed
};

// Interfaces that never serve phones: loopback, tunnels, Apple's wireless
// direct links, bridges, virtual-machine and container networks,
// access-point, peer-to-peer and VPN interfaces, by name.
bool IsExcludedInterface(std::string_view name);

// The usable IPv4 entries of `entries` (no excluded interface, no 127.0.0.1,
// no unformatted address), ordered: en0 first, then the other preferred
// interfaces, then by name; entries of one interface keep the system's order.
std::vector<LanInterfaceAddress> LanInterfaceAddressesFrom(
    const std::vector<SystemInterfaceAddress>& entries);

// LanInterfaceAddressesFrom over the system's list, read afresh at every
// call; empty when the system cannot list its interfaces.
std::vector<LanInterfaceAddress> LanInterfaceAddresses();

// The address to advertise from `addresses`: the first of en0, else the first
// preferred one, else the first; nullopt when there is none.
std::optional<std::string> AdvertisedLanAddressFrom(
    const std::vector<LanInterfaceAddress>& addresses);

// AdvertisedLanAddressFrom(LanInterfaceAddresses()).
std::optional<std::string> AdvertisedLanAddress();

}  // namespace korvalin::companion::core
