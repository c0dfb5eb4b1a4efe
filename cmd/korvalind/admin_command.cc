// `korvalind admin status|setup|verify`: how the companion checks and logs in
// the administrator without the page. One JSON line on standard output on
// success (exit 0); on failure the error code as the last line of standard
// error (exit 1); usage errors exit 2.

#include <fmt/format.h>

#include <functional>
#include <memory>
#include <optional>

#include "cmd/korvalind/cli.h"
#include "internal/adminui/body.h"
#include "internal/adminui/errors.h"
#include "internal/adminui/store.h"
#include "internal/base/format.h"
#include "internal/base/strings.h"
#include "internal/flags/flags.h"

namespace korvalin::cli {

namespace {

constexpr std::string_view kAdminUsage =
    "用法: korvalind admin status|setup|verify --out <数据目录>\n";
// The verify subcommand logs in as a local client.
constexpr std::string_view kLocalClientKey = "127.0.0.1";
// verify before any owner exists.
const base::Error ErrNeedsSetup = base::Error::Fixed("needs setup");

using CredentialStep =
    std::function<base::Result<void>(adminui::Store&, const adminui::Credentials&)>;

int Fail(FILE* err, std::string_view code) {
  Print(err, fmt::format("{}\n", code));
  return 1;
}

// At most the first kBodyLimit bytes of `in`.
std::string ReadInputPrefix(FILE* in) {
  std::string data(adminui::kBodyLimit, '\0');
  size_t have = 0;
  while (have < data.size()) {
    const size_t n = std::fread(data.data() + have, 1, data.size() - have, in);
    if (n == 0) break;
    have += n;
  }
  data.resize(have);
  return data;
}

// {"ttlSeconds":43200}: how long the companion's administrator session lasts.
void WriteAdminTTL(FILE* out) {
  Print(out, fmt::format("{{\"ttlSeconds\":{}}}\n", adminui::kSessionLifetime.count()));
}

base::Result<std::unique_ptr<adminui::Store>> OpenStore(const std::string& dir) {
  return adminui::Store::Open(dir, /*cost=*/0);
}

int AdminStatus(const std::string& dir, FILE* out, FILE* err) {
  auto store = OpenStore(dir);
  if (!store) return Fail(err, adminui::kUnavailable.code);
  Print(out, (*store)->NeedsSetup() ? "{\"needsSetup\":true}\n" : "{\"needsSetup\":false}\n");
  return 0;
}

// Reads the credentials, opens the store and runs `step`; success prints
// the session answer.
int WithCredentials(const std::string& dir, FILE* in, FILE* out, FILE* err,
                    const CredentialStep& step) {
  std::optional<adminui::Credentials> creds = adminui::DecodeCredentials(ReadInputPrefix(in));
  if (!creds) return Fail(err, adminui::kBadRequest.code);
  auto store = OpenStore(dir);
  if (!store) return Fail(err, adminui::kUnavailable.code);
  if (auto done = step(**store, *creds); !done) {
    return Fail(err, base::Is(done.error(), ErrNeedsSetup)
                         ? "needs_setup"
                         : adminui::AuthErrorAnswer(done.error()).code);
  }
  WriteAdminTTL(out);
  return 0;
}

base::Result<void> AdminSetup(adminui::Store& store, const adminui::Credentials& creds) {
  return store.CreateOwner(creds.username, creds.password);
}

base::Result<void> AdminVerify(adminui::Store& store, const adminui::Credentials& creds) {
  if (store.NeedsSetup()) return std::unexpected(ErrNeedsSetup);
  // The session lives only in this process; the companion keeps its own.
  TRY(store.Login(kLocalClientKey, creds.username, creds.password));
  return {};
}

}  // namespace

int RunAdmin(const std::vector<std::string>& args, FILE* in, FILE* out, FILE* err) {
  if (args.empty()) {
    Print(err, kAdminUsage);
    return 2;
  }
  const std::string& word = args.front();
  std::string out_dir;
  flags::FlagSet set("admin " + word);
  set.String("out", &out_dir, "", "数据目录（默认与 serve 相同）");
  std::string parse_output;
  auto parsed = set.Parse(std::span(args).subspan(1), &parse_output);
  Print(err, parse_output);
  // Help is a usage error here too: the companion never asks for it.
  if (!parsed) return 2;

  std::string dir(base::TrimSpace(out_dir));
  if (dir.empty()) {
    std::string warnings;
    dir = DefaultDataDir(ProcessGetenv, &warnings);
    Print(err, warnings);
  }
  if (word == "status") return AdminStatus(dir, out, err);
  if (word == "setup") return WithCredentials(dir, in, out, err, AdminSetup);
  if (word == "verify") return WithCredentials(dir, in, out, err, AdminVerify);
  Print(err, fmt::format("未知子命令: {}\n", base::Quote(word)));
  return 2;
}

}  // namespace korvalin::cli
