/*
 * Checks the choice of data directory and the reading of the fingerprint file, each with one table
 * of cases. The directory cases take their variables from a made-up environment, so the user's own
 * HOME has no influence, but they do depend on the real working directory. The fingerprint cases
 * write real files into a temporary folder.
 */
#include "KorvalinCompanion/core/data_directory.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <unistd.h>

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

std::string WorkingDirectory() {
  char cwd[PATH_MAX];
  // EXPECT rather than ASSERT, because a fatal assertion can only stand in a function that returns
  // void.
  EXPECT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  return cwd;
}

TEST(ResolveDataDirectoryTest, Cases) {
  const Getenv home = EnvOf({{"HOME", "/home/u"}});
  struct Row {
    std::string name;
    std::string override_dir;
    Getenv getenv;
    std::string want;
  };
  // An override wins over the environment once anything is left after trimming; the inner blank in
  // "/srv/korvalin data" stays. The last row has neither HOME nor XDG_CONFIG_HOME, which leaves
  // only the working directory.
  const std::vector<Row> rows = {
      {"blank override: the default folder", " \t\n", home, "/home/u/.config/korvalin"},
      {"empty override with XDG_CONFIG_HOME", "",
       EnvOf({{"HOME", "/home/u"}, {"XDG_CONFIG_HOME", "/xdg"}}), "/xdg/korvalin"},
      {"relative XDG_CONFIG_HOME is ignored", "",
       EnvOf({{"HOME", "/home/u"}, {"XDG_CONFIG_HOME", "xdg"}}), "/home/u/.config/korvalin"},
      {"padded override: trimmed", "  /srv/korvalin data \n", home, "/srv/korvalin data"},
      {"relative override: from the working directory", " data/k ", home,
       WorkingDirectory() + "/data/k"},
      {"no folder at all: what the daemon uses", "", EnvOf({}),
       WorkingDirectory() + "/korvalind-out"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(ResolveDataDirectory(row.override_dir, row.getenv), row.want);
  }
}

TEST(ReadTLSFingerprintTest, Cases) {
  const std::string digits(64, 'a');
  const std::string upper = "0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF";
  const std::string lower = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  struct Row {
    std::string name;
    std::optional<std::string> file;  // nullopt: no file
    std::optional<std::string> want;
  };
  // The rows with a "g", an inner blank or the byte 0xff are all 64 bytes long, so they pass the
  // length check and must be refused for their content. The rows with 63 and 65 digits fail on
  // length alone.
  const std::vector<Row> rows = {
      {"as the daemon writes it", digits + "\n", digits},
      {"upper case with a line break", upper + "\r\n", lower},
      {"blanks around", " \t" + lower + " ", lower},
      {"63 digits", std::string(63, 'a'), std::nullopt},
      {"65 digits", std::string(65, 'a'), std::nullopt},
      {"a g among 64", std::string(63, 'a') + "g", std::nullopt},
      {"an inner blank", std::string(32, 'a') + " " + std::string(31, 'a'), std::nullopt},
      {"not UTF-8", std::string(63, 'a') + "\xff", std::nullopt},
      {"empty", "", std::nullopt},
      {"no file", std::nullopt, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A new folder for each row, so the row without a file cannot find one left by an earlier row.
    ScopedTempDir data("data");
    if (row.file) {
      // The folder has to come first, since an ofstream does not create directories.
      std::filesystem::create_directories(data.File("tls"));
      // The stream is a temporary and closes at the end of this statement, so the bytes are in the
      // file before it is read.
      std::ofstream(data.File("tls/fingerprint"), std::ios::binary) << *row.file;
    }

    EXPECT_EQ(ReadTLSFingerprint(data.Path()), row.want);
  }
}

}  // namespace
}  // namespace korvalin::companion::core
