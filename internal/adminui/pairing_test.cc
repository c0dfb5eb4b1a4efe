// Pairing through the console: the pair-code route with its QR code, the
// answers the LAN server gets through serve::LibraryAccess, unbinding, and
// the pairing and grant files.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "internal/adminui/handler_testing.h"
#include "internal/base/file.h"
#include "internal/base/process.h"
#include "internal/lanaddr/lanaddr_testing.h"
#include "internal/serve/library_access.h"
#include "internal/serve/scope.h"

namespace korvalin::adminui {
namespace {

using namespace fixtures;
namespace fs = std::filesystem;
using std::chrono::seconds;
using ::testing::MatchesRegex;

// Set as HandlerOptions::fingerprint by the QR test and expected character for character as
// tlsFingerprint in the payload, so it must need no JSON escaping.
constexpr std::string_view kFingerprint =
    "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

// Decodes one unbroken base64 text; malformed input gives an empty string, which the callers' size
// and scan checks then catch. Four characters become three bytes: "TQ==" decodes to three bytes,
// two of them padding, and comes back as the single byte "M".
std::string DecodeBase64(std::string_view text) {
  std::string out(text.size() / 4 * 3, '\0');
  // The output buffer must already hold three bytes per group of four, since EVP_DecodeBlock
  // writes straight into it and takes no output size.
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  // A negative count means invalid input. It has to be caught before the cast below, which would
  // turn -1 into a huge size.
  if (n < 0) return {};
  out.resize(static_cast<size_t>(n));
  // EVP_DecodeBlock keeps the padding's zero bytes.
  const size_t padding = text.ends_with("==") ? 2 : text.ends_with('=') ? 1 : 0;
  // Cannot wrap below zero: a text that decoded and ends in "=" has at least one full group, hence
  // three bytes or more.
  out.resize(out.size() - padding);
  return out;
}

// Reads four bytes, most significant first, as PNG stores its integers: 00 00 01 00 gives 256. The
// caller must make sure that at + 3 is inside `bytes`. Going through uint8_t first keeps a byte of
// 0x80 or more from being sign-extended into the higher bits.
uint32_t BigEndian32(std::string_view bytes, size_t at) {
  return uint32_t(uint8_t(bytes[at])) << 24 | uint32_t(uint8_t(bytes[at + 1])) << 16 |
         uint32_t(uint8_t(bytes[at + 2])) << 8 | uint32_t(uint8_t(bytes[at + 3]));
}

// Tells whether a file was replaced between two looks: a new file renamed over the old one brings
// its own inode. A path that cannot be read gives 0, so two failed looks would compare equal.
ino_t Inode(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Permission bits only; the mask drops the file type, so a regular file's 0100600 becomes 0600. A
// missing file gives 0 and thus fails a comparison with 0600.
mode_t Mode(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Sets TZ for one test and puts it back after.
class ScopedTimeZone {
 public:
  // The environment belongs to the whole process, so the change reaches all code that asks for
  // local time while the object lives. tzset makes the C library take up the new value at once.
  // Objects may be nested, as each one restores what it found.
  explicit ScopedTimeZone(const char* tz) {
    // Copied into a string, because the pointer from getenv may dangle once setenv has changed the
    // variable.
    if (const char* old = ::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  // An unset TZ and an empty one mean different things to the C library, so a variable that was
  // absent is removed again rather than set to "".
  ~ScopedTimeZone() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  // Empty when TZ was not set at all.
  std::optional<std::string> old_;
};

// Tests drive the console from two sides: HTTP requests through Companion and PairCode, as the
// page makes them, and direct calls through Access(), as the LAN server makes them. Consoles that
// a test builds itself with NewHandler work on the same files in tmp_, which is how a library
// created on one is known to another.
class PairingTest : public ConsoleTest {
 protected:
  // The base class goes first, since the lines after it already use library_. Folders saved by
  // these tests lie under "/photos", and the device id comes back as deviceName in the QR payload.
  void SetUp() override {
    ConsoleTest::SetUp();
    library_->allowed = {"/photos"};
    library_->overview.device_id = "nas-studio";
  }

  // Creates a library through the fixture's own console and returns its id, or "" if the answer
  // has none. The check is an EXPECT because gtest's ASSERT macros cannot be used in a function
  // that returns a value.
  std::string Create(std::string_view name) {
    RecordedResponse got = Companion("/admin/api/libraries", nlohmann::json{{"name", name}}.dump());
    EXPECT_EQ(got.status, 200) << got.body;
    return nlohmann::json::parse(got.body).value("id", "");
  }

  // The pair-code answer for `id`, asked as the page at `host` asks.
  RecordedResponse PairCode(const std::string& id, bool rotate = false,
                            std::string host = "192.168.1.20:8765",
                            const std::shared_ptr<Handler>& handler = nullptr) {
    // The same `host` goes into the body and the Host header, as it would from a page opened at
    // that address. Tests that need the two to differ build the request themselves.
    return Do(
        {.method = "POST",
         .path = "/admin/api/libraries/pair-code",
         .body = nlohmann::json{{"id", id}, {"host", host}, {"rotate", rotate}}.dump(),
         .headers = {{"X-Korvalin-Admin", "1"}, {"X-Korvalin-Shell", ShellToken()}, {"Host", host}},
         .peer = std::string(kLoopbackPeer)},
        handler);
  }

  // The pairing code inside the QR payload of a pair-code answer.
  static std::string CodeOf(const RecordedResponse& got) {
    // The payload is JSON kept as a string inside the JSON answer, so it takes two parses. Both
    // run with exceptions off: a body that isn't JSON, or an answer without a payload, ends in ""
    // instead of a throw, and the caller's comparison reports it.
    auto answer = nlohmann::json::parse(got.body, nullptr, false);
    if (!answer.is_object()) return "";
    auto payload = nlohmann::json::parse(answer.value("payload", ""), nullptr, false);
    return payload.is_object() ? payload.value("pairingCode", "") : "";
  }

  // Returns the library's live code, which is not necessarily a new one: without `rotate`, a code
  // that is neither spent nor expired is handed out again.
  std::string IssueCode(const std::string& id, bool rotate = false) {
    RecordedResponse got = PairCode(id, rotate);
    EXPECT_EQ(got.status, 200) << got.body;
    return CodeOf(got);
  }

  // Stands in "<missing>" for a file that cannot be read, so that tests can check with a plain
  // comparison that a refused call created no file.
  std::string File(std::string_view name) const {
    return base::ReadFile(tmp_.File(std::string(name))).value_or("<missing>");
  }

  // `rest` is raw JSON, the further members of the object without braces, and nothing is escaped.
  // A save replaces the settings as a whole: leaving out backupEnabled switches backup off, as
  // TokenScopeFollowsTheLibrary shows. A failed ASSERT here leaves only this helper, not the
  // calling test.
  void SaveFolders(const std::string& id, std::string_view name, std::string_view rest) {
    RecordedResponse got = Companion("/admin/api/libraries/save",
                                     R"({"id":")" + id + R"(","name":")" + std::string(name) +
                                         R"(",)" + std::string(rest) + "}");
    ASSERT_EQ(got.status, 200) << got.body;
  }

  // The fixture's console seen through the interface the LAN server uses. Consoles made with
  // NewHandler inside a test are not reached through it.
  serve::LibraryAccess& Access() { return *handler_; }
};

// What zbarimg reads from the answer's image.
std::string ScanQR(const ScopedTempDir& dir, std::string_view png) {
  // The scanner reads from a file, so the image is stored beside the console's files first. With
  // --raw it prints the bare content and a line feed, which is why callers compare with payload +
  // "\n".
  const std::string path = dir.File("qr.png");
  EXPECT_TRUE(base::WriteFileAtomic(path, png).has_value());
  auto run = base::RunProcess({.argv = {"zbarimg", "--raw", "-q", path}});
  EXPECT_TRUE(run.has_value()) << "zbarimg (package zbar-tools) is needed: "
                               << run.error().Message();
  // The EXPECT above records a failure but goes on, so this return keeps the lines below from
  // reading a result that isn't there.
  if (!run) return {};
  EXPECT_TRUE(run->Ok()) << run->err;
  return run->out;
}

// Checks the whole answer for a console that knows both its fingerprint and its device name, then
// the image on its own: first as a PNG of the right size, then by scanning it back to the payload.
TEST_F(PairingTest, PairCodeAnswerAndQRCode) {
  auto console = NewHandler([&] {
    HandlerOptions o = Options(/*tls=*/true);
    o.fingerprint = std::string(kFingerprint);
    return o;
  }());
  const std::string id = Create("Family");

  // The library was created on the fixture's console but is asked for at another one, which finds
  // it in the shared files.
  RecordedResponse got = PairCode(id, false, "192.168.1.20:8765", console);

  ASSERT_EQ(got.status, 200) << got.body;
  const std::string code = CodeOf(got);
  EXPECT_THAT(code, MatchesRegex("[0-9a-f]{32}"));
  // The payload is compared as text, so the order of its members counts here. The code is random
  // and has to be taken from the answer itself; its form was checked just before.
  const std::string payload = R"({"host":"192.168.1.20","port":8765,"libraryId":")" + id +
                              R"(","pairingCode":")" + code + R"(","tlsFingerprint":")" +
                              std::string(kFingerprint) + R"(","deviceName":"nas-studio"})";
  auto answer = nlohmann::json::parse(got.body);
  // The image is copied from the answer into the expected text, so the comparison below says
  // nothing about it. The scan at the end is what verifies the picture.
  const std::string png_base64 = answer.value("png", "");
  ExpectJSON(got, 200,
             R"({"bound":false,"boundAccountId":"","boundAccountName":"","host":"192.168.1.20",)"
             R"("libraryId":")" +
                 id + R"(","libraryName":"Family","payload":)" + nlohmann::json(payload).dump() +
                 R"(,"png":")" + png_base64 + R"(","port":8765})");

  const std::string png = DecodeBase64(png_base64);
  // The header fields read below end at byte 24: 8 bytes of signature, 4 of chunk length, 4 of
  // chunk type, then 4 each for width and height. ASSERT stops the test before a shorter image is
  // read out of bounds.
  ASSERT_GT(png.size(), 24u);
  EXPECT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1a\n");
  EXPECT_EQ(png.substr(12, 4), "IHDR");
  EXPECT_EQ(BigEndian32(png, 16), 256u);
  EXPECT_EQ(BigEndian32(png, 20), 256u);
  EXPECT_EQ(ScanQR(tmp_, png), payload + "\n");
}

// Unknown values are left out as members, not sent as empty strings: without a fingerprint and a
// device id the payload ends after pairingCode. The request itself still succeeds.
TEST_F(PairingTest, PayloadLeavesOutWhatIsUnknown) {
  library_->fail = true;  // no device id to name
  const std::string id = Create("Family");

  RecordedResponse got = PairCode(id);

  ASSERT_EQ(got.status, 200) << got.body;
  const std::string payload = R"({"host":"192.168.1.20","port":8765,"libraryId":")" + id +
                              R"(","pairingCode":")" + CodeOf(got) + R"("})";
  const auto answer = nlohmann::json::parse(got.body);
  EXPECT_EQ(answer.value("payload", ""), payload);
  EXPECT_EQ(ScanQR(tmp_, DecodeBase64(answer.value("png", ""))), payload + "\n");
}

TEST_F(PairingTest, HostAndPortOfTheQRCode) {
  const std::string id = Create("Family");
  // One request and the address the QR code should carry. want_port has no meaning when want_host
  // is empty.
  struct Case {
    std::string name;
    std::string requested;  // the body's host
    std::string host_header;
    bool tls;
    std::string phone_listen;
    std::string lan;
    std::string want_host;  // empty: no_lan
    int want_port;
  };
  const Case kCases[] = {
      {"the page's LAN address and port", "192.168.1.20:8765", "192.168.1.20:8765", true, ":8765",
       "10.0.0.9", "192.168.1.20", 8765},
      {"the page's own port", "192.168.1.20:9443", "192.168.1.20:9443", true, ":8765", "",
       "192.168.1.20", 9443},
      {"a name is taken unchanged", "NAS.local:8765", "nas.LOCAL:8765", false, ":8765", "",
       "NAS.local", 8765},
      {"IPv6 private address", "[fd00::5]:8443", "[fd00::5]:8443", true, ":8765", "", "fd00::5",
       8443},
      {"without a port over TLS", "nas.local", "nas.local", true, ":8765", "", "nas.local", 443},
      {"without a port over HTTP", "[fd00::5]", "[fd00::5]", false, ":8765", "", "fd00::5", 80},
      {"loopback falls back to the LAN address", "127.0.0.1:8765", "127.0.0.1:8765", true, ":8765",
       "192.168.1.50", "192.168.1.50", 8765},
      {"localhost falls back to the listen host", "localhost:8766", "localhost:8766", true,
       "10.0.0.2:8765", "192.168.1.50", "10.0.0.2", 8765},
      {"a public address is not offered", "203.0.113.9", "203.0.113.9", true, ":8765",
       "192.168.1.50", "192.168.1.50", 8765},
      {"blank host, listening everywhere, no LAN", " ", "nas.local:8765", true, ":8765", "", "", 0},
      {"no valid listen port", "192.168.1.20:8765", "192.168.1.20:8765", true, "0.0.0.0", "", "",
       0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    lan_address_ = c.lan;
    HandlerOptions o = Options(c.tls);
    o.phone_listen = c.phone_listen;
    auto console = NewHandler(std::move(o));
    std::error_code ignored;
    // Starts each case without stored codes. Otherwise an earlier case's entry would satisfy the
    // check below that a code was issued along with the 409. The new console has none in memory
    // either.
    fs::remove(tmp_.File("library-pairing.json"), ignored);

    // Written out instead of using PairCode, because here the body's host and the Host header may
    // differ. The case with "NAS.local" and "nas.LOCAL" shows that the answer keeps the body's
    // spelling.
    RecordedResponse got = Do({.method = "POST",
                               .path = "/admin/api/libraries/pair-code",
                               .body = nlohmann::json{{"id", id}, {"host", c.requested}}.dump(),
                               .headers = {{"X-Korvalin-Admin", "1"},
                                           {"X-Korvalin-Shell", ShellToken()},
                                           {"Host", c.host_header}},
                               .peer = std::string(kLoopbackPeer),
                               .tls = c.tls},
                              console);

    if (c.want_host.empty()) {
      ExpectJSON(got, 409, R"({"error":"no_lan"})");
      // The code was issued all the same.
      EXPECT_THAT(File("library-pairing.json"), ::testing::HasSubstr(id));
      continue;
    }
    ASSERT_EQ(got.status, 200) << got.body;
    const auto answer = nlohmann::json::parse(got.body);
    EXPECT_EQ(answer.value("host", ""), c.want_host);
    EXPECT_EQ(answer.value("port", 0), c.want_port);
    // The default "{}" turns a missing payload into failed comparisons below instead of an
    // exception.
    const auto payload = nlohmann::json::parse(answer.value("payload", "{}"));
    EXPECT_EQ(payload.value("host", ""), c.want_host);
    EXPECT_EQ(payload.value("port", 0), c.want_port);
  }
}

// The machine's real interfaces, inside a namespace of the test's own.
TEST_F(PairingTest, NoLANAddressOnTheMachine) {
  auto ns = lanaddr::fixtures::NetworkNamespace::Create("adminui");
  // Network namespaces need rights that not every machine grants, so the test is skipped there
  // rather than failed.
  if (!ns) GTEST_SKIP() << "cannot create a network namespace: " << ns.error().Message();
  HandlerOptions o = Options();
  o.lan_address = nullptr;  // lanaddr::Current
  auto console = NewHandler(std::move(o));
  const std::string id = Create("Family");
  // Asks inside the namespace, where the interface lookup sees only what the test added. The blank
  // host rules out the page's own address and leaves the machine's interfaces as the source. The
  // answer is carried out of the callback by reference.
  auto pair_code = [&] {
    RecordedResponse got;
    auto ran = (*ns)->Run([&] { got = PairCode(id, false, " ", console); });
    EXPECT_TRUE(ran.has_value()) << ran.error().Message();
    return got;
  };

  ExpectJSON(pair_code(), 409, R"({"error":"no_lan"})");
  // Having no address doesn't stop the code from being issued and stored; only the answer is
  // refused.
  EXPECT_THAT(File("library-pairing.json"), ::testing::HasSubstr(id));

  ASSERT_TRUE((*ns)->Add({"docker0", {"172.17.0.1/16"}}).has_value());
  ASSERT_TRUE((*ns)->Add({"eth0", {"100.64.0.7/10"}}).has_value());
  ExpectJSON(pair_code(), 409, R"({"error":"no_lan"})");

  // The same console now answers with the new address, so interfaces are looked up for each
  // request and not remembered from the earlier refusals.
  ASSERT_TRUE((*ns)->Add({"eth1", {"10.20.30.40/24"}}).has_value());
  RecordedResponse got = pair_code();
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(nlohmann::json::parse(got.body).value("host", ""), "10.20.30.40");
}

// Follows two libraries through reuse, rotation and expiry. With both codes issued at 0 s, the
// steps happen at 599 s and 1199 s.
TEST_F(PairingTest, OneLiveCodePerLibrary) {
  const std::string family = Create("Family");
  const std::string trips = Create("Trips");
  const std::string first = IssueCode(family);
  const std::string trips_code = IssueCode(trips);
  const std::string path = tmp_.File("library-pairing.json");
  // Remembered to show later that a repeated request left the file alone; an equal code by itself
  // would not prove that.
  const ino_t written = Inode(path);

  // Asked again within ten minutes: the same code, and nothing written.
  clock_.Advance(seconds(599));
  // One second before the limit the code still lives, so it is repeated. Its expiry isn't extended
  // by that, as nothing is written.
  EXPECT_EQ(IssueCode(family), first);
  EXPECT_EQ(Inode(path), written);

  // Rotating replaces it at once.
  const std::string rotated = IssueCode(family, /*rotate=*/true);
  EXPECT_NE(rotated, first);
  EXPECT_THAT(rotated, MatchesRegex("[0-9a-f]{32}"));
  auto old = Access().PairStatus(family, first, "acct-a");
  ASSERT_FALSE(old.has_value());
  EXPECT_TRUE(base::Is(old.error(), ErrPairingCodeInvalid));
  EXPECT_TRUE(Access().PairStatus(family, rotated, "acct-a").has_value());
  // Rotating is per library: the other library's code, issued at 0 s, still works at 599 s.
  EXPECT_TRUE(Access().PairStatus(trips, trips_code, "acct-a").has_value());

  // Expired codes are replaced on the next request, also without rotate.
  clock_.Advance(seconds(600));
  // The rotated code was issued at 599 s and ends at 1199 s, which is exactly now, so it already
  // counts as expired.
  const std::string renewed = IssueCode(family);
  EXPECT_NE(renewed, rotated);
  const std::string file = File("library-pairing.json");
  // Issuing clears out the library's own earlier codes, so neither of the two is left in the file.
  EXPECT_THAT(file, ::testing::Not(::testing::HasSubstr(first)));
  EXPECT_THAT(file, ::testing::Not(::testing::HasSubstr(rotated)));
  // An expired code of another library lingers until that library asks again.
  EXPECT_THAT(file, ::testing::HasSubstr(trips_code));

  // An unknown library is refused rather than given a code.
  ExpectJSON(PairCode("lib_0000000000000000"), 404, R"({"error":"not_found"})");
}

// The lifetime is half-open: at 599 s the code works, at exactly 600 s it doesn't. PairStatus and
// Pair must agree on that limit.
TEST_F(PairingTest, CodeExpiresAfterTenMinutes) {
  const std::string id = Create("Family");
  const std::string code = IssueCode(id);

  clock_.Advance(seconds(599));
  EXPECT_TRUE(Access().PairStatus(id, code, "acct-a").has_value());
  clock_.Advance(seconds(1));
  auto late = Access().PairStatus(id, code, "acct-a");
  ASSERT_FALSE(late.has_value());
  EXPECT_TRUE(base::Is(late.error(), ErrPairingCodeInvalid));
  serve::PairAnswer pair = Access().Pair(id, code, "acct-a", "Ann");
  ASSERT_TRUE(pair.error.has_value());
  EXPECT_TRUE(base::Is(*pair.error, ErrPairingCodeInvalid));
  // A refused pairing stores no grant; the file isn't even created.
  EXPECT_EQ(File("library-grants.json"), "<missing>");
}

// Walks one account through two libraries. The steps build on each other: each depends on the
// bindings left by those before it, so they can't be reordered or run alone.
TEST_F(PairingTest, PairingResults) {
  const std::string family = Create("Family");
  const std::string trips = Create("Trips");
  serve::LibraryAccess& access = Access();
  // Tokens of the successful pairings, used to tell a repeated token from a new one and to look
  // them up at the end.
  std::map<std::string, std::string> tokens;  // by step name

  // PairStatus and Pair share this table. Fields marked for one of them are not compared for the
  // other.
  struct Step {
    std::string name;
    bool pair;  // else the status only
    std::string library;
    std::string code;  // empty: the library's live code at that step
    std::string account_id;
    std::string account_name;
    std::string result;
    std::string library_name;
    std::string conflict_name;  // status only
    std::string token;          // pair only: "new", or the step whose token comes back
    // Null if the step succeeds. A refusal has to be checked apart from `result`, since
    // "libraryTaken" arrives together with an error but "accountBoundElsewhere" does not.
    const base::Error* error;
  };
  // What the order shows: " acct-a " is trimmed and gets its old token back, and the later
  // conflict name "Ann" shows that "Ann 2" did not replace the stored name. The status at Trips
  // names Family as the conflict and gives no library name. Pairing with Trips then succeeds and
  // frees Family, so acct-b, refused earlier, can take it.
  const Step kSteps[] = {
      {"status of a free library", false, family, "", "acct-a", "", "available", "Family", "", "",
       nullptr},
      {"first pairing", true, family, "", "acct-a", "Ann", "available", "Family", "", "new",
       nullptr},
      {"the same phone again", true, family, "", " acct-a ", "Ann 2", "alreadyBound", "Family", "",
       "first pairing", nullptr},
      {"status of the same phone", false, family, "", "acct-a", "", "alreadyBound", "Family", "",
       "", nullptr},
      {"status of another phone", false, family, "", "acct-b", "", "libraryTaken", "Family", "Ann",
       "", nullptr},
      {"another phone is refused", true, family, "", "acct-b", "Bob", "libraryTaken", "Family", "",
       "", &ErrPairRejected},
      {"status of the phone at another library", false, trips, "", "acct-a", "",
       "accountBoundElsewhere", "", "Family", "", nullptr},
      {"the phone moves to another library", true, trips, "", "acct-a", "", "accountBoundElsewhere",
       "Trips", "", "new", nullptr},
      {"the first library is free again", true, family, "", "acct-b", "Bob", "available", "Family",
       "", "new", nullptr},
  };
  for (const Step& s : kSteps) {
    SCOPED_TRACE(s.name);
    // A code pairs once: each step shows the code the page shows then.
    const std::string code = s.code.empty() ? IssueCode(s.library) : s.code;
    if (!s.pair) {
      auto got = access.PairStatus(s.library, code, s.account_id);
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ(got->result, s.result);
      EXPECT_EQ(got->library_name, s.library_name);
      EXPECT_EQ(got->conflict_name, s.conflict_name);
      continue;
    }
    serve::PairAnswer got = access.Pair(s.library, code, s.account_id, s.account_name);
    EXPECT_EQ(got.result, s.result);
    EXPECT_EQ(got.library_name, s.library_name);
    if (s.error != nullptr) {
      ASSERT_TRUE(got.error.has_value());
      EXPECT_TRUE(base::Is(*got.error, *s.error)) << got.error->Message();
      EXPECT_EQ(got.token, "");
      continue;
    }
    ASSERT_FALSE(got.error.has_value()) << got.error->Message();
    EXPECT_THAT(got.token, MatchesRegex("[0-9a-f]{64}"));
    if (s.token == "new") {
      // Compared with the tokens of all earlier steps, so a revoked token isn't handed out again
      // either.
      for (const auto& [step, token] : tokens) EXPECT_NE(got.token, token) << step;
    } else {
      // A misspelt step name would look up an empty string here and fail, because the token was
      // just found to have 64 digits.
      EXPECT_EQ(got.token, tokens[s.token]);
    }
    tokens[s.name] = got.token;
  }

  // The moved phone's old token stopped working; the others work.
  const std::string& first = tokens["first pairing"];
  // References into a std::map stay valid while further entries are added, so these lookups cannot
  // disturb `first`.
  const std::string& moved = tokens["the phone moves to another library"];
  const std::string& bob = tokens["the first library is free again"];
  // Both lookups have to forget the token; they are separate calls that the LAN server can make on
  // their own.
  EXPECT_FALSE(access.ScopeForToken(first).found);
  EXPECT_FALSE(access.LibraryGrantForToken(first).found);
  EXPECT_EQ(access.ScopeForToken(moved).library_id, trips);
  EXPECT_EQ(access.LibraryGrantForToken(bob).library_id, family);

  const std::string libraries = File("libraries.json");
  EXPECT_THAT(libraries, ::testing::HasSubstr(R"("name":"Family","directories":[],)"
                                              R"("backupEnabled":false,"boundAccountId":"acct-b",)"
                                              R"("boundAccountName":"Bob"})"));
  // The moved phone sent no name and the library had none: none is stored.
  EXPECT_THAT(libraries,
              ::testing::HasSubstr(R"("name":"Trips","directories":[],)"
                                   R"("backupEnabled":false,"boundAccountId":"acct-a"})"));
  // Compared in full: grants stand in the order of pairing, the grant of acct-a for Family is
  // gone, and each account has one entry. This file ends without a line feed, unlike the pairing
  // file.
  EXPECT_EQ(File("library-grants.json"),
            R"({"grants":[{"libraryId":")" + trips + R"(","accountId":"acct-a","token":")" + moved +
                R"("},{"libraryId":")" + family + R"(","accountId":"acct-b","token":")" + bob +
                R"("}]})");
  // The file holds working tokens, so only its owner may read or write it.
  EXPECT_EQ(Mode(tmp_.File("library-grants.json")), 0600u);
}

// Refusals by account, by code and by library. None of them spends the code, which is what lets
// the cases share one and the later calls still use it.
TEST_F(PairingTest, PairingRefusals) {
  const std::string family = Create("Family");
  const std::string trips = Create("Trips");
  const std::string code = IssueCode(family);
  const std::string trips_code = IssueCode(trips);
  std::string upper = code;
  // toupper is undefined for negative values, hence the cast through unsigned char. The result
  // differs from the code only in the case of its letters, to show that codes are compared
  // exactly.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string name;
    std::string library;
    std::string code;
    std::string account_id;
    std::string account_name;
    const base::Error& error;
  };
  // Limits in numbers: an account id of 129 characters is refused, while 128 pass in the check
  // after the loop; a name of 65 is too long. Blanks around an account id are trimmed elsewhere,
  // but a code with a trailing blank is refused, not trimmed.
  const Case kCases[] = {
      {"blank account id", family, code, " \t", "", ErrBadAccount},
      {"account id of 129 characters", family, code, std::string(129, 'a'), "", ErrBadAccount},
      {"control character in the account id", family, code, "acct\x7f", "", ErrBadAccount},
      {"line feed in the account name", family, code, "acct-a", "Ann\nB", ErrBadAccount},
      {"account name of 65 characters", family, code, "acct-a", std::string(65, 'n'),
       ErrBadAccount},
      {"another library's code", family, trips_code, "acct-a", "", ErrPairingCodeInvalid},
      {"the code in upper case", family, upper, "acct-a", "", ErrPairingCodeInvalid},
      {"the code with a blank", family, code + " ", "acct-a", "", ErrPairingCodeInvalid},
      {"no code", family, "", "acct-a", "", ErrPairingCodeInvalid},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    serve::PairAnswer pair = Access().Pair(c.library, c.code, c.account_id, c.account_name);
    ASSERT_TRUE(pair.error.has_value());
    EXPECT_TRUE(base::Is(*pair.error, c.error)) << pair.error->Message();
    EXPECT_EQ(pair.token, "");
    // PairStatus takes no account name, so it would accept the cases that are wrong only in the
    // name.
    if (c.account_name.empty()) {
      auto status = Access().PairStatus(c.library, c.code, c.account_id);
      ASSERT_FALSE(status.has_value());
      EXPECT_TRUE(base::Is(status.error(), c.error)) << status.error().Message();
    }
  }
  EXPECT_TRUE(Access().PairStatus(family, code, std::string(128, 'a')).has_value());
  EXPECT_EQ(File("library-grants.json"), "<missing>");

  // A library removed from the file while its code lives.
  ASSERT_TRUE(base::WriteSecretFile(tmp_.File("libraries.json"), R"({"users":[]})").has_value());
  auto gone = Access().PairStatus(family, code, "acct-a");
  ASSERT_FALSE(gone.has_value());
  EXPECT_TRUE(base::Is(gone.error(), ErrLibraryNotFound));
  // A missing file is treated like one without the library, not as a read error.
  fs::remove(tmp_.File("libraries.json"));
  serve::PairAnswer no_file = Access().Pair(family, code, "acct-a", "");
  ASSERT_TRUE(no_file.error.has_value());
  EXPECT_TRUE(base::Is(*no_file.error, ErrLibraryNotFound));
}

// A token stands for a library, not for a copy of its folders: the lookups work out folders,
// backup settings and system photos from what is saved at that moment.
TEST_F(PairingTest, TokenScopeFollowsTheLibrary) {
  const std::string id = Create("Family");
  SaveFolders(id, "Family",
              R"("directories":[{"name":"A","path":"/photos/a"},{"path":"/photos/b"}],)"
              R"("backupEnabled":true,"backupInbox":"/photos/a/in","backupUser":"ann",)"
              R"("systemPhotosEnabled":true)");
  serve::PairAnswer paired = Access().Pair(id, IssueCode(id), "acct-a", "Ann");
  ASSERT_FALSE(paired.error.has_value());
  const std::string& token = paired.token;

  serve::LibraryTokenScope scope = Access().ScopeForToken(token);
  EXPECT_TRUE(scope.found);
  EXPECT_EQ(scope.library_id, id);
  // Folders keep the order they were saved in, and a directory without a name is accepted.
  EXPECT_EQ(scope.folders, (std::vector<std::string>{"/photos/a", "/photos/b"}));
  EXPECT_TRUE(scope.backup_enabled);
  EXPECT_EQ(scope.backup_inbox, "/photos/a/in");
  EXPECT_EQ(scope.backup_user, "ann");
  serve::LibraryGrant grant = Access().LibraryGrantForToken(token);
  EXPECT_TRUE(grant.found);
  EXPECT_EQ(grant.library_id, id);
  // The scope and the grant are separate answers for the same token and must name the same
  // folders.
  EXPECT_EQ(grant.folders, scope.folders);
  EXPECT_TRUE(serve::SystemPhotosForToken(Access(), token));

  // The next lookup sees a saved change; nothing is cached.
  SaveFolders(id, "Family", R"("directories":[{"path":"/photos/c"}],"systemPhotosEnabled":false)");
  // Both folders saved earlier are gone, as the save replaced the list. Backup is off because the
  // second save didn't mention it.
  EXPECT_EQ(Access().ScopeForToken(token).folders, std::vector<std::string>{"/photos/c"});
  EXPECT_FALSE(Access().ScopeForToken(token).backup_enabled);
  EXPECT_FALSE(serve::SystemPhotosForToken(Access(), token));

  // Only a whole, exact token is found: tried are an empty one, one of 63 digits, one of 65 that
  // starts with the real token, and one of the right length that no grant holds.
  for (std::string bad : {std::string(), token.substr(1), token + "0", std::string(64, '0')}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(Access().ScopeForToken(bad).found);
    EXPECT_FALSE(Access().LibraryGrantForToken(bad).found);
    EXPECT_FALSE(serve::SystemPhotosForToken(Access(), bad));
  }
}

// The view phone requests are authorised from: nothing known before the
// catalog's thread first read the files; then the console's own writes
// count at once, and a change made to the files from outside soon after.
TEST_F(PairingTest, TokenViewFollowsTheConsoleAtOnceAndTheFilesSoon) {
  using Known = serve::TokenView::Known;
  // What TryTokenView says of `token` once `done` holds of it, or the last
  // answer after a bounded wait.
  auto view_once = [&](const std::string& token, auto done) {
    // Polls up to 1000 times with 10 ms between looks, so a change that is never noticed ends
    // after some ten seconds in the caller's check instead of a hang. If the first answer already
    // fits, nothing is waited for.
    serve::TokenView view = Access().TryTokenView(token);
    for (int i = 0; i < 1000 && !done(view); ++i) {
      ::usleep(10000);
      view = Access().TryTokenView(token);
    }
    return view;
  };
  const std::string id = Create("Family");
  SaveFolders(id, "Family",
              R"("directories":[{"path":"/photos/a"},{"path":"/photos/b"}],"backupEnabled":true,)"
              R"("backupInbox":"/photos/a/in","backupUser":"ann","systemPhotosEnabled":true)");
  serve::PairAnswer paired = Access().Pair(id, IssueCode(id), "acct-a", "Ann");
  ASSERT_FALSE(paired.error.has_value());
  const std::string& token = paired.token;

  // Only this first look has to wait, for the catalog's thread to have read the files. Until then
  // kUnknown is a correct answer and not a failure.
  serve::TokenView view =
      view_once(token, [](const serve::TokenView& v) { return v.known != Known::kUnknown; });
  ASSERT_EQ(view.known, Known::kLibrary);
  // ScopeForToken gives the reference: the view must agree with it field by field, or a request
  // would be authorised differently depending on which of the two answered.
  const serve::LibraryTokenScope scope = Access().ScopeForToken(token);
  EXPECT_EQ(view.scope.library_id, scope.library_id);
  EXPECT_EQ(view.scope.folders, scope.folders);
  EXPECT_EQ(view.scope.backup_enabled, scope.backup_enabled);
  EXPECT_EQ(view.scope.backup_inbox, scope.backup_inbox);
  EXPECT_EQ(view.scope.backup_user, scope.backup_user);
  EXPECT_TRUE(view.scope.found);
  EXPECT_TRUE(view.system_photos);
  // Worked out ahead, exactly as a request would.
  ASSERT_TRUE(view.prepared);
  EXPECT_EQ(view.resolved_roots, serve::ResolvedDirectoryRoots(scope.folders));
  // The identity covers the library, its folders and the system photos switch, so it has to change
  // with any of them; the check after the next save passes the new folder and false.
  EXPECT_EQ(view.identity, serve::DirectoryScopeIdentity(id, scope.folders, true));
  // With the files read, a token that matches no grant gets the definite answer kNotLibrary. This
  // differs from kUnknown, which leaves the question open.
  for (std::string other : {std::string(), token.substr(1), token + "0", std::string(64, '0')}) {
    EXPECT_EQ(Access().TryTokenView(other).known, Known::kNotLibrary) << other;
  }

  // Saved through the console: the next look sees it, without waiting.
  SaveFolders(id, "Family", R"("directories":[{"path":"/photos/c"}],"systemPhotosEnabled":false)");
  // Called directly and not through view_once: a poll would hide a delay, and the console's own
  // writes must show in the very next look.
  view = Access().TryTokenView(token);
  ASSERT_EQ(view.known, Known::kLibrary);
  EXPECT_EQ(view.scope.folders, std::vector<std::string>{"/photos/c"});
  EXPECT_FALSE(view.system_photos);
  EXPECT_FALSE(view.scope.backup_enabled);
  EXPECT_EQ(view.identity, serve::DirectoryScopeIdentity(id, {"/photos/c"}, false));

  // A second pairing of another library, then the first one unbound: each
  // counts for the very next look.
  const std::string trips = Create("Trips");
  serve::PairAnswer other = Access().Pair(trips, IssueCode(trips), "acct-b", "Bob");
  ASSERT_FALSE(other.error.has_value());
  // The new token is in the view right after Pair returns, so a phone can use it for its first
  // request.
  EXPECT_EQ(Access().TryTokenView(other.token).scope.library_id, trips);
  ExpectJSON(Companion("/admin/api/libraries/unbind", R"({"id":")" + id + R"("})"), 200,
             R"({"ok":true})");
  EXPECT_EQ(Access().TryTokenView(token).known, Known::kNotLibrary);
  // Unbinding one library must leave the other's token in the view.
  EXPECT_EQ(Access().TryTokenView(other.token).known, Known::kLibrary);

  // Rewritten from outside with the same size: noticed soon.
  std::string grants = File("library-grants.json");
  // Changes the token's first character to a different digit, which keeps the file's length. A
  // check that went by size alone would miss it.
  grants.replace(grants.find(other.token), 1, other.token[0] == '0' ? "1" : "0");
  ASSERT_TRUE(base::WriteSecretFile(tmp_.File("library-grants.json"), grants).has_value());
  EXPECT_EQ(view_once(other.token,
                      [](const serve::TokenView& v) { return v.known == Known::kNotLibrary; })
                .known,
            Known::kNotLibrary);
  // A damaged file: nothing is known, so a request reads the files itself.
  ASSERT_TRUE(base::WriteSecretFile(tmp_.File("library-grants.json"), "{").has_value());
  EXPECT_EQ(
      view_once(other.token, [](const serve::TokenView& v) { return v.known == Known::kUnknown; })
          .known,
      Known::kUnknown);
}

// Lookups have no way to report an error: whatever is wrong with the files, the token is simply
// not found. Each case breaks the files, looks the token up and puts them back.
TEST_F(PairingTest, TokenLookupsFailQuietly) {
  const std::string id = Create("Family");
  serve::PairAnswer paired = Access().Pair(id, IssueCode(id), "acct-a", "Ann");
  ASSERT_FALSE(paired.error.has_value());
  const std::string grants = File("library-grants.json");
  const std::string libraries = File("libraries.json");
  struct Case {
    std::string name;
    std::string file;
    std::string content;
  };
  // The second case is valid JSON of the wrong shape. In the third, the first "acct-a" in the file
  // becomes "acct-z", so grant and library name different accounts. In the last, both accounts are
  // empty and would be equal in a plain comparison, yet that must not count as a binding.
  const Case kCases[] = {
      {"damaged grants", "library-grants.json", "{\"grants\":["},
      {"damaged libraries", "libraries.json", "[]"},
      {"library bound to another account", "libraries.json",
       std::string(libraries).replace(libraries.find("acct-a"), 6, "acct-z")},
      // A grant of an unbound library is no grant, whatever its account says.
      {"grant without account for a free library", "library-grants.json",
       R"({"grants":[{"libraryId":")" + id + R"(","accountId":"","token":")" + paired.token +
           R"("}]})"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(base::WriteSecretFile(tmp_.File(c.file), c.content).has_value());
    // This case needs both files changed: the grant without an account and a library that is bound
    // to nobody. It is picked by the start of its name, so renaming it would silently drop the
    // second half.
    if (c.name.starts_with("grant without")) {
      ASSERT_TRUE(base::WriteSecretFile(tmp_.File("libraries.json"),
                                        R"({"users":[{"id":")" + id + R"(","name":"Family"}]})")
                      .has_value());
    }

    EXPECT_FALSE(Access().ScopeForToken(paired.token).found);
    EXPECT_FALSE(Access().LibraryGrantForToken(paired.token).found);
    EXPECT_FALSE(serve::SystemPhotosForToken(Access(), paired.token));

    ASSERT_TRUE(base::WriteSecretFile(tmp_.File("library-grants.json"), grants).has_value());
    ASSERT_TRUE(base::WriteSecretFile(tmp_.File("libraries.json"), libraries).has_value());
    // With the files restored the same token works again, so the refusal came from the files and
    // no failure was remembered.
    EXPECT_TRUE(Access().ScopeForToken(paired.token).found);
  }
}

// Binds two libraries and unbinds one. Token, binding and codes of that library must all go in the
// one request, while the other library keeps its token.
TEST_F(PairingTest, UnbindRevokesAtOnce) {
  const std::string id = Create("Family");
  const std::string other = Create("Trips");
  const std::string code = IssueCode(id);
  serve::PairAnswer paired = Access().Pair(id, code, "acct-a", "Ann");
  serve::PairAnswer kept = Access().Pair(other, IssueCode(other), "acct-b", "Bob");
  ASSERT_FALSE(paired.error.has_value());
  ASSERT_FALSE(kept.error.has_value());
  // The first code was spent by the pairing, so this request issues another one. A bound library
  // still gets a code, and the answer says who holds it.
  RecordedResponse shown = PairCode(id);
  EXPECT_THAT(shown.body, ::testing::StartsWith(R"({"bound":true,"boundAccountId":"acct-a",)"
                                                R"("boundAccountName":"Ann",)"));
  // The code the page shows while the library is bound.
  const std::string shown_code = CodeOf(shown);

  // The answer arrives only after the change counts: the lookups below follow without any wait.
  ExpectJSON(Companion("/admin/api/libraries/unbind", R"({"id":")" + id + R"("})"), 200,
             R"({"ok":true})");

  EXPECT_FALSE(Access().ScopeForToken(paired.token).found);
  EXPECT_FALSE(Access().LibraryGrantForToken(paired.token).found);
  EXPECT_TRUE(Access().ScopeForToken(kept.token).found);
  EXPECT_THAT(File("libraries.json"), ::testing::Not(::testing::HasSubstr("acct-a")));
  EXPECT_THAT(File("library-grants.json"), ::testing::Not(::testing::HasSubstr(paired.token)));
  // The library's codes went with the binding: a new one must be shown.
  auto status = Access().PairStatus(id, shown_code, "acct-c");
  ASSERT_FALSE(status.has_value());
  EXPECT_TRUE(base::Is(status.error(), ErrPairingCodeInvalid));
  serve::PairAnswer stranger = Access().Pair(id, shown_code, "acct-c", "Carl");
  ASSERT_TRUE(stranger.error.has_value());
  EXPECT_TRUE(base::Is(*stranger.error, ErrPairingCodeInvalid));
  // Shows that the library itself is free: with a freshly issued code the account refused just
  // above can pair.
  EXPECT_FALSE(Access().Pair(id, IssueCode(id), "acct-c", "Carl").error.has_value());

  // An unknown id and a missing libraries file both give 404, while an id that isn't a string is a
  // malformed request and gives 400.
  ExpectJSON(Companion("/admin/api/libraries/unbind", R"({"id":"lib_0000000000000000"})"), 404,
             R"({"error":"not_found"})");
  ExpectJSON(Companion("/admin/api/libraries/unbind", R"({"id":1})"), 400,
             R"({"error":"bad_request"})");
  fs::remove(tmp_.File("libraries.json"));
  ExpectJSON(Companion("/admin/api/libraries/unbind", R"({"id":")" + id + R"("})"), 404,
             R"({"error":"not_found"})");
}

// A code binds one account: once spent it pairs nobody else, not even the
// same phone again, and the page's next code is a new one.
TEST_F(PairingTest, ACodePairsOnce) {
  const std::string id = Create("Family");
  const std::string code = IssueCode(id);
  ASSERT_FALSE(Access().Pair(id, code, "acct-a", "Ann").error.has_value());

  // The bound account is tried too: without the code check it would be "alreadyBound" and get its
  // token back. The code is judged first, so both accounts get the same refusal.
  for (std::string account : {"acct-a", "acct-b"}) {
    SCOPED_TRACE(account);
    serve::PairAnswer again = Access().Pair(id, code, account, "");
    ASSERT_TRUE(again.error.has_value());
    EXPECT_TRUE(base::Is(*again.error, ErrPairingCodeInvalid));
  }
  // The spent code is also gone from the file, so a console started later can't load it again.
  EXPECT_THAT(File("library-pairing.json"), ::testing::Not(::testing::HasSubstr(code)));
  EXPECT_NE(IssueCode(id), code);
}

// Pins down the file's exact text: member order, closing line feed and expiry written in local
// time with its offset.
TEST_F(PairingTest, PairingFileFormat) {
  // POSIX zone strings count the offset westward, so "-8" lies eight hours east of UTC.
  ScopedTimeZone tz("KVT-8");  // UTC+8 without tzdata
  const std::string id = Create("Family");
  // Adds half a second, so that the expiry has a fraction to write. It appears as ".5", without
  // trailing zeros.
  clock_.Advance(std::chrono::milliseconds(1500));
  const std::string code = IssueCode(id);

  // 1700000001.5 s + 600 s is 2023-11-14 22:23:21.5 UTC.
  EXPECT_EQ(File("library-pairing.json"), R"({"codes":[{"code":")" + code + R"(","libraryId":")" +
                                              id +
                                              R"(","expires":"2023-11-15T06:23:21.5+08:00"}]})"
                                              "\n");
  EXPECT_EQ(Mode(tmp_.File("library-pairing.json")), 0600u);

  {
    // Nested in its own block: leaving it brings back the outer zone. With a zero offset the time
    // is written with "Z". The clock hasn't moved, so this is the same instant as above.
    ScopedTimeZone utc("UTC0");
    const std::string rotated = IssueCode(id, /*rotate=*/true);
    EXPECT_THAT(File("library-pairing.json"),
                ::testing::HasSubstr(R"("expires":"2023-11-14T22:23:21.5Z")"));
    // A console started afresh loads the stored code.
    auto restarted = NewHandler(false);
    EXPECT_TRUE(restarted->PairStatus(id, rotated, "acct-a").has_value());
  }
}

// Reads a file no console wrote itself. The entry that counts ends at 17:23:20.000000001-05:00,
// which is 22:23:20.000000001 UTC, or 600 s and 1 ns after the test clock's start at 22:13:20.
TEST_F(PairingTest, StoredCodesLoadOnFirstUse) {
  const std::string id = Create("Family");
  const std::string code(32, 'c');
  // Another offset, nanoseconds, an entry without library, a repeated code.
  ASSERT_TRUE(base::WriteSecretFile(
                  tmp_.File("library-pairing.json"),
                  R"({"codes":[{"code":")" + code +
                      R"(","libraryId":"lib_old",)"
                      R"("expires":"2023-11-14T22:23:20Z"},)"
                      R"({"code":"dddd","libraryId":"","expires":"2023-11-14T22:23:20Z"},)"
                      R"({"code":")" +
                      code + R"(","libraryId":")" + id +
                      R"(","expires":"2023-11-14T17:23:20.000000001-05:00"}],"other":1})")
                  .has_value());
  // Built after the file was written, so that it has nothing loaded from before.
  auto console = NewHandler(false);

  EXPECT_TRUE(console->PairStatus(id, code, "acct-a").has_value());
  // The repeated code kept its last entry; the entry without library is gone.
  for (auto [library, stored] : {std::pair{"lib_old", code}, std::pair{"", std::string("dddd")}}) {
    auto refused = console->PairStatus(library, stored, "acct-a");
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(base::Is(refused.error(), ErrPairingCodeInvalid)) << refused.error().Message();
  }
  clock_.Advance(seconds(600));
  EXPECT_TRUE(console->PairStatus(id, code, "acct-a").has_value()) << "one nanosecond left";
  // Reaches the expiry exactly, and the code ends there. Rounding the stored time to anything
  // coarser would have failed one of these two checks.
  clock_.Advance(std::chrono::nanoseconds(1));
  EXPECT_FALSE(console->PairStatus(id, code, "acct-a").has_value());
}

// A 64-bit count of nanoseconds since 1970 covers roughly the years 1677 to 2262. Both stored
// times lie outside it, so converting them without a limit would overflow and could swap past and
// future.
TEST_F(PairingTest, StoredTimesBeyondTheClocksRange) {
  const std::string id = Create("Family");
  const std::string other = Create("Trips");
  const std::string far(32, 'f');
  const std::string past(32, 'a');
  ASSERT_TRUE(base::WriteSecretFile(tmp_.File("library-pairing.json"),
                                    R"({"codes":[{"code":")" + far + R"(","libraryId":")" + other +
                                        R"(","expires":"2999-12-31T23:59:59.999999999Z"},)"
                                        R"({"code":")" +
                                        past + R"(","libraryId":")" + other +
                                        R"(","expires":"0001-01-01T00:00:00Z"}]})")
                  .has_value());
  auto console = NewHandler(false);

  // Far in the future must stay valid, far in the past expired. Both codes belong to the same
  // library, as loading doesn't cut it down to one.
  EXPECT_TRUE(console->PairStatus(other, far, "acct-a").has_value());
  EXPECT_FALSE(console->PairStatus(other, past, "acct-a").has_value());
  // Another library's code rewrites the file with both kept and readable.
  RecordedResponse issued = PairCode(id, false, "192.168.1.20:8765", console);
  ASSERT_EQ(issued.status, 200) << issued.body;
  // A third console reads what the second one wrote, which shows that the extreme time survives
  // being written out and not just being loaded.
  auto reread = NewHandler(false);
  EXPECT_TRUE(reread->PairStatus(other, far, "acct-a").has_value());
  EXPECT_TRUE(reread->PairStatus(id, CodeOf(issued), "acct-a").has_value());
  // The expired code stays because it belongs to a library that didn't ask for a new one.
  EXPECT_THAT(File("library-pairing.json"), ::testing::HasSubstr(past));
}

// One bad time makes the whole file unreadable. The first call reports that, later calls go on as
// if no codes were stored, and the next issued code overwrites the file.
TEST_F(PairingTest, DamagedPairingFileFailsOnceThenIsReplaced) {
  const std::string id = Create("Family");
  const std::string code(32, 'c');
  // In turn: no time at all, a blank in place of the "T", a day February doesn't have, hour 24,
  // and an offset without its colon.
  for (std::string bad_time : {"yesterday", "2023-11-14 22:23:20Z", "2023-02-30T00:00:00Z",
                               "2023-11-14T24:00:00Z", "2023-11-14T22:23:20+0800"}) {
    SCOPED_TRACE(bad_time);
    const std::string damaged = R"({"codes":[{"code":")" + code + R"(","libraryId":")" + id +
                                R"(","expires":")" + bad_time + R"("}]})";
    ASSERT_TRUE(base::WriteSecretFile(tmp_.File("library-pairing.json"), damaged).has_value());
    // A new console for each text, because one that has already tried to load the file doesn't try
    // again.
    auto console = NewHandler(false);

    EXPECT_FALSE(console->PairStatus(id, code, "acct-a").has_value());
    // Later calls work without the stored codes.
    auto later = console->PairStatus(id, code, "acct-a");
    ASSERT_FALSE(later.has_value());
    // The error is now the ordinary one for an unknown code, so the damage was reported once and
    // isn't held against later calls.
    EXPECT_TRUE(base::Is(later.error(), ErrPairingCodeInvalid));
    // Looking up codes doesn't touch the damaged file; only issuing one replaces it.
    EXPECT_EQ(File("library-pairing.json"), damaged);

    RecordedResponse issued = PairCode(id, false, "192.168.1.20:8765", console);
    ASSERT_EQ(issued.status, 200) << issued.body;
    EXPECT_THAT(File("library-pairing.json"), ::testing::HasSubstr(CodeOf(issued)));
    // Nothing is rescued from the damaged file: its code, readable in itself, is not carried over
    // into the new one.
    EXPECT_THAT(File("library-pairing.json"), ::testing::Not(::testing::HasSubstr(code)));
  }
}

}  // namespace
}  // namespace korvalin::adminui
