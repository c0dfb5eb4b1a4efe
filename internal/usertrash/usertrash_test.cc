/*
 * Exercises the move to the Trash on real files: each case writes files into temporary
 * directories, calls Move, MoveBeneath or one of the inner steps, and then reads back the source
 * path and the files/ and info/ folders. The fixtures differ in what they stand in for: a private
 * home directory, a fake osascript on PATH, or mounts made in a private namespace. Environment
 * variables, the working directory and the installed trash operation belong to the whole process,
 * so a test that swaps the operation or changes directory puts the old one back before its first
 * ASSERT can return early.
 */
#include "internal/usertrash/usertrash.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/error.h"
#include "internal/usertrash/usertrash_internal.h"
#include "testing/mount_namespace.h"
#include "testing/temp_dir.h"

namespace korvalin::usertrash {
namespace {

namespace fs = std::filesystem;
using korvalin::fixtures::ScopedTempDir;

// Creates missing parent folders first. An existing file is truncated and written in place, so its
// inode stays the same; the test for changed files relies on that.
void WriteFile(const std::string& path, std::string_view bytes) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// A file that can't be opened reads as an empty string, so a comparison with non-empty text also
// shows that the file exists.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// A missing directory gives the empty set, because the error_code overload yields an end iterator
// instead of throwing. An expectation of "no names" therefore holds whether or not the Trash was
// created.
std::set<std::string> Names(const std::string& dir) {
  std::set<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

// Looks at the entry itself, not at a link's target. The mask keeps the set-id and sticky bits
// along with the permissions, so a comparison with 0700 also rules those bits out.
mode_t Mode(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// A home directory of its own: HOME points at it, XDG_DATA_HOME is unset.
class HomeTest : public ::testing::Test {
 protected:
  // Runs before each test of this fixture and of those derived from it, so a test that sets
  // XDG_DATA_HOME needs no clean-up for the next one here.
  void SetUp() override {
    ::setenv("HOME", home_.Path().c_str(), 1);
    ::unsetenv("XDG_DATA_HOME");
  }

  std::string Trash() const { return home_.Path() + "/.local/share/Trash"; }
  std::string TrashFile(std::string_view name) const {
    return Trash() + "/files/" + std::string(name);
  }
  // The suffix follows the complete name in files/, extension included: "a.2.jpg" is recorded in
  // "a.2.jpg.trashinfo".
  std::string TrashInfoOf(std::string_view name) const {
    return Trash() + "/info/" + std::string(name) + ".trashinfo";
  }

  // Moves from photos_ reach the home trash only while both directories are on one mount; on
  // another mount the file would go to that mount's own trash.
  ScopedTempDir home_{"home"};
  ScopedTempDir photos_{"photos"};
};

// The Path and DeletionDate lines of an info file, checked against the
// moment of the move.
void ExpectInfo(const std::string& info_path, std::string_view want_path,
                std::chrono::system_clock::time_point before,
                std::chrono::system_clock::time_point after) {
  const std::string text = ReadFile(info_path);
  const std::string head = "[Trash Info]\nPath=" + std::string(want_path) + "\nDeletionDate=";
  // An ASSERT in this helper leaves only the helper; the calling test goes on.
  ASSERT_TRUE(text.starts_with(head)) << text;
  const std::string date = text.substr(head.size());
  ASSERT_EQ(date.size(), 20u) << text;  // 2024-01-02T03:04:05 and a line feed
  EXPECT_EQ(date.back(), '\n');
  // The record holds whole seconds, so each second the move may have fallen in is accepted. With
  // `before` at 10.7 s and `after` at 12.1 s, the loop starts from 10 and allows 10, 11 and 12.
  std::set<std::string> allowed;
  for (auto t = std::chrono::floor<std::chrono::seconds>(before); t <= after;
       t += std::chrono::seconds(1)) {
    // Formats the second with the code under test and cuts off the fixed front. With an empty path
    // that is 19 bytes up to the end of the Path line plus 13 for "DeletionDate=", which leaves
    // the date and its line feed, the same shape as `date`.
    allowed.insert(internal::TrashInfo("", t).substr(std::string("[Trash Info]\nPath=\n").size() +
                                                     std::string("DeletionDate=").size()));
  }
  EXPECT_TRUE(allowed.count(date)) << date;
  EXPECT_EQ(Mode(info_path), 0600u);
}

TEST(MoveTest, RefusalsAndMissingFiles) {
  ScopedTempDir dir("move");
  fs::create_directories(dir.File("album"));
  struct Case {
    std::string name;
    std::string path;
    std::string want;
    bool not_exist = false;
  };
  // The directory is given with a trailing slash but reported without it, so the message shows the
  // cleaned path.
  const Case kCases[] = {
      {"empty path", "", "usertrash: empty path"},
      {"directory", dir.File("album/"), "usertrash: refusing directory " + dir.File("album")},
      {"missing file", dir.File("none.jpg"),
       "lstat " + dir.File("none.jpg") + ": no such file or directory", true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = Move(c.path);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), c.want);
    // Only the missing file may count as ErrNotExist; a caller can tell "already gone" from a
    // refusal by this check.
    EXPECT_EQ(base::Is(got.error(), base::ErrNotExist), c.not_exist);
  }
}

TEST(MoveTest, OperationFromTheSlotGetsTheAbsolutePathAndItsFailuresAreWrapped) {
  ScopedTempDir dir("slot");
  WriteFile(dir.File("a/b.jpg"), "x");
  std::vector<std::string> seen;
  // The operation holds a reference to `seen`, a local of this test, so it must be out of the slot
  // before the test returns.
  TrashOperation previous =
      SetTrashOperation([&](const std::string& path, int, const FileIdentity&) {
        seen.push_back(path);
        return base::Fail("no trash here");
      });
  const fs::path cwd = fs::current_path();
  fs::current_path(dir.File("a"));

  // No folder "x" exists here, so the path has to be cleaned as text: "x/.." drops out and "b.jpg"
  // is joined to the working directory, giving the same path as the absolute call.
  auto relative = Move("./x/../b.jpg");
  auto absolute = Move(dir.File("a/b.jpg"));

  // Both process-wide settings are restored before the first ASSERT, which could otherwise return
  // with the working directory in a folder about to be removed and a dangling operation installed.
  fs::current_path(cwd);
  SetTrashOperation(previous);
  ASSERT_FALSE(relative.has_value());
  EXPECT_EQ(relative.error().Message(), "usertrash: no trash here");
  ASSERT_FALSE(absolute.has_value());
  EXPECT_EQ(seen, (std::vector<std::string>{dir.File("a/b.jpg"), dir.File("a/b.jpg")}));
}

TEST_F(HomeTest, MovesIntoTheHomeTrashWithItsInfoFile) {
  // The name mixes a space, a percent sign, a hash and a two-byte character: files/ must keep it
  // as it is, while the info file must carry it encoded.
  const std::string name = "IMG 1%#ü.jpg";
  const std::string path = photos_.File("2024/" + name);
  WriteFile(path, "pixels");
  const auto before = std::chrono::system_clock::now();

  auto moved = Move(path);

  const auto after = std::chrono::system_clock::now();
  ASSERT_TRUE(moved.has_value()) << moved.error().Message();
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(ReadFile(TrashFile(name)), "pixels");
  ExpectInfo(TrashInfoOf(name), internal::PercentEncodePath(path), before, after);
  // The check above takes its wanted path from the encoder itself, so this one pins the encoder's
  // result: the space becomes %20, "%" becomes %25, "#" becomes %23 and the two bytes of "ü"
  // become %C3%BC.
  EXPECT_NE(internal::PercentEncodePath(path).find("IMG%201%25%23%C3%BC.jpg"), std::string::npos);
  for (const std::string& dir : {Trash(), Trash() + "/files", Trash() + "/info"}) {
    EXPECT_EQ(Mode(dir), 0700u) << dir;
  }
}

TEST_F(HomeTest, AbsoluteDataHomeWinsOverHome) {
  ScopedTempDir data("data");
  const std::string path = photos_.File("a.jpg");
  WriteFile(path, "a");
  ::setenv("XDG_DATA_HOME", data.Path().c_str(), 1);

  ASSERT_TRUE(Move(path).has_value());

  EXPECT_EQ(ReadFile(data.File("Trash/files/a.jpg")), "a");
  EXPECT_FALSE(fs::exists(Trash()));

  // A relative XDG_DATA_HOME is ignored, as the XDG base directory rules
  // say.
  WriteFile(path, "b");
  ::setenv("XDG_DATA_HOME", "relative/data", 1);
  ASSERT_TRUE(Move(path).has_value());
  // The first a.jpg lies in the other data home, so this trash is still empty and the name is free
  // without a number.
  EXPECT_EQ(ReadFile(TrashFile("a.jpg")), "b");
}

TEST_F(HomeTest, TakenNamesGetNumbersAndNothingIsOverwritten) {
  // A stale file without info, and an info claimed by somebody else.
  WriteFile(TrashFile("a.jpg"), "stale");
  WriteFile(TrashInfoOf("a.2.jpg"), "claimed");
  const std::vector<std::string> paths = {photos_.File("one/a.jpg"), photos_.File("two/a.jpg"),
                                          photos_.File("three/a.jpg")};
  for (size_t i = 0; i < paths.size(); ++i) WriteFile(paths[i], fmt::format("v{}", i));

  // The first move claims the info of "a.jpg", finds the stale file in files/ and gives the claim
  // up; "a.2.jpg" already has an info file, so it ends at "a.3.jpg". The next two find 3 and then
  // 4 taken as well and end at 4 and 5.
  for (const std::string& path : paths) ASSERT_TRUE(Move(path).has_value()) << path;

  EXPECT_EQ(ReadFile(TrashFile("a.jpg")), "stale");
  EXPECT_EQ(ReadFile(TrashInfoOf("a.2.jpg")), "claimed");
  // An info file alone reserves a name, even with nothing in files/ to go with it.
  EXPECT_FALSE(fs::exists(TrashFile("a.2.jpg")));
  EXPECT_EQ(ReadFile(TrashFile("a.3.jpg")), "v0");
  EXPECT_EQ(ReadFile(TrashFile("a.4.jpg")), "v1");
  EXPECT_EQ(ReadFile(TrashFile("a.5.jpg")), "v2");
  EXPECT_NE(ReadFile(TrashInfoOf("a.4.jpg")).find("two/a.jpg"), std::string::npos);
  // The claim of the stale name was given back.
  EXPECT_FALSE(fs::exists(TrashInfoOf("a.jpg")));
}

TEST_F(HomeTest, LinkedTrashDirectoriesAreRefusedAndTheFileStays) {
  ScopedTempDir elsewhere("elsewhere");
  struct Case {
    std::string name;
    std::string link;  // made a link to `elsewhere`
  };
  const Case kCases[] = {
      {"Trash itself", Trash()},
      {"its files", Trash() + "/files"},
      {"its info", Trash() + "/info"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Removes what the previous case left. A link is removed itself without touching its target,
    // so `elsewhere` survives the case where the Trash as a whole is a link.
    fs::remove_all(Trash());
    fs::create_directories(fs::path(c.link).parent_path());
    fs::create_symlink(elsewhere.Path(), c.link);
    const std::string path = photos_.File("keep.jpg");
    WriteFile(path, "keep");

    auto got = Move(path);

    ASSERT_FALSE(got.has_value());
    // Opened without following: the link is no directory.
    EXPECT_EQ(got.error().Message(), "usertrash: open " + c.link + ": not a directory");
    EXPECT_EQ(ReadFile(path), "keep");
    EXPECT_TRUE(Names(elsewhere.Path()).empty());
  }
}

TEST_F(HomeTest, ChangedFilesAreRefusedAndTheClaimIsGivenBack) {
  const std::string path = photos_.File("a.jpg");
  WriteFile(path, "first");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  const FileIdentity checked = FileIdentity::Of(st, true);

  // Another file now at the path.
  fs::remove(path);
  // The file system may hand out the freed inode number again, so the inode alone might not tell
  // the two files apart; the sizes do, 5 bytes against 6.
  WriteFile(path, "second");
  auto replaced = Move(path, checked);
  ASSERT_FALSE(replaced.has_value());
  EXPECT_TRUE(base::Is(replaced.error(), ErrFileChanged));
  EXPECT_EQ(replaced.error().Message(), "usertrash: file changed since it was checked");

  // The same inode written again: another size.
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  const FileIdentity second = FileIdentity::Of(st, true);
  // Grows the file in place from 6 to 14 bytes, so device and inode still match and only the
  // content part of the identity can refuse it.
  WriteFile(path, "second, longer");
  EXPECT_TRUE(base::Is(Move(path, second).error(), ErrFileChanged));
  EXPECT_EQ(ReadFile(path), "second, longer");

  // The look right before the rename: the identity no longer matches after
  // the info file was claimed.
  auto trash = internal::OpenHomeTrash(Trash());
  ASSERT_TRUE(trash.has_value()) << trash.error().Message();
  base::Fd parent(::open(photos_.Path().c_str(), O_PATH | O_DIRECTORY));
  // Calling this step directly skips the check Move makes at its start, so the mismatch can only
  // be found once the info file exists.
  auto late = internal::TrashInto(*trash, parent.get(), "a.jpg", path, second);
  ASSERT_FALSE(late.has_value());
  EXPECT_TRUE(base::Is(late.error(), ErrFileChanged));
  EXPECT_TRUE(Names(Trash() + "/info").empty());
  EXPECT_TRUE(Names(Trash() + "/files").empty());
  EXPECT_EQ(ReadFile(path), "second, longer");

  // Unchanged: moved.
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  ASSERT_TRUE(Move(path, FileIdentity::Of(st, true)).has_value());
  EXPECT_EQ(ReadFile(TrashFile("a.jpg")), "second, longer");
}

TEST_F(HomeTest, ALinkIsMovedItselfAndItsTargetStays) {
  const std::string target = photos_.File("target.jpg");
  WriteFile(target, "t");
  const std::string link = photos_.File("link.jpg");
  fs::create_symlink(target, link);

  ASSERT_TRUE(Move(link).has_value());

  // Asks about the entry itself: had the target been moved in place of the link, a regular file
  // would be here.
  EXPECT_TRUE(fs::is_symlink(TrashFile("link.jpg")));
  EXPECT_EQ(ReadFile(target), "t");
}

TEST_F(HomeTest, BeneathARootEveryFolderIsOpenedWithoutFollowingLinks) {
  const std::string root = photos_.File("library");
  const std::string outside = photos_.File("elsewhere");
  WriteFile(root + "/2024/trip/a.jpg", "inside");
  WriteFile(root + "/2024/b.jpg", "inside");
  WriteFile(outside + "/a.jpg", "outside");
  WriteFile(outside + "/b.jpg", "outside");
  // Folders that were real when the caller resolved the paths are links now.
  fs::rename(root + "/2024/trip", root + "/2024/trip.real");
  fs::create_directory_symlink(outside, root + "/2024/trip");
  fs::rename(root + "/2024", root + "/2024.real");

  struct Case {
    std::string name;
    std::string root;
    std::string path;
  };
  // The last path starts with the same characters as the root ("library2" against "library") but
  // lies beside it, so the test for "below the root" has to respect whole path elements.
  const Case kRefused[] = {
      {"a folder below the root is a link", root, root + "/2024.real/trip/a.jpg"},
      {"the path leaves the root", root, outside + "/a.jpg"},
      {"a sibling with the root as prefix", root, root + "2/a.jpg"},
  };
  fs::create_directory_symlink(outside, root + "/2024");
  for (const Case& c : kRefused) {
    SCOPED_TRACE(c.name);
    auto got = MoveBeneath(c.root, c.path);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(base::Is(got.error(), ErrFileChanged)) << got.error().Message();
  }
  // Here the very first folder below the root is the link. A b.jpg does exist behind it, so
  // following the link would have found a file to move.
  auto swapped_top = MoveBeneath(root, root + "/2024/b.jpg");
  ASSERT_FALSE(swapped_top.has_value());
  EXPECT_TRUE(base::Is(swapped_top.error(), ErrFileChanged)) << swapped_top.error().Message();
  EXPECT_EQ(ReadFile(outside + "/a.jpg"), "outside");
  EXPECT_EQ(ReadFile(outside + "/b.jpg"), "outside");
  EXPECT_TRUE(Names(Trash() + "/files").empty());

  // The real folders still work, and the record names the path moved from.
  ASSERT_TRUE(MoveBeneath(root, root + "/2024.real/trip.real/a.jpg").has_value());
  EXPECT_EQ(ReadFile(TrashFile("a.jpg")), "inside");
  // Searches for the path unencoded, which works as long as the temporary directory's own path
  // holds no byte that would be written as %XX.
  EXPECT_NE(ReadFile(TrashInfoOf("a.jpg")).find("Path=" + root + "/2024.real/trip.real/a.jpg\n"),
            std::string::npos);
}

// A folder flipped between a real folder and a link to elsewhere while files
// are moved through it: only files of the real folder ever reach the Trash.
TEST_F(HomeTest, AFolderFlippingToALinkNeverSendsOutsideFilesToTheTrash) {
  const std::string root = photos_.File("library");
  const std::string outside = photos_.File("elsewhere");
  constexpr int kFiles = 200;
  for (int i = 0; i < kFiles; ++i) {
    const std::string name = "/img" + std::to_string(i) + ".jpg";
    WriteFile(root + "/album" + name, "inside");
    WriteFile(outside + name, "outside");
  }
  // The two names start as one real folder and one link to the outside; the flipper only exchanges
  // them, so at each instant one of them is the real folder.
  fs::create_directory_symlink(outside, root + "/swap");
  std::atomic<bool> stop = false;
  std::thread flipper([&] {
    const std::string a = root + "/album";
    const std::string b = root + "/swap";
    while (!stop.load()) {
      ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
    }
  });
  // Results are ignored, as a move may succeed, be refused or find its file already gone,
  // depending on the moment. What counts is where the files are afterwards.
  for (int i = 0; i < kFiles; ++i) {
    // Either name may be the real folder at this instant.
    const std::string name = "/img" + std::to_string(i) + ".jpg";
    (void)MoveBeneath(root, root + "/album" + name);
    (void)MoveBeneath(root, root + "/swap" + name);
  }
  // Must come before the join, since the flipper loops until it sees the flag.
  stop = true;
  flipper.join();

  for (int i = 0; i < kFiles; ++i) {
    EXPECT_EQ(ReadFile(outside + "/img" + std::to_string(i) + ".jpg"), "outside") << i;
  }
  // The two folders hold files of the same names, so a name proves nothing; the content tells
  // which folder a trashed file came from.
  for (const std::string& name : Names(Trash() + "/files")) {
    EXPECT_EQ(ReadFile(TrashFile(name)), "inside") << name;
  }
}

TEST(TrashNameTest, Cases) {
  const std::string long_stem = std::string(240, 'a') + "ü";  // 242 bytes
  struct Case {
    std::string name;
    int n;
    std::string want;
  };
  // The limit of 245 is the 255 bytes of a path element less the 10 of ".trashinfo". The long name
  // has 242 + 4 = 246 bytes; cutting one would split the two-byte "ü", so all of it goes and 240
  // letters stay. With ".12.jpg" taking 7 bytes, 238 letters remain. Only the last extension
  // counts as one, and a leading dot starts none.
  const Case kCases[] = {
      {"a.jpg", 1, "a.jpg"},
      {"a.jpg", 2, "a.2.jpg"},
      {"a.tar.gz", 3, "a.tar.3.gz"},
      {"noext", 2, "noext.2"},
      {".hidden", 2, ".hidden.2"},
      // 245 bytes at most, cut between characters.
      {long_stem + ".jpg", 1, std::string(240, 'a') + ".jpg"},
      {long_stem + ".jpg", 12, std::string(238, 'a') + ".12.jpg"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name + " " + std::to_string(c.n));
    const std::string got = internal::TrashName(c.name, c.n);
    EXPECT_EQ(got, c.want);
    EXPECT_LE(got.size() + std::string(".trashinfo").size(), 255u);
  }
}

TEST(PercentEncodePathTest, KeepsOnlyUnreservedBytesAndSlashes) {
  // Encoding works byte by byte, so the lone 0xff, which is not valid UTF-8, still gets its own
  // %FF.
  EXPECT_EQ(internal::PercentEncodePath("/a-b_c.d~e/F 0+%\"\\\n\xff"),
            "/a-b_c.d~e/F%200%2B%25%22%5C%0A%FF");
}

// A fake osascript that records its arguments, prints a line and ends with
// `status` (or sleeps for `sleep` first).
class FinderTest : public ::testing::Test {
 protected:
  void Install(int status, std::string_view sleep = "0") {
    const std::string script = bin_.File("osascript");
    // The shell's printf repeats its format for each argument, so the record has one argument per
    // line. The message goes to standard error and is printed for status 0 too.
    WriteFile(script, "#!/bin/sh\nprintf '%s\\n' \"$@\" > " + args_ + "\nsleep " +
                          std::string(sleep) + "\necho 'Finder says no' >&2\nexit " +
                          std::to_string(status) + "\n");
    ::chmod(script.c_str(), 0755);
    ::setenv("PATH", (bin_.Path() + ":/usr/bin:/bin").c_str(), 1);
  }

  ScopedTempDir bin_{"bin"};
  // Built from bin_, so it has to be declared after it: members are initialised in the order of
  // declaration.
  std::string args_ = bin_.File("args");
};

TEST_F(FinderTest, ScriptNamesThePathWithQuotesAndBackslashesEscaped) {
  Install(0);
  const std::string path = R"(/photos/a "b" \c.jpg)";

  // The fake program prints its complaint here as well, so success depends on the exit status and
  // not on the output being empty.
  ASSERT_TRUE(MoveToTrash(path).has_value());

  EXPECT_EQ(ReadFile(args_),
            "-e\n"
            R"(tell application "Finder" to delete (POSIX file "/photos/a \"b\" \\c.jpg" as alias))"
            "\n");
}

TEST_F(FinderTest, FailuresThroughMoveCarryTheProgramsErrorAndOutput) {
  Install(1);
  ScopedTempDir dir("finder");
  WriteFile(dir.File("a.jpg"), "x");
  // Puts the Finder's move behind Move on whatever platform the test runs, so that both prefixes,
  // "usertrash:" and "finder trash:", appear in the error.
  TrashOperation previous = SetTrashOperation(
      [](const std::string& path, int, const FileIdentity&) { return MoveToTrash(path); });

  auto got = Move(dir.File("a.jpg"));

  SetTrashOperation(previous);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "usertrash: finder trash: exit status 1 (Finder says no)");
  EXPECT_TRUE(fs::exists(dir.File("a.jpg")));
}

TEST_F(FinderTest, MissingProgramAndTimeOut) {
  ::setenv("PATH", bin_.Path().c_str(), 1);
  // Has to run before Install: PATH holds only the fixture's folder, which has no osascript yet.
  // Nothing ran, so the output between the parentheses is empty.
  auto missing = MoveToTrash("/a.jpg");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(),
            "finder trash: exec: \"osascript\": executable file not found in $PATH ()");

  // The program would sleep for 30 s, far past the 200 ms limit, so only the limit can end the
  // call this early.
  Install(0, "30");
  auto hung = internal::FinderDelete("/a.jpg", std::chrono::milliseconds(200));
  ASSERT_FALSE(hung.has_value());
  EXPECT_EQ(hung.error().Message(), "finder trash timed out after 200ms");
}

// ---- Other mounts: tmpfs and bind mounts inside a private mount namespace.

class MountsTest : public HomeTest {
 protected:
  // Runs `body` where mounts may be made; skips when they may not.
  void WithMounts(const std::function<void()>& body) {
    // A non-empty text is taken as the reason why mounts can't be made here, and the test is
    // skipped with it instead of failing.
    const std::string refused = fixtures::RunWithPrivateMounts(body);
    if (!refused.empty()) GTEST_SKIP() << refused;
  }

  ScopedTempDir volume_{"volume"};
};

TEST_F(MountsTest, FilesOnAnotherMountGoToItsTopDirectoryTrash) {
  WithMounts([&] {
    // The mount has to come before the file is written; mounted later, it would hide the file.
    fixtures::MountTmpfs(volume_.Path());
    const std::string path = volume_.File("DCIM/100/a b.jpg");
    WriteFile(path, "on tmpfs");
    auto root = internal::MountRoot(path);
    ASSERT_TRUE(root.has_value()) << root.error().Message();
    EXPECT_EQ(*root, volume_.Path());
    const auto before = std::chrono::system_clock::now();

    auto moved = Move(path);

    ASSERT_TRUE(moved.has_value()) << moved.error().Message();
    const std::string trash = volume_.File(".Trash-" + std::to_string(::getuid()));
    EXPECT_EQ(ReadFile(trash + "/files/a b.jpg"), "on tmpfs");
    // Origins in a mount's own trash are relative to its top directory, unlike the absolute ones
    // of the home trash, so the record stays right when the volume is mounted somewhere else.
    ExpectInfo(trash + "/info/a b.jpg.trashinfo", "DCIM/100/a%20b.jpg", before,
               std::chrono::system_clock::now());
    EXPECT_EQ(Mode(trash), 0700u);
    EXPECT_FALSE(fs::exists(Trash()));
  });
}

TEST_F(MountsTest, ASharedStickyTrashIsUsedOnlyWhenItIsOne) {
  WithMounts([&] {
    const std::string uid = std::to_string(::getuid());
    struct Case {
      std::string name;
      std::function<void()> prepare;
      std::string want_trash;  // relative to the volume
    };
    const std::string target = volume_.File("real-shared");
    const std::vector<Case> cases = {
        {"sticky .Trash",
         [&] {
           fs::create_directory(volume_.File(".Trash"));
           ::chmod(volume_.File(".Trash").c_str(), 01777);
         },
         ".Trash/" + uid},
        {"not sticky", [&] { fs::create_directory(volume_.File(".Trash")); }, ".Trash-" + uid},
        {"a link to a sticky directory",
         [&] {
           fs::create_directory(target);
           ::chmod(target.c_str(), 01777);
           fs::create_directory_symlink(target, volume_.File(".Trash"));
         },
         ".Trash-" + uid},
    };
    // Each case gets a fresh tmpfs and unmounts it at the end, so a ".Trash" made by one case
    // can't decide the next.
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      fixtures::MountTmpfs(volume_.Path());
      c.prepare();
      WriteFile(volume_.File("a.jpg"), c.name);

      auto moved = Move(volume_.File("a.jpg"));

      ASSERT_TRUE(moved.has_value()) << moved.error().Message();
      EXPECT_EQ(ReadFile(volume_.File(c.want_trash + "/files/a.jpg")), c.name);
      // Position 13 is the first byte after the "[Trash Info]" line, so the relative path must
      // stand directly below the header.
      EXPECT_EQ(ReadFile(volume_.File(c.want_trash + "/info/a.jpg.trashinfo")).find("Path=a.jpg\n"),
                std::string("[Trash Info]\n").size());
      // Matters for the link case, where it shows that no user folder was made behind the link; in
      // the other two the target doesn't exist at all.
      EXPECT_FALSE(fs::exists(target + "/" + uid));
      ASSERT_EQ(::umount(volume_.Path().c_str()), 0);
    }
  });
}

TEST_F(MountsTest, ABindMountOfTheHomeFileSystemIsAnotherMount) {
  WithMounts([&] {
    // Same device as the home trash, another mount: a rename from here to
    // the home trash would fail, so the bind mount's own trash is used.
    ASSERT_EQ(::mount(volume_.Path().c_str(), volume_.Path().c_str(), nullptr, MS_BIND, nullptr),
              0);
    const std::string path = volume_.File("a.jpg");
    WriteFile(path, "bound");
    struct stat home_st {
    }, file_st{};
    ASSERT_EQ(::stat(home_.Path().c_str(), &home_st), 0);
    ASSERT_EQ(::stat(path.c_str(), &file_st), 0);
    // With different devices the case would only repeat the one of a separate file system, so it
    // is skipped: the point is that an equal device number doesn't make it the same mount.
    if (home_st.st_dev != file_st.st_dev) GTEST_SKIP() << "home and temp differ in device";

    auto moved = Move(path);

    ASSERT_TRUE(moved.has_value()) << moved.error().Message();
    EXPECT_EQ(ReadFile(volume_.File(".Trash-" + std::to_string(::getuid()) + "/files/a.jpg")),
              "bound");
    EXPECT_FALSE(fs::exists(TrashFile("a.jpg")));
  });
}

TEST_F(MountsTest, AFileMountedOnItsOwnIsTheTopOfItsMountAndStays) {
  WithMounts([&] {
    const std::string path = volume_.File("a.jpg");
    WriteFile(path, "mounted");
    // Binds the file onto itself, which makes the file the root of a mount. The top directory
    // found for it is then the file's own path, and opening that as a directory fails.
    ASSERT_EQ(::mount(path.c_str(), path.c_str(), nullptr, MS_BIND, nullptr), 0);

    auto got = Move(path);

    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), "usertrash: open " + path + ": not a directory");
    EXPECT_EQ(ReadFile(path), "mounted");
    // Shows that no trash folder was made beside the file either.
    EXPECT_EQ(Names(volume_.Path()), std::set<std::string>{"a.jpg"});
  });
}

TEST_F(MountsTest, AReadOnlyMountFailsAndLeavesTheFile) {
  WithMounts([&] {
    const std::string path = volume_.File("a.jpg");
    WriteFile(path, "read only");
    // The file has to be written first, as nothing can be created once the mount is read-only. For
    // the same reason the move already fails at making its trash folder, before any rename.
    fixtures::BindReadOnly(volume_.Path());

    auto got = Move(path);

    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), "usertrash: mkdir " + volume_.File(".Trash-") +
                                         std::to_string(::getuid()) + ": read-only file system");
    EXPECT_EQ(ReadFile(path), "read only");
  });
}

TEST_F(MountsTest, ARenameAcrossFileSystemsFailsWithoutCopyingAndGivesTheClaimBack) {
  WithMounts([&] {
    fixtures::MountTmpfs(volume_.Path());
    const std::string path = volume_.File("a.jpg");
    WriteFile(path, "stays");
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    auto home = internal::OpenHomeTrash(Trash());
    ASSERT_TRUE(home.has_value()) << home.error().Message();
    base::Fd parent(::open(volume_.Path().c_str(), O_PATH | O_DIRECTORY));

    // Move would have picked the tmpfs's own trash; handing over the home trash directly forces
    // the rename across file systems. The identity is the file's current one, so the check before
    // the rename passes and the kernel's EXDEV is what ends the move.
    auto got = internal::TrashInto(*home, parent.get(), "a.jpg", path, FileIdentity::Of(st, true));

    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Errno(), EXDEV);
    EXPECT_EQ(got.error().Message(),
              "rename " + path + " " + TrashFile("a.jpg") + ": invalid cross-device link");
    EXPECT_EQ(ReadFile(path), "stays");
    EXPECT_TRUE(Names(Trash() + "/files").empty());
    // The info file was written before the rename was tried, so an empty folder here means that
    // the failure removed it again.
    EXPECT_TRUE(Names(Trash() + "/info").empty());
  });
}

}  // namespace
}  // namespace korvalin::usertrash
