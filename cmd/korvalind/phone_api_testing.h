#pragma once

// Support for black-box tests of the phone API of `korvalind serve`: the
// daemon with its console on a loopback port, requests with curl that keep
// the answer's headers, a library token paired the way a phone pairs, and
// writes to the catalog as another program would make them.

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>

#include <cctype>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cmd/korvalind/daemon_testing.h"
#include "cmd/korvalind/http_answer_testing.h"

namespace korvalin::cli::blackbox {

struct Call {
  std::string method = "GET";
  std::string path;
  std::vector<std::string> headers{};  // "Name: value"
  std::optional<std::string> body{};
};

// `korvalind serve` over a photo tree with its console; HTTPS unless
// `--tls=false` is among `flags`. Stopped by SIGTERM when it goes.
class PhoneDaemon {
 public:
  explicit PhoneDaemon(const PhotoTree& tree, std::vector<std::string> flags = {},
                       const std::vector<std::string>& env = {})
      : tree_(tree), port_(FreePort()) {
    tls_ = std::find(flags.begin(), flags.end(), "--tls=false") == flags.end();
    flags.push_back("--mdns=false");
    std::vector<std::string> argv = ServeArgs(tree, port_, flags);
    // A daemon whose roots the companion manages starts without any.
    if (std::find(flags.begin(), flags.end(), "--allow-managed-by-shell") != flags.end()) {
      auto allow = std::find(argv.begin(), argv.end(), "--allow");
      argv.erase(allow, allow + 2);
    }
    child_.emplace(argv, ServeEnv(env));
    EXPECT_TRUE(WaitForListener(port_));
  }
  ~PhoneDaemon() {
    if (!child_) return;
    child_->Signal(SIGTERM);
    EXPECT_EQ(child_->Wait(), 0) << child_->Err();
  }

  // Stops the daemon now; its standard error.
  std::string Stop() {
    child_->Signal(SIGTERM);
    EXPECT_EQ(child_->Wait(), 0) << child_->Err();
    std::string err = child_->Err();
    child_.reset();
    return err;
  }

  int Port() const { return port_; }
  std::string Origin() const {
    return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
  }
  Child& Process() { return *child_; }

  Answer Do(const Call& call) const {
    base::ProcessOptions options;
    options.argv = {"curl", "-sS", "-k", "-i", "-w", "\n%{http_code}"};
    // curl waits for the announced body after HEAD unless told it is HEAD.
    if (call.method == "HEAD") {
      options.argv.push_back("-I");
    } else {
      options.argv.insert(options.argv.end(), {"-X", call.method});
    }
    for (const std::string& header : call.headers) {
      options.argv.push_back("-H");
      options.argv.push_back(header);
    }
    if (call.body) {
      options.argv.insert(options.argv.end(), {"--data-binary", "@-"});
      options.stdin_data = *call.body;
    }
    options.argv.push_back(Origin() + call.path);
    options.timeout = std::chrono::seconds(60);
    options.max_output = 64 << 20;
    auto result = base::RunProcess(options);
    EXPECT_TRUE(result.has_value());
    if (!result) return {};
    EXPECT_TRUE(result->Ok()) << result->err;
    return AnswerFromCurl(result->out);
  }

  // A phone's GET with `token` as the bearer (none when empty).
  Answer Get(const std::string& path, std::string_view token = kToken,
             std::vector<std::string> headers = {}) const {
    if (!token.empty()) headers.push_back("Authorization: Bearer " + std::string(token));
    return Do({.path = path, .headers = std::move(headers)});
  }
  Answer Post(const std::string& path, const std::string& body, std::string_view token = kToken,
              std::vector<std::string> headers = {}) const {
    if (!token.empty()) headers.push_back("Authorization: Bearer " + std::string(token));
    return Do({.method = "POST", .path = path, .headers = std::move(headers), .body = body});
  }

  // An administrator call as the companion makes it.
  Answer Companion(const std::string& path, const nlohmann::json& body) const {
    std::string shell = ReadAll(tree_.Data() + "/admin-shell");
    shell = shell.substr(0, shell.find('\n'));
    return Do({.method = "POST",
               .path = path,
               .headers = {"X-Korvalin-Admin: 1", "X-Korvalin-Shell: " + shell},
               .body = body.dump()});
  }

  // A library over `folder` and a phone paired to it; the phone's token.
  std::string LibraryToken(const std::string& folder) const {
    using nlohmann::json;
    const std::string id =
        Companion("/admin/api/libraries", {{"name", "Family"}}).JSON().value("id", "");
    EXPECT_EQ(Companion("/admin/api/libraries/save",
                        {{"id", id}, {"name", "Family"}, {"directories", {{{"path", folder}}}}})
                  .status,
              200);
    const json qr = Companion("/admin/api/libraries/pair-code",
                              {{"id", id}, {"host", "192.168.1.20"}, {"rotate", false}})
                        .JSON();
    const std::string code = json::parse(qr.value("payload", "{}")).value("pairingCode", "");
    const Answer paired = Do({.method = "POST",
                              .path = "/v1/pair",
                              .body = json{
                                  {"libraryId", id},
                                  {"pairingCode", code},
                                  {"accountId", "acct-a"},
                                  {"accountName",
                                   "Ann"}}.dump()});
    EXPECT_EQ(paired.status, 200) << paired.body;
    return paired.JSON().value("token", "");
  }

  // Asks for a scan of every root and waits until the stored status says
  // it ended.
  void Rescan() const {
    const Answer started = Post("/v1/scan", "");
    ASSERT_EQ(started.status, 202) << started.body;
    const auto until = std::chrono::steady_clock::now() + kPatience;
    for (;;) {
      const nlohmann::json status = Get("/v1/scan-status").JSON();
      if (status.value("done", false)) return;
      ASSERT_LT(std::chrono::steady_clock::now(), until) << "the scan never ended: " << status;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

 private:
  const PhotoTree& tree_;
  int port_;
  bool tls_ = true;
  std::optional<Child> child_;
};

// Runs `sql` on the catalog at `db_path`, as another program would.
inline void ExecSQL(const std::string& db_path, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(db_path.c_str(), &db), SQLITE_OK);
  sqlite3_busy_timeout(db, 5000);
  char* error = nullptr;
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK)
      << sql << ": " << (error != nullptr ? error : "");
  sqlite3_free(error);
  sqlite3_close(db);
}

// Unpadded URL-safe Base64, as cursors are written.
inline std::string Base64URL(std::string_view bytes) {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  uint32_t bits = 0;
  int held = 0;
  for (unsigned char c : bytes) {
    bits = bits << 8 | c;
    held += 8;
    while (held >= 6) {
      out += kAlphabet[(bits >> (held - 6)) & 63];
      held -= 6;
    }
  }
  if (held > 0) out += kAlphabet[(bits << (6 - held)) & 63];
  return out;
}

}  // namespace korvalin::cli::blackbox
