#pragma once

// The connected-phone chip (whether a paired phone is talking to the daemon
// right now), its damping, and the one-line summary of face analysis.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "KorvalinCompanion/core/status_records.h"

namespace korvalin::companion::core {

// The windows both callers pass: a phone seen within 180 s is active, one
// seen within 600 s stale.
inline constexpr double kChipActiveWithinSeconds = 180;
inline constexpr double kChipStaleWithinSeconds = 600;

// What the chip shows. Equal when the case and, for active and stale, the
// label are equal.
struct ConnectedClientChipState {
  enum class Case {
    kActive,  // a phone within the active window
    kStale,   // none within the active window, one within the stale window
    kNone,    // none within the stale window
  };
  Case kind = Case::kNone;
  std::string label = {};  // empty for kNone

  static ConnectedClientChipState Active(std::string label) {
    return {Case::kActive, std::move(label)};
  }
  static ConnectedClientChipState Stale(std::string label) {
    return {Case::kStale, std::move(label)};
  }
  static ConnectedClientChipState None() { return {}; }

  bool operator==(const ConnectedClientChipState& other) const {
    return kind == other.kind && (kind == Case::kNone || label == other.label);
  }
};

// Damps an active chip's turn to stale: only `required_stale_hits` stale
// readings in a row turn a displayed active chip stale; an active or empty
// reading shows at once and resets the count. A plain value, compared field
// by field; its owner keeps it on one thread.
struct ConnectedClientChipHysteresis {
  ConnectedClientChipState displayed = {};  // the state last shown
  int64_t stale_hits = 0;                   // stale readings in a row
  int64_t required_stale_hits = 2;

  // Takes the newly computed state and returns the state to show.
  ConnectedClientChipState Update(const ConnectedClientChipState& state);

  bool operator==(const ConnectedClientChipHysteresis&) const = default;
};

// One phone's label: its trimmed name, or "手机" when blank, followed by
// " · iOS" or " · Android" when its platform says so in any case.
std::string DisplayLabel(const ConnectedClient& client);

// The label of a list of phones: "<n> 台 · iOS" (or Android) when the known
// platforms among them are all one, else "<n> 台"; n counts every phone.
std::string GroupChipLabel(std::span<const ConnectedClient> clients);

// The chip for the phones of GET /v1/clients at `now`. Aggregate mode (the
// toolbar) labels the newest window that has phones with its group label;
// single-client mode (a library) labels one phone by its own label unless two
// or more are active. A phone is within a window when its age is at most
// the window; one seen in the future counts as within.
ConnectedClientChipState ConnectedChipState(std::span<const ConnectedClient> clients,
                                            std::chrono::system_clock::time_point now,
                                            bool aggregate, double active_within_seconds,
                                            double stale_within_seconds);

// A phone of the administrator overview as the library chip reads it: the
// fields of the overview's client record, all but the name optional.
struct LibraryPhone {
  std::string name = {};
  std::optional<std::string> platform = {};
  std::optional<std::string> remote_addr = {};
  std::optional<int64_t> last_seen_at = {};  // Unix seconds
  std::optional<std::string> library_id = {};
};

// The chip of the library `library_id` at `now`: the phones bound to it, in
// single-client mode with the two standard windows. A phone without a time
// counts as seen at 1970, far outside both windows.
ConnectedClientChipState LibraryChipState(std::span<const LibraryPhone> clients,
                                          std::string_view library_id,
                                          std::chrono::system_clock::time_point now);

// The same for any list of overview client records with the fields of
// LibraryPhone.
template <typename AdminClientList>
ConnectedClientChipState LibraryChipState(const AdminClientList& clients,
                                          std::string_view library_id,
                                          std::chrono::system_clock::time_point now) {
  std::vector<LibraryPhone> phones;
  for (const auto& client : clients) {
    phones.push_back(
        {client.name, client.platform, client.remote_addr, client.last_seen_at, client.library_id});
  }
  return LibraryChipState(std::span<const LibraryPhone>(phones), library_id, now);
}

// The service settings' summary of face analysis, for example
// "人脸：识别中 3/10" or "人脸：已完成 10/10".
std::string FaceStatusLine(const FaceStatus& status);

}  // namespace korvalin::companion::core
