/*
 * Pins down how the fake library access answers token lookups and pairing requests, so that other
 * tests can lean on it. The fixture starts with one unbound library, one bound to an account that
 * holds a grant, and pairing codes on a fake clock. Pairing tests change that state through Pair
 * and then read it back through the token lookups, Libraries and Grants. Switches that make reads
 * or writes fail show what a caller sees when storage does not answer.
 */
#include "internal/serve/library_access_fake.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/clock.h"

namespace korvalin::serve::fixtures {
namespace {

using std::chrono::minutes;

class FakeLibraryAccessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    access_.AddLibrary({.id = "free", .name = "Free"});
    // The blank entry between the two folders is deliberate: TokenLookups expects a scope of just
    // "/p/a" and "/p/b".
    access_.AddLibrary({.id = "bound",
                        .name = "Bound",
                        .folders = {"/p/a", "", "/p/b"},
                        .system_photos = true,
                        .backup_enabled = true,
                        .backup_inbox = "/p/inbox",
                        .backup_user = "bob",
                        .account_id = "bob-acct",
                        .account_name = "Bob"});
    access_.AddGrant({.library_id = "bound", .account_id = "bob-acct", .token = "bob-token"});
    // "gone" gets a code but is never added as a library, so a request for it passes the code
    // check and fails on the missing library instead.
    for (const char* id : {"free", "bound", "gone"}) {
      access_.IssuePairingCode(id, "CODE", clock_.Now() + minutes(10));
    }
  }

  // Declared before access_, which is constructed from it: members are initialised in declaration
  // order, so swapping the two would hand over a clock that does not exist yet.
  base::FakeClock clock_;
  FakeLibraryAccess access_{clock_};
};

TEST_F(FakeLibraryAccessTest, TokenLookups) {
  LibraryTokenScope scope = access_.ScopeForToken("bob-token");
  EXPECT_TRUE(scope.found);
  EXPECT_EQ(scope.library_id, "bound");
  EXPECT_EQ(scope.folders, (std::vector<std::string>{"/p/a", "/p/b"}));
  EXPECT_TRUE(scope.backup_enabled);
  EXPECT_EQ(scope.backup_inbox, "/p/inbox");
  EXPECT_EQ(scope.backup_user, "bob");
  LibraryGrant grant = access_.LibraryGrantForToken("bob-token");
  EXPECT_TRUE(grant.found);
  EXPECT_EQ(grant.library_id, "bound");
  EXPECT_EQ(grant.folders, scope.folders);
  EXPECT_TRUE(SystemPhotosForToken(access_, "bob-token"));

  // "bob-toke" and "bob-tokenx" are one character short of and one beyond the real token, so a
  // lookup by prefix would be caught.
  for (std::string_view token : {"", "bob-toke", "bob-tokenx", "nobody"}) {
    SCOPED_TRACE(token);
    EXPECT_FALSE(access_.ScopeForToken(token).found);
    EXPECT_FALSE(access_.LibraryGrantForToken(token).found);
    EXPECT_FALSE(SystemPhotosForToken(access_, token));
  }

  // A library bound to another account no longer honours the grant.
  access_.UpdateLibrary("bound", [](FakeLibrary& l) { l.account_id = "carol-acct"; });
  EXPECT_FALSE(access_.ScopeForToken("bob-token").found);
  EXPECT_FALSE(SystemPhotosForToken(access_, "bob-token"));
}

TEST_F(FakeLibraryAccessTest, ReadFailuresAreNotFound) {
  access_.FailReads(true);

  // Token lookups have no error to return, so a failed read looks the same as an unknown token;
  // PairStatus below reports it as an error.
  EXPECT_FALSE(access_.ScopeForToken("bob-token").found);
  EXPECT_FALSE(access_.LibraryGrantForToken("bob-token").found);
  EXPECT_FALSE(SystemPhotosForToken(access_, "bob-token"));
  EXPECT_FALSE(access_.PairStatus("free", "CODE", "alice").has_value());
}

// Without the Photos view the flag is always false.
class NoPhotosView : public LibraryAccess {
 public:
  // A grant is answered whatever the token, and the Photos flag must still come out false.
  LibraryGrant LibraryGrantForToken(std::string_view) override { return {"x", {}, true}; }
  LibraryTokenScope ScopeForToken(std::string_view) override { return {}; }
  base::Result<PairStatusAnswer> PairStatus(std::string_view, std::string_view,
                                            std::string_view) override {
    return PairStatusAnswer{};
  }
  PairAnswer Pair(std::string_view, std::string_view, std::string_view, std::string_view) override {
    return {};
  }
};

TEST(SystemPhotosViewTest, AbsentViewMeansFalse) {
  NoPhotosView access;
  EXPECT_FALSE(SystemPhotosForToken(access, "any"));
}

TEST_F(FakeLibraryAccessTest, PairStatusResultsAndErrors) {
  // Binds "alice" to a library of her own, which the "account bound elsewhere" and "taken wins
  // over elsewhere" cases need.
  access_.AddLibrary({.id = "alice-lib", .name = "Alice's", .account_id = "alice"});
  access_.IssuePairingCode("free", "OLD", clock_.Now() + minutes(1));
  // Lands exactly on the expiry of "OLD", which must already count as expired, while "CODE" has 9
  // of its 10 minutes left.
  clock_.Advance(minutes(1));
  struct Case {
    std::string name;
    std::string library;
    std::string code;
    std::string account;
    std::string want_result;  // empty: an error
    std::string want_library_name;
    // Whose name is expected depends on the result: libraryTaken gives the account holding the
    // library ("Bob"), accountBoundElsewhere the library holding the account ("Alice's").
    std::string want_conflict;
    std::string want_error;
  };
  const Case kCases[] = {
      {"free library, free account", "free", "CODE", "dave", "available", "Free", "", ""},
      {"bound to this account", "bound", "CODE", " bob-acct ", "alreadyBound", "Bound", "", ""},
      {"bound to another", "bound", "CODE", "dave", "libraryTaken", "Bound", "Bob", ""},
      {"account bound elsewhere", "free", "CODE", "alice", "accountBoundElsewhere", "", "Alice's",
       ""},
      {"taken wins over elsewhere", "bound", "CODE", "alice", "libraryTaken", "Bound", "Bob", ""},
      {"blank account", "free", "CODE", "  ", "", "", "", "adminui: bad account"},
      {"account of 129 characters", "free", "CODE", std::string(129, 'a'), "", "", "",
       "adminui: bad account"},
      {"account of 128 runes", "free", "CODE", "", "available", "Free", "", ""},
      {"control character", "free", "CODE", "da\x7fve", "", "", "", "adminui: bad account"},
      {"expired code", "free", "OLD", "dave", "", "", "", "adminui: pairing code invalid"},
      {"code of another library", "alice-lib", "CODE", "dave", "", "", "",
       "adminui: pairing code invalid"},
      {"library gone", "gone", "CODE", "dave", "", "", "", "adminui: library not found"},
  };
  // Taken by value because the table is const and one case has its account filled in below.
  for (Case c : kCases) {
    SCOPED_TRACE(c.name);
    if (c.name == "account of 128 runes") {
      c.account.clear();
      // "é" takes two bytes in UTF-8, so this account has 128 characters but 256 bytes. It must
      // pass where 129 plain letters fail, which shows that the limit counts characters.
      for (int i = 0; i < 128; ++i) c.account += "é";
    }

    auto got = access_.PairStatus(c.library, c.code, c.account);

    if (!c.want_error.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Message(), c.want_error);
      continue;
    }
    // Must be an ASSERT, since the lines below dereference `got`; the streamed error is evaluated
    // only when the check fails.
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(got->result, c.want_result);
    EXPECT_EQ(got->library_name, c.want_library_name);
    EXPECT_EQ(got->conflict_name, c.want_conflict);
  }
}

TEST_F(FakeLibraryAccessTest, PairIssuesAndReusesTokens) {
  // The blanks around both values must be trimmed before storing: the name reads back as "Alice",
  // and the later call with plain "alice" meets the same binding.
  PairAnswer fresh = access_.Pair("free", "CODE", " alice ", " Alice ");
  ASSERT_FALSE(fresh.error.has_value()) << fresh.error->Message();
  EXPECT_EQ(fresh.result, "available");
  EXPECT_EQ(fresh.library_name, "Free");
  EXPECT_THAT(fresh.token, ::testing::MatchesRegex("[0-9a-f]{64}"));
  EXPECT_EQ(access_.ScopeForToken(fresh.token).library_id, "free");
  // Index 0 is "free", the first library that SetUp adds.
  EXPECT_EQ(access_.Libraries()[0].account_name, "Alice");

  // Paired again: the same token, nothing rewritten.
  access_.FailWrites(true);
  // With writes failing, this call can succeed only by finding the existing binding and handing
  // back its token.
  PairAnswer again = access_.Pair("free", "CODE", "alice", "");
  EXPECT_FALSE(again.error.has_value());
  EXPECT_EQ(again.result, "alreadyBound");
  EXPECT_EQ(again.token, fresh.token);
}

TEST_F(FakeLibraryAccessTest, PairRefusesATakenLibrary) {
  PairAnswer got = access_.Pair("bound", "CODE", "alice", "");

  ASSERT_TRUE(got.error.has_value());
  EXPECT_EQ(got.error->Message(), "adminui: pair rejected");
  // A refusal carries both an error and a result, so a caller can tell why it was refused; the
  // token stays empty and the holder's grant keeps working.
  EXPECT_EQ(got.result, "libraryTaken");
  EXPECT_EQ(got.library_name, "Bound");
  EXPECT_EQ(got.token, "");
  EXPECT_TRUE(access_.ScopeForToken("bob-token").found);
}

TEST_F(FakeLibraryAccessTest, PairMovesAnAccountBoundElsewhere) {
  PairAnswer got = access_.Pair("free", "CODE", "bob-acct", "");

  ASSERT_FALSE(got.error.has_value());
  EXPECT_EQ(got.result, "accountBoundElsewhere");
  // Pair names the library asked for, whereas PairStatus leaves that name empty for the same
  // result.
  EXPECT_EQ(got.library_name, "Free");
  EXPECT_FALSE(access_.ScopeForToken("bob-token").found);
  EXPECT_EQ(access_.ScopeForToken(got.token).library_id, "free");
  for (const FakeLibrary& l : access_.Libraries()) {
    if (l.id == "bound") {
      EXPECT_EQ(l.account_id, "");
    }
  }
  // One grant before and one after: the old one must be replaced, not joined by a second. The size
  // is asserted first because the next line indexes the list.
  ASSERT_EQ(access_.Grants().size(), 1u);
  EXPECT_EQ(access_.Grants()[0].library_id, "free");
}

TEST_F(FakeLibraryAccessTest, PairFailuresChangeNothing) {
  // The account is valid here, so the 65-character name alone causes the refusal.
  PairAnswer long_name = access_.Pair("free", "CODE", "alice", std::string(65, 'n'));
  EXPECT_EQ(long_name.error->Message(), "adminui: bad account");

  access_.FailWrites(true);
  PairAnswer failed = access_.Pair("free", "CODE", "alice", "");

  ASSERT_TRUE(failed.error.has_value());
  EXPECT_EQ(failed.token, "");
  // Unlike a refusal for a taken library, a failed write leaves the result empty too.
  EXPECT_EQ(failed.result, "");
  // The one grant left is the "bob-acct" grant from SetUp; a half-done pairing would show up as a
  // second grant or as an account on "free".
  EXPECT_EQ(access_.Grants().size(), 1u);
  EXPECT_EQ(access_.Libraries()[0].account_id, "");
}

}  // namespace
}  // namespace korvalin::serve::fixtures
