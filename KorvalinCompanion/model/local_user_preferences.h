#pragma once

// Three small per-user settings of the companion on this machine, kept in
// its user defaults: a display name, a default browse mode and whether the
// owner has dismissed the welcome card.

#include <QObject>
#include <functional>
#include <string>
#include <string_view>

#include "KorvalinCompanion/core/user_defaults.h"
#include "internal/base/error.h"

namespace korvalin::companion::model {

inline constexpr std::string_view kDisplayNameKey = "com.korvalin.companion.localDisplayName";
inline constexpr std::string_view kDefaultBrowseModeKey =
    "com.korvalin.companion.defaultBrowseMode";
inline constexpr std::string_view kWelcomeDismissedKey = "com.korvalin.companion.welcomeDismissed";

// Where the display name comes from when none is stored.
struct LocalNames {
  // The machine's name for people: the pretty host name of
  // /etc/machine-info, else the host name; "" when there is none.
  std::function<std::string()> computer_name;
  // The user's full name from the user database; "" when there is none.
  std::function<std::string()> user_full_name;

  static LocalNames System();
};

// LocalUserPreferences reads its three values once, when it is made. Only
// `welcomeDismissed` is ever written: to the standard user defaults (the one
// store the application makes it with), on every assignment, while observers
// hear of it only when the value changes. Main thread only.
class LocalUserPreferences : public QObject {
  Q_OBJECT

 public:
  explicit LocalUserPreferences(const core::UserDefaults& defaults,
                                const LocalNames& names = LocalNames::System(),
                                QObject* parent = nullptr);

  const std::string& displayName() const { return display_name_; }
  const std::string& defaultBrowseMode() const { return default_browse_mode_; }
  bool welcomeDismissed() const { return welcome_dismissed_; }

  // Takes `dismissed` at once; the result is that of the write.
  base::Result<void> setWelcomeDismissed(bool dismissed);

 signals:
  void welcomeDismissedChanged();

 private:
  std::string display_name_;
  std::string default_browse_mode_;
  bool welcome_dismissed_ = false;
};

}  // namespace korvalin::companion::model
