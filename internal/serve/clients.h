#pragma once

// The phones that used the server recently, as the companion and the admin
// page show them. Kept in memory only: every daemon start begins empty.

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace korvalin::serve {

// How long a phone counts as seen after its last request.
inline constexpr std::chrono::seconds kClientWindow{600};

// When a request was seen: the wall time is published, the monotonic time
// decides ages and order, so a clock reset neither hides nor revives a phone.
struct ClientStamp {
  std::chrono::system_clock::time_point wall{};
  std::chrono::steady_clock::time_point mono{};
};

struct ClientPeer {
  std::string id{};        // at most 128 bytes
  std::string name{};      // at most 128 bytes
  std::string platform{};  // "ios", "android" or ""
  std::string remote_addr{};
  std::string library_id{};  // empty for the service token
  ClientStamp last_seen{};
};

// ClientRegistry maps a phone's client id to its latest request. Bounded: it
// never holds more than kMaxEntries phones (the least recently seen goes).
// Thread-safe.
class ClientRegistry {
 public:
  static constexpr size_t kMaxEntries = 1024;
  static constexpr size_t kMaxFieldBytes = 128;

  // Records one request. A blank id records nothing. Fields are trimmed and
  // cut to their byte limits; the platform is normalised.
  void Touch(std::string_view id, std::string_view name, std::string_view platform,
             std::string_view remote_addr, std::string_view library_id, ClientStamp now);

  // The phones seen within `window` before `now`, newest first. Older ones
  // are dropped from the registry for good.
  std::vector<ClientPeer> List(std::chrono::steady_clock::time_point now,
                               std::chrono::steady_clock::duration window);

 private:
  void PruneLocked(std::chrono::steady_clock::time_point now,
                   std::chrono::steady_clock::duration age);  // mu_ held
  void EvictOldestLocked(std::string_view keep);              // mu_ held

  // Looks a phone up by a view of its id.
  struct IDHash {
    using is_transparent = void;
    size_t operator()(std::string_view id) const { return std::hash<std::string_view>()(id); }
  };

  std::mutex mu_;
  std::unordered_map<std::string, ClientPeer, IDHash, std::equal_to<>> peers_;  // guarded by mu_
};

// A client id as the registry keys it: trimmed, cut to 128 bytes.
std::string NormalizeClientID(std::string_view id);
// "ios" or "android" whatever their case; anything else is "".
std::string NormalizePlatform(std::string_view platform);
// The host of "host:port" ("[::1]:5" gives "::1"); an address that does not
// split is only trimmed.
std::string StripPort(std::string_view address);

}  // namespace korvalin::serve
