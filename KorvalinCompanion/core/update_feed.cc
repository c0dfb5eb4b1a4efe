/*
 * Decodes the update feed, decides whether its release is offered, reads the running bundle's
 * version values and builds the texts shown to the user. Feed bytes pass through
 * DecodeCompanionFeed and DecodeRelease, which check shape only; DecideUpdate then judges the
 * values. On the other side, the program's own path leads RunningInfoPlist to the property list,
 * whose text values go through Lookup to ShortVersionFrom and BuildFrom. Nothing is cached, so
 * each question about the running version reads the file again.
 */
#include "KorvalinCompanion/core/update_feed.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cctype>
#include <charconv>
#include <climits>

#include "internal/base/file.h"
#include "internal/base/json_read.h"

namespace korvalin::companion::core {
namespace {

using base::JSON;

std::string Lower(std::string_view text) {
  std::string out(text);
  // std::tolower is undefined for negative values other than EOF, so the character goes through
  // unsigned char first.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// A required text or integer field of a release: present and of its type.
base::Result<CompanionRelease> DecodeRelease(const JSON& value) {
  if (!value.is_object()) {
    return std::unexpected(base::JSONTypeError(value, {"CompanionRelease", "macos"}));
  }
  // Checked before the fields are read, so that a missing or null key gets an error naming it.
  // Only presence counts here: an empty version passes and is refused later by DecideUpdate.
  for (const char* key : {"version", "build", "url", "sha256"}) {
    auto it = value.find(key);
    if (it == value.end() || it->is_null()) {
      return base::Failf("json: missing required key \"{}\" in CompanionRelease", key);
    }
  }
  CompanionRelease release;
  // The optional fields are read into plain locals and copied to the release only when their key
  // is present and not null. This keeps absent notes (nullopt) apart from notes given as empty
  // text.
  std::string notes;
  std::string signature;
  bool force = false;
  const base::JSONField fields[] = {
      {"version", &release.version}, {"build", &release.build}, {"url", &release.url},
      {"sha256", &release.sha256},   {"notes", &notes},         {"force", &force},
      {"signature", &signature},
  };
  TRY(base::ReadJSONObject(value, fields, {"CompanionRelease"}));
  auto present = [&](const char* key) {
    auto it = value.find(key);
    return it != value.end() && !it->is_null();
  };
  if (present("notes")) release.notes = notes;
  if (present("force")) release.force = force;
  if (present("signature")) release.signature = signature;
  return release;
}

std::string DecodeEntities(std::string_view text) {
  static constexpr std::pair<std::string_view, char> kEntities[] = {
      {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
  std::string out;
  // The loop body moves the index, by a whole entity or by one character. Replaced text is not
  // looked at again, so "&amp;lt;" gives "&lt;" and not "<": the first five characters become "&",
  // then "lt;" is copied.
  for (size_t i = 0; i < text.size();) {
    bool replaced = false;
    if (text[i] == '&') {
      for (const auto& [entity, c] : kEntities) {
        // substr stops at the end of the text, so an entity that is cut off simply does not match.
        if (text.substr(i, entity.size()) == entity) {
          out += c;
          i += entity.size();
          replaced = true;
          break;
        }
      }
    }
    // Ordinary characters come through here, and so does the "&" of an entity that is not in the
    // table, which therefore stays as written.
    if (!replaced) out += text[i++];
  }
  return out;
}

// Returns a copy, so the result stays valid when the map is a temporary, as in CurrentShortVersion
// and CurrentBuild.
std::optional<std::string> Lookup(const std::map<std::string, std::string>& plist,
                                  std::string_view key) {
  auto it = plist.find(std::string(key));
  if (it == plist.end()) return std::nullopt;
  return it->second;
}

}  // namespace

base::Result<CompanionFeed> DecodeCompanionFeed(std::string_view json) {
  JSON value = TRY(base::ParseJSON(json));
  if (!value.is_object()) return std::unexpected(base::JSONTypeError(value, {"CompanionFeed"}));
  CompanionFeed feed;
  auto it = value.find("macos");
  if (it != value.end() && !it->is_null()) feed.macos = TRY(DecodeRelease(*it));
  return feed;
}

bool IsHttpsURL(std::string_view url) {
  // A URL's text has no blanks or control characters; its scheme is a letter
  // followed by letters, digits, "+", "-" or ".", then ":".
  for (unsigned char c : url) {
    // With unsigned bytes, UTF-8 text from 0x80 up passes; as negative chars those bytes would
    // compare as below 0x20.
    if (c <= 0x20 || c == 0x7f) return false;
  }
  const size_t colon = url.find(':');
  // Refusing a colon at index 0 also guarantees that scheme[0] exists below.
  if (colon == std::string_view::npos || colon == 0) return false;
  const std::string_view scheme = url.substr(0, colon);
  if (!std::isalpha(static_cast<unsigned char>(scheme[0]))) return false;
  for (char c : scheme) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') {
      return false;
    }
  }
  return Lower(scheme) == "https";
}

CompanionUpdateDecision DecideUpdate(int64_t current_build,
                                     const std::optional<CompanionRelease>& release) {
  // Comes first, so an unknown running build gives kIncomparable even when the feed has no
  // release.
  if (current_build < 1) return {UpdateDecisionKind::kIncomparable, std::nullopt};
  if (!release || release->build < 1 || release->version.empty()) {
    return {UpdateDecisionKind::kUnusable, std::nullopt};
  }
  // Comes before the builds are compared, so a release with an unfit address is kUnusable even if
  // its build is not higher.
  if (!IsHttpsURL(release->url)) return {UpdateDecisionKind::kUnusable, std::nullopt};
  if (current_build < release->build) return {UpdateDecisionKind::kAvailable, release};
  return {UpdateDecisionKind::kUpToDate, std::nullopt};
}

std::map<std::string, std::string> ReadInfoPlistStrings(const std::string& path) {
  std::map<std::string, std::string> out;
  auto text = base::ReadFile(path);
  if (!text) return out;
  const std::string_view doc = *text;
  // Only the top-level dictionary: nested dictionaries and arrays are
  // skipped by tracking depth.
  size_t pos = doc.find("<dict>");
  if (pos == std::string_view::npos) return out;
  pos += 6;
  // Depth counts the containers open below the top-level dictionary, so 0 means its own keys.
  int depth = 0;
  while (pos < doc.size()) {
    const size_t open = doc.find('<', pos);
    if (open == std::string_view::npos) break;
    const size_t close = doc.find('>', open);
    if (close == std::string_view::npos) break;
    const std::string_view tag = doc.substr(open + 1, close - open - 1);
    pos = close + 1;
    // Tags are compared whole, so a self-closing one such as "<dict/>" or "<true/>" matches no
    // branch and leaves the depth alone.
    if (tag == "dict" || tag == "array") {
      ++depth;
    } else if (tag == "/dict" || tag == "/array") {
      // A closing tag at depth 0 ends the top-level dictionary, and what follows it is not read.
      if (depth == 0) break;
      --depth;
    } else if (tag == "key" && depth == 0) {
      const size_t key_end = doc.find("</key>", pos);
      if (key_end == std::string_view::npos) break;
      const std::string key = DecodeEntities(doc.substr(pos, key_end - pos));
      pos = key_end + 6;
      const size_t next = doc.find('<', pos);
      if (next == std::string_view::npos) break;
      if (doc.substr(next, 8) == "<string>") {
        const size_t value_end = doc.find("</string>", next);
        if (value_end == std::string_view::npos) break;
        out[key] = DecodeEntities(doc.substr(next + 8, value_end - next - 8));
        pos = value_end + 9;
      } else {
        // A repeated key follows its last occurrence, so a value that is not text removes an
        // earlier text. The position stays on the value's tag, which lets the loop see a "<dict>",
        // raise the depth and pass over the keys inside.
        out.erase(key);
        pos = next;
      }
    }
  }
  return out;
}

std::string ShortVersionFrom(const std::optional<std::string>& value) {
  if (!value || value->empty() || value->starts_with("$(")) return "";
  return *value;
}

int64_t BuildFrom(const std::optional<std::string>& value) {
  if (!value || value->empty()) return 0;
  std::string_view text = *value;
  bool negative = false;
  if (text[0] == '+' || text[0] == '-') {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return 0;
  // Also refuses a second sign: "+-5" has lost its "+" by now, and the "-" is not a digit.
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
  }
  // Parse with the sign so that the 64-bit minimum is in range.
  const std::string signed_text = fmt::format("{}{}", negative ? "-" : "", text);
  int64_t build = 0;
  auto [end, ec] =
      std::from_chars(signed_text.data(), signed_text.data() + signed_text.size(), build);
  // A number beyond 64 bits, such as 9223372036854775808, gives an error code here and becomes 0,
  // which DecideUpdate treats as an unknown build.
  if (ec != std::errc() || end != signed_text.data() + signed_text.size()) return 0;
  return build;
}

std::optional<std::string> FeedURLFrom(const std::optional<std::string>& value) {
  if (!value || !IsHttpsURL(*value)) return std::nullopt;
  return value;
}

std::string VersionDisplayText(const std::string& version, int64_t build) {
  if (version.empty()) return "dev";
  if (build < 1) return version;
  return version + "（" + std::to_string(build) + "）";
}

std::map<std::string, std::string> RunningInfoPlist() {
  char buf[PATH_MAX];
  // readlink writes no terminating zero, so the string below is built from the returned length.
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  std::string exe(buf, static_cast<size_t>(n));
  // <bundle>/Contents/MacOS/<program>
  const size_t macos = exe.rfind("/Contents/MacOS/");
  // The search took the last match, so for a bundle nested inside another bundle's MacOS folder
  // the inner one is used.
  if (macos == std::string::npos) return {};
  return ReadInfoPlistStrings(exe.substr(0, macos) + "/Contents/Info.plist");
}

std::string CurrentShortVersion() {
  return ShortVersionFrom(Lookup(RunningInfoPlist(), kShortVersionKey));
}

int64_t CurrentBuild() { return BuildFrom(Lookup(RunningInfoPlist(), kBuildKey)); }

std::string VersionDisplayText() {
  // One read serves both values, so the version and build shown come from the same state of the
  // file.
  const auto plist = RunningInfoPlist();
  return VersionDisplayText(ShortVersionFrom(Lookup(plist, kShortVersionKey)),
                            BuildFrom(Lookup(plist, kBuildKey)));
}

}  // namespace korvalin::companion::core

namespace korvalin::companion::core {

std::string OfferMessageText(const CompanionRelease& release) {
  return "发现新版本 " + release.version;
}

std::string OfferInformativeText(const CompanionRelease& release) {
  const std::string notes =
      release.notes && !release.notes->empty() ? *release.notes : "暂无更新说明";
  return notes +
         "\n\n安装会暂停这台电脑上的照片服务。进行中的整理会停下来；还没做完的删除需要之后再试。"
         "照片和已配对的手机会保留。";
}

std::string DownloadProgressText(int64_t written, int64_t expected) {
  constexpr double kMiB = 1048576.0;
  // A size below 1 means it is not known, so no total is shown. 1572864 bytes divided by 1048576
  // print as 1.5.
  if (expected < 1) return fmt::format("已下载 {:.1f} MB", static_cast<double>(written) / kMiB);
  return fmt::format("已下载 {:.1f} MB / {:.1f} MB", static_cast<double>(written) / kMiB,
                     static_cast<double>(expected) / kMiB);
}

}  // namespace korvalin::companion::core
