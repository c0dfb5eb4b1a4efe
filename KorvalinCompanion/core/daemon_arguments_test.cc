/*
 * Compares the whole argument list for four configurations, so that a flag that is missing, added,
 * moved or changed in its spacing fails the test.
 */
#include "KorvalinCompanion/core/daemon_arguments.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvalin::companion::core {
namespace {

using Args = std::vector<std::string>;

// Only passed through as text; the builder does not open it, so the file need not exist.
constexpr const char* kTokenFile = "/home/u/.config/KorvalinCompanion/token";

TEST(DaemonArgumentsTest, ExactList) {
  struct Row {
    std::string name;
    ConfigModel config;
    Args want;
  };
  ConfigModel two_folders;
  two_folders.authorized_roots = {"/photos/a b", "/photos/c"};
  // The blanks around the values are deliberate: data_dir and device_id must keep theirs, while
  // the inbox and user must lose them, including the newline.
  ConfigModel everything;
  everything.authorized_roots = {"/p"};
  everything.port = 9443;
  everything.data_dir = " /data ";
  everything.device_id = " mac ";
  everything.instance_name = "Home Mac";
  everything.backup_inbox = "  /inbox\n";
  everything.backup_user = " alice ";
  everything.tls_enabled = false;
  // The user is set but empty, so a test for mere presence would wrongly add both flags.
  ConfigModel inbox_without_user;
  inbox_without_user.backup_inbox = "/inbox";
  inbox_without_user.backup_user = "";
  // The first row also pins the defaults, port 8765 and TLS on, which the other rows rely on where
  // they set neither.
  const std::vector<Row> rows = {
      {"default configuration",
       ConfigModel{},
       {"serve", "--token-file", kTokenFile, "--allow-managed-by-shell", "--listen", ":8765",
        "--tls=true"}},
      {"two folders, in order, between the token file and the managed flag",
       two_folders,
       {"serve", "--token-file", kTokenFile, "--allow", "/photos/a b", "--allow", "/photos/c",
        "--allow-managed-by-shell", "--listen", ":8765", "--tls=true"}},
      {"every optional flag; only the backup target is trimmed",
       everything,
       {"serve", "--token-file", kTokenFile, "--allow", "/p", "--allow-managed-by-shell",
        "--listen", ":9443", "--out", " /data ", "--device-id", " mac ", "--name", "Home Mac",
        "--inbox", "/inbox", "--user", "alice", "--tls=false"}},
      {"an inbox with an empty user adds neither",
       inbox_without_user,
       {"serve", "--token-file", kTokenFile, "--allow-managed-by-shell", "--listen", ":8765",
        "--tls=true"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(DaemonArguments(row.config, kTokenFile), row.want);
  }
}

}  // namespace
}  // namespace korvalin::companion::core
