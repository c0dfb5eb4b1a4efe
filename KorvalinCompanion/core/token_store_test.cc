/*
 * Runs the token code against a file-backed keychain in a temporary folder, so that modes, file
 * counts and damaged contents can be checked on disk. The fixture hands out new store objects over
 * the same folder, which means that a token seen by a second store must have gone through the
 * files. The tests without the fixture cover the random source, the default keychain folder and
 * the token file with its private folder.
 */
#include "KorvalinCompanion/core/token_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "KorvalinCompanion/core/core_fixtures.h"
#include "internal/base/file.h"
#include "testing/temp_dir.h"

namespace korvalin::companion::core {
namespace {

using fixtures::EnvOf;
using fixtures::Mode;
using ::korvalin::fixtures::ScopedTempDir;

// True for an empty string too, so the length needs its own check where it matters.
bool IsLowerHex(const std::string& text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

size_t FileCount(const std::string& dir) {
  size_t count = 0;
  // Adds one for an entry that exists; a link that leads nowhere adds nothing.
  for (const auto& entry : std::filesystem::directory_iterator(dir)) count += entry.exists();
  return count;
}

class TokenStoreTest : public ::testing::Test {
 protected:
  // Only a path: the fixture does not create it, which lets a test put something else there first.
  std::string KeychainDir() const { return dir_.File("keychain"); }
  std::shared_ptr<FileKeychainItemStore> Keychain() const {
    return std::make_shared<FileKeychainItemStore>(KeychainDir());
  }
  TokenStore Store() const {
    return TokenStore(Keychain(), std::string(kTokenService), std::string(kTokenAccount));
  }

  ScopedTempDir dir_{"token"};
};

TEST(TokenGeneratorTest, SixtyFourLowerCaseHexDigitsFromFreshRandomBytes) {
  auto first = TokenGenerator();
  auto second = TokenGenerator();

  ASSERT_TRUE(first.has_value() && second.has_value());
  EXPECT_EQ(first->size(), 64u);
  EXPECT_TRUE(IsLowerHex(*first)) << *first;
  EXPECT_NE(*first, *second);
}

TEST_F(TokenStoreTest, KeychainItemsAreSecretFilesNamedInsideTheirFolder) {
  auto keychain = Keychain();
  // The service name would climb out of the folder if it were used as a file name. The data holds
  // a NUL, so its length is given; without it the string would end up empty.
  const KeychainItem item{
      .service = "../svc/x", .account = "acct", .data = std::string("\0\xff", 2)};

  EXPECT_TRUE(base::Is(keychain->CopyData("../svc/x", "acct").error(), ErrItemNotFound));
  ASSERT_TRUE(keychain->Add(item).has_value());
  auto again = keychain->Add({.service = "../svc/x", .account = "acct", .data = "other"});

  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(base::Is(again.error(), ErrDuplicateItem));
  // The refused second Add must not have touched the first item's data.
  EXPECT_EQ(keychain->CopyData("../svc/x", "acct"), item.data);
  EXPECT_TRUE(base::Is(keychain->CopyData("../svc/x", "other").error(), ErrItemNotFound));
  EXPECT_EQ(Mode(KeychainDir()), 0700u);
  ASSERT_EQ(FileCount(KeychainDir()), 1u);
  for (const auto& entry : std::filesystem::directory_iterator(KeychainDir())) {
    EXPECT_EQ(Mode(entry.path()), 0600u) << entry.path();
  }
  ASSERT_TRUE(keychain->Delete("../svc/x", "acct").has_value());
  EXPECT_TRUE(base::Is(keychain->Delete("../svc/x", "acct").error(), ErrItemNotFound));
  EXPECT_EQ(FileCount(KeychainDir()), 0u);
  // The one entry is the keychain folder itself, so nothing was written beside it.
  EXPECT_EQ(FileCount(dir_.Path()), 1u);
}

TEST_F(TokenStoreTest, DamagedItemIsAnError) {
  auto keychain = Keychain();
  ASSERT_TRUE(keychain->Add({.service = "s", .account = "a", .data = "x"}).has_value());
  for (const auto& entry : std::filesystem::directory_iterator(KeychainDir())) {
    // Opening the stream truncates the item, so the file stays in place with contents the store
    // cannot use.
    std::ofstream(entry.path()) << R"({"class":"genp","data":"zz"})";
  }

  auto got = keychain->CopyData("s", "a");

  ASSERT_FALSE(got.has_value());
  // CopyData keeps a damaged item apart from a missing one, while Load below turns both into
  // nullopt.
  EXPECT_FALSE(base::Is(got.error(), ErrItemNotFound));
  EXPECT_EQ(TokenStore(keychain, "s", "a").Load(), std::nullopt);
}

TEST_F(TokenStoreTest, SavingTwiceLeavesOneItemWithTheSecondToken) {
  TokenStore store = Store();

  ASSERT_TRUE(store.Save("first").has_value());
  // Add alone would fail here with ErrDuplicateItem, so this passes only because Save deletes the
  // old item first.
  ASSERT_TRUE(store.Save("second").has_value());

  EXPECT_EQ(Store().Load(), "second");
  EXPECT_EQ(FileCount(KeychainDir()), 1u);
}

TEST_F(TokenStoreTest, TokenIsMadeOnceThenReused) {
  TokenStore store = Store();

  auto made = LoadOrCreateToken(store);
  ASSERT_TRUE(made.has_value()) << made.error().Message();
  // A second store over the same folder stands for the next start of the application.
  TokenStore reopened = Store();
  auto reused = LoadOrCreateToken(reopened);

  ASSERT_TRUE(reused.has_value());
  EXPECT_EQ(*reused, *made);
  EXPECT_EQ(made->size(), 64u);
  EXPECT_EQ(Keychain()->CopyData(kTokenService, kTokenAccount), *made);
}

TEST_F(TokenStoreTest, ItemThatIsNotUTF8IsReplacedByANewToken) {
  // 0xC3 opens a two-byte UTF-8 sequence, but 0x28 is no continuation byte. The space after it
  // also ends the hex escape, which would otherwise swallow the "b".
  ASSERT_TRUE(Keychain()
                  ->Add({.service = std::string(kTokenService),
                         .account = std::string(kTokenAccount),
                         .data = "\xc3\x28 broken"})
                  .has_value());
  TokenStore store = Store();
  EXPECT_EQ(store.Load(), std::nullopt);

  auto token = LoadOrCreateToken(store);

  ASSERT_TRUE(token.has_value()) << token.error().Message();
  EXPECT_TRUE(IsLowerHex(*token));
  // The bad item was really replaced; had it stayed, Load would still give nullopt.
  EXPECT_EQ(store.Load(), *token);
}

TEST_F(TokenStoreTest, KeychainThatRefusesFailsTheProviderAndKeepsNoToken) {
  // A file where the keychain's folder should be.
  std::ofstream(KeychainDir()) << "x";
  TokenStore store = Store();

  auto token = LoadOrCreateToken(store);

  // Load finds nothing, a token is generated, and Save then fails in Add, so the new token is
  // dropped instead of being returned.
  EXPECT_FALSE(token.has_value());
  EXPECT_EQ(store.Load(), std::nullopt);
}

TEST(FileKeychainItemStoreTest, DefaultDirectory) {
  EXPECT_EQ(FileKeychainItemStore::DefaultDirectory(EnvOf({{"XDG_DATA_HOME", "/d"}})),
            "/d/KorvalinKeychain");
  // A relative XDG_DATA_HOME is passed over in favour of the folder under HOME.
  EXPECT_EQ(
      FileKeychainItemStore::DefaultDirectory(EnvOf({{"XDG_DATA_HOME", "d"}, {"HOME", "/home/u"}})),
      "/home/u/.local/share/KorvalinKeychain");
  EXPECT_EQ(FileKeychainItemStore::DefaultDirectory(EnvOf({})), "");
  FileKeychainItemStore nowhere("");
  // The empty default means no folder at all, and a store built on it must refuse to add.
  EXPECT_FALSE(nowhere.Add({.service = "s", .account = "a", .data = "x"}).has_value());
}

TEST(WriteTokenFileTest, MakesThePrivateFolderAndTheExactFile) {
  ScopedTempDir dir("token_file");
  // Two levels are missing, so the parent has to be made as well.
  const std::string folder = dir.File("support/KorvalinCompanion");

  auto path = WriteTokenFile("abc123", folder);

  ASSERT_TRUE(path.has_value()) << path.error().Message();
  EXPECT_EQ(*path, folder + "/token");
  EXPECT_EQ(base::ReadFile(*path), "abc123");
  EXPECT_EQ(Mode(*path), 0600u);
  EXPECT_EQ(Mode(folder), 0700u);
}

TEST(WriteTokenFileTest, ReplacesAnEarlierFileAndTightensItsFolder) {
  ScopedTempDir dir("token_file");
  const std::string folder = dir.File("companion");
  ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
  std::ofstream(folder + "/token") << "old token\n";
  ASSERT_EQ(::chmod((folder + "/token").c_str(), 0644), 0);
  // With no umask, the strict modes below can come only from the code itself. The umask belongs to
  // the whole process, so it is put back before an assertion can leave the test.
  const mode_t old_umask = ::umask(0);

  auto path = WriteTokenFile("new", folder);
  ::umask(old_umask);

  ASSERT_TRUE(path.has_value()) << path.error().Message();
  EXPECT_EQ(base::ReadFile(*path), "new");
  EXPECT_EQ(Mode(*path), 0600u);
  EXPECT_EQ(Mode(folder), 0700u);
  // No temporary file from the replacement may remain beside the token.
  EXPECT_EQ(FileCount(folder), 1u);
}

TEST(WriteTokenFileTest, RefusesAFolderThatIsNotThisUsersOwn) {
  ScopedTempDir dir("token_file");
  for (const fixtures::ForeignDirectory& folder : fixtures::MakeForeignDirectories(dir.Path())) {
    SCOPED_TRACE(folder.name);

    auto path = WriteTokenFile("secret", folder.path);

    EXPECT_FALSE(path.has_value());
    // Refusal has to come before the write: a token left in such a folder would be a leak even
    // with an error returned.
    EXPECT_FALSE(std::filesystem::exists(folder.path + "/token"));
  }
}

}  // namespace
}  // namespace korvalin::companion::core
