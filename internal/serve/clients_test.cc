/*
 * Drives the client registry on two levels, with a fake clock in place of real time. The first
 * tests call Touch and List on a registry of their own and pin down trimming, cutting,
 * replacement, ageing and eviction. The later ones send requests through a test server's handler
 * and read the phones back from /v1/clients, so they also cover which requests get recorded and
 * what each token may see. Time moves when a test advances the clock, which makes the age limits
 * exact to the second.
 */
#include "internal/serve/clients.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/clock.h"
#include "internal/httpx/httpx.h"
#include "internal/serve/library_access_fake.h"
#include "internal/serve/serve_testing.h"
#include "internal/serve/server_internal.h"

namespace korvalin::serve {
namespace {

using fixtures::MakeRequest;
using fixtures::ServiceBearer;
using std::chrono::hours;
using std::chrono::seconds;

// Equal to kClientWindow but written out, so a change to that constant does not move the registry
// tests' boundaries.
constexpr auto kWindow = seconds(600);

// Takes both times from one clock, so Advance ages an entry while its published wall time stays in
// step.
ClientStamp Stamp(const base::FakeClock& clock) { return {clock.Now(), clock.Steady()}; }

// Keeps the order List returned, so ElementsAre on the result checks the sorting as well as the
// membership.
std::vector<std::string> IDs(const std::vector<ClientPeer>& peers) {
  std::vector<std::string> ids;
  for (const ClientPeer& p : peers) ids.push_back(p.id);
  return ids;
}

TEST(ClientRegistryTest, NormalisesWhatPhonesSend) {
  base::FakeClock clock;
  ClientRegistry registry;
  const std::string long_name(200, 'n');
  // 127 ASCII bytes, then a two-byte character cut after its first byte.
  const std::string split_name = std::string(127, 'a') + "é";

  // The blank id trims to nothing and Touch returns before storing, which is why four calls leave
  // three entries.
  registry.Touch("  ", "blank", "ios", "192.0.2.1:1", "", Stamp(clock));
  registry.Touch(" phone-1 ", "  ", " iOS ", "192.0.2.1:1234", " lib-1 ", Stamp(clock));
  // "iPadOS" lower-cases cleanly but is neither of the two accepted words, so the platform ends up
  // empty.
  registry.Touch(std::string(200, 'i'), long_name, "iPadOS", "[2001:db8::1]:443", "", Stamp(clock));
  // The name is 129 bytes, one over the limit. "::1" has a colon left of its last one, so it does
  // not split as host and port and is kept whole.
  registry.Touch("phone-3", split_name, "ANDROİD", "::1", "", Stamp(clock));

  std::vector<ClientPeer> peers = registry.List(clock.Steady(), kWindow);
  ASSERT_EQ(peers.size(), 3u);
  // All three entries carry the same stamp; ordering by id fixes the indexes used below: the run
  // of "i", then "phone-1", then "phone-3".
  std::sort(peers.begin(), peers.end(), [](auto& a, auto& b) { return a.id < b.id; });
  const ClientPeer& long_one = peers[0];
  EXPECT_EQ(long_one.id, std::string(128, 'i'));
  EXPECT_EQ(long_one.name, std::string(128, 'n'));
  EXPECT_EQ(long_one.platform, "");
  EXPECT_EQ(long_one.remote_addr, "2001:db8::1");
  const ClientPeer& first = peers[1];
  EXPECT_EQ(first.id, "phone-1");
  EXPECT_EQ(first.name, "手机");
  EXPECT_EQ(first.platform, "ios");
  EXPECT_EQ(first.remote_addr, "192.0.2.1");
  EXPECT_EQ(first.library_id, "lib-1");
  const ClientPeer& split = peers[2];
  // Cut at the byte: the first byte of "é" stays.
  EXPECT_EQ(split.name, std::string(127, 'a') + "\xc3");
  EXPECT_EQ(split.platform, "android");
  EXPECT_EQ(split.remote_addr, "::1");
}

// A phone seen again is what its latest request said, field by field, even
// where that is shorter or empty; the id, spelled with other blanks, is one.
TEST(ClientRegistryTest, ALaterRequestReplacesEveryField) {
  base::FakeClock clock;
  ClientRegistry registry;
  registry.Touch("phone-1", std::string(200, 'n'), "android", "[2001:db8::1]:443", "lib-1",
                 Stamp(clock));
  // Without this step both stamps would be equal, and the last_seen checks could not tell the
  // second request from the first.
  clock.Advance(seconds(5));
  registry.Touch(" phone-1", "Pixel", "", "192.0.2.7:9", "", Stamp(clock));

  std::vector<ClientPeer> peers = registry.List(clock.Steady(), kWindow);
  ASSERT_EQ(peers.size(), 1u);
  EXPECT_EQ(peers[0].id, "phone-1");
  EXPECT_EQ(peers[0].name, "Pixel");
  EXPECT_EQ(peers[0].platform, "");
  EXPECT_EQ(peers[0].remote_addr, "192.0.2.7");
  EXPECT_EQ(peers[0].library_id, "");
  EXPECT_EQ(peers[0].last_seen.wall, clock.Now());
  EXPECT_EQ(peers[0].last_seen.mono, clock.Steady());
}

TEST(ClientRegistryTest, PlatformsAndAddresses) {
  // "ipados" and "android tv" are plain ASCII and fail at the final comparison; "\xff" is rejected
  // earlier, while the text is being decoded.
  const std::pair<std::string_view, std::string_view> kPlatforms[] = {
      {"ios", "ios"}, {"IOS", "ios"}, {" Android\n", "android"},
      {"İOS", "ios"}, {"ipados", ""}, {"android tv", ""},
      {"", ""},       {"\xff", ""},
  };
  for (const auto& [in, want] : kPlatforms) {
    SCOPED_TRACE(in);
    EXPECT_EQ(NormalizePlatform(in), want);
  }
  // A bracketed host splits only if the last colon directly follows the first "]". In "[::1]" the
  // last colon is inside the brackets, and in "[::1]x:80" an "x" stands between, so both come back
  // unsplit.
  const std::pair<std::string_view, std::string_view> kAddresses[] = {
      {"192.0.2.1:1234", "192.0.2.1"},
      {"[::1]:5000", "::1"},
      {"[fe80::1%eth0]:80", "fe80::1%eth0"},
      {"host:", "host"},
      {"::1", "::1"},                // too many colons: kept
      {" 192.0.2.1 ", "192.0.2.1"},  // no port: trimmed
      {"[::1]", "[::1]"},
      {"[::1]x:80", "[::1]x:80"},
  };
  for (const auto& [in, want] : kAddresses) {
    SCOPED_TRACE(in);
    EXPECT_EQ(StripPort(in), want);
  }
}

TEST(ClientRegistryTest, ListingWindowIsInclusiveAndPrunesForGood) {
  base::FakeClock clock;
  ClientRegistry registry;
  registry.Touch("old", "", "", "", "", Stamp(clock));
  clock.Advance(seconds(1));
  registry.Touch("new", "", "", "", "", Stamp(clock));

  // "old" is now exactly 600 seconds old and "new" 599. Pruning drops ages greater than the
  // window, so both stay, newest first.
  clock.Advance(seconds(599));
  EXPECT_THAT(IDs(registry.List(clock.Steady(), kWindow)), ::testing::ElementsAre("new", "old"));

  // At 601 seconds "old" goes, while "new" sits on the boundary at 600. The 1000-hour listing that
  // follows would have room for "old", so its absence shows that the earlier call erased it.
  clock.Advance(seconds(1));
  EXPECT_THAT(IDs(registry.List(clock.Steady(), kWindow)), ::testing::ElementsAre("new"));
  EXPECT_THAT(IDs(registry.List(clock.Steady(), hours(1000))), ::testing::ElementsAre("new"));
}

TEST(ClientRegistryTest, AWallClockResetDoesNotAgeEntries) {
  base::FakeClock clock;
  ClientRegistry registry;
  registry.Touch("phone", "", "", "", "", Stamp(clock));

  // Moves the wall time alone. Ages come from the steady time, so the entry is still zero seconds
  // old.
  clock.Set(clock.Now() + hours(48));

  EXPECT_EQ(registry.List(clock.Steady(), kWindow).size(), 1u);
}

TEST(ClientRegistryTest, RecordingSweepsDayOldEntriesPastSixtyFour) {
  base::FakeClock clock;
  ClientRegistry registry;
  registry.Touch("stale", "", "", "", "", Stamp(clock));
  clock.Advance(hours(25));
  // With "stale" this makes 64 entries. List prunes too, so the 1000-hour window keeps it from
  // removing the 25-hour-old entry itself.
  for (int i = 0; i < 63; ++i) registry.Touch(fmt::format("p{}", i), "", "", "", "", Stamp(clock));
  EXPECT_EQ(registry.List(clock.Steady(), hours(1000)).size(), 64u);  // 64 held: no sweep

  // The 65th entry crosses the threshold and the sweep drops "stale", older than 24 hours, leaving
  // 64.
  registry.Touch("p63", "", "", "", "", Stamp(clock));

  std::vector<ClientPeer> peers = registry.List(clock.Steady(), hours(1000));
  EXPECT_EQ(peers.size(), 64u);
  EXPECT_THAT(IDs(peers), ::testing::Not(::testing::Contains("stale")));
}

TEST(ClientRegistryTest, HoldsAtMost1024LeastRecentlySeenGoFirst) {
  base::FakeClock clock;
  ClientRegistry registry;
  // The millisecond steps give each phone its own stamp. With equal stamps the evicted one would
  // depend on the map's iteration order.
  for (size_t i = 0; i < ClientRegistry::kMaxEntries; ++i) {
    registry.Touch(fmt::format("p{}", i), "", "", "", "", Stamp(clock));
    clock.Advance(std::chrono::milliseconds(1));
  }
  registry.Touch("p0", "", "", "", "", Stamp(clock));  // p1 is now the least recent
  clock.Advance(std::chrono::milliseconds(1));

  // Makes 1025 entries, so one is evicted. Just over a second has passed, so neither the day-old
  // sweep nor the listing window can account for the loss of p1.
  registry.Touch("newcomer", "", "", "", "", Stamp(clock));

  std::vector<std::string> ids = IDs(registry.List(clock.Steady(), kWindow));
  EXPECT_EQ(ids.size(), ClientRegistry::kMaxEntries);
  EXPECT_EQ(ids.front(), "newcomer");
  EXPECT_THAT(ids, ::testing::Contains("p0"));
  EXPECT_THAT(ids, ::testing::Not(::testing::Contains("p1")));
}

constexpr std::string_view kLibraryToken = "library-token-1";
constexpr std::string_view kOtherLibraryToken = "library-token-2";

// Runs a server with two libraries, each reached by its own token, beside the service token. The
// server is given a pointer to clock_, which is declared first and therefore destroyed last.
class ClientsEndpointTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = fixtures::NewTestServer(fixtures::TestOptions(fixtures::MakeTempDir(), &clock_));
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs with a null server.
    ASSERT_NE(server_, nullptr);
    auto access = std::make_shared<fixtures::FakeLibraryAccess>(clock_);
    access->AddLibrary({.id = "lib-1", .account_id = "a1"});
    access->AddLibrary({.id = "lib-2", .account_id = "a2"});
    access->AddGrant(
        {.library_id = "lib-1", .account_id = "a1", .token = std::string(kLibraryToken)});
    access->AddGrant(
        {.library_id = "lib-2", .account_id = "a2", .token = std::string(kOtherLibraryToken)});
    server_->SetLibraryAccess(access);
    handler_ = server_->ApiHandler();
  }

  // Empty arguments send no client header, so a call can be made without naming a phone.
  httpx::RecordedResponse Do(std::string_view method, std::string_view path, std::string_view token,
                             std::string_view client_id = {}, std::string_view name = {},
                             std::string_view platform = {}) {
    httpx::Request r =
        MakeRequest(method, path, token.empty() ? "" : "Bearer " + std::string(token));
    if (!client_id.empty()) r.Headers().Set("X-Korvalin-Client-Id", client_id);
    if (!name.empty()) r.Headers().Set("X-Korvalin-Client-Name", name);
    if (!platform.empty()) r.Headers().Set("X-Korvalin-Client-Platform", platform);
    return httpx::Record(handler_, r);
  }

  // Sends no client id, so reading the list adds no entry to it.
  std::string ListAsService() {
    return Do("GET", "/v1/clients", std::string(fixtures::kServiceToken)).body;
  }

  base::FakeClock clock_;
  std::unique_ptr<ServerImpl> server_;
  httpx::Handler handler_;
};

// Compares the whole body: the newest phone comes first, an empty platform or library id is left
// out, and the cut "é" and the angle brackets appear as JSON escapes. The five-second step shows
// in lastSeenAt.
TEST_F(ClientsEndpointTest, AnswerBytes) {
  Do("GET", "/v1/health", fixtures::kServiceToken, "phone-1", "Pixel <8>", "Android");
  clock_.Advance(seconds(5));
  Do("GET", "/v1/health", kLibraryToken, "phone-2", std::string(127, 'a') + "é", "");

  httpx::RecordedResponse got = Do("GET", "/v1/clients", fixtures::kServiceToken);

  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.header.Get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(got.body,
            R"({"clients":[{"id":"phone-2","name":")" + std::string(127, 'a') +
                R"(\ufffd","remoteAddr":"192.0.2.1","libraryId":"lib-1","lastSeenAt":1700000005},)"
                R"({"id":"phone-1","name":"Pixel \u003c8\u003e","platform":"android",)"
                R"("remoteAddr":"192.0.2.1","lastSeenAt":1700000000}]})"
                "\n");
}

TEST_F(ClientsEndpointTest, OnlyRequestsThatGotThroughAreRecorded) {
  Do("GET", "/v1/health", "", "no-credential");
  Do("GET", "/v1/health", "wrong-token", "wrong-token");
  Do("POST", "/v1/health", fixtures::kServiceToken, "refused-method");
  // Pairing needs no credential and has no handler here: its 404 is not recorded.
  Do("POST", "/v1/pair", "", "pairing");

  EXPECT_EQ(ListAsService(), "{\"clients\":[]}\n");

  // A pairing that answers 200 is recorded.
  httpx::Handler pairing = server_->Guard(server_->TrackClients(
      [](httpx::ResponseWriter& w, httpx::Request&) { (void)w.Write("{}"); }));
  // Carries no credential, yet passes Guard on the pairing path.
  httpx::Request r = MakeRequest("POST", "/v1/pair");
  r.Headers().Set("X-Korvalin-Client-Id", "paired");
  httpx::Record(pairing, r);
  EXPECT_THAT(ListAsService(), ::testing::HasSubstr(R"("id":"paired")"));
}

TEST_F(ClientsEndpointTest, LibraryTokenSeesOnlyItsOwnEntry) {
  const std::string long_id(200, 'x');
  Do("GET", "/v1/health", fixtures::kServiceToken, "service-phone");
  Do("GET", "/v1/health", kLibraryToken, "mine");
  Do("GET", "/v1/health", kOtherLibraryToken, "theirs");
  Do("GET", "/v1/health", kLibraryToken, long_id);
  // Without a client id a library token gets an empty list, although two phones of its library are
  // recorded.
  EXPECT_EQ(Do("GET", "/v1/clients", kLibraryToken).body, "{\"clients\":[]}\n");
  std::string own = Do("GET", "/v1/clients", kLibraryToken, "mine").body;
  EXPECT_THAT(own, ::testing::StartsWith(R"({"clients":[{"id":"mine",)"));
  EXPECT_THAT(own, ::testing::EndsWith("}]}\n"));
  EXPECT_THAT(own, ::testing::Not(::testing::HasSubstr("theirs")));
  EXPECT_THAT(own, ::testing::Not(::testing::HasSubstr("service-phone")));
  // An id cut to 128 bytes still finds its own entry.
  EXPECT_THAT(Do("GET", "/v1/clients", kLibraryToken, long_id).body,
              ::testing::HasSubstr(R"("id":")" + std::string(128, 'x') + "\""));
  // The service token sees every phone.
  std::string all = ListAsService();
  for (std::string_view id : {"service-phone", "mine", "theirs"}) {
    EXPECT_THAT(all, ::testing::HasSubstr(fmt::format(R"("id":"{}")", id)));
  }
}

TEST_F(ClientsEndpointTest, PhonesSilentForTenMinutesDropOut) {
  Do("GET", "/v1/health", fixtures::kServiceToken, "phone-1");
  // An age of exactly 600 seconds still counts; one more second drops the phone.
  clock_.Advance(seconds(600));
  EXPECT_THAT(ListAsService(), ::testing::HasSubstr("phone-1"));

  clock_.Advance(seconds(1));

  EXPECT_EQ(ListAsService(), "{\"clients\":[]}\n");
}

}  // namespace
}  // namespace korvalin::serve
