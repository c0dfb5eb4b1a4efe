/*
 * Pins the exact text the formatters return, byte by byte, against literal expectations. The
 * table-driven tests walk input and output pairs and put a text for the row in SCOPED_TRACE, so a
 * failure shows which row it came from. The rows gather where a rule changes: unit boundaries, the
 * switch to exponent form, the ends of the integer range, malformed UTF-8. The tests share no
 * state and can run in any order.
 */
#include "internal/base/format.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <string_view>

namespace korvalin::base {
namespace {

using std::string_view_literals::operator""sv;

TEST(QuoteTest, MatchesGoStrconvQuote) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  const Case kCases[] = {
      {"", R"("")"},
      {"abc", R"("abc")"},
      {R"(a"b\c)", R"("a\"b\\c")"},
      {"\"Fran & Freddie's Diner\t\u263a\"", R"("\"Fran & Freddie's Diner\t☺\"")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {"\x00\x01\x1b"sv, R"("\x00\x01\x1b")"},
      {"\x7f", R"("\x7f")"},
      {"caf\u00e9 \u65e5\u672c \U0001f600", "\"caf\u00e9 \u65e5\u672c \U0001f600\""},
      // Non-printable code points: C1 controls, no-break and other non-ASCII
      // spaces, format characters, separators, unassigned.
      {"\u0080", R"("\u0080")"},
      {"\u00a0", R"("\u00a0")"},
      {"\u00ad", R"("\u00ad")"},
      {"\u200b", R"("\u200b")"},
      {"\u2028\u2029", R"("\u2028\u2029")"},
      {"\u3000", R"("\u3000")"},
      {"\ufeff", R"("\ufeff")"},
      {"\U000e0001", R"("\U000e0001")"},
      {"\U0010ffff", R"("\U0010ffff")"},
      // A real U+FFFD is printable; invalid bytes are escaped one by one.
      {"\ufffd", "\"\ufffd\""},
      {"\xff", R"("\xff")"},
      {"a\xc3", R"("a\xc3")"},
      {"\xc0\x80", R"("\xc0\x80")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},
      {"x\xe6\x97y", R"("x\xe6\x97y")"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(Quote(c.in), c.want);
  }
}

TEST(FormatListTest, SpaceSeparatedInBrackets) {
  EXPECT_EQ(FormatList({}), "[]");
  EXPECT_EQ(FormatList({"a"}), "[a]");
  // The empty item keeps both its separators, hence two blanks after a. Items are not quoted, so
  // this text cannot be split back into the list.
  EXPECT_EQ(FormatList({"a", "", "b c"}), "[a  b c]");
}

TEST(FormatMapTest, KeysSortedByBytes) {
  EXPECT_EQ(FormatMap({}), "map[]");
  // B is 0x42 and a is 0x61, so byte order puts the capital first.
  EXPECT_EQ(FormatMap({{"b", "2"}, {"a", "1"}, {"B", "3"}}), "map[B:3 a:1 b:2]");
}

TEST(FormatDurationTest, MatchesGoDurationString) {
  using namespace std::chrono;
  struct Case {
    nanoseconds in;
    std::string_view want;
  };
  // Smaller units stay once a larger one is printed (1h gives 1h0m0s), and trailing zeros of a
  // fraction go. The last row has no positive int64 counterpart, so its magnitude, ending in 808
  // rather than 807, cannot come from plain negation.
  const Case kCases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1us, "1\u00b5s"},
      {1500ns, "1.5\u00b5s"},
      {1500us, "1.5ms"},
      {500ms, "500ms"},
      {1500ms, "1.5s"},
      {1234567800ns, "1.2345678s"},
      {1000500us, "1.0005s"},
      {2min, "2m0s"},
      {29min, "29m0s"},
      {1h, "1h0m0s"},
      {1h + 2min + 3500ms, "1h2m3.5s"},
      {-3s, "-3s"},
      {-1500us, "-1.5ms"},
      {nanoseconds(std::numeric_limits<int64_t>::max()), "2562047h47m16.854775807s"},
      {nanoseconds(std::numeric_limits<int64_t>::min()), "-2562047h47m16.854775808s"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatDuration(c.in), c.want);
  }
}

TEST(PadTest, CountsCodePoints) {
  EXPECT_EQ(CodePointCount(""), 0u);
  EXPECT_EQ(CodePointCount("\u65e5\u672c"), 2u);
  EXPECT_EQ(CodePointCount("a\xe6\x97"), 3u);  // each invalid byte counts one

  // The letter takes two bytes but one code point, so two blanks are added, not one.
  EXPECT_EQ(Pad("\u00e9", 3), "\u00e9  ");
  EXPECT_EQ(Pad("ab", 4, /*left=*/false), "  ab");
  EXPECT_EQ(Pad("abcdef", 4), "abcdef");
}

TEST(FormatFloatGTest, MatchesGoPercentV) {
  struct Case {
    double in;
    std::string_view want;
  };
  // The change of form lies between 999999 and 1e6 at the top and below 0.0001 at the bottom.
  // Comparing texts tells -0.0 from 0.0 and lets NaN be checked, which comparing doubles would
  // not.
  const Case kCases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {-1.5, "-1.5"},
      {0.1 + 0.2, "0.30000000000000004"},
      {100000, "100000"},
      {999999, "999999"},
      {1e6, "1e+06"},
      {123456789, "1.23456789e+08"},
      {1e21, "1e+21"},
      {1e100, "1e+100"},
      {0.0001, "0.0001"},
      {0.00001234, "1.234e-05"},
      {1e-7, "1e-07"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::nan(""), "NaN"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatFloatG(c.in), c.want);
  }
}

TEST(HexEncodeTest, LowerCase) { EXPECT_EQ(HexEncode("\x00\xff\x10\xab"sv), "00ff10ab"); }

TEST(ValidUtf8Test, RejectsMalformedSequences) {
  EXPECT_TRUE(ValidUtf8(""));
  EXPECT_TRUE(ValidUtf8("caf\u00e9 \U0001f600 \ufffd"));
  // In order: an impossible byte, a lead byte without its continuation, overlong forms of two and
  // three bytes, a surrogate, a value past U+10FFFF and a stray continuation byte.
  for (std::string_view bad : {"\xff"sv, "\xc3"sv, "\xc0\x80"sv, "\xe0\x80\x80"sv, "\xed\xa0\x80"sv,
                               "\xf4\x90\x80\x80"sv, "a\x80"sv}) {
    // Quote turns the malformed bytes into printable escapes for the failure message.
    SCOPED_TRACE(Quote(bad));
    EXPECT_FALSE(ValidUtf8(bad));
  }
}

}  // namespace
}  // namespace korvalin::base
