/*
 * Exercises the archive half of the updater: digest and signature checks, unpacking, finding the
 * bundle in what was unpacked, judging where the application is installed, and naming temporary
 * items. The tests that need files write them into a scoped directory of their own, so what they
 * share is the temporary-folder environment registered below. Archives are described as lists of
 * entries, written with the fixtures and handed to the unpacking functions; the outcome is then
 * read from the return value and often from the disk too.
 */
#include "KorvalinCompanion/core/update_archive.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "KorvalinCompanion/core/update_fixtures.h"
#include "testing/mount_namespace.h"
#include "testing/temp_dir.h"

namespace korvalin::companion::core {
namespace {

namespace fs = std::filesystem;

// GoogleTest takes ownership of the environment, so the bare new needs no delete. The initializer
// runs before main, which registers the environment in time for RUN_ALL_TESTS to set it up.
const auto* const kTemporaryFolder =
    ::testing::AddGlobalTestEnvironment(new fixtures::TemporaryFolderEnvironment);
using fixtures::ZipEntry;

// SHA-256 of "abc".
constexpr char kAbcDigest[] = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

// Counts what lies below the folder at any depth, without the folder itself. The iterator does not
// follow links to directories by default, so such a link counts as one entry.
int CountEntries(const std::string& folder) {
  int n = 0;
  for ([[maybe_unused]] const auto& e : fs::recursive_directory_iterator(folder)) ++n;
  return n;
}

TEST(UpdateArchiveTest, DigestMatchesWhateverItsCaseAndBlanks) {
  korvalin::fixtures::ScopedTempDir dir;
  const std::string file = dir.File("a.zip");
  fixtures::WriteText(file, "abc");
  EXPECT_EQ(FileSHA256(file).value_or(""), kAbcDigest);

  const std::string upper = fs::path(kAbcDigest).string();
  std::string capitals;
  for (char c : upper) capitals += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string expected;
    bool matches;
  };
  // The blanks sit around the digits, where they must be ignored. 63 and 65 digits must both fail,
  // so neither a prefix of the digest nor a longer text starting with it is accepted.
  const Case cases[] = {
      {kAbcDigest, true},
      {capitals, true},
      {" \t" + std::string(kAbcDigest) + "\r\n", true},
      {std::string(kAbcDigest).substr(0, 63), false},
      {std::string(kAbcDigest) + "0", false},
      {std::string(64, '0'), false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(MatchesSHA256(file, c.expected), c.matches);
  }
  // A file that cannot be read has no digest, and the answer must then be false even though the
  // expected text is well formed.
  EXPECT_FALSE(MatchesSHA256(dir.File("missing.zip"), kAbcDigest));
}

TEST(UpdateArchiveTest, SignatureMustComeFromTheBuiltInKey) {
  korvalin::fixtures::ScopedTempDir dir;
  const std::string file = dir.File("a.zip");
  fixtures::WriteText(file, "release bytes");
  fixtures::SigningKey key;
  // The second key makes signatures that are well formed but belong to another key. Both
  // directions are tried: its signature against the first public key, and the first signature
  // against its public key.
  fixtures::SigningKey other;
  const std::string signature = key.Sign(file);
  EXPECT_TRUE(MatchesSignature(file, signature, key.PublicKey()));
  EXPECT_FALSE(MatchesSignature(file, other.Sign(file), key.PublicKey()));
  EXPECT_FALSE(MatchesSignature(file, signature, other.PublicKey()));
  EXPECT_FALSE(MatchesSignature(file, "", key.PublicKey()));
  EXPECT_FALSE(MatchesSignature(file, "not base64!", key.PublicKey()));
  // Only the last byte changes and the length stays the same, so the signature accepted above must
  // now fail on content alone.
  fixtures::WriteText(file, "release bytez");
  EXPECT_FALSE(MatchesSignature(file, signature, key.PublicKey()));
}

TEST(UpdateArchiveTest, UnpacksABundleWithItsModesAndInnerLinks) {
  korvalin::fixtures::ScopedTempDir dir;
  const std::string zip = dir.File("u.zip");
  // Contents and its subfolders have no entries of their own, so unpacking has to create them from
  // the file paths. The last link leads to another link: MacOS/libx.so to Frameworks/libx.so to
  // libx.so.1, without leaving the bundle.
  fixtures::WriteZip(
      zip,
      {
          {"Korvalin.app", ZipEntry::kFolder},
          {"Korvalin.app/Contents/MacOS/KorvalinCompanion", ZipEntry::kFile, "#!/bin/sh\n", 0755},
          {"Korvalin.app/Contents/Frameworks/libx.so.1", ZipEntry::kFile, "lib"},
          {"Korvalin.app/Contents/Frameworks/libx.so", ZipEntry::kLink, "libx.so.1"},
          {"Korvalin.app/Contents/MacOS/libx.so", ZipEntry::kLink, "../Frameworks/libx.so"},
      });
  fs::create_directory(dir.File("out"));
  ASSERT_TRUE(UnpackZip(zip, dir.File("out")).has_value());
  const std::string program = dir.File("out/Korvalin.app/Contents/MacOS/KorvalinCompanion");
  struct stat st {};
  ASSERT_EQ(::stat(program.c_str(), &st), 0);
  // st_mode also holds the file type, so the mask keeps just the permission bits.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  // Reading "lib" here proves that both links were created and resolve to the real file.
  EXPECT_EQ(fixtures::ReadText(dir.File("out/Korvalin.app/Contents/MacOS/libx.so")), "lib");
  EXPECT_EQ(FindApplication(dir.File("out"), 2), dir.File("out/Korvalin.app"));
}

TEST(UpdateArchiveTest, RefusesHostileArchivesBeforeWritingAnything) {
  struct Case {
    const char* name;
    std::vector<ZipEntry> entries;
  };
  // A link target counts from the link's own folder: "a.app/l" to "../../etc" goes up to the
  // unpack folder and then one above it. In the case with two links, "a/l1" reads as the unpack
  // folder by text, but l2 leads to that folder itself, so the ".." after it lands in the parent.
  // The last case is refused although its link stays inside.
  const std::vector<Case> cases = {
      {"absolute path", {{"/tmp/korvalin-evil", ZipEntry::kFile, "x"}}},
      {"dot-dot", {{"a.app/../../evil", ZipEntry::kFile, "x"}}},
      {"leading dot-dot", {{"../evil", ZipEntry::kFile, "x"}}},
      {"link to an absolute path", {{"a.app/l", ZipEntry::kLink, "/etc"}}},
      {"link climbing out", {{"a.app/l", ZipEntry::kLink, "../../etc"}}},
      {"link to the folder's parent", {{"l", ZipEntry::kLink, ".."}}},
      // Lexically inside, but "l2/.." climbs from wherever l2 leads.
      {"link through another link",
       {{"a", ZipEntry::kFolder},
        {"l2", ZipEntry::kLink, "."},
        {"a/l1", ZipEntry::kLink, "../l2/.."}}},
      {"file written through a link",
       {{"a.app", ZipEntry::kFolder},
        {"a.app/l", ZipEntry::kLink, "."},
        {"a.app/l/evil", ZipEntry::kFile, "x"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    korvalin::fixtures::ScopedTempDir dir;
    const std::string zip = dir.File("hostile.zip");
    // Two harmless entries come first, so code that wrote entries while still checking later ones
    // would leave them behind and raise the count below.
    std::vector<ZipEntry> entries = {{"Korvalin.app", ZipEntry::kFolder},
                                     {"Korvalin.app/Contents/Info.plist", ZipEntry::kFile, "x"}};
    entries.insert(entries.end(), c.entries.begin(), c.entries.end());
    fixtures::WriteZip(zip, entries);
    // The unpack folder sits one level down so that an entry climbing out by one, such as
    // "../evil", would land in "parent" and be counted.
    fs::create_directories(dir.File("parent/out"));
    EXPECT_FALSE(UnpackZip(zip, dir.File("parent/out")).has_value());
    EXPECT_EQ(CountEntries(dir.File("parent")), 1) << "only the empty unpack folder stays";
  }
}

TEST(UpdateArchiveTest, UnpackUpdateNeedsABundleWithinTwoVisibleFolders) {
  struct Case {
    const char* name;
    std::vector<ZipEntry> entries;
    const char* found;  // relative to the unpack folder, or null
  };
  // "a/b/K.app" has two folders above the bundle, which is the limit; a third puts it out of
  // reach. The file named K.app shows that the name decides, not whether it is a folder.
  const std::vector<Case> cases = {
      {"at the top", {{"K.app/x", ZipEntry::kFile, "x"}}, "K.app"},
      {"two folders down", {{"a/b/K.app/x", ZipEntry::kFile, "x"}}, "a/b/K.app"},
      {"three folders down", {{"a/b/c/K.app/x", ZipEntry::kFile, "x"}}, nullptr},
      {"inside a hidden folder", {{".a/K.app/x", ZipEntry::kFile, "x"}}, nullptr},
      {"itself hidden", {{".K.app/x", ZipEntry::kFile, "x"}}, nullptr},
      {"a file named .app is found too", {{"K.app", ZipEntry::kFile, "x"}}, "K.app"},
      {"no bundle", {{"readme.txt", ZipEntry::kFile, "x"}}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    korvalin::fixtures::ScopedTempDir dir;
    const std::string zip = dir.File("u.zip");
    fixtures::WriteZip(zip, c.entries);
    auto bundle = UnpackUpdate(zip);
    if (c.found == nullptr) {
      // Has to be an ASSERT: reading error() from a result that holds a value is undefined.
      ASSERT_FALSE(bundle.has_value());
      EXPECT_TRUE(base::Is(bundle.error(), ErrCannotDecodeContent));
    } else {
      ASSERT_TRUE(bundle.has_value());
      // The unpack folder has a fresh name on every run, so only the end of the path can be
      // compared.
      EXPECT_TRUE(bundle->ends_with(std::string("/") + c.found)) << *bundle;
      EXPECT_TRUE(
          fs::path(*bundle).string().starts_with(TemporaryDirectory() + "/korvalin-update-"));
    }
  }
  korvalin::fixtures::ScopedTempDir dir;
  // Bytes that are no zip must give the same kind of error as a readable zip without a bundle.
  fixtures::WriteText(dir.File("garbage.zip"), "not a zip at all");
  auto garbage = UnpackUpdate(dir.File("garbage.zip"));
  ASSERT_FALSE(garbage.has_value());
  EXPECT_TRUE(base::Is(garbage.error(), ErrCannotDecodeContent));
}

TEST(UpdateArchiveTest, InstallLocationIsAWritableBundle) {
  korvalin::fixtures::ScopedTempDir dir;
  fs::create_directories(dir.File("Apps/Korvalin.app/Contents/MacOS"));
  EXPECT_EQ(InstallLocationOf(dir.File("Apps/Korvalin.app")), dir.File("Apps/Korvalin.app"));
  // The trailing slash is accepted but must not appear in the result.
  EXPECT_EQ(InstallLocationOf(dir.File("Apps/Korvalin.app/")), dir.File("Apps/Korvalin.app"));
  EXPECT_EQ(InstallLocationOf(dir.File("Apps/Korvalin")), std::nullopt);
  // The suffix alone, with no name before it, is not a bundle.
  EXPECT_EQ(InstallLocationOf(dir.File("Apps/.app")), std::nullopt);
  // The test process runs from the build tree, not from a bundle.
  EXPECT_EQ(InstallLocation(), std::nullopt);

  // A bundle on a read-only file system (a disk image) cannot be replaced,
  // even by root.
  std::optional<std::string> read_only = dir.File("Apps/Korvalin.app");
  const std::string refused = korvalin::fixtures::RunWithPrivateMounts([&] {
    korvalin::fixtures::BindReadOnly(dir.File("Apps"));
    // The variable starts out holding the bundle's path, so the nullopt expected below can only
    // come from this call having run.
    read_only = InstallLocationOf(dir.File("Apps/Korvalin.app"));
  });
  // A non-empty text is the reason the private mounts were refused. The test is then skipped, but
  // the checks above have already run.
  if (!refused.empty()) GTEST_SKIP() << refused;
  EXPECT_EQ(read_only, std::nullopt);
}

TEST(UpdateArchiveTest, TemporaryNamesHoldAFreshUUID) {
  const std::string a = NewUUID();
  // A UUID's text is 32 hex digits and 4 dashes. The first dash is at index 8, and index 14 holds
  // the version digit, which is 4 for a random UUID.
  EXPECT_EQ(a.size(), 36u);
  EXPECT_EQ(a[8], '-');
  EXPECT_EQ(a[14], '4');
  EXPECT_NE(a, NewUUID());
  const std::string path = TemporaryItemPath("korvalin-update-", ".zip");
  EXPECT_TRUE(path.starts_with(TemporaryDirectory() + "/korvalin-update-"));
  EXPECT_TRUE(path.ends_with(".zip"));
  // One for the slash, 16 for "korvalin-update-", 36 for the UUID and 4 for ".zip".
  EXPECT_EQ(path.size(), TemporaryDirectory().size() + 1 + 16 + 36 + 4);
}

}  // namespace
}  // namespace korvalin::companion::core
