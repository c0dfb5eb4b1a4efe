/*
 * Pins down how JSON text is parsed and read into typed C++ targets, down to the exact words of
 * the errors. Most tests walk a table of cases: a text becomes a JSON value, a reader moves it
 * into a target with a known starting value, and then the target or the error message is compared.
 * The plain readers and the field tables accept null and leave the target as it was. The strict
 * records instead declare their keys required or optional through overloaded functions, and their
 * failures come in two wordings, one in the style of Go's json package and one giving the path to
 * the failing value.
 */
#include "internal/base/json_read.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvalin::base {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;
using ::testing::StartsWith;

// Turns a text into a value for the reader tests. The check here does not stop the test: on bad
// text it records a failure and hands back a default JSON, so a typo in a case shows up with its
// text and the parser's message. The error is only touched when the check fails, since the
// streamed part runs only then.
JSON Parsed(std::string_view text) {
  auto parsed = ParseJSON(text);
  EXPECT_TRUE(parsed.has_value()) << text << ": " << parsed.error().Message();
  return parsed ? *parsed : JSON();
}

// The whole text has to be one value. "{}{}" holds two good values and still fails, while blanks
// before or after a value are accepted.
TEST(ParseJSONTest, OneValueAndNothingAfterIt) {
  struct Case {
    std::string_view text;
    bool ok;
  };
  const Case kCases[] = {
      {R"({"a":1})", true},
      {" [1, 2] \n\t", true},  // blanks around the value are not data
      {"null", true},
      {"", false},
      {"{} x", false},
      {"{}{}", false},
      {"[1,]", false},
      {"[\"\xff\"]", false},          // invalid UTF-8
      {"[\"\xed\xa0\x80\"]", false},  // an encoded surrogate
  };
  // A text is traced before it is parsed, so a failing check says which row it came from.
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    auto parsed = ParseJSON(c.text);
    EXPECT_EQ(parsed.has_value(), c.ok);
    // The parser's words without its exception tag.
    if (!parsed) {
      EXPECT_THAT(parsed.error().Message(), StartsWith("parse error at line 1, column "));
    }
  }
}

// The counterpart of the whole-text parser: "{} x" is refused there but gives {} here. What
// follows the value is ignored, yet the value itself must be complete, so "[1,]" is still an
// error.
TEST(ParseFirstJSONTest, TakesTheFirstValueAndIgnoresTheRest) {
  struct Case {
    std::string_view text;
    std::optional<std::string_view> want;  // the value as compact JSON; nullopt: an error
  };
  const Case kCases[] = {
      {R"({"a":1})", R"({"a":1})"},  {"{} x", "{}"},     {R"({"a":1}{"b":2})", R"({"a":1})"},
      {" [1, 2] trailing", "[1,2]"}, {"", std::nullopt}, {"[1,]", std::nullopt},
      {"[\"\xff\"]", std::nullopt},  // invalid UTF-8
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    auto parsed = ParseFirstJSON(c.text);
    // Has to be a fatal check, because the branch below dereferences the expected text whenever
    // the parse succeeded.
    ASSERT_EQ(parsed.has_value(), c.want.has_value());
    if (parsed) {
      // Comparing the compact dump shows where the value ended: " [1, 2] trailing" must give
      // "[1,2]", without the blanks or the trailing word.
      EXPECT_EQ(parsed->dump(), *c.want);
    } else {
      EXPECT_THAT(parsed.error().Message(), StartsWith("parse error at line 1, column "));
    }
  }
}

// The parser accepts a repeated key and keeps the later value, so "first" never reaches the
// reader. The result goes into a separate string because the parsed document is gone once the
// statement ends.
TEST(ParseJSONTest, ALaterDuplicateKeyWins) {
  std::string value;
  ASSERT_TRUE(ReadJSON(Parsed(R"({"k":"first","k":"last"})")["k"], value).has_value());
  EXPECT_EQ(value, "last");
}

// Null counts as success and leaves the target alone, and a failed read leaves it alone too. The
// starting values make this visible: "old", 7 and true would change if a reader cleared its target
// first.
TEST(ReadJSONTest, ScalarTargets) {
  // Picks which of the three local targets a row reads into, so one table can cover three
  // overloads of the reader.
  enum class Kind { kString, kInt, kBool };
  struct Case {
    std::string_view text;
    Kind kind;
    std::string_view want;  // the target afterwards, as text
    // Left out for rows that must succeed, which includes the null rows.
    std::optional<std::string_view> error = std::nullopt;
  };
  // Each target starts as "old", 7 or true.
  const Case kCases[] = {
      {R"("x")", Kind::kString, "x"},
      {R"("")", Kind::kString, ""},
      {"null", Kind::kString, "old"},
      {"1", Kind::kString, "old", "json: cannot unmarshal number into Go value of type string"},
      {"{}", Kind::kString, "old", "json: cannot unmarshal object into Go value of type string"},
      {"42", Kind::kInt, "42"},
      {"-5", Kind::kInt, "-5"},
      {"9223372036854775807", Kind::kInt, "9223372036854775807"},
      {"-9223372036854775808", Kind::kInt, "-9223372036854775808"},
      {"null", Kind::kInt, "7"},
      {"9223372036854775808", Kind::kInt, "7",
       "json: cannot unmarshal number 9223372036854775808 into Go value of type int64"},
      {"1.5", Kind::kInt, "7", "json: cannot unmarshal number 1.5 into Go value of type int64"},
      {"1.0", Kind::kInt, "7", "json: cannot unmarshal number 1.0 into Go value of type int64"},
      {R"("1")", Kind::kInt, "7", "json: cannot unmarshal string into Go value of type int64"},
      {"true", Kind::kInt, "7", "json: cannot unmarshal bool into Go value of type int64"},
      {"false", Kind::kBool, "false"},
      {"null", Kind::kBool, "true"},
      {"0", Kind::kBool, "true", "json: cannot unmarshal number into Go value of type bool"},
      {R"("true")", Kind::kBool, "true",
       "json: cannot unmarshal string into Go value of type bool"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    const JSON value = Parsed(c.text);
    // The targets are created anew for every row, so a value read by one case cannot pass for the
    // untouched value of the next.
    std::string text = "old";
    int64_t number = 7;
    bool flag = true;
    Result<void> read;
    // The target is turned into text so that a single expected column fits strings, integers and
    // flags.
    std::string got;
    switch (c.kind) {
      case Kind::kString:
        read = ReadJSON(value, text);
        got = text;
        break;
      case Kind::kInt:
        read = ReadJSON(value, number);
        got = std::to_string(number);
        break;
      case Kind::kBool:
        read = ReadJSON(value, flag);
        got = flag ? "true" : "false";
        break;
    }
    // Checked before the error, so it also proves for the refused rows that nothing was written:
    // "1.5" must leave 7, not 1.
    EXPECT_EQ(got, c.want);
    if (c.error) {
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(read.error().Message(), *c.error);
    } else {
      EXPECT_TRUE(read.has_value()) << read.error().Message();
    }
  }
  // Below int64 the parser holds a float: refused all the same.
  int64_t number = 7;
  // This is one below the smallest int64. A double cannot hold all of its digits, so only the
  // start of the message is compared, unlike the case one above the largest int64, where the
  // number is printed in full.
  auto read = ReadJSON(Parsed("-9223372036854775809"), number);
  ASSERT_FALSE(read.has_value());
  EXPECT_THAT(read.error().Message(), StartsWith("json: cannot unmarshal number -9"));
  EXPECT_EQ(number, 7);
}

// A null entry and a null list behave differently. Inside a list or map null becomes an empty
// string, while null in place of the whole list keeps the earlier contents.
TEST(ReadJSONTest, ListsAndMapsOfTexts) {
  // The old entry must vanish: a read replaces the list and does not append to it.
  std::vector<std::string> list = {"stale"};
  ASSERT_TRUE(ReadJSON(Parsed(R"(["a",null,"b"])"), list).has_value());
  EXPECT_THAT(list, ElementsAre("a", "", "b"));
  // The same list is read into again, so the three entries checked next are those left by the
  // previous read.
  ASSERT_TRUE(ReadJSON(Parsed("null"), list).has_value());
  EXPECT_THAT(list, ElementsAre("a", "", "b"));

  std::map<std::string, std::string> map;
  ASSERT_TRUE(ReadJSON(Parsed(R"({"y":null,"x":"1"})"), map).has_value());
  // The map orders its entries by key, so "x" comes first although the text gives "y" first.
  EXPECT_THAT(map, ElementsAre(Pair("x", "1"), Pair("y", "")));

  struct Case {
    std::string_view text;
    std::string_view want;
  };
  // The type named in the error tells which level failed: a bad entry is reported against string,
  // a value that is no list against []string.
  const Case kListCases[] = {
      {R"(["a",1])", "json: cannot unmarshal number into Go value of type string"},
      {R"({"a":"b"})", "json: cannot unmarshal object into Go value of type []string"},
  };
  for (const Case& c : kListCases) {
    SCOPED_TRACE(c.text);
    auto read = ReadJSON(Parsed(c.text), list);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().Message(), c.want);
  }
  const Case kMapCases[] = {
      {R"({"a":[]})", "json: cannot unmarshal array into Go value of type string"},
      {R"(["a"])", "json: cannot unmarshal array into Go value of type map[string]string"},
  };
  for (const Case& c : kMapCases) {
    SCOPED_TRACE(c.text);
    auto read = ReadJSON(Parsed(c.text), map);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().Message(), c.want);
  }
}

// Entry type of the record's list. A null entry yields an untouched Item, whose label is empty.
struct Item {
  std::string label;
};

// The defaults are values that are unlikely in a text, such as "unset" and -1, so a test can tell
// a field that was skipped from one that was read.
struct Record {
  std::string name = "unset";
  int64_t count = -1;
  bool on = false;
  std::vector<Item> items;
};

// Handed to the list reader as the callback for one entry. The target description comes from the
// caller and is passed on, which is how a bad entry gets reported as a pkg.Item within
// Record.items.
Result<void> ReadItem(const JSON& value, Item& item, JSONTarget target) {
  const JSONField fields[] = {{"label", &item.label}};
  return ReadJSONObject(value, fields, target);
}

// The field table pairs keys with pointers into the caller's record, so it is built afresh for one
// read and must not outlive that record. A third member overrides the type name in errors: count
// is an int64_t but is reported as int.
Result<void> ReadRecord(const JSON& value, Record& record, UnknownKeys unknown) {
  const JSONField fields[] = {
      {"name", &record.name},
      {"count", &record.count, "int"},
      {"on", &record.on},
      {"items",
       [&](const JSON& items, JSONTarget target) {
         // Nested lists go through a function, not a pointer. It is given the field's own target
         // description, so {"items":{}} is reported as []pkg.Item, while [1] inside items is
         // reported as pkg.Item.
         return ReadJSONList(items, record.items, target, ReadItem);
       },
       "[]pkg.Item"},
  };
  // The full name appears when the value itself is no object. For a field failure the part before
  // the dot is dropped, giving Record.count.
  return ReadJSONObject(value, fields, {"pkg.Record"}, unknown);
}

// The limit applies to the magnitude, so it works on both sides of zero: with 100, both 99.5 and
// -99.5 pass. Integers in the text are accepted for a floating-point target.
TEST(ReadJSONTest, NumbersWithinALimit) {
  struct Case {
    std::string_view text;
    double limit;
    // Says nothing about success: null also keeps 7, yet it reads without an error. The error
    // column decides that.
    std::optional<double> want;  // nullopt: the target keeps 7
    std::string_view error = {};
  };
  // Infinity works as no limit, since every finite number stays below it.
  const double kAny = std::numeric_limits<double>::infinity();
  const Case kCases[] = {
      {"1.5", kAny, 1.5},
      {"-2", kAny, -2},
      {"18446744073709551615", kAny, 18446744073709551615.0},
      {"null", kAny, std::nullopt},
      {"99.5", 100, 99.5},
      {"-99.5", 100, -99.5},
      // The limit itself is out: it is the magnitude every value stays below.
      {"100", 100, std::nullopt,
       "json: cannot unmarshal number 100 into Go value of type float64 (magnitude below 100.0)"},
      {"-1e17", 9.2e15, std::nullopt,
       "json: cannot unmarshal number -1e+17 into Go value of type float64 (magnitude below "
       "9.2e+15)"},
      {R"("1")", kAny, std::nullopt, "json: cannot unmarshal string into Go value of type float64"},
      {"true", 100, std::nullopt, "json: cannot unmarshal bool into Go value of type float64"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    double number = 7;

    // The type name is passed explicitly because the limit comes after it in the argument list.
    auto read = ReadJSON(Parsed(c.text), number, {"float64"}, c.limit);

    // Runs for refused rows as well, so a number outside the limit must not have been stored
    // before the check.
    EXPECT_EQ(number, c.want.value_or(7));
    if (c.error.empty()) {
      EXPECT_TRUE(read.has_value()) << read.error().Message();
    } else {
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(read.error().Message(), c.error);
    }
  }
}

// With optional targets a caller can tell a key given as "", 0 or false from one that was left out
// or null, which plain targets cannot show.
TEST(ReadJSONObjectTest, OptionalTargetsTellGivenFromLeftOut) {
  std::optional<std::string> name;
  std::optional<int64_t> count;
  std::optional<bool> on;
  std::optional<double> seconds;
  // Seconds takes a limit of 60 in the fourth place. The empty braces before it leave the type
  // name to the default, which the error below shows to be float64.
  const JSONField fields[] = {
      {"name", &name}, {"count", &count, "int"}, {"on", &on}, {"seconds", &seconds, {}, 60}};

  ASSERT_TRUE(ReadJSONObject(Parsed(R"({"name":"","count":0,"on":false,"seconds":null})"), fields,
                             {"pkg.Record"})
                  .has_value());
  // These three compare against engaged optionals: an empty optional would not equal "", 0 or
  // false.
  EXPECT_EQ(name, "");
  EXPECT_EQ(count, 0);
  EXPECT_EQ(on, false);
  EXPECT_EQ(seconds, std::nullopt);

  // A failure names the field as the plain targets do, and a bounded number
  // its bound.
  auto typed = ReadJSONObject(Parsed(R"({"count":"1"})"), fields, {"pkg.Record"});
  ASSERT_FALSE(typed.has_value());
  EXPECT_EQ(typed.error().Message(),
            "json: cannot unmarshal string into Go struct field Record.count of type int");
  // The value equals the limit and is therefore refused, as with the plain number reader.
  auto bounded = ReadJSONObject(Parsed(R"({"seconds":60})"), fields, {"pkg.Record"});
  ASSERT_FALSE(bounded.has_value());
  EXPECT_EQ(bounded.error().Message(),
            "json: cannot unmarshal number 60 into Go struct field Record.seconds of type float64 "
            "(magnitude below 60.0)");
  // Still empty after two reads, the first with null and the second refused, so neither one stored
  // anything.
  EXPECT_EQ(seconds, std::nullopt);
}

// Runs the field table of Record through ReadRecord, with unknown keys either refused or ignored.
// Two failures in one text yield one message: with "on" and "count" both bad, count is reported
// although "on" is written first.
TEST(ReadJSONObjectTest, Cases) {
  struct Case {
    std::string_view name;
    std::string_view text;
    UnknownKeys unknown;
    std::string_view want_error;  // empty: read
    // These defaults repeat the initial values of Record, so a row that leaves them out asserts
    // that the fields were not touched. Change both together.
    std::string_view want_name = "unset";
    int64_t want_count = -1;
    bool want_on = false;
    std::vector<std::string_view> want_labels = {};
  };
  const Case kCases[] = {
      {"every field",
       R"({"name":"n","count":3,"on":true,"items":[{"label":"a"},null]})",
       UnknownKeys::kRefuse,
       "",
       "n",
       3,
       true,
       {"a", ""}},
      {"null keeps every target", R"({"name":null,"count":null,"on":null,"items":null})",
       UnknownKeys::kRefuse, ""},
      {"a null record", "null", UnknownKeys::kRefuse, ""},
      {"unknown keys ignored", R"({"extra":[1],"name":"n"})", UnknownKeys::kIgnore, "", "n"},
      {"keys match exactly", R"({"Name":"n","COUNT":2})", UnknownKeys::kIgnore, ""},
      {"the last duplicate wins", R"({"count":1,"count":2})", UnknownKeys::kIgnore, "", "unset", 2},
      {"unknown keys refused", R"({"name":"n","extra":1})", UnknownKeys::kRefuse,
       R"(json: unknown field "extra")"},
      {"not an object", "[1]", UnknownKeys::kIgnore,
       "json: cannot unmarshal array into Go value of type pkg.Record"},
      {"a field of another type", R"({"count":"3"})", UnknownKeys::kIgnore,
       "json: cannot unmarshal string into Go struct field Record.count of type int"},
      {"a fractional count", R"({"count":2.5})", UnknownKeys::kIgnore,
       "json: cannot unmarshal number 2.5 into Go struct field Record.count of type int"},
      {"the first failure in key order", R"({"on":1,"count":"x"})", UnknownKeys::kIgnore,
       "json: cannot unmarshal string into Go struct field Record.count of type int"},
      {"a list that is not one", R"({"items":{}})", UnknownKeys::kIgnore,
       "json: cannot unmarshal object into Go struct field Record.items of type []pkg.Item"},
      {"an item that is not a record", R"({"items":[1]})", UnknownKeys::kIgnore,
       "json: cannot unmarshal number into Go struct field Record.items of type pkg.Item"},
      {"a bad field of an item", R"({"items":[{"label":false}]})", UnknownKeys::kIgnore,
       "json: cannot unmarshal bool into Go struct field Item.label of type string"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // A new record for every row, because leftovers from an earlier one would hide a field that
    // was not read.
    Record record;

    auto read = ReadRecord(Parsed(c.text), record, c.unknown);

    if (!c.want_error.empty()) {
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(read.error().Message(), c.want_error);
      // A refused row is done here: what the record holds after a failure is not part of what is
      // checked.
      continue;
    }
    ASSERT_TRUE(read.has_value()) << read.error().Message();
    EXPECT_EQ(record.name, c.want_name);
    EXPECT_EQ(record.count, c.want_count);
    EXPECT_EQ(record.on, c.want_on);
    // The views point into the record's items, which live until the end of this pass of the loop.
    std::vector<std::string_view> labels;
    for (const Item& item : record.items) labels.push_back(item.label);
    EXPECT_EQ(labels, c.want_labels);
  }
}

// Strict records: a box of parcels, each field of every kind the reader
// takes.
struct Parcel {
  std::string name;
  // Left empty when the key is absent or null, so a size of 0 remains distinct from no size.
  std::optional<int64_t> size;
};

// Plain members serve required keys, and open, where absent simply means false. The others are
// optional so that a missing list, map or record differs from an empty one.
struct Box {
  std::string label;
  int64_t count = 0;
  bool open = false;
  std::optional<std::vector<Parcel>> parcels;
  std::optional<std::map<std::string, std::string>> tags;
  std::optional<Parcel> main;
};

// The argument carries only a type, so the overload for Parcel or Box can be chosen without having
// a record at hand. The returned name is what Go-style errors print, as in Parcel.name.
std::string_view JSONRecordName(std::type_identity<Parcel>) { return "Parcel"; }
// Describes the record by reading it: a failing call ends the function at once and its error goes
// back to the caller. The last call's result is returned directly.
Result<void> ReadJSONFields(const JSONRecord& f, Parcel& out) {
  TRY(f.Required("name", out.name));
  return f.Optional("size", out.size);
}

std::string_view JSONRecordName(std::type_identity<Box>) { return "Box"; }
// The order of these calls decides which failure is reported. For {"count":"x","label":5} both
// fields are bad, and the label is named because it is read first. Parcels and main lead on to the
// overload for Parcel.
Result<void> ReadJSONFields(const JSONRecord& f, Box& out) {
  TRY(f.Required("label", out.label));
  TRY(f.Required("count", out.count));
  TRY(f.Optional("open", out.open));
  TRY(f.Optional("parcels", out.parcels));
  TRY(f.Optional("tags", out.tags));
  return f.Optional("main", out.main);
}

// The box is returned only after a full read. On failure the caller gets just the error, never a
// half-filled box.
Result<Box> ReadBox(std::string_view text, JSONWording wording) {
  Box box;
  TRY(JSONRecord::Read(Parsed(text), box, wording));
  return box;
}

TEST(JSONRecordTest, ReadsEveryKindAndIgnoresUnknownKeys) {
  // The wording may only affect error text, so the same input must give the same values under
  // both.
  for (JSONWording wording : {JSONWording::kGo, JSONWording::kPath}) {
    auto box = ReadBox(R"({"label":"a","count":-2,"open":true,"parcels":[{"name":"x","size":3}],
        "tags":{"k":"v"},"main":{"name":"m","size":null},"extra":[1,{"b":null}]})",
                       wording);
    ASSERT_TRUE(box.has_value()) << box.error().Message();
    EXPECT_EQ(box->label, "a");
    EXPECT_EQ(box->count, -2);
    EXPECT_TRUE(box->open);
    // Fatal, because the lines after it look inside the list.
    ASSERT_TRUE(box->parcels.has_value());
    ASSERT_EQ(box->parcels->size(), 1u);
    EXPECT_EQ((*box->parcels)[0].name, "x");
    EXPECT_EQ((*box->parcels)[0].size, 3);
    EXPECT_THAT(*box->tags, ElementsAre(Pair("k", "v")));
    ASSERT_TRUE(box->main.has_value());
    // The null sits one level down: main itself is present, and only its size reads as absent.
    EXPECT_EQ(box->main->size, std::nullopt);

    // Optional keys left out or null read as absent; an empty list is not
    // an absent one.
    auto bare = ReadBox(R"({"label":"","count":0,"open":null,"tags":null,"parcels":[]})", wording);
    // An empty label and a count of 0 satisfy the required keys: what matters is that the key is
    // there and not null, not what value it has.
    ASSERT_TRUE(bare.has_value()) << bare.error().Message();
    EXPECT_FALSE(bare->open);
    EXPECT_EQ(bare->tags, std::nullopt);
    EXPECT_EQ(bare->main, std::nullopt);
    ASSERT_TRUE(bare->parcels.has_value());
    EXPECT_TRUE(bare->parcels->empty());
  }
}

// Runs every text in both wordings. Unlike the field tables above, a strict record refuses null
// for itself, for a required key and for an entry of a list or map.
TEST(JSONRecordTest, FailuresInBothWordings) {
  struct Case {
    std::string_view name;
    std::string_view text;
    // A failure inside a nested record keeps its own message and gets the outer place put in
    // front, as in "Box.parcels[1]: json: required field Parcel.name is missing".
    std::string_view go;
    // Joins the steps into one path without type names, as in parcels[1].name. It reports a
    // missing key and a null one alike as missing, where the Go wording tells them apart.
    std::string_view path;
  };
  // An integer field goes by how the number is written, not by its value: 1.0 and 1e3 are whole
  // but refused, and the latter is printed as 1000.0. 9223372036854775808 is one past the largest
  // int64, which the path wording reports as out of range, not as a wrong type.
  const Case kCases[] = {
      {"null for the record", "null", "json: Box is null", "json: not an object"},
      {"a list for the record", R"([{"label":"a"}])",
       "json: cannot unmarshal array into Go value of type Box", "json: not an object"},
      {"a required key missing", R"({"count":1})", "json: required field Box.label is missing",
       "json: label: missing"},
      {"a required key null", R"({"label":null,"count":1})",
       "json: required field Box.label is null", "json: label: missing"},
      {"an integer written as a float", R"({"label":"a","count":1.0})",
       "json: cannot unmarshal number 1.0 into Go struct field Box.count of type int64",
       "json: count: not an integer"},
      {"an integer in exponent form", R"({"label":"a","count":1e3})",
       "json: cannot unmarshal number 1000.0 into Go struct field Box.count of type int64",
       "json: count: not an integer"},
      {"an integer beyond int64", R"({"label":"a","count":9223372036854775808})",
       "json: cannot unmarshal number 9223372036854775808 into Go struct field Box.count of type "
       "int64",
       "json: count: integer out of range"},
      {"an integer as a string", R"({"label":"a","count":"1"})",
       "json: cannot unmarshal string into Go struct field Box.count of type int64",
       "json: count: not an integer"},
      {"an optional field of another type", R"({"label":"a","count":1,"open":"true"})",
       "json: cannot unmarshal string into Go struct field Box.open of type bool",
       "json: open: not a Boolean"},
      {"an object for a list", R"({"label":"a","count":1,"parcels":{}})",
       "json: cannot unmarshal object into Go struct field Box.parcels of type []Parcel",
       "json: parcels: not a list"},
      {"a null entry of a list", R"({"label":"a","count":1,"parcels":[null]})",
       "json: Box.parcels[0] is null", "json: parcels[0]: missing"},
      {"one bad entry fails the list", R"({"label":"a","count":1,"parcels":[{"name":"x"},{}]})",
       "Box.parcels[1]: json: required field Parcel.name is missing",
       "json: parcels[1].name: missing"},
      {"an entry that is no record", R"({"label":"a","count":1,"parcels":[7]})",
       "Box.parcels[0]: json: cannot unmarshal number into Go value of type Parcel",
       "json: parcels[0]: not an object"},
      {"a null entry of a map", R"({"label":"a","count":1,"tags":{"k":null}})",
       R"(json: Box.tags["k"] is null)", R"(json: tags["k"]: missing)"},
      {"a bad entry of a map", R"({"label":"a","count":1,"tags":{"k":1}})",
       R"(json: cannot unmarshal number into Go struct field Box.tags["k"] of type string)",
       R"(json: tags["k"]: not a string)"},
      {"a nested record's field", R"({"label":"a","count":1,"main":{"name":1}})",
       "Box.main: json: cannot unmarshal number into Go struct field Parcel.name of type string",
       "json: main.name: not a string"},
      // Fields are read in the record's order, not the text's.
      {"the record's first failing field", R"({"count":"x","label":5})",
       "json: cannot unmarshal number into Go struct field Box.label of type string",
       "json: label: not a string"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // The text is parsed and read once per wording into separate boxes, so the second read does
    // not depend on the first.
    auto go = ReadBox(c.text, JSONWording::kGo);
    ASSERT_FALSE(go.has_value());
    EXPECT_EQ(go.error().Message(), c.go);
    auto path = ReadBox(c.text, JSONWording::kPath);
    ASSERT_FALSE(path.has_value());
    EXPECT_EQ(path.error().Message(), c.path);
  }
}

// Gives the type name of one entry from that of its container by dropping a leading "[]" or
// "map[string]". A name with neither prefix comes back unchanged, as "int" does.
TEST(JSONItemTypeTest, Cases) {
  EXPECT_EQ(JSONItemType("[]string"), "string");
  EXPECT_EQ(JSONItemType("[]state.ScanRootProgress"), "state.ScanRootProgress");
  EXPECT_EQ(JSONItemType("map[string]state.OrganizeRecord"), "state.OrganizeRecord");
  EXPECT_EQ(JSONItemType("int"), "int");
}

}  // namespace
}  // namespace korvalin::base
