/*
 * Checks the request builders by comparing whole requests or exact body text, and the answer
 * decoder with one body that fails and one that passes. Nothing is sent and no daemon is needed.
 * Each table names its rows through SCOPED_TRACE, so a failing row can be told from its
 * neighbours. An unset expectation means a refused request in the address table, but a request
 * without a body in the two scan tables.
 */
#include "KorvalinCompanion/core/daemon_status_request.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace korvalin::companion::core {
namespace {

using Roots = std::map<std::string, std::string>;
using Paths = std::vector<std::string>;

// Uses the read request for the rules on address and token, which the scan requests share because
// they are formed by the same helper.
TEST(DaemonStatusRequestTest, AddressAndBearer) {
  struct Row {
    std::string name;
    bool use_tls;
    int64_t port;
    std::string path;
    std::string token;
    std::optional<StatusRequest> want;  // nullopt: invalid port
  };
  // The ports 1 and 65535 are the last ones accepted at either end, and 0 and 65536 the first ones
  // refused. The token rows pin that nothing is trimmed: " t\t" gives two spaces after "Bearer",
  // one from the prefix and one from the token.
  const std::vector<Row> rows = {
      {"https", true, 8765, "/v1/health", "t",
       StatusRequest{"GET", "https://127.0.0.1:8765/v1/health", "Bearer t", std::nullopt}},
      {"http", false, 8765, "/v1/health", "t",
       StatusRequest{"GET", "http://127.0.0.1:8765/v1/health", "Bearer t", std::nullopt}},
      {"port 1", true, 1, "/v1/roots", "t",
       StatusRequest{"GET", "https://127.0.0.1:1/v1/roots", "Bearer t", std::nullopt}},
      {"port 65535", true, 65535, "/v1/roots", "t",
       StatusRequest{"GET", "https://127.0.0.1:65535/v1/roots", "Bearer t", std::nullopt}},
      {"the token as given, blanks kept", true, 8765, "/v1/health", " t\t",
       StatusRequest{"GET", "https://127.0.0.1:8765/v1/health", "Bearer  t\t", std::nullopt}},
      {"an empty token is sent too", true, 8765, "/v1/health", "",
       StatusRequest{"GET", "https://127.0.0.1:8765/v1/health", "Bearer ", std::nullopt}},
      {"port 0", true, 0, "/v1/health", "t", std::nullopt},
      {"port 65536", true, 65536, "/v1/health", "t", std::nullopt},
      {"a negative port", true, -8765, "/v1/health", "t", std::nullopt},
      {"a path without its slash", true, 8765, "v1/health", "t", std::nullopt},
      {"a path with a query", true, 8765, "/v1/health?x=1", "t", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto got = StatusReadRequest(row.use_tls, row.port, row.path, row.token);
    if (!row.want) {
      // The streamed url is evaluated only when the assertion fails, which is when a request is
      // there to read.
      ASSERT_FALSE(got.has_value()) << got->url;
      EXPECT_TRUE(base::Is(got.error(), ErrStatusInvalidPort));
      // The two path rows are held to this text as well, with their valid port 8765 in it.
      EXPECT_EQ(got.error().Message(), "invalid port " + std::to_string(row.port));
      // Without this the comparison below would dereference an unset expectation.
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(*got, *row.want);
  }
}

TEST(DaemonStatusRequestTest, ScanTriggerBodies) {
  struct Row {
    std::string name;
    ScanTriggerRequest request;
    std::optional<std::string> want;  // the body; nullopt: none
  };
  // The rows follow the order of choice: real paths entries first, then roots and path together,
  // then nothing. Bodies are compared as text, so the member order, roots before path, is part of
  // what is checked.
  const std::vector<Row> rows = {
      {"nothing set", {}, std::nullopt},
      {"empty lists and a blank path",
       {.roots = Roots{}, .path = " \n", .paths = Paths{}},
       std::nullopt},
      {"blank paths entries and a padded path: the path alone, blanks kept",
       {.path = " /p/a ", .paths = Paths{" ", "\t"}},
       R"({"path":" /p/a "})"},
      {"one real entry wins over roots and path",
       {.roots = Roots{{"a", "/p/a"}}, .path = "/p", .paths = Paths{" ", " /p/b\n", "/p/b"}},
       R"({"paths":["/p/b","/p/b"]})"},
      {"roots alone", {.roots = Roots{{"a", "/p/a"}}}, R"({"roots":{"a":"/p/a"}})"},
      {"roots with a blank path, both as given",
       {.roots = Roots{{"a", "/p/a"}}, .path = " "},
       R"({"roots":{"a":"/p/a"},"path":" "})"},
      {"an empty roots object kept beside a path",
       {.roots = Roots{}, .path = "/p"},
       R"({"roots":{},"path":"/p"})"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto got = ScanTriggerHTTPRequest(true, 8765, row.request, "t");
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(got->method, "POST");
    EXPECT_EQ(got->url, "https://127.0.0.1:8765/v1/scan");
    // Both sides are optional, so an unset row also proves that no body, not even an empty one,
    // was added.
    EXPECT_EQ(got->body, row.want);
  }
  // Port 0 has to fail here, since error() may only be called on a result that holds no value.
  EXPECT_TRUE(base::Is(ScanTriggerHTTPRequest(true, 0, {}, "t").error(), ErrStatusInvalidPort));
}

TEST(DaemonStatusRequestTest, ScanCancelBodies) {
  struct Row {
    std::string name;
    std::optional<std::string> path;
    std::optional<std::string> want;
  };
  // Blanks decide only whether there is a path: " \t\n" counts as none, while " /p/a" is sent with
  // its leading space.
  const std::vector<Row> rows = {
      {"no path: the whole run", std::nullopt, std::nullopt},
      {"a blank path: the whole run", " \t\n", std::nullopt},
      {"a path, its leading blank kept", " /p/a", R"({"path":" /p/a"})"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto got = ScanCancelHTTPRequest(false, 8765, row.path, "t");
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(got->method, "POST");
    EXPECT_EQ(got->url, "http://127.0.0.1:8765/v1/scan-cancel");
    EXPECT_EQ(got->body, row.want);
  }
  // The path is a valid one, so the port alone causes the refusal.
  EXPECT_TRUE(
      base::Is(ScanCancelHTTPRequest(true, 65536, "/p", "t").error(), ErrStatusInvalidPort));
}

TEST(DaemonStatusRequestTest, AnswersThatDoNotDecodeNameThePath) {
  // The body is plain text and no JSON, so the message must join the requested path and the
  // parser's own reason. Only the start is compared, because the rest is the parser's wording.
  auto got = DecodeStatusAnswer<DaemonHealth>(kHealthPath, "未授权\n");
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(base::Is(got.error(), ErrStatusDecoding));
  EXPECT_TRUE(got.error().Message().starts_with("decoding /v1/health: parse error"))
      << got.error().Message();

  // The counterpart: a body of the expected record passes through with its field intact.
  auto ok = DecodeStatusAnswer<ScanTriggerResponse>(kScanPath, R"({"status":"started"})");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->status, "started");
}

}  // namespace
}  // namespace korvalin::companion::core
