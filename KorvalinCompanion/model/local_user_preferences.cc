/*
 * Reads the companion's per-user settings once, at construction, and keeps them as fields. Each
 * setting is stored as JSON text; text that does not parse or has an unexpected type counts as
 * absent and gives way to a default. A missing display name falls back to the machine's pretty
 * name, then its host name, then the account's full name. The dismissed welcome can be changed
 * later, and that change goes to the standard defaults.
 */
#include "KorvalinCompanion/model/local_user_preferences.h"

#include <pwd.h>
#include <unistd.h>

#include <optional>
#include <vector>

#include "internal/base/file.h"
#include "internal/base/json_read.h"
#include "internal/base/strings.h"

namespace korvalin::companion::model {
namespace {

constexpr std::string_view kDefaultBrowseMode = "gallery";

// A string has to be stored with its JSON quotes: "grid" in quotes is read, while the bare word
// fails to parse and counts as absent.
std::optional<base::JSON> Stored(const core::UserDefaults& defaults, std::string_view key) {
  std::optional<std::string> text = defaults.Value(key);
  if (!text) return std::nullopt;
  base::Result<base::JSON> value = base::ParseJSON(*text);
  if (!value) return std::nullopt;
  return std::move(*value);
}

// A stored string; anything else counts as nothing stored.
std::optional<std::string> StoredString(const core::UserDefaults& defaults, std::string_view key) {
  std::optional<base::JSON> value = Stored(defaults, key);
  std::optional<std::string> text;
  if (!value || !base::ReadJSON(*value, text, {"string"})) return std::nullopt;
  return text;
}

// A stored flag: a Boolean, or a number other than zero; false otherwise.
bool StoredBool(const core::UserDefaults& defaults, std::string_view key) {
  std::optional<base::JSON> value = Stored(defaults, key);
  if (!value) return false;
  std::optional<bool> flag;
  // The Boolean reading goes first and the number is the second try, so true and 1 give true,
  // while 0 and the string "true" give false.
  if (base::ReadJSON(*value, flag, {"bool"})) return flag.value_or(false);
  std::optional<double> number;
  if (base::ReadJSON(*value, number, {"float64"})) return number.value_or(0) != 0;
  return false;
}

std::string PrettyHostName() {
  auto text = base::ReadFile("/etc/machine-info");
  if (!text) return "";
  std::string_view rest = *text;
  while (!rest.empty()) {
    // On a last line without a newline this is npos: substr then takes all that remains, and rest
    // becomes empty, which ends the loop.
    const size_t end = rest.find('\n');
    std::string_view line = base::TrimSpace(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (!line.starts_with("PRETTY_HOSTNAME=")) continue;
    line.remove_prefix(sizeof("PRETTY_HOSTNAME=") - 1);
    // The length check keeps a lone quote from matching itself as both ends.
    if (line.size() >= 2 && (line.front() == '"' || line.front() == '\'') &&
        line.back() == line.front()) {
      line = line.substr(1, line.size() - 2);
    }
    return std::string(line);
  }
  return "";
}

std::string ComputerName() {
  if (std::string pretty = PrettyHostName(); !pretty.empty()) return pretty;
  // Zeroed and passed one byte short, so the name stays terminated even if it is cut.
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) != 0) return "";
  return host;
}

std::string UserFullName() {
  // The strings of the entry point into this buffer, so the name is copied out before returning.
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
      found == nullptr || found->pw_gecos == nullptr) {
    return "";
  }
  // The first field of the comment is the full name.
  std::string_view gecos = found->pw_gecos;
  // "Ann Lee,Room 4" gives "Ann Lee"; without a comma the whole text is used.
  return std::string(base::TrimSpace(gecos.substr(0, gecos.find(','))));
}

}  // namespace

LocalNames LocalNames::System() { return LocalNames{ComputerName, UserFullName}; }

LocalUserPreferences::LocalUserPreferences(const core::UserDefaults& defaults,
                                           const LocalNames& names, QObject* parent)
    : QObject(parent) {
  // Worked out even when a name is stored, as the system's own lookup is.
  std::string fallback = names.computer_name ? names.computer_name() : "";
  if (fallback.empty() && names.user_full_name) fallback = names.user_full_name();
  // A stored empty string counts as a name and suppresses the fallback.
  display_name_ = StoredString(defaults, kDisplayNameKey).value_or(fallback);
  default_browse_mode_ =
      StoredString(defaults, kDefaultBrowseModeKey).value_or(std::string(kDefaultBrowseMode));
  welcome_dismissed_ = StoredBool(defaults, kWelcomeDismissedKey);
}

// Listeners hear of the change before it is written, so a failed write reaches the caller alone
// and the new value stays. An equal value is written again but not announced.
base::Result<void> LocalUserPreferences::setWelcomeDismissed(bool dismissed) {
  if (welcome_dismissed_ != dismissed) {
    welcome_dismissed_ = dismissed;
    emit welcomeDismissedChanged();
  }
  return core::UserDefaults::Standard().SetValue(kWelcomeDismissedKey,
                                                 dismissed ? "true" : "false");
}

}  // namespace korvalin::companion::model
