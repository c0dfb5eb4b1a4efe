// The pure rules of the console: folder placement, organise states, and the
// host a QR code names.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/adminui/advertise.h"
#include "internal/adminui/library_catalog.h"
#include "internal/adminui/records.h"

namespace korvalin::adminui {
namespace {

// Feeds plain values to the folder, link code, organise state and advertise functions and compares
// their answers with expected ones. Most tests are tables: a loop calls one function per row, and
// SCOPED_TRACE puts the row's name or input into a failure message. The tests share no state, so
// they can run in any order. A new rule usually needs just one more row.
TEST(DirectoryInsideTest, Cases) {
  struct Case {
    std::string path;
    std::vector<std::string> roots;
    bool want;
  };
  // Containment goes by whole path components after trimming and cleaning, not by string prefix.
  // "/photosx" therefore stays outside "/photos", and "/photos/../data" becomes "/data" and falls
  // outside too. Blank roots admit nothing, letter case counts, and a relative path never matches
  // an absolute root. "../x" climbs out of ".", so it is refused.
  const Case kCases[] = {
      {"/photos", {"/photos"}, true},
      {"/photos/2024", {"/photos"}, true},
      {"/photos/2024/", {" /photos/ "}, true},
      {"/photosx", {"/photos"}, false},
      {"/data", {"/photos"}, false},
      {"/photos/../data", {"/photos"}, false},
      {"/Photos/a", {"/photos"}, false},
      {"/anything/at/all", {"/"}, true},
      {"/photos", {"", "  "}, false},
      {"/photos", {}, false},
      {"/media/disk/a", {"/photos", "/media/disk"}, true},
      {"photos/a", {"/photos"}, false},
      {"photos/a", {"photos"}, true},
      {"../x", {"."}, false},
      {"x", {"."}, true},
      {"../a/b", {"../a"}, true},
      {"x", {".."}, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(DirectoryInside(c.path, c.roots), c.want);
  }
}

TEST(LibraryRulesTest, Folders) {
  // The first three entries all clean to "/photos/a"; the first is kept with its empty name, so
  // "Again" is lost. A name that is too long or holds a tab is blanked while its folder stays,
  // which is how six entries become four.
  auto cleaned = CleanLibraryDirs({{"", "/photos/a/"},
                                   {"Again", "/photos//a"},
                                   {"", "/photos/a"},
                                   {" 旅行 ", " /photos/b "},
                                   {std::string(41, 'n'), "/photos/c"},
                                   {"tab\there", "/photos/d"}});
  // ASSERT rather than EXPECT, because the next check dereferences the result, which is undefined
  // when it holds an error.
  ASSERT_TRUE(cleaned.has_value());
  EXPECT_EQ(*cleaned,
            (std::vector<LibraryDir>{
                {"", "/photos/a"}, {"旅行", "/photos/b"}, {"", "/photos/c"}, {"", "/photos/d"}}));

  // Counted before repeats are dropped.
  std::vector<LibraryDir> many(33, LibraryDir{"", "/photos"});
  // All 33 entries would collapse into one folder, yet the list is refused for its length. With
  // one entry fewer, 32 pass and leave a single folder.
  EXPECT_TRUE(base::Is(CleanLibraryDirs(many).error(), ErrBadLibraryPath));
  many.pop_back();
  EXPECT_EQ(CleanLibraryDirs(many)->size(), 1u);

  // The last path is built with an explicit length, since a plain literal would end at its NUL
  // byte and become the acceptable "/a".
  for (const std::string& bad :
       std::vector<std::string>{"", " ", "photos/a", "/a\rb", "/a\nb", std::string("/a\0b", 4)}) {
    SCOPED_TRACE(bad);
    EXPECT_TRUE(base::Is(CleanAbs(bad).error(), ErrBadLibraryPath));
  }
  // Trimming comes first, then "." vanishes, ".." removes "b" and the doubled slash goes, leaving
  // "/a/c". At the root ".." has nothing to remove. value_or turns an unexpected error into an
  // ordinary mismatch.
  EXPECT_EQ(CleanAbs(" /a/./b/../c// ").value_or(""), "/a/c");
  EXPECT_EQ(CleanAbs("/..").value_or(""), "/");
}

TEST(LibraryRulesTest, LinkCodes) {
  // A code has eight characters once outer white space is trimmed, in either letter case. I, O, 0
  // and 1 are refused. "ABCD EFG" has the right length, so it is the inner space that fails it.
  const std::pair<std::string, bool> kCases[] = {
      {"ABCDEFGH", true},   {"abcd2345", true},  {" WXYZ6789\t", true}, {"ABCDEFGI", false},
      {"ABCDEFGO", false},  {"ABCDEFG0", false}, {"ABCDEFG1", false},   {"ABCDEFG", false},
      {"ABCDEFGHJ", false}, {"ABCD EFG", false}, {"", false},
  };
  for (const auto& [code, want] : kCases) {
    SCOPED_TRACE(code);
    EXPECT_EQ(ValidLinkCode(code), want);
  }
}

TEST(DeriveDirOrganizeTest, Cases) {
  struct Case {
    std::string name;
    DirFact fact;
    DirOrganize want;
  };
  // The rows fix an order of precedence. A missing folder wins over its record, a recognised live
  // state wins over a finished record, and a record wins over the known file count. In "done with
  // a record" the unrecognised state "other" is ignored and files is 12 from the record, not 40.
  // Fields left out of a row keep their defaults.
  const Case kCases[] = {
      {"missing, no reason",
       {.path = "/p", .exists = false, .has_record = true},
       {.path = "/p", .state = "unavailable", .reason = "目录已不在原位置（可能被移动）"}},
      {"not a directory",
       {.path = "/p", .reason = "这不是一个目录"},
       {.path = "/p", .state = "unavailable", .reason = "这不是一个目录"}},
      {"running beats a record",
       {.path = "/p",
        .exists = true,
        .has_record = true,
        .finished_at = 9,
        .record_files = 3,
        .live_state = "running",
        .processed = 4,
        .total = 10},
       {.path = "/p", .state = "running", .processed = 4, .total = 10}},
      {"pending",
       {.path = "/p", .exists = true, .live_state = "pending", .total = 10},
       {.path = "/p", .state = "running", .total = 10}},
      {"skipped",
       {.path = "/p", .exists = true, .has_record = true, .live_state = "skipped"},
       {.path = "/p", .state = "interrupted"}},
      {"cancelled",
       {.path = "/p", .exists = true, .live_state = "cancelled"},
       {.path = "/p", .state = "interrupted"}},
      {"done with a record",
       {.path = "/p",
        .exists = true,
        .has_record = true,
        .finished_at = 1700000000,
        .record_files = 12,
        .known_files = 40,
        .live_state = "other"},
       {.path = "/p", .state = "done", .finished_at = 1700000000, .files = 12}},
      {"known files without a record",
       {.path = "/p", .exists = true, .known_files = 5},
       {.path = "/p", .state = "done", .time_unknown = true, .files = 5}},
      {"no scan root",
       {.path = "/p", .exists = true, .known_files = -1},
       {.path = "/p", .state = "never"}},
      {"never", {.path = "/p", .exists = true}, {.path = "/p", .state = "never"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DeriveDirOrganize(c.fact), c.want);
  }
}

TEST(AdvertiseTest, SplitHostPort) {
  struct Case {
    std::string text;
    std::optional<std::pair<std::string, std::string>> want;
  };
  // Brackets are stripped from the host, and an empty host or port is accepted because only the
  // split is tested here. A bare "fd00::1" is refused, as its last colon could belong to the
  // address.
  const Case kCases[] = {
      {"nas.local:8765", {{"nas.local", "8765"}}},
      {":8765", {{"", "8765"}}},
      {"host:", {{"host", ""}}},
      {"[fd00::1]:443", {{"fd00::1", "443"}}},
      {"[::1]:", {{"::1", ""}}},
      {"fd00::1", std::nullopt},
      {"nas.local", std::nullopt},
      {"[fd00::1]", std::nullopt},
      {"[fd00::1]x:1", std::nullopt},
      {"[a]:1]", std::nullopt},
      {"a[b:1", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    std::optional<HostPort> got = SplitHostPort(c.text);
    // Both sides must agree on presence before either is dereferenced. A failed ASSERT leaves the
    // whole test, so later rows don't run.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(got->host, c.want->first);
      EXPECT_EQ(got->port, c.want->second);
    }
  }
}

TEST(AdvertiseTest, ListenAddresses) {
  struct Case {
    std::string listen;
    std::optional<std::pair<std::string, int>> want;
  };
  // Unlike the plain split, the port must be a number from 1 to 65535 written in digits alone, so
  // "+80" and an empty port fail.
  const Case kCases[] = {
      {":8765", {{"", 8765}}},
      {" 0.0.0.0:8765 ", {{"0.0.0.0", 8765}}},
      {"[fd00::2]:1", {{"fd00::2", 1}}},
      {"nas:65535", {{"nas", 65535}}},
      {"nas:65536", std::nullopt},
      {"nas:0", std::nullopt},
      {"nas:+80", std::nullopt},
      {"nas:", std::nullopt},
      {":", std::nullopt},
      {"8765", std::nullopt},
      {"", std::nullopt},
      {"::8765", std::nullopt},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.listen);
    std::optional<ListenAddress> got = SplitListen(c.listen);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(got->host, c.want->first);
      EXPECT_EQ(got->port, c.want->second);
    }
  }
  EXPECT_EQ(ParsePort("").error().Message(), "empty port");
  // Twenty nines exceed even an unsigned 64-bit integer, so overflow must end as an error and not
  // wrap into range.
  EXPECT_EQ(ParsePort("99999999999999999999").error().Message(), "bad port");
  EXPECT_EQ(ParsePort("08765").value_or(0), 8765);
}

TEST(AdvertiseTest, UsableHosts) {
  const std::pair<std::string, bool> kCases[] = {
      {"192.168.1.2", true},
      {"10.0.0.1", true},
      {"172.16.5.5", true},
      {"172.32.5.5", false},
      {"fd12::1", true},
      {"fe80::1", false},
      {"::ffff:192.168.1.2", true},
      {"127.0.0.1", false},
      {"::1", false},
      {"0.0.0.0", false},
      {"::", false},
      {"8.8.8.8", false},
      {"LocalHost", false},
      {"nas.local", true},
      {"my nas", false},
      {"a/b", false},
      {"a\tb", false},
      {"", false},
      {std::string(253, 'a'), true},
      {std::string(254, 'a'), false},
  };
  for (const auto& [host, want] : kCases) {
    SCOPED_TRACE(host);
    EXPECT_EQ(UsableAdvertiseHost(host), want);
  }
}

TEST(AdvertiseTest, Host) {
  // Counts calls of the fallback, so the test sees not only the chosen host but also whether the
  // LAN lookup ran.
  int lan_asked = 0;
  const auto lan = [&] {
    ++lan_asked;
    return std::string("192.168.1.50");
  };
  struct Case {
    std::string requested;
    std::string listen;
    std::string want;
    bool asks_lan;
  };
  const Case kCases[] = {
      {" 192.168.1.20:8765 ", ":8765", "192.168.1.20", false},
      {"[fd00::9]:8765", ":8765", "fd00::9", false},
      {"[fd00::9]", ":8765", "fd00::9", false},
      {"nas.local", ":8765", "nas.local", false},
      {"127.0.0.1", "10.1.1.1:8765", "10.1.1.1", false},
      {"localhost:8765", "[fd00::3]:8765", "fd00::3", false},
      {"", ":8765", "192.168.1.50", true},
      {"127.0.0.1:8765", "127.0.0.1:8765", "192.168.1.50", true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.requested);
    lan_asked = 0;
    EXPECT_EQ(AdvertiseHost(c.requested, c.listen, lan), c.want);
    EXPECT_EQ(lan_asked, c.asks_lan ? 1 : 0);
  }
  // With no usable host anywhere the answer is empty, not an unusable address.
  EXPECT_EQ(AdvertiseHost("", ":8765", [] { return std::string(); }), "");
}

TEST(AdvertiseTest, Port) {
  struct Case {
    std::string host_header;
    bool tls;
    std::string advertised;
    int want;
  };
  // The header's port counts only if its host matches the advertised one, ignoring case. A
  // matching host without a port takes 443 or 80 by the tls flag. A different host, a port of 0 or
  // an empty header gives the fallback, 8765.
  const Case kCases[] = {
      {"192.168.1.20:9000", true, "192.168.1.20", 9000},
      {"NAS.local:9000", false, "nas.local", 9000},
      {"[fd00::1]:9000", true, "fd00::1", 9000},
      {"192.168.1.20", true, "192.168.1.20", 443},
      {"192.168.1.20", false, "192.168.1.20", 80},
      {"[fd00::1]", false, "fd00::1", 80},
      {"other.local:9000", true, "nas.local", 8765},
      {"nas.local:0", true, "nas.local", 8765},
      {"", true, "nas.local", 8765},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.host_header);
    EXPECT_EQ(AdvertisePort(c.host_header, c.tls, c.advertised, 8765), c.want);
  }
}

}  // namespace
}  // namespace korvalin::adminui
