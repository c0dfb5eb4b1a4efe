/*
 * Checks the scan rules through the public functions: which paths are candidates, how they group,
 * what roles members get, and how live pairs and bursts are split. Tables of cases cover the
 * filters, the ranking and the pair limits, with values on both sides of each limit. The grouping
 * tests go through Entries and Roles, so one comparison covers member order, role and role text
 * together. WalkGroups is held against GroupLogicalAssets, since both must give the same answers.
 */
#include "internal/scan/scan.h"

#include <gtest/gtest.h>

namespace korvalin::scan {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// Fills in just the path; size and time keep their defaults, as grouping reads neither.
std::vector<FileEntry> Entries(std::initializer_list<std::string_view> paths) {
  std::vector<FileEntry> out;
  for (std::string_view p : paths) out.push_back(FileEntry{.rel_path = std::string(p)});
  return out;
}

// "member=role" for each member, for compact comparisons.
std::vector<std::string> Roles(const LogicalAsset& asset) {
  // Follows the order of `members`, so a wrong sort fails the comparison as much as a wrong role
  // does.
  std::vector<std::string> out;
  for (const std::string& m : asset.members) {
    out.push_back(m + "=" + std::string(RoleName(asset.RoleOf(m))));
  }
  return out;
}

TEST(IsCandidatePhotoTest, Cases) {
  struct Case {
    std::string_view path;
    bool want;
  };
  const Case kCases[] = {
      {"IMG_1.JPG", true},
      {"a/b/IMG_1.jpeg", true},
      {"a/clip.M4V", true},  // videos are candidates too
      {"x.Rw2", true},
      {"a/x.ORF", false},  // RAW but not a candidate format
      {"a/x.PEF", false},
      {"a/x.srw", false},
      {"notes.txt", false},
      {"noext", false},
      {"", false},
      {"a/", false},
      {"a\\", false},
      {".IMG_2.JPG", false},
      {"a/.x.jpg", false},
      {".hidden/x.jpg", false},
      {"a/b/.thumbnails/c/x.jpg", false},
      {"@eaDir/y.jpg", false},
      {"deep/@eaDir/sub/y.jpg", false},
      {"#recycle/y.jpg", false},
      {"$RECYCLE.BIN/y.jpg", false},
      {"System Volume Information/y.jpg", false},
      {"@eadir/y.jpg", true},       // skipped names are case-sensitive
      {"a\\@eaDir\\y.jpg", false},  // backslashes separate segments
      {"a//b/x.jpg", true},         // empty segments are not ignored names
      {"/abs/x.png", true},
  };
  for (const Case& c : kCases) {
    // Adds the path to a failure message, since all cases fail at the same line. EXPECT rather
    // than ASSERT lets the remaining cases run.
    SCOPED_TRACE(c.path);
    EXPECT_EQ(IsCandidatePhoto(c.path), c.want);
  }
}

TEST(KindTest, ExtensionSets) {
  EXPECT_EQ(KindOf("a/b.HEIC"), Kind::kImage);
  EXPECT_EQ(KindOf("b.Mov"), Kind::kVideo);
  EXPECT_EQ(KindOf("b.orf"), std::nullopt);
  EXPECT_EQ(KindOf("dir.jpg/file"), std::nullopt);  // only the last segment counts
  EXPECT_TRUE(IsVideoMember("x.MP4"));
  EXPECT_FALSE(IsVideoMember("x.jpg"));
  EXPECT_TRUE(IsIgnoredDirName(".git"));
  EXPECT_TRUE(IsIgnoredDirName("#recycle"));
  EXPECT_FALSE(IsIgnoredDirName("recycle"));
  // An empty name has no leading dot and matches no listed folder.
  EXPECT_FALSE(IsIgnoredDirName(""));
}

TEST(GroupLogicalAssetsTest, RolesAndKeys) {
  // Of the twelve entries two are dropped, and the other ten form five groups of 1, 2, 3, 2 and 2
  // members in key order.
  std::vector<LogicalAsset> assets = GroupLogicalAssets(Entries({
      "a/IMG_1.MOV",
      "a/IMG_1.JPG",
      "a/IMG_1.DNG",
      "a/CLIP.MP4",
      "a/CLIP.MOV",
      "a/RAWONLY.CR3",
      "a/RAWONLY.MOV",
      "TOP.heic",
      "a/x.ORF",        // never a candidate
      "a/.hidden.jpg",  // never a candidate
      "b\\IMG_2.JPG",   // backslash form joins b/IMG_2.mov
      "b/IMG_2.mov",
  }));

  // Must stop the test on a mismatch, because the lines below index up to 4.
  ASSERT_EQ(assets.size(), 5u);
  // Capitals come before small letters in byte order, so "TOP" precedes every key that starts with
  // "a/".
  EXPECT_EQ(assets[0].key, "TOP");
  EXPECT_EQ(Roles(assets[0]), (std::vector<std::string>{"TOP.heic=still"}));
  EXPECT_EQ(assets[1].key, "a/CLIP");
  // With no photo in the group both videos are plain ones. MOV precedes MP4 because 'O' is below
  // 'P'.
  EXPECT_EQ(Roles(assets[1]), (std::vector<std::string>{"a/CLIP.MOV=video", "a/CLIP.MP4=video"}));
  EXPECT_EQ(assets[2].key, "a/IMG_1");
  EXPECT_EQ(Roles(assets[2]), (std::vector<std::string>{"a/IMG_1.DNG=raw", "a/IMG_1.JPG=still",
                                                        "a/IMG_1.MOV=liveVideo"}));
  // The RAW is first in byte order, yet the JPEG represents the asset by its format rank.
  EXPECT_EQ(PrimaryMember(assets[2].members), "a/IMG_1.JPG");
  EXPECT_EQ(assets[2].LiveVideoMember(), "a/IMG_1.MOV");
  EXPECT_TRUE(assets[2].IsLivePhoto());
  EXPECT_EQ(assets[2].StillMember(), "a/IMG_1.JPG");
  EXPECT_EQ(assets[2].StillMembers(), (std::vector<std::string>{"a/IMG_1.JPG"}));
  EXPECT_EQ(assets[3].key, "a/RAWONLY");
  // A RAW makes the video a live one but is no still itself, so StillMember is empty below.
  EXPECT_EQ(Roles(assets[3]),
            (std::vector<std::string>{"a/RAWONLY.CR3=raw", "a/RAWONLY.MOV=liveVideo"}));
  EXPECT_EQ(assets[3].StillMember(), "");
  EXPECT_EQ(assets[4].key, "b/IMG_2");
  // The path given with a backslash comes back with '/', as the stored member is the normalized
  // copy.
  EXPECT_EQ(assets[4].members, (std::vector<std::string>{"b/IMG_2.JPG", "b/IMG_2.mov"}));
}

// The groups a scan keeps as views answer as the assets made of them: the
// same keys and members, every member's role, and a still for others.
TEST(WalkGroupsTest, ViewsAnswerAsTheirAssets) {
  // Kept in a named variable because `groups` holds views of these strings; a temporary would be
  // gone before the loop reads them. The backslash path is the exception that WalkGroups copies.
  const std::vector<FileEntry> entries = Entries({
      "a/IMG_1.MOV",
      "a/IMG_1.JPG",
      "a/IMG_1.DNG",
      "a/CLIP.MP4",
      "a/CLIP.MOV",
      "a/RAW.CR3",
      "a/RAW.MOV",
      "TOP.heic",
      "b\\IMG_2.JPG",
      "b/IMG_2.mov",
      "c//x.jpg",
      "a/.h.jpg",
  });

  const WalkGroups groups(entries);

  const std::vector<LogicalAsset> assets = GroupLogicalAssets(entries);
  // The loop uses one index for both lists, so a difference in size has to end the test here.
  ASSERT_EQ(groups.size(), assets.size());
  for (size_t i = 0; i < groups.size(); ++i) {
    const GroupView view = groups[i];
    // Built from the view by copying, so the loop compares three forms of each group: the view,
    // this asset and the one from GroupLogicalAssets.
    const LogicalAsset asset = groups.Asset(i);
    SCOPED_TRACE(asset.key);
    EXPECT_EQ(view.key, assets[i].key);
    EXPECT_EQ(asset.key, assets[i].key);
    EXPECT_EQ(std::vector<std::string>(view.members.begin(), view.members.end()),
              assets[i].members);
    EXPECT_EQ(asset.members, assets[i].members);
    for (const std::string& member : assets[i].members) {
      EXPECT_EQ(view.RoleOf(member), assets[i].RoleOf(member)) << member;
    }
    // The extension alone would make this a video. It belongs to none of the groups, so each must
    // answer still.
    EXPECT_EQ(view.RoleOf("a/IMG_9.MOV"), MemberRole::kStill);
  }
}

TEST(GroupLogicalAssetsTest, StemIsExactAndKeepsInnerExtensions) {
  // The key is cut at the last dot alone, so "IMG_0001.JPG.mov" keeps "IMG_0001.JPG" as its stem
  // and does not join the photo of that name.
  std::vector<LogicalAsset> assets = GroupLogicalAssets(Entries({
      "IMG_0001.JPG",
      "img_0001.mov",      // case differs: its own asset
      "IMG_0001.JPG.mov",  // stem IMG_0001.JPG
  }));

  ASSERT_EQ(assets.size(), 3u);
  // A key that is the beginning of another sorts before it, and the lower-case key comes last.
  EXPECT_EQ(assets[0].key, "IMG_0001");
  EXPECT_EQ(assets[1].key, "IMG_0001.JPG");
  // The video is alone in its group, so it is no live video despite the photo's name in its stem.
  EXPECT_EQ(assets[1].RoleOf("IMG_0001.JPG.mov"), MemberRole::kVideo);
  EXPECT_EQ(assets[2].key, "img_0001");
}

TEST(LogicalAssetTest, UnknownMemberCountsAsStill) {
  // SubAsset takes members as given, without the candidate filter, which is how a .txt file can be
  // in an asset at all.
  LogicalAsset asset = LogicalAsset::SubAsset("k", {"k.txt", "k.mov"});

  EXPECT_EQ(asset.RoleOf("k.txt"), MemberRole::kStill);
  EXPECT_EQ(asset.RoleOf("not-a-member.mov"), MemberRole::kStill);
  // A member of unknown kind is no photo: the video stays a plain video.
  EXPECT_EQ(asset.RoleOf("k.mov"), MemberRole::kVideo);
  // The input order was the reverse; SubAsset sorts its own copy.
  EXPECT_EQ(asset.members, (std::vector<std::string>{"k.mov", "k.txt"}));
}

TEST(PrimaryMemberTest, Ranking) {
  struct Case {
    std::string_view name;
    std::vector<std::string> members;
    std::optional<std::string> want;
  };
  // In each case with a winner the winner stands second, so code that returned the first member
  // would fail all of them. "a.txt" is the smaller path but has no rank, so it loses to "z.mov".
  const Case kCases[] = {
      {"jpg before heic", {"IMG.HEIC", "IMG.JPG"}, "IMG.JPG"},
      {"heic before dng", {"IMG.DNG", "IMG.HEIC"}, "IMG.HEIC"},
      {"any photo before video", {"IMG.MOV", "IMG.DNG"}, "IMG.DNG"},
      {"videos tie, path decides", {"b.mp4", "a.mov"}, "a.mov"},
      {"same rank, smaller path", {"b.JPG", "a.jpg"}, "a.jpg"},
      {"webp before tif", {"x.tif", "x.webp"}, "x.webp"},
      {"rw2 last of photos", {"x.rw2", "x.raf"}, "x.raf"},
      {"ranked beats unranked", {"a.txt", "z.mov"}, "z.mov"},
      {"nothing ranked", {"b.txt", "a.orf"}, "a.orf"},
      {"empty", {}, std::nullopt},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PrimaryMember(c.members), c.want);
  }
}

TEST(ConfirmLivePairTest, Boundaries) {
  // Fifty years of 365 days after the epoch. The base time must not be zero, which would mean that
  // no time is known and switch the skew check off.
  const CaptureTime t0{hours(24 * 365 * 50)};
  struct Case {
    std::string_view name;
    nanoseconds duration;
    CaptureTime still;
    CaptureTime video;
    bool still_reliable;
    bool video_reliable;
    bool want;
  };
  // Each refused case breaks one limit alone, either duration or skew. The cases 1000 h apart pass
  // because one unreliable time is enough to skip the skew check, and the missing video time does
  // the same through its zero value.
  const Case kCases[] = {
      {"4.0 s motion", seconds(4), t0, t0, true, true, true},
      {"4 s + 1 ns motion", seconds(4) + nanoseconds(1), t0, t0, true, true, false},
      {"4.001 s motion", milliseconds(4001), t0, t0, true, true, false},
      {"unknown duration", nanoseconds(0), t0, t0, true, true, true},
      {"18 h apart", seconds(3), t0, t0 + hours(18), true, true, true},
      {"18 h 1 s apart", seconds(3), t0, t0 + hours(18) + seconds(1), true, true, false},
      {"18 h 1 s apart, other way", seconds(3), t0 + hours(18) + seconds(1), t0, true, true, false},
      {"18 h + 1 ns apart", seconds(3), t0 + hours(18) + nanoseconds(1), t0, true, true, false},
      {"still unreliable", seconds(3), t0, t0 + hours(1000), false, true, true},
      {"video unreliable", seconds(3), t0, t0 + hours(1000), true, false, true},
      {"video time missing", seconds(3), t0, CaptureTime{}, true, true, true},
      {"long motion even without times", seconds(5), CaptureTime{}, CaptureTime{}, false, false,
       false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ConfirmLivePair(c.duration, c.still, c.video, c.still_reliable, c.video_reliable),
              c.want);
  }
}

TEST(StillClustersTest, BurstsCompareWithFirstMemberOnly) {
  const CaptureTime t0{hours(24 * 365 * 50)};
  // In the order of the call, b joins a at 1.5 s and c opens a second cluster at 3 s. Then e is 2
  // s from a and joins it, although c is nearer, because the first cluster that fits wins. Last, f
  // misses a by 1 ns and is just under 1 s from c.
  std::map<std::string, CaptureTime> times = {
      {"a", t0},
      {"b", t0 + milliseconds(1500)},
      {"c", t0 + seconds(3)},                   // within 2 s of b, but 3 s from the first member a
      {"e", t0 + seconds(2)},                   // boundary: exactly 2 s from a
      {"f", t0 + seconds(2) + nanoseconds(1)},  // 1 ns past the boundary of a; joins c
      {"z", CaptureTime{}},                     // zero time: alone
  };

  auto clusters = StillClusters({"a", "b", "c", "d", "e", "f", "z"}, times);

  // d has no time at all: alone, and no later still can join it.
  EXPECT_EQ(clusters,
            (std::vector<std::vector<std::string>>{{"a", "b", "e"}, {"c", "f"}, {"d"}, {"z"}}));
}

TEST(StillClustersTest, UntimedFirstMemberNeverCollects) {
  const CaptureTime t0{hours(24 * 365 * 50)};
  // The untimed u opens the first cluster, so v meets it before any other and must pass it by; w
  // then joins v at 1 s.
  auto clusters = StillClusters({"u", "v", "w"}, {{"v", t0}, {"w", t0 + seconds(1)}});

  EXPECT_EQ(clusters, (std::vector<std::vector<std::string>>{{"u"}, {"v", "w"}}));
}

TEST(DetachLiveMotionTest, Cases) {
  // Holds one member of each role that matters here: a RAW, a still and a live video.
  LogicalAsset live = LogicalAsset::SubAsset("d/IMG", {"d/IMG.MOV", "d/IMG.JPG", "d/IMG.DNG"});

  std::optional<DetachedMotion> got = DetachLiveMotion(live);

  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->stills.key, "d/IMG");
  EXPECT_EQ(Roles(got->stills), (std::vector<std::string>{"d/IMG.DNG=raw", "d/IMG.JPG=still"}));
  // With the video gone the remaining photos have no live video, so detaching a second time would
  // find nothing to move.
  EXPECT_FALSE(got->stills.IsLivePhoto());
  EXPECT_EQ(got->motion.key, "d/IMG.MOV");
  // The same file was liveVideo in the source asset; its role is assigned anew over the single
  // member.
  EXPECT_EQ(Roles(got->motion), (std::vector<std::string>{"d/IMG.MOV=video"}));

  // Each refusal has its own cause: a RAW with a video but no still, a still without a video, and
  // a lone video whose role is kVideo.
  EXPECT_FALSE(DetachLiveMotion(LogicalAsset::SubAsset("r", {"r.DNG", "r.MOV"})).has_value());
  EXPECT_FALSE(DetachLiveMotion(LogicalAsset::SubAsset("s", {"s.JPG"})).has_value());
  EXPECT_FALSE(DetachLiveMotion(LogicalAsset::SubAsset("v", {"v.MOV"})).has_value());
}

}  // namespace
}  // namespace korvalin::scan
