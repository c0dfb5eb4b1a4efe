// Outside bytes that reach the console: the headers its gates read (peer
// address, Origin, Cookie, the shell token, the mutation header) and request
// bodies. Input: lines of peer, Origin, Cookie, X-Korvalin-Shell,
// X-Korvalin-Admin, then the body.

#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/adminui/body.h"
#include "internal/adminui/handler.h"

namespace {

std::string_view NextLine(std::string_view& input) {
  const size_t end = input.find('\n');
  std::string_view line = input.substr(0, end);
  input = end == std::string_view::npos ? std::string_view() : input.substr(end + 1);
  return line;
}

// One console for the whole run, in a directory of its own that goes with it.
struct FuzzConsole {
  FuzzConsole() {
    if (::mkdtemp(dir.data()) == nullptr) std::abort();
    auto made = korvalin::adminui::Handler::New({.data_dir = dir, .bcrypt_cost = 4});
    if (!made) std::abort();
    handler = *made;
  }
  ~FuzzConsole() { std::filesystem::remove_all(dir); }

  std::string dir = "/tmp/adminui_fuzz.XXXXXX";
  std::shared_ptr<korvalin::adminui::Handler> handler;
};

korvalin::adminui::Handler& Console() {
  static FuzzConsole console;
  return *console.handler;
}

}  // namespace

std::vector<std::string> KorvalinFuzzSeeds() {
  return {
      "127.0.0.1:5000\nhttps://example.com\nkorvalin_admin=\"abc\"; x=y\n0123\n1\n"
      R"({"username":"alice","password":"correct horse"})",
      "[::ffff:127.0.0.1]:1\n//user@example.com:443/x?y#z\n;;=;korvalin_admin\n\n1\n"
      R"({"username":null,"password":"\u0000"} trailing)",
      "[::1\nnull\nkorvalin_admin=a;korvalin_admin=b\nzz\n1 \n[1,2,{\"a\":",
  };
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace korvalin;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string peer(NextLine(input));
  const std::string origin(NextLine(input));
  const std::string cookie(NextLine(input));
  const std::string shell(NextLine(input));
  const std::string admin(NextLine(input));
  (void)adminui::DecodeCredentials(input);
  // Logout and session never hash; setup hashes once, then the owner exists.
  for (const char* target : {"/admin/api/session", "/admin/api/logout", "/admin/api/setup"}) {
    httpx::Request r = httpx::Request::Make(
        std::string_view(target).ends_with("session") ? "GET" : "POST", target, std::string(input));
    r.SetRemoteAddr(peer);
    r.Headers().Set("Origin", origin);
    r.Headers().Set("Cookie", cookie);
    r.Headers().Set("X-Korvalin-Shell", shell);
    r.Headers().Set("X-Korvalin-Admin", admin);
    (void)httpx::Record(Console().AsHandler(), r);
  }
  return 0;
}
