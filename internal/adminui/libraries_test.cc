// The library routes through the console's handler: create, save, list,
// code check and the allowed roots, with every refusal leaving
// libraries.json exactly as it was.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "internal/adminui/handler_testing.h"
#include "internal/base/file.h"

namespace korvalin::adminui {
namespace {

using namespace fixtures;
namespace fs = std::filesystem;
using ::testing::MatchesRegex;

// Stands in for the content when the file cannot be read. It is not valid JSON, so a
// before-and-after comparison also catches a refusal that creates the file.
constexpr std::string_view kMissing = "<missing>";

class LibrariesTest : public ConsoleTest {
 protected:
  void SetUp() override {
    ConsoleTest::SetUp();
    // Set directly on the fake, past the directory check in ExtendAllowedRoots, so these roots
    // need not exist on the machine running the tests. The handler is already built by now; the
    // console sees the list because it asks the fake later.
    library_->allowed = {"/photos", "/media/disk"};
  }

  // The bytes of libraries.json, or kMissing.
  std::string LibrariesFile() const {
    return base::ReadFile(tmp_.File("libraries.json")).value_or(std::string(kMissing));
  }

  // Creates a library and returns its id.
  std::string Create(std::string_view name) {
    RecordedResponse got = Companion("/admin/api/libraries", Name(name));
    EXPECT_EQ(got.status, 200) << got.body;
    // Parsing with exceptions off turns a body that is not JSON into a discarded value. That is no
    // object, so the id comes back empty and the failure stays with the expectation above.
    auto doc = nlohmann::json::parse(got.body, nullptr, false);
    return doc.is_object() ? doc.value("id", "") : "";
  }

  // Going through the JSON library escapes quotes and control characters in the name, so the body
  // stays well formed whatever text a case uses.
  static std::string Name(std::string_view name) { return nlohmann::json{{"name", name}}.dump(); }

  // Each body refused with its status and code, libraries.json untouched.
  struct SaveRefusal {
    std::string name;
    std::string body;
    int status;
    std::string code;
  };
  void ExpectSaveRefusals(std::span<const SaveRefusal> cases) {
    // Taken once for the whole table: no case may change the file, so every later comparison still
    // holds against the same bytes. Requests go out as the companion, which keeps login refusals
    // out of the results.
    const std::string before = LibrariesFile();
    for (const SaveRefusal& c : cases) {
      SCOPED_TRACE(c.name);

      RecordedResponse got = Companion("/admin/api/libraries/save", c.body);

      ExpectJSON(got, c.status, R"({"error":")" + c.code + R"("})");
      EXPECT_EQ(LibrariesFile(), before);
    }
  }
};

TEST_F(LibrariesTest, CreateStoresTheLibraryAndListsIt) {
  ExpectJSON(CompanionGet("/admin/api/libraries"), 200, R"({"users":[]})");

  // The name is wrapped in an ASCII blank, an ideographic space (U+3000) and a tab. All three must
  // be trimmed from the ends, while the blank inside the name stays.
  RecordedResponse got = Companion("/admin/api/libraries", Name(" \u3000家庭 <相册> \t"));

  EXPECT_EQ(got.status, 200);
  // The id is random, so a pattern checks its shape: lib_ and 16 lower-case hex digits. Angle
  // brackets come back as JSON escapes, an empty folder list is written as [] and not left out,
  // and the unset backup keys do not appear.
  EXPECT_THAT(got.body,
              MatchesRegex(R"(\{"id":"lib_[0-9a-f]{16}","name":"家庭 \\u003c相册\\u003e",)"
                           R"("directories":\[\],"backupEnabled":false\})"
                           "\n"));
  const std::string stored = LibrariesFile();
  // The file holds the same bytes as the answer inside the users list. The last character of the
  // body is cut because the answer ends in a line feed and the stored record does not.
  EXPECT_EQ(stored, R"({"users":[)" + got.body.substr(0, got.body.size() - 1) + "]}");
  struct stat st {};
  ASSERT_EQ(::stat(tmp_.File("libraries.json").c_str(), &st), 0);
  // The mask removes the file type and keeps the permission and special bits, so the file must be
  // readable and writable by its owner and nothing more.
  EXPECT_EQ(st.st_mode & 07777, 0600);

  // Without folders there is no organise state to add, so the list answers the stored bytes.
  // substr(10) cuts the ten characters of {"users":[ and the same prefix is put back in front.
  ExpectJSON(CompanionGet("/admin/api/libraries"), 200, "{\"users\":[" + stored.substr(10));
}

TEST_F(LibrariesTest, CreateRefusals) {
  // A body of the wrong shape is bad_request, while a well-formed body with an unusable name is
  // bad_name. A missing name falls in the second group, as a blank one does. U+0085 shows that
  // control characters beyond ASCII are refused too.
  const Refusal kCases[] = {
      {"no body", "", 400, "bad_request"},
      {"extra key", R"({"name":"Family","id":"lib_0"})", 400, "bad_request"},
      {"name not text", R"({"name":7})", 400, "bad_request"},
      {"missing name", "{}", 400, "bad_name"},
      {"blank name", R"({"name":" \u3000 "})", 400, "bad_name"},
      {"control character", R"({"name":"Fam\u0085ily"})", 400, "bad_name"},
      {"41 code points", Name(std::string(41, 'x')), 400, "bad_name"},
  };
  // The page calls create too: the same refusals with its session.
  const std::string session = SetUpOwner();
  // The first round starts without libraries.json, so a refusal must not create it. The Create at
  // the end of that round gives the second one real content that has to survive.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "no file yet" : "with a library");
    const std::string before = LibrariesFile();
    for (const Refusal& c : kCases) {
      SCOPED_TRACE(c.name);
      ExpectJSON(Post("/admin/api/libraries", c.body, CookieHeader(session)), c.status,
                 R"({"error":")" + c.code + R"("})");
      EXPECT_EQ(LibrariesFile(), before);
    }
    Create("Family");
  }
}

TEST_F(LibrariesTest, NamesCountCodePoints) {
  // Forty of these characters take 120 bytes in UTF-8, three each, and still pass. One more makes
  // 41 and is refused, as are 41 ASCII letters at just 41 bytes, so the limit of 40 cannot be a
  // byte count.
  std::string forty;
  for (int i = 0; i < 40; ++i) forty += "照";

  EXPECT_EQ(Companion("/admin/api/libraries", Name(forty)).status, 200);
  ExpectJSON(Companion("/admin/api/libraries", Name(forty + "片")), 400, R"({"error":"bad_name"})");
  ExpectJSON(Companion("/admin/api/libraries", Name(std::string(41, 'a'))), 400,
             R"({"error":"bad_name"})");
}

TEST_F(LibrariesTest, AtMostTwentyLibraries) {
  std::vector<std::string> ids;
  // Create expects a 200 each time, so this also proves that the twentieth library is still
  // accepted.
  for (int i = 1; i <= 20; ++i) ids.push_back(Create("Library " + std::to_string(i)));
  const std::string full = LibrariesFile();

  ExpectJSON(Companion("/admin/api/libraries", Name("Twenty-first")), 400,
             R"({"error":"too_many"})");
  EXPECT_EQ(LibrariesFile(), full);

  // A full catalog still saves.
  RecordedResponse saved =
      Companion("/admin/api/libraries/save", R"({"id":")" + ids[19] + R"(","name":"Renamed"})");
  // ids[19] is the twentieth library. The limit belongs to creating, since a save replaces a
  // record and does not add one.
  EXPECT_EQ(saved.status, 200) << saved.body;
  EXPECT_THAT(LibrariesFile(), ::testing::HasSubstr(R"("name":"Renamed")"));
}

TEST_F(LibrariesTest, SaveCleansAndKeepsTheBinding) {
  const std::string id = Create("Family");
  // A phone bound since; saving must keep it.
  std::string file = LibrariesFile();
  // The file ends in }]}, so three characters from the end is just inside the library's closing
  // brace. The new keys become the last ones of that record.
  file.insert(file.size() - 3, R"(,"boundAccountId":"acct-1","boundAccountName":"Ann's phone")");
  ASSERT_TRUE(base::WriteSecretFile(tmp_.File("libraries.json"), file).has_value());

  // The first three folders clean to /photos/a and are merged, keeping the first one's name,
  // Trips. /photos/./b/../c becomes /photos/c. A control character in a folder's name drops that
  // name and not the request, unlike in a library's name, and a null name counts as absent. The
  // inbox and user are trimmed, and the inbox loses its trailing slash.
  RecordedResponse got = Companion("/admin/api/libraries/save", R"({
    "id": ")" + id + R"(", "name": "  Family & friends ",
    "directories": [
      {"name": " Trips ", "path": "/photos/a/"},
      {"name": "dup", "path": "/photos//a"},
      {"path": "/photos/a"},
      {"name": "bad\u0001name", "path": "/photos/./b/../c"},
      {"name": null, "path": "/media/disk"}
    ],
    "backupEnabled": true, "backupInbox": " /photos/a/inbox/ ", "backupUser": " ann.phone-1 ",
    "systemPhotosEnabled": true})");

  const std::string want =
      R"({"id":")" + id +
      R"(","name":"Family \u0026 friends","directories":[{"name":"Trips","path":"/photos/a"},)"
      R"({"path":"/photos/c"},{"path":"/media/disk"}],"backupEnabled":true,)"
      R"("backupInbox":"/photos/a/inbox","backupUser":"ann.phone-1","systemPhotosEnabled":true,)"
      R"("boundAccountId":"acct-1","boundAccountName":"Ann's phone"})";
  ExpectJSON(got, 200, want);
  // The answer and the stored record are the same text. The binding keys were not in the request,
  // so they can only have come from the file as it was edited behind the handler, which means the
  // save read it again.
  EXPECT_EQ(LibrariesFile(), R"({"users":[)" + want + "]}");
}

TEST_F(LibrariesTest, SaveKeepsThePhotosFlagWhenTheBodyLeavesItOut) {
  const std::string id = Create("Family");
  const std::string head = R"({"id":")" + id + R"(","name":"Family")";
  // Turns the flag on first, because a flag that was never set could not show whether a later save
  // kept it.
  ASSERT_EQ(Companion("/admin/api/libraries/save", head + R"(,"systemPhotosEnabled":true})").status,
            200);

  // The page's body has no Photos key; null counts as absent too.
  for (std::string body : {head + "}", head + R"(,"systemPhotosEnabled":null})"}) {
    RecordedResponse got = Companion("/admin/api/libraries/save", body);
    EXPECT_THAT(got.body, ::testing::HasSubstr(R"("systemPhotosEnabled":true)")) << body;
  }

  // An explicit false does clear the flag, so absent and false are different requests. Once off,
  // the key is left out of the answer instead of being written as false.
  RecordedResponse off =
      Companion("/admin/api/libraries/save", head + R"(,"systemPhotosEnabled":false})");
  EXPECT_THAT(off.body, ::testing::Not(::testing::HasSubstr("systemPhotosEnabled")));
}

TEST_F(LibrariesTest, BackupRules) {
  const std::string id = Create("Family");
  // Leaves the JSON object open: each case's text supplies the backup keys and the closing brace.
  // The folder lies under the allowed root /photos, so placement passes and the backup rules
  // decide the result.
  const std::string head =
      R"({"id":")" + id + R"(","name":"Family",)" + R"("directories":[{"path":"/photos/family"}],)";
  struct Case {
    std::string name;
    std::string backup;
    std::string want;  // an error code, or the stored backup keys
  };
  // Enabled needs both a user and an absolute inbox at or below one of the library's own folders;
  // /photos/trips is under an allowed root and still fails. Disabled skips the placement rule, so
  // /elsewhere passes, but the form is checked in both states: a 65-byte user or a line feed is
  // refused. A user of blanks counts as none, and dots are allowed in a user although ".." is not.
  const Case kCases[] = {
      {"enabled into the library",
       R"("backupEnabled":true,"backupInbox":"/photos/family/inbox",)"
       R"("backupUser":"ann"})",
       R"("backupEnabled":true,"backupInbox":"/photos/family/inbox","backupUser":"ann")"},
      {"enabled into the folder itself",
       R"("backupEnabled":true,"backupInbox":"/photos/family","backupUser":"A-z_0.9"})",
       R"("backupEnabled":true,"backupInbox":"/photos/family","backupUser":"A-z_0.9")"},
      {"disabled, inbox without user", R"("backupEnabled":false,"backupInbox":"/elsewhere"})",
       R"("backupEnabled":false,"backupInbox":"/elsewhere")"},
      {"disabled, nothing", R"("backupEnabled":false})", R"("backupEnabled":false)"},
      {"enabled outside the library",
       R"("backupEnabled":true,"backupInbox":"/photos/trips","backupUser":"ann"})",
       "backup_outside"},
      {"enabled, relative inbox",
       R"("backupEnabled":true,"backupInbox":"inbox","backupUser":"ann"})", "bad_backup"},
      {"enabled without user",
       R"("backupEnabled":true,"backupInbox":"/photos/family/in","backupUser":" "})", "bad_backup"},
      {"enabled without inbox", R"("backupEnabled":true,"backupUser":"ann"})", "bad_backup"},
      {"user with a blank",
       R"("backupEnabled":true,"backupInbox":"/photos/family/in","backupUser":"ann b"})",
       "bad_backup"},
      {"user that steps out of the inbox",
       R"("backupEnabled":true,"backupInbox":"/photos/family/in","backupUser":".."})",
       "bad_backup"},
      {"user of 65 bytes",
       R"("backupEnabled":false,"backupUser":")" + std::string(65, 'u') + R"("})", "bad_backup"},
      {"disabled, inbox with a line feed", R"("backupEnabled":false,"backupInbox":"/a\nb"})",
       "bad_backup"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Read again for each case, since the accepted ones change the file and a refusal is compared
    // with the state just before it.
    const std::string before = LibrariesFile();

    RecordedResponse got = Companion("/admin/api/libraries/save", head + c.backup);

    // The expected text also selects the branch: stored keys begin with a quote, error codes with
    // a letter.
    if (c.want.starts_with('"')) {
      EXPECT_EQ(got.status, 200) << got.body;
      EXPECT_THAT(got.body,
                  ::testing::HasSubstr(R"("directories":[{"path":"/photos/family"}],)" + c.want));
      EXPECT_THAT(LibrariesFile(), ::testing::HasSubstr(c.want));
    } else {
      ExpectJSON(got, 400, R"({"error":")" + c.want + R"("})");
      EXPECT_EQ(LibrariesFile(), before);
    }
  }
}

TEST_F(LibrariesTest, SaveRefusalsLeaveTheFileAlone) {
  const std::string id = Create("Family");
  const std::string head = R"({"id":")" + id + R"(","name":"Family",)";
  std::string thirty_three = R"("directories":[)";
  // The 33 entries are identical and would merge into a single folder. Expecting a refusal
  // therefore pins the count to the list as sent, before duplicates are removed.
  for (int i = 0; i < 33; ++i) thirty_three += std::string(i ? "," : "") + R"({"path":"/photos"})";
  thirty_three += "]}";
  // The table also fixes which error wins. /photosx shares the text of /photos without lying below
  // it, and /photos/.. is judged after cleaning, when it is the root directory. A body with both
  // an empty name and an outside folder answers dir_outside, so placement comes before the name.
  // boundAccountId is refused although the stored record may hold it, so a save cannot set a
  // binding.
  const SaveRefusal kCases[] = {
      {"not JSON", "id=" + id, 400, "bad_request"},
      {"extra key", head + R"("boundAccountId":"x"})", 400, "bad_request"},
      {"extra key in a folder", head + R"("directories":[{"path":"/photos","size":1}]})", 400,
       "bad_request"},
      {"folders not a list", head + R"("directories":{"path":"/photos"}})", 400, "bad_request"},
      {"flag not a Boolean", head + R"("backupEnabled":"yes"})", 400, "bad_request"},
      {"relative folder", head + R"("directories":[{"path":"photos/a"}]})", 400, "bad_path"},
      {"line feed in a folder", head + R"("directories":[{"path":"/photos/a\nb"}]})", 400,
       "bad_path"},
      {"blank folder", head + R"("directories":[{"path":"  "}]})", 400, "bad_path"},
      {"33 folders, all the same", head + thirty_three, 400, "bad_path"},
      {"folder outside the allowed roots", head + R"("directories":[{"path":"/data"}]})", 400,
       "dir_outside"},
      {"a prefix is not a parent", head + R"("directories":[{"path":"/photosx"}]})", 400,
       "dir_outside"},
      {"folder above a root", head + R"("directories":[{"path":"/photos/.."}]})", 400,
       "dir_outside"},
      {"bad name", R"({"id":")" + id + R"(","name":""})", 400, "bad_name"},
      {"bad name is checked after placement",
       R"({"id":")" + id + R"(","name":"","directories":[{"path":"/data"}]})", 400, "dir_outside"},
      {"unknown id", R"({"id":"lib_0000000000000000","name":"Other"})", 404, "not_found"},
      {"no id", R"({"name":"Other"})", 404, "not_found"},
  };
  ExpectSaveRefusals(kCases);

  // Without any allowed root every folder is outside.
  library_->allowed.clear();
  const SaveRefusal kNoRoots[] = {
      {"no allowed roots", head + R"("directories":[{"path":"/photos"}]})", 400, "dir_outside"},
  };
  // An empty list of roots is a gate that admits nothing. That differs from a Library without any
  // gate, where placement is not checked.
  ExpectSaveRefusals(kNoRoots);
}

TEST_F(LibrariesTest, SaveBeforeAnyLibraryIsNotFound) {
  // A missing file reads as a catalog without libraries, so the answer is 404 and not the 500 a
  // damaged file gives. The failed save must not leave a new file behind.
  ExpectJSON(Companion("/admin/api/libraries/save", R"({"id":"lib_1","name":"x"})"), 404,
             R"({"error":"not_found"})");
  EXPECT_EQ(LibrariesFile(), kMissing);
}

TEST_F(LibrariesTest, WithoutAllowedRootsThePlacementIsNotChecked) {
  // Offers no AllowGate, so the console has no roots to compare a folder with. The second handler
  // shares the data directory, which is how it finds the library created through handler_ and
  // accepts the same shell token.
  auto facts_only = std::make_shared<FakeFactsWithBearer>();
  auto handler = Handler::New(
      {.data_dir = tmp_.Path(), .library = facts_only, .bcrypt_cost = kTestCost, .clock = &clock_});
  ASSERT_TRUE(handler.has_value());
  const std::string id = Create("Family");

  RecordedResponse got = Companion(
      "/admin/api/libraries/save",
      R"({"id":")" + id + R"(","name":"Family","directories":[{"path":"/anywhere"}]})", *handler);

  // The fixture's own console would refuse /anywhere, as it lies outside /photos and /media/disk.
  EXPECT_EQ(got.status, 200) << got.body;
}

TEST_F(LibrariesTest, ListCarriesTheOrganiseState) {
  const std::string empty = Create("Empty");
  const std::string id = Create("Family");
  ASSERT_EQ(Companion("/admin/api/libraries/save",
                      R"({"id":")" + id +
                          R"(","name":"Family","directories":[{"path":"/photos/b"},)"
                          R"({"path":"/photos/a"},{"path":"/photos/gone"}]})")
                .status,
            200);
  // Covers three states with two entries. /photos/b has no fact and gets the fake's default, which
  // reads as never; /photos/a has a finished record and reads as done; /photos/gone leaves exists
  // at its default and reads as unavailable.
  library_->facts["/photos/a"] = {.path = "/photos/a",
                                  .exists = true,
                                  .has_record = true,
                                  .finished_at = 1700000000,
                                  .record_files = 12};
  library_->facts["/photos/gone"] = {.path = "/photos/gone"};

  // The library without folders gets no organize key and causes no call, which is why
  // organize_calls holds a single list at the end.
  RecordedResponse got = CompanionGet("/admin/api/libraries");

  ExpectJSON(got, 200,
             R"({"users":[{"id":")" + empty +
                 R"(","name":"Empty","directories":[],"backupEnabled":false},)"
                 R"({"id":")" +
                 id +
                 R"(","name":"Family","directories":[{"path":"/photos/b"},{"path":"/photos/a"},)"
                 R"({"path":"/photos/gone"}],"backupEnabled":false,"organize":[)"
                 R"({"path":"/photos/b","state":"never"},)"
                 R"({"path":"/photos/a","state":"done","finishedAt":1700000000,"files":12},)"
                 R"({"path":"/photos/gone","state":"unavailable",)"
                 R"("reason":"目录已不在原位置（可能被移动）"}]}]})");
  // Asked once per library with folders, in stored order.
  EXPECT_EQ(library_->organize_calls,
            (std::vector<std::vector<std::string>>{{"/photos/b", "/photos/a", "/photos/gone"}}));

  // Without the facts the list still answers, without organise states.
  library_->fail_organize = true;
  // The organise states are extra information: losing them drops the key from every library but
  // must not turn the list into an error.
  RecordedResponse degraded = CompanionGet("/admin/api/libraries");
  EXPECT_EQ(degraded.status, 200);
  EXPECT_THAT(degraded.body, ::testing::Not(::testing::HasSubstr("organize")));
}

TEST_F(LibrariesTest, DamagedFileIsNeverOverwritten) {
  // This is valid JSON with a name of the wrong type, so damage covers shape as well as syntax.
  const std::string damaged = R"({"users":[{"id":"lib_1","name":7}]})";
  ASSERT_TRUE(base::WriteSecretFile(tmp_.File("libraries.json"), damaged).has_value());

  ExpectJSON(CompanionGet("/admin/api/libraries"), 500, R"({"error":"unavailable"})");
  // If a file that fails to parse were taken for an empty catalog, this create would write a new
  // one over it. An error before any write keeps the content for repair.
  ExpectJSON(Companion("/admin/api/libraries", Name("New")), 500, R"({"error":"unavailable"})");
  ExpectJSON(Companion("/admin/api/libraries/save", R"({"id":"lib_1","name":"x"})"), 500,
             R"({"error":"unavailable"})");
  EXPECT_EQ(LibrariesFile(), damaged);
}

TEST_F(LibrariesTest, StoredFileReadsLeniently) {
  // Keys of other versions are ignored; missing lists are empty; null is absent.
  ASSERT_TRUE(base::WriteSecretFile(tmp_.File("libraries.json"),
                                    R"({"version":2,"users":[{"id":"lib_1","name":"Old",)"
                                    R"("directories":null,"color":"red"},{"id":"lib_2",)"
                                    R"("name":"Two","directories":[{"path":"/p","x":1}]}]})")
                  .has_value());

  // Unknown keys are dropped at both levels, the library's color and the folder's x, where a
  // request body with an extra key would be refused. A missing backupEnabled reads as false. /p is
  // outside the allowed roots and is still listed, so placement is not enforced on reading.
  ExpectJSON(CompanionGet("/admin/api/libraries"), 200,
             R"({"users":[{"id":"lib_1","name":"Old","directories":[],"backupEnabled":false},)"
             R"({"id":"lib_2","name":"Two","directories":[{"path":"/p"}],"backupEnabled":false,)"
             R"("organize":[{"path":"/p","state":"never"}]}]})");
}

TEST_F(LibrariesTest, CheckCode) {
  const std::string id = Create("Family");
  ASSERT_EQ(
      Companion("/admin/api/libraries/save", R"({"id":")" + id +
                                                 R"(","name":"Family","directories":[{"name":"A",)"
                                                 R"("path":"/photos/a"}]})")
          .status,
      200);
  const std::string before = LibrariesFile();
  struct Case {
    std::string name;
    std::string id;
    std::string code;
    int status;
    std::string body;
  };
  // The shared answer for codes of good form. It repeats the library's stored name and folders,
  // which is why the library was saved with one folder first.
  const std::string ok = R"({"accountKnown":false,"directories":[{"name":"A","path":"/photos/a"}],)"
                         R"("formatOk":true,"name":"Family"})";
  // A code has eight characters after trimming, in either case, and I, O, 0 and 1 are not among
  // the ones accepted. The two lib_x cases fix the order: a malformed code answers 400 even for an
  // unknown library, and the 404 needs a code of good form.
  const Case kCases[] = {
      {"upper case", id, "ABCD2345", 200, ok},
      {"lower case, blanks", id, " abcdwxyz ", 200, ok},
      {"holds I", id, "ABCDEFGI", 400, R"({"error":"bad_code"})"},
      {"holds O", id, "ABCDEFGO", 400, R"({"error":"bad_code"})"},
      {"holds 0", id, "ABCDEFG0", 400, R"({"error":"bad_code"})"},
      {"holds 1", id, "ABCDEFG1", 400, R"({"error":"bad_code"})"},
      {"nine characters", id, "ABCDEFGHJ", 400, R"({"error":"bad_code"})"},
      {"bad code before unknown id", "lib_x", "ABC", 400, R"({"error":"bad_code"})"},
      {"unknown id", "lib_x", "ABCD2345", 404, R"({"error":"not_found"})"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ExpectJSON(Companion("/admin/api/libraries/check-code",
                         nlohmann::json{{"id", c.id}, {"code", c.code}}.dump()),
               c.status, c.body);
  }
  // Checking a code reads the catalog and must not write it, whether the code was accepted or
  // refused.
  EXPECT_EQ(LibrariesFile(), before);
}

TEST_F(LibrariesTest, RoutesAreGated) {
  const std::string session = SetUpOwner();
  const std::string id = Create("Family");
  const std::string before = LibrariesFile();
  // The bodies are well formed and name the library just created where an id is needed, so the
  // refusals below come from the gates and not from the content.
  const std::pair<std::string, std::string> kRoutes[] = {
      {"/admin/api/libraries", Name("Other")},
      {"/admin/api/libraries/save", R"({"id":")" + id + R"(","name":"Other"})"},
      {"/admin/api/libraries/pair-code", R"({"id":")" + id + R"("})"},
      {"/admin/api/libraries/unbind", R"({"id":")" + id + R"("})"},
      {"/admin/api/libraries/check-code", R"({"id":")" + id + R"(","code":"ABCD2345"})"},
      {"/admin/api/allowed-roots", R"({"paths":["/tmp"]})"},
  };
  for (const auto& [path, body] : kRoutes) {
    SCOPED_TRACE(path);
    // The mutation gate runs first, even for the companion.
    ExpectJSON(Do({.method = "POST",
                   .path = path,
                   .body = body,
                   .headers = {{"X-Korvalin-Shell", ShellToken()}},
                   .peer = std::string(kLoopbackPeer)}),
               403, R"({"error":"forbidden"})");
    // Post adds the X-Korvalin-Admin header, so this call passes the first gate and fails on the
    // missing login. That accounts for 401 here against 403 above.
    ExpectJSON(Post(path, body), 401, R"({"error":"unauthorized"})");
    // The shell token counts from loopback only.
    ExpectJSON(Post(path, body, {{"X-Korvalin-Shell", ShellToken()}}), 401,
               R"({"error":"unauthorized"})");
    // Checked after all three attempts on a route, so a request that was refused but had already
    // written something is caught as well.
    EXPECT_EQ(LibrariesFile(), before);
    EXPECT_FALSE(fs::exists(tmp_.File("library-pairing.json")));
  }
  ExpectJSON(Get("/admin/api/libraries"), 401, R"({"error":"unauthorized"})");
  // The session alone is enough for reading: Get sends no X-Korvalin-Admin header, which the POST
  // routes insist on.
  EXPECT_EQ(Get("/admin/api/libraries", CookieHeader(session)).status, 200);
  // HEAD is no GET.
  EXPECT_EQ(Do({.method = "HEAD", .path = "/admin/api/libraries"}).status, 404);
}

TEST_F(LibrariesTest, AllowedRootsOnlyForTheCompanion) {
  const std::string session = SetUpOwner();
  // A real directory is needed here, because the fake's ExtendAllowedRoots refuses a path that
  // does not exist.
  fixtures::ScopedTempDir extra{"adminui_allow"};

  // A logged-in browser may not widen what phones can reach.
  ExpectJSON(Post("/admin/api/allowed-roots", R"({"paths":[")" + extra.Path() + R"("]})",
                  CookieHeader(session)),
             403, R"({"error":"forbidden"})");
  // The status alone would not show whether the roots were widened before the refusal, so the
  // fake's list is compared too.
  EXPECT_EQ(library_->allowed, (std::vector<std::string>{"/photos", "/media/disk"}));

  ExpectJSON(Companion("/admin/api/allowed-roots", R"({"paths":[")" + extra.Path() + R"("]})"), 200,
             R"({"allowed":["/photos","/media/disk",")" + extra.Path() + R"("]})");

  // Nothing of a refused list is added.
  ExpectJSON(Companion("/admin/api/allowed-roots",
                       R"({"paths":[")" + extra.Path() + R"(/sub","/photos"]})"),
             400, R"({"error":"bad_path"})");
  // A string in place of the list is a fault of shape, hence bad_request, where a list holding an
  // unusable path gives bad_path.
  ExpectJSON(Companion("/admin/api/allowed-roots", R"({"paths":"/photos"})"), 400,
             R"({"error":"bad_request"})");
  // The two roots from SetUp and the one accepted above; neither refused request added anything.
  EXPECT_EQ(library_->allowed.size(), 3u);

  library_->frozen = true;
  // The same body was accepted a moment ago, so the frozen state alone accounts for the refusal.
  // It applies even though the path is already on the list.
  ExpectJSON(Companion("/admin/api/allowed-roots", R"({"paths":[")" + extra.Path() + R"("]})"), 404,
             R"({"error":"allow_frozen"})");

  // A daemon that offers no gate at all: frozen, before the body is read.
  auto facts_only = std::make_shared<FakeFactsWithBearer>();
  // A second console is needed because the fixture's library_ does implement the gate, so freezing
  // it cannot show the case of a Library that has none.
  auto handler = Handler::New(
      {.data_dir = tmp_.Path(), .library = facts_only, .bcrypt_cost = kTestCost, .clock = &clock_});
  ASSERT_TRUE(handler.has_value());
  ExpectJSON(Companion("/admin/api/allowed-roots", "not json", *handler), 404,
             R"({"error":"allow_frozen"})");
}

}  // namespace
}  // namespace korvalin::adminui
