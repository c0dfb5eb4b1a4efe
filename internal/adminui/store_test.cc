/*
 * Runs the administrator store against real files in a temporary directory, with a hand-moved
 * clock so that lockouts and session ends take no waiting. Several stores opened on one directory
 * stand in for separate processes or a restart: they share admin.json and nothing else, so
 * whatever one learns of another has passed through that file. The tests cover account creation
 * and races for it, login limits, session expiry, damaged or loosely protected files, and the
 * shell token. Error texts are compared only where the file itself is at fault; other refusals are
 * matched against the store's error constants.
 */
#include "internal/adminui/store.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <latch>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/adminui/adminui_internal.h"
#include "internal/base/file.h"
#include "internal/base/log.h"
#include "testing/temp_dir.h"

namespace korvalin::adminui {
namespace {

namespace fs = std::filesystem;
using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;
using ::testing::MatchesRegex;

// The cheapest cost bcrypt allows keeps the many hashes of these tests fast.
constexpr int kTestCost = 4;
// 13 bytes, inside the allowed 8 to 72. LoginChecks relies on the length: 60 bytes more make 73,
// one past the limit.
constexpr std::string_view kPassword = "correct horse";

// A failed read marks the test as failed but lets it go on with an empty string, so later
// comparisons fail too instead of touching a missing value.
std::string Slurp(const std::string& path) {
  auto text = base::ReadFile(path);
  EXPECT_TRUE(text.has_value()) << text.error().Message();
  return text.value_or("");
}

// Writes in place, unlike WriteSecretFile: the directory must exist already, and an existing file
// keeps its mode. The ASSERT leaves only this helper; the calling test carries on.
void Put(const std::string& path, std::string_view data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  ASSERT_TRUE(out.good()) << path;
}

// The mask drops the file type bits and keeps the permission, set-id and sticky bits, so a
// comparison with 0600 is exact. A failed stat yields 0 from the zeroed struct.
mode_t Mode(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// `n` counts units, not bytes: 64 times a three-byte character gives 192 bytes.
std::string Repeat(std::string_view unit, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += unit;
  return out;
}

// The ASSERT comes first because a successful result has no error to read. It returns from this
// helper only, so the caller continues after a failure.
template <typename T>
void ExpectRefused(const base::Result<T>& got, const base::Error& want) {
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(base::Is(got.error(), want)) << got.error().Message();
}

// Gives each test a directory and a clock of its own. The stores are locals of the test bodies, so
// they are gone before the clock they refer to and before the directory is removed.
class StoreTest : public ::testing::Test {
 protected:
  // The data directory does not exist until something is written into it.
  std::string Dir() const { return tmp_.File("data"); }
  std::string AccountPath() const { return Dir() + "/admin.json"; }

  // Each call builds an independent store with its own mutex, sessions and failure lists. When
  // opening fails the result is null after a non-fatal failure, so a test that expects an error
  // calls Store::Open itself.
  std::unique_ptr<Store> Open(int cost = kTestCost) {
    auto store = Store::Open(Dir(), cost, clock_);
    EXPECT_TRUE(store.has_value()) << store.error().Message();
    return store ? std::move(*store) : nullptr;
  }

  // A store whose owner is "alice" with kPassword.
  std::unique_ptr<Store> OpenWithOwner() {
    // CreateOwner rather than Setup, so the store starts with an owner but no session.
    auto store = Open();
    EXPECT_TRUE(store->CreateOwner("alice", kPassword).has_value());
    return store;
  }

  fixtures::ScopedTempDir tmp_{"adminui_store"};
  base::FakeClock clock_;
};

// Asking must leave no trace: the directory is made when an account is written, not when a store
// is opened. A login without any account gets the same refusal as a wrong password, so the error
// does not tell the two apart.
TEST_F(StoreTest, FreshDirectoryNeedsSetupAndCreatesNothing) {
  auto store = Open();

  EXPECT_TRUE(store->NeedsSetup());
  EXPECT_FALSE(fs::exists(Dir()));
  ExpectRefused(store->Login("192.0.2.1", "alice", kPassword), ErrBadCredentials);
}

// Follows one setup through the reply, memory and disk. The stored hash must have the bcrypt form:
// prefix, the two-digit cost 04, then 53 characters, of which 22 are salt and 31 digest.
TEST_F(StoreTest, SetupWritesTheAccountFileAndOpensASession) {
  auto store = Open();

  auto session = store->Setup("  alice\t", kPassword);

  ASSERT_TRUE(session.has_value()) << session.error().Message();
  // 64 hex digits stand for 32 bytes.
  EXPECT_THAT(*session, MatchesRegex("[0-9a-f]{64}"));
  EXPECT_TRUE(store->Valid(*session));
  EXPECT_FALSE(store->NeedsSetup());
  // Compact, the name as trimmed, no line feed after it.
  EXPECT_THAT(
      Slurp(AccountPath()),
      MatchesRegex(R"(\{"username":"alice","passwordHash":"\$2b\$04\$[./A-Za-z0-9]{53}"\})"));
  EXPECT_EQ(Mode(AccountPath()), 0600);
  EXPECT_EQ(Mode(Dir()), 0700);
  // Nothing but the account is left in the directory.
  EXPECT_EQ(std::distance(fs::directory_iterator(Dir()), fs::directory_iterator()), 1);

  // Another store on the directory knows the owner; sessions stay behind.
  auto reopened = Open();
  // The second store has only admin.json to go by, so the owner and password survive while the
  // session id, held in the first store's memory, means nothing to it.
  EXPECT_FALSE(reopened->NeedsSetup());
  EXPECT_FALSE(reopened->Valid(*session));
  EXPECT_TRUE(reopened->Login("192.0.2.1", "alice", kPassword).has_value());
}

// Cost 0 lies below bcrypt's minimum of 4 and so selects the default, which shows as the "10" in
// the hash prefix.
TEST_F(StoreTest, DefaultCostIsTen) {
  auto store = Open(/*cost=*/0);

  ASSERT_TRUE(store->CreateOwner("alice", kPassword).has_value());

  EXPECT_THAT(Slurp(AccountPath()), ::testing::HasSubstr(R"("passwordHash":"$2b$10$)"));
}

TEST_F(StoreTest, NewAccountRules) {
  struct Case {
    std::string name;
    std::string username;
    std::string password;
    std::optional<base::Error> want;  // nullopt: created
  };
  // Three bytes in UTF-8, so 64 of them are 192 bytes; the row passes only if names are measured
  // in characters.
  const std::string kHan = "像";
  // Names are limited to 64 characters, with each invalid byte counted as one: 2 + 62 = 64 passes,
  // 2 + 63 = 65 does not. Passwords are measured in bytes as given: "  12345 " has 8 and passes,
  // though trimmed it would have 5. The NUL password is 9 bytes long and is given with its length,
  // since a plain C string would end at the NUL; its literal is split because "\056" would
  // otherwise be read as one octal escape.
  const Case kCases[] = {
      {"plain", "alice", "12345678", std::nullopt},
      {"64 Chinese characters", Repeat(kHan, 64), "12345678", std::nullopt},
      {"65 Chinese characters", Repeat(kHan, 65), "12345678", ErrBadUsername},
      {"blank name", " \t ", "12345678", ErrBadUsername},
      {"tab inside", "al\tice", "12345678", ErrBadUsername},
      {"DEL inside",
       "al\x7f"
       "ice",
       "12345678", ErrBadUsername},
      {"C1 control inside", "al\u0085ice", "12345678", ErrBadUsername},
      {"invalid bytes count one each", "\xff\xfe" + Repeat("a", 62), "12345678", std::nullopt},
      {"invalid bytes past 64", "\xff\xfe" + Repeat("a", 63), "12345678", ErrBadUsername},
      {"password of 7 bytes", "alice", "1234567", ErrWeakPassword},
      {"password of 72 bytes", "alice", Repeat("p", 72), std::nullopt},
      {"password of 73 bytes", "alice", Repeat("p", 73), ErrWeakPassword},
      {"password not trimmed", "alice", "  12345 ", std::nullopt},
      {"password with NUL", "alice",
       std::string("1234\0"
                   "5678",
                   9),
       ErrWeakPassword},
      {"name judged before password", "al\tice", "1", ErrBadUsername},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Without this, the account of an earlier accepted row would turn the later ones into
    // ErrAlreadyInitialized.
    fs::remove_all(Dir());
    auto store = Open();

    auto created = store->CreateOwner(c.username, c.password);

    if (c.want) {
      ASSERT_FALSE(created.has_value());
      EXPECT_TRUE(base::Is(created.error(), *c.want)) << created.error().Message();
      EXPECT_TRUE(store->NeedsSetup());
      EXPECT_FALSE(fs::exists(AccountPath()));
    } else {
      ASSERT_TRUE(created.has_value()) << created.error().Message();
      // Logs in with the name exactly as it was typed, so creation and login must treat it alike.
      EXPECT_TRUE(store->Login("k", c.username, c.password).has_value());
    }
  }
}

// Runs both ways of creating an account against a directory that has one; byte equality of the
// file at the end shows that none of the six calls rewrote it.
TEST_F(StoreTest, AnExistingAccountIsNeverReplaced) {
  auto store = OpenWithOwner();
  const std::string before = Slurp(AccountPath());
  struct Case {
    std::string name;
    std::string username;
    std::string password;
    base::Error want;
  };
  // The rules are checked before the account's existence.
  const Case kCases[] = {
      {"bad name", "b\tob", "12345678", ErrBadUsername},
      {"weak password", "bob", "1234567", ErrWeakPassword},
      {"valid", "bob", "12345678", ErrAlreadyInitialized},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);

    auto setup = store->Setup(c.username, c.password);
    auto owner = store->CreateOwner(c.username, c.password);

    ExpectRefused(setup, c.want);
    ExpectRefused(owner, c.want);
  }
  EXPECT_EQ(Slurp(AccountPath()), before);
}

TEST_F(StoreTest, SetupAdoptsAnAccountCreatedByAnotherProcess) {
  // Holds no account in memory, so the refusal below can only come from what is on disk.
  auto serving = Open();  // read the directory before any account existed
  auto other = Open();
  ASSERT_TRUE(other->CreateOwner("bob", "bobs password").has_value());
  const std::string written = Slurp(AccountPath());

  auto setup = serving->Setup("alice", kPassword);

  ExpectRefused(setup, ErrAlreadyInitialized);
  EXPECT_EQ(Slurp(AccountPath()), written);
  EXPECT_FALSE(serving->NeedsSetup());
  EXPECT_TRUE(serving->Login("k", "bob", "bobs password").has_value());
  // The refused setup must leave nothing of its own name or password behind in memory.
  EXPECT_FALSE(serving->Login("k", "alice", kPassword).has_value());
}

// The owner made beside a running store is seen at once by the session
// question and by login, with no setup attempt in between.
TEST_F(StoreTest, AnAccountWrittenMeanwhileIsSeenWithoutSetup) {
  // Key "k" collects two failures in this test, well under the limit of 8, so the later logins are
  // judged on their credentials.
  auto serving = Open();
  ASSERT_TRUE(serving->NeedsSetup());
  ExpectRefused(serving->Login("k", "bob", "bobs password"), ErrBadCredentials);
  // Damaged meanwhile: not adopted, and nothing else changes.
  fs::create_directories(Dir());
  Put(AccountPath(), "{not json");
  EXPECT_TRUE(serving->NeedsSetup());
  ExpectRefused(serving->Login("k", "bob", "bobs password"), ErrBadCredentials);
  // The damaged file has to go first: a new store would refuse to open on it.
  fs::remove(AccountPath());

  // The creating store is destroyed at the end of this statement, so the file alone carries the
  // account to `serving`.
  ASSERT_TRUE(Open()->CreateOwner("bob", "bobs password").has_value());

  EXPECT_FALSE(serving->NeedsSetup());
  EXPECT_TRUE(serving->Login("k", "bob", "bobs password").has_value());
  // Once adopted, the account is the store's own: a later change on disk is
  // not read again.
  Put(AccountPath(), "{not json");
  EXPECT_FALSE(serving->NeedsSetup());
  EXPECT_TRUE(serving->Login("k", "bob", "bobs password").has_value());
}

// Each racer has a store of its own, as separate processes would, so no shared mutex orders them;
// the file system must decide the winner.
TEST_F(StoreTest, RacingSetupsKeepExactlyOneOwner) {
  // A dearer cost keeps every racer hashing long after all of them looked
  // for the file, so the losers meet an existing admin.json at placement.
  constexpr int kRacers = 6;
  // bcrypt's work doubles with each step: 2^7 = 128 rounds of key setup against 2^4 = 16 at the
  // usual test cost, eight times the time.
  constexpr int kRacingCost = 7;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    fs::remove_all(Dir());
    std::vector<std::unique_ptr<Store>> stores;
    for (int i = 0; i < kRacers; ++i) stores.push_back(Open(kRacingCost));
    std::vector<std::optional<base::Result<std::string>>> results(kRacers);
    // Holds each thread until all six have arrived, so that starting the threads one after another
    // does not serialize the setups.
    std::latch start(kRacers);
    std::vector<std::thread> threads;
    for (int i = 0; i < kRacers; ++i) {
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        // Each thread writes its own element of a vector that is already full size, so no lock is
        // needed; the joins below make the results visible to this thread.
        results[i] = stores[i]->Setup("owner" + std::to_string(i), kPassword);
      });
    }
    for (std::thread& t : threads) t.join();

    int winner = -1;
    for (int i = 0; i < kRacers; ++i) {
      if (results[i]->has_value()) {
        EXPECT_EQ(winner, -1) << "two setups succeeded";
        winner = i;
      } else {
        EXPECT_TRUE(base::Is(results[i]->error(), ErrAlreadyInitialized))
            << results[i]->error().Message();
      }
    }
    // Fatal, because the expected owner name is derived from the winner's index.
    ASSERT_NE(winner, -1);
    const std::string owner = "owner" + std::to_string(winner);
    EXPECT_THAT(Slurp(AccountPath()), ::testing::StartsWith(R"({"username":")" + owner + "\""));
    // Every racer now knows the one owner, and no staging file is left.
    for (auto& store : stores) EXPECT_TRUE(store->Login("k", owner, kPassword).has_value());
    EXPECT_EQ(std::distance(fs::directory_iterator(Dir()), fs::directory_iterator()), 1);
  }
}

// The marker proves presence for a first setup only, so it must not outlive the creation of the
// owner.
TEST_F(StoreTest, SetupRemovesTheSetupMarker) {
  // The marker is written directly into the directory, which does not exist yet at this point.
  ASSERT_TRUE(base::MkdirAll(Dir(), 0700).has_value());
  Put(Dir() + "/admin-setup", "pending\n");
  auto store = Open();

  ASSERT_TRUE(store->Setup("alice", kPassword).has_value());

  EXPECT_FALSE(fs::exists(Dir() + "/admin-setup"));
}

TEST_F(StoreTest, LoginChecks) {
  auto store = OpenWithOwner();
  struct Case {
    std::string name;
    std::string username;
    std::string password;
    bool ok;
  };
  // Blanks are trimmed from names but never from passwords, and names are case-sensitive. The
  // over-long row is 13 + 60 = 73 bytes.
  const Case kCases[] = {
      {"exact", "alice", std::string(kPassword), true},
      {"name with blanks around it", " alice\n", std::string(kPassword), true},
      {"name in other case", "Alice", std::string(kPassword), false},
      {"wrong password", "alice", "wrong horse", false},
      {"wrong name", "bob", std::string(kPassword), false},
      {"empty password", "alice", "", false},
      {"password of 73 bytes", "alice", std::string(kPassword) + Repeat("x", 60), false},
      // Without the NUL rule bcrypt would see only "correct horse".
      {"password with NUL after the real one", "alice", std::string(kPassword) + '\0' + "tail",
       false},
      // Not `" " + std::string(...)`: at -O3 GCC 12 inlines that operator+
      // into a false -Wrestrict report (a memcpy "may overlap" of ~2^63 bytes).
      {"password with blanks", "alice", std::string(" ").append(kPassword), false},
  };
  // A fresh key per row keeps failures from adding up under one key. The seven failing rows still
  // count toward the account-wide limit of 32.
  int key = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);

    auto session = store->Login("key" + std::to_string(key++), c.username, c.password);

    if (c.ok) {
      ASSERT_TRUE(session.has_value()) << session.error().Message();
      EXPECT_TRUE(store->Valid(*session));
    } else {
      ExpectRefused(session, ErrBadCredentials);
    }
  }
}

TEST_F(StoreTest, NinthAttemptIsRateLimitedUntilTheOldestFailureAges) {
  auto store = OpenWithOwner();
  const std::string key = "192.0.2.7";
  // Failures at 0 s, 1 s, ..., 7 s; some never reach bcrypt.
  for (int i = 0; i < kMaxFailures; ++i) {
    // Alternates a wrong password with an empty one, so both kinds of refusal must be recorded for
    // the eighth failure to fill the limit.
    ExpectRefused(store->Login(key, "alice", i % 2 == 0 ? "wrong horse" : ""), ErrBadCredentials);
    clock_.Advance(seconds(1));
  }

  auto ninth = store->Login(key, "alice", kPassword);
  // The account as a whole has 8 failures of its 32, so a client with no failures of its own still
  // gets in.
  auto other_key = store->Login("192.0.2.8", "alice", kPassword);
  // The loop left the clock at 8 s, and 8 + 291 = 299. At 300 s the failure made at 0 s drops out
  // and leaves seven, one below the limit.
  clock_.Advance(seconds(291));  // 299 s after the first failure
  auto still_locked = store->Login(key, "alice", kPassword);
  clock_.Advance(seconds(1));  // the first failure is 300 s old: no longer counted
  auto freed = store->Login(key, "alice", kPassword);

  ExpectRefused(ninth, ErrRateLimited);
  EXPECT_TRUE(other_key.has_value());
  ExpectRefused(still_locked, ErrRateLimited);
  // Had the refused attempts counted, eight failures would still be young.
  EXPECT_TRUE(freed.has_value());
}

// Many addresses together get no more guesses than the account-wide limit:
// beyond it every client is refused, until the oldest failures age.
TEST_F(StoreTest, FailuresFromManyAddressesShareTheAccountLimit) {
  // i / 4 + 1 spreads the 32 failures over eight addresses, four each, so the per-client limit of
  // 8 plays no part.
  auto store = OpenWithOwner();
  for (int i = 0; i < kMaxAccountFailures; ++i) {
    SCOPED_TRACE(i);
    // Each address stays well below its own limit.
    ExpectRefused(store->Login("2001:db8::" + std::to_string(i / 4 + 1), "alice", "wrong horse"),
                  ErrBadCredentials);
  }

  // An address not seen before is refused before its password matters: a wrong one gets
  // ErrRateLimited here, not ErrBadCredentials.
  ExpectRefused(store->Login("2001:db8::ffff", "alice", "wrong horse"), ErrRateLimited);
  ExpectRefused(store->Login("192.0.2.99", "alice", kPassword), ErrRateLimited);
  // The clock stood still during the loop, so all failures share one instant and age out together
  // at exactly 300 s.
  clock_.Advance(kFailureWindow);
  EXPECT_TRUE(store->Login("192.0.2.99", "alice", kPassword).has_value());
}

// The check and the count are one step: a burst from one client gets
// exactly the per-client number of password checks.
TEST_F(StoreTest, ABurstFromOneClientGetsNoExtraAttempts) {
  auto store = OpenWithOwner();
  // Three times the per-client limit, yet only the eight attempts that reach the credential check
  // are recorded, so the account-wide limit stays out of it.
  constexpr int kBurst = 24;
  std::atomic<int> bad = 0, limited = 0;
  std::latch start(kBurst);
  std::vector<std::thread> clients;
  for (int i = 0; i < kBurst; ++i) {
    clients.emplace_back([&] {
      start.arrive_and_wait();
      auto got = store->Login("192.0.2.7", "alice", "wrong horse");
      if (!got && base::Is(got.error(), ErrBadCredentials)) ++bad;
      if (!got && base::Is(got.error(), ErrRateLimited)) ++limited;
    });
  }
  for (std::thread& t : clients) t.join();

  // 8 refused for their credentials and 24 - 8 = 16 by the limit. If the lock were released
  // between counting and recording, several threads could see the same low count and `bad` would
  // exceed 8.
  EXPECT_EQ(bad.load(), kMaxFailures);
  EXPECT_EQ(limited.load(), kBurst - kMaxFailures);
}

// Attempts against a store without an owner are recorded as well, so a client can be locked out
// before any account exists.
TEST_F(StoreTest, LoginBeforeSetupCountsAsFailure) {
  auto store = Open();
  for (int i = 0; i < kMaxFailures; ++i) {
    ASSERT_FALSE(store->Login("k", "alice", kPassword).has_value());
  }

  auto ninth = store->Login("k", "alice", kPassword);

  ExpectRefused(ninth, ErrRateLimited);
}

// Seven failures each for "a" and "b", then a success for "a". Counting all of them, the test
// makes 7 + 7 + 7 + 1 = 22 failures, below the account-wide 32 whether or not a success clears
// that list.
TEST_F(StoreTest, SuccessClearsTheFailuresOfItsKeyOnly) {
  auto store = OpenWithOwner();
  for (int i = 0; i < kMaxFailures - 1; ++i) {
    ASSERT_FALSE(store->Login("a", "alice", "wrong horse").has_value());
    ASSERT_FALSE(store->Login("b", "alice", "wrong horse").has_value());
  }

  ASSERT_TRUE(store->Login("a", "alice", kPassword).has_value());
  for (int i = 0; i < kMaxFailures - 1; ++i) {
    // This would also pass if "a" were locked out, since either refusal has no value; the
    // successful login after it proves that the count restarted.
    ASSERT_FALSE(store->Login("a", "alice", "wrong horse").has_value());
  }
  ASSERT_FALSE(store->Login("b", "alice", "wrong horse").has_value());

  EXPECT_TRUE(store->Login("a", "alice", kPassword).has_value());
  // The eighth failure of "b" locks it even for the right password, because the success of "a" did
  // not touch its list.
  ExpectRefused(store->Login("b", "alice", kPassword), ErrRateLimited);
}

TEST_F(StoreTest, SessionsLastTwelveHoursWithoutRenewal) {
  auto store = OpenWithOwner();
  auto session = store->Login("k", "alice", kPassword);
  ASSERT_TRUE(session.has_value());
  auto other = store->Login("k", "alice", kPassword);
  ASSERT_TRUE(other.has_value());
  // A second login from the same client opens a separate session and leaves the first one valid.
  EXPECT_NE(*session, *other);

  clock_.Advance(hours(11) + minutes(59));
  EXPECT_TRUE(store->Valid(*session));  // a use a minute before the end renews nothing
  // Exactly 12 hours after login: the end itself already counts as expired.
  clock_.Advance(minutes(1));
  EXPECT_FALSE(store->Valid(*session));
  clock_.Advance(-hours(1));  // removed, not merely expired
  EXPECT_FALSE(store->Valid(*session));
  // Equally old, but never asked about after its end, so nothing removed it; with the clock back
  // at 11 hours it is valid again.
  EXPECT_TRUE(store->Valid(*other));

  store->Logout(*other);
  store->Logout("no such session");
  EXPECT_FALSE(store->Valid(*other));
  EXPECT_FALSE(store->Valid(""));
}

TEST_F(StoreTest, OpenRefusesADamagedAccountFile) {
  // Shaped like a real hash, 7 + 22 + 31 = 60 characters. That is enough here, since opening a
  // store checks the form of the hash and no password.
  const std::string kHash = "$2b$04$abcdefghijklmnopqrstuuABCDEFGHIJKLMNOPQRSTUVWXYZ01234";
  struct Case {
    std::string name;
    std::string content;
    std::string want_prefix;  // empty: opens with an account
  };
  // Two kinds of failure: text that does not decode to an object with string values is reported as
  // damaged, with a detail after the colon; a proper object lacking a usable name or hash is
  // reported as incomplete. Unknown keys are accepted.
  const Case kCases[] = {
      {"not JSON", "{", "adminui: 管理员账号文件损坏: "},
      {"trailing data", R"({"username":"a","passwordHash":")" + kHash + R"("} x)",
       "adminui: 管理员账号文件损坏: "},
      {"not an object", "[]", "adminui: 管理员账号文件损坏: "},
      {"name of wrong type", R"({"username":1,"passwordHash":")" + kHash + R"("})",
       "adminui: 管理员账号文件损坏: "},
      {"empty", "", "adminui: 管理员账号文件损坏: "},
      {"hash not bcrypt", R"({"username":"a","passwordHash":"md5:abc"})",
       "adminui: 管理员账号文件不完整"},
      {"hash too short", R"({"username":"a","passwordHash":"$"})", "adminui: 管理员账号文件不完整"},
      {"blank name", R"({"username":"  ","passwordHash":")" + kHash + R"("})",
       "adminui: 管理员账号文件不完整"},
      {"no keys", "{}", "adminui: 管理员账号文件不完整"},
      {"other keys ignored", R"({"username":"a","passwordHash":")" + kHash + R"(","v":2})", ""},
  };
  ASSERT_TRUE(base::MkdirAll(Dir(), 0700).has_value());
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Put(AccountPath(), c.content);

    // Not the fixture's Open, which would record the expected refusals as test failures.
    auto store = Store::Open(Dir(), kTestCost, clock_);

    if (c.want_prefix.empty()) {
      ASSERT_TRUE(store.has_value()) << store.error().Message();
      EXPECT_FALSE((*store)->NeedsSetup());
    } else {
      ASSERT_FALSE(store.has_value());
      EXPECT_THAT(store.error().Message(), ::testing::StartsWith(c.want_prefix));
    }
  }
}

// An account file others may read or change is made the owner's alone when
// it is read, and the log says so; the account still opens.
TEST_F(StoreTest, ALooseAccountFileIsTightenedWithALogLine) {
  // The store is dropped at once; only the account file it wrote is needed.
  OpenWithOwner();
  // 0640 is loose for the group only and 0604 for others only, so either one alone must trigger
  // the tightening.
  for (mode_t loose : {0666, 0640, 0604}) {
    SCOPED_TRACE(loose);
    ASSERT_EQ(::chmod(AccountPath().c_str(), loose), 0);
    std::vector<std::string> lines;
    // Declared after `lines` and so destroyed before it: the callback's target outlives the
    // capture.
    base::LogCapture capture([&](std::string_view line) { lines.emplace_back(line); });

    auto store = Open();

    ASSERT_NE(store, nullptr);
    EXPECT_FALSE(store->NeedsSetup());
    EXPECT_EQ(Mode(AccountPath()), 0600u);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0], ::testing::StartsWith("adminui: 管理员账号文件权限过宽"));
    // The log names the mode as it was found, in octal, since the file itself no longer shows it.
    EXPECT_THAT(lines[0], ::testing::HasSubstr(fmt::format("{:04o}", loose)));
  }
  // The last round left the file at 0600, so this open has nothing to tighten and must stay
  // silent.
  std::vector<std::string> quiet;
  base::LogCapture capture([&](std::string_view line) { quiet.emplace_back(line); });
  Open();
  EXPECT_THAT(quiet, ::testing::IsEmpty());
}

// Only a missing file means that there is no account. Any other read failure has to stop the
// opening, or an existing owner could be taken for none and setup offered again.
TEST_F(StoreTest, OpenPassesOtherReadFailuresUp) {
  fs::create_directories(AccountPath());  // a directory where the file should be

  auto store = Store::Open(Dir(), kTestCost, clock_);

  ASSERT_FALSE(store.has_value());
  EXPECT_EQ(store.error().Message(), "read " + AccountPath() + ": is a directory");
}

TEST_F(StoreTest, OlderBcryptPrefixesVerify) {
  auto hash = internal::HashPassword(kPassword, kTestCost);
  ASSERT_TRUE(hash.has_value()) << hash.error().Message();
  // Guards the substr(4) below, which cuts off exactly this prefix and keeps cost, salt and
  // digest.
  ASSERT_TRUE(hash->starts_with("$2b$"));
  ASSERT_TRUE(base::MkdirAll(Dir(), 0700).has_value());
  for (std::string_view prefix : {"$2a$", "$2y$"}) {
    SCOPED_TRACE(prefix);
    // "$2b$04$..." becomes "$2a$04$..." or "$2y$04$...": the prefixes name variants that agree for
    // a short ASCII password, so the same digest must verify.
    const std::string other = std::string(prefix) + hash->substr(4);
    Put(AccountPath(), R"({"username":"alice","passwordHash":")" + other + R"("})");
    auto store = Open();

    EXPECT_TRUE(store->Login("k", "alice", kPassword).has_value());
    EXPECT_FALSE(store->Login("k", "alice", "wrong horse").has_value());
  }
}

TEST_F(StoreTest, ShellTokenIsMadeOnceAndKept) {
  const std::string path = Dir() + "/admin-shell";

  auto made = LoadOrCreateShellToken(Dir());
  ASSERT_TRUE(made.has_value()) << made.error().Message();
  // The function keeps nothing between the calls here that the test relies on; the equal token
  // below must match the file's content.
  auto again = LoadOrCreateShellToken(Dir());

  EXPECT_THAT(*made, MatchesRegex("[0-9a-f]{64}"));
  // The line feed belongs to the file only and is trimmed from the returned token.
  EXPECT_EQ(Slurp(path), *made + "\n");
  EXPECT_EQ(Mode(path), 0600);
  EXPECT_EQ(Mode(Dir()), 0700);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *made);

  Put(path, " \n\t");  // blank: replaced
  auto replaced = LoadOrCreateShellToken(Dir());
  ASSERT_TRUE(replaced.has_value());
  EXPECT_THAT(*replaced, MatchesRegex("[0-9a-f]{64}"));
  EXPECT_NE(*replaced, *made);

  Put(path, "  any text at all \n");  // any non-blank content is the token
  auto kept = LoadOrCreateShellToken(Dir());
  ASSERT_TRUE(kept.has_value());
  // Blanks are trimmed at the ends only, and the content is not held to the hex form of generated
  // tokens.
  EXPECT_EQ(*kept, "any text at all");
}

}  // namespace
}  // namespace korvalin::adminui
