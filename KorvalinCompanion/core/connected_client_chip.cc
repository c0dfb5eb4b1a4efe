/*
 * Turns lists of recently seen phones into the text and state of a status chip, and face analysis
 * counters into one line. LibraryChipState picks the phones of one library and hands them to
 * ConnectedChipState, which sorts them by time, applies the two windows and takes its text from
 * DisplayLabel or GroupChipLabel. The hysteresis is a separate step: its owner feeds it each
 * computed state and shows what it returns. Apart from that object's count and last state, nothing
 * is remembered between calls.
 */
#include "KorvalinCompanion/core/connected_client_chip.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "internal/base/strings.h"

namespace korvalin::companion::core {
namespace {

// "iOS" or "Android" for a platform the chip names, whatever its case.
std::optional<std::string_view> KnownPlatform(const std::optional<std::string>& platform) {
  if (!platform) return std::nullopt;
  const std::string lower = base::AsciiLower(*platform);
  // The returned views point at string literals, so they stay valid after the lowered copy is
  // gone.
  if (lower == "ios") return "iOS";
  if (lower == "android") return "Android";
  return std::nullopt;
}

// Seconds since the phone was last seen; negative when that lies ahead.
double AgeSeconds(const ConnectedClient& client, std::chrono::system_clock::time_point now) {
  // In floating point: a time from the daemon far from now must not overflow.
  const double now_seconds = std::chrono::duration<double>(now.time_since_epoch()).count();
  // Last seen at 1000 with now at 900 gives -100, which is below any positive window and so counts
  // as recent.
  return now_seconds - static_cast<double>(client.last_seen_at);
}

}  // namespace

ConnectedClientChipState ConnectedClientChipHysteresis::Update(
    const ConnectedClientChipState& state) {
  using Case = ConnectedClientChipState::Case;
  if (state.kind != Case::kStale) {
    stale_hits = 0;
    displayed = state;
    return displayed;
  }
  ++stale_hits;
  // With two hits required and an active chip shown, the first stale reading returns the old
  // active state and the second replaces it. A chip that is not active has nothing to hold back,
  // and a requirement of zero or less turns the damping off.
  if (required_stale_hits <= 0 || stale_hits >= required_stale_hits ||
      displayed.kind != Case::kActive) {
    displayed = state;
  }
  // An active chip keeps its old label until enough stale readings came.
  return displayed;
}

std::string DisplayLabel(const ConnectedClient& client) {
  std::string label(base::TrimSpace(client.name));
  if (label.empty()) label = "手机";
  if (const auto platform = KnownPlatform(client.platform)) {
    label += " · ";
    label += *platform;
  }
  return label;
}

std::string GroupChipLabel(std::span<const ConnectedClient> clients) {
  std::set<std::string_view> platforms;
  for (const ConnectedClient& client : clients) {
    if (const auto platform = KnownPlatform(client.platform)) platforms.insert(*platform);
  }
  // Unknown platforms add to the count but not to the set: two iOS phones and one without a
  // platform give "3 台 · iOS". With none known, or both, the platform is left out.
  if (platforms.size() == 1) return fmt::format("{} 台 · {}", clients.size(), *platforms.begin());
  return fmt::format("{} 台", clients.size());
}

ConnectedClientChipState ConnectedChipState(std::span<const ConnectedClient> clients,
                                            std::chrono::system_clock::time_point now,
                                            bool aggregate, double active_within_seconds,
                                            double stale_within_seconds) {
  std::vector<ConnectedClient> sorted(clients.begin(), clients.end());
  // A stable sort keeps phones with equal times in the caller's order, so the label does not jump
  // between them.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto& a, const auto& b) { return a.last_seen_at > b.last_seen_at; });
  // The windows overlap: a phone aged 100 s is within 180 and within 600. The stale list is only
  // built once the active one is empty.
  const auto within = [&](double window) {
    std::vector<ConnectedClient> out;
    for (const ConnectedClient& client : sorted) {
      if (AgeSeconds(client, now) <= window) out.push_back(client);
    }
    return out;
  };
  const std::vector<ConnectedClient> active = within(active_within_seconds);

  if (aggregate) {
    if (!active.empty()) return ConnectedClientChipState::Active(GroupChipLabel(active));
    const std::vector<ConnectedClient> stale = within(stale_within_seconds);
    if (!stale.empty()) return ConnectedClientChipState::Stale(GroupChipLabel(stale));
    return ConnectedClientChipState::None();
  }

  // Two phones aged 10 s and 100 s share a group label; with a single active phone the code below
  // names it.
  if (active.size() >= 2) return ConnectedClientChipState::Active(GroupChipLabel(active));
  if (sorted.empty()) return ConnectedClientChipState::None();
  // Looking at the newest is enough, since the others are at least as old. The reference is valid
  // as long as the local list lives.
  const ConnectedClient& newest = sorted.front();
  const double age = AgeSeconds(newest, now);
  if (age <= active_within_seconds) return ConnectedClientChipState::Active(DisplayLabel(newest));
  if (age <= stale_within_seconds) return ConnectedClientChipState::Stale(DisplayLabel(newest));
  return ConnectedClientChipState::None();
}

ConnectedClientChipState LibraryChipState(std::span<const LibraryPhone> clients,
                                          std::string_view library_id,
                                          std::chrono::system_clock::time_point now) {
  std::vector<ConnectedClient> bound;
  for (const LibraryPhone& phone : clients) {
    if (!phone.library_id || *phone.library_id != library_id) continue;
    const std::string remote = phone.remote_addr.value_or("");
    // The running index keeps ids apart when addresses are equal or missing: two such phones of
    // library L get "L#0#" and "L#1#".
    bound.push_back({
        .id = fmt::format("{}#{}#{}", library_id, bound.size(), remote),
        .name = phone.name,
        .platform = phone.platform,
        .remote_addr = remote,
        .last_seen_at = phone.last_seen_at.value_or(0),
    });
  }
  return ConnectedChipState(bound, now, /*aggregate=*/false, kChipActiveWithinSeconds,
                            kChipStaleWithinSeconds);
}

std::string FaceStatusLine(const FaceStatus& status) {
  if (!status.available) return "人脸引擎不可用（未捆绑模型或 ORT）";
  // Pending work counts as progress even when nothing runs: 4 pending, no phase and 3 of 10
  // analyzed give "人脸：待识别 3/10".
  if (status.running || status.pending > 0) {
    const std::string phase = status.phase.value_or("");
    // The default for a missing or unknown phase; a phase named below overrides it, whether or not
    // the engine is running.
    std::string_view label = status.running ? "识别中" : "待识别";
    if (phase == "clustering") {
      label = "分簇中";
    } else if (phase == "waiting") {
      label = "等待空闲";
    } else if (phase == "analyzing") {
      label = "识别中";
    }
    return fmt::format("人脸：{} {}/{}", label, status.analyzed, status.candidates);
  }
  // Reached only when idle with nothing pending; without it an empty library would read as
  // completed 0/0.
  if (status.candidates == 0) return "人脸：引擎就绪（尚无候选）";
  return fmt::format("人脸：已完成 {}/{}", status.analyzed, status.candidates);
}

}  // namespace korvalin::companion::core
