/*
 * Runs ServeContent inside a handler against an in-memory recorder and compares the status,
 * headers and body it leaves with what range and conditional requests should get. The table-driven
 * tests and the multipart test go through Serve, which turns request headers, an optional ETag and
 * a string into one recorded reply. The last two tests call Record directly, because they need a
 * preset Content-Type, an unset modification time, or one open file served twice. Content is held
 * in strings except in the large-file test, which writes a real file first.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "internal/base/file.h"
#include "internal/httpx/httpx.h"
#include "testing/temp_dir.h"

namespace korvalin::httpx {
namespace {

// Each letter's place is its byte offset, so expected bodies can be read off a range: offset 20 is
// 'u', and "bytes=20-" gives "uvwxyz". The totals of 26 in the expected headers come from this
// length.
constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyz";
// Marks a header that must be missing. Header::Get returns an empty view for a missing key, so an
// empty expected value could not tell "absent" from "present but empty".
constexpr std::string_view kAbsent = "<absent>";

// A whole number of seconds, as HTTP dates carry no fraction; the time therefore survives
// formatting and parsing unchanged.
const auto kModTime = std::chrono::system_clock::from_time_t(784111777);  // 1994-11-06 08:49:37

using Pairs = std::vector<std::pair<std::string, std::string>>;

// An empty `etag` leaves the header unset. The request path is fixed, so a type chosen by
// extension has to come from `name`, not from the URL.
RecordedResponse Serve(std::string_view method, const Pairs& request_headers, std::string_view etag,
                       std::string_view name, std::string_view content,
                       std::chrono::system_clock::time_point modtime = kModTime) {
  Request r = Request::Make(method, "/file");
  for (const auto& [k, v] : request_headers) r.Headers().Add(k, v);
  return Record(
      [&](ResponseWriter& w, Request& req) {
        // Set before ServeContent runs, since WriteHeader moves the headers away and later changes
        // do not reach the reply. The key is stored in canonical form as "Etag", the spelling used
        // in the expectations.
        if (!etag.empty()) w.Headers().Set("ETag", etag);
        StringContent source(content);
        ServeContent(w, req, name, modtime, source);
      },
      r);
}

TEST(ServeContentTest, RangesAndConditions) {
  const std::string t0 = FormatHTTPTime(kModTime);
  // One second is the smallest step an HTTP date can show, so this is the nearest time that still
  // counts as earlier than the file's.
  const std::string before = FormatHTTPTime(kModTime - std::chrono::seconds(1));
  struct Case {
    std::string_view name;
    std::string_view method;
    Pairs headers;
    std::string_view etag;
    int want_status;
    std::string_view want_body;
    // Just the headers listed here are checked; an empty list leaves a case to its status and
    // body.
    Pairs want_headers;
  };
  // Ranges are inclusive and clipped to the content: "-3" of 26 bytes starts at 26 - 3 = 23 and
  // ends at 25. In "ranges larger than the file are ignored", 0-25 and 2-3 ask for 26 + 2 = 28
  // bytes, more than the whole, so the reply is a plain 200. HEAD cases expect an empty body
  // because the writer drops body bytes for HEAD while the length header stays.
  const Case kCases[] = {
      {"whole",
       "GET",
       {},
       "",
       200,
       kAlphabet,
       {{"Content-Length", "26"},
        {"Accept-Ranges", "bytes"},
        {"Content-Type", "text/plain; charset=utf-8"},
        {"Last-Modified", "Sun, 06 Nov 1994 08:49:37 GMT"},
        {"Etag", std::string(kAbsent)}}},
      {"first bytes",
       "GET",
       {{"Range", "bytes=0-4"}},
       "",
       206,
       "abcde",
       {{"Content-Range", "bytes 0-4/26"}, {"Content-Length", "5"}}},
      {"open end",
       "GET",
       {{"Range", "bytes=20-"}},
       "",
       206,
       "uvwxyz",
       {{"Content-Range", "bytes 20-25/26"}}},
      {"suffix",
       "GET",
       {{"Range", "bytes=-3"}},
       "",
       206,
       "xyz",
       {{"Content-Range", "bytes 23-25/26"}}},
      {"suffix longer than file",
       "GET",
       {{"Range", "bytes=-100"}},
       "",
       206,
       kAlphabet,
       {{"Content-Range", "bytes 0-25/26"}}},
      {"end past the file",
       "GET",
       {{"Range", "bytes=24-1000"}},
       "",
       206,
       "yz",
       {{"Content-Range", "bytes 24-25/26"}}},
      {"blanks around", "GET", {{"Range", "bytes= 1 - 2 "}}, "", 206, "bc", {}},
      {"no overlap",
       "GET",
       {{"Range", "bytes=30-40"}},
       "",
       416,
       "invalid range: failed to overlap\n",
       {{"Content-Range", "bytes */26"}}},
      // An empty suffix names no byte; alone it cannot be served.
      {"empty suffix",
       "GET",
       {{"Range", "bytes=-0"}},
       "",
       416,
       "invalid range: failed to overlap\n",
       {{"Content-Range", "bytes */26"}}},
      {"empty suffix beside a range", "GET", {{"Range", "bytes=-0,1-2"}}, "", 206, "bc", {}},
      {"garbage",
       "GET",
       {{"Range", "bytes=abc"}},
       "",
       416,
       "invalid range\n",
       {{"Content-Range", std::string(kAbsent)}}},
      {"start after end", "GET", {{"Range", "bytes=5-2"}}, "", 416, "invalid range\n", {}},
      {"other unit", "GET", {{"Range", "items=0-1"}}, "", 416, "invalid range\n", {}},
      {"ranges larger than the file are ignored",
       "GET",
       {{"Range", "bytes=0-25,2-3"}},
       "",
       200,
       kAlphabet,
       {}},
      {"HEAD", "HEAD", {}, "", 200, "", {{"Content-Length", "26"}}},
      {"HEAD of a range", "HEAD", {{"Range", "bytes=0-4"}}, "", 206, "", {{"Content-Length", "5"}}},
      {"If-None-Match hit",
       "GET",
       {{"If-None-Match", "\"v1\""}},
       "\"v1\"",
       304,
       "",
       {{"Content-Type", std::string(kAbsent)},
        {"Last-Modified", std::string(kAbsent)},
        {"Content-Length", std::string(kAbsent)},
        {"Etag", "\"v1\""}}},
      {"If-None-Match weak hit",
       "GET",
       {{"If-None-Match", "\"x\", W/\"v1\""}},
       "\"v1\"",
       304,
       "",
       {}},
      {"If-None-Match star", "GET", {{"If-None-Match", "*"}}, "\"v1\"", 304, "", {}},
      {"If-None-Match miss", "GET", {{"If-None-Match", "\"v2\""}}, "\"v1\"", 200, kAlphabet, {}},
      {"If-None-Match hit on POST", "POST", {{"If-None-Match", "\"v1\""}}, "\"v1\"", 412, "", {}},
      {"If-Match hit", "GET", {{"If-Match", "\"v0\", \"v1\""}}, "\"v1\"", 200, kAlphabet, {}},
      {"If-Match miss",
       "GET",
       {{"If-Match", "\"v2\""}},
       "\"v1\"",
       412,
       "",
       {{"Content-Length", "0"}}},
      {"If-Match weak never matches", "GET", {{"If-Match", "W/\"v1\""}}, "\"v1\"", 412, "", {}},
      {"If-Match without an ETag", "GET", {{"If-Match", "\"v1\""}}, "", 412, "", {}},
      {"If-Modified-Since same second",
       "GET",
       {{"If-Modified-Since", t0}},
       "",
       304,
       "",
       {{"Last-Modified", t0}}},
      {"If-Modified-Since earlier", "GET", {{"If-Modified-Since", before}}, "", 200, kAlphabet, {}},
      {"If-Modified-Since unparsable",
       "GET",
       {{"If-Modified-Since", "soon"}},
       "",
       200,
       kAlphabet,
       {}},
      {"If-None-Match wins over If-Modified-Since",
       "GET",
       {{"If-None-Match", "\"v2\""}, {"If-Modified-Since", t0}},
       "\"v1\"",
       200,
       kAlphabet,
       {}},
      {"If-Unmodified-Since earlier", "GET", {{"If-Unmodified-Since", before}}, "", 412, "", {}},
      {"If-Unmodified-Since same", "GET", {{"If-Unmodified-Since", t0}}, "", 200, kAlphabet, {}},
      {"If-Range tag match",
       "GET",
       {{"Range", "bytes=0-1"}, {"If-Range", "\"v1\""}},
       "\"v1\"",
       206,
       "ab",
       {}},
      {"If-Range tag mismatch",
       "GET",
       {{"Range", "bytes=0-1"}, {"If-Range", "\"v2\""}},
       "\"v1\"",
       200,
       kAlphabet,
       {}},
      {"If-Range date match", "GET", {{"Range", "bytes=0-1"}, {"If-Range", t0}}, "", 206, "ab", {}},
      {"If-Range date mismatch",
       "GET",
       {{"Range", "bytes=0-1"}, {"If-Range", before}},
       "",
       200,
       kAlphabet,
       {}},
  };
  for (const Case& c : kCases) {
    // Names the case in a failure message; the expectations do not stop the loop, so one run
    // reports every failing case.
    SCOPED_TRACE(c.name);

    RecordedResponse got = Serve(c.method, c.headers, c.etag, "notes.txt", kAlphabet);

    EXPECT_EQ(got.status, c.want_status);
    EXPECT_EQ(got.body, c.want_body);
    for (const auto& [key, want] : c.want_headers) {
      if (want == kAbsent) {
        EXPECT_FALSE(got.header.Has(key)) << key << ": " << got.header.Get(key);
      } else {
        EXPECT_EQ(got.header.Get(key), want) << key;
      }
    }
  }
}

// The three ranges ask for 2 + 2 + 2 = 6 bytes, well under 26, so they are not dropped as too
// large. The blank after the first comma must be accepted, and "-2" resolves to 24-25.
TEST(ServeContentTest, SeveralRangesAreMultipart) {
  RecordedResponse got = Serve("GET", {{"Range", "bytes=0-1, 5-6,-2"}}, "", "a.txt", kAlphabet);

  ASSERT_EQ(got.status, 206);
  std::string type(got.header.Get("Content-Type"));
  const std::string kPrefix = "multipart/byteranges; boundary=";
  // Fatal, because substr below throws if the type is shorter than the prefix.
  ASSERT_TRUE(type.starts_with(kPrefix)) << type;
  // The boundary is taken from the reply, as the test cannot know it beforehand; the expected body
  // is then built around it.
  std::string boundary = type.substr(kPrefix.size());
  EXPECT_EQ(boundary.size(), 60u);
  // The first delimiter has no line break before it, while later ones start with CRLF, which
  // belongs to the delimiter and not to the part's data. The closing delimiter ends in two more
  // dashes.
  std::string want = "--" + boundary +
                     "\r\nContent-Range: bytes 0-1/26\r\nContent-Type: text/plain; "
                     "charset=utf-8\r\n\r\nab\r\n--" +
                     boundary +
                     "\r\nContent-Range: bytes 5-6/26\r\nContent-Type: text/plain; "
                     "charset=utf-8\r\n\r\nfg\r\n--" +
                     boundary +
                     "\r\nContent-Range: bytes 24-25/26\r\nContent-Type: text/plain; "
                     "charset=utf-8\r\n\r\nyz\r\n--" +
                     boundary + "--\r\n";
  EXPECT_EQ(got.body, want);
  // The length covers delimiters and part headers too, not just the six content bytes.
  EXPECT_EQ(got.header.Get("Content-Length"), std::to_string(want.size()));
}

TEST(ServeContentTest, ContentTypeAndEdges) {
  struct Case {
    std::string_view name;
    std::string_view file_name;
    std::string_view content;
    Pairs headers;
    std::string_view want_type;
    int want_status;
  };
  // The explicit length is needed: the literal starts with a zero byte, so a length found by
  // strlen would be 0. The string must outlive the table, which keeps a view of it.
  const std::string binary("\x00\x01\x02\xff", 4);
  // The first three contents are a bare "x", so their types can come from the extension alone,
  // whatever its case. An empty file answers 200 to a range that would otherwise overlap nothing,
  // rather than 416.
  const Case kCases[] = {
      {"upper-case extension", "IMG_0001.JPG", "x", {}, "image/jpeg", 200},
      {"heic", "a.heic", "x", {}, "image/heic", 200},
      {"mov", "clip.mov", "x", {}, "video/quicktime", 200},
      {"unknown text", "README", "plain words", {}, "text/plain; charset=utf-8", 200},
      {"unknown binary", "blob.bin", binary, {}, "application/octet-stream", 200},
      {"empty file ignores the range",
       "empty.txt",
       "",
       {{"Range", "bytes=0-5"}},
       "text/plain; charset=utf-8",
       200},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);

    RecordedResponse got = Serve("GET", c.headers, "", c.file_name, c.content);

    EXPECT_EQ(got.status, c.want_status);
    EXPECT_EQ(got.header.Get("Content-Type"), c.want_type);
    EXPECT_EQ(got.body, c.content);
  }
}

// A type the handler chose wins over the one "x.jpg" would give, and a default time point, the
// epoch, counts as no modification time.
TEST(ServeContentTest, KeepsHandlerTypeAndOmitsUnsetModTime) {
  Request r = Request::Make("GET", "/x");

  RecordedResponse got = Record(
      [](ResponseWriter& w, Request& req) {
        w.Headers().Set("Content-Type", "image/webp");
        StringContent source("data");
        ServeContent(w, req, "x.jpg", {}, source);
      },
      r);

  EXPECT_EQ(got.header.Get("Content-Type"), "image/webp");
  EXPECT_FALSE(got.header.Has("Last-Modified"));
  EXPECT_EQ(got.body, "data");
}

TEST(ServeContentTest, ServesALargeFileInRanges) {
  const korvalin::fixtures::ScopedTempDir dir("httpx_content");
  const std::string path = dir.File("large.bin");
  std::string data;
  // The cast keeps the low byte, so i = 37 gives 259, stored as 3. As 7 is odd, the pattern takes
  // 256 bytes to repeat, and a slice read from a slightly wrong offset does not match.
  for (int i = 0; i < 300000; ++i) data.push_back(static_cast<char>(i * 7));
  ASSERT_TRUE(base::WriteFileAtomic(path, data).has_value());
  auto file = FileContent::Open(path);
  ASSERT_TRUE(file.has_value()) << file.error().Message();

  Request whole_request = Request::Make("GET", "/f");
  // The same open file serves both requests, so the second must not depend on where the first
  // stopped reading. The recorder stores the bytes in a part's body and ignores its file
  // descriptor, so the content has to arrive through Write. The first star unwraps the Result, the
  // second reaches the content.
  RecordedResponse whole =
      Record([&](ResponseWriter& w, Request& req) { ServeContent(w, req, "f.bin", {}, **file); },
             whole_request);
  Request range_request = Request::Make("GET", "/f");
  range_request.Headers().Set("Range", "bytes=100000-200000");
  RecordedResponse range =
      Record([&](ResponseWriter& w, Request& req) { ServeContent(w, req, "f.bin", {}, **file); },
             range_request);

  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, data);
  EXPECT_EQ(range.status, 206);
  // Both ends are included: 200000 - 100000 + 1 = 100001 bytes.
  EXPECT_EQ(range.body, data.substr(100000, 100001));
  // A missing file is reported by Open itself, before there is any content to serve.
  EXPECT_FALSE(FileContent::Open(path + ".missing").has_value());
}

}  // namespace
}  // namespace korvalin::httpx
