#pragma once

// Which host and port a pairing QR code tells the phone to use.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace korvalin::adminui {

// Go's net.SplitHostPort: "host:port" or "[host]:port"; the port may be
// empty. None when the text does not split.
struct HostPort {
  std::string_view host;
  std::string_view port;
};
std::optional<HostPort> SplitHostPort(std::string_view text);

// 1 to 65535 in decimal digits only. Errors: "empty port", "bad port".
base::Result<int> ParsePort(std::string_view text);

// A listen address as configured: "host:port", "[v6]:port" or ":port".
struct ListenAddress {
  std::string host;
  int port = 0;
};
std::optional<ListenAddress> SplitListen(std::string_view listen);

// A host a phone could reach: not empty, not localhost, no blank, tab or
// slash, shorter than 254 bytes, and when it is an IP address a private one
// (10/8, 172.16/12, 192.168/16, fc00::/7). Names are taken unchanged.
bool UsableAdvertiseHost(std::string_view host);

// The host for a QR code: the page's own host (`requested`, port and
// brackets dropped), else the host of the phone listen address, else the
// machine's LAN address from `lan_address`, asked only then; empty when none
// is usable.
std::string AdvertiseHost(std::string_view requested, std::string_view phone_listen,
                          const std::function<std::string()>& lan_address);

// The port for a QR code of `advertised_host`, asked for through a request
// with the Host header `request_host`: the header's own port when its host is
// the advertised one; the scheme's default port (443 with TLS, else 80) when
// the header is that host without a port; else the phone listen port.
int AdvertisePort(std::string_view request_host, bool tls, std::string_view advertised_host,
                  int phone_listen_port);

}  // namespace korvalin::adminui
