#pragma once

// The HTTP layer under the daemon's LAN server and admin console: requests and
// response writers that behave the same over a socket, in tests and when a
// handler is replayed in-process, plus the helpers every endpoint shares.

#include <any>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/base/cancel.h"
#include "internal/base/error.h"

namespace korvalin::httpx {

// What a body read returns once more bytes arrived than LimitBody allows.
inline const base::Error ErrBodyTooLarge = base::Error::Fixed("http: request body too large");
// A write after the declared Content-Length was reached.
inline const base::Error ErrContentLength =
    base::Error::Fixed("http: wrote more than the declared Content-Length");
// A body write for a status that carries none (1xx, 204, 304).
inline const base::Error ErrBodyNotAllowed =
    base::Error::Fixed("http: request method or response status code does not allow body");
// A read or write on a connection that is gone.
inline const base::Error ErrConnectionClosed = base::Error::Fixed("http: connection closed");

// Go's http.StatusText: "Not Found" for 404, "" for unknown codes.
std::string_view StatusText(int status);

namespace internal {

// Fields kept as one key and one value per field in two arrays, sorted by
// key, a key's values in arrival order. A request or reply has a handful of
// fields, nearly all with one value: two arrays rather than a node and a
// vector per key, each an allocation of its own. The strings past the live
// ones are kept, emptied of meaning, for the next fields: a list cleared and
// filled again for every request of a connection takes no memory once it
// has held its first. A list that goes away hands its arrays to the next
// new one on the same thread.
class FieldList {
 public:
  FieldList() = default;
  FieldList(const FieldList& other) { *this = other; }
  FieldList& operator=(const FieldList& other);
  // The other list takes this one's arrays, emptied, in exchange.
  FieldList(FieldList&& other) noexcept { Swap(other); }
  FieldList& operator=(FieldList&& other) noexcept {
    Swap(other);
    other.Clear();
    return *this;
  }
  ~FieldList();

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const std::string& Key(size_t i) const { return keys_[i]; }
  const std::string& Value(size_t i) const { return values_[i]; }
  std::span<const std::string> Values(size_t first, size_t last) const {
    return {values_.data() + first, last - first};
  }
  // The fields of `key`: [first, second).
  std::pair<size_t, size_t> Run(std::string_view key) const;
  // False only when no key equal to `key` but for letter case is in the
  // list: most keys a request or reply is asked for are absent.
  bool MayHold(std::string_view key) const { return (seen_ & Sign(key)) != 0; }
  void Insert(size_t at, std::string_view key, std::string_view value);
  void SetValue(size_t i, std::string_view value) { values_[i].assign(value); }
  void Erase(size_t first, size_t last);
  // Empties the list, keeping its strings for the next fields (all but an
  // odd large one: see ClearKeepingMemory). A kept string may still hold
  // its old text until it is used again.
  void Clear();
  friend bool operator==(const FieldList& a, const FieldList& b);

 private:
  void Swap(FieldList& other) noexcept {
    keys_.swap(other.keys_);
    values_.swap(other.values_);
    std::swap(size_, other.size_);
    std::swap(seen_, other.seen_);
  }
  // One bit for a key's length and first letter, whatever its case.
  static uint64_t Sign(std::string_view key) {
    const unsigned first = key.empty() ? 0 : static_cast<unsigned char>(key[0]) | 0x20u;
    return uint64_t{1} << ((key.size() * 7 + first) & 63);
  }

  // The first size_ are live; the rest are kept for reuse, none larger than
  // ClearKeepingMemory keeps, with whatever text they last held.
  std::vector<std::string> keys_;
  std::vector<std::string> values_;
  size_t size_ = 0;
  // The Sign of every key inserted since the list was last empty.
  uint64_t seen_ = 0;
};

// Empties `s`, keeping its memory for the next text unless it grew larger
// than texts of a request usually are: a connection that once read an odd
// large request does not hold that much for the rest of its life.
void ClearKeepingMemory(std::string& s);

}  // namespace internal

// Header is a case-insensitive, multi-valued header map. Keys are kept in
// canonical form ("content-type" becomes "Content-Type") and iterate sorted,
// which is also the order they go on the wire. Not thread-safe.
class Header {
 public:
  // What iterating yields: a key and its values, in arrival order.
  using Field = std::pair<const std::string&, std::span<const std::string>>;

  class const_iterator {
   public:
    using value_type = Field;
    using difference_type = std::ptrdiff_t;
    const_iterator() = default;
    Field operator*() const { return {h_->fields_.Key(i_), h_->fields_.Values(i_, RunEnd())}; }
    // Holds the field that -> reaches into.
    struct Arrow {
      Field field;
      const Field* operator->() const { return &field; }
    };
    Arrow operator->() const { return {**this}; }
    const_iterator& operator++() {
      i_ = RunEnd();
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator was = *this;
      ++*this;
      return was;
    }
    friend bool operator==(const const_iterator&, const const_iterator&) = default;

   private:
    friend class Header;
    const_iterator(const Header* h, size_t i) : h_(h), i_(i) {}
    size_t RunEnd() const {
      const internal::FieldList& f = h_->fields_;
      size_t j = i_ + 1;
      while (j < f.size() && f.Key(j) == f.Key(i_)) ++j;
      return j;
    }
    const Header* h_ = nullptr;
    size_t i_ = 0;
  };

  // The first value of `key`, or "".
  std::string_view Get(std::string_view key) const;
  // Every value of `key`, in arrival order; empty when absent.
  std::span<const std::string> Values(std::string_view key) const;
  bool Has(std::string_view key) const;
  void Set(std::string_view key, std::string_view value);
  void Add(std::string_view key, std::string_view value);
  void Del(std::string_view key);
  // Removes every field, keeping the memory for the next ones.
  void Clear() { fields_.Clear(); }

  bool empty() const { return fields_.empty(); }
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, fields_.size()}; }
  friend bool operator==(const Header&, const Header&) = default;

 private:
  // Run of `key` as it is, or else of its canonical form.
  std::pair<size_t, size_t> Lookup(std::string_view key) const;

  internal::FieldList fields_;
};

// "content-type" → "Content-Type"; keys holding a blank or a non-token byte
// are returned unchanged, as Go's textproto does.
std::string CanonicalHeaderKey(std::string_view key);

// Query is a parsed query string: multi-valued, keys in sorted order.
class Query {
 public:
  // The first value of `key`, or "".
  std::string_view Get(std::string_view key) const;
  std::span<const std::string> Values(std::string_view key) const;
  bool Has(std::string_view key) const;
  void Add(std::string_view key, std::string_view value);
  void Set(std::string_view key, std::string_view value);
  // Removes every pair, keeping the memory for the next ones.
  void Clear() { fields_.Clear(); }

 private:
  friend Query ParseQuery(std::string_view raw_query);
  friend class Request;
  // Adds the pairs of `raw` to this query.
  void Parse(std::string_view raw);

  internal::FieldList fields_;
};

// Go's url.Query: pairs split on '&', '+' is a blank, %XX decoded; a pair
// that fails to decode or holds ';' is dropped.
Query ParseQuery(std::string_view raw_query);

// Go's url.PathUnescape and url.QueryUnescape; a bad %-escape is an error.
base::Result<std::string> PathUnescape(std::string_view text);
base::Result<std::string> QueryUnescape(std::string_view text);
// Go's url.PathEscape for a whole path: '/' and the path-safe characters stay.
std::string EscapePath(std::string_view path);

// Times in HTTP's own format ("Mon, 02 Jan 2006 15:04:05 GMT"), whole seconds.
std::string FormatHTTPTime(std::chrono::system_clock::time_point t);
// The same into `out`, without allocating; empty for a year outside
// 0-9999, whose text is longer.
std::string_view FormatHTTPTimeInto(std::chrono::system_clock::time_point t,
                                    std::span<char, 29> out);
// Accepts the three formats HTTP/1.1 allows (IMF-fixdate, RFC 850, asctime).
std::optional<std::chrono::system_clock::time_point> ParseHTTPTime(std::string_view text);

// ContextValues carries typed values from a middleware to the handlers behind
// it: one value per type, so each component declares its own key type.
class ContextValues {
 public:
  template <typename T>
  void Set(T value) {
    values_[std::type_index(typeid(T))] = std::move(value);
  }
  void Clear() {
    if (!values_.empty()) values_.clear();
  }
  // The value of type T, or null.
  template <typename T>
  const T* Get() const {
    auto it = values_.find(std::type_index(typeid(T)));
    return it == values_.end() ? nullptr : std::any_cast<T>(&it->second);
  }

 private:
  std::unordered_map<std::type_index, std::any> values_;
};

// BodyReader is where a request's body comes from: the connection, or memory.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  // Up to `buffer.size()` bytes; 0 at the end of the body.
  virtual base::Result<size_t> Read(std::span<char> buffer) = 0;
  // All of `buffer`, less only at the end of the body.
  virtual base::Result<size_t> ReadFull(std::span<char> buffer);
  // The body was refused as too large: the connection should not be reused.
  virtual void RefuseRest() {}
};

// Request is one HTTP request as a handler sees it. Owned by whoever runs the
// handler; one handler uses it at a time.
class Request {
 public:
  // A request made in memory, for tests and for replaying a handler in-process
  // (peer "192.0.2.1:1234", as Go's httptest uses). `target` is a path with an
  // optional query ("/v1/x?a=1") or an absolute URL.
  static Request Make(std::string_view method, std::string_view target, std::string body = {});
  // A request with nothing set, for a server to fill from what it read.
  static Request Blank() { return Request(); }
  // Back to Blank, keeping the memory of its texts and fields for the next
  // request of a connection.
  void Reset();

  Request(Request&&) noexcept;
  Request& operator=(Request&&) noexcept;
  ~Request();

  const std::string& Method() const { return method_; }
  // The request target as sent ("/a%20b?x=1").
  const std::string& Target() const { return target_; }
  // The path, unescaped ("/a b"), and as sent ("/a%20b").
  const std::string& Path() const { return path_; }
  const std::string& RawPath() const { return raw_path_; }
  const std::string& RawQuery() const { return raw_query_; }
  const httpx::Query& Query() const { return query_; }
  const Header& Headers() const { return header_; }
  Header& Headers() { return header_; }
  std::string_view Host() const { return header_.Get("Host"); }
  // The declared body length, or -1 when unknown (chunked).
  int64_t ContentLength() const { return content_length_; }
  // The peer as "ip:port" ("[::1]:5000" for IPv6); IPv4-mapped IPv6 addresses
  // are shown as IPv4.
  const std::string& RemoteAddr() const { return remote_addr_; }
  bool TLS() const { return tls_; }
  // Cancelled when the client goes away, when the server stops and once the
  // handler has returned.
  const base::CancelToken& Token() const { return token_; }
  ContextValues& Context() { return context_; }
  const ContextValues& Context() const { return context_; }

  // Reads the next part of the body; 0 at its end. Reading blocks while the
  // bytes arrive. The first read answers an `Expect: 100-continue`.
  base::Result<size_t> Read(std::span<char> buffer);
  // Fills the whole buffer, in one hand-off from the connection; less only
  // at the end of the body. For large bodies read in large pieces.
  base::Result<size_t> ReadFull(std::span<char> buffer);
  // The rest of the body.
  base::Result<std::string> ReadAll();
  // From now on the body may hold at most `max_bytes` in total: reading past
  // it fails with ErrBodyTooLarge and the connection is closed after the reply.
  void LimitBody(int64_t max_bytes);

  // For the server and for tests that build a request by hand.
  void SetRemoteAddr(std::string addr) { remote_addr_ = std::move(addr); }
  void SetTLS(bool tls) { tls_ = tls; }
  void SetToken(base::CancelToken token) { token_ = std::move(token); }
  void SetContentLength(int64_t length) { content_length_ = length; }
  void SetBody(std::unique_ptr<BodyReader> body);
  // Replaces method and target; fails on a target that is neither a path nor
  // an absolute http(s) URL, or whose path has a bad %-escape.
  base::Result<void> SetTarget(std::string_view method, std::string_view target);

 private:
  Request();
  base::Result<size_t> ReadBody(std::span<char> buffer, bool full);

  std::string method_;
  std::string target_;
  std::string path_;
  std::string raw_path_;
  std::string raw_query_;
  httpx::Query query_;
  Header header_;
  int64_t content_length_ = 0;
  std::string remote_addr_;
  bool tls_ = false;
  base::CancelToken token_;
  ContextValues context_;
  std::unique_ptr<BodyReader> body_;
  int64_t body_limit_ = -1;  // -1: no limit
  int64_t body_read_ = 0;
};

// ResponseWriter builds one response. Headers may change until the status is
// written; small bodies are buffered so the reply carries a Content-Length,
// larger or flushed ones go out chunked unless the handler set the length.
// Used by one handler thread at a time.
class ResponseWriter {
 public:
  virtual ~ResponseWriter();

  Header& Headers() {
    if (header_lent_) TakeHeaderBack();
    return header_;
  }
  // Sets the status; later calls are ignored.
  void WriteHeader(int status);
  // Writes body bytes (status 200 unless one was written). For HEAD the bytes
  // only count toward the Content-Length.
  base::Result<void> Write(std::string_view data);
  // Whether SendFile can be used: the connection takes file bytes straight
  // from the kernel (plain TCP), so they never pass through the handler.
  bool CanSendFile() const { return !head_request_ && SendsFiles(); }
  // Writes `length` bytes of the open file `fd` from `offset`, after what was
  // written before, as Write would; only when CanSendFile(). The descriptor
  // must stay open until the call returns. A file that ends early fails the
  // write, and the reply is then cut short.
  base::Result<void> SendFile(int fd, int64_t offset, int64_t length);
  // Room for `n` body bytes, which the caller fills and then passes, or a
  // first part of them, to Write. A writer that keeps the whole reply in
  // memory lends its own, and Write then takes the bytes where they are;
  // empty when it has none to lend.
  std::span<char> BodyRoom(size_t n) { return head_request_ ? std::span<char>() : LendRoom(n); }
  // Sends the head and everything buffered now.
  base::Result<void> Flush();
  // Ends the response; whoever runs the handler calls it once it returned.
  base::Result<void> Finish();

  // The status written so far, 0 before any.
  int Status() const { return status_; }

 protected:
  explicit ResponseWriter(std::string_view method);

  // One transmission: the head (on the first call only), body bytes, and
  // whether this is the end. On the last call `incomplete` says the body fell
  // short of its declared length, so the receiver must not trust it. `body`
  // is valid only during the call: Send copies what it keeps, or returns once
  // the bytes are sent.
  struct Part {
    int status = 0;
    const Header* header = nullptr;  // non-null on the first call
    std::string_view body;
    // Bytes of an open file that follow `body` (SendFile); none when fd < 0.
    int file_fd = -1;
    int64_t file_offset = 0;
    int64_t file_length = 0;
    bool flush = false;
    bool last = false;
    bool incomplete = false;
  };
  virtual base::Result<void> Send(const Part& part) = 0;
  // Whether Send takes file parts.
  virtual bool SendsFiles() const { return false; }
  // See BodyRoom.
  virtual std::span<char> LendRoom(size_t) { return {}; }

 private:
  base::Result<void> Commit(std::string_view body, bool flush, bool last);
  // Sends the head with `part`, whose status and header are filled in here.
  base::Result<void> Commit(Part part);
  // Sends body bytes after the head; a failure fails every later write.
  base::Result<void> SendBody(std::string_view body);
  std::string TakeBuffer();
  bool BodyAllowed() const;
  // The handler's header after WriteHeader lent it to sent_header_.
  void TakeHeaderBack();

  Header header_;
  Header sent_header_;  // header_ as it was at WriteHeader
  // Most handlers never look at their header after WriteHeader: it is moved
  // to sent_header_ rather than copied, and copied back (without what the
  // reply added to it) only when the handler asks for it again.
  bool header_lent_ = false;
  bool added_date_ = false;
  bool added_length_ = false;
  int status_ = 0;
  bool head_request_;
  bool committed_ = false;
  bool finished_ = false;
  bool failed_ = false;
  int64_t declared_length_ = -1;  // the handler's Content-Length, else set at commit
  int64_t written_ = 0;           // body bytes written by the handler
  std::string buffer_;
};

// The function every endpoint is. Runs on a worker thread, never on an I/O
// thread, so it may block (SQLite, hashing, child processes).
using Handler = std::function<void(ResponseWriter&, Request&)>;

// A handler for small answers that need nothing slow (a file of some
// kilobytes, a check of what is in memory): run on the connection's I/O
// thread, it saves the hand-off to a worker and back. It must never block.
// It returns false, having written nothing, when the request needs what it
// may not do there; the request then goes to the ordinary Handler. Only
// requests without a body are offered to it, and its reply goes out whole,
// so it should stay within some tens of kilobytes.
using QuickHandler = std::function<bool(ResponseWriter&, Request&)>;

// The response as a ResponseRecorder saw it.
struct RecordedResponse {
  int status = 0;
  Header header;
  std::string body;
  bool flushed = false;
};

// ResponseRecorder keeps a response in memory, with the same headers, length
// and body decisions as a socket reply (Go's httptest.ResponseRecorder).
class ResponseRecorder : public ResponseWriter {
 public:
  // `method` decides whether a body is kept (not for HEAD).
  explicit ResponseRecorder(std::string_view method = "GET") : ResponseWriter(method) {}
  const RecordedResponse& Response() const { return recorded_; }

 private:
  base::Result<void> Send(const Part& part) override;
  RecordedResponse recorded_;
};

// Runs `handler` for `request` in memory and returns its finished response.
RecordedResponse Record(const Handler& handler, Request& request);

// Go's http.Error: the status, text/plain, nosniff, `message` and a line feed.
void WriteError(ResponseWriter& w, std::string_view message, int status);
// "404 page not found".
void NotFound(ResponseWriter& w, Request& r);
// Go's http.Redirect for a path-absolute `url`.
void Redirect(ResponseWriter& w, const Request& r, std::string_view url, int status);
// A JSON answer: application/json; charset=utf-8, Cache-Control: no-store,
// the status, `json` and a line feed.
base::Result<void> WriteJSON(ResponseWriter& w, int status, std::string_view json);

// ContentSource is what ServeContent reads: a known size and positioned reads.
class ContentSource {
 public:
  virtual ~ContentSource() = default;
  virtual int64_t Size() const = 0;
  // Up to `buffer.size()` bytes at `offset`; 0 only at the end.
  virtual base::Result<size_t> ReadAt(std::span<char> buffer, int64_t offset) const = 0;
  // An open file with the same bytes, for connections that send files
  // without reading them; -1 when there is none.
  virtual int Descriptor() const { return -1; }
};

// Content held in memory; the bytes must outlive the source.
class StringContent : public ContentSource {
 public:
  explicit StringContent(std::string_view data) : data_(data) {}
  int64_t Size() const override { return static_cast<int64_t>(data_.size()); }
  base::Result<size_t> ReadAt(std::span<char> buffer, int64_t offset) const override;

 private:
  std::string_view data_;
};

// An open regular file; its size and modification time are taken when it
// is opened.
// A file's modification time as fstat gives it.
std::chrono::system_clock::time_point ModTimeOf(const struct timespec& mtim);

// Reads the file open as `fd` at `offset`, again when interrupted; `path`
// names it in the error.
base::Result<size_t> ReadFileAt(int fd, std::span<char> buffer, int64_t offset,
                                std::string_view path);

class FileContent : public ContentSource {
 public:
  static base::Result<std::unique_ptr<FileContent>> Open(const std::string& path);
  // Takes over `fd`, opened from `path` (closed on failure too); a file that
  // cannot be examined or is not a regular file is an error.
  static base::Result<std::unique_ptr<FileContent>> FromDescriptor(int fd, std::string path);
  ~FileContent() override;
  int64_t Size() const override { return size_; }
  base::Result<size_t> ReadAt(std::span<char> buffer, int64_t offset) const override;
  int Descriptor() const override { return fd_; }
  std::chrono::system_clock::time_point ModTime() const { return mod_time_; }

 private:
  FileContent(int fd, int64_t size, std::chrono::system_clock::time_point mod_time,
              std::string path)
      : fd_(fd), size_(size), mod_time_(mod_time), path_(std::move(path)) {}
  int fd_;
  int64_t size_;
  std::chrono::system_clock::time_point mod_time_;
  std::string path_;
};

// Serves `content` as Go's http.ServeContent does: byte ranges (one range or
// multipart/byteranges), the conditional headers, HEAD, 206/304/412/416.
// Content-Type comes from `name`'s extension unless the handler set one; an
// ETag is used only when the handler set it; Last-Modified is sent when
// `modtime` is set (not the epoch or the zero time).
void ServeContent(ResponseWriter& w, Request& r, std::string_view name,
                  std::chrono::system_clock::time_point modtime, const ContentSource& content);

// The Content-Type for a file name's extension ("" when unknown).
std::string_view TypeByExtension(std::string_view name);

}  // namespace korvalin::httpx
