/*
 * Checks the administrator API decoders and the plain rules that work on their records: the
 * account label, folder row states, path nesting, error texts and the backup user check. Decoder
 * tests feed JSON text in and look either at single fields or at whole records through their
 * defaulted equality, which covers every field. Most rule tests walk a table of cases with EXPECT
 * checks, so one failing row does not hide the later ones. The tests share only constant input, so
 * their order does not matter; one reads the process's working directory, and one passes decoded
 * phones on to the library chip.
 */
#include "KorvalinCompanion/core/admin_records.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "KorvalinCompanion/core/connected_client_chip.h"

namespace korvalin::companion::core {
namespace {

using Paths = std::vector<std::string>;

// A library as the daemon writes it: every key, plus keys the companion
// does not know.
constexpr std::string_view kFullLibrary = R"({
  "id": "lib_00112233aabbccdd", "name": "家庭",
  "directories": [{"path": "/p/a"}, {"name": "旅行", "path": "/p/b"}],
  "backupEnabled": true, "backupInbox": "/p/a/inbox", "backupUser": "mom",
  "systemPhotosEnabled": true, "boundAccountId": "acct-1", "boundAccountName": "妈妈",
  "organize": [{"path": "/p/a", "state": "done", "finishedAt": 1700000000, "files": 12},
               {"path": "/p/b", "state": "unavailable", "timeUnknown": true, "reason": "gone"}],
  "somethingNew": {"nested": [1, 2]}
})";

TEST(AdminLibraryDecodeTest, EveryKeyAsTheDaemonWritesIt) {
  auto got = DecodeAdminLibrary(kFullLibrary);
  // ASSERT leaves the test here on failure, so the dereferences below never touch a missing value.
  // The streamed message is evaluated only when the check fails, which is when there is an error
  // to read.
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  AdminLibrary want;
  want.id = "lib_00112233aabbccdd";
  want.name = "家庭";
  want.directories = std::vector<AdminLibraryDir>{{std::nullopt, "/p/a"}, {"旅行", "/p/b"}};
  want.backup_enabled = true;
  want.backup_inbox = "/p/a/inbox";
  want.backup_user = "mom";
  want.system_photos_enabled = true;
  want.bound_account_id = "acct-1";
  want.bound_account_name = "妈妈";
  // Only the two required fields are given here. Optional fields that the JSON entry lacks stay
  // nullopt, and the comparison at the end then also proves that the decoder did not fill them in.
  AdminDirOrganize done{.path = "/p/a", .state = "done"};
  done.finished_at = 1700000000;
  done.files = 12;
  AdminDirOrganize gone{.path = "/p/b", .state = "unavailable"};
  gone.time_unknown = true;
  gone.reason = "gone";
  want.organize = std::vector<AdminDirOrganize>{done, gone};
  // The sample's "somethingNew" object has no counterpart in `want`, so equality also shows that
  // an unknown key, even one with nested content, does not fail the record.
  EXPECT_EQ(*got, want);
}

TEST(AdminLibraryDecodeTest, MissingAndNullKeys) {
  struct Case {
    const char* name;
    const char* json;
    // Whether the text should decode at all; no partly filled record is expected from a failure.
    bool ok;
  };
  // Each refused row breaks one thing, so its name tells which rule was lost. A bad entry inside
  // an optional list still fails the whole library. Times must be whole numbers that fit int64_t:
  // 1.5 is refused, and so is 9223372036854775808, which is 2^63 and one more than the largest
  // value, rather than being rounded or wrapped.
  const Case cases[] = {
      {"only the required keys", R"({"id":"l","name":"n"})", true},
      {"nulls count as missing", R"({"id":"l","name":"n","directories":null,"backupEnabled":null,
         "backupUser":null,"organize":null})",
       true},
      {"no name", R"({"id":"l"})", false},
      {"null name", R"({"id":"l","name":null})", false},
      {"no id", R"({"name":"n"})", false},
      {"a folder without its path", R"({"id":"l","name":"n","directories":[{"name":"x"}]})", false},
      {"a null folder", R"({"id":"l","name":"n","directories":[null]})", false},
      {"an organise entry without state", R"({"id":"l","name":"n","organize":[{"path":"/a"}]})",
       false},
      {"a string flag", R"({"id":"l","name":"n","backupEnabled":"true"})", false},
      {"a fractional time",
       R"({"id":"l","name":"n","organize":[{"path":"/a","state":"done","finishedAt":1.5}]})",
       false},
      {"a time beyond 64 bits",
       R"({"id":"l","name":"n","organize":[{"path":"/a","state":"done","finishedAt":9223372036854775808}]})",
       false},
      {"not an object", R"(["l","n"])", false},
      {"not JSON", R"({"id":"l",)", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = DecodeAdminLibrary(c.json);
    // This check can fail in both directions. When a text decodes that should not, there is no
    // error to print, so the message is asked for only when the result holds none.
    EXPECT_EQ(got.has_value(), c.ok) << (got ? "" : got.error().Message());
    if (got && std::string_view(c.name) != "not an object") {
      // Both accepted texts must end in the same defaults: flags false, everything optional
      // absent. A null "directories" therefore gives nullopt and not an empty list.
      EXPECT_FALSE(got->backup_enabled);
      EXPECT_FALSE(got->system_photos_enabled);
      EXPECT_FALSE(got->directories.has_value());
      EXPECT_FALSE(got->backup_user.has_value());
      EXPECT_FALSE(got->organize.has_value());
    }
  }
}

TEST(AdminLibraryDecodeTest, ErrorsNameTheKey) {
  auto got = DecodeLibraryList(R"({"users":[{"id":"a","name":"A"},{"id":"b"}]})");
  ASSERT_FALSE(got.has_value());
  // The message gives the full path to the key, with list positions counted from 0: users[1] is
  // the second library, the one with id "b". The first library is complete and must not be blamed.
  EXPECT_EQ(got.error().Message(), "json: users[1].name: missing");
}

TEST(LibraryListDecodeTest, OneBadLibraryRejectsTheWholeList) {
  // An empty list is a valid answer meaning no libraries, while a missing or null "users" is an
  // error. A caller can thus tell "nothing there" from "not understood".
  EXPECT_TRUE(DecodeLibraryList(R"({"users":[]})").has_value());
  EXPECT_FALSE(DecodeLibraryList(R"({})").has_value());
  EXPECT_FALSE(DecodeLibraryList(R"({"users":null})").has_value());
  auto two = DecodeLibraryList(R"({"users":[{"id":"a","name":"A"},{"id":"b","name":"B"}]})");
  ASSERT_TRUE(two.has_value());
  ASSERT_EQ(two->users.size(), 2u);
  EXPECT_EQ(two->users[1].id, "b");
  // The first library is sound and the second has a number as its name. The list is refused as a
  // whole, so a consumer never takes a shortened list for the full one.
  EXPECT_FALSE(
      DecodeLibraryList(R"({"users":[{"id":"a","name":"A"},{"id":"b","name":7}]})").has_value());
}

// An overview with its required keys; `extra` is spliced in.
std::string Overview(std::string_view extra = "") {
  // `extra` goes directly after the last required key and before the closing brace, so it must be
  // empty or begin with a comma; anything else makes the text invalid JSON.
  return std::string(R"({"deviceID":"dev","version":"1.2","phoneListen":":8765",)"
                     R"("adminListen":"127.0.0.1:8765","tls":true,"inboxEnabled":false,)"
                     R"("storageKnown":true,"faceAvailable":false)") +
         std::string(extra) + "}";
}

TEST(AdminOverviewDecodeTest, RequiredAndOptionalKeys) {
  auto bare = DecodeAdminOverview(Overview());
  ASSERT_TRUE(bare.has_value()) << bare.error().Message();
  EXPECT_EQ(bare->device_id, "dev");
  EXPECT_TRUE(bare->tls);
  EXPECT_TRUE(bare->storage_known);
  EXPECT_FALSE(bare->clients.has_value());
  EXPECT_FALSE(bare->scan.has_value());
  EXPECT_FALSE(bare->free_bytes.has_value());

  // The daemon's keys that the companion does not read, the service token
  // among them, change nothing.
  auto with_ignored = DecodeAdminOverview(
      Overview(R"(,"cloudBinding":"unknown","scanKnown":true,"bearer":"secret","faceModel":"m")"));
  // Compared with the bare overview as a whole record, so a field that started to pick up one of
  // these keys would show here.
  ASSERT_TRUE(with_ignored.has_value());
  EXPECT_EQ(*with_ignored, *bare);

  auto full = DecodeAdminOverview(
      Overview(R"(,"allowed":[{"path":"/p","writableKnown":true,"writable":false}],"scanRoots":[],)"
               R"("scan":{"phase":"walk","processed":3},"freeBytes":10,"totalBytes":20,)"
               R"("uploadReceived":0,"clients":[{"name":"iPhone","lastSeenAt":1700000000,)"
               R"("libraryId":"lib_1"}],"facePhase":"idle","faceAnalyzed":4,"faceCandidates":5)"));
  ASSERT_TRUE(full.has_value()) << full.error().Message();
  ASSERT_TRUE(full->allowed.has_value());
  EXPECT_EQ(full->allowed->at(0), (AdminPath{std::nullopt, "/p", true, false}));
  // "scanRoots":[] decodes to a list that is present and empty, which differs from nullopt for a
  // missing key. The comparison with a plain vector fails on nullopt.
  EXPECT_EQ(full->scan_roots, std::vector<AdminPath>{});
  EXPECT_EQ(full->scan->phase, "walk");
  EXPECT_FALSE(full->scan->total.has_value());
  EXPECT_EQ(full->free_bytes, 10);
  // A count of 0 is a real value and must not turn into a missing one.
  EXPECT_EQ(full->upload_received, 0);
  ASSERT_EQ(full->clients->size(), 1u);
  EXPECT_EQ(full->clients->at(0).library_id, "lib_1");
  EXPECT_FALSE(full->clients->at(0).platform.has_value());
  EXPECT_EQ(full->face_candidates, 5);

  // Erases one required key at a time from an otherwise valid overview, so a refusal can only come
  // from that key. A new required field needs its key both in this list and in Overview().
  for (const char* key : {"deviceID", "version", "phoneListen", "adminListen", "tls",
                          "inboxEnabled", "storageKnown", "faceAvailable"}) {
    SCOPED_TRACE(key);
    auto object = nlohmann::json::parse(Overview());
    object.erase(key);
    EXPECT_FALSE(DecodeAdminOverview(object.dump()).has_value());
  }
  // "clients" itself is optional, but a client without its required name still fails the whole
  // overview.
  EXPECT_FALSE(DecodeAdminOverview(Overview(R"(,"clients":[{"platform":"iOS"}])")).has_value());
}

TEST(AdminOverviewDecodeTest, ItsPhonesFeedTheLibraryChip) {
  auto overview = DecodeAdminOverview(
      Overview(R"(,"clients":[{"name":"iPhone","platform":"iOS","lastSeenAt":1700000000,)"
               R"("libraryId":"lib_1"},{"name":"Pad","lastSeenAt":1700000100}])"));
  ASSERT_TRUE(overview.has_value()) << overview.error().Message();
  // Set 60 seconds after the iPhone was last seen (1700000000). A fixed time keeps the result
  // independent of the real clock. The Pad's time lies 40 seconds ahead of it, but the Pad has no
  // library, so it must count for neither "lib_1" nor "lib_2".
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1700000060));
  const ConnectedClientChipState chip = LibraryChipState(*overview->clients, "lib_1", now);
  EXPECT_EQ(chip.kind, ConnectedClientChipState::Case::kActive);
  EXPECT_EQ(LibraryChipState(*overview->clients, "lib_2", now), ConnectedClientChipState::None())
      << "a phone without a library matches none";
}

TEST(SmallAnswersDecodeTest, PairCodeAndPhotosStatus) {
  auto pair = DecodePairCodeResponse(
      R"({"libraryId":"l","png":"iVBO","payload":"korvalin://x","bound":false,"port":8765})");
  ASSERT_TRUE(pair.has_value());
  EXPECT_EQ(*pair, (PairCodeResponse{"iVBO", "korvalin://x"}));
  EXPECT_FALSE(DecodePairCodeResponse(R"({"png":"iVBO"})").has_value());
  // Required means present, not filled: empty strings decode, so a caller that needs a usable code
  // has to check for content itself.
  EXPECT_TRUE(DecodePairCodeResponse(R"({"png":"","payload":""})").has_value());

  auto empty = DecodeSystemPhotosStatus(R"({"libraryId":"l"})");
  ASSERT_TRUE(empty.has_value());
  // With every key optional, an object holding only an unknown key gives a default record and no
  // error. A key that is present must still have the right type, as the last check shows.
  EXPECT_EQ(*empty, SystemPhotosStatus{});
  auto status = DecodeSystemPhotosStatus(
      R"({"running":true,"phase":"import","processed":1,"total":2,"upserted":3,"thumbOk":4,"thumbErr":5})");
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->running, true);
  EXPECT_EQ(status->thumb_ok, 4);
  EXPECT_EQ(status->thumb_err, 5);
  EXPECT_FALSE(DecodeSystemPhotosStatus(R"({"running":"yes"})").has_value());
}

TEST(BoundAccountLabelTest, NameThenIdThenNothing) {
  struct Case {
    // nullopt stands for a key that the daemon did not send, as opposed to one sent blank.
    std::optional<std::string> name;
    std::optional<std::string> id;
    std::string want;
  };
  // A blank name counts as no name: "   " trims to nothing, so the id "  acct-1 \t" is used and
  // gives "acct-1". The id has no further fallback, so "  " gives "". Newlines and tabs are
  // trimmed as well as spaces.
  const Case cases[] = {
      {" 妈妈\n", "acct", "妈妈"},      {"   ", "  acct-1 \t", "acct-1"},
      {std::nullopt, " acct ", "acct"}, {"\n", "  ", ""},
      {std::nullopt, std::nullopt, ""}, {"  ", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    AdminLibrary library;
    library.bound_account_name = c.name;
    library.bound_account_id = c.id;
    EXPECT_EQ(library.BoundAccountLabel(), c.want) << c.name.value_or("<absent>");
  }
}

TEST(RowStateTest, FirstMatchingRuleWins) {
  using std::chrono::seconds;
  using std::chrono::system_clock;
  struct Case {
    const char* name;
    DirectoryRowFacts facts;
    DirectoryRowState want;
  };
  // The rows follow the order of precedence. A missing folder wins over everything, even a running
  // scan; then comes the application's own scan state, then the daemon's. So a live "failed" gives
  // Interrupted although the daemon says "running". A state that matches no rule ends as Pending,
  // including the daemon's "unavailable" when the folder exists here. A finish time of 0, or one
  // flagged as unknown, still gives Organized but without a time.
  const Case cases[] = {
      {"missing folder with the daemon's reason",
       {.path_exists = false,
        .server_state = "done",
        .reason = "卷未挂载",
        .live_state = "running"},
       row::Unavailable{"卷未挂载"}},
      {"missing folder without a reason",
       {.path_exists = false},
       row::Unavailable{std::string(kFolderMovedText)}},
      {"own scan running",
       {.path_exists = true,
        .server_state = "done",
        .live_state = "running",
        .processed = 3,
        .total = 9},
       row::Running{3, 9}},
      {"own scan pending", {.path_exists = true, .live_state = "pending"}, row::Running{0, 0}},
      {"own scan failed beats the daemon's running",
       {.path_exists = true, .server_state = "running", .live_state = "failed"},
       row::Interrupted{}},
      {"own scan cancelled", {.path_exists = true, .live_state = "cancelled"}, row::Interrupted{}},
      {"own scan skipped", {.path_exists = true, .live_state = "skipped"}, row::Interrupted{}},
      {"daemon running",
       {.path_exists = true, .server_state = "running", .processed = 1, .total = 2},
       row::Running{1, 2}},
      {"daemon interrupted",
       {.path_exists = true, .server_state = "interrupted"},
       row::Interrupted{}},
      {"done with a time",
       {.path_exists = true, .server_state = "done", .finished_at = 1700000000},
       row::Organized{system_clock::time_point(seconds(1700000000))}},
      {"done at time 0",
       {.path_exists = true, .server_state = "done", .finished_at = 0},
       row::Organized{}},
      {"done, time unknown",
       {.path_exists = true, .server_state = "done", .finished_at = 5, .time_unknown = true},
       row::Organized{}},
      {"never organised", {.path_exists = true, .server_state = "never"}, row::Pending{}},
      {"unavailable to the daemon but present here",
       {.path_exists = true, .server_state = "unavailable"},
       row::Pending{}},
      {"no entry", {.path_exists = true}, row::Pending{}},
      {"states are case-sensitive",
       {.path_exists = true, .server_state = "Done", .live_state = "Running"},
       row::Pending{}},
  };
  for (const Case& c : cases) {
    // On a mismatch only the case name identifies the row; the two states are not printed.
    EXPECT_TRUE(RowState(c.facts) == c.want) << c.name;
  }
}

TEST(PathRulesTest, PathsNest) {
  struct Case {
    const char* a;
    const char* b;
    bool want;
  };
  // Nesting goes by whole path components, not by shared text: "/photos2024" begins with "/photos"
  // but is its sibling. The root needs care because it already ends in a slash; appending another
  // before a prefix check would look for "//" and miss "/a". The mirrored rows show that the order
  // of the arguments does not matter.
  const Case cases[] = {
      {"/a/b", "/a/b/", false},
      {"/a", "/a/b", true},
      {"/a/b", "/a", true},
      {"/ab", "/a", false},
      {"/photos2024", "/photos", false},
      {"/photos/2024", "/photos/2024/trip", true},
      {"/a/./b/../c", "/a/c/d", true},  // standardized before comparing
      {"/a//b", "/a/b", false},         // equal once cleaned
      {"/", "/a", true},
      {"/a", "/", true},
      {"/", "/", false},
      {"/a/..", "/b", true},  // "/a/.." is "/"
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PathsNest(c.a, c.b), c.want) << c.a << " ~ " << c.b;
  }
}

TEST(PathRulesTest, RelativePathsAreTakenFromTheWorkingDirectory) {
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  // When the working directory is the root, its text is dropped before "/y" is added, since "//y"
  // would not be the standard form.
  EXPECT_EQ(StandardizedPath("x/../y/"), std::string(cwd == std::string("/") ? "" : cwd) + "/y");
  EXPECT_TRUE(PathsNest("sub", cwd));
  // "." standardizes to the working directory itself, and equal paths do not nest.
  EXPECT_FALSE(PathsNest(".", cwd));
}

TEST(PathRulesTest, MergeNonNestedPaths) {
  struct Case {
    const char* name;
    Paths existing;
    Paths additions;
    std::optional<std::string> removing;
    Paths want;
  };
  // Order decides the outcome. Removal comes first, so "/a/c" can be added once "/a" is gone.
  // Between two nested additions the earlier one stays, even when it is the inner one: "/x/y"
  // keeps "/x" out. Repeats are recognised by exact text only, so "/a/" is added beside "/a",
  // because the two are equal after standardizing and therefore do not nest.
  const Case cases[] = {
      {"nested and repeated additions", {"/a"}, {"/a/b", "/c", "/c"}, std::nullopt, {"/a", "/c"}},
      {"every exact copy removed", {"/a", "/b", "/a"}, {}, "/a", {"/b"}},
      {"removal is exact text", {"/a/", "/b"}, {}, "/a", {"/a/", "/b"}},
      {"an addition that nests with an earlier addition",
       {},
       {"/x/y", "/x"},
       std::nullopt,
       {"/x/y"}},
      {"equal after standardizing but not as text", {"/a"}, {"/a/"}, std::nullopt, {"/a", "/a/"}},
      {"removed then re-added inside", {"/a", "/b"}, {"/a/c"}, "/a", {"/b", "/a/c"}},
      {"nothing to do", {"/a"}, {}, std::nullopt, {"/a"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MergeNonNestedPaths(c.existing, c.additions, c.removing), c.want) << c.name;
  }
}

TEST(PathRulesTest, NestedPathConflicts) {
  // "/a" is an exact copy and is skipped, "/a/b" conflicts with it, "/c" joins the list, and
  // "/c/d" then conflicts with that newly taken "/c".
  EXPECT_EQ(NestedPathConflicts({"/a"}, {"/a", "/a/b", "/c", "/c/d"}), (Paths{"/a/b", "/c/d"}));
  EXPECT_EQ(NestedPathConflicts({}, {"/x", "/x"}), Paths{});  // a repeat is not a nesting
  // A candidate that would enclose an existing folder is a conflict too, not only one that lies
  // inside it.
  EXPECT_EQ(NestedPathConflicts({"/p/q"}, {"/p"}), (Paths{"/p"}));
  // The same list that the merge keeps, the conflicts name the rest.
  const Paths existing = {"/a", "/m"};
  // "/m" is already in the list, so it is neither added again nor reported. Of the others, "/n"
  // and "/z" are taken, while "/a/b" and "/n/o" are refused. Both functions must agree on this
  // split, or the owner would be told about other folders than the ones left out.
  const Paths candidates = {"/a/b", "/n", "/n/o", "/m", "/z"};
  EXPECT_EQ(MergeNonNestedPaths(existing, candidates), (Paths{"/a", "/m", "/n", "/z"}));
  EXPECT_EQ(NestedPathConflicts(existing, candidates), (Paths{"/a/b", "/n/o"}));
}

TEST(AdminErrorMessageTest, EveryDaemonCode) {
  const std::string start_service = "没有保存成功：请先点左下角「启动服务」，再保存";
  const std::string not_saved = "没有保存这个图库";
  // Three codes share the text that asks the owner to start the service first. The empty code and
  // "DIR_OUTSIDE" get the general text, which shows that codes match by exact case and that an
  // unknown one still yields a message.
  const std::pair<const char*, std::string> cases[] = {
      {"dir_outside", "这个目录不在服务允许访问的范围内"},
      {"backup_outside", "备份目录必须放在这个图库自己的目录里"},
      {"bad_path", "这个路径不能用"},
      {"bad_name", "图库名称不能用"},
      {"bad_backup", "备份设置无效：目标须是绝对路径，用户段只能用字母数字和 . _ -（不能用中文）"},
      {"unavailable", start_service},
      {"forbidden", start_service},
      {"bad_request", start_service},
      {"unauthorized", not_saved},
      {"not_found", not_saved},
      {"too_many", not_saved},
      {"allow_frozen", not_saved},
      {"system_photos_off", not_saved},
      {"busy", not_saved},
      {"no_lan", not_saved},
      {"", not_saved},
      {"DIR_OUTSIDE", not_saved},
  };
  for (const auto& [code, want] : cases) EXPECT_EQ(AdminErrorMessage(code), want) << code;
}

TEST(BackupUserTest, OnlyAsciiLettersDigitsAndThreeMarks) {
  // The empty segment passes because it holds no bad character; a false answer does not mean that
  // a user was given.
  for (const char* ok : {"", "mom", "Dad.2024", "a-b_c.d", "0123456789", "ABCxyz"}) {
    EXPECT_FALSE(BackupUserHasInvalidCharacter(ok)) << ok;
  }
  // Letters outside ASCII must be refused, including the accented "é" and the full-width "ａ" that
  // looks like a plain one. A check based on the locale's idea of a letter could let such bytes
  // through.
  for (const char* bad : {"mom dad", "妈妈", "a/b", "a\tb", "é", "a+b", "~", "ａ"}) {
    EXPECT_TRUE(BackupUserHasInvalidCharacter(bad)) << bad;
  }
}

}  // namespace
}  // namespace korvalin::companion::core
