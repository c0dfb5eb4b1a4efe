/*
 * Pins the exact text that the JSON string, number and writer functions produce. The string and
 * number tests run tables of inputs through one call each, while the writer tests chain calls on a
 * JSONWriter and compare its text and its Ok() flag. WriteSample sends the same calls to a compact
 * writer and to one that indents by two, so both layouts are checked on the same data. The last
 * tests pass in numbers and raw JSON that the writer must refuse, or lay out again to fit the text
 * around them.
 */
#include "internal/base/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

namespace korvalin::base {
namespace {

using std::string_view_literals::operator""sv;

// Starts from an empty string, so the result is just what AppendJSONString adds, surrounding
// quotes included.
std::string Encoded(std::string_view text) {
  std::string out;
  AppendJSONString(out, text);
  return out;
}

TEST(JSONStringTest, GoEscapes) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  // The sv suffix keeps the full length of a literal that holds a NUL, where a plain char pointer
  // would end at that byte. The cut-off sequence is split from its "b" because the hex escape
  // would take the b as one more digit. The bytes ed a0 80 would encode the surrogate U+D800,
  // which UTF-8 does not allow. A real U+FFFD in the input passes through, while an invalid byte
  // comes out as the six-character escape.
  const Case kCases[] = {
      {"", R"("")"},
      {R"(a"b\c/)", R"("a\"b\\c/")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {"\x00\x01\x0b\x1f"sv, R"("\u0000\u0001\u000b\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"<a&b>", R"("\u003ca\u0026b\u003e")"},
      {"x\u2028y\u2029", R"("x\u2028y\u2029")"},
      {"caf\u00e9 \U0001f600 \ufffd", "\"caf\u00e9 \U0001f600 \ufffd\""},
      // File names are bytes: each invalid byte becomes U+FFFD.
      {"\xff", R"("\ufffd")"},
      {"a\xe6\x97"
       "b",
       R"("a\ufffd\ufffdb")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(Encoded(c.in), c.want);
  }
}

// Long plain runs are passed over eight bytes at a time: whatever needs
// escaping is still found wherever it sits in such a run.
TEST(JSONStringTest, EscapesAnywhereInALongText) {
  struct Special {
    std::string_view in;
    std::string_view want;
  };
  const Special kSpecials[] = {
      {"\"", R"(\")"},
      {"\\", R"(\\)"},
      {"<", R"(\u003c)"},
      {">", R"(\u003e)"},
      {"&", R"(\u0026)"},
      {"\n", R"(\n)"},
      {"\x01"sv, R"(\u0001)"},
      {"\x00"sv, R"(\u0000)"},
      {"\x1f", R"(\u001f)"},
      {"\x7f", "\x7f"},
      {" ", " "},
      {"\u00e9", "\u00e9"},
      {"\xff", R"(\ufffd)"},
      {"\u2028", R"(\u2028)"},
  };
  for (const Special& special : kSpecials) {
    // Offsets 0 to 17 reach both sides of the eight-byte steps: at 7 a one-byte special ends the
    // first step, at 8 it begins the second.
    for (size_t at = 0; at <= 17; ++at) {
      const std::string before(at, 'a'), after(17 - at, 'z');
      SCOPED_TRACE(std::string(special.want) + " at " + std::to_string(at));
      EXPECT_EQ(Encoded(before + std::string(special.in) + after),
                "\"" + before + std::string(special.want) + after + "\"");
    }
  }
}

// The pairs 1e20 and 1e21, and 1e-6 and 1e-7, sit on either side of the two points where plain
// digits give way to an exponent. The exponent carries its sign but no padding zero.
TEST(JSONNumberTest, DoublesMatchGo) {
  struct Case {
    double in;
    std::string_view want;
  };
  const Case kCases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {-1.5, "-1.5"},
      {0.1 + 0.2, "0.30000000000000004"},
      {123456789.125, "123456789.125"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {-2.5e-8, "-2.5e-8"},
      {1e-10, "1e-10"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(JSONDouble(c.in), c.want);
  }
}

// A float gets the fewest digits that read back as the same float, so 0.1f gives 0.1.
TEST(JSONNumberTest, FloatsUseTheirOwnShortestForm) {
  EXPECT_EQ(JSONFloat(0.1f), "0.1");
  EXPECT_EQ(JSONFloat(1.1f), "1.1");
  EXPECT_EQ(JSONFloat(-0.0f), "-0");
  EXPECT_EQ(JSONFloat(16777216.0f), "16777216");
  EXPECT_EQ(JSONFloat(3.4028235e38f), "3.4028235e+38");
  EXPECT_EQ(JSONFloat(1e-7f), "1e-7");
  EXPECT_EQ(JSONFloat(1e21f), "1e+21");
  // The same value as a double shows the float's binary error.
  EXPECT_EQ(JSONDouble(0.1f), "0.10000000149011612");
}

// No commas or line breaks are passed in: the writer has to place them from the order of the
// calls. The largest uint64_t would show as -1 if it went through a signed type.
void WriteSample(JSONWriter& w) {
  w.BeginObject()
      .Field("name", "a<b")
      .Field("count", int64_t{-3})
      .Field("big", std::numeric_limits<uint64_t>::max())
      .Field("ratio", 0.5)
      .Field("ok", true)
      .Key("none")
      .Null()
      .Field("tags", std::vector<std::string>{})
      .Field("list", std::vector<std::string>{"x", "y"})
      .Key("empty")
      .BeginObject()
      .EndObject()
      .Key("nested")
      .BeginArray()
      .BeginObject()
      .Key("f")
      .Float(1.25f)
      .EndObject()
      .Int(std::numeric_limits<int64_t>::min())
      .EndArray()
      .EndObject();
}

TEST(JSONWriterTest, CompactLayout) {
  JSONWriter w;

  WriteSample(w);

  EXPECT_TRUE(w.Ok());
  EXPECT_EQ(w.str(),
            R"({"name":"a\u003cb","count":-3,"big":18446744073709551615,"ratio":0.5,"ok":true,)"
            R"("none":null,"tags":[],"list":["x","y"],"empty":{},)"
            R"("nested":[{"f":1.25},-9223372036854775808]})");
}

TEST(JSONWriterTest, IndentedLayoutMatchesMarshalIndent) {
  JSONWriter w(2);

  WriteSample(w);

  EXPECT_EQ(w.Take(), R"({
  "name": "a\u003cb",
  "count": -3,
  "big": 18446744073709551615,
  "ratio": 0.5,
  "ok": true,
  "none": null,
  "tags": [],
  "list": [
    "x",
    "y"
  ],
  "empty": {},
  "nested": [
    {
      "f": 1.25
    },
    -9223372036854775808
  ]
})");
}

TEST(JSONWriterTest, TopLevelScalarsAndEmptyContainers) {
  EXPECT_EQ(JSONWriter(2).BeginArray().EndArray().str(), "[]");
  EXPECT_EQ(JSONWriter(2).BeginObject().EndObject().str(), "{}");
  EXPECT_EQ(JSONWriter().String("x").str(), R"("x")");
}

TEST(JSONWriterTest, NonFiniteNumbersAreRefused) {
  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity()}) {
    JSONWriter w;
    // A null takes the number's place and the array still closes, so the text stays valid JSON and
    // only Ok() tells that a value was lost.
    w.BeginArray().Double(bad).EndArray();
    EXPECT_FALSE(w.Ok());
    EXPECT_EQ(w.str(), "[null]");
  }
  JSONWriter w;
  w.Float(-std::numeric_limits<float>::infinity());
  EXPECT_FALSE(w.Ok());
}

TEST(JSONWriterTest, RawIsCompactedKeepingTexts) {
  JSONWriter w;

  // The colon, comma, bracket and escaped quote inside the strings must not be taken for
  // structure. 2.50 keeps its last zero, so numbers are copied rather than parsed and printed
  // again.
  w.BeginObject().Key("r").Raw(R"( { "a:b" : [1, 2.50, "c,d\"]"], "e" : {}, "f":"<&>" } )");
  // The comma before "after" shows that the raw text counted as the one value of "r".
  w.Field("after", 1).EndObject();

  EXPECT_TRUE(w.Ok());
  EXPECT_EQ(w.str(),
            R"({"r":{"a:b":[1,2.50,"c,d\"]"],"e":{},"f":"\u003c\u0026\u003e"},"after":1})");
}

TEST(JSONWriterTest, RawIsReindented) {
  JSONWriter w(2);

  // Raw lines are indented from the depth they land at: "x" is one level inside an element of the
  // outer array, so it gets four spaces.
  w.BeginArray().Raw(R"({"x":[1,true],"y":{},"z":[]})").Raw("null").EndArray();

  EXPECT_TRUE(w.Ok());
  EXPECT_EQ(w.str(), R"([
  {
    "x": [
      1,
      true
    ],
    "y": {},
    "z": []
  },
  null
])");
}

TEST(JSONWriterTest, MalformedRawIsRefused) {
  // Raw takes exactly one complete value, so empty text and two values fail just as unbalanced
  // brackets and an open string do.
  for (std::string_view bad : {""sv, "{"sv, "]"sv, "1 2"sv, R"("open)"sv}) {
    SCOPED_TRACE(bad);
    JSONWriter w;
    w.BeginArray().Raw(bad);
    EXPECT_FALSE(w.Ok());
  }
}

}  // namespace
}  // namespace korvalin::base
