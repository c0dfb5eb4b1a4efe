// Black-box tests of `korvalind scan`: the built binary runs on trees made
// with ImageMagick, exiftool, heif-enc and ffmpeg; the tests read its summary,
// manifest.json and state.db. The pipeline's own rules are proven in-process
// by its tests; these prove the command end to end.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cmd/korvalind/blackbox_testing.h"
#include "internal/exif/exif_testing.h"
#include "testing/file_stamp.h"

namespace korvalin::cli {
namespace {

namespace fs = std::filesystem;

using blackbox::CatalogReader;
using blackbox::FindAsset;
using blackbox::Lines;
using blackbox::Outcome;
using blackbox::PhotoTree;
using blackbox::ReadManifest;
using blackbox::RunKorvalind;
using blackbox::RunKorvalindWithEnv;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::MatchesRegex;

using JSON = nlohmann::json;

// 2023-07-01 12:30:00 +08:00.
constexpr int64_t kShanghaiNoonish = 1688185800;
constexpr std::string_view kExifTime = "2023:07:01 12:30:00";
const std::string kFinishedLine = "扫描完成（[0-9]+\\.[0-9]s）";
const std::string kUtcZoneLine = "  时区        UTC（UTC+00:00）—— EXIF 不带时区偏移的照片按它解释";
const std::string kTzHintLine =
    "  提示        未设置 TZ；若照片不是在 UTC 拍的，请给容器设 TZ（如 TZ=Asia/Shanghai）";

// Runs a scan that must succeed.
Outcome MustScan(const PhotoTree& tree, const std::vector<std::string>& roots,
                 const std::vector<std::string>& env = {}) {
  Outcome got = RunKorvalind(tree.ScanArgs(roots), env);
  EXPECT_EQ(got.status, 0) << got.err;
  return got;
}

// The member of `asset` at catalog path `path`, or null.
const JSON* FindMember(const JSON& asset, std::string_view path) {
  if (!asset.contains("members")) return nullptr;
  for (const JSON& member : asset["members"]) {
    if (member.value("path", "") == path) return &member;
  }
  return nullptr;
}

// Catalog path -> file id, from the files table.
std::map<std::string, std::string> FileIDs(const PhotoTree& tree) {
  std::map<std::string, std::string> ids;
  for (const auto& row : CatalogReader(tree.StatePath()).Rows("SELECT path, file_id FROM files")) {
    ids[row[0]] = row[1];
  }
  return ids;
}

// Asset key -> the stored value of `column`.
std::map<std::string, std::string> AssetColumn(const PhotoTree& tree, const std::string& column) {
  std::map<std::string, std::string> values;
  for (const auto& row :
       CatalogReader(tree.StatePath()).Rows("SELECT asset_key, " + column + " FROM assets")) {
    values[row[0]] = row[1];
  }
  return values;
}

using korvalin::fixtures::FileStamp;
using korvalin::fixtures::Stamp;

// Checks the summary line by line: the first against kFinishedLine, the rest
// exactly.
void ExpectSummary(const std::string& out, const std::vector<std::string>& want_after_first) {
  std::vector<std::string> lines = Lines(out);
  ASSERT_FALSE(lines.empty());
  EXPECT_THAT(lines.front(), MatchesRegex(kFinishedLine));
  EXPECT_TRUE(out.ends_with("\n"));
  EXPECT_THAT(std::vector<std::string>(lines.begin() + 1, lines.end()),
              ElementsAreArray(want_after_first));
}

TEST(ScanBlackboxTest, NamedRootsSummaryManifestAndCatalog) {
  PhotoTree tree("scan_named");
  tree.Image("trips/IMG_1.jpg", 1);
  tree.Tags("trips/IMG_1.jpg",
            {"-DateTimeOriginal=" + std::string(kExifTime), "-OffsetTimeOriginal=+08:00",
             "-Make=Canon", "-Model=EOS R5", "-GPSLatitude=31.2", "-GPSLatitudeRef=N",
             "-GPSLongitude=121.5", "-GPSLongitudeRef=E"});
  tree.Video("trips/clip.mp4", "2023-07-01T04:30:09Z");
  tree.Image("home/家/x.png", 2);
  const std::string trips = tree.Photos() + "/trips", home = tree.Photos() + "/home";

  // A second allowed root from the environment is listed after the flag's.
  Outcome got = MustScan(tree, {"Trips=" + trips, "家庭=" + home},
                         {"KORVALIN_ALLOWED_ROOTS= " + tree.Photos() + " ,"});

  {
    SCOPED_TRACE("summary");
    ExpectSummary(got.out, {
                               "  根目录      Trips = " + trips + "（路径前缀 Trips/）",
                               "  根目录      家庭 = " + home + "（路径前缀 家庭/）",
                               "  设备 ID     test-device",
                               "  授权目录    " + tree.Base() + ", " + tree.Photos(),
                               "  资产        3（图片 2 / 视频 1）",
                               "  缩略图      3 张（未生成 0）",
                               "  新资产      3",
                               "  消失        0",
                               "  输出        " + tree.Data() + "/manifest.json",
                               "  视频时长    1 / 1 个视频探到时长（未探到的 App 端不显示时间）",
                               "  拍摄时间    2 / 3 个资产读到 EXIF/容器时间（其余为文件时间，App "
                               "端标为推测）",
                               "  机型/镜头   1 个资产（其中 1 个带位置）",
                               kUtcZoneLine,
                           });
  }
  {
    SCOPED_TRACE("manifest.json");
    JSON m = ReadManifest(tree.Data());
    EXPECT_EQ(m["root"], "");
    EXPECT_EQ(m["roots"], JSON::parse(R"([{"name":"Trips","path":")" + trips +
                                      R"("},{"name":"家庭","path":")" + home + R"("}])"));
    EXPECT_EQ(m["deviceID"], "test-device");
    std::vector<std::string> keys;
    for (const JSON& a : m["assets"]) keys.push_back(a["key"]);
    EXPECT_THAT(keys, ElementsAre("Trips/IMG_1", "Trips/clip", "家庭/家/x"));
    const JSON* photo = FindAsset(m, "Trips/IMG_1");
    ASSERT_NE(photo, nullptr);
    EXPECT_EQ((*photo)["time"], kShanghaiNoonish);
    EXPECT_EQ((*photo)["timeSource"], "exif");
    EXPECT_EQ((*photo)["camera"], JSON::parse(R"({"make":"Canon","model":"EOS R5"})"));
    EXPECT_NEAR((*photo)["gps"]["latitude"].get<double>(), 31.2, 1e-6);
    EXPECT_NEAR((*photo)["gps"]["longitude"].get<double>(), 121.5, 1e-6);
    const JSON& member = (*photo)["members"][0];
    EXPECT_EQ(member["path"], "Trips/IMG_1.jpg");
    EXPECT_THAT(member["fileId"].get<std::string>(), MatchesRegex("[0-9a-f]{32}"));
    EXPECT_EQ((*photo)["ref"]["sourceItemID"], member["fileId"]);
    EXPECT_EQ((*photo)["ref"]["sourceID"], "test-device");
    EXPECT_TRUE(fs::exists(tree.Data() + "/" + member["thumbnail"].get<std::string>()));
    EXPECT_EQ(m["summary"], JSON::parse(R"({"total":3,"images":2,"videos":1,"thumbnails":3,
                                            "noThumbnail":0,"new":3,"missing":0})"));
    EXPECT_FALSE(m.contains("missing"));
  }
  {
    SCOPED_TRACE("state.db");
    CatalogReader catalog(tree.StatePath());
    EXPECT_EQ(JSON::parse(catalog.Meta("roots")), (JSON{{"Trips", trips}, {"家庭", home}}));
    EXPECT_EQ(catalog.Meta("roots.skipped"), "");
    EXPECT_EQ(catalog.Meta("summary.new"), "3");
    JSON status = JSON::parse(catalog.Meta("scan.status"));
    EXPECT_EQ(status["phase"], "done");
    EXPECT_EQ(status["done"], true);
    EXPECT_EQ(status["processed"], 3);
    std::vector<std::string> paths;
    for (const auto& [path, id] : FileIDs(tree)) paths.push_back(path);
    EXPECT_THAT(paths, ElementsAre("Trips/IMG_1.jpg", "Trips/clip.mp4", "家庭/家/x.png"));
    EXPECT_EQ(
        AssetColumn(tree, "time_source"),
        (std::map<std::string, std::string>{
            {"Trips/IMG_1", "exif"}, {"Trips/clip", "container"}, {"家庭/家/x", "mtime-guess"}}));
  }
}

// Two shapes of real camera files: a Model whose count runs past its
// terminator ("ION230\0F") and GPS written as SRATIONAL. The catalog and the
// manifest carry the text up to the zero byte and the position.
TEST(ScanBlackboxTest, CameraTextAndSignedGPSReachTheManifestClean) {
  PhotoTree tree("scan_camera_shapes");
  for (bool little : {true, false}) {
    const std::string rel = little ? "ii.jpg" : "mm.jpg";
    tree.Image(rel, little ? 1 : 2);
    const exif::fixtures::TiffWriter w(little);
    const std::string tiff =
        w.Build({w.Ascii(exif::fixtures::kMake, "Maker"), exif::fixtures::ModelPastTerminator(w)},
                {}, exif::fixtures::SignedGPS(w));
    const std::string app1 = exif::fixtures::JPEGSegment(0xE1, std::string("Exif\0\0", 6) + tiff);
    const std::string plain = tree.Read(rel);
    tree.Write(rel, plain.substr(0, 2) + app1 + plain.substr(2));
  }

  MustScan(tree, {tree.Photos()});

  JSON m = ReadManifest(tree.Data());
  CatalogReader catalog(tree.StatePath());
  for (std::string key : {"ii", "mm"}) {
    SCOPED_TRACE(key);
    const JSON* photo = FindAsset(m, key);
    ASSERT_NE(photo, nullptr);
    EXPECT_EQ((*photo)["camera"], JSON::parse(R"({"make":"Maker","model":"ION230"})"));
    EXPECT_NEAR((*photo)["gps"]["latitude"].get<double>(), -31.2, 1e-9);
    EXPECT_NEAR((*photo)["gps"]["longitude"].get<double>(), 121.5, 1e-9);
    EXPECT_EQ(catalog.Value("SELECT hex(camera_model) FROM assets WHERE asset_key = ?1", {key}),
              "494F4E323330");  // "ION230", nothing after it
  }
}

// One bare directory is the anonymous root: no prefix, and the manifest's
// single root. With the zone UTC only because TZ is unset or empty, the
// summary ends with the hint about TZ.
TEST(ScanBlackboxTest, AnonymousRootAndTheTzHint) {
  base::ProcessOptions zone_probe;
  zone_probe.argv = {"date", "+%Z"};
  zone_probe.env = std::vector<std::string>{"PATH=/usr/bin:/bin"};
  auto zone = base::RunProcess(zone_probe);
  ASSERT_TRUE(zone.has_value());
  if (zone->out != "UTC\n") GTEST_SKIP() << "this machine's own zone is " << zone->out;
  PhotoTree tree("scan_anonymous");
  tree.Image("2023/a.png", 1);
  tree.Image("2023/b.jpg", 2);
  // The second scan finds nothing new. (With TZ=UTC the hint is left out:
  // see NamedRootsSummaryManifestAndCatalog.)
  struct Case {
    std::string name;
    std::vector<std::string> env;
    int new_assets;
  };
  const Case kCases[] = {{"TZ unset", {"PATH=/usr/bin:/bin"}, 2},
                         {"TZ empty", {"PATH=/usr/bin:/bin", "TZ="}, 0}};

  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);

    Outcome got = RunKorvalindWithEnv(tree.ScanArgs({tree.Photos()}), c.env);

    ASSERT_EQ(got.status, 0) << got.err;
    ExpectSummary(got.out, {
                               "  根目录      " + tree.Photos(),
                               "  设备 ID     test-device",
                               "  授权目录    " + tree.Base(),
                               "  资产        2（图片 2 / 视频 0）",
                               "  缩略图      2 张（未生成 0）",
                               "  新资产      " + std::to_string(c.new_assets),
                               "  消失        0",
                               "  输出        " + tree.Data() + "/manifest.json",
                               "  视频时长    0 / 0 个视频探到时长（未探到的 App 端不显示时间）",
                               "  拍摄时间    0 / 2 个资产读到 EXIF/容器时间（其余为文件时间，App "
                               "端标为推测）",
                               "  机型/镜头   0 个资产（其中 0 个带位置）",
                               kUtcZoneLine,
                               kTzHintLine,
                           });
  }

  JSON m = ReadManifest(tree.Data());
  EXPECT_EQ(m["root"], tree.Photos());
  EXPECT_FALSE(m.contains("roots"));
  EXPECT_NE(FindAsset(m, "2023/a"), nullptr);
  EXPECT_NE(FindAsset(m, "2023/b"), nullptr);
  CatalogReader catalog(tree.StatePath());
  EXPECT_EQ(catalog.Meta("root"), tree.Photos());
  EXPECT_EQ(catalog.Meta("roots"), "");
  EXPECT_THAT(catalog.Rows("SELECT path FROM files ORDER BY path"),
              ElementsAre(ElementsAre("2023/a.png"), ElementsAre("2023/b.jpg")));
}

TEST(ScanBlackboxTest, UnreadableRootIsSkippedWhileTheOtherIsScanned) {
  PhotoTree tree("scan_skipped");
  tree.Image("a/x.png", 1);
  const std::string a = tree.Photos() + "/a", b = tree.Photos() + "/b";
  const std::vector<std::string> roots = {"A=" + a, "B=" + b};
  const std::string kSkippedLine = "  跳过        B（本轮读不到，其余根照常）";

  {
    SCOPED_TRACE("B missing from the start");
    Outcome got = MustScan(tree, roots);

    std::vector<std::string> lines = Lines(got.out);
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines[1], "  根目录      A = " + a + "（路径前缀 A/）");
    EXPECT_EQ(lines[2], kSkippedLine);
    EXPECT_EQ(lines[3], "  设备 ID     test-device");
    EXPECT_THAT(lines, ::testing::Contains("  资产        1（图片 1 / 视频 0）"));
    JSON m = ReadManifest(tree.Data());
    ASSERT_EQ(m["assets"].size(), 1u);
    EXPECT_EQ(m["assets"][0]["key"], "A/x");
    CatalogReader catalog(tree.StatePath());
    EXPECT_EQ(catalog.Meta("roots.skipped"), R"(["B"])");
    EXPECT_EQ(JSON::parse(catalog.Meta("roots")), (JSON{{"A", a}, {"B", b}}));
  }
  {
    SCOPED_TRACE("B plugged in");
    tree.Image("b/y.png", 2);

    Outcome got = MustScan(tree, roots);

    EXPECT_EQ(got.out.find("跳过"), std::string::npos) << got.out;
    EXPECT_THAT(Lines(got.out), ::testing::Contains("  根目录      B = " + b + "（路径前缀 B/）"));
    EXPECT_EQ(ReadManifest(tree.Data())["assets"].size(), 2u);
    EXPECT_EQ(CatalogReader(tree.StatePath()).Meta("roots.skipped"), "");
  }
  {
    SCOPED_TRACE("B unplugged again: its asset is kept, nothing is missing");
    const std::string generation = CatalogReader(tree.StatePath()).Meta("generation");
    fs::rename(b, tree.Base() + "/b-away");

    Outcome got = MustScan(tree, roots);

    std::vector<std::string> lines = Lines(got.out);
    EXPECT_THAT(lines, ::testing::Contains(kSkippedLine));
    EXPECT_THAT(lines, ::testing::Contains("  消失        0"));
    JSON m = ReadManifest(tree.Data());
    EXPECT_FALSE(m.contains("missing"));
    CatalogReader catalog(tree.StatePath());
    EXPECT_EQ(catalog.Value("SELECT count(*) FROM assets"), "2");
    EXPECT_EQ(catalog.Value("SELECT count(*) FROM missing"), "0");
    EXPECT_EQ(catalog.Meta("generation"), generation);
  }
}

TEST(ScanBlackboxTest, AllRootsMissingFailsAndCreatesNothing) {
  PhotoTree tree("scan_all_missing");
  struct Case {
    std::string name;
    std::vector<std::string> roots;
    std::string err;  // the whole standard error
  };
  const Case kCases[] = {
      {"two named roots",
       {"A=" + tree.Base() + "/nowhere-a", "B=" + tree.Base() + "/nowhere-b"},
       "扫描失败: 全部扫描根都不可用（2 个）：A, B\n"},
      {"one bare root, shown by its folder",
       {tree.Base() + "/nowhere"},
       "扫描失败: 全部扫描根都不可用（1 个）：" + tree.Base() + "/nowhere\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);

    Outcome got = RunKorvalind(tree.ScanArgs(c.roots));

    EXPECT_EQ(got.status, 1);
    EXPECT_EQ(got.out, "");
    EXPECT_TRUE(got.err.starts_with(c.err)) << got.err;
    EXPECT_FALSE(fs::exists(tree.StatePath()));
    EXPECT_FALSE(fs::exists(tree.Data()));
  }
}

// A still and a short movie with the same stem are one live photo; a movie
// taken two days after its still is refused as the still's motion and
// becomes a video of its own.
TEST(ScanBlackboxTest, LivePhotoPairAndSplit) {
  PhotoTree tree("scan_live");
  const std::vector<std::string> kExif = {"-DateTimeOriginal=" + std::string(kExifTime),
                                          "-OffsetTimeOriginal=+08:00"};
  tree.HEIC("IMG_1.HEIC", 1);
  tree.Tags("IMG_1.HEIC", kExif);
  tree.Video("IMG_1.MOV", "2023-07-01T04:30:01Z");
  tree.Image("IMG_2.JPG", 2);
  tree.Tags("IMG_2.JPG", kExif);
  tree.Video("IMG_2.MOV", "2023-07-03T04:30:00Z");

  Outcome got = MustScan(tree, {tree.Photos()});

  JSON m = ReadManifest(tree.Data());
  std::vector<std::string> keys;
  for (const JSON& a : m["assets"]) keys.push_back(a["key"]);
  EXPECT_THAT(keys, ElementsAre("IMG_1", "IMG_2", "IMG_2.MOV"));
  {
    SCOPED_TRACE("pair");
    const JSON* live = FindAsset(m, "IMG_1");
    ASSERT_NE(live, nullptr);
    EXPECT_EQ(live->value("isLivePhoto", false), true);
    EXPECT_EQ((*live)["kind"], "image");
    EXPECT_EQ((*live)["time"], kShanghaiNoonish);
    EXPECT_EQ((*live)["timeSource"], "exif");
    ASSERT_EQ((*live)["members"].size(), 2u);
    const JSON* still = FindMember(*live, "IMG_1.HEIC");
    const JSON* motion = FindMember(*live, "IMG_1.MOV");
    ASSERT_NE(still, nullptr);
    ASSERT_NE(motion, nullptr);
    EXPECT_EQ((*still)["role"], "still");
    EXPECT_EQ((*motion)["role"], "liveVideo");
    EXPECT_EQ((*live)["ref"]["sourceItemID"], (*still)["fileId"]);
    EXPECT_TRUE(still->contains("thumbnail"));
  }
  {
    SCOPED_TRACE("split");
    const JSON* still = FindAsset(m, "IMG_2");
    const JSON* video = FindAsset(m, "IMG_2.MOV");
    ASSERT_NE(still, nullptr);
    ASSERT_NE(video, nullptr);
    EXPECT_FALSE(still->contains("isLivePhoto"));
    ASSERT_EQ((*still)["members"].size(), 1u);
    EXPECT_EQ((*still)["members"][0]["role"], "still");
    EXPECT_FALSE(video->contains("isLivePhoto"));
    EXPECT_EQ((*video)["kind"], "video");
    EXPECT_EQ((*video)["timeSource"], "container");
    EXPECT_EQ((*video)["time"], kShanghaiNoonish + 2 * 86400);
    ASSERT_EQ((*video)["members"].size(), 1u);
    EXPECT_EQ((*video)["members"][0]["path"], "IMG_2.MOV");
    EXPECT_EQ((*video)["members"][0]["role"], "video");
    EXPECT_GT((*video)["members"][0].value("durationMillis", 0), 0);
  }
  {
    SCOPED_TRACE("state.db and summary");
    EXPECT_EQ(
        AssetColumn(tree, "is_live"),
        (std::map<std::string, std::string>{{"IMG_1", "1"}, {"IMG_2", "0"}, {"IMG_2.MOV", "0"}}));
    std::map<std::string, std::string> roles;
    for (const auto& row : CatalogReader(tree.StatePath())
                               .Rows("SELECT f.path, m.role FROM members m "
                                     "JOIN files f ON f.file_id = m.file_id")) {
      roles[row[0]] = row[1];
    }
    EXPECT_EQ(roles, (std::map<std::string, std::string>{{"IMG_1.HEIC", "still"},
                                                         {"IMG_1.MOV", "liveVideo"},
                                                         {"IMG_2.JPG", "still"},
                                                         {"IMG_2.MOV", "video"}}));
    // The live photo's motion is no video of its own.
    std::vector<std::string> lines = Lines(got.out);
    EXPECT_THAT(lines, ::testing::Contains("  资产        3（图片 2 / 视频 1）"));
    EXPECT_THAT(lines, ::testing::Contains(
                           "  视频时长    1 / 1 个视频探到时长（未探到的 App 端不显示时间）"));
  }
}

TEST(ScanBlackboxTest, RawBesideJPEGIsOneAssetOfTwoMembers) {
  PhotoTree tree("scan_raw");
  tree.Image("IMG_3.JPG", 3);
  // DNG is a TIFF underneath; the scan never decodes RAW content.
  tree.Image("raw-source.tif", 4);
  fs::rename(tree.Path("raw-source.tif"), tree.Path("IMG_3.DNG"));

  Outcome got = MustScan(tree, {tree.Photos()});

  JSON m = ReadManifest(tree.Data());
  ASSERT_EQ(m["assets"].size(), 1u);
  const JSON& asset = m["assets"][0];
  EXPECT_EQ(asset["key"], "IMG_3");
  EXPECT_EQ(asset["kind"], "image");
  ASSERT_EQ(asset["members"].size(), 2u);
  const JSON* raw = FindMember(asset, "IMG_3.DNG");
  const JSON* still = FindMember(asset, "IMG_3.JPG");
  ASSERT_NE(raw, nullptr);
  ASSERT_NE(still, nullptr);
  EXPECT_EQ((*raw)["role"], "raw");
  EXPECT_EQ((*still)["role"], "still");
  EXPECT_EQ(asset["ref"]["sourceItemID"], (*still)["fileId"]);  // the JPEG represents it
  EXPECT_TRUE(still->contains("thumbnail"));
  EXPECT_FALSE(asset.contains("displayIssue"));
  EXPECT_THAT(Lines(got.out), ::testing::Contains("  资产        1（图片 1 / 视频 0）"));
  CatalogReader catalog(tree.StatePath());
  EXPECT_THAT(catalog.Rows("SELECT f.path, m.role, m.asset_key FROM members m "
                           "JOIN files f ON f.file_id = m.file_id ORDER BY f.path"),
              ElementsAre(ElementsAre("IMG_3.DNG", "raw", "IMG_3"),
                          ElementsAre("IMG_3.JPG", "still", "IMG_3")));
}

TEST(ScanBlackboxTest, RescansKeepIdentityAndReportChanges) {
  PhotoTree tree("scan_rescans");
  const char* const kNames[] = {"keep", "move", "change", "gone"};
  for (int i = 0; i < 4; ++i) {
    const std::string rel = std::string("a/") + kNames[i] + ".jpg";
    tree.Image(rel, 10 + i);
    tree.SetMtime(rel, 1600000000 + i);
  }
  const std::vector<std::string> roots = {tree.Photos()};
  MustScan(tree, roots);
  const JSON first = ReadManifest(tree.Data());
  const std::map<std::string, std::string> ids = FileIDs(tree);
  const std::string generation = CatalogReader(tree.StatePath()).Meta("generation");
  std::map<std::string, FileStamp> thumbnails;
  for (const JSON& a : first["assets"]) {
    thumbnails[a["key"]] =
        Stamp(tree.Data() + "/" + a["members"][0]["thumbnail"].get<std::string>());
  }
  ASSERT_EQ(ids.size(), 4u);

  {
    SCOPED_TRACE("unchanged rescan");
    Outcome got = MustScan(tree, roots);

    std::vector<std::string> lines = Lines(got.out);
    EXPECT_THAT(lines, ::testing::Contains("  新资产      0"));
    EXPECT_THAT(lines, ::testing::Contains("  消失        0"));
    EXPECT_EQ(CatalogReader(tree.StatePath()).Meta("generation"), generation);
    EXPECT_EQ(FileIDs(tree), ids);
    const JSON second = ReadManifest(tree.Data());
    EXPECT_EQ(second["assets"], first["assets"]);
    for (const JSON& a : second["assets"]) {
      const std::string thumbnail = a["members"][0]["thumbnail"];
      EXPECT_EQ(Stamp(tree.Data() + "/" + thumbnail), thumbnails[a["key"]]) << a["key"];
    }
  }
  {
    SCOPED_TRACE("moved, changed and deleted");
    fs::create_directories(tree.Photos() + "/b");
    fs::rename(tree.Path("a/move.jpg"), tree.Path("b/moved.jpg"));
    tree.Image("a/change.jpg", 30);
    tree.SetMtime("a/change.jpg", 1600000033);
    fs::remove(tree.Path("a/gone.jpg"));

    Outcome got = MustScan(tree, roots);

    EXPECT_THAT(Lines(got.out), ::testing::Contains("  消失        1"));
    // The vanished file keeps its record, so it comes back under its id.
    EXPECT_EQ(FileIDs(tree),
              (std::map<std::string, std::string>{{"a/keep.jpg", ids.at("a/keep.jpg")},
                                                  {"a/change.jpg", ids.at("a/change.jpg")},
                                                  {"a/gone.jpg", ids.at("a/gone.jpg")},
                                                  {"b/moved.jpg", ids.at("a/move.jpg")}}));
    const JSON third = ReadManifest(tree.Data());
    const JSON* before = FindAsset(first, "a/change");
    const JSON* after = FindAsset(third, "a/change");
    ASSERT_NE(before, nullptr);
    ASSERT_NE(after, nullptr);
    EXPECT_NE((*after)["ref"]["revision"], (*before)["ref"]["revision"]);
    EXPECT_NE((*after)["members"][0]["sha256"], (*before)["members"][0]["sha256"]);
    EXPECT_EQ((*after)["members"][0]["fileId"], (*before)["members"][0]["fileId"]);
    EXPECT_EQ((*FindAsset(third, "a/keep"))["ref"], (*FindAsset(first, "a/keep"))["ref"]);
    const JSON* moved = FindAsset(third, "b/moved");
    ASSERT_NE(moved, nullptr);
    EXPECT_EQ((*moved)["members"][0]["fileId"], ids.at("a/move.jpg"));
    EXPECT_EQ(FindAsset(third, "a/move"), nullptr);
    EXPECT_EQ(FindAsset(third, "a/gone"), nullptr);
    EXPECT_EQ(third["missing"],
              (JSON::array({{{"fileId", ids.at("a/gone.jpg")}, {"path", "a/gone.jpg"}}})));
    EXPECT_EQ(third["summary"]["missing"], 1);
    CatalogReader catalog(tree.StatePath());
    EXPECT_THAT(catalog.Rows("SELECT file_id, path FROM missing"),
                ElementsAre(ElementsAre(ids.at("a/gone.jpg"), "a/gone.jpg")));
    EXPECT_GT(std::stoll(catalog.Meta("generation")), std::stoll(generation));
    EXPECT_THAT(
        catalog.Rows("SELECT asset_key FROM assets ORDER BY asset_key"),
        ElementsAre(ElementsAre("a/change"), ElementsAre("a/keep"), ElementsAre("b/moved")));
  }
  {
    SCOPED_TRACE("the vanished file back again");
    tree.Image("a/gone.jpg", 13);
    tree.SetMtime("a/gone.jpg", 1600000003);

    Outcome got = MustScan(tree, roots);

    EXPECT_THAT(Lines(got.out), ::testing::Contains("  消失        0"));
    const JSON fourth = ReadManifest(tree.Data());
    EXPECT_FALSE(fourth.contains("missing"));
    const JSON* back = FindAsset(fourth, "a/gone");
    ASSERT_NE(back, nullptr);
    EXPECT_EQ((*back)["members"][0]["fileId"], ids.at("a/gone.jpg"));
    EXPECT_EQ(CatalogReader(tree.StatePath()).Value("SELECT count(*) FROM missing"), "0");
  }
}

// The same tree scanned under two zones: EXIF times without an offset are
// read in the local zone, and so is the date of a backup folder; times with
// an offset, container times and file times do not move.
TEST(ScanBlackboxTest, CaptureTimesUnderTwoZones) {
  PhotoTree tree("scan_times");
  tree.Image("exif_local.jpg", 1);
  tree.Tags("exif_local.jpg", {"-DateTimeOriginal=" + std::string(kExifTime)});
  tree.Image("exif_offset.jpg", 2);
  tree.Tags("exif_offset.jpg",
            {"-DateTimeOriginal=" + std::string(kExifTime), "-OffsetTimeOriginal=+08:00"});
  tree.Video("clip.mp4", "2023-07-01T04:30:09Z");
  tree.Image("inbox/2023-07-14/IMG_5.png", 3);
  tree.Image("plain.png", 4);
  tree.SetMtime("plain.png", 1500000000);
  struct Zone {
    std::string tz;
    std::string zone_line;  // a regular expression
    int64_t exif_local;
    int64_t backup_noon;
  };
  const Zone kZones[] = {
      {"Asia/Shanghai", "  时区        CST（UTC\\+08:00）—— EXIF 不带时区偏移的照片按它解释",
       kShanghaiNoonish, 1689307200},
      // The offset printed is today's: either side of daylight saving time.
      {"America/New_York",
       "  时区        (EST（UTC-05:00）|EDT（UTC-04:00）)—— EXIF 不带时区偏移的照片按它解释",
       kShanghaiNoonish + 12 * 3600, 1689350400},
  };

  for (const Zone& zone : kZones) {
    SCOPED_TRACE(zone.tz);
    std::vector<std::string> args = tree.ScanArgs({tree.Photos()});
    args[2] = tree.Base() + "/data-" + zone.tz.substr(0, zone.tz.find('/'));

    Outcome got = RunKorvalind(args, {"TZ=" + zone.tz});

    ASSERT_EQ(got.status, 0) << got.err;
    std::vector<std::string> lines = Lines(got.out);
    ASSERT_FALSE(lines.empty());
    EXPECT_THAT(lines.back(), MatchesRegex(zone.zone_line));
    EXPECT_THAT(lines, ::testing::Contains("  拍摄时间    3 / 5 个资产读到 EXIF/"
                                           "容器时间（其余为文件时间，App 端标为推测）"));
    const JSON m = ReadManifest(args[2]);
    struct Want {
      std::string key;
      std::string source;
      int64_t time;
    };
    const Want kWants[] = {
        {"exif_local", "exif", zone.exif_local},
        {"exif_offset", "exif", kShanghaiNoonish},
        {"clip", "container", kShanghaiNoonish + 9},
        {"inbox/2023-07-14/IMG_5", "backup-date", zone.backup_noon},
        {"plain", "mtime-guess", 1500000000},
    };
    CatalogReader catalog(args[2] + "/state.db");
    for (const Want& w : kWants) {
      SCOPED_TRACE(w.key);
      const JSON* a = FindAsset(m, w.key);
      ASSERT_NE(a, nullptr);
      EXPECT_EQ((*a)["timeSource"], w.source);
      EXPECT_EQ((*a)["time"], w.time);
      EXPECT_THAT(
          catalog.Rows("SELECT time_source, taken_at FROM assets WHERE asset_key = ?1", {w.key}),
          ElementsAre(ElementsAre(w.source, std::to_string(w.time))));
    }
  }
}

TEST(ScanBlackboxTest, ScreenshotsAndScreenRecordings) {
  PhotoTree tree("scan_screens");
  tree.Image("shots/IMG_0001.png", 1, 1170, 2532);
  tree.Image("Screenshot 2024-01-02 at 10.00.00.png", 2);
  tree.Image("camera/IMG_0002.jpg", 3, 1170, 2532);
  tree.Tags("camera/IMG_0002.jpg", {"-Make=Apple", "-Model=iPhone 13"});
  tree.Image("camera/IMG_0003.png", 4);
  tree.Video("录屏/clip.mp4");
  tree.Video("Screen Recording 2024-01-02.mov");
  tree.Video("camera/clip.mov");

  MustScan(tree, {tree.Photos()});

  const JSON m = ReadManifest(tree.Data());
  const std::map<std::string, std::string> stored_kinds = AssetColumn(tree, "content_kind");
  const std::map<std::string, std::string> stored_recordings =
      AssetColumn(tree, "is_screen_recording");
  struct Want {
    std::string key;
    std::string kind;
    bool recording;
  };
  const Want kWants[] = {
      {"shots/IMG_0001", "screenCapture", false},  // a phone screen without a camera
      {"Screenshot 2024-01-02 at 10.00.00", "screenCapture", false},
      {"camera/IMG_0002", "memoryPhoto", false},  // the same size from a camera
      {"camera/IMG_0003", "memoryPhoto", false},
      {"录屏/clip", "video", true},
      {"Screen Recording 2024-01-02", "video", true},
      {"camera/clip", "video", false},
  };
  ASSERT_EQ(m["assets"].size(), std::size(kWants));
  for (const Want& w : kWants) {
    SCOPED_TRACE(w.key);
    const JSON* a = FindAsset(m, w.key);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ((*a)["contentKind"], w.kind);
    EXPECT_EQ(a->value("screenRecording", false), w.recording);
    EXPECT_EQ(a->contains("screenRecording"), w.recording);  // left out when false
    EXPECT_EQ(stored_kinds.at(w.key), w.kind);
    EXPECT_EQ(stored_recordings.at(w.key), w.recording ? "1" : "0");
  }
}

// Files that cannot be shown get their display issue, and the run goes on.
TEST(ScanBlackboxTest, DisplayIssues) {
  PhotoTree tree("scan_display");
  tree.Write("empty.mp4", "");
  tree.Write("garbage.jpg",
             std::string("\x13\x57garbage, not a picture\x01\xfe") + std::string(300, 'z'));
  tree.AudioOnly("audio.mp4");
  tree.Video("whole.mp4", std::nullopt, 2);
  const std::string whole = tree.Read("whole.mp4");
  tree.Write("cut.mp4", std::string_view(whole).substr(0, whole.size() / 2));
  fs::remove(tree.Path("whole.mp4"));
  tree.Image("fine.png", 1);

  Outcome got = MustScan(tree, {tree.Photos()});

  EXPECT_THAT(Lines(got.out), ::testing::Contains("  资产        5（图片 2 / 视频 3）"));
  const JSON m = ReadManifest(tree.Data());
  const std::map<std::string, std::string> stored = AssetColumn(tree, "display_issue");
  const std::map<std::string, std::string> kWant = {{"empty", "empty"},
                                                    {"garbage", "unreadable"},
                                                    {"audio", "audioOnly"},
                                                    {"cut", "incomplete"},
                                                    {"fine", ""}};
  for (const auto& [key, issue] : kWant) {
    SCOPED_TRACE(key);
    const JSON* a = FindAsset(m, key);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->value("displayIssue", ""), issue);
    EXPECT_EQ(a->contains("displayIssue"), !issue.empty());  // left out when empty
    EXPECT_EQ(stored.at(key), issue);
  }
}

// A stand-in for ffmpeg that holds a scan in place at its first video cover:
// it writes part of a frame to its output (as a real ffmpeg killed mid-way
// would leave it), hands the test korvalind's process id through the FIFO
// "started", then waits for a line on the FIFO "release" and fails. Later
// calls fail at once. A file that the in-process decoder cannot read gets its
// cover from this program.
class HeldFFmpeg {
 public:
  explicit HeldFFmpeg(const std::string& dir) : dir_(dir) {
    fs::create_directories(dir_ + "/bin");
    const std::string script =
        "#!/bin/sh\n"
        "if mkdir '" +
        dir_ +
        "/held' 2>/dev/null; then\n"
        "  for out; do :; done\n"
        "  printf partial > \"${out#file:}\"\n"
        "  echo $PPID > '" +
        dir_ +
        "/started'\n"
        "  read line < '" +
        dir_ +
        "/release'\n"
        "fi\n"
        "exit 1\n";
    std::ofstream(dir_ + "/bin/ffmpeg") << script;
    fs::permissions(dir_ + "/bin/ffmpeg", fs::perms::owner_all);
    EXPECT_EQ(::mkfifo((dir_ + "/started").c_str(), 0600), 0);
    EXPECT_EQ(::mkfifo((dir_ + "/release").c_str(), 0600), 0);
  }

  // The environment of a scan that meets the stand-in first on its PATH.
  std::vector<std::string> Env() const { return {"PATH=" + dir_ + "/bin:/usr/bin:/bin", "TZ=UTC"}; }

  // Waits until the stand-in holds the scan; korvalind's process id, or 0
  // when the scan ended without reaching it (see Ended).
  pid_t WaitStarted() {
    std::ifstream started(dir_ + "/started");  // blocks until a writer comes
    pid_t pid = 0;
    started >> pid;
    started_ = pid != 0;
    return pid;
  }

  // Called once the scan has ended: wakes a WaitStarted that still waits.
  void Ended() {
    const int fd = ::open((dir_ + "/started").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return;  // nobody waits
    (void)!::write(fd, "0\n", 2);
    ::close(fd);
  }

  // Lets a held stand-in fail and go.
  void Release() {
    if (!std::exchange(started_, false)) return;
    std::ofstream(dir_ + "/release") << "go\n";  // blocks until the stand-in reads
  }

 private:
  std::string dir_;
  bool started_ = false;
};

// A scan of a tree in a thread of its own, held by the stand-in at its first
// video cover. The stand-in is released before the thread is joined on every
// way out of a test.
class HeldScan {
 public:
  explicit HeldScan(const PhotoTree& tree)
      : ffmpeg_(tree.Base() + "/held"), thread_([this, &tree] {
          outcome_ = RunKorvalindWithEnv(tree.ScanArgs({tree.Photos()}), ffmpeg_.Env());
          ffmpeg_.Ended();
        }) {}
  ~HeldScan() { ffmpeg_.Release(); }

  // korvalind's process id once it is held, or 0 when it ended first.
  pid_t WaitHeld() { return ffmpeg_.WaitStarted(); }
  void Release() { ffmpeg_.Release(); }
  // Waits for the scan's end.
  const Outcome& Wait() {
    if (thread_.joinable()) thread_.join();
    return outcome_;
  }

 private:
  HeldFFmpeg ffmpeg_;
  Outcome outcome_;
  std::jthread thread_;  // last: starts once the rest is ready
};

// A photo and a video whose cover only the ffmpeg program would make.
void TreeWithAVideo(const PhotoTree& tree) {
  tree.Image("a.jpg", 1);
  tree.Write("clip.mp4", std::string(4096, 'Z'));
}

// A second scan of a data directory while the first still runs fails at once
// with the daemon's message, leaves the first one's status record and the
// absent manifest alone, and the first scan then finishes; with both gone,
// the next scan runs.
TEST(ScanBlackboxTest, SecondScanOfOneDataDirectoryFailsAtOnce) {
  PhotoTree tree("scan_lock");
  TreeWithAVideo(tree);
  HeldScan first(tree);
  ASSERT_NE(first.WaitHeld(), 0) << "the first scan ended early: " << first.Wait().err;

  Outcome second = RunKorvalind(tree.ScanArgs({tree.Photos()}));

  EXPECT_EQ(second.status, 1);
  EXPECT_EQ(second.out, "");
  EXPECT_EQ(second.err,
            "扫描失败: 另一个扫描正在使用同一数据目录 \"" + tree.Data() + "\"，请等它结束后再试\n");
  EXPECT_FALSE(fs::exists(tree.Data() + "/manifest.json"));
  JSON status = JSON::parse(CatalogReader(tree.StatePath()).Meta("scan.status"));
  EXPECT_EQ(status["phase"], "thumbnails");
  EXPECT_EQ(status["done"], false);

  first.Release();
  EXPECT_EQ(first.Wait().status, 0) << first.Wait().err;
  EXPECT_EQ(ReadManifest(tree.Data())["summary"]["total"], 2);
  EXPECT_EQ(RunKorvalind(tree.ScanArgs({tree.Photos()})).status, 0);
}

// A scan killed with SIGKILL while it writes thumbnails leaves temporaries
// behind (here also the other shapes a writer leaves); the next complete scan
// removes every one and keeps the thumbnails.
TEST(ScanBlackboxTest, KilledScanLeavesNoTemporariesAfterTheNext) {
  PhotoTree tree("scan_killed");
  TreeWithAVideo(tree);
  HeldScan killed(tree);
  const pid_t pid = killed.WaitHeld();
  ASSERT_NE(pid, 0) << "the scan ended early: " << killed.Wait().err;
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  EXPECT_EQ(killed.Wait().status, -1);
  killed.Release();
  const std::string thumbs = tree.Data() + "/thumbnails";
  auto temporaries = [&thumbs] {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(thumbs)) {
      const std::string name = entry.path().filename();
      if (name.ends_with(".tmp") || name.ends_with(".still") || name.ends_with(".tmp.jpg")) {
        names.push_back(name);
      }
    }
    return names;
  };
  ASSERT_EQ(temporaries().size(), 1u);  // the stand-in's partial frame
  const std::string id(32, 'a');
  std::ofstream(thumbs + "/." + id + ".jpg.0123456789abcdef.still.0123456789abcdef.tmp") << "x";
  std::ofstream(thumbs + "/" + id + ".jpg.0123456789abcdef.still") << "x";
  ASSERT_EQ(temporaries().size(), 3u);

  Outcome next = RunKorvalind(tree.ScanArgs({tree.Photos()}));

  EXPECT_EQ(next.status, 0) << next.err;
  EXPECT_THAT(temporaries(), ElementsAre());
  const JSON manifest = ReadManifest(tree.Data());
  const JSON* photo = FindAsset(manifest, "a");
  ASSERT_NE(photo, nullptr);
  EXPECT_TRUE(
      fs::exists(tree.Data() + "/" + (*photo)["members"][0]["thumbnail"].get<std::string>()));
}

}  // namespace
}  // namespace korvalin::cli
