/*
 * Tests the defaults file and the store on top of it against real files in temporary directories.
 * Values go in as JSON text, and the tests then look at the file itself as well as at what a new
 * object reads back. A recurring point is what happens to existing content when a read or write
 * fails.
 */
#include "KorvalinCompanion/core/config_store.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "KorvalinCompanion/core/core_fixtures.h"
#include "internal/base/file.h"
#include "testing/temp_dir.h"

namespace korvalin::companion::core {
namespace {

using fixtures::EnvOf;
using fixtures::Mode;
using ::korvalin::fixtures::ScopedTempDir;

// A file that cannot be read gives "", which then fails a comparison with the expected text.
std::string Read(const std::string& path) { return base::ReadFile(path).value_or(""); }

// Creates the parent directories first because an output stream does not. The stream is a
// temporary, so the file is flushed and closed when the statement ends.
void Write(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

TEST(UserDefaultsTest, StandardFileIsInApplicationSupport) {
  EXPECT_EQ(UserDefaults::Standard(EnvOf({{"XDG_CONFIG_HOME", "/xdg"}})).Path(),
            "/xdg/com.korvalin.companion/defaults.json");
  EXPECT_EQ(UserDefaults::Standard(EnvOf({{"HOME", "/home/u"}})).Path(),
            "/home/u/.config/com.korvalin.companion/defaults.json");
  // With neither variable set the path is empty, and a write through such an object fails, as a
  // later test shows.
  EXPECT_EQ(UserDefaults::Standard(EnvOf({})).Path(), "");
}

TEST(UserDefaultsTest, ValuesSurviveAndOtherKeysAreKept) {
  ScopedTempDir dir("defaults");
  const std::string path = dir.File("com.korvalin.companion/defaults.json");
  UserDefaults defaults(path);

  // "b" is written before "a" and then replaced, to show that a write keeps the other key.
  ASSERT_TRUE(defaults.SetValue("b", R"({"x": [1, 2]})").has_value());
  ASSERT_TRUE(defaults.SetValue("a", R"("text")").has_value());
  ASSERT_TRUE(defaults.SetValue("b", "true").has_value());

  UserDefaults reopened(path);
  EXPECT_EQ(reopened.Value("a"), R"("text")");
  EXPECT_EQ(reopened.Value("b"), "true");
  EXPECT_EQ(reopened.Value("c"), std::nullopt);
  EXPECT_EQ(Mode(path), 0600u);
  EXPECT_EQ(Mode(dir.File("com.korvalin.companion")), 0700u);
  // The file is formatted anew: {"x": [1, 2]} is gone, "a" precedes "b" although it was written
  // later, and a newline ends the text.
  EXPECT_EQ(Read(path), "{\n  \"a\": \"text\",\n  \"b\": true\n}\n");
}

TEST(UserDefaultsTest, FailuresLeaveTheFileAlone) {
  ScopedTempDir dir("defaults");
  const std::string path = dir.File("d/defaults.json");
  Write(path, R"({"kept": 1})");

  EXPECT_FALSE(UserDefaults(path).SetValue("k", "not json").has_value());
  EXPECT_FALSE(UserDefaults("").SetValue("k", "1").has_value());
  EXPECT_EQ(UserDefaults("").Value("k"), std::nullopt);
  // A directory where the file should be: unreadable, so never overwritten.
  std::filesystem::create_directories(dir.File("e/defaults.json"));
  EXPECT_FALSE(UserDefaults(dir.File("e/defaults.json")).SetValue("k", "1").has_value());

  // The original spacing is still there, so the failed write did not even reformat the file.
  EXPECT_EQ(Read(path), R"({"kept": 1})");
}

// Unlike a path that cannot be read, a file that reads but does not parse is replaced by the next
// write.
TEST(UserDefaultsTest, UnparsableFileReadsEmptyAndIsStartedAfresh) {
  ScopedTempDir dir("defaults");
  const std::string path = dir.File("d/defaults.json");
  Write(path, "{broken");
  UserDefaults defaults(path);

  EXPECT_EQ(defaults.Value("k"), std::nullopt);
  ASSERT_TRUE(defaults.SetValue("k", "1").has_value());

  EXPECT_EQ(defaults.Value("k"), "1");
}

TEST(ConfigStoreTest, SaveThenLoad) {
  ScopedTempDir dir("store");
  ConfigStore store(UserDefaults(dir.File("d/defaults.json")));
  ConfigModel config;
  config.authorized_roots = {"/p"};
  config.directory_groups = {{.id = "ungrouped", .name = "未分组", .root_paths = {"/p"}}};
  config.port = 9000;
  config.backup_inbox = "/in";

  EXPECT_EQ(store.Load(), std::nullopt);
  ASSERT_TRUE(store.Save(config).has_value());

  // A second store on the same path shows that the value came from disk and not from memory.
  EXPECT_EQ(ConfigStore(UserDefaults(dir.File("d/defaults.json"))).Load(), config);
  const auto file = nlohmann::json::parse(Read(dir.File("d/defaults.json")));
  // The configuration is nested as an object, not as a quoted string; at("port") would throw on a
  // string.
  EXPECT_EQ(file.at("com.korvalin.companion.config").at("port"), 9000);
}

TEST(ConfigStoreTest, LoadReadsStoredValues) {
  ConfigModel defaults;
  struct Row {
    std::string name;
    std::string file;
    std::optional<ConfigModel> want;
  };
  // In the last row the stored value is the JSON string "{}", which is not decoded a second time.
  const std::vector<Row> rows = {
      {"an empty object: the default record", R"({"com.korvalin.companion.config": {}})", defaults},
      {"no configuration key", R"({"other": 1})", std::nullopt},
      {"a group without rootPaths",
       R"({"com.korvalin.companion.config": {"directoryGroups": [{"id": "g", "name": "n"}]}})",
       std::nullopt},
      {"a value that is not an object", R"({"com.korvalin.companion.config": "{}"})", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ScopedTempDir dir("store");
    Write(dir.File("defaults.json"), row.file);

    EXPECT_EQ(ConfigStore(UserDefaults(dir.File("defaults.json"))).Load(), row.want);
    // An undecodable value stays until the next save.
    EXPECT_EQ(Read(dir.File("defaults.json")), row.file);
  }
}

}  // namespace
}  // namespace korvalin::companion::core
