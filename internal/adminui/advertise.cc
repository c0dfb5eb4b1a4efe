/*
 * Chooses the host and port to advertise. AdvertiseHost tries the requested host, then the host of
 * the phone listen address, and takes the first that UsableAdvertiseHost accepts, else asks the
 * callback. AdvertisePort keeps the request's own port when the request was made to the advertised
 * host, and otherwise falls back to the listen port. Both rest on SplitHostPort, and no state is
 * kept.
 */
#include "internal/adminui/advertise.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include "internal/adminui/adminui_internal.h"
#include "internal/base/strings.h"
#include "internal/lanaddr/lanaddr.h"

namespace korvalin::adminui {
namespace {

// For an IP address: whether it is private and neither loopback nor
// unspecified. None for anything that is no IP address.
std::optional<bool> PrivateIP(std::string_view host) {
  // inet_pton needs a terminated string, which a view does not promise.
  const std::string text(host);
  in_addr v4{};
  in6_addr v6{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) return lanaddr::PhoneIPv4(host);
  if (::inet_pton(AF_INET6, text.c_str(), &v6) != 1) return std::nullopt;
  if (IN6_IS_ADDR_V4MAPPED(&v6)) return lanaddr::PhoneIPv4(host);
  // The mask drops the lowest bit: fd00::1 gives 0xFC and passes, link-local fe80::1 gives 0xFE
  // and does not.
  return (v6.s6_addr[0] & 0xFE) == 0xFC;  // fc00::/7; excludes ::1 and ::
}

std::string_view TrimBrackets(std::string_view host) {
  while (!host.empty() && (host.front() == '[' || host.front() == ']')) host.remove_prefix(1);
  while (!host.empty() && (host.back() == '[' || host.back() == ']')) host.remove_suffix(1);
  return host;
}

}  // namespace

// The parts are views into `text`, which must outlive them. "[::1]:80" gives ::1 and 80; a bare
// "::1" is refused. The port may be empty or no number, which is left to ParsePort.
std::optional<HostPort> SplitHostPort(std::string_view text) {
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host;
  size_t open_from = 0, close_from = 0;  // where brackets may no longer appear
  if (text.starts_with('[')) {
    const size_t end = text.find(']');
    if (end == std::string_view::npos) return std::nullopt;
    // The port must follow the closing bracket directly.
    if (end + 1 == text.size() || text[end + 1] != ':' || end + 1 != colon) return std::nullopt;
    host = text.substr(1, end - 1);
    open_from = 1;
    close_from = end + 1;
  } else {
    host = text.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return std::nullopt;
  }
  if (text.find('[', open_from) != std::string_view::npos ||
      text.find(']', close_from) != std::string_view::npos) {
    return std::nullopt;
  }
  return HostPort{host, text.substr(colon + 1)};
}

base::Result<int> ParsePort(std::string_view text) {
  if (text.empty()) return base::Fail("empty port");
  int port = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return base::Fail("bad port");
    port = port * 10 + (c - '0');
    // Tested after each digit, so `port` stays at or below 655359 and long input cannot overflow.
    if (port > 65535) return base::Fail("bad port");
  }
  if (port < 1) return base::Fail("bad port");
  return port;
}

// ":8080" gives an empty host, which UsableAdvertiseHost later refuses.
std::optional<ListenAddress> SplitListen(std::string_view listen) {
  const std::string_view text = base::TrimSpace(listen);
  if (text.empty() || text.find(':') == std::string_view::npos) return std::nullopt;
  if (std::optional<HostPort> split = SplitHostPort(text)) {
    auto port = ParsePort(split->port);
    if (!port) return std::nullopt;
    return ListenAddress{std::string(split->host), *port};
  }
  if (!text.starts_with(':')) return std::nullopt;
  auto port = ParsePort(text.substr(1));
  if (!port) return std::nullopt;
  return ListenAddress{"", *port};
}

bool UsableAdvertiseHost(std::string_view host) {
  if (host.empty() || host.size() >= 254 || host.find_first_of(" /\t") != std::string_view::npos) {
    return false;
  }
  if (base::AsciiEqualFold(host, "localhost")) return false;
  // Anything that is no IP address, such as "nas.local", counts as usable.
  return PrivateIP(host).value_or(true);
}

std::string AdvertiseHost(std::string_view requested, std::string_view phone_listen,
                          const std::function<std::string()>& lan_address) {
  std::string_view host = base::TrimSpace(requested);
  // Without a port the split fails and the host stays whole, so "[fd00::1]" only loses its
  // brackets below.
  if (std::optional<HostPort> split = SplitHostPort(host)) host = split->host;
  host = TrimBrackets(host);
  if (UsableAdvertiseHost(host)) return std::string(host);
  if (std::optional<ListenAddress> listen = SplitListen(phone_listen);
      listen && UsableAdvertiseHost(listen->host)) {
    return listen->host;
  }
  return lan_address ? lan_address() : std::string();
}

int AdvertisePort(std::string_view request_host, bool tls, std::string_view advertised_host,
                  int phone_listen_port) {
  if (std::optional<HostPort> split = SplitHostPort(request_host)) {
    auto port = ParsePort(split->port);
    if (port && base::AsciiEqualFold(split->host, advertised_host)) return *port;
  }
  // No usable port in the request means the scheme's default.
  if (base::AsciiEqualFold(TrimBrackets(request_host), advertised_host)) return tls ? 443 : 80;
  return phone_listen_port;
}

}  // namespace korvalin::adminui
