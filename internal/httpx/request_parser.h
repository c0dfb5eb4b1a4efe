#pragma once

// Beast's HTTP/1.1 parser, reading one request straight into our own types.
// Private to httpx, and included by connection.cc alone: Beast is heavy to
// compile.

#include <algorithm>
#include <cstring>
#include <span>
#include <string>

// Boost 1.74's parser trips a false maybe-uninitialized warning under the
// sanitizers; it is theirs, not ours.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <boost/beast/http/basic_parser.hpp>
#pragma GCC diagnostic pop

#include "internal/httpx/httpx.h"

namespace korvalin::httpx::internal {

namespace beast = boost::beast;
namespace http = beast::http;

// Parses one request straight into our own types; the body goes into
// whatever buffer the current read offers.
class RequestParser : public http::basic_parser<true> {
 public:
  // What the parser reads a request's head into: kept by the connection
  // from one request to the next, so its texts keep their memory.
  struct Head {
    std::string method;
    std::string target;
    Header header;
  };

  explicit RequestParser(Head& head) : head_(head) {
    ClearKeepingMemory(head_.method);
    ClearKeepingMemory(head_.target);
    head_.header.Clear();
  }

  void SetSink(std::span<char> sink) {
    sink_ = sink;
    filled = 0;
  }

  unsigned version = 11;
  size_t filled = 0;  // body bytes placed in the sink by the last read

 private:
  void on_request_impl(http::verb, beast::string_view method_text, beast::string_view target_text,
                       int v, beast::error_code&) override {
    head_.method.assign(method_text.data(), method_text.size());
    head_.target.assign(target_text.data(), target_text.size());
    version = static_cast<unsigned>(v);
  }
  void on_response_impl(int, beast::string_view, int, beast::error_code&) override {}
  void on_field_impl(http::field, beast::string_view name, beast::string_view value,
                     beast::error_code&) override {
    head_.header.Add(std::string_view(name.data(), name.size()),
                     std::string_view(value.data(), value.size()));
  }
  void on_header_impl(beast::error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, beast::error_code&) override {}
  size_t on_body_impl(beast::string_view body, beast::error_code& ec) override {
    return Put(body, ec);
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) override {}
  size_t on_chunk_body_impl(std::uint64_t, beast::string_view body,
                            beast::error_code& ec) override {
    return Put(body, ec);
  }
  void on_finish_impl(beast::error_code&) override {}

  size_t Put(beast::string_view body, beast::error_code& ec) {
    size_t room = sink_.size() - filled;
    if (room == 0) {
      ec = http::error::need_buffer;
      return 0;
    }
    size_t n = std::min(room, body.size());
    std::memcpy(sink_.data() + filled, body.data(), n);
    filled += n;
    return n;
  }

  Head& head_;
  std::span<char> sink_;
};

}  // namespace korvalin::httpx::internal
