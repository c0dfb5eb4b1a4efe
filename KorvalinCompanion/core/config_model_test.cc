/*
 * Checks the configuration record through its public calls: building and validating it, keeping
 * authorized_roots in step with directory_groups, and turning it into JSON and back. Small
 * builders make a record that differs from the default in a few fields, and table tests run many
 * such records through one call. The folder tests share one rule: the groups are the source, and
 * authorized_roots is rebuilt from them, trimmed and without repeats. The JSON tests fix the exact
 * text written and which input is filled with defaults or refused.
 */
#include "KorvalinCompanion/core/config_model.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace korvalin::companion::core {

// Readable failures.
void PrintTo(const DirectoryGroup& group, std::ostream* os) {
  *os << group.id << " (" << group.name << "):";
  // Brackets make blanks visible: a stored "/x " prints as [/x ] and can be told from [/x].
  for (const std::string& path : group.root_paths) *os << " [" << path << "]";
}

namespace {

using Paths = std::vector<std::string>;
using Case = ConfigValidationError::Case;

// Leaves the port at its valid default, so Validate can only object to the backup pair. An absent
// value and a blank one are passed differently, nullopt and " ", because the tests cover both.
ConfigModel WithBackup(std::optional<std::string> inbox, std::optional<std::string> user) {
  ConfigModel config;
  config.backup_inbox = std::move(inbox);
  config.backup_user = std::move(user);
  return config;
}

// Takes 64 bits so that a test can hold values no real port has, such as -8765 and 65536.
ConfigModel WithPort(int64_t port) {
  ConfigModel config;
  config.port = port;
  return config;
}

// The id is copied into the first field, not moved, because the name is built from it afterwards;
// initializers run in field order, and a moved-from id could leave the name without it.
DirectoryGroup Group(std::string id, Paths paths) {
  return {.id = id, .name = "name of " + id, .root_paths = std::move(paths)};
}

// Expected value for the group the model makes by itself. The create, add and remove tests compare
// against it, so its id and name must stay equal to what the model uses.
DirectoryGroup DefaultGroup(Paths paths) {
  return {.id = "ungrouped", .name = "未分组", .root_paths = std::move(paths)};
}

// Several rules can be broken at once, but one error comes back. The rows fix the order: the port,
// then an inbox or user without the other, then the characters and length of the user name.
TEST(ConfigModelTest, ValidateReportsTheFirstBrokenRule) {
  struct Row {
    std::string name;
    ConfigModel config;
    std::optional<ConfigValidationError> want;  // nullopt: valid
    // Checked against both the description and the message of the converted error, which must
    // agree. Valid rows leave it empty because it is not read for them.
    std::string want_description;
  };
  // One text serves every refused name because the message does not repeat the name; the error's
  // backup_user field shows which one was refused.
  const std::string user_rule = "备份用户名仅允许字母、数字、. _ -，最长 64";
  const std::string needs_both = "启用备份时须同时设置收件目录与用户名";
  // The rows sit on both sides of each limit: ports 1 and 65535 pass, 0 and 65536 fail; 64 letters
  // pass, 65 fail. Trimming comes before the rules, so a blank plus 65 letters is reported as the
  // 65 letters alone, and " al ice " as "al ice". The name ".." fails although a dot is an allowed
  // character, since below an inbox it would mean the parent directory.
  const std::vector<Row> rows = {
      {"default", ConfigModel{}, std::nullopt, ""},
      {"port 0", WithPort(0), ConfigValidationError{.kind = Case::kInvalidPort, .port = 0},
       "端口无效：0"},
      {"port 65536", WithPort(65536),
       ConfigValidationError{.kind = Case::kInvalidPort, .port = 65536}, "端口无效：65536"},
      {"negative port", WithPort(-8765),
       ConfigValidationError{.kind = Case::kInvalidPort, .port = -8765}, "端口无效：-8765"},
      {"port 1", WithPort(1), std::nullopt, ""},
      {"port 65535", WithPort(65535), std::nullopt, ""},
      {"the port comes first",
       [] {
         // Breaks two rules, port 0 and an inbox without a user, to show that only the port is
         // reported.
         ConfigModel config = WithBackup("/inbox", std::nullopt);
         config.port = 0;
         return config;
       }(),
       ConfigValidationError{.kind = Case::kInvalidPort, .port = 0}, "端口无效：0"},
      {"padded inbox, no user", WithBackup("  /inbox \n", std::nullopt),
       ConfigValidationError{.kind = Case::kBackupNeedsBoth}, needs_both},
      {"no inbox, a user", WithBackup(std::nullopt, "alice"),
       ConfigValidationError{.kind = Case::kBackupNeedsBoth}, needs_both},
      {"inbox and blank user", WithBackup("/inbox", " \t"),
       ConfigValidationError{.kind = Case::kBackupNeedsBoth}, needs_both},
      {"both blank: no backup", WithBackup(" ", "\n"), std::nullopt, ""},
      {"allowed user with blanks around", WithBackup("/inbox", "  Al.ice_2-b \n"), std::nullopt,
       ""},
      {"64 characters", WithBackup("/inbox", std::string(64, 'a')), std::nullopt, ""},
      {"65 characters", WithBackup("/inbox", " " + std::string(65, 'a')),
       ConfigValidationError{.kind = Case::kInvalidBackupUser, .backup_user = std::string(65, 'a')},
       user_rule},
      {"inner blank", WithBackup("/inbox", " al ice "),
       ConfigValidationError{.kind = Case::kInvalidBackupUser, .backup_user = "al ice"}, user_rule},
      {"non-ASCII letter", WithBackup("/inbox", "alicé"),
       ConfigValidationError{.kind = Case::kInvalidBackupUser, .backup_user = "alicé"}, user_rule},
      {"slash", WithBackup("/inbox", "a/b"),
       ConfigValidationError{.kind = Case::kInvalidBackupUser, .backup_user = "a/b"}, user_rule},
      {"the inbox's parent", WithBackup("/inbox", ".."),
       ConfigValidationError{.kind = Case::kInvalidBackupUser, .backup_user = ".."}, user_rule},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);

    auto got = row.config.Validate();

    // The streamed text is evaluated only when the expectation fails, so error() is not called on
    // a valid result.
    if (!row.want) {
      EXPECT_TRUE(got.has_value()) << got.error().Description();
      continue;
    }
    // Stops the whole test, not just this row, because the lines below read an error that would
    // not exist.
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), *row.want);
    EXPECT_EQ(got.error().Description(), row.want_description);
    EXPECT_EQ(got.error().ToError().Message(), row.want_description);
  }
}

// Errors are built directly instead of through Validate, so port 9, a valid number, serves as well
// as any. After conversion to the general error type, callers must still be able to tell the kinds
// apart with base::Is.
TEST(ConfigModelTest, ValidationErrorsKeepTheirIdentityAsErrors) {
  const base::Error port = ConfigValidationError{.kind = Case::kInvalidPort, .port = 9}.ToError();
  const base::Error user =
      ConfigValidationError{.kind = Case::kInvalidBackupUser, .backup_user = "x y"}.ToError();
  const base::Error both = ConfigValidationError{.kind = Case::kBackupNeedsBoth}.ToError();

  EXPECT_TRUE(base::Is(port, ErrInvalidPort));
  EXPECT_FALSE(base::Is(port, ErrBackupNeedsBoth));
  EXPECT_TRUE(base::Is(user, ErrInvalidBackupUser));
  EXPECT_TRUE(base::Is(both, ErrBackupNeedsBoth));
  // Equality covers the carried port and not only the kind. The outer parentheses keep the macro
  // from splitting its arguments at the commas inside the braces.
  EXPECT_NE((ConfigValidationError{.kind = Case::kInvalidPort, .port = 0}),
            (ConfigValidationError{.kind = Case::kInvalidPort, .port = 1}));
}

// Blank counts as absent, as it does in Validate: a user of " " gives false, while " a " still
// gives true.
TEST(ConfigModelTest, HasBackupTargetNeedsBothNonBlank) {
  EXPECT_TRUE(WithBackup("/inbox", "alice").HasBackupTarget());
  EXPECT_TRUE(WithBackup(" /inbox ", " a ").HasBackupTarget());
  EXPECT_FALSE(WithBackup("/inbox", " ").HasBackupTarget());
  EXPECT_FALSE(WithBackup(std::nullopt, "alice").HasBackupTarget());
  EXPECT_FALSE(WithBackup("/inbox", std::nullopt).HasBackupTarget());
}

// Shows the direction of the derivation: whatever authorized_roots held before is discarded, so
// "/stale", which no group lists, disappears.
TEST(ConfigModelTest, NormalizeRebuildsRootsFromGroupsAndLeavesGroupsAlone) {
  ConfigModel config;
  config.authorized_roots = {"/stale"};
  // Read in group order, " /x\t" gives "/x" and "/y" follows; the second group's "/x" and "/y "
  // are repeats after trimming and "" is dropped, so only "/z" is added. The result is /x, /y, /z,
  // while the groups keep their blanks and repeats.
  config.directory_groups = {Group("a", {" /x\t", "/y"}), Group("b", {"/x", "", "/z", "/y "})};
  const auto groups_before = config.directory_groups;

  config.NormalizeDirectoryGroups();

  EXPECT_EQ(config.authorized_roots, (Paths{"/x", "/y", "/z"}));
  EXPECT_EQ(config.directory_groups, groups_before);

  // Without groups the roots become empty. A record that has roots but no groups therefore needs
  // CreateDefaultGroupIfNeeded before it is normalized, or its folders are lost.
  config.directory_groups.clear();
  config.NormalizeDirectoryGroups();
  EXPECT_EQ(config.authorized_roots, Paths{});
}

TEST(ConfigModelTest, CreateDefaultGroupOnlyWithoutGroups) {
  ConfigModel config;
  config.authorized_roots = {"/a", "/b"};

  config.CreateDefaultGroupIfNeeded();
  EXPECT_EQ(config.directory_groups, std::vector<DirectoryGroup>{DefaultGroup({"/a", "/b"})});

  // Once a group exists the call does nothing, so the changed root "/c" is not taken into it.
  config.authorized_roots = {"/c"};
  config.CreateDefaultGroupIfNeeded();
  EXPECT_EQ(config.directory_groups, std::vector<DirectoryGroup>{DefaultGroup({"/a", "/b"})});
}

// Each row starts from roots and groups, adds paths to a group id and checks both lists, because
// the call must also bring authorized_roots up to date.
TEST(ConfigModelTest, AddRootPaths) {
  struct Row {
    std::string name;
    Paths roots;
    std::vector<DirectoryGroup> groups;
    Paths paths;
    std::string group_id;
    std::vector<DirectoryGroup> want_groups;
    Paths want_roots;
  };
  // In the named-group row, "/b2", " /b2", "/b" and "/a" go into group b, which holds "/b": the
  // second and third are repeats, so b becomes /b, /b2, /a. Repeats are judged within the group,
  // so "/a" may stand in both a and b. The roots list it once, where group a first names it,
  // giving /a, /b, /b2. A default group made at the front likewise puts its folders first in the
  // roots.
  const std::vector<Row> rows = {
      {"blank paths change nothing, not even an empty group list",
       {"/kept"},
       {},
       {" ", "\n"},
       "a",
       {},
       {"/kept"}},
      {"no groups: the current folders and the new one go to the default group",
       {"/old", "/old"},
       {},
       {" /new "},
       "missing",
       {DefaultGroup({"/old", "/new"})},
       {"/old", "/new"}},
      {"into the named group, trimmed, without repeats",
       {},
       {Group("a", {"/a"}), Group("b", {"/b"})},
       {"/b2", " /b2", "/b", "/a"},
       "b",
       {Group("a", {"/a"}), Group("b", {"/b", "/b2", "/a"})},
       {"/a", "/b", "/b2"}},
      {"unknown group: appended to the default group",
       {},
       {Group("a", {"/a"}), DefaultGroup({"/u"})},
       {"/new"},
       "missing",
       {Group("a", {"/a"}), DefaultGroup({"/u", "/new"})},
       {"/a", "/u", "/new"}},
      {"unknown group and no default group: a new default group at the front",
       {},
       {Group("a", {"/a"})},
       {"/new"},
       "missing",
       {DefaultGroup({"/new"}), Group("a", {"/a"})},
       {"/new", "/a"}},
      {"the named group is found before the default group",
       {},
       {DefaultGroup({"/u"}), Group("a", {"/a"})},
       {"/new"},
       "a",
       {DefaultGroup({"/u"}), Group("a", {"/a", "/new"})},
       {"/u", "/a", "/new"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ConfigModel config;
    config.authorized_roots = row.roots;
    config.directory_groups = row.groups;

    config.AddRootPaths(row.paths, row.group_id);

    EXPECT_EQ(config.directory_groups, row.want_groups);
    EXPECT_EQ(config.authorized_roots, row.want_roots);
  }
}

// Removal works on the groups, and the roots are then rebuilt from them. This happens even when
// nothing matched: rows that start with empty roots end with "/x".
TEST(ConfigModelTest, RemoveRootPath) {
  struct Row {
    std::string name;
    Paths roots;
    std::vector<DirectoryGroup> groups;
    std::string path;
    std::vector<DirectoryGroup> want_groups;
    Paths want_roots;
  };
  // Paths are compared as stored, without trimming on either side. Removing "/x" leaves a group
  // entry " /x" in place, and the rebuilt roots then show it trimmed as "/x".
  const std::vector<Row> rows = {
      {"from every group; an emptied group stays",
       {},
       {Group("a", {"/x"}), Group("b", {"/y", "/x"})},
       "/x",
       {Group("a", {}), Group("b", {"/y"})},
       {"/y"}},
      {"exact comparison: a trailing blank removes nothing",
       {},
       {Group("a", {"/x"})},
       "/x ",
       {Group("a", {"/x"})},
       {"/x"}},
      {"a stored entry with blanks is not the trimmed path",
       {},
       {Group("a", {" /x"})},
       "/x",
       {Group("a", {" /x"})},
       {"/x"}},
      {"no groups: the default group is made first",
       {"/x", "/y"},
       {},
       "/x",
       {DefaultGroup({"/y"})},
       {"/y"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ConfigModel config;
    config.authorized_roots = row.roots;
    config.directory_groups = row.groups;

    config.RemoveRootPath(row.path);

    EXPECT_EQ(config.directory_groups, row.want_groups);
    EXPECT_EQ(config.authorized_roots, row.want_roots);
  }
}

TEST(ConfigModelTest, MergePaths) {
  // " /a" becomes "/a", the next "/a" and the later "/a " are repeats, and "" and " \n" are
  // dropped, which leaves /a and /b.
  EXPECT_EQ(MergePaths({" /a", "/a", ""}, {"/b", "/a ", " \n"}), (Paths{"/a", "/b"}));
  EXPECT_EQ(MergePaths({}, {}), Paths{});
  // The order is that of first appearance, first list before second; nothing is sorted.
  EXPECT_EQ(MergePaths({"/b", "/a"}, {"/c"}), (Paths{"/b", "/a", "/c"}));
}

// Compares whole strings, so a change in key order, spacing or a default value fails here even if
// the text would still decode to the same record.
TEST(ConfigModelTest, EncodeWritesEveryKeyInOrder) {
  ConfigModel config;
  config.authorized_roots = {"/p/a"};
  config.directory_groups = {DefaultGroup({"/p/a"})};
  config.data_dir = "/data";
  config.device_id = "mac";
  config.instance_name = "Home";
  config.port = 9000;
  config.keep_running_after_quit = true;
  // Copied after the shared fields are set, so the two records differ only in the backup pair.
  ConfigModel with_backup = config;
  with_backup.backup_inbox = "/in";
  // An empty string is still a value and is written as "backupUser":"", whereas an unset optional
  // leaves its key out altogether.
  with_backup.backup_user = "";

  EXPECT_EQ(EncodeConfigModel(ConfigModel{}),
            R"({"authorizedRoots":[],"directoryGroups":[],"dataDir":"","deviceID":"",)"
            R"("instanceName":"","port":8765,"keepRunningAfterQuit":false,"tlsEnabled":true,)"
            R"("resumeServiceAfterUpdate":false})");
  EXPECT_EQ(EncodeConfigModel(config),
            R"({"authorizedRoots":["/p/a"],"directoryGroups":[{"id":"ungrouped","name":"未分组",)"
            R"("rootPaths":["/p/a"]}],"dataDir":"/data","deviceID":"mac","instanceName":"Home",)"
            R"("port":9000,"keepRunningAfterQuit":true,"tlsEnabled":true,)"
            R"("resumeServiceAfterUpdate":false})");
  EXPECT_EQ(EncodeConfigModel(with_backup),
            R"({"authorizedRoots":["/p/a"],"directoryGroups":[{"id":"ungrouped","name":"未分组",)"
            R"("rootPaths":["/p/a"]}],"dataDir":"/data","deviceID":"mac","instanceName":"Home",)"
            R"("port":9000,"backupInbox":"/in","backupUser":"","keepRunningAfterQuit":true,)"
            R"("tlsEnabled":true,"resumeServiceAfterUpdate":false})");
}

TEST(ConfigModelTest, EncodedConfigurationDecodesToItself) {
  ConfigModel config;
  // Quotes must be escaped in JSON, and the angle brackets and ampersand must come back unchanged
  // too.
  config.authorized_roots = {"/a", "/b \"quoted\" <&>"};
  config.directory_groups = {Group("g", {"/a"}), DefaultGroup({"/b \"quoted\" <&>", "雪"})};
  config.data_dir = " padded ";
  // Validate would refuse this port, yet it survives the round trip: encoding and decoding do not
  // apply the validation rules. The padded data_dir likewise shows that nothing is trimmed.
  config.port = -1;
  config.backup_inbox = "/in";
  config.backup_user = "bob";
  config.resume_service_after_update = true;
  config.tls_enabled = false;

  auto got = DecodeConfigModel(EncodeConfigModel(config));

  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(*got, config);
}

// At the top level a missing or null key takes its default, but a value of the wrong type fails
// the whole decode instead of being converted or skipped. Groups are stricter: a missing rootPaths
// or a null name is an error.
TEST(ConfigModelTest, Decode) {
  ConfigModel defaults;
  ConfigModel with_group;
  with_group.directory_groups = {Group("g", {"/a"})};
  ConfigModel with_port;
  with_port.port = 9000;
  ConfigModel with_backup;
  // Set to "" and not left unset, because the two compare as different and the decoder must keep
  // them apart.
  with_backup.backup_inbox = "";
  with_backup.backup_user = "u";
  struct Row {
    std::string name;
    std::string json;
    std::optional<ConfigModel> want;  // nullopt: the decode fails
  };
  // The large port is 2^64 - 1, which is above the signed maximum of 2^63 - 1; it has to fail and
  // not wrap round to -1. In the same way 8765.5 is not rounded and 1 is not read as true.
  const std::vector<Row> rows = {
      {"empty object: the defaults", "{}", defaults},
      {"nulls: the defaults",
       R"({"authorizedRoots":null,"directoryGroups":null,"dataDir":null,"port":null,)"
       R"("backupInbox":null,"tlsEnabled":null,"keepRunningAfterQuit":null})",
       defaults},
      {"unknown keys are ignored", R"({"port":9000,"future":{"x":1}})", with_port},
      {"a complete group",
       R"({"directoryGroups":[{"id":"g","name":"name of g","rootPaths":["/a"]}]})", with_group},
      {"present but empty optional strings stay present", R"({"backupInbox":"","backupUser":"u"})",
       with_backup},
      {"a group without rootPaths", R"({"directoryGroups":[{"id":"g","name":"n"}]})", std::nullopt},
      {"a group with a null name", R"({"directoryGroups":[{"id":"g","name":null,"rootPaths":[]}]})",
       std::nullopt},
      {"a group that is not an object", R"({"directoryGroups":["g"]})", std::nullopt},
      {"port as text", R"({"port":"8765"})", std::nullopt},
      {"fractional port", R"({"port":8765.5})", std::nullopt},
      {"port past 64 bits", R"({"port":18446744073709551615})", std::nullopt},
      {"Boolean as text", R"({"tlsEnabled":"true"})", std::nullopt},
      {"Boolean as number", R"({"keepRunningAfterQuit":1})", std::nullopt},
      {"a folder that is not text", R"({"authorizedRoots":["/a",1]})", std::nullopt},
      {"folders that are not a list", R"({"authorizedRoots":"/a"})", std::nullopt},
      {"not an object", R"(["port"])", std::nullopt},
      {"not JSON", R"({"port":)", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);

    auto got = DecodeConfigModel(row.json);

    if (!row.want) {
      EXPECT_FALSE(got.has_value());
      continue;
    }
    // Guards the dereference below; a failed decode ends the test here with the decoder's message.
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(*got, *row.want);
  }
}

TEST(ConfigModelTest, DecodeErrorsNameTheValue) {
  // The first group is complete and only the second lacks rootPaths, so the message must carry the
  // right index. Indexes count from zero, which makes it directoryGroups[1].
  auto got = DecodeConfigModel(R"({"directoryGroups":[{"id":"a","name":"a","rootPaths":[]},)"
                               R"({"id":"b","name":"b"}]})");

  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "config: directoryGroups[1].rootPaths: missing");
}

}  // namespace
}  // namespace korvalin::companion::core
