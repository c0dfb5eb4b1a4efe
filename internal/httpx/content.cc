// Static content and files: byte ranges and conditional requests, with the
// answers (and texts) that phones and browsers already know from Go servers.

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>
#include <vector>

#include "internal/base/file.h"
#include "internal/base/strings.h"
#include "internal/httpx/httpx.h"

namespace korvalin::httpx {

namespace {

constexpr size_t kSniffLength = 512;
// Equal to kJoinedBody in connection_writer.cc, the most ConnWriter::LendRoom lends. With a larger
// chunk, pieces above that limit would be refused room and go through a buffer of their own.
constexpr size_t kCopyChunk = 64 * 1024;

// kNone means the header is absent or unusable, so the next rule decides. For the Check functions
// kTrue lets the request go on and kFalse stops it, or for If-Range drops the range.
enum class Cond { kNone, kTrue, kFalse };

struct ByteRange {
  int64_t start = 0;
  int64_t length = 0;

  std::string ContentRange(int64_t size) const {
    // The end of a Content-Range is inclusive, hence the minus one: start 0 and length 500 of 1234
    // bytes gives "bytes 0-499/1234".
    return fmt::format("bytes {}-{}/{}", start, start + length - 1, size);
  }
};

// textproto.TrimString: ASCII blanks and tabs, CR and LF.
std::string_view Trim(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// strconv.ParseInt(s, 10, 64): an optional sign, decimal digits, no overflow.
std::optional<int64_t> ParseInt64(std::string_view s) {
  // std::from_chars takes a minus sign but no plus, so one plus is removed by hand.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() == '+') return std::nullopt;
  int64_t value = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // Overflow shows in `ec`, trailing characters only in `ptr`: "12x" parses as 12 but stops early
  // and is refused.
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return value;
}

// The first entity tag of `s` ("xyz" or W/"xyz") and what follows it.
std::pair<std::string_view, std::string_view> ScanETag(std::string_view s) {
  s = Trim(s);
  // The weak prefix is skipped only to find the opening quote. The returned tag keeps it, and
  // StrongMatch relies on that to refuse weak tags. For W/"a", "b" the result is W/"a" and the
  // rest from the comma on.
  size_t start = s.starts_with("W/") ? 2 : 0;
  if (s.size() - start < 2 || s[start] != '"') return {};
  for (size_t i = start + 1; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // Blanks, control characters and DEL end the scan without a tag. The cast to unsigned char
    // matters: where char is signed, bytes from 0x80 up would compare as negative.
    if (c == 0x21 || (c >= 0x23 && c <= 0x7E) || c >= 0x80) continue;
    if (c == '"') return {s.substr(0, i + 1), s.substr(i + 1)};
    return {};
  }
  return {};
}

// Two identical weak tags do not match, since they begin with W and not with a quote. The empty
// check keeps front() off an empty view.
bool StrongMatch(std::string_view a, std::string_view b) {
  return a == b && !a.empty() && a.front() == '"';
}

// The prefix is ignored on both sides, so W/"1" matches "1".
bool WeakMatch(std::string_view a, std::string_view b) {
  if (a.starts_with("W/")) a.remove_prefix(2);
  if (b.starts_with("W/")) b.remove_prefix(2);
  return a == b;
}

// The clock's epoch stands for "no modification time": ServeContent then sends no Last-Modified,
// and the date conditions yield kNone, or kFalse for If-Range.
bool IsZeroTime(std::chrono::system_clock::time_point t) {
  return t.time_since_epoch().count() == 0;
}

int64_t UnixSeconds(std::chrono::system_clock::time_point t) {
  // floor rounds down before 1970 as well: half a second before the epoch becomes -1, where a
  // plain cast would give 0.
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

// Scans an If-Match / If-None-Match list; `match` decides per tag.
template <typename Match>
Cond ScanTagList(std::string_view list, Cond on_match, Cond otherwise, Match match) {
  for (;;) {
    list = Trim(list);
    if (list.empty()) break;
    // Commas are merely skipped, so empty list elements do no harm.
    if (list.front() == ',') {
      list.remove_prefix(1);
      continue;
    }
    // A star matches whatever the reply's tag is, even when the handler set none.
    if (list.front() == '*') return on_match;
    auto [tag, rest] = ScanETag(list);
    // A malformed tag ends the scan, but the tags before it have had their chance. If-Match then
    // fails, while If-None-Match lets the request go on.
    if (tag.empty()) break;
    if (match(tag)) return on_match;
    list = rest;
  }
  return otherwise;
}

Cond CheckIfMatch(ResponseWriter& w, const Request& r) {
  std::string_view im = r.Headers().Get("If-Match");
  if (im.empty()) return Cond::kNone;
  // The handler must set Etag before it calls ServeContent. Without one the string is empty, and
  // no listed tag matches it.
  std::string etag(w.Headers().Get("Etag"));
  return ScanTagList(im, Cond::kTrue, Cond::kFalse,
                     [&](std::string_view tag) { return StrongMatch(tag, etag); });
}

Cond CheckIfNoneMatch(ResponseWriter& w, const Request& r) {
  std::string_view inm = r.Headers().Get("If-None-Match");
  if (inm.empty()) return Cond::kNone;
  std::string etag(w.Headers().Get("Etag"));
  // The outcomes are the reverse of If-Match: a match means the client already has this content,
  // so the condition is false.
  return ScanTagList(inm, Cond::kFalse, Cond::kTrue,
                     [&](std::string_view tag) { return WeakMatch(tag, etag); });
}

// Compares `modtime` (cut to whole seconds, as Last-Modified is) with a date
// header; kTrue when modtime is not after it.
Cond NotModifiedSince(std::string_view header, std::chrono::system_clock::time_point modtime) {
  if (header.empty() || IsZeroTime(modtime)) return Cond::kNone;
  auto t = ParseHTTPTime(header);
  if (!t) return Cond::kNone;
  // A file changed at 10:00:00.7 is announced as 10:00:00. When the client sends that date back,
  // the cut makes both equal; with the fraction kept the file would look newer each time.
  return UnixSeconds(modtime) <= UnixSeconds(*t) ? Cond::kTrue : Cond::kFalse;
}

Cond CheckIfUnmodifiedSince(const Request& r, std::chrono::system_clock::time_point modtime) {
  return NotModifiedSince(r.Headers().Get("If-Unmodified-Since"), modtime);
}

Cond CheckIfModifiedSince(const Request& r, std::chrono::system_clock::time_point modtime) {
  if (r.Method() != "GET" && r.Method() != "HEAD") return Cond::kNone;
  Cond not_modified = NotModifiedSince(r.Headers().Get("If-Modified-Since"), modtime);
  if (not_modified == Cond::kNone) return Cond::kNone;
  // "Not modified" is the case in which the condition fails, so the answer is turned round here.
  return not_modified == Cond::kTrue ? Cond::kFalse : Cond::kTrue;
}

Cond CheckIfRange(ResponseWriter& w, const Request& r,
                  std::chrono::system_clock::time_point modtime) {
  if (r.Method() != "GET" && r.Method() != "HEAD") return Cond::kNone;
  std::string_view ir = r.Headers().Get("If-Range");
  if (ir.empty()) return Cond::kNone;
  auto [tag, rest] = ScanETag(ir);
  if (!tag.empty()) {
    // A weak tag in If-Range can't match, even against the same weak Etag; the client then gets
    // the whole content.
    return StrongMatch(tag, w.Headers().Get("Etag")) ? Cond::kTrue : Cond::kFalse;
  }
  // The value may also be a date: then only the exact second matches.
  if (modtime.time_since_epoch().count() == 0) return Cond::kFalse;
  auto t = ParseHTTPTime(ir);
  if (!t) return Cond::kFalse;
  return UnixSeconds(*t) == UnixSeconds(modtime) ? Cond::kTrue : Cond::kFalse;
}

void WriteNotModified(ResponseWriter& w) {
  Header& h = w.Headers();
  h.Del("Content-Type");
  h.Del("Content-Length");
  h.Del("Content-Encoding");
  // Last-Modified goes only when an Etag remains for the client to validate with. The headers must
  // be settled before WriteHeader.
  if (!h.Get("Etag").empty()) h.Del("Last-Modified");
  w.WriteHeader(304);
}

// Answers the preconditions; returns true when the reply is already written,
// and otherwise the Range header that still applies.
bool CheckPreconditions(ResponseWriter& w, const Request& r,
                        std::chrono::system_clock::time_point modtime, std::string* range) {
  Cond ch = CheckIfMatch(w, r);
  // The dates are only a fallback: If-Unmodified-Since counts when If-Match gave no answer, and
  // If-Modified-Since below when If-None-Match gave none.
  if (ch == Cond::kNone) ch = CheckIfUnmodifiedSince(r, modtime);
  if (ch == Cond::kFalse) {
    w.WriteHeader(412);
    return true;
  }
  switch (CheckIfNoneMatch(w, r)) {
    case Cond::kFalse:
      if (r.Method() == "GET" || r.Method() == "HEAD") {
        WriteNotModified(w);
      } else {
        w.WriteHeader(412);
      }
      return true;
    case Cond::kNone:
      if (CheckIfModifiedSince(r, modtime) == Cond::kFalse) {
        WriteNotModified(w);
        return true;
      }
      break;
    case Cond::kTrue:
      break;
  }
  *range = std::string(r.Headers().Get("Range"));
  // A failed If-Range is no error. An emptied range makes ParseRange return no ranges, and
  // ServeContent sends everything with status 200.
  if (!range->empty() && CheckIfRange(w, r, modtime) == Cond::kFalse) range->clear();
  return false;
}

// Kept apart from kErrNoOverlap because ServeContent treats them differently: only a missed
// overlap reports the size in Content-Range, or is forgiven for empty content.
const base::Error kErrInvalidRange = base::Error::Fixed("invalid range");
const base::Error kErrNoOverlap = base::Error::Fixed("invalid range: failed to overlap");

// Ranges come back in the order asked for, neither sorted nor merged; an empty vector means the
// whole content. With size 1000, "bytes=0-99,-50" gives start 0 length 100 and start 950 length
// 50.
base::Result<std::vector<ByteRange>> ParseRange(std::string_view s, int64_t size) {
  std::vector<ByteRange> ranges;
  if (s.empty()) return ranges;
  constexpr std::string_view kPrefix = "bytes=";
  if (!s.starts_with(kPrefix)) return std::unexpected(kErrInvalidRange);
  s.remove_prefix(kPrefix.size());
  bool no_overlap = false;
  while (true) {
    size_t comma = s.find(',');
    std::string_view item = Trim(s.substr(0, comma));
    if (!item.empty()) {
      size_t dash = item.find('-');
      if (dash == std::string_view::npos) return std::unexpected(kErrInvalidRange);
      std::string_view start = Trim(item.substr(0, dash));
      std::string_view end = Trim(item.substr(dash + 1));
      ByteRange r;
      if (start.empty()) {
        // "-n": the last n bytes.
        if (end.empty() || end.front() == '-') return std::unexpected(kErrInvalidRange);
        auto n = ParseInt64(end);
        if (!n || *n < 0) return std::unexpected(kErrInvalidRange);
        if (*n == 0) {
          // An empty suffix asks for no byte at all: unsatisfiable.
          no_overlap = true;
        } else {
          // A suffix longer than the content is cut to it: "-5000" of 1000 bytes becomes start 0,
          // length 1000.
          int64_t suffix = std::min(*n, size);
          r.start = size - suffix;
          r.length = size - r.start;
          ranges.push_back(r);
        }
      } else {
        auto first = ParseInt64(start);
        if (!first || *first < 0) return std::unexpected(kErrInvalidRange);
        if (*first >= size) {
          // Only noted, since another range of the list may still be satisfiable. The end of this
          // one is not looked at.
          no_overlap = true;
        } else {
          r.start = *first;
          if (end.empty()) {
            r.length = size - r.start;
          } else {
            auto last = ParseInt64(end);
            if (!last || r.start > *last) return std::unexpected(kErrInvalidRange);
            // `last` is inclusive and may lie past the end: "990-2000" of 1000 bytes stops at 999,
            // which leaves 10 bytes.
            int64_t stop = std::min(*last, size - 1);
            r.length = stop - r.start + 1;
          }
          ranges.push_back(r);
        }
      }
    }
    if (comma == std::string_view::npos) break;
    s.remove_prefix(comma + 1);
  }
  if (no_overlap && ranges.empty()) return std::unexpected(kErrNoOverlap);
  return ranges;
}

// ServeContent calls this twice per part, first to count bytes and then to send them. Both calls
// need the same arguments, or Content-Length would not fit the body. The line break before later
// boundaries ends the previous part's data.
std::string PartHead(std::string_view boundary, bool first, const ByteRange& r,
                     std::string_view type, int64_t size) {
  // Keys in sorted order, as Go's multipart writer puts them.
  return fmt::format("{}--{}\r\nContent-Range: {}\r\nContent-Type: {}\r\n\r\n", first ? "" : "\r\n",
                     boundary, r.ContentRange(size), type);
}

std::string Closing(std::string_view boundary) { return fmt::format("\r\n--{}--\r\n", boundary); }

std::string SniffType(const ContentSource& content) {
  char buf[kSniffLength];
  size_t got = 0;
  while (got < sizeof(buf)) {
    auto n =
        content.ReadAt(std::span<char>(buf + got, sizeof(buf) - got), static_cast<int64_t>(got));
    // A read may return less than asked, hence the loop. A failed read counts as the end, so
    // unreadable or empty content is reported as plain text.
    if (!n || *n == 0) break;
    got += *n;
  }
  for (size_t i = 0; i < got; ++i) {
    unsigned char c = static_cast<unsigned char>(buf[i]);
    // Tab, line feed, form feed, carriage return and escape are let through, as are bytes from
    // 0x80 up, so UTF-8 text stays text.
    if (c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F)) {
      return "application/octet-stream";
    }
  }
  return "text/plain; charset=utf-8";
}

// Copies `length` bytes from `offset`; stops quietly when the client is gone.
// A file goes to the connection without passing through here, unless it is
// short enough to be read into the room a writer keeping the whole reply
// lends (it then leaves in one piece with its head); anything else is read
// piece by piece, so memory stays the same whatever its size.
bool CopyRange(ResponseWriter& w, const ContentSource& content, int64_t offset, int64_t length) {
  if (content.Descriptor() >= 0 && w.CanSendFile() &&
      (length > static_cast<int64_t>(kCopyChunk) ||
       w.BodyRoom(static_cast<size_t>(length)).empty())) {
    return w.SendFile(content.Descriptor(), offset, length).has_value();
  }
  const size_t chunk = static_cast<size_t>(std::min<int64_t>(length, kCopyChunk));
  std::unique_ptr<char[]> buf;  // made when the writer lends no room
  while (length > 0) {
    size_t want = static_cast<size_t>(std::min<int64_t>(length, kCopyChunk));
    // A writer that keeps the reply whole has the bytes read straight into it.
    std::span<char> room = w.BodyRoom(want);
    if (room.empty()) {
      // Not zeroed: every byte written is read first.
      if (!buf) buf = std::make_unique_for_overwrite<char[]>(chunk);
      room = std::span<char>(buf.get(), want);
    }
    auto n = content.ReadAt(room, offset);
    // Zero bytes here means the content ended before the promised length. Going on would loop
    // forever.
    if (!n || *n == 0) return false;
    if (!w.Write(std::string_view(room.data(), *n))) return false;
    offset += static_cast<int64_t>(*n);
    length -= static_cast<int64_t>(*n);
  }
  return true;
}

}  // namespace

std::string_view TypeByExtension(std::string_view name) {
  size_t slash = name.rfind('/');
  // Without this a dot in a directory name would pass for an extension, as in "a.b/file".
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  const std::string ext = base::AsciiLower(name.substr(dot));
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".avif", "image/avif"},
      {".css", "text/css; charset=utf-8"},
      {".gif", "image/gif"},
      {".heic", "image/heic"},
      {".heif", "image/heif"},
      {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".m4v", "video/x-m4v"},
      {".mov", "video/quicktime"},
      {".mp4", "video/mp4"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".tif", "image/tiff"},
      {".tiff", "image/tiff"},
      {".txt", "text/plain; charset=utf-8"},
      {".webp", "image/webp"},
  };
  for (const auto& [e, type] : kTypes) {
    if (e == ext) return type;
  }
  return {};
}

base::Result<size_t> StringContent::ReadAt(std::span<char> buffer, int64_t offset) const {
  if (offset < 0) return base::Fail("negative offset");
  // Zero is the end signal that SniffType and CopyRange wait for. The check also keeps the
  // subtraction below from wrapping around.
  if (static_cast<uint64_t>(offset) >= data_.size()) return 0;
  size_t n = std::min(buffer.size(), data_.size() - static_cast<size_t>(offset));
  std::memcpy(buffer.data(), data_.data() + offset, n);
  return n;
}

base::Result<std::unique_ptr<FileContent>> FileContent::Open(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(base::Error::Os("open", path, errno));
  return FromDescriptor(fd, path);
}

// Takes over `fd` whatever the outcome: the failure paths close it, otherwise ~FileContent does.
// Callers must not close it themselves.
base::Result<std::unique_ptr<FileContent>> FileContent::FromDescriptor(int fd, std::string path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // close may overwrite errno, so it is saved first.
    int err = errno;
    ::close(fd);
    return std::unexpected(base::Error::Os("stat", path, err));
  }
  // Opening a directory read-only succeeds, so the kind of file has to be checked here.
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return base::Failf("open {}: not a regular file", path);
  }
  return std::unique_ptr<FileContent>(
      new FileContent(fd, st.st_size, ModTimeOf(st.st_mtim), std::move(path)));
}

FileContent::~FileContent() { ::close(fd_); }

base::Result<size_t> FileContent::ReadAt(std::span<char> buffer, int64_t offset) const {
  return ReadFileAt(fd_, buffer, offset, path_);
}

std::chrono::system_clock::time_point ModTimeOf(const struct timespec& mtim) {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(mtim.tv_sec) + std::chrono::nanoseconds(mtim.tv_nsec)));
}

base::Result<size_t> ReadFileAt(int fd, std::span<char> buffer, int64_t offset,
                                std::string_view path) {
  for (;;) {
    // pread takes its own offset and leaves the descriptor's file position alone, so reads don't
    // disturb each other.
    const ssize_t n = ::pread(fd, buffer.data(), buffer.size(), offset);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return std::unexpected(base::Error::Os("read", std::string(path), errno));
  }
}

// The order matters: Last-Modified is set before the preconditions so that their replies can carry
// it, and the range is parsed only after If-Range had its say. Status and lengths are settled
// before WriteHeader, and the body comes last.
void ServeContent(ResponseWriter& w, Request& r, std::string_view name,
                  std::chrono::system_clock::time_point modtime, const ContentSource& content) {
  if (!IsZeroTime(modtime)) {
    // An HTTP date such as "Sun, 06 Nov 1994 08:49:37 GMT" has exactly 29 characters. An empty
    // result falls back to FormatHTTPTime.
    char text[29];
    const std::string_view made = FormatHTTPTimeInto(modtime, text);
    w.Headers().Set("Last-Modified", made.empty() ? FormatHTTPTime(modtime) : made);
  }
  std::string range_header;
  if (CheckPreconditions(w, r, modtime, &range_header)) return;

  std::string type;
  if (!w.Headers().Has("Content-Type")) {
    type = std::string(TypeByExtension(name));
    if (type.empty()) type = SniffType(content);
    w.Headers().Set("Content-Type", type);
  } else {
    // Kept in `type` because a multipart reply replaces the header, while each part still names
    // the content's own type.
    type = std::string(w.Headers().Get("Content-Type"));
  }

  int64_t size = content.Size();
  if (size < 0) {
    WriteError(w, "negative content size computed", 500);
    return;
  }
  auto parsed = ParseRange(range_header, size);
  std::vector<ByteRange> ranges;
  if (parsed) {
    ranges = std::move(*parsed);
  } else if (base::Is(parsed.error(), kErrNoOverlap) && size == 0) {
    // Some clients send a Range with every request; an empty file is simply
    // served whole instead of refused.
  } else {
    if (base::Is(parsed.error(), kErrNoOverlap)) {
      w.Headers().Set("Content-Range", fmt::format("bytes */{}", size));
    }
    WriteError(w, parsed.error().Message(), 416);
    return;
  }
  int64_t total = 0;
  // For example, "bytes=0-999,0-999" of 1000 bytes adds up to 2000 and is answered with the whole
  // content.
  for (const ByteRange& ra : ranges) total += ra.length;
  // Ranges adding up to more than the file are an attack or a confused
  // client: send the whole file.
  if (total > size) ranges.clear();

  int status = 200;
  int64_t send_size = size;
  std::string boundary;
  if (ranges.size() == 1) {
    send_size = ranges[0].length;
    status = 206;
    w.Headers().Set("Content-Range", ranges[0].ContentRange(size));
  } else if (ranges.size() > 1) {
    auto random = base::RandomHex(30);
    if (!random) {
      WriteError(w, random.error().Message(), 500);
      return;
    }
    boundary = std::move(*random);
    send_size = 0;
    for (size_t i = 0; i < ranges.size(); ++i) {
      // The sum must cover every byte sent below: each part's head, its data and the closing
      // boundary.
      send_size += static_cast<int64_t>(PartHead(boundary, i == 0, ranges[i], type, size).size()) +
                   ranges[i].length;
    }
    send_size += static_cast<int64_t>(Closing(boundary).size());
    status = 206;
    w.Headers().Set("Content-Type", "multipart/byteranges; boundary=" + boundary);
  }
  w.Headers().Set("Accept-Ranges", "bytes");
  // With a Content-Encoding no length is announced. ConnWriter then sends the body chunked on
  // HTTP/1.1, or closes the connection after it on HTTP/1.0.
  if (w.Headers().Get("Content-Encoding").empty()) {
    w.Headers().Set("Content-Length", std::to_string(send_size));
  }
  w.WriteHeader(status);
  // HEAD gets the same status and headers as GET, hence the return only here.
  if (r.Method() == "HEAD") return;

  if (ranges.empty()) {
    CopyRange(w, content, 0, size);
  } else if (ranges.size() == 1) {
    CopyRange(w, content, ranges[0].start, ranges[0].length);
  } else {
    for (size_t i = 0; i < ranges.size(); ++i) {
      if (!w.Write(PartHead(boundary, i == 0, ranges[i], type, size))) return;
      // After a short part the rest would no longer fit the announced length and boundaries, so
      // nothing more is written.
      if (!CopyRange(w, content, ranges[i].start, ranges[i].length)) return;
    }
    (void)w.Write(Closing(boundary));  // the last write: a failure ends the exchange anyway
  }
}

}  // namespace korvalin::httpx
