#pragma once

// Picks the machine's LAN address for pairing QR codes: one private IPv4
// address of an active, physical interface, preferring the ones phones on the
// same Wi-Fi are most likely to reach and skipping tunnels, VPNs, bridges,
// virtual machines' and containers' adapters and peer-to-peer links. No state,
// no configuration; thread-safe.

#include <string>
#include <string_view>
#include <vector>

namespace korvalin::lanaddr {

// One address of one interface, as listed by the system.
struct Iface {
  std::string name{};
  std::string ip{};  // text form
};

// The chosen address in dotted-decimal form; empty when there is none or the
// interfaces cannot be listed. Lists the interfaces that are up and not
// loopback, with their IPv4 addresses (also IPv4-mapped ones), and asks Select.
std::string Current();

// The best candidate of `ifaces`: lower rank first, then the interface named
// exactly "en0", then the name that sorts first by bytes, then the first
// address listed. Empty when no entry may be offered to a phone.
std::string Select(const std::vector<Iface>& ifaces);

// An IPv4 address (also IPv4-mapped) in 10/8, 172.16/12 or 192.168/16.
bool PhoneIPv4(std::string_view address);

// 0 for Wi-Fi names, 1 for Ethernet names, 2 for the rest.
int RankName(std::string_view name);

// Whether the name is one of a loopback, tunnel, VPN, bridge, virtual machine,
// container, Bluetooth or peer-to-peer interface.
bool VirtualName(std::string_view name);

}  // namespace korvalin::lanaddr
