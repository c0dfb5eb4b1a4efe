/*
 * Pins the exact bytes that the manifest encoder writes as JSON, both compact and indented. One
 * hand-built sample feeds most of the tests: its text is compared with golden strings, then used
 * as the reference for encoding a single asset, for streaming to a sink and for streaming on
 * several threads. Longer lists are grown by copying the two sample assets under new keys. The
 * failure tests check that a sink error or a non-finite coordinate comes back as the result's
 * error, with its message unchanged.
 */
#include "internal/manifest/manifest.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvalin::manifest {
namespace {

// One asset with every field set, one with only what is never left out.
Manifest SampleManifest() {
  // root is left empty on purpose: the goldens show that "root":"" is still written next to a
  // filled "roots" list.
  Manifest m;
  m.generated_at = 1700000000;
  m.roots = {{"Family", "/srv/photos/family"}, {"Trips", "/srv/photos/trips"}};
  m.device_id = "studio-pc";

  Asset full;
  full.ref = {"studio-pc", "0123456789abcdef0123456789abcdef", "r-42"};
  full.key = "Trips/a&b<c>";
  full.kind = "image";
  full.display_issue = "needsConversion";
  full.groups = {"Trips", "2023"};
  full.is_live_photo = true;
  full.time = 1690000000;
  full.time_source = "exif";
  // The empty third field is the lens. The goldens have no "lens" key, so empty camera fields are
  // dropped one by one.
  full.camera = Camera{"Acme", "X100", ""};
  full.gps = GeoPoint{51.5074, -0.1278};
  full.content_kind = "screenshot";
  full.screen_recording = true;
  Member still;
  still.file_id = "0123456789abcdef0123456789abcdef";
  still.path = "Trips/a&b<c>.jpg";
  still.role = "still";
  still.size = 2048;
  still.mod_time = 1690000001;
  still.thumbnail = "thumbnails/t.jpg";
  still.content_sha256 = "ab";
  still.width = 4032;
  still.height = 3024;
  still.duration_millis = 1500;
  still.thumb_error = "none";
  still.thumbnail_revision = "orientation-v1-ab";
  full.members = {still};

  Asset bare;
  // The empty revision is still written as "revision":"", unlike empty optional fields such as
  // displayIssue, which vanish.
  bare.ref = {"studio-pc", "fedcba9876543210fedcba9876543210", ""};
  bare.key = "Family/line\u2028sep\xff";
  bare.kind = "video";
  bare.time_source = "mtime";
  bare.camera = Camera{};  // software only: not published
  // The two values cover both number styles: 0.1 stays in decimal form and 1e-7 keeps an exponent
  // without zero padding.
  bare.gps = GeoPoint{0.1, 1e-7};
  // Only the id and the path are set. The goldens then expect size and modTime as 0, and no role,
  // thumbnail, dimension or hash keys.
  Member video;
  video.file_id = "fedcba9876543210fedcba9876543210";
  // The hex escape ends at the dot because '.' is not a hex digit. A letter from a to f in its
  // place would be read as part of the escape.
  video.path = "Family/line\u2028sep\xff.mov";
  bare.members = {video};

  m.assets = {full, bare};
  // Positional, in the output's order: total, images, videos, thumbnails, noThumbnail, new,
  // missing. The figures are fixed by hand, and new is 3 with only two assets, so the goldens also
  // show that the encoder copies the summary and does not recount it.
  m.summary = {2, 1, 1, 1, 1, 3, 1};
  m.missing = {{"99999999999999999999999999999999", "Trips/gone.jpg"}};
  return m;
}

TEST(EncodeManifestTest, CompactGolden) {
  auto got = EncodeManifest(SampleManifest(), /*indent=*/false);

  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(
      *got,
      R"({"generatedAt":1700000000,"root":"",)"
      R"("roots":[{"name":"Family","path":"/srv/photos/family"},)"
      R"({"name":"Trips","path":"/srv/photos/trips"}],"deviceID":"studio-pc","assets":[)"
      R"({"ref":{"sourceID":"studio-pc","sourceItemID":"0123456789abcdef0123456789abcdef",)"
      R"("revision":"r-42"},"key":"Trips/a\u0026b\u003cc\u003e","kind":"image",)"
      R"("displayIssue":"needsConversion","groups":["Trips","2023"],"isLivePhoto":true,)"
      R"("time":1690000000,"timeSource":"exif","camera":{"make":"Acme","model":"X100"},)"
      R"("gps":{"latitude":51.5074,"longitude":-0.1278},"contentKind":"screenshot",)"
      R"("screenRecording":true,"members":[{"fileId":"0123456789abcdef0123456789abcdef",)"
      R"("path":"Trips/a\u0026b\u003cc\u003e.jpg","role":"still","size":2048,)"
      R"("modTime":1690000001,"thumbnail":"thumbnails/t.jpg","sha256":"ab","width":4032,)"
      R"("height":3024,"durationMillis":1500,"thumbError":"none",)"
      R"("thumbnailRevision":"orientation-v1-ab"}]},)"
      R"({"ref":{"sourceID":"studio-pc","sourceItemID":"fedcba9876543210fedcba9876543210",)"
      R"("revision":""},"key":"Family/line\u2028sep\ufffd","kind":"video","groups":[],)"
      R"("time":0,"timeSource":"mtime","gps":{"latitude":0.1,"longitude":1e-7},)"
      R"("members":[{"fileId":"fedcba9876543210fedcba9876543210",)"
      R"("path":"Family/line\u2028sep\ufffd.mov","size":0,"modTime":0}]}],)"
      R"("summary":{"total":2,"images":1,"videos":1,"thumbnails":1,"noThumbnail":1,)"
      R"("new":3,"missing":1},)"
      R"("missing":[{"fileId":"99999999999999999999999999999999","path":"Trips/gone.jpg"}]})");
}

TEST(EncodeManifestTest, IndentedGolden) {
  auto got = EncodeManifest(SampleManifest(), /*indent=*/true);

  ASSERT_TRUE(got.has_value()) << got.error().Message();
  // The raw string opens directly before the brace and closes directly after the last one, so a
  // leading or trailing newline in the output would fail. Each level adds two spaces, and the
  // empty groups list stays on one line as [].
  EXPECT_EQ(*got, R"({
  "generatedAt": 1700000000,
  "root": "",
  "roots": [
    {
      "name": "Family",
      "path": "/srv/photos/family"
    },
    {
      "name": "Trips",
      "path": "/srv/photos/trips"
    }
  ],
  "deviceID": "studio-pc",
  "assets": [
    {
      "ref": {
        "sourceID": "studio-pc",
        "sourceItemID": "0123456789abcdef0123456789abcdef",
        "revision": "r-42"
      },
      "key": "Trips/a\u0026b\u003cc\u003e",
      "kind": "image",
      "displayIssue": "needsConversion",
      "groups": [
        "Trips",
        "2023"
      ],
      "isLivePhoto": true,
      "time": 1690000000,
      "timeSource": "exif",
      "camera": {
        "make": "Acme",
        "model": "X100"
      },
      "gps": {
        "latitude": 51.5074,
        "longitude": -0.1278
      },
      "contentKind": "screenshot",
      "screenRecording": true,
      "members": [
        {
          "fileId": "0123456789abcdef0123456789abcdef",
          "path": "Trips/a\u0026b\u003cc\u003e.jpg",
          "role": "still",
          "size": 2048,
          "modTime": 1690000001,
          "thumbnail": "thumbnails/t.jpg",
          "sha256": "ab",
          "width": 4032,
          "height": 3024,
          "durationMillis": 1500,
          "thumbError": "none",
          "thumbnailRevision": "orientation-v1-ab"
        }
      ]
    },
    {
      "ref": {
        "sourceID": "studio-pc",
        "sourceItemID": "fedcba9876543210fedcba9876543210",
        "revision": ""
      },
      "key": "Family/line\u2028sep\ufffd",
      "kind": "video",
      "groups": [],
      "time": 0,
      "timeSource": "mtime",
      "gps": {
        "latitude": 0.1,
        "longitude": 1e-7
      },
      "members": [
        {
          "fileId": "fedcba9876543210fedcba9876543210",
          "path": "Family/line\u2028sep\ufffd.mov",
          "size": 0,
          "modTime": 0
        }
      ]
    }
  ],
  "summary": {
    "total": 2,
    "images": 1,
    "videos": 1,
    "thumbnails": 1,
    "noThumbnail": 1,
    "new": 3,
    "missing": 1
  },
  "missing": [
    {
      "fileId": "99999999999999999999999999999999",
      "path": "Trips/gone.jpg"
    }
  ]
})");
}

TEST(EncodeManifestTest, EmptyManifest) {
  Manifest m;
  m.generated_at = 1700000000;
  // The reverse of the sample: root is set and roots is empty. The missing list is empty as well,
  // and its key disappears, although the summary still carries a "missing" count of 0.
  m.root = "/home/ann/Pictures";
  m.device_id = "laptop";

  auto compact = EncodeManifest(m, /*indent=*/false);
  auto indented = EncodeManifest(m, /*indent=*/true);

  // Only the anonymous root: no "roots" key; no assets: [] all the same.
  ASSERT_TRUE(compact.has_value()) << compact.error().Message();
  EXPECT_EQ(*compact,
            R"({"generatedAt":1700000000,"root":"/home/ann/Pictures","deviceID":"laptop",)"
            R"("assets":[],"summary":{"total":0,"images":0,"videos":0,"thumbnails":0,)"
            R"("noThumbnail":0,"new":0,"missing":0}})");
  ASSERT_TRUE(indented.has_value()) << indented.error().Message();
  EXPECT_EQ(*indented, R"({
  "generatedAt": 1700000000,
  "root": "/home/ann/Pictures",
  "deviceID": "laptop",
  "assets": [],
  "summary": {
    "total": 0,
    "images": 0,
    "videos": 0,
    "thumbnails": 0,
    "noThumbnail": 0,
    "new": 0,
    "missing": 0
  }
})");
}

// The asset alone, as the server encodes it ahead of scope filtering.
std::string EncodeAssetAlone(const Asset& asset) {
  base::JSONWriter out;
  EncodeAsset(out, asset);
  return out.Take();
}

TEST(EncodeAssetTest, CameraAndGPSRules) {
  struct Case {
    std::string name;
    std::optional<Camera> camera;
    std::optional<GeoPoint> gps;
    // Each fragment brings its own trailing comma, so an empty string leaves the text around it
    // valid.
    std::string want_middle;  // between "timeSource" and "members"
  };
  // An all-empty Camera must give the same text as no camera at all. The extremes fix the number
  // format: -90 gets no fraction, and 1e21 is written 1e+21, with a plus sign.
  const Case kCases[] = {
      {"neither", std::nullopt, std::nullopt, ""},
      {"empty camera record", Camera{}, std::nullopt, ""},
      {"lens only", Camera{"", "", "35mm f/1.4"}, std::nullopt,
       R"("camera":{"lens":"35mm f/1.4"},)"},
      {"all three", Camera{"A", "B", "C"}, std::nullopt,
       R"("camera":{"make":"A","model":"B","lens":"C"},)"},
      // A point at 0, 0 is still a point.
      {"gps at origin", std::nullopt, GeoPoint{0, 0}, R"("gps":{"latitude":0,"longitude":0},)"},
      {"gps extremes", std::nullopt, GeoPoint{-90, 1e21},
       R"("gps":{"latitude":-90,"longitude":1e+21},)"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Asset asset;
    asset.key = "k";
    asset.kind = "image";
    asset.time_source = "exif";
    asset.camera = c.camera;
    asset.gps = c.gps;

    const std::string got = EncodeAssetAlone(asset);

    EXPECT_EQ(got, R"({"ref":{"sourceID":"","sourceItemID":"","revision":""},"key":"k",)"
                   R"("kind":"image","groups":[],"time":0,"timeSource":"exif",)" +
                       c.want_middle + R"("members":[]})");
  }
}

TEST(EncodeAssetTest, SameBytesAsInsideTheManifest) {
  const Manifest m = SampleManifest();
  auto whole = EncodeManifest(m, /*indent=*/false);
  ASSERT_TRUE(whole.has_value()) << whole.error().Message();

  for (const Asset& asset : m.assets) {
    // The search is for the asset's full compact text, so one differing byte, or an added space,
    // gives npos.
    EXPECT_NE(whole->find(EncodeAssetAlone(asset)), std::string::npos) << asset.key;
  }
}

TEST(EncodeManifestToTest, PiecesSpellTheWholeDocument) {
  Manifest m = SampleManifest();
  // Copied before the list grows, so it shares everything except the assets with m. The summary
  // matches too, since it was set by hand and does not follow the list.
  Manifest empty = m;
  empty.assets.clear();
  std::string assets;
  for (int i = 0; i < 8000; ++i) {
    // The argument is an element of the vector being grown, which emplace_back must handle even
    // when it reallocates. The returned reference holds only until the next growth, so the key is
    // changed at once.
    Asset& asset = m.assets.emplace_back(m.assets[i % 2]);
    asset.key += std::to_string(i);
  }
  for (const Asset& asset : m.assets) {
    if (!assets.empty()) assets += ',';
    assets += EncodeAssetAlone(asset);
  }
  auto envelope = EncodeManifest(empty, /*indent=*/false);
  ASSERT_TRUE(envelope.has_value());
  // Finds the empty list and steps over the ten characters of "assets":[ so that the offset falls
  // between the brackets, where the joined assets belong.
  const size_t list = envelope->find(R"("assets":[])") + std::string_view(R"("assets":[)").size();
  const std::string want = envelope->substr(0, list) + assets + envelope->substr(list);

  std::vector<std::string> pieces;
  auto streamed = EncodeManifestTo(m, /*indent=*/false, [&](std::string_view piece) {
    // A string_view owns no text, so each piece is copied to be joined after the call.
    pieces.emplace_back(piece);
    return base::Result<void>();
  });

  ASSERT_TRUE(streamed.has_value()) << streamed.error().Message();
  // Guards against an encoder that builds everything and hands it over in one go, which would pass
  // the comparison below.
  EXPECT_GT(pieces.size(), 2u);
  std::string joined;
  for (const std::string& piece : pieces) joined += piece;
  EXPECT_EQ(joined, want);
  // A failed encoding becomes an empty string here and shows up as a mismatch.
  EXPECT_EQ(EncodeManifest(m, /*indent=*/false).value_or(""), want);
}

// Several threads give the bytes one writer gives, for lists that end on a
// piece's edge, inside one and inside a round, and fail as it does.
TEST(EncodeManifestToTest, ThreadsGiveTheSameBytes) {
  // Joins the pieces in the order they arrive, so a piece delivered out of turn changes the
  // result.
  const auto encode = [](const Manifest& m, bool indent, int threads) -> base::Result<std::string> {
    std::string joined;
    TRY(EncodeManifestTo(
        m, indent,
        [&joined](std::string_view piece) -> base::Result<void> {
          joined.append(piece);
          return {};
        },
        threads));
    return joined;
  };
  for (int count : {2, 1025, 2048, 4096, 9001}) {
    Manifest m = SampleManifest();
    // Starts after the two samples, so a count of 2 adds nothing, and each added key ends in the
    // asset's own index.
    for (int i = static_cast<int>(m.assets.size()); i < count; ++i) {
      Asset& asset = m.assets.emplace_back(m.assets[i % 2]);
      asset.key += std::to_string(i);
    }
    for (bool indent : {false, true}) {
      auto want = EncodeManifest(m, indent);
      ASSERT_TRUE(want.has_value());
      for (int threads : {2, 3, 4}) {
        auto got = encode(m, indent, threads);
        ASSERT_TRUE(got.has_value()) << got.error().Message();
        EXPECT_EQ(*got, *want) << count << " assets, " << threads << " threads";
      }
    }
    // Spoils only the last asset, so the error arises at the end of the list, after the good
    // assets. m is rebuilt for the next count.
    m.assets.back().gps = GeoPoint{0, std::nan("")};
    auto failed = encode(m, true, 4);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().Message(), "json: unsupported value: NaN");
  }
}

TEST(EncodeManifestToTest, SinkFailureStopsTheEncoding) {
  int calls = 0;
  auto got = EncodeManifestTo(SampleManifest(), /*indent=*/true,
                              [&calls](std::string_view) -> base::Result<void> {
                                ++calls;
                                return base::Fail("disk full");
                              });

  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "disk full");
  // The very first piece is refused, so a second call would mean that encoding went on after the
  // error.
  EXPECT_EQ(calls, 1);
}

// On several threads too, nothing reaches the sink after it failed, and what
// reached it before is the single writer's bytes.
TEST(EncodeManifestToTest, SinkFailureStopsTheThreads) {
  Manifest m = SampleManifest();
  // The list must be long enough to yield at least four pieces, or the sink below would never
  // fail.
  for (int i = static_cast<int>(m.assets.size()); i < 9001; ++i) {
    Asset& asset = m.assets.emplace_back(m.assets[i % 2]);
    asset.key += std::to_string(i);
  }
  const std::string want = EncodeManifest(m, /*indent=*/true).value_or("");
  std::string got;
  int calls = 0;
  auto encoded = EncodeManifestTo(
      m, /*indent=*/true,
      [&](std::string_view piece) -> base::Result<void> {
        // Pieces one to three are kept and the fourth is refused, so got ends up holding exactly
        // three. Neither calls nor got is locked, so the sink must be called by one thread at a
        // time.
        if (++calls == 4) return base::Fail("disk full");
        got.append(piece);
        return {};
      },
      4);

  ASSERT_FALSE(encoded.has_value());
  EXPECT_EQ(encoded.error().Message(), "disk full");
  EXPECT_EQ(calls, 4);
  EXPECT_TRUE(want.starts_with(got));
  // An empty string is a prefix of any text, so the check above proves something only if got holds
  // data.
  EXPECT_GT(got.size(), 0u);
}

TEST(EncodeManifestTest, NonFiniteCoordinateFails) {
  struct Case {
    std::string name;
    GeoPoint gps;
    std::string want;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // JSON has no notation for these values. The cases spread them over latitude and longitude, and
  // the message spells out the sign of an infinity, plus included.
  const Case kCases[] = {
      {"NaN", {std::nan(""), 0}, "json: unsupported value: NaN"},
      {"+Inf", {0, inf}, "json: unsupported value: +Inf"},
      {"-Inf", {-inf, 0}, "json: unsupported value: -Inf"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Manifest m = SampleManifest();
    // Replaces the point of the second asset, so a valid asset comes first and the error must
    // still fail the whole document.
    m.assets[1].gps = c.gps;

    auto got = EncodeManifest(m, /*indent=*/true);

    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), c.want);
  }
}

}  // namespace
}  // namespace korvalin::manifest
