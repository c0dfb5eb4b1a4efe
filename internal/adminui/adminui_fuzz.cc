// Outside bytes that reach the console: the headers its gates read (peer
// address, Origin, Cookie, the shell token, the mutation header), request
// bodies, and the library files of its data directory. Input: lines of peer,
// Origin, Cookie, X-Korvalin-Shell, X-Korvalin-Admin, then the body, which
// also serves as the content of each library file.

#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/adminui/body.h"
#include "internal/adminui/handler.h"
#include "internal/adminui/library_catalog.h"
#include "internal/base/file.h"
#include "internal/base/path.h"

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

FuzzConsole& Fuzz() {
  static FuzzConsole console;
  return console;
}

korvalin::adminui::Handler& Console() { return *Fuzz().handler; }

// Each library file holding `data`, read by a catalog that loads it afresh.
void ReadLibraryFiles(std::string_view data) {
  using namespace korvalin;
  const std::string dir = base::PathJoin(Fuzz().dir, "files");
  const auto now = std::chrono::system_clock::now();
  for (std::string_view name :
       {adminui::kLibrariesFileName, adminui::kGrantsFileName, adminui::kPairingFileName}) {
    const std::string path = base::PathJoin(dir, name);
    std::filesystem::create_directories(dir);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << data;  // no fsync: speed
    adminui::LibraryCatalog catalog(base::PathJoin(dir, adminui::kLibrariesFileName));
    // Only a crash or a sanitizer report matters here, not the answers.
    (void)catalog.List();
    (void)catalog.ScopeForToken("token");
    (void)catalog.PairStatus("lib_1", "code", "account", now);
    std::filesystem::remove(path);
  }
}

}  // namespace

std::vector<std::string> KorvalinFuzzSeeds() {
  return {
      "127.0.0.1:5000\nhttps://example.com\nkorvalin_admin=\"abc\"; x=y\n0123\n1\n"
      R"({"username":"alice","password":"correct horse"})",
      "[::ffff:127.0.0.1]:1\n//user@example.com:443/x?y#z\n;;=;korvalin_admin\n\n1\n"
      R"({"username":null,"password":"\u0000"} trailing)",
      "[::1\nnull\nkorvalin_admin=a;korvalin_admin=b\nzz\n1 \n[1,2,{\"a\":",
      "127.0.0.1:1\n\n\n\n1\n"
      R"({"id":"lib_1","name":"n","directories":[{"name":"d","path":"/p"},null],)"
      R"("backupEnabled":true,"users":[{"id":"lib_1","boundAccountId":"account"}],)"
      R"("grants":[{"libraryId":"lib_1","accountId":"account","token":"token"}],)"
      R"("codes":[{"code":"code","libraryId":"lib_1","expires":"2999-01-02T03:04:05.6+07:00"}]})",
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
  // Only a crash or a sanitizer report matters here, not the answers.
  (void)adminui::DecodeCredentials(input);
  (void)adminui::DecodeSaveLibrary(input);
  (void)adminui::DecodeAllowedRoots(input);
  (void)adminui::DecodePairCode(input);
  ReadLibraryFiles(input);
  // Logout and session never hash; setup hashes once, then the owner exists.
  for (const char* target : {"/admin/api/session", "/admin/api/logout", "/admin/api/setup"}) {
    httpx::Request r = httpx::Request::Make(
        std::string_view(target).ends_with("session") ? "GET" : "POST", target, std::string(input));
    r.SetRemoteAddr(peer);
    r.Headers().Set("Origin", origin);
    r.Headers().Set("Cookie", cookie);
    r.Headers().Set("X-Korvalin-Shell", shell);
    r.Headers().Set("X-Korvalin-Admin", admin);
    (void)httpx::Record(Console().AsHandler(), r);  // any answer will do
  }
  // The library routes as the companion calls them, past the gates.
  static const std::string token = [] {
    auto text = base::ReadFile(base::PathJoin(Fuzz().dir, adminui::kShellTokenFileName));
    return text ? text->substr(0, 64) : std::string();
  }();
  for (const char* target : {"/admin/api/libraries", "/admin/api/libraries/save",
                             "/admin/api/libraries/pair-code", "/admin/api/libraries/unbind",
                             "/admin/api/libraries/check-code", "/admin/api/allowed-roots"}) {
    httpx::Request r = httpx::Request::Make("POST", target, std::string(input));
    r.SetRemoteAddr("127.0.0.1:1");
    r.Headers().Set("Host", "127.0.0.1:8765");
    r.Headers().Set("X-Korvalin-Shell", token);
    r.Headers().Set("X-Korvalin-Admin", "1");
    (void)httpx::Record(Console().AsHandler(), r);  // any answer will do
  }
  return 0;
}
