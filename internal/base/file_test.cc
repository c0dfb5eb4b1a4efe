/*
 * Exercises the file helpers against a real directory, checking contents, permission bits, inodes
 * and error text. The fixture lists everything left in its temporary directory, hidden names
 * included, so a forgotten temporary file shows up as an extra entry. Several failure cases also
 * read the old file back to see that it kept its bytes. Two tests change the umask, which belongs
 * to the whole process, through a scope object that puts it back.
 */
#include "internal/base/file.h"

#include <dirent.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "testing/temp_dir.h"

namespace korvalin::base {
namespace {

using ::testing::ElementsAre;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

class FileTest : public ::testing::Test {
 protected:
  // Sorted because readdir promises no order, so ElementsAre can compare the result directly. Dot
  // files are kept, apart from the two directory entries.
  std::vector<std::string> Entries() const {
    std::vector<std::string> names;
    DIR* d = ::opendir(dir_.c_str());
    while (dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(d);
    std::sort(names.begin(), names.end());
    return names;
  }

  static mode_t ModeOf(const std::string& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_mode & 07777;
  }

  korvalin::fixtures::ScopedTempDir temp_{"base_file"};
  // Must stay below temp_: members are initialized in declaration order, and this one reads
  // temp_.Path().
  const std::string dir_ = temp_.Path();
};

// Sets the process umask for one scope.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

TEST_F(FileTest, WriteFileAtomicReplacesAndLeavesNoTemp) {
  const std::string path = dir_ + "/data.json";
  ASSERT_TRUE(WriteFileAtomic(path, "old").has_value());

  // The length is spelled out because the string holds a NUL: three bytes, the NUL, then five make
  // 9. Without it the string would end at "new".
  auto written = WriteFileAtomic(path, std::string("new\0bytes", 9));

  ASSERT_TRUE(written.has_value()) << written.error().Message();
  EXPECT_EQ(ReadFile(path).value_or(""), std::string("new\0bytes", 9));
  EXPECT_THAT(Entries(), ElementsAre("data.json"));
}

TEST_F(FileTest, WriteFileAtomicModeFollowsUmask) {
  ScopedUmask mask(077);

  ASSERT_TRUE(WriteFileAtomic(dir_ + "/a", "x", 0644).has_value());

  EXPECT_EQ(ModeOf(dir_ + "/a"), 0600u);
}

TEST_F(FileTest, SecretFileIsExactly0600WhateverTheUmask) {
  const std::string path = dir_ + "/secret";
  ASSERT_TRUE(WriteFileAtomic(path, "public", 0644).has_value());
  // Mask 0277 would cut a plain open with 0600 down to 0400, so the mode has to be set regardless
  // of the mask. Starting from a 0644 file also shows that the replaced file's mode is not carried
  // over.
  for (mode_t mask : {mode_t{0}, mode_t{0277}}) {
    ScopedUmask scoped(mask);

    ASSERT_TRUE(WriteSecretFile(path, "key").has_value());

    EXPECT_EQ(ModeOf(path), 0600u);
    EXPECT_EQ(ReadFile(path).value_or(""), "key");
  }
}

TEST_F(FileTest, WriteFileAtomicFailures) {
  // Creating the temporary file is the first step to fail here, so the error names that hidden
  // sibling and not the requested path.
  auto no_dir = WriteFileAtomic(dir_ + "/missing/f", "x");
  ASSERT_FALSE(no_dir.has_value());
  EXPECT_TRUE(Is(no_dir.error(), ErrNotExist));
  EXPECT_THAT(no_dir.error().Message(), MatchesRegex("open " + dir_ +
                                                     "/missing/\\.f\\.[0-9a-f]{16}\\.tmp: "
                                                     "no such file or directory"));

  // A non-empty directory in the way: the rename fails and the temp goes.
  ASSERT_EQ(::mkdir((dir_ + "/busy").c_str(), 0755), 0);
  ASSERT_TRUE(WriteFileAtomic(dir_ + "/busy/inner", "x").has_value());
  auto blocked = WriteFileAtomic(dir_ + "/busy", "x");
  ASSERT_FALSE(blocked.has_value());
  EXPECT_THAT(blocked.error().Message(), StartsWith("rename " + dir_ + "/.busy."));
  EXPECT_THAT(Entries(), ElementsAre("busy"));
}

TEST_F(FileTest, WriteFileAtomicFromWritesPiecesAndLeavesNothingOnFailure) {
  const std::string path = dir_ + "/big.json";
  ASSERT_TRUE(WriteFileAtomic(path, "old").has_value());

  auto written = WriteFileAtomicFrom(path, [](const ByteSink& write) -> Result<void> {
    TRY(write("{"));
    TRY(write(std::string(100000, 'x')));
    return write("}");
  });
  // Both calls run before the checks, so the one read below shows that the pieces were joined and
  // that the failed call did not replace them.
  auto failed = WriteFileAtomicFrom(path, [](const ByteSink& write) -> Result<void> {
    TRY(write("partial"));
    return Fail("encoder gave up");
  });

  ASSERT_TRUE(written.has_value()) << written.error().Message();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Message(), "encoder gave up");
  EXPECT_EQ(ReadFile(path).value_or(""), "{" + std::string(100000, 'x') + "}");
  EXPECT_THAT(Entries(), ElementsAre("big.json"));
}

TEST_F(FileTest, WriteFileAtomicIfChangedFromLeavesEqualBytesAlone) {
  const std::string big(3 << 20, 'm');  // more than one compared piece
  struct Case {
    std::string name;
    std::optional<std::string> old;  // nullopt: no file yet
    std::vector<std::string> pieces;
    bool written;
  };
  // The prefix case matches in each byte it writes and differs only in length, so the difference
  // shows only once fill has ended. In the case after it, the first piece equals the whole old
  // file and the second runs past its end.
  const std::vector<Case> cases = {
      {"same bytes in other pieces", "abcdef", {"ab", "cde", "f"}, false},
      {"same large file", big + "z", {big.substr(0, 5), big.substr(5), "z"}, false},
      {"both empty", "", {}, false},
      {"differs late in a large piece", big + "z", {big + "y"}, true},
      {"differs in a later piece", big + "z", {big, "y"}, true},
      {"a prefix of the old file", "abcdef", {"abc"}, true},
      {"longer than the old file", "abc", {"abc", "def"}, true},
      {"no file yet", std::nullopt, {"new"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The name is shared by all cases, so the file of the previous one is removed first.
    const std::string path = dir_ + "/manifest.json";
    ::unlink(path.c_str());
    if (c.old) {
      ASSERT_TRUE(WriteFileAtomic(path, *c.old).has_value());
    }
    struct stat before {};
    ::stat(path.c_str(), &before);
    // An old time, so a rewrite could not keep it by chance.
    const struct timespec old_times[2] = {{1000000000, 5}, {1000000000, 5}};
    if (c.old) {
      ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), old_times, 0), 0);
    }

    auto written = WriteFileAtomicIfChangedFrom(path, [&c](const ByteSink& write) -> Result<void> {
      for (const std::string& piece : c.pieces) TRY(write(piece));
      return {};
    });

    ASSERT_TRUE(written.has_value()) << written.error().Message();
    EXPECT_EQ(*written, c.written);
    std::string want;
    for (const std::string& piece : c.pieces) want += piece;
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing strings of 3 MiB. A failed read
    // becomes "?", because "" is the right answer in the empty case.
    EXPECT_TRUE(ReadFile(path).value_or("?") == want);
    struct stat after {};
    ::stat(path.c_str(), &after);
    if (!c.written) {
      // A rename would bring in another inode, and rewriting in place would move the modification
      // time off the old value set above.
      EXPECT_EQ(after.st_ino, before.st_ino);
      EXPECT_EQ(after.st_mtim.tv_sec, 1000000000);
      EXPECT_EQ(after.st_mtim.tv_nsec, 5);
    } else if (c.old) {
      // The old file still exists while its replacement is being written, so the two cannot have
      // the same inode number.
      EXPECT_NE(after.st_ino, before.st_ino);
    }
    EXPECT_THAT(Entries(), ElementsAre("manifest.json"));
  }
}

TEST_F(FileTest, WriteFileAtomicIfChangedFromKeepsTheOldFileOnFailure) {
  const std::string path = dir_ + "/manifest.json";
  ASSERT_TRUE(WriteFileAtomic(path, "abcdef").has_value());
  // "abc" equals the start of the old file, so fill fails while the bytes still match. "xyz"
  // differs at the first byte, so fill fails after the difference was found.
  for (const std::string& first : {std::string("abc"), std::string("xyz")}) {
    SCOPED_TRACE(first);
    auto failed =
        WriteFileAtomicIfChangedFrom(path, [&first](const ByteSink& write) -> Result<void> {
          TRY(write(first));
          return Fail("encoder gave up");
        });
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().Message(), "encoder gave up");
    EXPECT_EQ(ReadFile(path).value_or(""), "abcdef");
    EXPECT_THAT(Entries(), ElementsAre("manifest.json"));
  }
}

TEST_F(FileTest, CreateTempSiblingNamesAUniqueHiddenFile) {
  auto first = CreateTempSibling(dir_ + "/photo.jpg", 0600);
  auto second = CreateTempSibling(dir_ + "/photo.jpg", 0600);

  ASSERT_TRUE(first.has_value() && second.has_value());
  EXPECT_THAT(first->path, MatchesRegex(dir_ + "/\\.photo\\.jpg\\.[0-9a-f]{16}\\.tmp"));
  EXPECT_NE(first->path, second->path);
  EXPECT_EQ(::write(first->fd, "ab", 2), 2);
  ::close(first->fd);
  ::close(second->fd);
  EXPECT_EQ(ReadFile(first->path).value_or(""), "ab");
}

TEST_F(FileTest, RenameNoReplaceNeverOverwrites) {
  const std::string from = dir_ + "/from";
  const std::string to = dir_ + "/to";
  ASSERT_TRUE(WriteFileAtomic(from, "new").has_value());
  ASSERT_TRUE(WriteFileAtomic(to, "old").has_value());

  auto clash = RenameNoReplace(from, to);

  ASSERT_FALSE(clash.has_value());
  EXPECT_TRUE(Is(clash.error(), ErrExist));
  EXPECT_EQ(clash.error().Message(), "rename " + from + " " + to + ": file exists");
  EXPECT_EQ(ReadFile(to).value_or(""), "old");
  EXPECT_EQ(ReadFile(from).value_or(""), "new");

  ASSERT_EQ(::unlink(to.c_str()), 0);
  ASSERT_TRUE(RenameNoReplace(from, to).has_value());
  EXPECT_EQ(ReadFile(to).value_or(""), "new");
  // The source name must be gone as well, which a link without the unlink after it would not
  // achieve.
  EXPECT_THAT(Entries(), ElementsAre("to"));

  // The successful rename above moved the source away, so it is now the missing file.
  auto missing = RenameNoReplace(from, dir_ + "/other");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(Is(missing.error(), ErrNotExist));
}

TEST_F(FileTest, MkdirAllLikeGo) {
  ASSERT_TRUE(MkdirAll(dir_ + "/a/b/c/", 0700).has_value());
  EXPECT_EQ(ModeOf(dir_ + "/a/b/c") & 0700, 0700u);
  // An existing directory is accepted although the default mode differs from the 0700 it was
  // created with.
  EXPECT_TRUE(MkdirAll(dir_ + "/a/b").has_value());

  ASSERT_TRUE(WriteFileAtomic(dir_ + "/file", "x").has_value());
  auto over_file = MkdirAll(dir_ + "/file");
  ASSERT_FALSE(over_file.has_value());
  EXPECT_EQ(over_file.error().Message(), "mkdir " + dir_ + "/file: not a directory");
  // The error names the ancestor that blocks the way, not the deeper path that was asked for.
  auto under_file = MkdirAll(dir_ + "/file/sub");
  ASSERT_FALSE(under_file.has_value());
  EXPECT_EQ(under_file.error().Message(), "mkdir " + dir_ + "/file: not a directory");
}

TEST_F(FileTest, ReadFileErrors) {
  auto missing = ReadFile(dir_ + "/nope");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(Is(missing.error(), ErrNotExist));
  EXPECT_EQ(missing.error().Message(), "open " + dir_ + "/nope: no such file or directory");

  // A directory can be opened for reading and only the read fails, hence "read" and not "open" in
  // the message.
  auto directory = ReadFile(dir_);
  ASSERT_FALSE(directory.has_value());
  EXPECT_EQ(directory.error().Message(), "read " + dir_ + ": is a directory");
}

TEST(RandomTest, HexHasTwoDigitsPerByte) {
  auto a = RandomHex(16);
  auto b = RandomHex(16);

  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_THAT(*a, MatchesRegex("[0-9a-f]{32}"));
  EXPECT_NE(*a, *b);
  // The fallback "x" differs from the expected empty string, so an error cannot pass for zero
  // bytes.
  EXPECT_EQ(RandomBytes(0).value_or("x"), "");
}

}  // namespace
}  // namespace korvalin::base
