#include "internal/httpx/httpx.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cassert>
#include <charconv>
#include <cstring>
#include <ctime>
#include <limits>

#include "internal/base/strings.h"

namespace korvalin::httpx {

namespace {

// Up to this many body bytes wait for the handler to end, so the reply can
// carry a Content-Length; beyond it the head goes out and the body streams.
constexpr size_t kBufferBeforeChunking = 2048;
// Once streaming, small writes are gathered up to this size.
constexpr size_t kStreamBuffer = 16 * 1024;

constexpr std::string_view kFallbackPeer = "192.0.2.1:1234";

// Every header key of every lookup is checked byte by byte: a table of what
// each byte is, not a search of the punctuation allowed.
enum KeyByte : uint8_t { kNotToken = 0, kToken = 1, kLower = 2, kUpper = 4 };
constexpr std::array<uint8_t, 256> kKeyBytes = [] {
  std::array<uint8_t, 256> table{};
  for (int c = '0'; c <= '9'; ++c) table[c] = kToken;
  for (int c = 'a'; c <= 'z'; ++c) table[c] = kToken | kLower;
  for (int c = 'A'; c <= 'Z'; ++c) table[c] = kToken | kUpper;
  for (char c : std::string_view("!#$%&'*+-.^_`|~")) table[static_cast<unsigned char>(c)] = kToken;
  return table;
}();

bool IsTokenByte(unsigned char c) { return kKeyBytes[c] != kNotToken; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Whether `text` holds anything Unescape would decode; most paths and query
// values hold nothing.
bool NeedsUnescape(std::string_view text, bool plus_is_space) {
  return text.find('%') != std::string_view::npos ||
         (plus_is_space && text.find('+') != std::string_view::npos);
}

// Decodes `text` into `out`, whose memory is used again.
base::Result<void> UnescapeInto(std::string_view text, bool plus_is_space, std::string& out) {
  out.clear();
  if (!NeedsUnescape(text, plus_is_space)) {
    out.assign(text);
    return {};
  }
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      int hi = i + 1 < text.size() ? HexValue(text[i + 1]) : -1;
      int lo = i + 2 < text.size() ? HexValue(text[i + 2]) : -1;
      if (hi < 0 || lo < 0) {
        return base::Failf("invalid URL escape \"{}\"", text.substr(i, 3));
      }
      out.push_back(static_cast<char>(hi << 4 | lo));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return {};
}

base::Result<std::string> Unescape(std::string_view text, bool plus_is_space) {
  std::string out;
  TRY(UnescapeInto(text, plus_is_space, out));
  return out;
}

bool KeptInPath(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return c != 0 && std::strchr("-_.~$&+,/:;=@", c) != nullptr;
}

bool BodyAllowedForStatus(int status) {
  return !(status >= 100 && status <= 199) && status != 204 && status != 304;
}

// Memory-backed body for requests made with Request::Make.
class StringBody : public BodyReader {
 public:
  explicit StringBody(std::string data) : data_(std::move(data)) {}
  base::Result<size_t> Read(std::span<char> buffer) override {
    size_t n = std::min(buffer.size(), data_.size() - pos_);
    std::memcpy(buffer.data(), data_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::string data_;
  size_t pos_ = 0;
};

constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

}  // namespace

std::string_view StatusText(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Requested Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return "";
  }
}

// ---- Header ----

std::string CanonicalHeaderKey(std::string_view key) {
  for (unsigned char c : key) {
    if (!IsTokenByte(c)) return std::string(key);
  }
  std::string out(key);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper) c = base::AsciiLower(c);
    upper = c == '-';
  }
  return out;
}

namespace {

// Whether CanonicalHeaderKey(key) == key, told without making a string.
bool IsCanonicalHeaderKey(std::string_view key) {
  // A byte changes when it is lower case at the start of a word, or upper
  // case inside one.
  unsigned changes = 0;
  unsigned wrong = kLower;
  for (unsigned char c : key) {
    const unsigned kind = kKeyBytes[c];
    if (kind == kNotToken) return true;
    changes |= kind & wrong;
    wrong = c == '-' ? kLower : kUpper;
  }
  return changes == 0;
}

// Calls `f` with the canonical form of `key`; the keys code spells out are
// canonical already, and are looked up as they are.
template <typename F>
decltype(auto) WithCanonicalKey(std::string_view key, F&& f) {
  if (IsCanonicalHeaderKey(key)) return f(key);
  const std::string canonical = CanonicalHeaderKey(key);
  return f(std::string_view(canonical));
}

}  // namespace

namespace internal {

namespace {

// Arrays a list left behind, for the next new list of this thread: a
// request's fields are parsed by one list and kept by another, and a reply
// has a list or two of its own.
struct SpareArrays {
  static constexpr size_t kMaxKept = 8;
  // The most fields a kept list may have room for: an odd large one is
  // given back rather than held by the thread for good.
  static constexpr size_t kMaxFields = 64;
  struct Arrays {
    std::vector<std::string> keys;
    std::vector<std::string> values;
  };
  std::vector<Arrays> kept;
  // Trivially destroyed, so it can still be asked once the arrays are gone
  // at the thread's end.
  static thread_local bool gone;
  ~SpareArrays() { gone = true; }
};
thread_local bool SpareArrays::gone = false;
thread_local SpareArrays spare_arrays;

}  // namespace

FieldList& FieldList::operator=(const FieldList& other) {
  if (this == &other) return *this;
  Clear();
  for (size_t i = 0; i < other.size_; ++i) Insert(i, other.keys_[i], other.values_[i]);
  return *this;
}

namespace {

constexpr size_t kMaxKeptText = 4096;

// Gives back the memory of a text larger than texts of a request usually are.
void DropIfLarge(std::string& s) {
  if (s.capacity() > kMaxKeptText) s = std::string();
}

}  // namespace

void ClearKeepingMemory(std::string& s) {
  DropIfLarge(s);
  s.clear();
}

void FieldList::Clear() {
  // The strings behind the live ones had their size checked as they left;
  // what they still hold is overwritten when they are used again, so only
  // the live ones are looked at, and none is written unless it is large.
  for (size_t i = 0; i < size_; ++i) {
    DropIfLarge(keys_[i]);
    DropIfLarge(values_[i]);
  }
  size_ = 0;
  seen_ = 0;
}

FieldList::~FieldList() {
  if (keys_.capacity() == 0 || SpareArrays::gone || keys_.size() > SpareArrays::kMaxFields) return;
  Clear();
  std::vector<SpareArrays::Arrays>& kept = spare_arrays.kept;
  if (kept.size() >= SpareArrays::kMaxKept) return;
  if (kept.capacity() == 0) kept.reserve(SpareArrays::kMaxKept);
  kept.push_back({std::move(keys_), std::move(values_)});
}

namespace {

// a < b as the sorted keys are ordered; most keys differ in their first
// byte, which tells without a call to compare the rest.
inline bool KeyLess(std::string_view a, std::string_view b) {
  if (!a.empty() && !b.empty() && a.front() != b.front()) {
    return static_cast<unsigned char>(a.front()) < static_cast<unsigned char>(b.front());
  }
  return a < b;
}

}  // namespace

std::pair<size_t, size_t> FieldList::Run(std::string_view key) const {
  const auto begin = keys_.begin();
  const auto end = begin + static_cast<std::ptrdiff_t>(size_);
  // Few fields: a look at each beats a binary search's branches.
  auto first = begin;
  if (size_ <= 16) {
    while (first != end && KeyLess(*first, key)) ++first;
  } else {
    first = std::lower_bound(begin, end, key,
                             [](const std::string& a, std::string_view b) { return a < b; });
  }
  auto last = first;
  while (last != end && *last == key) ++last;
  return {static_cast<size_t>(first - begin), static_cast<size_t>(last - begin)};
}

void FieldList::Insert(size_t at, std::string_view key, std::string_view value) {
  if (keys_.empty() && !SpareArrays::gone && !spare_arrays.kept.empty()) {
    SpareArrays::Arrays& arrays = spare_arrays.kept.back();
    keys_ = std::move(arrays.keys);
    values_ = std::move(arrays.values);
    spare_arrays.kept.pop_back();
  }
  const auto pos = static_cast<std::ptrdiff_t>(at);
  if (size_ < keys_.size()) {
    // A kept string moves into place: its memory is used again.
    for (size_t i = size_; i > at; --i) {
      keys_[i].swap(keys_[i - 1]);
      values_[i].swap(values_[i - 1]);
    }
    keys_[at].assign(key);
    values_[at].assign(value);
  } else {
    if (keys_.capacity() == 0) {
      keys_.reserve(8);
      values_.reserve(8);
    }
    keys_.emplace(keys_.begin() + pos, key);
    values_.emplace(values_.begin() + pos, value);
  }
  ++size_;
  seen_ |= Sign(key);
}

void FieldList::Erase(size_t first, size_t last) {
  // The erased strings go behind the live ones, kept for reuse.
  for (size_t i = first; i < last; ++i) {
    DropIfLarge(keys_[i]);
    DropIfLarge(values_[i]);
  }
  const auto live = static_cast<std::ptrdiff_t>(size_);
  const auto f = static_cast<std::ptrdiff_t>(first);
  const auto l = static_cast<std::ptrdiff_t>(last);
  std::rotate(keys_.begin() + f, keys_.begin() + l, keys_.begin() + live);
  std::rotate(values_.begin() + f, values_.begin() + l, values_.begin() + live);
  size_ -= last - first;
}

bool operator==(const FieldList& a, const FieldList& b) {
  if (a.size_ != b.size_) return false;
  for (size_t i = 0; i < a.size_; ++i) {
    if (a.keys_[i] != b.keys_[i] || a.values_[i] != b.values_[i]) return false;
  }
  return true;
}

}  // namespace internal

std::pair<size_t, size_t> Header::Lookup(std::string_view key) const {
  // A key found as it is was canonical: every stored key is, and the
  // canonical form of a canonical key is itself.
  // Absent in every spelling: nothing to canonicalize.
  if (!fields_.MayHold(key)) return {0, 0};
  const auto run = fields_.Run(key);
  if (run.first != run.second || IsCanonicalHeaderKey(key)) return run;
  const std::string canonical = CanonicalHeaderKey(key);
  return fields_.Run(canonical);
}

std::string_view Header::Get(std::string_view key) const {
  const auto [first, last] = Lookup(key);
  if (first == last) return {};
  return fields_.Value(first);
}

std::span<const std::string> Header::Values(std::string_view key) const {
  const auto [first, last] = Lookup(key);
  return fields_.Values(first, last);
}

bool Header::Has(std::string_view key) const {
  const auto [first, last] = Lookup(key);
  return first != last;
}

void Header::Set(std::string_view key, std::string_view value) {
  WithCanonicalKey(key, [&](std::string_view k) {
    const auto [first, last] = fields_.Run(k);
    if (first == last) return fields_.Insert(first, k, value);
    fields_.SetValue(first, value);
    fields_.Erase(first + 1, last);
  });
}

void Header::Add(std::string_view key, std::string_view value) {
  WithCanonicalKey(key,
                   [&](std::string_view k) { fields_.Insert(fields_.Run(k).second, k, value); });
}

void Header::Del(std::string_view key) {
  WithCanonicalKey(key, [&](std::string_view k) {
    const auto [first, last] = fields_.Run(k);
    fields_.Erase(first, last);
  });
}

// ---- Query and escaping ----

std::string_view Query::Get(std::string_view key) const {
  if (!fields_.MayHold(key)) return {};
  const auto [first, last] = fields_.Run(key);
  if (first == last) return {};
  return fields_.Value(first);
}

std::span<const std::string> Query::Values(std::string_view key) const {
  if (!fields_.MayHold(key)) return {};
  const auto [first, last] = fields_.Run(key);
  return fields_.Values(first, last);
}

bool Query::Has(std::string_view key) const {
  if (!fields_.MayHold(key)) return false;
  const auto [first, last] = fields_.Run(key);
  return first != last;
}

void Query::Add(std::string_view key, std::string_view value) {
  fields_.Insert(fields_.Run(key).second, key, value);
}

void Query::Set(std::string_view key, std::string_view value) {
  const auto [first, last] = fields_.Run(key);
  if (first == last) return fields_.Insert(first, key, value);
  fields_.SetValue(first, value);
  fields_.Erase(first + 1, last);
}

void Query::Parse(std::string_view raw) {
  while (!raw.empty()) {
    size_t amp = raw.find('&');
    std::string_view pair = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    size_t eq = pair.find('=');
    const std::string_view key = pair.substr(0, eq);
    const std::string_view value = eq == std::string_view::npos ? "" : pair.substr(eq + 1);
    if (!NeedsUnescape(key, true) && !NeedsUnescape(value, true)) {
      // Nothing to decode, as in most queries: the pair is taken as it is.
      Add(key, value);
      continue;
    }
    auto decoded_key = QueryUnescape(key);
    auto decoded_value = QueryUnescape(value);
    if (!decoded_key || !decoded_value) continue;
    Add(*decoded_key, *decoded_value);
  }
}

Query ParseQuery(std::string_view raw) {
  Query query;
  query.Parse(raw);
  return query;
}

base::Result<std::string> PathUnescape(std::string_view text) { return Unescape(text, false); }

base::Result<std::string> QueryUnescape(std::string_view text) { return Unescape(text, true); }

std::string EscapePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (unsigned char c : path) {
    if (KeptInPath(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// ---- Times ----

std::string_view FormatHTTPTimeInto(std::chrono::system_clock::time_point t,
                                    std::span<char, 29> out) {
  const auto secs = std::chrono::floor<std::chrono::seconds>(t.time_since_epoch());
  // Every answer carries one or two of these: written out by hand, with the
  // calendar from <chrono> rather than gmtime_r and its process-wide lock.
  const auto day = std::chrono::floor<std::chrono::days>(std::chrono::sys_seconds(secs));
  const std::chrono::year_month_day date(day);
  const int year = static_cast<int>(date.year());
  if (year < 0 || year > 9999) return {};
  const auto time = std::chrono::hh_mm_ss(std::chrono::sys_seconds(secs) - day);
  char* text = out.data();
  auto two = [](char* at, unsigned value) {
    at[0] = static_cast<char>('0' + value / 10);
    at[1] = static_cast<char>('0' + value % 10);
  };
  std::memcpy(text, kDays[std::chrono::weekday(day).c_encoding()], 3);
  std::memcpy(text + 3, ", ", 2);
  two(text + 5, static_cast<unsigned>(date.day()));
  text[7] = ' ';
  std::memcpy(text + 8, kMonths[static_cast<unsigned>(date.month()) - 1], 3);
  text[11] = ' ';
  two(text + 12, static_cast<unsigned>(year / 100));
  two(text + 14, static_cast<unsigned>(year % 100));
  text[16] = ' ';
  two(text + 17, static_cast<unsigned>(time.hours().count()));
  text[19] = ':';
  two(text + 20, static_cast<unsigned>(time.minutes().count()));
  text[22] = ':';
  two(text + 23, static_cast<unsigned>(time.seconds().count()));
  std::memcpy(text + 25, " GMT", 4);
  return {text, out.size()};
}

std::string FormatHTTPTime(std::chrono::system_clock::time_point t) {
  char text[29];
  if (std::string_view made = FormatHTTPTimeInto(t, text); !made.empty()) return std::string(made);
  time_t secs =
      static_cast<time_t>(std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count());
  struct tm tm {};
  gmtime_r(&secs, &tm);
  return fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} GMT", kDays[tm.tm_wday], tm.tm_mday,
                     kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::optional<std::chrono::system_clock::time_point> ParseHTTPTime(std::string_view text) {
  // strptime is locale-bound; the daemon never leaves the "C" locale.
  static constexpr const char* kFormats[] = {
      "%a, %d %b %Y %H:%M:%S GMT",  // IMF-fixdate
      "%A, %d-%b-%y %H:%M:%S GMT",  // RFC 850
      "%a %b %e %H:%M:%S %Y",       // asctime
  };
  std::string copy(text);
  for (const char* format : kFormats) {
    struct tm tm {};
    const char* end = strptime(copy.c_str(), format, &tm);
    if (end == nullptr || *end != '\0') continue;
    time_t secs = timegm(&tm);
    // system_clock counts nanoseconds: years far from now do not fit.
    constexpr time_t kLimit = 9'000'000'000;
    if (secs < -kLimit || secs > kLimit) return std::nullopt;
    return std::chrono::system_clock::from_time_t(secs);
  }
  return std::nullopt;
}

// ---- Request ----

Request::Request() = default;
Request::Request(Request&&) noexcept = default;
Request& Request::operator=(Request&&) noexcept = default;
Request::~Request() = default;

Request Request::Make(std::string_view method, std::string_view target, std::string body) {
  Request r;
  if (!r.SetTarget(method, target)) {
    r.method_ = std::string(method);
    r.target_ = r.path_ = r.raw_path_ = std::string(target);
  }
  if (!r.header_.Has("Host")) r.header_.Set("Host", "example.com");
  r.remote_addr_ = std::string(kFallbackPeer);
  r.content_length_ = static_cast<int64_t>(body.size());
  r.body_ = std::make_unique<StringBody>(std::move(body));
  return r;
}

base::Result<void> Request::SetTarget(std::string_view method, std::string_view target) {
  std::string_view rest = target;
  std::string host;
  if (target == "*") {
    rest = "*";
  } else if (target.empty() || target.front() != '/') {
    size_t scheme_end = target.find("://");
    const std::string scheme = base::AsciiLower(target.substr(0, scheme_end));
    if (scheme_end == std::string_view::npos || (scheme != "http" && scheme != "https")) {
      return base::Failf("malformed request target {}", target);
    }
    std::string_view after = target.substr(scheme_end + 3);
    size_t path_start = after.find_first_of("/?");
    host = std::string(after.substr(0, path_start));
    rest = path_start == std::string_view::npos ? std::string_view() : after.substr(path_start);
  }
  size_t q = rest.find('?');
  std::string_view raw_path = rest.substr(0, q);
  std::string_view raw_query = q == std::string_view::npos ? "" : rest.substr(q + 1);
  // Checked before anything changes; then every text is assigned into the
  // memory the request has, which a request kept by its connection reuses.
  if (NeedsUnescape(raw_path, false)) {
    std::string path;
    TRY(UnescapeInto(raw_path, false, path));
    path_ = std::move(path);
  } else {
    path_.assign(raw_path);
  }
  method_.assign(method);
  target_.assign(target);
  raw_path_.assign(raw_path);
  raw_query_.assign(raw_query);
  query_.Clear();
  query_.Parse(raw_query);
  if (!host.empty()) header_.Set("Host", host);
  return {};
}

void Request::Reset() {
  internal::ClearKeepingMemory(method_);
  internal::ClearKeepingMemory(target_);
  internal::ClearKeepingMemory(path_);
  internal::ClearKeepingMemory(raw_path_);
  internal::ClearKeepingMemory(raw_query_);
  query_.Clear();
  header_.Clear();
  content_length_ = 0;
  internal::ClearKeepingMemory(remote_addr_);
  tls_ = false;
  token_ = base::CancelToken();
  context_.Clear();
  body_.reset();
  body_limit_ = -1;
  body_read_ = 0;
}

void Request::SetBody(std::unique_ptr<BodyReader> body) { body_ = std::move(body); }

void Request::LimitBody(int64_t max_bytes) {
  body_limit_ = max_bytes < 0 ? 0 : max_bytes;
  body_read_ = 0;
}

base::Result<size_t> BodyReader::ReadFull(std::span<char> buffer) {
  size_t filled = 0;
  while (filled < buffer.size()) {
    size_t n = TRY(Read(buffer.subspan(filled)));
    if (n == 0) break;
    filled += n;
  }
  return filled;
}

base::Result<size_t> Request::Read(std::span<char> buffer) { return ReadBody(buffer, false); }

base::Result<size_t> Request::ReadFull(std::span<char> buffer) { return ReadBody(buffer, true); }

base::Result<size_t> Request::ReadBody(std::span<char> buffer, bool full) {
  if (!body_ || buffer.empty()) return 0;
  auto read = [&](std::span<char> b) { return full ? body_->ReadFull(b) : body_->Read(b); };
  if (body_limit_ < 0) return read(buffer);
  if (body_read_ > body_limit_) return std::unexpected(ErrBodyTooLarge);
  // One byte beyond the limit tells "exactly at the limit" from "too large".
  size_t allowed =
      static_cast<size_t>(std::min<int64_t>(buffer.size(), body_limit_ - body_read_ + 1));
  size_t n = TRY(read(buffer.first(allowed)));
  body_read_ += static_cast<int64_t>(n);
  if (body_read_ > body_limit_) {
    body_->RefuseRest();
    return std::unexpected(ErrBodyTooLarge);
  }
  return n;
}

base::Result<std::string> Request::ReadAll() {
  std::string out;
  size_t chunk = 32 * 1024;
  for (;;) {
    size_t old = out.size();
    out.resize(old + chunk);
    auto n = Read(std::span<char>(out.data() + old, chunk));
    if (!n) return std::unexpected(n.error());
    out.resize(old + *n);
    if (*n == 0) return out;
    if (chunk < 1024 * 1024) chunk *= 2;
  }
}

// ---- ResponseWriter ----

namespace {

// The Date of a reply: the text changes once a second, so each thread makes
// it once a second rather than for every reply.
std::string_view CurrentHTTPDate() {
  thread_local int64_t made_for = std::numeric_limits<int64_t>::min();
  thread_local std::string text;
  const auto now = std::chrono::system_clock::now();
  const int64_t second = std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
  if (second != made_for) {
    text = FormatHTTPTime(now);
    made_for = second;
  }
  return text;
}

}  // namespace

ResponseWriter::ResponseWriter(std::string_view method) : head_request_(method == "HEAD") {}

ResponseWriter::~ResponseWriter() = default;

void ResponseWriter::WriteHeader(int status) {
  assert(status >= 100 && status <= 999);
  if (status_ != 0) return;
  status_ = status;
  // As in Go, header changes after this point do not reach the client.
  sent_header_ = std::move(header_);
  header_ = Header();
  header_lent_ = true;
  if (auto cl = sent_header_.Get("Content-Length"); !cl.empty()) {
    int64_t n = 0;
    auto [ptr, ec] = std::from_chars(cl.data(), cl.data() + cl.size(), n);
    if (ec == std::errc() && ptr == cl.data() + cl.size() && n >= 0) declared_length_ = n;
  }
}

void ResponseWriter::TakeHeaderBack() {
  header_lent_ = false;
  header_ = sent_header_;
  if (added_date_) header_.Del("Date");
  if (added_length_) header_.Del("Content-Length");
}

bool ResponseWriter::BodyAllowed() const { return BodyAllowedForStatus(status_ ? status_ : 200); }

base::Result<void> ResponseWriter::Commit(std::string_view body, bool flush, bool last) {
  return Commit(Part{.body = body, .flush = flush, .last = last});
}

base::Result<void> ResponseWriter::Commit(Part part) {
  if (status_ == 0) WriteHeader(200);
  Header& sent = sent_header_;
  if (!sent.Has("Date")) {
    sent.Set("Date", CurrentHTTPDate());
    added_date_ = true;
  }
  if (declared_length_ < 0 && part.last && BodyAllowed() && !(head_request_ && written_ == 0)) {
    // The whole body is known: say how long it is rather than chunking it.
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, written_).ptr;
    sent.Set("Content-Length", std::string_view(digits, static_cast<size_t>(end - digits)));
    declared_length_ = written_;
    added_length_ = true;
  }
  committed_ = true;
  part.status = status_;
  part.header = &sent;
  if (head_request_) part.body = {};
  if (part.last)
    part.incomplete =
        declared_length_ >= 0 && written_ < declared_length_ && BodyAllowed() && !head_request_;
  auto sent_ok = Send(part);
  if (!sent_ok) failed_ = true;
  return sent_ok;
}

base::Result<void> ResponseWriter::Write(std::string_view data) {
  if (failed_) return std::unexpected(ErrConnectionClosed);
  if (status_ == 0) WriteHeader(200);
  if (!BodyAllowed()) return std::unexpected(ErrBodyNotAllowed);
  if (data.empty()) return {};
  if (declared_length_ >= 0 && written_ + static_cast<int64_t>(data.size()) > declared_length_) {
    return std::unexpected(ErrContentLength);
  }
  written_ += static_cast<int64_t>(data.size());
  // Large writes go out from the caller's bytes: Send returns only once they
  // are on the wire, and copying a body of many megabytes costs more than
  // one more hand-off for what was gathered before it.
  if (!committed_) {
    if (buffer_.size() + data.size() <= kBufferBeforeChunking) {
      buffer_.append(data);
      return {};
    }
    if (buffer_.empty() || head_request_) {
      buffer_.clear();
      return Commit(data, false, false);
    }
    if (data.size() < kStreamBuffer) {
      buffer_.append(data);
      return Commit(TakeBuffer(), false, false);
    }
    TRY(Commit(TakeBuffer(), false, false));
    return SendBody(data);
  }
  if (head_request_) return {};
  if (buffer_.size() + data.size() <= kStreamBuffer) {
    buffer_.append(data);
    return {};
  }
  if (!buffer_.empty()) {
    if (data.size() < kStreamBuffer) {
      buffer_.append(data);
      return SendBody(TakeBuffer());
    }
    TRY(SendBody(TakeBuffer()));
  }
  return SendBody(data);
}

base::Result<void> ResponseWriter::SendFile(int fd, int64_t offset, int64_t length) {
  if (failed_) return std::unexpected(ErrConnectionClosed);
  if (status_ == 0) WriteHeader(200);
  if (!BodyAllowed()) return std::unexpected(ErrBodyNotAllowed);
  if (!CanSendFile()) return base::Fail("http: connection does not send files");
  if (length <= 0) return {};
  if (declared_length_ >= 0 && written_ + length > declared_length_) {
    return std::unexpected(ErrContentLength);
  }
  written_ += length;
  // Whatever was gathered goes first, in the same part.
  std::string pending = TakeBuffer();
  Part part{.body = pending, .file_fd = fd, .file_offset = offset, .file_length = length};
  if (!committed_) return Commit(part);
  auto sent = Send(part);
  if (!sent) failed_ = true;
  return sent;
}

std::string ResponseWriter::TakeBuffer() {
  std::string pending = std::move(buffer_);
  buffer_.clear();
  return pending;
}

base::Result<void> ResponseWriter::SendBody(std::string_view body) {
  auto sent = Send(Part{.body = body});
  if (!sent) failed_ = true;
  return sent;
}

base::Result<void> ResponseWriter::Flush() {
  if (failed_) return std::unexpected(ErrConnectionClosed);
  std::string pending = TakeBuffer();
  if (!committed_) return Commit(pending, true, false);
  auto sent = Send(Part{.body = head_request_ ? std::string_view() : pending, .flush = true});
  if (!sent) failed_ = true;
  return sent;
}

base::Result<void> ResponseWriter::Finish() {
  if (finished_) return {};
  finished_ = true;
  std::string pending = TakeBuffer();
  if (!committed_) return Commit(pending, false, true);
  bool incomplete =
      declared_length_ >= 0 && written_ < declared_length_ && BodyAllowed() && !head_request_;
  return Send(Part{.body = head_request_ ? std::string_view() : pending,
                   .last = true,
                   .incomplete = incomplete || failed_});
}

// ---- Recorder ----

base::Result<void> ResponseRecorder::Send(const Part& part) {
  if (part.header) {
    recorded_.status = part.status;
    recorded_.header = *part.header;
  }
  recorded_.body.append(part.body);
  if (part.flush) recorded_.flushed = true;
  return {};
}

RecordedResponse Record(const Handler& handler, Request& request) {
  ResponseRecorder recorder(request.Method());
  handler(recorder, request);
  // A recorder's finish cannot fail: it writes to memory.
  (void)recorder.Finish();
  return recorder.Response();
}

// ---- Helpers every endpoint shares ----

void WriteError(ResponseWriter& w, std::string_view message, int status) {
  Header& h = w.Headers();
  // A length set before the failure would not match the message.
  h.Del("Content-Length");
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  std::string body(message);
  body.push_back('\n');
  // The client gone: the connection notices, and there is no other answer.
  (void)w.Write(body);
}

void NotFound(ResponseWriter& w, Request&) { WriteError(w, "404 page not found", 404); }

void Redirect(ResponseWriter& w, const Request& r, std::string_view url, int status) {
  Header& h = w.Headers();
  bool had_type = h.Has("Content-Type");
  h.Set("Location", url);
  if (!had_type && (r.Method() == "GET" || r.Method() == "HEAD")) {
    h.Set("Content-Type", "text/html; charset=utf-8");
  }
  w.WriteHeader(status);
  if (!had_type && r.Method() == "GET") {
    std::string escaped;
    for (char c : url) {
      switch (c) {
        case '&':
          escaped += "&amp;";
          break;
        case '<':
          escaped += "&lt;";
          break;
        case '>':
          escaped += "&gt;";
          break;
        case '"':
          escaped += "&#34;";
          break;
        case '\'':
          escaped += "&#39;";
          break;
        default:
          escaped.push_back(c);
      }
    }
    // The client gone: the connection notices, and there is no other answer.
    (void)w.Write(fmt::format("<a href=\"{}\">{}</a>.\n\n", escaped, StatusText(status)));
  }
}

base::Result<void> WriteJSON(ResponseWriter& w, int status, std::string_view json) {
  Header& h = w.Headers();
  h.Set("Content-Type", "application/json; charset=utf-8");
  h.Set("Cache-Control", "no-store");
  w.WriteHeader(status);
  std::string body;
  body.reserve(json.size() + 1);
  body.append(json);
  body.push_back('\n');
  return w.Write(body);
}

}  // namespace korvalin::httpx
