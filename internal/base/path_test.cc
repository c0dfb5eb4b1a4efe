/*
 * Runs the path helpers over tables of inputs and expected results. Most tables share one pair
 * type, and each loop names the failing input in its message. The CleanPath test also holds
 * IsPlainCleanPath to its promise, by comparing its answer with the cleaned result for the same
 * input. The last test covers the stricter rule for a single folder name.
 */
#include "internal/base/path.h"

#include <gtest/gtest.h>

#include <string_view>

namespace korvalin::base {
namespace {

// The views point at string literals, which live as long as the program.
struct Case {
  std::string_view in;
  std::string_view want;
};

// Go's own path package test tables.
TEST(CleanPathTest, GoCases) {
  // The longest case goes through each kind of step. "abc/def/../../.." empties the output and
  // then leaves "..", "ghi/jkl/../.." comes and goes, the next ".." cannot back up over the first
  // and makes "../..", and "mno" ends it as "../../mno".
  const Case kCases[] = {
      {"", "."},
      {"abc", "abc"},
      {"abc/def", "abc/def"},
      {"a/b/c", "a/b/c"},
      {".", "."},
      {"..", ".."},
      {"../..", "../.."},
      {"../../abc", "../../abc"},
      {"/abc", "/abc"},
      {"/", "/"},
      {"abc/", "abc"},
      {"abc/def/", "abc/def"},
      {"a/b/c/", "a/b/c"},
      {"./", "."},
      {"../", ".."},
      {"../../", "../.."},
      {"/abc/", "/abc"},
      {"abc//def//ghi", "abc/def/ghi"},
      {"//abc", "/abc"},
      {"///abc", "/abc"},
      {"//abc//", "/abc"},
      {"abc//", "abc"},
      {"abc/./def", "abc/def"},
      {"/./abc/def", "/abc/def"},
      {"abc/.", "abc"},
      {"abc/def/ghi/../jkl", "abc/def/jkl"},
      {"abc/def/../ghi/../jkl", "abc/jkl"},
      {"abc/def/..", "abc"},
      {"abc/def/../..", "."},
      {"/abc/def/../..", "/"},
      {"abc/def/../../..", ".."},
      {"/abc/def/../../..", "/"},
      {"abc/def/../../../ghi/jkl/../../../mno", "../../mno"},
      {"abc/./../def", "def"},
      {"abc//./../def", "def"},
      {"abc/../../././../def", "../../def"},
      {"/..", "/"},
      {"/../a", "/a"},
      {"..a", "..a"},
      {".a/..b", ".a/..b"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(CleanPath(c.in), c.want);
    // Cleaning is idempotent.
    EXPECT_EQ(CleanPath(c.want), c.want);
    // The quick check never calls a path clean that cleaning would change.
    if (IsPlainCleanPath(c.in)) {
      EXPECT_EQ(c.in, c.want);
    }
  }
  // The loop above would also pass if the quick check said no to everything, so these paths must
  // get a yes.
  for (std::string_view clean : {"abc", "a/b/c", "/abc", "..a", ".a/..b", "a/b.c/d.e"}) {
    EXPECT_TRUE(IsPlainCleanPath(clean)) << clean;
  }
}

TEST(PathBaseTest, GoCases) {
  // Nothing is cleaned here: "/." gives ".", while trailing slashes are dropped first, so "x/"
  // gives "x".
  const Case kCases[] = {
      {"", "."},        {".", "."},       {"/.", "."},        {"/", "/"},
      {"////", "/"},    {"x/", "x"},      {"abc", "abc"},     {"abc/def", "def"},
      {"a/b/.x", ".x"}, {"a/b/c.", "c."}, {"a/b/c.x", "c.x"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(PathBase(c.in), c.want);
  }
}

TEST(PathDirTest, GoCases) {
  // What follows the last slash is the last element, even when it is empty, so "x/" gives "x" and
  // not ".".
  const Case kCases[] = {
      {"", "."},          {".", "."},
      {"/.", "/"},        {"/", "/"},
      {"////", "/"},      {"/foo", "/"},
      {"x/", "x"},        {"abc", "."},
      {"abc/def", "abc"}, {"abc////def", "abc"},
      {"a/b/.x", "a/b"},  {"a/b/c.", "a/b"},
      {"a/b/c.x", "a/b"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(PathDir(c.in), c.want);
  }
}

TEST(PathJoinTest, GoCases) {
  struct JoinCase {
    std::string_view a, b, want;
  };
  // The ".." elements of the second part can eat into the first: in "a/../../b" one cancels "a"
  // and the other stays. A part that stands alone is still cleaned, as "/a/" shows.
  const JoinCase kCases[] = {
      {"", "", ""},      {"a", "", "a"},     {"", "a", "a"},
      {"a", "b", "a/b"}, {"a/", "b", "a/b"}, {"a/", "", "a"},
      {"/", "a", "/a"},  {"/", "", "/"},     {"a", "../../b", "../b"},
      {"", "/a/", "/a"},
  };
  for (const JoinCase& c : kCases) {
    SCOPED_TRACE(std::string(c.a) + "|" + std::string(c.b));
    EXPECT_EQ(PathJoin(c.a, c.b), c.want);
  }
}

TEST(PathExtTest, GoCases) {
  // A leading dot counts like any other, so the whole of ".hidden" is its extension, and a final
  // dot gives just ".".
  const Case kCases[] = {
      {"path.go", ".go"},     {"path.pb.go", ".go"}, {"a.dir/b", ""},
      {"a.dir/b.go", ".go"},  {"a.dir/", ""},        {"", ""},
      {".hidden", ".hidden"}, {"x.", "."},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(PathExt(c.in), c.want);
  }
}

TEST(ValidPathSegmentTest, OneNewFolderOfPlainCharacters) {
  // This Case hides the one above and owns its text, because the strings of 64 and 65 letters are
  // temporaries that a view would outlive.
  struct Case {
    std::string in;
    bool want;
  };
  const Case kCases[] = {
      {"korvalin-inbox", true},
      {"Ann_2.phone", true},
      {"...", true},  // a name, not a step up
      {std::string(64, 'u'), true},
      {std::string(65, 'u'), false},
      {"", false},
      {".", false},
      {"..", false},
      {"a/b", false},
      {"a b", false},
      {"ann\n", false},
      {"用户", false},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(ValidPathSegment(c.in), c.want) << c.in;
  }
}

}  // namespace
}  // namespace korvalin::base
