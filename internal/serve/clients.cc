#include "internal/serve/clients.h"

#include <algorithm>

#include "internal/base/strings.h"

namespace korvalin::serve {
namespace {

// Past this many phones, recording sweeps out those silent for a day.
constexpr size_t kSweepAbove = 64;
constexpr auto kSweepAge = std::chrono::hours(24);

// Cuts at a byte position: a cut inside a UTF-8 sequence leaves its first
// bytes, which the JSON writer shows as U+FFFD.
std::string Cut(std::string_view text) {
  return std::string(text.substr(0, ClientRegistry::kMaxFieldBytes));
}

}  // namespace

std::string NormalizeClientID(std::string_view id) { return Cut(base::TrimSpace(id)); }

std::string NormalizePlatform(std::string_view platform) {
  std::string lower;
  std::string_view text = base::TrimSpace(platform);
  for (size_t i = 0; i < text.size();) {
    base::DecodedRune r = base::DecodeRune(text, i);
    i += r.width;
    // U+0130 (dotted capital I) lower-cases to a plain "i", so "İOS" counts.
    if (r.rune == 0x130) {
      lower.push_back('i');
    } else if (r.rune < 0x80) {
      lower.push_back(base::AsciiLower(static_cast<char>(r.rune)));
    } else {
      return "";  // no other character can belong to "ios" or "android"
    }
  }
  if (lower == "ios" || lower == "android") return lower;
  return "";
}

std::string StripPort(std::string_view address) {
  // net.SplitHostPort's rules: "[host]:port" or "host:port" with a host free
  // of colons and brackets; the port may be empty.
  size_t colon = address.rfind(':');
  if (colon != std::string_view::npos) {
    if (address.starts_with('[')) {
      size_t end = address.find(']');
      if (end != std::string_view::npos && end + 1 == colon) {
        std::string_view host = address.substr(1, end - 1);
        if (host.find_first_of("[]") == std::string_view::npos &&
            address.substr(colon).find_first_of("[]") == std::string_view::npos) {
          return std::string(host);
        }
      }
    } else {
      std::string_view host = address.substr(0, colon);
      if (host.find_first_of(":[]") == std::string_view::npos &&
          address.substr(colon).find_first_of("[]") == std::string_view::npos) {
        return std::string(host);
      }
    }
  }
  return std::string(base::TrimSpace(address));
}

void ClientRegistry::Touch(std::string_view id, std::string_view name, std::string_view platform,
                           std::string_view remote_addr, std::string_view library_id,
                           ClientStamp now) {
  // Phones name themselves on every request: a phone seen before has its
  // entry updated in place, with no text made for it.
  const std::string_view key = base::TrimSpace(id).substr(0, kMaxFieldBytes);
  if (key.empty()) return;
  std::string_view shown_name = base::TrimSpace(name);
  if (shown_name.empty()) shown_name = "手机";
  shown_name = shown_name.substr(0, kMaxFieldBytes);
  std::string shown_platform = NormalizePlatform(platform);
  std::string address = StripPort(remote_addr);
  const std::string_view library = base::TrimSpace(library_id);

  std::lock_guard lock(mu_);
  if (auto it = peers_.find(key); it != peers_.end()) {
    ClientPeer& peer = it->second;
    peer.name.assign(shown_name);
    peer.platform = std::move(shown_platform);
    peer.remote_addr = std::move(address);
    peer.library_id.assign(library);
    peer.last_seen = now;
  } else {
    peers_.emplace(std::string(key), ClientPeer{
                                         .id = std::string(key),
                                         .name = std::string(shown_name),
                                         .platform = std::move(shown_platform),
                                         .remote_addr = std::move(address),
                                         .library_id = std::string(library),
                                         .last_seen = now,
                                     });
  }
  if (peers_.size() > kSweepAbove) PruneLocked(now.mono, kSweepAge);
  while (peers_.size() > kMaxEntries) EvictOldestLocked(key);
}

std::vector<ClientPeer> ClientRegistry::List(std::chrono::steady_clock::time_point now,
                                             std::chrono::steady_clock::duration window) {
  std::vector<ClientPeer> peers;
  {
    std::lock_guard lock(mu_);
    PruneLocked(now, window);
    peers.reserve(peers_.size());
    for (const auto& [id, peer] : peers_) peers.push_back(peer);
  }
  std::sort(peers.begin(), peers.end(), [](const ClientPeer& a, const ClientPeer& b) {
    if (a.last_seen.mono != b.last_seen.mono) return a.last_seen.mono > b.last_seen.mono;
    return a.id < b.id;
  });
  return peers;
}

void ClientRegistry::PruneLocked(std::chrono::steady_clock::time_point now,
                                 std::chrono::steady_clock::duration age) {
  std::erase_if(peers_, [&](const auto& entry) { return now - entry.second.last_seen.mono > age; });
}

void ClientRegistry::EvictOldestLocked(std::string_view keep) {
  auto oldest = peers_.end();
  for (auto it = peers_.begin(); it != peers_.end(); ++it) {
    if (it->first == keep) continue;
    if (oldest == peers_.end() || it->second.last_seen.mono < oldest->second.last_seen.mono) {
      oldest = it;
    }
  }
  if (oldest != peers_.end()) peers_.erase(oldest);
}

}  // namespace korvalin::serve
