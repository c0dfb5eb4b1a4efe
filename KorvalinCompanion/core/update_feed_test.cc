/*
 * Checks the feed decoder, the offer rule, the property list reader and the texts, mostly through
 * tables of cases that each name an input and the expected result. Decoding and deciding are
 * tested apart: the decoder gets JSON text, while the rule gets releases built directly in code.
 * Only the property list test needs files, which it writes to a scoped temporary directory.
 */
#include "KorvalinCompanion/core/update_feed.h"

#include <gtest/gtest.h>

#include <limits>

#include "KorvalinCompanion/core/update_fixtures.h"
#include "testing/temp_dir.h"

namespace korvalin::companion::core {
namespace {

using fixtures::WriteText;

// A release with just the four required keys. Tests wrap it in an object under "macos", which also
// makes it the sample for absent optional fields.
constexpr char kRelease[] =
    R"({"version":"1.4.2","build":58,"url":"https://updates.example/k.zip","sha256":"ab"})";

TEST(UpdateFeedTest, DecodesTheFeedAndRefusesAnyWrongShape) {
  struct Case {
    std::string json;
    bool ok;
    bool has_release;
  };
  // An absent and a null "macos" both decode, but without a release. Among the failures, 58.5 must
  // not be cut down to 58, and a wrong type in an optional key fails the whole feed instead of
  // dropping that key.
  const Case cases[] = {
      {"{}", true, false},
      {R"({"macos":null})", true, false},
      {R"({"macos":null,"windows":{"x":1}})", true, false},
      {std::string(R"({"macos":)") + kRelease + "}", true, true},
      // Each required key missing, each key with the wrong type.
      {R"({"macos":{"build":58,"url":"https://u","sha256":"ab"}})", false, false},
      {R"({"macos":{"version":"1","url":"https://u","sha256":"ab"}})", false, false},
      {R"({"macos":{"version":"1","build":58,"sha256":"ab"}})", false, false},
      {R"({"macos":{"version":"1","build":58,"url":"https://u"}})", false, false},
      {R"({"macos":{"version":"1","build":"58","url":"https://u","sha256":"ab"}})", false, false},
      {R"({"macos":{"version":"1","build":58.5,"url":"https://u","sha256":"ab"}})", false, false},
      {R"({"macos":{"version":"1","build":58,"url":"https://u","sha256":"ab","notes":3}})", false,
       false},
      {R"({"macos":{"version":"1","build":58,"url":"https://u","sha256":"ab","force":"yes"}})",
       false, false},
      {R"({"macos":"1.4.2"})", false, false},
      {R"([])", false, false},
      {"not json", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto feed = DecodeCompanionFeed(c.json);
    // Ends the test on a mismatch, so the block below does not dereference a result that holds an
    // error.
    ASSERT_EQ(feed.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(feed->macos.has_value(), c.has_release);
    }
  }
}

TEST(UpdateFeedTest, KeepsOptionalFieldsOnlyWhenPresent) {
  auto plain = DecodeCompanionFeed(std::string(R"({"macos":)") + kRelease + "}");
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->macos->version, "1.4.2");
  EXPECT_EQ(plain->macos->build, 58);
  EXPECT_FALSE(plain->macos->notes.has_value());
  EXPECT_FALSE(plain->macos->force.has_value());
  EXPECT_FALSE(plain->macos->signature.has_value());

  auto full = DecodeCompanionFeed(
      R"({"macos":{"version":"2","build":3,"url":"https://u/a.zip","sha256":"ab",)"
      R"("notes":"修复","force":true,"signature":"c2ln"}})");
  ASSERT_TRUE(full.has_value());
  // An optional that is empty never equals a plain value, so these comparisons check presence as
  // well as content.
  EXPECT_EQ(full->macos->notes, "修复");
  EXPECT_EQ(full->macos->force, true);
  EXPECT_EQ(full->macos->signature, "c2ln");
}

TEST(UpdateFeedTest, OffersOnlyAStrictlyHigherBuildWithAnHttpsAddress) {
  // The defaults make a release that is fit to offer, so a case can spoil one property at a time.
  // The digest "x" is no real one, which does not matter because DecideUpdate does not look at it.
  auto release = [](int64_t build, std::string url, std::string version = "1.4.2") {
    return CompanionRelease{.version = version, .build = build, .url = url, .sha256 = "x"};
  };
  using K = UpdateDecisionKind;
  struct Case {
    const char* name;
    int64_t current;
    std::optional<CompanionRelease> release;
    K want;
  };
  // The builds around 57 pin the strict comparison: 56 and 57 are up to date and 58 is available.
  // The last case pins the order of the checks, since an unknown running build must win over a
  // missing release.
  const Case cases[] = {
      {"same build", 57, release(57, "https://u/a.zip"), K::kUpToDate},
      {"higher build", 57, release(58, "https://u/a.zip"), K::kAvailable},
      {"scheme in capitals", 57, release(58, "HTTPS://u/a.zip"), K::kAvailable},
      {"http address", 57, release(58, "http://u/a.zip"), K::kUnusable},
      {"no scheme", 57, release(58, "u/a.zip"), K::kUnusable},
      {"blank inside", 57, release(58, "https://u/a b.zip"), K::kUnusable},
      {"scheme with a blank", 57, release(58, " https://u/a.zip"), K::kUnusable},
      {"lower build", 57, release(56, "https://u/a.zip"), K::kUpToDate},
      {"no release", 57, std::nullopt, K::kUnusable},
      {"release build 0", 57, release(0, "https://u/a.zip"), K::kUnusable},
      {"empty version", 57, release(58, "https://u/a.zip", ""), K::kUnusable},
      {"running build unknown", 0, release(58, "https://u/a.zip"), K::kIncomparable},
      {"running build unknown, no release", 0, std::nullopt, K::kIncomparable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CompanionUpdateDecision decision = DecideUpdate(c.current, c.release);
    EXPECT_EQ(decision.kind, c.want);
    if (c.want == K::kAvailable) {
      // The offered release must be carried over whole, with its address and digest, not just its
      // build.
      EXPECT_EQ(decision.release, c.release);
    }
  }
}

TEST(UpdateFeedTest, ReadsBuildAndVersionFromTheBundleInfo) {
  korvalin::fixtures::ScopedTempDir dir;
  const std::string plist = dir.File("Info.plist");
  // The nested dictionary repeats the CompanionFeedURL key. Its "<dict>" raises the reader's depth
  // to 1, so the inner pair is passed over; "</dict>" brings it back to 0, and the later top-level
  // pair is read.
  WriteText(plist, R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0">
<dict>
  <key>CFBundleShortVersionString</key>
  <string>1.4.2</string>
  <key>CFBundleVersion</key>
  <string>57</string>
  <key>Nested</key>
  <dict><key>CompanionFeedURL</key><string>https://evil.example/</string></dict>
  <key>CompanionFeedURL</key>
  <string>https://updates.example/feed.json?a=1&amp;b=2</string>
  <key>LSUIElement</key>
  <true/>
</dict>
</plist>
)");
  const auto values = ReadInfoPlistStrings(plist);
  // at() throws when the key is absent, so a value that was not read fails the test instead of
  // being compared as empty text.
  EXPECT_EQ(values.at("CFBundleShortVersionString"), "1.4.2");
  EXPECT_EQ(BuildFrom(values.at("CFBundleVersion")), 57);
  EXPECT_EQ(values.at("CompanionFeedURL"), "https://updates.example/feed.json?a=1&b=2");
  // The key is in the file, but its value is "<true/>" and not text, so it must be missing from
  // the map.
  EXPECT_FALSE(values.contains("LSUIElement"));
  EXPECT_TRUE(ReadInfoPlistStrings(dir.File("missing.plist")).empty());
}

TEST(UpdateFeedTest, BuildNumbersVersionsAndFeedAddresses) {
  struct BuildCase {
    std::optional<std::string> value;
    int64_t want;
  };
  // The two 64-bit limits must be read exactly, while one above the maximum gives 0. The minimum
  // works only because the sign is parsed together with the digits: 9223372036854775808 without
  // its sign would not fit. A blank, a letter or a dot anywhere makes the whole value 0.
  const BuildCase builds[] = {
      {"57", 57},
      {"+57", 57},
      {"-3", -3},
      {"9223372036854775807", std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
      {"9223372036854775808", 0},
      {"57a", 0},
      {" 57", 0},
      {"1.2", 0},
      {"+", 0},
      {"", 0},
      {std::nullopt, 0},
  };
  for (const BuildCase& c : builds) {
    SCOPED_TRACE(c.value.value_or("<none>"));
    EXPECT_EQ(BuildFrom(c.value), c.want);
  }
  EXPECT_EQ(ShortVersionFrom("1.4.2"), "1.4.2");
  // An unexpanded build setting must count as no version, which the menu line then shows as "dev".
  EXPECT_EQ(ShortVersionFrom("$(MARKETING_VERSION)"), "");
  EXPECT_EQ(ShortVersionFrom(std::nullopt), "");

  EXPECT_EQ(VersionDisplayText("1.4.2", 57), "1.4.2（57）");
  EXPECT_EQ(VersionDisplayText("1.4.2", 0), "1.4.2");
  // Without a version the build is dropped too, even though 57 is usable.
  EXPECT_EQ(VersionDisplayText("", 57), "dev");

  // The address comes back as it was written; lower case is used only to compare the scheme.
  EXPECT_EQ(FeedURLFrom("HTTPS://updates.example/feed.json"), "HTTPS://updates.example/feed.json");
  EXPECT_EQ(FeedURLFrom("http://updates.example/feed.json"), std::nullopt);
  EXPECT_EQ(FeedURLFrom("updates.example/feed.json"), std::nullopt);
  EXPECT_EQ(FeedURLFrom(std::nullopt), std::nullopt);
}

TEST(UpdateFeedTest, OfferAndProgressTexts) {
  CompanionRelease release{.version = "1.4.2", .build = 58, .url = "https://u", .sha256 = "x"};
  const std::string warning =
      "\n\n安装会暂停这台电脑上的照片服务。进行中的整理会停下来；还没做完的删除需要之后再试。"
      "照片和已配对的手机会保留。";
  EXPECT_EQ(OfferMessageText(release), "发现新版本 1.4.2");
  EXPECT_EQ(OfferInformativeText(release), "暂无更新说明" + warning);
  // Present but empty notes must read the same as absent ones.
  release.notes = "";
  EXPECT_EQ(OfferInformativeText(release), "暂无更新说明" + warning);
  // Two blanks are not empty, so they are kept: the rule tests for length and does not trim.
  release.notes = "  ";
  EXPECT_EQ(OfferInformativeText(release), "  " + warning);
  release.notes = "修复了扫描";
  EXPECT_EQ(OfferInformativeText(release), "修复了扫描" + warning);

  // Both -1 and 0 stand for an unknown size. The byte counts are 1.5 and 3 times 1048576.
  EXPECT_EQ(DownloadProgressText(1572864, -1), "已下载 1.5 MB");
  EXPECT_EQ(DownloadProgressText(1572864, 0), "已下载 1.5 MB");
  EXPECT_EQ(DownloadProgressText(1572864, 3145728), "已下载 1.5 MB / 3.0 MB");
}

}  // namespace
}  // namespace korvalin::companion::core
