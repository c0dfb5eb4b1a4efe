#include "internal/base/strings.h"

#include <gtest/gtest.h>

#include <string>

namespace korvalin::base {
namespace {

TEST(TrimSpaceTest, Cases) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  const Case kCases[] = {
      {"", ""},
      {" \t\n", ""},
      {"  a b  ", "a b"},
      {"\u3000根名\u3000", "根名"},
      {"\u00a0x\u2028", "x"},
      {"\u200b x", "\u200b x"},    // zero-width space is not white space
      {" \xff ", "\xff"},          // invalid bytes are kept
      {"x\xe3\x80", "x\xe3\x80"},  // a truncated U+3000 is not white space
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(TrimSpace(c.in), c.want);
  }
}

TEST(AsciiLowerTest, OnlyASCIILettersChange) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  const Case kCases[] = {
      {"", ""},
      {"IMG_0001.JPG", "img_0001.jpg"},
      {"@AZ[`az{", "@az[`az{"},  // the neighbours of both ranges stay
      {"ÉTÉ.HEIC", "ÉtÉ.heic"},  // UTF-8 bytes are never touched
      {"\xc3\x89\xff", "\xc3\x89\xff"},
      {"İ", "İ"},  // no Unicode case mapping
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(AsciiLower(c.in), c.want);
  }
  static_assert(AsciiLower('Q') == 'q' && AsciiLower('q') == 'q' && AsciiLower('1') == '1');
}

TEST(AsciiEqualFoldTest, Cases) {
  struct Case {
    std::string_view a, b;
    bool want;
  };
  const Case kCases[] = {
      {"", "", true},
      {"Bearer ", "bEARER ", true},
      {".LOCAL", ".local", true},
      {"abc", "abcd", false},
      {"@", "`", false},        // 0x40 and 0x60 differ only in the case bit
      {"[", "{", false},        // as do 0x5b and 0x7b
      {"\xc9", "\xe9", false},  // É and é in Latin-1: not ASCII letters
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.a) + " / " + std::string(c.b));
    EXPECT_EQ(AsciiEqualFold(c.a, c.b), c.want);
    EXPECT_EQ(AsciiEqualFold(c.b, c.a), c.want);
  }
}

}  // namespace
}  // namespace korvalin::base
