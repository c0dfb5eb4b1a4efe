/*
 * Checks the trust decision against a table of hosts and fingerprints, and the stored fingerprint
 * against real files in a temporary directory. The first test supplies the expected value through
 * a lambda and needs no files; the second goes through saved settings and the data directory.
 */
#include "KorvalinCompanion/core/loopback_trust.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "KorvalinCompanion/core/core_fixtures.h"
#include "testing/temp_dir.h"

namespace korvalin::companion::core {
namespace {

using fixtures::EnvOf;
using ::korvalin::fixtures::ScopedTempDir;

const std::string kPinned(64, 'a');

// The directory is created first because an ofstream does not create one. The unnamed stream
// closes at the end of its statement, so the text is on file before the next read.
void WriteFingerprint(const std::string& data_dir, const std::string& text) {
  std::filesystem::create_directories(data_dir + "/tls");
  std::ofstream(data_dir + "/tls/fingerprint") << text;
}

TEST(LoopbackServerTrustTest, OnlyThePinnedCertificateOfALoopbackHost) {
  using enum ServerTrustDisposition;
  struct Row {
    std::string host;
    std::string leaf;
    std::optional<std::string> expected;
    ServerTrustDisposition want;
    bool asks;  // whether the expected fingerprint is read at all
  };
  const std::vector<Row> rows = {
      {"127.0.0.1", kPinned, kPinned, kUseCredential, true},
      {"localhost", kPinned, kPinned, kUseCredential, true},
      {"::1", kPinned, kPinned, kUseCredential, true},
      {"127.0.0.1", std::string(64, 'b'), kPinned, kDefaultHandling, true},
      {"127.0.0.1", kPinned, std::nullopt, kDefaultHandling, true},
      {"127.0.0.2", kPinned, kPinned, kDefaultHandling, false},
      {"LOCALHOST", kPinned, kPinned, kDefaultHandling, false},
      {"192.168.1.20", kPinned, kPinned, kDefaultHandling, false},
      {"[::1]", kPinned, kPinned, kDefaultHandling, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.host + " " + row.leaf.substr(0, 1));
    bool asked = false;

    const ServerTrustDisposition got = LoopbackServerTrust(row.host, row.leaf, [&] {
      // Records the call, so a row can also demand that the fingerprint was not asked for.
      asked = true;
      return row.expected;
    });

    EXPECT_EQ(got, row.want);
    EXPECT_EQ(asked, row.asks);
  }
}

TEST(StoredLoopbackFingerprintTest, ReadsTheStoredConfigurationsDataDirectoryAfresh) {
  ScopedTempDir dir("trust");
  const Getenv getenv = EnvOf({{"XDG_CONFIG_HOME", dir.File("config")}});
  const UserDefaults defaults = UserDefaults::Standard(getenv);
  const std::string other = dir.File("other");

  // Nothing stored: the default data directory.
  EXPECT_EQ(StoredLoopbackFingerprint(defaults, getenv), std::nullopt);
  // The newline must not be part of the fingerprint read back.
  WriteFingerprint(dir.File("config/korvalin"), kPinned + "\n");
  EXPECT_EQ(StoredLoopbackFingerprint(defaults, getenv), kPinned);

  ConfigModel config;
  // The blanks around the path must be ignored, since the file is later written to `other` without
  // them.
  config.data_dir = " " + other + " ";
  ASSERT_TRUE(ConfigStore(defaults).Save(config).has_value());
  // The new directory has no fingerprint yet, so a value remembered from the old one would fail
  // here.
  EXPECT_EQ(StoredLoopbackFingerprint(defaults, getenv), std::nullopt);
  // Upper-case digits must come back in lower case.
  WriteFingerprint(other, std::string(64, 'C'));
  EXPECT_EQ(StoredLoopbackFingerprint(defaults, getenv), std::string(64, 'c'));
}

}  // namespace
}  // namespace korvalin::companion::core
