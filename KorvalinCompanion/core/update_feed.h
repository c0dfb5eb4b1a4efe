#pragma once

// The update feed the companion reads once per launch, the build numbers it
// compares, and the pure rule that decides whether a release is offered.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace korvalin::companion::core {

// One release named by the feed. Only `build` is compared; `version` is for
// display. `signature` (base64 Ed25519 over the archive) is read only where
// the application carries a public key.
struct CompanionRelease {
  std::string version;
  int64_t build = 0;
  std::string url;
  std::string sha256;
  std::optional<std::string> notes = std::nullopt;
  std::optional<bool> force = std::nullopt;
  std::optional<std::string> signature = std::nullopt;

  bool operator==(const CompanionRelease&) const = default;
};

struct CompanionFeed {
  std::optional<CompanionRelease> macos;
};

// Decodes the feed's JSON object. A missing or null "macos" is no release;
// unknown keys are ignored; a required key missing or any value of the wrong
// type fails the whole feed.
base::Result<CompanionFeed> DecodeCompanionFeed(std::string_view json);

enum class UpdateDecisionKind { kAvailable, kIncomparable, kUpToDate, kUnusable };

struct CompanionUpdateDecision {
  UpdateDecisionKind kind = UpdateDecisionKind::kUnusable;
  std::optional<CompanionRelease> release;  // only with kAvailable

  bool operator==(const CompanionUpdateDecision&) const = default;
};

// Offers a release only for a strictly higher build with an https address.
CompanionUpdateDecision DecideUpdate(int64_t current_build,
                                     const std::optional<CompanionRelease>& release);

// Whether `url` reads as a URL whose scheme, compared without regard to
// case, is https.
bool IsHttpsURL(std::string_view url);

// The keys of the bundle's Info.plist that the update code reads.
inline constexpr std::string_view kShortVersionKey = "CFBundleShortVersionString";
inline constexpr std::string_view kBuildKey = "CFBundleVersion";
inline constexpr std::string_view kFeedURLKey = "CompanionFeedURL";

// The text values of the top-level dictionary of an XML property list
// (<key>K</key><string>V</string>); values of other types are left out, so
// a lookup of them finds no text. A file that cannot be read gives an empty
// map.
std::map<std::string, std::string> ReadInfoPlistStrings(const std::string& path);

// The display version: the value when it is non-empty and not an unexpanded
// "$(" build-setting reference, else "".
std::string ShortVersionFrom(const std::optional<std::string>& value);

// The build number: a decimal integer with an optional sign and nothing
// else, within 64 bits; else 0.
int64_t BuildFrom(const std::optional<std::string>& value);

// The feed's address, only when it is an https URL.
std::optional<std::string> FeedURLFrom(const std::optional<std::string>& value);

// The menu's version line: "1.4.2（57）", the version alone without a usable
// build, "dev" without a version.
std::string VersionDisplayText(const std::string& version, int64_t build);

// The running bundle's Info.plist values (Contents/Info.plist of the bundle
// the program runs from; an empty map outside a bundle).
std::map<std::string, std::string> RunningInfoPlist();
std::string CurrentShortVersion();
int64_t CurrentBuild();
std::string VersionDisplayText();

}  // namespace korvalin::companion::core

namespace korvalin::companion::core {

// The flow's texts.
inline constexpr std::string_view kCheckFailedText = "检查失败，请稍后重试";
inline constexpr std::string_view kIncomparableText = "当前版本无法比较，不能判断有没有更新";
inline constexpr std::string_view kUpToDateText = "已是最新版本";
inline constexpr std::string_view kMoveAppText =
    "请把 Korvalin相册伴侣放到「应用程序」或可以写入的文件夹，再检查更新";
inline constexpr std::string_view kCorruptDownloadText = "下载已损坏，没有安装";
inline constexpr std::string_view kServiceStillRunningText = "照片服务还在运行，没有更换程序";
inline constexpr std::string_view kInstallButton = "下载并安装";
inline constexpr std::string_view kLaterButton = "稍后";
inline constexpr std::string_view kDownloadingText = "正在下载更新…";

// The offer's message: "发现新版本 " and the version.
std::string OfferMessageText(const CompanionRelease& release);
// The offer's informative text: the notes ("暂无更新说明" when absent or
// empty), a blank line and the fixed warning.
std::string OfferInformativeText(const CompanionRelease& release);
// "已下载 1.5 MB", or "已下载 1.5 MB / 3.0 MB" with a known size.
std::string DownloadProgressText(int64_t written, int64_t expected);

}  // namespace korvalin::companion::core
