/*
 * Checks the identifier functions against fixed values, and Helper and JPEGSession against real
 * child processes. Those are either the fixtures' tool working on a library directory, or small
 * shell scripts that misbehave in one chosen way. HelperTest holds what these tests share, and its
 * SetUp points the tool at the library through the environment before a process is started.
 * Failures are compared by their whole message, so these tests also fix the wording and the order
 * of the checks in the code they call.
 */
#include "internal/photosystem/photosystem.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "internal/base/cancel.h"
#include "photoskit/photolibrary/photolibrary_testing.h"
#include "testing/temp_dir.h"

namespace korvalin::photosystem {
namespace {

using photolibrary::fixtures::ImageAsset;
using photolibrary::fixtures::JSON;
using photolibrary::fixtures::LibraryDir;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

std::string Tool() { return photolibrary::fixtures::PhotosToolPath(); }

// Pins names that are already stored: another prefix, digest length or trimming rule would give
// known items new file ids.
TEST(IdentifiersTest, FileIDIsFixedForEveryLocalIdentifier) {
  // From sha256sum over the same bytes.
  EXPECT_EQ(FileID("ABC/L0/001"), "c707f5d57da70633105242a5986289c9");
  // The identifier as listed, blanks included: only the key form trims.
  EXPECT_EQ(FileID(" padded "), "4f01116c01184d72f7291e1887fc31c3");
  // Ten bytes are 80 bits: thirteen full digits and two bits over, which take a fourteenth digit
  // and no padding.
  EXPECT_EQ(EncodeLocalID(" ABC/L0/001\n"), "QUJDL0wwLzAwMQ");
  // Three bytes fill four digits exactly, so nothing is left over.
  EXPECT_EQ(EncodeLocalID("x/y"), "eC95");
}

TEST(IdentifiersTest, LocalIDFromPathTakesOnlyKeys) {
  struct Case {
    std::string path;
    std::optional<std::string> want;
  };
  // The explicit length 5 keeps the zero byte, at which a plain C string would end after "a". The
  // padded key has 16 characters and passes the length check, so it is "=" that rejects it;
  // "eC95/more" has 9 and already fails on its length.
  const Case kCases[] = {
      {"photosystem/QUJDL0wwLzAwMQ", "ABC/L0/001"},
      {"photosystem/eC95", "x/y"},
      {"photosystem/" + EncodeLocalID(std::string("a\0b-\xff", 5)), std::string("a\0b-\xff", 5)},
      {"photosystem/", std::nullopt},
      {"photosystem", std::nullopt},
      {"other/eC95", std::nullopt},
      {"photosystem/QUJDL0wwLzAwMQ==", std::nullopt},  // padded
      {"photosystem/eC9", "x/"},
      {"photosystem/e", std::nullopt},     // no encoding is one digit long
      {"photosystem/a+b/", std::nullopt},  // standard alphabet
      {"photosystem/eC95/more", std::nullopt},
  };
  for (const Case& c : kCases) {
    // Names the row in a failure message, since all rows share the same expectation line.
    SCOPED_TRACE(c.path);
    EXPECT_EQ(LocalIDFromPath(c.path), c.want);
  }
}

TEST(IdentifiersTest, DatesOfAListedAsset) {
  struct Case {
    int64_t creation;
    int64_t modification;
    int64_t mod_time;
    int64_t taken_at;
  };
  // The first row shows that the two methods prefer opposite dates. The rows with a zero show each
  // falling back to the other date, and the negative row shows where they differ.
  const Case kCases[] = {
      {100, 200, 200, 100}, {100, 0, 100, 100}, {0, 200, 200, 200}, {0, 0, 0, 0}, {-5, -7, 0, -7},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.creation << " " << c.modification);
    const ListedAsset item{.creation_date = c.creation, .modification_date = c.modification};
    EXPECT_EQ(item.ModTime(), c.mod_time);
    EXPECT_EQ(item.TakenAtUnix(), c.taken_at);
  }
  EXPECT_EQ(ListedAsset{.media_type = "video"}.Kind(), "video");
  EXPECT_EQ(ListedAsset{.media_type = "image"}.Kind(), "image");
  // Any media type other than "video" counts as an image.
  EXPECT_EQ(ListedAsset{.media_type = "audio"}.Kind(), "image");
}

TEST(FindHelperTest, PreferredThenEnvironmentThenBesideTheDaemon) {
  // FindHelper looks beside the running executable, which here is the test binary, so the file has
  // to be placed there.
  const std::string beside =
      std::filesystem::read_symlink("/proc/self/exe").parent_path() / "korvalind-photoskit";
  ::unsetenv("KORVALIN_PHOTOSKIT_HELPER");
  // With the variable unset and nothing beside the binary, a blank preference has no source left.
  EXPECT_EQ(FindHelper("  "), "");
  // create_directory returns false when the directory already exists, so one left by an earlier
  // run stops the test here.
  ASSERT_TRUE(std::filesystem::create_directory(beside));
  EXPECT_EQ(FindHelper(""), "");  // a directory is no tool
  std::filesystem::remove(beside);
  thumbnails::fixtures::WriteAll(beside, "#!/bin/sh\n");
  EXPECT_EQ(FindHelper(""), beside);
  std::filesystem::remove(beside);

  ::setenv("KORVALIN_PHOTOSKIT_HELPER", " /opt/missing/tool \n", 1);
  // The path comes back trimmed although FindHelper has not looked for a file there.
  EXPECT_EQ(FindHelper(""), "/opt/missing/tool");
  // The variable is still set at this point, so this also shows that the preferred path wins over
  // it.
  EXPECT_EQ(FindHelper(" /usr/bin/tool "), "/usr/bin/tool");
  ::unsetenv("KORVALIN_PHOTOSKIT_HELPER");
}

class HelperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("KORVALIN_PHOTOS_LIBRARY", library_.Path().c_str(), 1);
    // The library starts out authorized; the "not authorized" row below replaces this value with
    // "0".
    library_.Authorize("3");
  }

  // A stand-in tool that runs `body` as a shell script.
  std::string Script(std::string_view name, std::string_view body) const {
    // The name is a file name inside temp_, so scripts that are in use together need different
    // names.
    const std::string path = temp_.File(name);
    // The first line lets the file be started directly as a program, once its execute bit is set
    // below.
    thumbnails::fixtures::WriteAll(path, "#!/bin/sh\n" + std::string(body) + "\n");
    ::chmod(path.c_str(), 0755);
    return path;
  }

  korvalin::fixtures::ScopedTempDir temp_{"photosystem"};
  // Built from temp_, so it must be declared after it: members are initialized in order of
  // declaration and destroyed in reverse.
  LibraryDir library_{temp_.File("Photos")};
  Helper tool_{.bin = Tool()};
  base::CancelToken context_;
};

TEST_F(HelperTest, ListsWhatTheToolLists) {
  // Added first but dated later than P1, so the order of the result shows sorting by date and not
  // by insertion. The fraction in 300.7 is cut to 300, and 2.5 seconds become 2500 milliseconds.
  JSON video = ImageAsset("V1", "v.mov", 300.7, 1920, 1080);
  video["mediaType"] = "video";
  video["duration"] = 2.5;
  video["isFavorite"] = true;
  library_.Add(video);
  library_.Add(ImageAsset("P1", "p.jpg", 100));
  library_.Add(ImageAsset("  ", "blank.jpg", 200));  // no identifier to import

  auto listed = tool_.List(context_);

  ASSERT_TRUE(listed.has_value()) << listed.error().Message();
  // Three items were added; the one with the blank identifier is left out without failing the
  // listing.
  ASSERT_EQ(listed->size(), 2u);
  const ListedAsset& photo = (*listed)[0];
  EXPECT_EQ(photo.local_identifier, "P1");
  EXPECT_EQ(photo.media_type, "image");
  EXPECT_EQ(photo.pixel_width, 64);
  EXPECT_EQ(photo.pixel_height, 48);
  EXPECT_EQ(photo.creation_date, 100);
  EXPECT_EQ(photo.modification_date, 100);
  const ListedAsset& clip = (*listed)[1];
  EXPECT_EQ(clip.local_identifier, "V1");
  EXPECT_EQ(clip.Kind(), "video");
  EXPECT_TRUE(clip.is_favorite);
  EXPECT_EQ(clip.creation_date, 300);
  EXPECT_EQ(clip.duration_millis, 2500);
}

TEST_F(HelperTest, ListFailuresSayWhatWentWrong) {
  // The shift binds tighter than the "or", so this is 1048577 characters, one more than the
  // longest line that List accepts.
  const std::string long_line(1 << 20 | 1, 'x');
  base::CancelSource cancelled;
  // Cancelled before List is called, so the last row starts with a context that has already ended.
  cancelled.Cancel();
  struct Case {
    const char* name;
    Helper helper;
    std::string want;
    // The defaults let a row name only what it changes: most run with an authorized library and a
    // live context.
    std::string authorization = "3";
    base::CancelToken context = {};
  };
  // Every helper is written out as Helper{...}: at -O3 GCC 12 reports a
  // false -Wmaybe-uninitialized on the temporaries of a brace-only `{.bin}`.
  const Case kCases[] = {
      {"no tool", Helper{.bin = "  "}, "photosystem: helper bin empty"},
      {"missing tool", Helper{.bin = "/opt/missing/korvalind-photoskit"},
       "photosystem list: fork/exec /opt/missing/korvalind-photoskit: no such file or directory "
       "()"},
      {"not authorized", tool_,
       "photosystem list: exit status 3 (photos authorization required (status=0))", "0"},
      {"not JSON",
       Helper{.bin = Script("garbage", "echo '{\"localIdentifier\":\"a\"}'; echo 'oops'")},
       "photosystem list decode: parse error at line 1, column 1: syntax error while parsing "
       "value - invalid literal; last read: 'o'"},
      {"wrong type",
       Helper{.bin = Script("typed", "echo '{\"localIdentifier\":\"a\",\"pixelWidth\":\"wide\"}'")},
       "photosystem list decode: json: cannot unmarshal string into Go struct field "
       "ListedAsset.pixelWidth of type int"},
      {"fraction",
       Helper{.bin = Script("fraction", "echo '{\"localIdentifier\":\"a\",\"creationDate\":1.5}'")},
       "photosystem list decode: json: cannot unmarshal number 1.5 into Go struct field "
       "ListedAsset.creationDate of type int64"},
      {"not an object", Helper{.bin = Script("array", "echo '[1]'")},
       "photosystem list decode: json: cannot unmarshal array into Go value of type "
       "photosystem.ListedAsset"},
      {"line too long",
       Helper{.bin = Script("long", "head -c " + std::to_string(long_line.size()) +
                                        " /dev/zero | tr '\\0' x; echo")},
       "bufio.Scanner: token too long"},
      {"failed with words", Helper{.bin = Script("fails", "echo '  broken library  ' >&2; exit 5")},
       "photosystem list: exit status 5 (broken library)"},
      {"too slow",
       Helper{.bin = Script("slow", "exec sleep 30"), .timeout = std::chrono::milliseconds(100)},
       "photosystem list: signal: terminated ()"},
      {"context ended", tool_, "photosystem list: context canceled ()", "3", cancelled.Token()},
  };
  // The "not JSON" row begins with a good line, which shows that a later bad one fails the whole
  // listing. In the "too slow" row, exec makes sleep the started process itself, so ending it
  // leaves no child that keeps the pipes open for 30 seconds.
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // The setting lives in the shared library, so each row sets it again and does not inherit "0"
    // from an earlier one.
    library_.Authorize(c.authorization);

    auto listed = c.helper.List(c.context);

    ASSERT_FALSE(listed.has_value());
    EXPECT_EQ(listed.error().Message(), c.want);
  }
}

TEST_F(HelperTest, ExportOriginalAndDelete) {
  thumbnails::fixtures::WriteAll(library_.File("o.heic"), "original bytes");
  JSON original = ImageAsset("O1", "o.heic", 1);
  library_.Add(original);
  JSON kept = ImageAsset("K1", "o.heic", 2);
  // Makes the tool refuse to delete this item, which the denied case below relies on.
  kept["deletePolicy"] = "deny";
  library_.Add(kept);
  library_.Add(ImageAsset("D1", "o.heic", 3));
  const std::string out = temp_.File("original.heic");

  ASSERT_TRUE(tool_.ExportOriginal(context_, "O1", out).has_value());
  EXPECT_EQ(thumbnails::fixtures::ReadAll(out), "original bytes");
  // `out` still holds the bytes of the first export, so it is the exit status, not the file check,
  // that reports this failure.
  auto missing = tool_.ExportOriginal(context_, "gone", out);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(),
            "photosystem export-original: exit status 4 (asset not found)");
  // The script succeeds without writing anything, which leaves the file check as the only thing
  // that can fail.
  auto empty =
      Helper{.bin = Script("quiet", "exit 0")}.ExportOriginal(context_, "O1", temp_.File("none"));
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().Message(), "photosystem export-original: empty output");

  // Blank identifiers run nothing, not even a missing tool.
  EXPECT_TRUE(Helper{.bin = "/opt/missing"}.Delete(context_, {}).has_value());
  EXPECT_TRUE(Helper{.bin = "/opt/missing"}.Delete(context_, {" ", ""}).has_value());
  // One call covers three rules: " D1 " is trimmed, the empty identifier is dropped, and an
  // identifier the library does not have is no error.
  EXPECT_TRUE(tool_.Delete(context_, {" D1 ", "", "gone"}).has_value());
  auto denied = tool_.Delete(context_, {"K1"});
  ASSERT_FALSE(denied.has_value());
  EXPECT_EQ(denied.error().Message(), "photosystem delete: exit status 5 (deletion denied)");
  std::vector<std::string> left;
  // Reads the library's own file to see the effect: D1 is gone, and K1 has survived the refused
  // deletion.
  for (const JSON& line : library_.Lines("assets.jsonl")) left.push_back(line["localIdentifier"]);
  EXPECT_THAT(left, ElementsAre("O1", "K1"));
}

TEST_F(HelperTest, SessionExportsOneRequestAtATime) {
  // The picture is wider than high, so its width is the longer edge and can be compared directly
  // with the limit.
  library_.Add(ImageAsset("W1", library_.Photo("w.jpg", 1600, 800), 1, 1600, 800));
  auto session = tool_.OpenJPEGSession(context_);
  ASSERT_TRUE(session.has_value()) << session.error().Message();

  ASSERT_TRUE((*session)->Export("W1", temp_.File("a.jpg"), 0).has_value());
  ASSERT_TRUE((*session)->Export("W1", temp_.File("b.jpg"), 300).has_value());
  // A refused request does not end the session: the Close that follows still succeeds.
  auto missing = (*session)->Export("gone", temp_.File("c.jpg"), 300);
  ASSERT_TRUE((*session)->Close().has_value());
  auto closed = (*session)->Export("W1", temp_.File("d.jpg"), 300);

  // The first export asked for 0, which selects the default of 1024, and the 1600 pixels are
  // scaled down to it.
  EXPECT_EQ(thumbnails::fixtures::DecodeJPEGFile(temp_.File("a.jpg")).width, 1024);
  EXPECT_EQ(thumbnails::fixtures::DecodeJPEGFile(temp_.File("b.jpg")).width, 300);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(), "photosystem export: asset not found");
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error().Message(), "photosystem: jpeg session closed");
  EXPECT_TRUE((*session)->Close().has_value());  // closing twice is harmless
}

TEST_F(HelperTest, SessionFailuresOfAMisbehavingTool) {
  struct Case {
    const char* name;
    std::string body;
    std::string want;
  };
  // Each script reads the request before it misbehaves, so the failure is met while reading the
  // reply and not while writing. In the "no file" row the reply says ok, yet the missing output
  // still makes the export fail.
  const Case kCases[] = {
      {"ends", "read line; echo ' gave up ' >&2; exit 3",
       "photosystem export: helper closed (gave up)"},
      {"not JSON", "read line; echo nonsense",
       "photosystem export decode: parse error at line 1, column 2: syntax error while parsing "
       "value - invalid literal; last read: 'no'"},
      {"no file", "read line; echo '{\"ok\":true,\"id\":\"other\"}'",
       "photosystem export: empty output"},
      {"no words", "read line; echo '{\"ok\":false}'", "photosystem export: export failed"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // The name may contain a space, as in "not JSON": the path is passed as one argument, so it
    // needs no quoting. Opening succeeds in every row, because a session only needs the process to
    // start.
    auto session = Helper{.bin = Script(c.name, c.body)}.OpenJPEGSession(context_);
    ASSERT_TRUE(session.has_value()) << session.error().Message();

    auto exported = (*session)->Export("W1", temp_.File("x.jpg"), 0);

    ASSERT_FALSE(exported.has_value());
    EXPECT_EQ(exported.error().Message(), c.want);
  }

  auto failing = Helper{.bin = Script("exit", "read line; exit 3")}.OpenJPEGSession(context_);
  ASSERT_TRUE(failing.has_value());
  EXPECT_FALSE((*failing)->Export("W1", temp_.File("x.jpg"), 0).has_value());
  // Export has already met the end of the process, yet Close still returns its exit status.
  auto closed = (*failing)->Close();
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error().Message(), "exit status 3");

  // A process that cannot be started fails on opening, before there is a session. This message has
  // no brackets, as no standard error is added to it.
  auto unstarted = Helper{.bin = "/opt/missing/tool"}.OpenJPEGSession(context_);
  ASSERT_FALSE(unstarted.has_value());
  EXPECT_EQ(unstarted.error().Message(),
            "photosystem export-jpeg-stream start: fork/exec /opt/missing/tool: no such file or "
            "directory");
  // A default Helper has an empty path, which is refused before a start is tried.
  auto blank = Helper{}.OpenJPEGSession(context_);
  ASSERT_FALSE(blank.has_value());
  EXPECT_EQ(blank.error().Message(), "photosystem: helper bin empty");
}

}  // namespace
}  // namespace korvalin::photosystem
