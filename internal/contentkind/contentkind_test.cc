/*
 * Pins the precedence of the content classifier by feeding it hand-made subjects and comparing the
 * returned kind and screen-recording flag. The first test is a table grouped by rule, in the order
 * the rules win: video, own software tag, screenshot path, phone screen size, and a memory photo
 * when none applies. The second test sweeps the known phone screen sizes in both orientations and
 * varies one input at a time around a match. Subjects are built in memory from a path and
 * metadata, so no media file is needed.
 */
#include "internal/contentkind/contentkind.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace korvalin::contentkind {
namespace {

TEST(ClassifyTest, Rules) {
  // Fields left out of a row's Subject keep their defaults, so a row names just the inputs that
  // matter to its rule.
  struct Case {
    std::string_view name;
    Subject subject;
    std::string_view want_kind;
    // Defaults to false so that a row must opt in; the rows that do are videos with a recording
    // word somewhere in the path.
    bool want_recording = false;
  };
  // Rows whose inputs satisfy two rules fix the precedence: "A/Screenshots/a.jpg" with an Apple
  // make is still a screen capture, while "A/a.png" at 1179x2556 with the same make is a memory
  // photo, because camera data cancels the size rule but not the path rule. Hex escapes in the
  // strings run as far as hex digits do; they end correctly here because N and K are not hex
  // digits, but a following letter from A to F would be swallowed.
  const Case kCases[] = {
      // Videos come first, whatever else holds.
      {"video", {.path = "Phone/DCIM/IMG_0001.MOV", .is_video = true}, kVideo},
      {"recording folder", {.path = "Phone/录屏/x.mp4", .is_video = true}, kVideo, true},
      {"recording word in name",
       {.path = "Phone/Screen Recording 2024.mov", .is_video = true},
       kVideo,
       true},
      {"recording word, upper case",
       {.path = "Phone/SCREENRECORDING-1.MP4", .is_video = true},
       kVideo,
       true},
      {"recording, dotted capital I",
       {.path = "Phone/SCREEN RECORD\xc4\xb0NG.mov", .is_video = true},
       kVideo,
       true},
      {"录屏 inside a name", {.path = "Phone/录屏2024.mp4", .is_video = true}, kVideo, true},
      {"屏幕录制", {.path = "Phone/屏幕录制 1.mp4", .is_video = true}, kVideo, true},
      {"recording word in the root name",
       {.path = "Screen Recordings/a.mp4", .is_video = true},
       kVideo,
       true},
      {"screenshot name on a video", {.path = "Phone/screenshot.mov", .is_video = true}, kVideo},
      {"our software on a video",
       {.path = "Phone/a.mp4", .is_video = true, .software = "Korvalin"},
       kVideo},
      {"phone size video",
       {.path = "Phone/a.mp4", .is_video = true, .width = 1179, .height = 2556},
       kVideo},
      {"recording words on a still", {.path = "Phone/录屏/x.jpg"}, kMemoryPhoto},

      // Our own software tag beats a screenshot path.
      {"utility shot", {.path = "A/x.jpg", .software = "Korvalin"}, kUtilityShot},
      {"utility shot under screenshots",
       {.path = "A/Screenshots/x.png", .software = "Korvalin"},
       kUtilityShot},
      {"software trimmed", {.path = "A/x.jpg", .software = " Korvalin \t"}, kUtilityShot},
      {"software trimmed of unicode space",
       {.path = "A/x.jpg", .software = "\xe3\x80\x80Korvalin\xc2\xa0"},
       kUtilityShot},
      {"software is case-sensitive", {.path = "A/x.jpg", .software = "korvalin"}, kMemoryPhoto},
      {"software must be exact", {.path = "A/x.jpg", .software = "Korvalin 2.0"}, kMemoryPhoto},

      // Screenshot paths: the file name contains a word, or a segment equals one.
      {"screenshot folder", {.path = "Holiday/Screenshots/a.jpg"}, kScreenCapture},
      {"singular folder", {.path = "Holiday/screenshot/a.heic"}, kScreenCapture},
      {"截图 folder", {.path = "Holiday/截图/a.jpg"}, kScreenCapture},
      {"root named screenshots", {.path = "screenshots/2020/a.jpg"}, kScreenCapture},
      {"screenshot name", {.path = "Holiday/Screenshot 2024-01-01.png"}, kScreenCapture},
      {"screenshot inside a name", {.path = "A/notascreenshot.heic"}, kScreenCapture},
      {"截图 inside a name", {.path = "A/微信截图_20240101.jpg"}, kScreenCapture},
      {"screenshot path beats a camera",
       {.path = "A/Screenshots/a.jpg", .make = "Apple", .model = "iPhone 15"},
       kScreenCapture},
      {"folder only contains the word", {.path = "A/my screenshots/a.jpg"}, kMemoryPhoto},
      {"folder with a suffix", {.path = "A/Screenshots2/a.jpg"}, kMemoryPhoto},
      {"截图 inside a folder name", {.path = "A/截图们/a.jpg"}, kMemoryPhoto},

      // Phone screen sizes without camera make and model.
      {"portrait png", {.path = "A/a.png", .width = 1179, .height = 2556}, kScreenCapture},
      {"landscape png", {.path = "A/a.png", .width = 2556, .height = 1179}, kScreenCapture},
      {"upper-case JPG", {.path = "A/IMG.JPG", .width = 750, .height = 1334}, kScreenCapture},
      {"jpeg", {.path = "A/a.jpeg", .width = 1320, .height = 2868}, kScreenCapture},
      {"blank make and model",
       {.path = "A/a.png", .width = 1179, .height = 2556, .make = "  ", .model = "\t"},
       kScreenCapture},
      {"with make",
       {.path = "A/a.png", .width = 1179, .height = 2556, .make = "Apple"},
       kMemoryPhoto},
      {"with model only",
       {.path = "A/a.png", .width = 1179, .height = 2556, .model = "iPhone"},
       kMemoryPhoto},
      {"heic at a screen size", {.path = "A/a.heic", .width = 1179, .height = 2556}, kMemoryPhoto},
      {"webp at a screen size", {.path = "A/a.webp", .width = 1179, .height = 2556}, kMemoryPhoto},
      {"no extension", {.path = "A/png", .width = 1179, .height = 2556}, kMemoryPhoto},
      {"one pixel off", {.path = "A/a.png", .width = 1179, .height = 2557}, kMemoryPhoto},
      {"sizes of two screens mixed",
       {.path = "A/a.png", .width = 750, .height = 2556},
       kMemoryPhoto},
      {"unknown size", {.path = "A/a.png"}, kMemoryPhoto},
      {"negative size", {.path = "A/a.png", .width = -1179, .height = -2556}, kMemoryPhoto},

      {"plain photo", {.path = "A/2024/IMG_0001.jpg", .width = 4032, .height = 3024}, kMemoryPhoto},
      {"empty path", {}, kMemoryPhoto},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);

    Classification got = Classify(c.subject);

    EXPECT_EQ(got.kind, c.want_kind);
    // Checked for stills too, so "Phone/录屏/x.jpg" must come back without the flag although its
    // folder would set it on a video.
    EXPECT_EQ(got.screen_recording, c.want_recording);
  }
}

TEST(ClassifyTest, EveryPhoneScreenInBothOrientations) {
  struct Size {
    int64_t width;
    int64_t height;
  };
  // Short side first. Two entries may share a width, as 1080x2340 and 1080x2400 do, so a size
  // counts as a pair and not as two independent numbers.
  const Size kScreens[] = {{750, 1334},  {828, 1792},  {1080, 2340}, {1080, 2400},
                           {1125, 2436}, {1170, 2532}, {1179, 2556}, {1206, 2622},
                           {1242, 2688}, {1284, 2778}, {1290, 2796}, {1320, 2868}};
  for (const Size& s : kScreens) {
    for (bool portrait : {true, false}) {
      // Landscape swaps the sides: 750x1334 is tried again as 1334x750.
      const int64_t width = portrait ? s.width : s.height;
      const int64_t height = portrait ? s.height : s.width;
      SCOPED_TRACE(fmt::format("{}x{}", width, height));

      // The path holds no screenshot word and make, model and software are unset, so the size
      // alone has to produce this result.
      EXPECT_EQ(Classify({.path = "A/a.png", .width = width, .height = height}).kind,
                kScreenCapture);
      // Same size, different extension: a HEIC file is not taken for a screen capture by its
      // dimensions.
      EXPECT_EQ(Classify({.path = "A/a.heic", .width = width, .height = height}).kind,
                kMemoryPhoto);
      // JPG does qualify for the size rule, as the table above shows, so the camera make is what
      // turns this one into a photo.
      EXPECT_EQ(
          Classify({.path = "A/a.jpg", .width = width, .height = height, .make = "Google"}).kind,
          kMemoryPhoto);
      // One pixel more, such as 751x1334, must miss. No listed size becomes another listed size
      // when its width grows by one, in either orientation, so this holds for the whole list;
      // check that again when adding a screen.
      EXPECT_EQ(Classify({.path = "A/a.png", .width = width + 1, .height = height}).kind,
                kMemoryPhoto);
    }
  }
}

}  // namespace
}  // namespace korvalin::contentkind
