/*
 * Checks FlagSet through its public methods alone: flags are defined on variables the test owns,
 * Parse or PrintDefaults runs, and the variables, the leftover arguments, the error and the
 * printed text are compared with fixed expectations. Most of the tests walk a table and build a
 * new set for each row, because Parse leaves marks behind: list flags append and WasSet remembers.
 * SampleFlags bundles such a set with its variables, and kSampleUsage is the listing that errors
 * and help requests on it must print, byte for byte.
 */
#include "internal/flags/flags.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvalin::flags {
namespace {

using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// A set with one flag of each kind, the Boolean's variable starting true so
// the definition visibly stores the default. The daemon's own commands keep
// their usage goldens beside them (cmd/korvalind).
struct SampleFlags {
  // The definitions are deliberately not in name order: root comes first here, while kSampleUsage
  // starts with allow and ends with workers, so a listing in definition order would fail.
  SampleFlags() {
    set.StringList("root", &roots, "目录（可重复）");
    set.String("out", &out, "", "output directory");
    set.String("device-id", &device_id, "", "device name");
    set.Int("workers", &workers, 0, "parallel workers");
    set.Bool("no-thumbs", &no_thumbs, false, "skip thumbnails");
    set.StringList("allow", &allow, "allowed directories");
  }

  std::vector<std::string> roots;
  std::string out;
  std::string device_id;
  // Differs from the default 0 given in the constructor, whose body runs after this initializer,
  // so reading 0 later proves that the definition wrote it.
  int64_t workers = -1;
  bool no_thumbs = true;
  std::vector<std::string> allow;
  // Declared last and therefore destroyed first: the set holds pointers to the members above,
  // which must outlive it.
  FlagSet set{"sample"};
};

// Each flag takes a line with two spaces, its name and a word for its value, then its help after
// four spaces and a tab. Booleans have no such word and lists show "value". The defaults 0 and
// false add no "(default ...)" note. A flag added to SampleFlags needs its entry here, at its
// place in name order.
constexpr std::string_view kSampleUsage =
    "Usage of sample:\n"
    "  -allow value\n"
    "    \tallowed directories\n"
    "  -device-id string\n"
    "    \tdevice name\n"
    "  -no-thumbs\n"
    "    \tskip thumbnails\n"
    "  -out string\n"
    "    \toutput directory\n"
    "  -root value\n"
    "    \t目录（可重复）\n"
    "  -workers int\n"
    "    \tparallel workers\n";

TEST(FlagSetTest, DefinitionStoresDefaults) {
  SampleFlags flags;

  EXPECT_EQ(flags.workers, 0);
  EXPECT_FALSE(flags.no_thumbs);
  EXPECT_EQ(flags.out, "");
}

TEST(FlagSetTest, ParsesArguments) {
  // Fields a row leaves out expect the flag's own default, so a row also checks that the flags it
  // does not mention stayed untouched.
  struct Case {
    std::string_view name;
    std::vector<std::string> args;
    std::string out = "";
    int64_t workers = 0;
    bool no_thumbs = false;
    std::vector<std::string> roots = {};
    std::vector<std::string> rest = {};
  };
  // A value is split off at the first "=" only, so "--out=/a=b" gives "/a=b". A flag that needs a
  // value takes the next argument whatever it looks like, so in "--out", "--", "pos" the dashes
  // are the value and do not end the flags. The row "Boolean with value" expects false because its
  // second occurrence, F, overrides the first.
  const Case kCases[] = {
      {.name = "nothing", .args = {}},
      {.name = "one dash, next argument", .args = {"-out", "/a"}, .out = "/a"},
      {.name = "two dashes, next argument", .args = {"--out", "/a"}, .out = "/a"},
      {.name = "equals sign", .args = {"--out=/a=b"}, .out = "/a=b"},
      {.name = "empty after equals", .args = {"--out="}, .out = ""},
      {.name = "next argument that looks like a flag", .args = {"--out", "-x"}, .out = "-x"},
      {.name = "next argument empty", .args = {"--out", "", "pos"}, .rest = {"pos"}},
      {.name = "next argument is --", .args = {"--out", "--", "pos"}, .out = "--", .rest = {"pos"}},
      {.name = "last value wins", .args = {"--out", "/a", "-out=/b"}, .out = "/b"},
      {.name = "Boolean alone", .args = {"--no-thumbs"}, .no_thumbs = true},
      {.name = "Boolean leaves the next argument",
       .args = {"-no-thumbs", "false"},
       .no_thumbs = true,
       .rest = {"false"}},
      {.name = "Boolean with value", .args = {"--no-thumbs=true", "--no-thumbs=F"}},
      {.name = "integer", .args = {"--workers", "0x10"}, .workers = 16},
      {.name = "negative integer as next argument", .args = {"--workers", "-3"}, .workers = -3},
      {.name = "stops at first non-flag",
       .args = {"--out", "/a", "pos", "--no-thumbs", "-x"},
       .out = "/a",
       .rest = {"pos", "--no-thumbs", "-x"}},
      {.name = "lone dash is an argument",
       .args = {"-", "--out", "/a"},
       .rest = {"-", "--out", "/a"}},
      {.name = "double dash is consumed",
       .args = {"--no-thumbs", "--", "--out", "/a"},
       .no_thumbs = true,
       .rest = {"--out", "/a"}},
      {.name = "only the first double dash", .args = {"--", "--"}, .rest = {"--"}},
      {.name = "repeated list, trimmed, blanks dropped",
       .args = {"--root", " /a ", "--root", " \t ", "--root=/b", "-root", "\u3000/c d\n",
                "--root="},
       .roots = {"/a", "/b", "/c d"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    SampleFlags flags;
    std::string output;

    auto parsed = flags.set.Parse(c.args, &output);

    // The streamed text is evaluated only when the assertion fails, which is exactly when there is
    // an error to read. A failure here leaves the whole test, so later rows do not run.
    ASSERT_TRUE(parsed.has_value()) << parsed.error().Message();
    EXPECT_EQ(output, "");
    EXPECT_EQ(flags.out, c.out);
    EXPECT_EQ(flags.workers, c.workers);
    EXPECT_EQ(flags.no_thumbs, c.no_thumbs);
    EXPECT_THAT(flags.roots, ElementsAreArray(c.roots));
    EXPECT_THAT(flags.set.Args(), ElementsAreArray(c.rest));
  }
}

TEST(FlagSetTest, BooleanValues) {
  const std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  const std::string_view kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (std::string_view text : kTrue) {
    SCOPED_TRACE(text);
    // Starts as the opposite of the expected result, so only the parsed value can make the check
    // pass; the loop for false values mirrors this with true.
    bool tls = false;
    FlagSet set("serve");
    set.Bool("tls", &tls, false, "");
    std::string output;

    // The value has to be joined with "=", since a Boolean never takes the next argument. Adding
    // to a std::string also makes the deduced element type std::string, which Parse's span
    // requires.
    ASSERT_TRUE(set.Parse(std::vector{"--tls=" + std::string(text)}, &output).has_value());

    EXPECT_TRUE(tls);
  }
  for (std::string_view text : kFalse) {
    SCOPED_TRACE(text);
    bool tls = true;
    FlagSet set("serve");
    set.Bool("tls", &tls, true, "");
    std::string output;

    ASSERT_TRUE(set.Parse(std::vector{"-tls=" + std::string(text)}, &output).has_value());

    EXPECT_FALSE(tls);
  }
}

TEST(FlagSetTest, IntegersFollowGoLiterals) {
  struct Case {
    std::string_view text;
    std::optional<int64_t> want;  // nullopt: refused with `reason`
    std::string_view reason = "";
  };
  // Several rows spell 42 in different bases: 052 is 5*8+2 and 0x2A is 2*16+10. An underscore may
  // stand between digits or right after a base prefix, but not first, last or doubled. The range
  // is lopsided: a magnitude of 2^63 fits only with a minus sign, so -0x8000000000000000 is
  // accepted and 0x8000000000000000 is not. "08" fails because the leading 0 selects octal, which
  // has no digit 8.
  const Case kCases[] = {
      {"0", 0},
      {"42", 42},
      {"+42", 42},
      {"-42", -42},
      {"0x2A", 42},
      {"0X2a", 42},
      {"0o52", 42},
      {"0O52", 42},
      {"052", 42},
      {"0b101010", 42},
      {"0B101010", 42},
      {"-0x10", -16},
      {"1_000", 1000},
      {"0x_2a", 42},
      {"0_52", 42},
      {"0b1_0", 2},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"-0x8000000000000000", INT64_MIN},
      {"9223372036854775808", std::nullopt, "value out of range"},
      {"-9223372036854775809", std::nullopt, "value out of range"},
      {"0x8000000000000000", std::nullopt, "value out of range"},
      {"18446744073709551616", std::nullopt, "value out of range"},
      {"99999999999999999999x", std::nullopt, "value out of range"},  // overflow seen first
      {"", std::nullopt, "parse error"},
      {"abc", std::nullopt, "parse error"},
      {"-", std::nullopt, "parse error"},
      {"+", std::nullopt, "parse error"},
      {"--5", std::nullopt, "parse error"},
      {" 1", std::nullopt, "parse error"},
      {"1.5", std::nullopt, "parse error"},
      {"1e3", std::nullopt, "parse error"},
      {"08", std::nullopt, "parse error"},
      {"0x", std::nullopt, "parse error"},
      {"0b", std::nullopt, "parse error"},
      {"0b2", std::nullopt, "parse error"},
      {"0xg", std::nullopt, "parse error"},
      {"_1", std::nullopt, "parse error"},
      {"1_", std::nullopt, "parse error"},
      {"1__0", std::nullopt, "parse error"},
      {"0x_", std::nullopt, "parse error"},
      {"\xd9\xa1", std::nullopt, "parse error"},  // ARABIC-INDIC DIGIT ONE
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    SampleFlags flags;
    std::string output;

    // The text goes in as an argument of its own, so rows such as "-42" and "--5" also show that a
    // leading dash does not turn a value into a flag.
    auto parsed =
        flags.set.Parse(std::vector{std::string("--workers"), std::string(c.text)}, &output);

    if (!c.want) {
      ASSERT_FALSE(parsed.has_value()) << flags.workers;
      // The text is pasted between the quotes unescaped, so this table can hold only refused texts
      // that the message prints unchanged. One with a quote in it belongs in
      // ErrorsPrintMessageThenUsage, where the expected message is written out in full.
      EXPECT_EQ(parsed.error().Message(), "invalid value \"" + std::string(c.text) +
                                              "\" for flag -workers: " + std::string(c.reason));
      // A refused value does not count as given.
      EXPECT_FALSE(flags.set.WasSet("workers"));
      continue;
    }
    ASSERT_TRUE(parsed.has_value()) << parsed.error().Message();
    EXPECT_EQ(flags.workers, *c.want);
  }
}

TEST(FlagSetTest, ErrorsPrintMessageThenUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string_view message;
  };
  // Messages name the flag with a single dash even when two were typed: "--nope=1" is reported as
  // -nope. Syntax errors instead repeat the argument as it was typed.
  const Case kCases[] = {
      {{"-x"}, "flag provided but not defined: -x"},
      {{"--nope=1", "--out", "/a"}, "flag provided but not defined: -nope"},
      {{"--out", "/a", "---x"}, "bad flag syntax: ---x"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"--=x"}, "bad flag syntax: --=x"},
      {{"--out"}, "flag needs an argument: -out"},
      {{"--no-thumbs=maybe"}, "invalid boolean value \"maybe\" for -no-thumbs: parse error"},
      {{"--no-thumbs="}, "invalid boolean value \"\" for -no-thumbs: parse error"},
      {{"--workers", "abc"}, "invalid value \"abc\" for flag -workers: parse error"},
      {{"-workers=\"4\""}, "invalid value \"\\\"4\\\"\" for flag -workers: parse error"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.message);
    SampleFlags flags;
    std::string output;

    auto parsed = flags.set.Parse(c.args, &output);

    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error().Message(), c.message);
    // Callers exit 0 on ErrHelp, so a real mistake must not match it.
    EXPECT_FALSE(base::Is(parsed.error(), ErrHelp));
    // The row that sets out to "/a" before failing still expects the unchanged listing: defaults
    // are shown as they were at definition, not as the variables stand now.
    EXPECT_EQ(output, std::string(c.message) + "\n" + std::string(kSampleUsage));
  }
}

TEST(FlagSetTest, HelpPrintsUsage) {
  // In the row with "--out", parsing stops at "--help", so the undefined "-x" after it is never
  // reported. "--help=no" still asks for help, as its value is not looked at.
  const std::vector<std::string> kArgs[] = {
      {"-h"}, {"--h"}, {"-help"}, {"--help"}, {"--out", "/a", "--help", "-x"}, {"--help=no"}};
  for (const std::vector<std::string>& args : kArgs) {
    SCOPED_TRACE(args.front());
    SampleFlags flags;
    std::string output;

    auto parsed = flags.set.Parse(args, &output);

    ASSERT_FALSE(parsed.has_value());
    EXPECT_TRUE(base::Is(parsed.error(), ErrHelp));
    EXPECT_EQ(parsed.error().Message(), "flag: help requested");
    // Only the listing is printed; unlike other errors, help puts no message line before it.
    EXPECT_EQ(output, kSampleUsage);
  }
}

TEST(FlagSetTest, DefinedHelpFlagIsAnOrdinaryFlag) {
  bool h = false;
  FlagSet set("probe");
  set.Bool("h", &h, false, "hosts");
  std::string output;

  auto parsed = set.Parse(std::vector<std::string>{"-h", "a"}, &output);

  ASSERT_TRUE(parsed.has_value()) << parsed.error().Message();
  // Defining the name switches off the built-in help for it: the variable is set, "a" stays as a
  // plain argument and nothing is printed.
  EXPECT_TRUE(h);
  EXPECT_THAT(set.Args(), ElementsAreArray({"a"}));
  EXPECT_EQ(output, "");
}

TEST(FlagSetTest, WasSetReportsExplicitFlags) {
  SampleFlags flags;
  std::string output;

  ASSERT_TRUE(
      flags.set.Parse(std::vector<std::string>{"--out", "", "--workers=0", "--root", " "}, &output)
          .has_value());

  EXPECT_TRUE(flags.set.WasSet("out"));      // set to its default, still explicit
  EXPECT_TRUE(flags.set.WasSet("workers"));  // likewise
  EXPECT_TRUE(flags.set.WasSet("root"));     // given, though blank
  EXPECT_FALSE(flags.set.WasSet("no-thumbs"));
  // Asking about a name that was never defined is allowed and answers false.
  EXPECT_FALSE(flags.set.WasSet("undefined"));
  EXPECT_THAT(flags.roots, IsEmpty());
}

TEST(FlagSetTest, ListAppendsToItsDefault) {
  // Filled before the definition, because a list flag takes what its variable already holds as the
  // default. Parsing then adds to that rather than replacing it.
  std::vector<std::string> allow = {"/preset"};
  FlagSet set("serve");
  set.StringList("allow", &allow, "");
  std::string output;

  ASSERT_TRUE(set.Parse(std::vector<std::string>{"--allow", "/a"}, &output).has_value());

  EXPECT_THAT(allow, ElementsAreArray({"/preset", "/a"}));
}

TEST(FlagSetTest, ListingFormat) {
  bool v = false;
  bool n = true;
  bool tick = false;
  std::string o, listen, name, inbox, half;
  int64_t zed = 0, multi = 0, retries = 0;
  std::vector<std::string> roots = {"/a", "/b"};
  std::vector<std::string> allow;
  FlagSet set("serve");
  set.Bool("v", &v, false, "verbose");
  // A one-letter Boolean has its help on the same line after a tab, while a one-letter flag with a
  // value word, such as "-o string", still puts it on the next line. The default true is shown,
  // whereas false is left out.
  set.Bool("n", &n, true, "dry run");
  // A word in back quotes replaces the type word and loses its quotes in the help, even for a
  // Boolean: this prints "-tick b" and "a bool with a name". Only the first pair counts, as inbox
  // shows, and a lone back quote, as in half, is left as it is.
  set.Bool("tick", &tick, false, "a `b`ool with a name");
  set.String("o", &o, "", "output");
  set.String("listen", &listen, ":8765", "监听地址");
  // String defaults are listed quoted and escaped, so the line end appears as \n and cannot break
  // the listing.
  set.String("name", &name, "say \"hi\"\n", "instance");
  set.String("inbox", &inbox, "", "upload `dir` inside the `allowed` roots");
  set.String("half", &half, "", "one ` only");
  // Sorting goes by byte value, which puts capitals before all small letters: Zed comes ahead of
  // allow.
  set.Int("Zed", &zed, 0, "capital first");
  // A line end inside the help starts a new line with the same indent, and the default follows the
  // last line.
  set.Int("multi", &multi, 4, "first\nsecond");
  set.Int("retries", &retries, -1, "tries");
  // List defaults are joined with a comma and not quoted: /a,/b.
  set.StringList("roots", &roots, "roots");
  set.StringList("allow", &allow, "allowed");
  std::string listing;

  set.PrintDefaults(&listing);

  EXPECT_EQ(listing,
            "  -Zed int\n"
            "    \tcapital first\n"
            "  -allow value\n"
            "    \tallowed\n"
            "  -half string\n"
            "    \tone ` only\n"
            "  -inbox dir\n"
            "    \tupload dir inside the `allowed` roots\n"
            "  -listen string\n"
            "    \t监听地址 (default \":8765\")\n"
            "  -multi int\n"
            "    \tfirst\n"
            "    \tsecond (default 4)\n"
            "  -n\tdry run (default true)\n"
            "  -name string\n"
            "    \tinstance (default \"say \\\"hi\\\"\\n\")\n"
            "  -o string\n"
            "    \toutput\n"
            "  -retries int\n"
            "    \ttries (default -1)\n"
            "  -roots value\n"
            "    \troots (default /a,/b)\n"
            "  -tick b\n"
            "    \ta bool with a name\n"
            "  -v\tverbose\n");
}

TEST(FlagSetTest, UnnamedSetUsageHeading) {
  std::string out;
  FlagSet set("");
  set.String("out", &out, "", "dir");
  std::string output;

  auto parsed = set.Parse(std::vector<std::string>{"-h"}, &output);

  ASSERT_FALSE(parsed.has_value());
  // The heading is a bare "Usage:" here, without the "of" and name that kSampleUsage has.
  EXPECT_EQ(output, "Usage:\n  -out string\n    \tdir\n");
}

}  // namespace
}  // namespace korvalin::flags
