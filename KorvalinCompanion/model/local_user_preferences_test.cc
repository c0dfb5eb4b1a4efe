/*
 * Checks how stored values, fallbacks and writes of the preferences behave against a real defaults
 * file. Each test has its own temporary configuration directory, so nothing stored in one reaches
 * the next. Values are seeded through `Standard()` before a preferences object is made, because it
 * reads them only at construction.
 */
#include "KorvalinCompanion/model/local_user_preferences.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "internal/base/file.h"
#include "testing/temp_dir.h"

namespace korvalin::companion::model {
namespace {

const LocalNames kNames{[] { return std::string("Kim's Computer"); },
                        [] { return std::string("Kim Lee"); }};

class LocalUserPreferencesTest : public ::testing::Test {
 protected:
  // The standard user defaults live in this test's own Application Support.
  void SetUp() override { ASSERT_EQ(::setenv("XDG_CONFIG_HOME", dir_.Path().c_str(), 1), 0); }

  core::UserDefaults Standard() const { return core::UserDefaults::Standard(); }

  // Parses the file on disk instead of asking the preferences object, so a value held only in
  // memory cannot pass for a written one. A failed read gives JSON null, on which `at` throws and
  // the test fails.
  nlohmann::json Stored() const {
    auto text = base::ReadFile(Standard().Path());
    return text ? nlohmann::json::parse(*text) : nlohmann::json();
  }

  korvalin::fixtures::ScopedTempDir dir_{"prefs"};
};

TEST_F(LocalUserPreferencesTest, FallbacksWhenNothingIsStored) {
  LocalUserPreferences prefs(Standard(), kNames);
  EXPECT_EQ(prefs.displayName(), "Kim's Computer");
  EXPECT_EQ(prefs.defaultBrowseMode(), "gallery");
  EXPECT_FALSE(prefs.welcomeDismissed());

  // An empty machine name counts as none, so the user's full name is taken next.
  LocalUserPreferences nameless(
      Standard(), {[] { return std::string(); }, [] { return std::string("Kim Lee"); }});
  EXPECT_EQ(nameless.displayName(), "Kim Lee");

  // The machine's own names: whatever they are, not the stored default.
  LocalUserPreferences system(Standard());
  EXPECT_EQ(system.defaultBrowseMode(), "gallery");
}

TEST_F(LocalUserPreferencesTest, StoredValuesWinEvenWhenEmpty) {
  // Values are passed as JSON text: this one is an empty string, which is stored and so must not
  // fall back to the machine's name.
  ASSERT_TRUE(Standard().SetValue(kDisplayNameKey, R"("")").has_value());
  ASSERT_TRUE(Standard().SetValue(kDefaultBrowseModeKey, R"("timeline")").has_value());
  ASSERT_TRUE(Standard().SetValue(kWelcomeDismissedKey, "true").has_value());
  LocalUserPreferences prefs(Standard(), kNames);
  EXPECT_EQ(prefs.displayName(), "");
  EXPECT_EQ(prefs.defaultBrowseMode(), "timeline");
  EXPECT_TRUE(prefs.welcomeDismissed());

  // A value of another kind is no stored text.
  ASSERT_TRUE(Standard().SetValue(kDisplayNameKey, "42").has_value());
  EXPECT_EQ(LocalUserPreferences(Standard(), kNames).displayName(), "Kim's Computer");
}

TEST_F(LocalUserPreferencesTest, WelcomeDismissedIsWrittenEveryTimeButNotifiesOnChange) {
  LocalUserPreferences prefs(Standard(), kNames);
  int changes = 0;
  QObject::connect(&prefs, &LocalUserPreferences::welcomeDismissedChanged, [&] { ++changes; });

  ASSERT_TRUE(prefs.setWelcomeDismissed(true).has_value());
  EXPECT_TRUE(prefs.welcomeDismissed());
  EXPECT_EQ(Stored().at(kWelcomeDismissedKey), true);

  // The second, equal assignment notifies nobody but writes again.
  ASSERT_TRUE(Standard().SetValue(kWelcomeDismissedKey, "false").has_value());
  // The object still holds true while the file now says false, so only a real write can bring true
  // back.
  ASSERT_TRUE(prefs.setWelcomeDismissed(true).has_value());
  EXPECT_EQ(Stored().at(kWelcomeDismissedKey), true);
  EXPECT_EQ(changes, 1);

  // Written atomically beside the other keys, private to the user.
  ASSERT_TRUE(Standard().SetValue("other", R"("kept")").has_value());
  ASSERT_TRUE(prefs.setWelcomeDismissed(false).has_value());
  EXPECT_EQ(changes, 2);
  EXPECT_EQ(Stored().at(kWelcomeDismissedKey), false);
  EXPECT_EQ(Stored().at("other"), "kept");
  struct stat st {};
  ASSERT_EQ(::stat(Standard().Path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A new object reads the file again, which shows that false outlasts the object that wrote it.
  EXPECT_EQ(LocalUserPreferences(Standard(), kNames).welcomeDismissed(), false);
}

}  // namespace
}  // namespace korvalin::companion::model
