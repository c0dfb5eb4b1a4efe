#include "internal/base/strings.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace korvalin::base
