// Outside bytes that reach the HTTP layer's own parsers: request targets
// (path unescaping, queries, the mux's path cleaning) and the range and
// conditional headers of ServeContent. Input: lines of method, target,
// Range, If-Range, If-None-Match, If-Modified-Since, then the content.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/httpx/httpx.h"
#include "internal/httpx/mux.h"

namespace {

std::string_view NextLine(std::string_view& input) {
  size_t end = input.find('\n');
  std::string_view line = input.substr(0, end);
  input = end == std::string_view::npos ? std::string_view() : input.substr(end + 1);
  return line;
}

}  // namespace

std::vector<std::string> KorvalinFuzzSeeds() {
  return {
      "GET\n/v1/thumbnails/a%20b/c.jpg?x=1&y=%zz;z\nbytes=0-4,-3,10-\n\"v1\"\nW/\"v1\", \"v2\"\n"
      "Sun, 06 Nov 1994 08:49:37 GMT\nabcdefghijklmnopqrstuvwxyz",
      "HEAD\nhttp://host/v1/thumbnails/x?a+b=%41\nbytes=5-2\nSun Nov  6 08:49:37 1994\n*\n\nxyz",
      "GET\n*\nbytes=-0\n\n\nSunday, 06-Nov-94 08:49:37 GMT\n",
      "POST\n/v1//thumbnails/./x\nbytes=0-0,2-2\n\n\"v1\"\n\nab",
  };
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace korvalin::httpx;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string method(NextLine(input));
  std::string target(NextLine(input));
  std::string range(NextLine(input));
  std::string if_range(NextLine(input));
  std::string if_none_match(NextLine(input));
  std::string if_modified_since(NextLine(input));
  std::string content(input);

  Request r = Request::Make("GET", "/");
  if (!r.SetTarget(method, target)) return 0;
  if (!range.empty()) r.Headers().Set("Range", range);
  if (!if_range.empty()) r.Headers().Set("If-Range", if_range);
  if (!if_none_match.empty()) r.Headers().Set("If-None-Match", if_none_match);
  if (!if_modified_since.empty()) r.Headers().Set("If-Modified-Since", if_modified_since);

  static const ServeMux* mux = [] {
    auto* m = new ServeMux;
    m->Handle("/v1/thumbnails/", [](ResponseWriter& w, Request& req) {
      w.Headers().Set("ETag", "\"v1\"");
      // The content comes from the request's own context.
      const std::string* body = req.Context().Get<std::string>();
      StringContent source(body ? *body : std::string_view());
      ServeContent(w, req, req.Path(), std::chrono::system_clock::from_time_t(784111777), source);
    });
    return m;
  }();
  r.Context().Set(content);
  // Only a crash or a sanitizer report matters here, not the answers.
  (void)Record(mux->AsHandler(), r);
  (void)CleanRequestPath(r.Path());
  (void)EscapePath(r.Path());
  return 0;
}
