/*
 * Exercises the HTTP layer in memory: headers, queries, escaping, HTTP dates, request bodies,
 * reply framing and mux routing. Requests come from Request::Make, and a ResponseRecorder or
 * Record stands in for the connection and keeps what would have been sent. With a recorder, a test
 * plays the handler first, then calls Finish, and only then reads Response, since the length and
 * the date may be settled as late as that. Many tests are tables of cases run in a loop, where
 * SCOPED_TRACE names the failing row.
 */
#include "internal/httpx/httpx.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "internal/httpx/mux.h"

namespace korvalin::httpx {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(HeaderTest, KeysAreCaseInsensitiveAndMultiValued) {
  Header h;

  h.Add("x-korvalin-client-id", "a");
  h.Add("X-KORVALIN-CLIENT-ID", "b");
  h.Set("content-type", "text/plain");

  // With several values under one key, Get gives the first and Values gives them all, in the order
  // added.
  EXPECT_EQ(h.Get("X-Korvalin-Client-Id"), "a");
  EXPECT_THAT(h.Values("x-korvalin-client-id"), ElementsAre("a", "b"));
  // Fields iterate sorted by their canonical key, so Content-Type comes ahead of
  // X-Korvalin-Client-Id although it was set last.
  EXPECT_EQ(h.begin()->first, "Content-Type");
  EXPECT_EQ(CanonicalHeaderKey("www-authenticate"), "Www-Authenticate");
  EXPECT_EQ(CanonicalHeaderKey("bad key"), "bad key");  // not a token: kept as is
  h.Del("CONTENT-TYPE");
  EXPECT_FALSE(h.Has("Content-Type"));
  // A missing key reads as an empty string, the same as a field whose value is empty; Has is what
  // tells the two apart.
  EXPECT_EQ(h.Get("missing"), "");

  // Set replaces every value; a key that is no token stays as it came.
  h.Set("X-Korvalin-Client-Id", "c");
  EXPECT_THAT(h.Values("x-korvalin-client-id"), ElementsAre("c"));
  h.Set("bad key", "1");
  h.Add("bad key", "2");
  EXPECT_THAT(h.Values("bad key"), ElementsAre("1", "2"));
  // Case folding applies to tokens only. A key with a space in it is matched byte for byte, so
  // another spelling of it is another key.
  EXPECT_FALSE(h.Has("Bad Key"));
}

TEST(HeaderTest, EverySpellingOfAKeyReachesTheSameField) {
  // Keys already canonical, short ones to change, ones longer than any
  // usual header, and ones that are not tokens (kept exactly as given).
  const std::string long_key = "x-" + std::string(90, 'q') + "-end";
  // The same 96 characters as long_key in canonical form: the first of the 90 q's follows a hyphen
  // and turns into a capital, which leaves 89 small ones.
  const std::string long_canonical = "X-Q" + std::string(89, 'q') + "-End";
  struct Case {
    std::string set, get, stored;
  };
  const Case kCases[] = {
      {"Content-Length", "content-length", "Content-Length"},
      {"eTaG", "ETAG", "Etag"},
      {"x-a-b-c", "X-A-B-C", "X-A-B-C"},
      {long_key, long_canonical, long_canonical},
      {long_canonical, long_key, long_canonical},
      {"bad key", "bad key", "bad key"},
  };
  // Each step uses the other spelling from the one before it, so a lookup that failed to normalize
  // would leave two fields, or miss the one stored.
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.set);
    Header h;
    h.Set(c.set, "one");
    h.Add(c.get, "two");
    EXPECT_THAT(h.Values(c.get), ElementsAre("one", "two"));
    EXPECT_EQ(h.begin()->first, c.stored);
    EXPECT_EQ(CanonicalHeaderKey(c.set), c.stored);
    h.Set(c.get, "three");
    EXPECT_THAT(h.Values(c.set), ElementsAre("three"));
    h.Del(c.get);
    EXPECT_FALSE(h.Has(c.set));
  }
  EXPECT_FALSE(Header().Has("Bad Key"));
}

TEST(HeaderTest, FieldsIterateSortedWithTheirValuesInArrivalOrder) {
  Header h;
  h.Add("Vary", "b");
  h.Add("accept", "x");
  h.Add("vary", "a");
  h.Add("Zeta", "z");
  h.Add("Accept", "y");
  h.Add("Vary", "c");

  std::vector<std::pair<std::string, std::vector<std::string>>> fields;
  for (const auto& [key, values] : h)
    fields.emplace_back(key, std::vector(values.begin(), values.end()));
  using Field = std::pair<std::string, std::vector<std::string>>;
  // Only the keys are sorted. Vary keeps b, a, c as they were added, even though other fields were
  // added in between.
  EXPECT_THAT(fields, ElementsAre(Field{"Accept", {"x", "y"}}, Field{"Vary", {"b", "a", "c"}},
                                  Field{"Zeta", {"z"}}));

  // Set keeps one value of a key with many; Del takes all of them; the
  // fields around are untouched.
  h.Set("VARY", "only");
  EXPECT_THAT(h.Values("Vary"), ElementsAre("only"));
  EXPECT_THAT(h.Values("Accept"), ElementsAre("x", "y"));
  h.Del("accept");
  EXPECT_FALSE(h.Has("Accept"));
  EXPECT_EQ(h.begin()->first, "Vary");
  EXPECT_EQ(h.Get("Zeta"), "z");

  // Equality looks at contents, not at history: this header is built directly and in the other
  // order, while h got here through replacements and a removal.
  Header same;
  same.Set("Zeta", "z");
  same.Set("Vary", "only");
  EXPECT_EQ(h, same);
}

// Fields keep their memory when removed or cleared, and a list hands its
// memory over when moved: whatever the order of changes, a header holds
// exactly what a plain map of lists would, and a copy or a moved-to header
// holds the same.
TEST(HeaderTest, ReusedMemoryNeverShowsThroughAnySequenceOfChanges) {
  const std::vector<std::string> kKeys = {"Host", "content-type", "ETAG",        "X-A",
                                          "x-b",  "Date",         "not a token", "Accept-Ranges"};
  using Model = std::map<std::string, std::vector<std::string>>;
  // The seed is fixed and the raw generator output is used with a plain modulo, so each run takes
  // the same sequence and a failing step can be repeated.
  std::mt19937 random(7);
  Header h;
  Model model;
  // Compares the header with the model by iteration, by lookup of each key and by empty(), since a
  // leftover of reused storage might show in one of these and not in the others.
  auto check = [](const Header& header, const Model& want) {
    Model got;
    for (const auto& [key, values] : header) {
      got[key].assign(values.begin(), values.end());
    }
    EXPECT_EQ(got, want);
    for (const auto& [key, values] : want) {
      EXPECT_THAT(header.Values(key), ::testing::ElementsAreArray(values));
    }
    EXPECT_EQ(header.empty(), want.empty());
  };
  for (int step = 0; step < 3000; ++step) {
    const std::string& key = kKeys[random() % kKeys.size()];
    // The model is keyed by the canonical form because that is what the header yields when
    // iterated; "not a token" maps to itself.
    const std::string canonical = CanonicalHeaderKey(key);
    // Values of every length, so that short and long ones trade places.
    const std::string value(random() % 40, static_cast<char>('a' + step % 26));
    // Set and Add take two of the eight outcomes each, and Clear comes up only once in about 32
    // steps (1/8 times 1/4), so fields have time to pile up between clears.
    switch (random() % 8) {
      case 0:
      case 1:
        h.Set(key, value);
        model[canonical] = {value};
        break;
      case 2:
      case 3:
        h.Add(key, value);
        model[canonical].push_back(value);
        break;
      case 4:
        h.Del(key);
        // Removes the key with its whole list. The model must never hold a key with no values, or
        // the comparison of empty() and of the fields would fail.
        model.erase(canonical);
        break;
      case 5:
        if (random() % 4 == 0) {
          h.Clear();
          model.clear();
        }
        break;
      case 6: {
        Header copy = h;
        check(copy, model);
        EXPECT_EQ(copy, h);
        // Add and not Set, because h may already have this field from an earlier pass. Set would
        // then leave a single "c" and the copy could equal h; one more value makes them differ
        // every time.
        copy.Add("X-Only-In-Copy", "c");
        EXPECT_NE(copy, h);
        // Copies back over a header that already holds fields. The extra key is not in kKeys, so
        // in h only a Clear takes it away again.
        h = copy;
        model["X-Only-In-Copy"].push_back("c");
        break;
      }
      case 7: {
        // The target of the first move already has a field, which must be gone afterwards. The
        // second move assigns into h just after it was moved from. The model stays as it is, since
        // the round trip must change nothing.
        Header other;
        other.Set("X-Other", "o");
        other = std::move(h);
        h = std::move(other);
        break;
      }
    }
    ASSERT_NO_FATAL_FAILURE(check(h, model)) << "step " << step;
    // The checks use EXPECT, which ASSERT_NO_FATAL_FAILURE does not catch. Stopping here reports
    // the first bad step and not thousands that follow from it.
    if (::testing::Test::HasFailure()) return;
  }
}

TEST(QueryTest, ParsesLikeURLQuery) {
  // Covers, in turn: a repeated key, plus and percent decoding, a key with no equals sign, an
  // empty key, a broken escape, a semicolon, and an empty value.
  Query q = ParseQuery("a=1&a=2&b=x+y%21&c&=e&bad=%zz&semi=1;2&&d=");

  EXPECT_THAT(q.Values("a"), ElementsAre("1", "2"));
  EXPECT_EQ(q.Get("a"), "1");
  EXPECT_EQ(q.Get("b"), "x y!");
  EXPECT_TRUE(q.Has("c"));
  EXPECT_EQ(q.Get("c"), "");
  EXPECT_TRUE(q.Has(""));  // "=e" has an empty key, as in Go
  // A piece with a broken escape or a semicolon is dropped whole, without failing the parse: the d
  // after both is still found.
  EXPECT_FALSE(q.Has("bad"));
  EXPECT_FALSE(q.Has("semi"));
  EXPECT_TRUE(q.Has("d"));
}

TEST(EscapeTest, PathsRoundTrip) {
  // A plus sign is an ordinary character in a path but means a space in a query, hence two
  // functions.
  EXPECT_EQ(*PathUnescape("/a%20b+c"), "/a b+c");
  EXPECT_EQ(*QueryUnescape("a%20b+c"), "a b c");
  auto bad = PathUnescape("/a%2");
  ASSERT_FALSE(bad.has_value());
  // The message quotes the escape from its percent sign on, here cut short by the end of the
  // input.
  EXPECT_EQ(bad.error().Message(), "invalid URL escape \"%2\"");
  // Escaping works on bytes, so ü gives its two UTF-8 bytes, C3 and BC. A bare question mark, hash
  // or percent sign would change how the target is read; slashes stay, as they separate segments.
  EXPECT_EQ(EscapePath("/a b/ü?#%"), "/a%20b/%C3%BC%3F%23%25");
  EXPECT_EQ(EscapePath("/keep-_.~$&+,:;=@"), "/keep-_.~$&+,:;=@");
}

TEST(HTTPTimeTest, FormatsAndParsesTheThreeForms) {
  auto t = std::chrono::system_clock::from_time_t(784111777);

  EXPECT_EQ(FormatHTTPTime(t), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(ParseHTTPTime("Sun, 06 Nov 1994 08:49:37 GMT"), t);
  // The two-digit year 94 has to come out as 1994 to equal t.
  EXPECT_EQ(ParseHTTPTime("Sunday, 06-Nov-94 08:49:37 GMT"), t);
  // This form names no zone and pads the day with a space; it is read as GMT like the others.
  EXPECT_EQ(ParseHTTPTime("Sun Nov  6 08:49:37 1994"), t);
  EXPECT_EQ(ParseHTTPTime("yesterday"), std::nullopt);
  EXPECT_EQ(ParseHTTPTime("Sun, 06 Nov 1994 08:49:37 GMT trailing"), std::nullopt);
  // Found by the fuzz test: a year this far out overflowed the clock.
  EXPECT_EQ(ParseHTTPTime("Sun, 06 Nov 99999999 08:49:37 GMT"), std::nullopt);
}

// The same text as the C library's calendar, across leap days, year ends
// and times before 1970, over the clock's whole range.
TEST(HTTPTimeTest, FormatAgreesWithTheCLibrary) {
  auto libc = [](time_t secs) {
    struct tm tm {};
    gmtime_r(&secs, &tm);
    // Enough room: with a four-digit year the text is 29 characters and the terminating null.
    char text[64];
    strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    return std::string(text);
  };
  // The -1 is the last second of 1969. Its day must be found by rounding down: -1 / 86400
  // truncates to day 0, which would give 1 January 1970.
  for (time_t secs :
       {time_t{0}, time_t{-1}, time_t{951782400}, time_t{951868799}, time_t{1704067199},
        time_t{1709164800}, time_t{-2208988800}, time_t{4102444800}}) {
    SCOPED_TRACE(secs);
    EXPECT_EQ(FormatHTTPTime(std::chrono::system_clock::from_time_t(secs)), libc(secs));
  }
  // The mean Gregorian year, 365.2425 days of 86400 seconds. 290 of them on either side of 1970
  // stay within a clock that counts nanoseconds in 64 bits, which reaches about 292 years.
  constexpr time_t kYear = 31556952;
  // A step of a week plus 3671 seconds moves the time of day as well as the date, so hours,
  // minutes, seconds and weekdays all vary over the roughly 30,000 steps.
  for (time_t secs = -290 * kYear; secs < 290 * kYear; secs += 86400 * 7 + 3671) {
    ASSERT_EQ(FormatHTTPTime(std::chrono::system_clock::from_time_t(secs)), libc(secs)) << secs;
  }
}

TEST(RequestTest, MakeSplitsTheTarget) {
  Request r = Request::Make("GET", "/v1/a%20b/c?x=1&x=2&y=%2F");

  EXPECT_EQ(r.Method(), "GET");
  EXPECT_EQ(r.Target(), "/v1/a%20b/c?x=1&x=2&y=%2F");
  // Path is unescaped, while Target and RawPath keep the bytes as given.
  EXPECT_EQ(r.Path(), "/v1/a b/c");
  EXPECT_EQ(r.RawPath(), "/v1/a%20b/c");
  EXPECT_EQ(r.RawQuery(), "x=1&x=2&y=%2F");
  EXPECT_THAT(r.Query().Values("x"), ElementsAre("1", "2"));
  EXPECT_EQ(r.Query().Get("y"), "/");
  EXPECT_FALSE(r.Token().IsCancelled());

  // In the absolute form the authority goes to Host, port included, and only what follows it
  // counts as path and query.
  Request absolute = Request::Make("GET", "http://host:8080/p?q=1");
  EXPECT_EQ(absolute.Path(), "/p");
  EXPECT_EQ(absolute.Host(), "host:8080");
  EXPECT_FALSE(absolute.SetTarget("GET", "no-slash").has_value());
  // A broken escape in the path refuses the whole target, whereas in a query it costs only the
  // piece it is in.
  EXPECT_FALSE(absolute.SetTarget("GET", "/bad%zz").has_value());
}

TEST(RequestTest, ContextValuesAreTyped) {
  struct Scope {
    std::string library;
  };
  struct Other {
    int n = 0;
  };
  Request r = Request::Make("GET", "/");

  r.Context().Set(Scope{"lib-1"});

  ASSERT_NE(r.Context().Get<Scope>(), nullptr);
  EXPECT_EQ(r.Context().Get<Scope>()->library, "lib-1");
  // Values are looked up by their type alone, and a type never set gives null, so callers have to
  // check before use.
  EXPECT_EQ(r.Context().Get<Other>(), nullptr);
}

// The limit is inclusive: 11 bytes pass under a limit of 11 and 12 do not. A limit of zero is a
// real limit, which an empty body still meets.
TEST(RequestTest, LimitBodyRefusesOnlyPastTheLimit) {
  struct Case {
    std::string_view name;
    size_t body_size;
    int64_t limit;
    bool too_large;
  };
  const Case kCases[] = {
      {"under", 10, 11, false},
      {"exactly at", 11, 11, false},
      {"one over", 12, 11, true},
      {"far over", 1 << 20, 1000, true},
      {"zero limit, empty body", 0, 0, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Request r = Request::Make("POST", "/", std::string(c.body_size, 'x'));
    r.LimitBody(c.limit);

    auto body = r.ReadAll();

    if (c.too_large) {
      ASSERT_FALSE(body.has_value());
      EXPECT_TRUE(base::Is(body.error(), ErrBodyTooLarge));
      EXPECT_EQ(body.error().Message(), "http: request body too large");
    } else {
      ASSERT_TRUE(body.has_value()) << body.error().Message();
      EXPECT_EQ(body->size(), c.body_size);
    }
  }
}

// A body that arrives a few bytes at a time, as a slow client's does.
class TricklingBody : public BodyReader {
 public:
  explicit TricklingBody(std::string bytes) : bytes_(std::move(bytes)) {}
  base::Result<size_t> Read(std::span<char> buffer) override {
    // Takes the least of the room, the bytes left and 3. As at_ never passes the size, the
    // subtraction cannot wrap, and at the end n is 0, which signals the end of the body.
    const size_t n = std::min({buffer.size(), bytes_.size() - at_, size_t{3}});
    std::copy_n(bytes_.data() + at_, n, buffer.data());
    at_ += n;
    return n;
  }

 private:
  std::string bytes_;
  size_t at_ = 0;
};

TEST(RequestTest, ReadFullFillsEachBufferUntilTheEnd) {
  struct Case {
    std::string_view name;
    size_t body_size;
    int64_t limit;              // -1: none
    std::vector<size_t> reads;  // with a 4-byte buffer; then 0
    bool too_large;
  };
  // The reader gives at most 3 bytes a call, so a 4-byte buffer takes at least two reads, 3 and
  // then 1. Only the last piece may be short: 10 bytes arrive as 4, 4, 2.
  const Case kCases[] = {
      {"uneven end", 10, -1, {4, 4, 2}, false},
      {"even end", 8, -1, {4, 4}, false},
      {"empty", 0, -1, {}, false},
      {"exactly at the limit", 10, 10, {4, 4, 2}, false},
      {"past the limit", 11, 10, {4, 4}, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string body;
    for (size_t i = 0; i < c.body_size; ++i) body.push_back(static_cast<char>('a' + i));
    Request r = Request::Make("POST", "/");
    r.SetBody(std::make_unique<TricklingBody>(body));
    if (c.limit >= 0) r.LimitBody(c.limit);

    std::string got;
    char buffer[4];
    for (size_t want : c.reads) {
      auto n = r.ReadFull(buffer);
      ASSERT_TRUE(n.has_value()) << n.error().Message();
      ASSERT_EQ(*n, want);
      got.append(buffer, *n);
    }
    auto last = r.ReadFull(buffer);
    // With 11 bytes and a limit of 10, two reads return 8 bytes. The third reports the error and
    // does not hand out the 2 bytes still allowed, so a cut body cannot pass for a complete one.
    if (c.too_large) {
      ASSERT_FALSE(last.has_value());
      EXPECT_TRUE(base::Is(last.error(), ErrBodyTooLarge));
      continue;
    }
    ASSERT_TRUE(last.has_value()) << last.error().Message();
    // The end of the body is a success with a count of 0, not an error.
    EXPECT_EQ(*last, 0u);
    EXPECT_EQ(got, body);
  }
}

TEST(ResponseWriterTest, SmallBodyGetsLengthAndDate) {
  ResponseRecorder rec;

  rec.Headers().Set("Content-Type", "text/plain");
  ASSERT_TRUE(rec.Write("hello ").has_value());
  ASSERT_TRUE(rec.Write("world").has_value());
  // Both writes are still buffered here, so Finish can state the full length, 6 + 5 = 11.
  ASSERT_TRUE(rec.Finish().has_value());

  const RecordedResponse& got = rec.Response();
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, "hello world");
  EXPECT_EQ(got.header.Get("Content-Length"), "11");
  EXPECT_FALSE(got.header.Get("Date").empty());
  EXPECT_EQ(got.header.Get("Content-Type"), "text/plain");
}

TEST(ResponseWriterTest, LengthRules) {
  struct Case {
    std::string_view name;
    std::string_view method;
    int status;
    size_t body_size;
    bool flush_first;
    std::string_view want_length;  // "" = no Content-Length
  };
  // Content-Length is added only if the whole body is known before the header goes out: 2048 bytes
  // still fit the buffer, 2049 do not. A HEAD reply with no writes gets none, as a 0 would claim
  // that the GET body is empty.
  const Case kCases[] = {
      {"empty 200", "GET", 200, 0, false, "0"},
      {"HEAD without writes", "HEAD", 200, 0, false, ""},
      {"HEAD with writes counts them", "HEAD", 200, 5, false, "5"},
      {"204 has none", "GET", 204, 0, false, ""},
      {"304 has none", "GET", 304, 0, false, ""},
      {"just under the buffer", "GET", 200, 2048, false, "2048"},
      {"over the buffer streams", "GET", 200, 2049, false, ""},
      {"flushed streams", "GET", 200, 10, true, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ResponseRecorder rec(c.method);

    rec.WriteHeader(c.status);
    if (c.flush_first) {
      // Flushing sends the header before any body byte is written, so even a 10-byte body has no
      // length to announce.
      ASSERT_TRUE(rec.Flush().has_value());
    }
    if (c.body_size > 0) {
      ASSERT_TRUE(rec.Write(std::string(c.body_size, 'x')).has_value());
    }
    ASSERT_TRUE(rec.Finish().has_value());

    EXPECT_EQ(rec.Response().header.Get("Content-Length"), c.want_length);
    // For HEAD the written bytes count towards the length but are not sent.
    EXPECT_EQ(rec.Response().body.size(), c.method == "HEAD" ? 0 : c.body_size);
  }
}

TEST(ResponseWriterTest, HeadersChangedAfterWriteHeaderAreNotSent) {
  ResponseRecorder rec;

  rec.Headers().Set("X-Before", "1");
  rec.WriteHeader(201);
  // WriteHeader fixes both the status and the fields to send, so this change comes too late.
  rec.Headers().Set("X-After", "1");
  rec.WriteHeader(500);  // ignored
  ASSERT_TRUE(rec.Finish().has_value());

  EXPECT_EQ(rec.Response().status, 201);
  EXPECT_TRUE(rec.Response().header.Has("X-Before"));
  EXPECT_FALSE(rec.Response().header.Has("X-After"));
}

TEST(ResponseWriterTest, HandlerSeesItsOwnHeaderAfterTheReplyWasSent) {
  // What the reply adds (Date, Content-Length) goes on the wire only; a
  // handler that looks at its header after writing finds what it set, and
  // may change it without reaching the wire.
  ResponseRecorder rec;
  rec.Headers().Set("Content-Type", "text/plain");
  rec.Headers().Add("Vary", "a");
  rec.Headers().Add("Vary", "b");
  rec.WriteHeader(200);
  ASSERT_TRUE(rec.Write("hello").has_value());
  ASSERT_TRUE(rec.Flush().has_value());

  // The header has gone out with the Flush above. This is still the handler's own copy, so the
  // Date added on sending must not show in it.
  Header& own = rec.Headers();
  EXPECT_EQ(own.Get("Content-Type"), "text/plain");
  EXPECT_THAT(own.Values("Vary"), ElementsAre("a", "b"));
  EXPECT_FALSE(own.Has("Date"));
  own.Set("X-Late", "1");
  ASSERT_TRUE(rec.Finish().has_value());

  const Header& sent = rec.Response().header;
  EXPECT_FALSE(sent.Get("Date").empty());
  EXPECT_THAT(sent.Values("Vary"), ElementsAre("a", "b"));
  EXPECT_FALSE(sent.Has("X-Late"));
  EXPECT_FALSE(rec.Headers().Has("Date"));
  EXPECT_TRUE(rec.Headers().Has("X-Late"));

  // A whole body known at the end: its length is the reply's, not the
  // handler's, and a date the handler set is kept.
  ResponseRecorder whole;
  whole.Headers().Set("Date", "Mon, 02 Jan 2006 15:04:05 GMT");
  ASSERT_TRUE(whole.Write("abc").has_value());
  ASSERT_TRUE(whole.Finish().has_value());
  EXPECT_EQ(whole.Response().header.Get("Content-Length"), "3");
  EXPECT_EQ(whole.Response().header.Get("Date"), "Mon, 02 Jan 2006 15:04:05 GMT");
  EXPECT_FALSE(whole.Headers().Has("Content-Length"));
  EXPECT_EQ(whole.Headers().Get("Date"), "Mon, 02 Jan 2006 15:04:05 GMT");
}

TEST(ResponseWriterTest, WritesAreCheckedAgainstStatusAndLength) {
  ResponseRecorder no_content;
  no_content.WriteHeader(204);
  auto refused = no_content.Write("x");
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(base::Is(refused.error(), ErrBodyNotAllowed));

  ResponseRecorder declared;
  declared.Headers().Set("Content-Length", "3");
  ASSERT_TRUE(declared.Write("abc").has_value());
  // The declared 3 bytes are used up by "abc"; one more would break the framing of the reply, so
  // the write is refused.
  auto over = declared.Write("d");
  ASSERT_FALSE(over.has_value());
  EXPECT_TRUE(base::Is(over.error(), ErrContentLength));
}

TEST(HelpersTest, ErrorAndJSONBytes) {
  ResponseRecorder err;
  err.Headers().Set("Content-Length", "999");  // stale length must not survive
  WriteError(err, "未授权", 401);
  ASSERT_TRUE(err.Finish().has_value());
  EXPECT_EQ(err.Response().status, 401);
  EXPECT_EQ(err.Response().body, "未授权\n");
  EXPECT_EQ(err.Response().header.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(err.Response().header.Get("X-Content-Type-Options"), "nosniff");
  // Three characters of three UTF-8 bytes each, plus the newline that WriteError appends: 10.
  EXPECT_EQ(err.Response().header.Get("Content-Length"), "10");

  ResponseRecorder json;
  ASSERT_TRUE(WriteJSON(json, 202, R"({"ok":true})").has_value());
  ASSERT_TRUE(json.Finish().has_value());
  EXPECT_EQ(json.Response().status, 202);
  EXPECT_EQ(json.Response().body, "{\"ok\":true}\n");
  EXPECT_EQ(json.Response().header.Get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(json.Response().header.Get("Cache-Control"), "no-store");
}

TEST(ServeMuxTest, RoutesAndRedirects) {
  ServeMux mux;
  // The lambda captures the name by value, because the mux keeps the handler after this call has
  // returned.
  auto named = [](std::string name) {
    return [name](ResponseWriter& w, Request&) { (void)w.Write(name); };
  };
  // A pattern ending in a slash matches everything below it, so this one catches whatever the
  // others leave and no case here ends in 404.
  mux.Handle("/", named("root"));
  mux.Handle("/v1/health", named("health"));
  mux.Handle("/v1/thumbnails/", named("thumbs"));
  // Registered with and without the slash, so the bare path has its own handler. "/v1/thumbnails"
  // has only the subtree pattern and is redirected to it.
  mux.Handle("/v1/delete-jobs", named("jobs"));
  mux.Handle("/v1/delete-jobs/", named("job"));
  mux.Handle("/v1/a/", named("a"));
  mux.Handle("/v1/a/b/", named("ab"));

  struct Case {
    std::string_view method;
    std::string_view target;
    int want_status;
    std::string_view want;  // body for 200, Location for 301
  };
  // A path that is not clean is redirected to its clean form before any handler runs. The query is
  // carried over and the path is escaped again, so a space stays %20 in Location.
  const Case kCases[] = {
      {"GET", "/", 200, "root"},
      {"GET", "/anything/else", 200, "root"},
      {"GET", "/v1/health", 200, "health"},
      {"GET", "/v1/health/", 200, "root"},  // exact patterns do not match below them
      {"GET", "/v1/thumbnails/abc", 200, "thumbs"},
      {"GET", "/v1/thumbnails/", 200, "thumbs"},
      {"GET", "/v1/thumbnails", 301, "/v1/thumbnails/"},
      {"GET", "/v1/thumbnails?size=2", 301, "/v1/thumbnails/?size=2"},
      {"GET", "/v1/delete-jobs", 200, "jobs"},
      {"GET", "/v1/delete-jobs/7/cancel", 200, "job"},
      {"GET", "/v1/a/b/c", 200, "ab"},  // longest pattern wins
      {"GET", "/v1/a/c", 200, "a"},
      {"GET", "/v1/a/b", 301, "/v1/a/b/"},  // its own subtree wins over "/v1/a/"
      {"GET", "/v1//health", 301, "/v1/health"},
      {"GET", "/v1/./health?x=1", 301, "/v1/health?x=1"},
      {"GET", "/v1/x/../health", 301, "/v1/health"},
      {"GET", "/v1/thumbnails/a/.", 301, "/v1/thumbnails/a"},
      {"GET", "/v1/thumbnails/a/./", 301, "/v1/thumbnails/a/"},
      {"GET", "/v1/thumbnails/a%20b/../c", 301, "/v1/thumbnails/c"},
      {"GET", "/v1//a%20b", 301, "/v1/a%20b"},
      {"POST", "/v1//health", 301, "/v1/health"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.target);
    Request r = Request::Make(c.method, c.target);

    RecordedResponse got = Record(mux.AsHandler(), r);

    EXPECT_EQ(got.status, c.want_status);
    if (c.want_status == 200) {
      EXPECT_EQ(got.body, c.want);
    }
    if (c.want_status == 301) {
      EXPECT_EQ(got.header.Get("Location"), c.want);
      // The short HTML body with the link goes to GET; the redirect of a POST has no body.
      if (c.method == "GET") {
        EXPECT_EQ(got.body, "<a href=\"" + std::string(c.want) + "\">Moved Permanently</a>.\n\n");
        EXPECT_EQ(got.header.Get("Content-Type"), "text/html; charset=utf-8");
      } else {
        EXPECT_THAT(got.body, IsEmpty());
      }
    }
  }
}

TEST(ServeMuxTest, QuickAnswersOnlyCleanPathsThatNeedNoRedirect) {
  ServeMux mux;
  const std::string long_dir = "/v1/" + std::string(300, 'd');
  for (const std::string& pattern :
       {std::string("/v1/health"), std::string("/v1/thumbnails/"), long_dir + "/"}) {
    mux.Handle(pattern, [](ResponseWriter& w, Request&) { (void)w.Write("slow"); });
    // Returning true tells the mux that the request was answered. The body differs from the normal
    // handler's "slow", so a mix-up of the two would show.
    mux.HandleQuick(pattern, [](ResponseWriter& w, Request& r) {
      (void)w.Write("quick " + r.Path());
      return true;
    });
  }
  struct Case {
    // An owning string, since some targets are built from long_dir on the spot and a view of such
    // a temporary would dangle.
    std::string target;
    bool quick;
  };
  const Case kCases[] = {
      {"/v1/health", true},
      {"/v1/thumbnails/abc", true},
      {"/v1/thumbnails/", true},
      {"/v1/thumbnails/a/", true},
      {"/v1/thumbnails/a.b/..c/.d", true},  // dots inside names are names
      {"/v1/thumbnails", false},            // redirected to its subtree
      {long_dir, false},
      {long_dir + "/x", true},
      {"/v1//health", false},
      {"/v1/./health", false},
      {"/v1/x/../health", false},
      {"/v1/thumbnails/a/.", false},
      {"/v1/thumbnails/a/..", false},
      {"/v1/thumbnails/a//", false},
      {"/v1/nothing", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.target);
    Request r = Request::Make("GET", c.target);
    ResponseRecorder w;
    EXPECT_EQ(mux.ServeQuick(w, r), c.quick);
    ASSERT_TRUE(w.Finish().has_value());
    // When ServeQuick declines it must leave the writer untouched, so that the normal path can
    // still answer; hence the empty body.
    EXPECT_EQ(w.Response().body, c.quick ? "quick " + c.target : "");
  }
}

// With no "/" pattern registered there is no fallback, and the mux itself answers 404.
TEST(ServeMuxTest, NothingMatchingIsNotFound) {
  ServeMux mux;
  mux.Handle("/v1/health", [](ResponseWriter& w, Request&) { (void)w.Write("ok"); });
  Request r = Request::Make("GET", "/v1/other");

  RecordedResponse got = Record(mux.AsHandler(), r);

  EXPECT_EQ(got.status, 404);
  EXPECT_EQ(got.body, "404 page not found\n");
  EXPECT_EQ(got.header.Get("Content-Type"), "text/plain; charset=utf-8");
}

}  // namespace
}  // namespace korvalin::httpx
