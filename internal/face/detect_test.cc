// The detector's input tensor, the decoding of its outputs, and the
// suppression of overlapping candidates, on values the tests choose.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "internal/face/face_internal.h"
#include "internal/face/face_testing.h"

namespace korvalin::face::internal {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Detector outputs of the right sizes, all zero until a test sets cells.
class Tables {
 public:
  // Grid sizes follow from the 640-pixel input: at stride 8 there are 80 x 80 = 6400 cells, so
  // bbox_8 gets 25600 values and kps_8 64000. A cell left at zero scores zero and so never becomes
  // a candidate, which lets a test count just the cells it sets.
  Tables() {
    for (const int stride : kStrides) {
      const size_t cells = static_cast<size_t>(640 / stride) * (640 / stride);
      values_["cls_" + std::to_string(stride)].assign(cells, 0);
      values_["obj_" + std::to_string(stride)].assign(cells, 0);
      values_["bbox_" + std::to_string(stride)].assign(4 * cells, 0);
      values_["kps_" + std::to_string(stride)].assign(10 * cells, 0);
    }
  }

  // `k` counts cells row by row, and a cell's values lie side by side: for cell 83 the box is at
  // 332 to 335 and the landmarks, as x, y pairs, at 830 to 839. Leaving out `bbox` still gives a
  // finite box: a log-size of 0 means e^0 = 1 stride on each side, centred on the cell's origin.
  void Set(int stride, size_t k, float cls, float obj, std::array<float, 4> bbox = {},
           std::array<float, 10> kps = {}) {
    const std::string s = std::to_string(stride);
    values_["cls_" + s][k] = cls;
    values_["obj_" + s][k] = obj;
    for (size_t i = 0; i < 4; ++i) values_["bbox_" + s][4 * k + i] = bbox[i];
    for (size_t i = 0; i < 10; ++i) values_["kps_" + s][10 * k + i] = kps[i];
  }

  // Gives the stored vector itself, so a test can change its length. A name not yet in the map
  // would be added as an empty output.
  std::vector<float>& Raw(const std::string& name) { return values_[name]; }
  // Removes the name altogether, so the decoder meets an absent output and not one of length 0.
  void Erase(const std::string& name) { values_.erase(name); }

  // Built afresh from the tables as they stand at the call, so cells and lengths have to be set
  // before it.
  Outputs View() const {
    Outputs outputs;
    for (const auto& [name, v] : values_) outputs.emplace(name, v);
    return outputs;
  }

 private:
  std::map<std::string, std::vector<float>> values_;
};

// The landmarks keep their defaults, since the suppression tests look only at boxes and scores.
DetectedFace Candidate(Box box, float score) {
  DetectedFace face;
  face.box = box;
  face.score = score;
  return face;
}

// Keeps the order of the list, so one comparison checks both which candidates survived and how
// they were sorted.
std::vector<float> Scores(const std::vector<DetectedFace>& faces) {
  std::vector<float> scores;
  for (const DetectedFace& f : faces) scores.push_back(f.score);
  return scores;
}

TEST(DecodeYuNetTest, CellBecomesBoxAndLandmarksInImagePixels) {
  Tables tables;
  // Stride 16 has 40 cells a row: cell 83 is row 2, column 3.
  tables.Set(16, 83, 1, 1, {0.5f, 0.25f, std::log(2.0f), std::log(3.0f)},
             {0, 0, 1, 0, 0.5f, 0.5f, 0, 1, 1, 1});

  auto got = DecodeYuNet(tables.View(), 2);

  ASSERT_TRUE(got.has_value()) << got.error().Message();
  ASSERT_EQ(got->size(), 1u);
  const DetectedFace& face = got->front();
  // Centre ((0.5 + 3) * 16, (0.25 + 2) * 16) = (56, 36), size 32 x 48,
  // halved by the scale of 2.
  EXPECT_NEAR(face.box.left, (56 - 16) / 2.0, 1e-5);
  // The sides pass through a float logarithm and back, hence the tolerance on the box; the
  // landmarks involve no such step and are compared more strictly.
  EXPECT_NEAR(face.box.top, (36 - 24) / 2.0, 1e-5);
  EXPECT_NEAR(face.box.right, (56 + 16) / 2.0, 1e-5);
  EXPECT_NEAR(face.box.bottom, (36 + 24) / 2.0, 1e-5);
  // In units of cells: each offset pair plus the cell's column 3 and row 2. The third pair (0.5,
  // 0.5) gives (3.5, 2.5), which is 56, 40 on the input and 28, 20 in the image.
  const double want[5][2] = {{3, 2}, {4, 2}, {3.5, 2.5}, {3, 3}, {4, 3}};
  for (size_t l = 0; l < 5; ++l) {
    SCOPED_TRACE(l);
    EXPECT_DOUBLE_EQ(face.kps[l].x, want[l][0] * 16 / 2);
    EXPECT_DOUBLE_EQ(face.kps[l].y, want[l][1] * 16 / 2);
  }
  EXPECT_EQ(face.score, 1.0f);
}

TEST(DecodeYuNetTest, ScoreThresholdAndClamping) {
  struct Case {
    const char* name;
    float cls, obj;
    bool kept;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // The score is sqrt(cls * obj) with both factors clamped to 0..1, and it has to reach 0.9, so
  // the product has to reach 0.81. A NaN factor makes the score NaN, which must count as below the
  // threshold.
  const Case kCases[] = {
      {"both one", 1, 1, true},
      {"product just above 0.81", 1, 0.81f, true},
      // 0.9f is a little below 0.9, and so is its square root of 0.9f^2.
      {"both 0.9f", 0.9f, 0.9f, false},
      {"cls above one is clamped", 1.5f, 0.9f, true},
      {"negative cls is clamped to zero", -1, 1, false},
      {"obj not a number", 1, nan, false},
      {"just below", 1, 0.80999f, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Tables tables;
    // The box values stay zero and hence finite, so the score alone decides whether the cell is
    // kept.
    tables.Set(8, 0, c.cls, c.obj);

    auto got = DecodeYuNet(tables.View(), 1);

    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(got->size(), c.kept ? 1u : 0u);
    // The size check above does not stop the test when it fails, so front() needs its own guard
    // against an empty list.
    if (c.kept && !got->empty()) {
      // Shows the clamp at work: cls 1.5 with obj 0.9 must give sqrt(0.9), about 0.949, and not
      // sqrt(1.35), about 1.16. The comparison is exact, so a result one float step away fails.
      const double want =
          std::sqrt(std::clamp<double>(c.cls, 0, 1) * std::clamp<double>(c.obj, 0, 1));
      EXPECT_EQ(got->front().score, static_cast<float>(want));
    }
  }
}

TEST(DecodeYuNetTest, UnboundedSizesAreDropped) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  Tables tables;
  // One cell for each kind of log-size: too large for a float after e^x, not a number, infinite,
  // and minus infinity. All four have the full score, so only the size can drop them.
  tables.Set(8, 0, 1, 1, {0, 0, 1000, 0});  // e^1000 overflows
  tables.Set(8, 1, 1, 1, {0, 0, 0, nan});
  tables.Set(8, 2, 1, 1, {0, 0, inf, 0});
  tables.Set(8, 3, 1, 1, {0, 0, -inf, 0});  // width 0 is finite: kept here

  auto got = DecodeYuNet(tables.View(), 1);

  ASSERT_TRUE(got.has_value()) << got.error().Message();
  ASSERT_EQ(got->size(), 1u);
  // Tells which cell survived: cell 3 has its centre at x = 24, and with a width of 0 the left
  // edge lies there too.
  EXPECT_DOUBLE_EQ(got->front().box.left, 3 * 8 + 0.0);
}

TEST(DecodeYuNetTest, WrongOutputLengthsFailTheImage) {
  struct Case {
    const char* name;
    std::string output;
    int delta;  // +1: one value too many; 0: missing
    // The stride named in the error, which is the one the changed output belongs to.
    int stride;
  };
  const Case kCases[] = {
      {"bbox one too many", "bbox_8", 1, 8},
      {"cls one too few", "cls_16", -1, 16},
      {"kps missing", "kps_32", 0, 32},
      {"obj one too many", "obj_32", 1, 32},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Tables tables;
    tables.Set(8, 0, 1, 1);  // a good candidate does not save the image
    if (c.delta == 0) {
      tables.Erase(c.output);
    } else if (c.delta > 0) {
      tables.Raw(c.output).push_back(0);
    } else {
      tables.Raw(c.output).pop_back();
    }

    auto got = DecodeYuNet(tables.View(), 1);

    // error() may be read only when there is no value, so this check has to stop the test.
    ASSERT_FALSE(got.has_value());
    // The message names the stride and not the output, so a missing kps reads the same as a cls or
    // bbox of the wrong length.
    EXPECT_EQ(got.error().Message(),
              "face: invalid yunet output for stride " + std::to_string(c.stride));
  }
}

TEST(DecodeYuNetTest, EqualScoresKeepDecodingOrderThroughSuppression) {
  // Each Set writes to its own stride's table, so the order of the two calls has no influence;
  // only the order of decoding can break the tie.
  Tables tables;
  // Two overlapping boxes around (0, 0) with equal scores: stride 16's cell
  // 0 of size 16 (-8..8) and stride 8's cell 0 of size 12 (-6..6).
  tables.Set(16, 0, 1, 1, {0, 0, 0, 0});
  // A side of 8 * 1.5 = 12 lies wholly inside the 16 x 16 box, so the IoU is 144 / 256 = 0.5625
  // and only one of the two can stay.
  tables.Set(8, 0, 1, 1, {0, 0, std::log(1.5f), std::log(1.5f)});

  auto got = DecodeYuNet(tables.View(), 1);

  ASSERT_TRUE(got.has_value()) << got.error().Message();
  ASSERT_EQ(got->size(), 1u);
  // Stride 8 is decoded first and wins the tie.
  EXPECT_NEAR(got->front().box.right, 6, 1e-5);
}

TEST(NMSSCRFDTest, Suppression) {
  // Boxes 13 x 10 overlapping by 6 x 10: intersection 60, union 200, IoU
  // exactly 0.3.
  const Box a{0, 0, 13, 10};
  const Box b_at_threshold{7, 0, 20, 10};
  // A shift of another 0.01 leaves 5.99 x 10 in common: 59.9 / 200.1, about 0.2994.
  const Box b_below{7.01, 0, 20.01, 10};
  const Box far{100, 100, 110, 110};
  // The table below relies on these two: an IoU equal to the limit must already suppress, which is
  // tested only if the value is 0.3 to the last bit.
  ASSERT_EQ(BoxIoU(a, b_at_threshold), 0.3);
  ASSERT_LT(BoxIoU(a, b_below), 0.3);

  struct Case {
    const char* name;
    std::vector<DetectedFace> in;
    std::vector<float> want;
  };
  // In the last case neighbours overlap with IoU 50 / 150, about 0.33, while the first and third
  // boxes only touch. The first removes the second, and the second, being gone, must not remove
  // the third.
  const std::vector<Case> kCases = {
      {"empty", {}, {}},
      {"one", {Candidate(a, 0.95f)}, {0.95f}},
      {"IoU exactly 0.3 keeps the higher score",
       {Candidate(a, 0.91f), Candidate(b_at_threshold, 0.97f)},
       {0.97f}},
      {"IoU below 0.3 keeps both",
       {Candidate(a, 0.91f), Candidate(b_below, 0.97f)},
       {0.97f, 0.91f}},
      {"sorted by score, highest first",
       {Candidate(a, 0.91f), Candidate(far, 0.95f), Candidate({50, 50, 60, 60}, 0.93f)},
       {0.95f, 0.93f, 0.91f}},
      {"only kept candidates suppress",
       {Candidate({0, 0, 10, 10}, 0.99f), Candidate({5, 0, 15, 10}, 0.98f),
        Candidate({10, 0, 20, 10}, 0.97f)},
       {0.99f, 0.97f}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);

    EXPECT_EQ(Scores(NMSSCRFD(c.in, 0.3)), c.want);
  }
}

TEST(NMSSCRFDTest, EqualScoresKeepTheFirst) {
  // The first two overlap with IoU 90 / 110, about 0.82, and have equal scores, so the earlier one
  // must win. The third is far away and moves from last to first, which makes the sort do real
  // work while the tie keeps its order.
  std::vector<DetectedFace> in = {Candidate({0, 0, 10, 10}, 0.95f),
                                  Candidate({1, 0, 11, 10}, 0.95f),
                                  Candidate({100, 0, 110, 10}, 0.99f)};

  std::vector<DetectedFace> got = NMSSCRFD(in, 0.3);

  ASSERT_EQ(got.size(), 2u);
  // The left edges identify the boxes, as the scores of the tied pair could not.
  EXPECT_EQ(got[0].box.left, 100);
  EXPECT_EQ(got[1].box.left, 0);
}

TEST(BoxIoUTest, Cases) {
  struct Case {
    const char* name;
    Box a, b;
    double want;
  };
  // In "overlap only across" the x ranges share 5 but the y ranges are 10 apart, so a negative
  // extent must count as no intersection. Two empty boxes have a union of 0, where the result must
  // be 0 and not the NaN of 0 / 0.
  const Case kCases[] = {
      {"identical", {0, 0, 10, 10}, {0, 0, 10, 10}, 1},
      {"disjoint", {0, 0, 10, 10}, {20, 20, 30, 30}, 0},
      {"touching edges", {0, 0, 10, 10}, {10, 0, 20, 10}, 0},
      {"overlap only across", {0, 0, 10, 10}, {5, 20, 15, 30}, 0},
      {"contained", {0, 0, 10, 10}, {0, 0, 5, 10}, 0.5},
      {"half shifted", {0, 0, 10, 10}, {5, 0, 15, 10}, 50.0 / 150.0},
      {"empty boxes", {0, 0, 0, 0}, {0, 0, 0, 0}, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);

    // Checked both ways round, since the measure must not depend on the order of its arguments.
    EXPECT_DOUBLE_EQ(BoxIoU(c.a, c.b), c.want);
    EXPECT_DOUBLE_EQ(BoxIoU(c.b, c.a), c.want);
  }
}

TEST(MakeDetectorInputTest, ImageScaledIntoTopLeftAsBlueGreenRedPlanes) {
  const thumbnails::Image image = fixtures::SolidImage(320, 240, 10, 20, 30);

  // The scale is the smaller of 640 / 320 = 2 and 640 / 240 = 2.67, so that the whole picture
  // fits.
  std::optional<DetectorInput> input = MakeDetectorInput(fixtures::View(image));

  ASSERT_TRUE(input.has_value());
  EXPECT_EQ(input->scale, 2);
  // The planes follow one another, each 640 * 640 = 409600 values long.
  const float* plane[3] = {input->values.get(), input->values.get() + 409600,
                           input->values.get() + 2 * 409600};
  // 640 x 480 of picture, the bottom 160 rows stay 0.
  for (const int y : {0, 239, 479, 480, 639}) {
    for (const int x : {0, 320, 639}) {
      SCOPED_TRACE(testing::Message() << x << "," << y);
      // 240 rows scaled by 2 fill rows 0 to 479, so 479 and 480 are the two sides of the picture's
      // lower edge.
      const bool inside = y < 480;
      // Values stay on the 0 to 255 scale. The picture is a single colour, so interpolation has
      // nothing to blend and exact comparison holds.
      EXPECT_EQ(plane[0][y * 640 + x], inside ? 30 : 0);  // blue
      EXPECT_EQ(plane[1][y * 640 + x], inside ? 20 : 0);  // green
      EXPECT_EQ(plane[2][y * 640 + x], inside ? 10 : 0);  // red
    }
  }
}

TEST(MakeDetectorInputTest, TallImageLeavesTheRightMarginZero) {
  const thumbnails::Image image = fixtures::SolidImage(240, 320, 10, 20, 30);

  std::optional<DetectorInput> input = MakeDetectorInput(fixtures::View(image));

  ASSERT_TRUE(input.has_value());
  const std::span<const float> tensor = input->Tensor();
  ASSERT_EQ(tensor.size(), 3u * 640 * 640);
  // Here the height sets the scale, 640 / 320 = 2, and the width becomes 480: column 479 is the
  // last of the picture and 480 the first of the margin, on each row down to 639.
  for (const int y : {0, 320, 639}) {
    SCOPED_TRACE(y);
    EXPECT_EQ(tensor[y * 640 + 479], 30);
    EXPECT_EQ(tensor[y * 640 + 480], 0);
    EXPECT_EQ(tensor[2 * 409600 + y * 640 + 479], 10);
    EXPECT_EQ(tensor[2 * 409600 + y * 640 + 639], 0);
  }
}

TEST(MakeDetectorInputTest, FullSizeImageIsCopiedValueForValue) {
  thumbnails::Image image = thumbnails::Image::Uninitialized(640, 640);
  for (int y = 0; y < 640; ++y) {
    for (int x = 0; x < 640; ++x) {
      // Each channel has its own pattern of x and y, so swapped planes, swapped axes or a shift by
      // a pixel would show. Values wrap at 256: y = 300 is stored as 44.
      uint8_t* p = image.Row(y) + 4 * x;
      p[0] = static_cast<uint8_t>(x);
      p[1] = static_cast<uint8_t>(y);
      p[2] = static_cast<uint8_t>(x ^ y);
      p[3] = 255;
    }
  }

  std::optional<DetectorInput> input = MakeDetectorInput(fixtures::View(image));

  ASSERT_TRUE(input.has_value());
  EXPECT_EQ(input->scale, 1);
  // At (17, 300) the channels are 17, 44 and 61, all different; (255, 256) lies just across the
  // wrap, where green is 0 again.
  for (const auto& [x, y] : {std::pair{0, 0}, {17, 300}, {639, 639}, {255, 256}}) {
    SCOPED_TRACE(testing::Message() << x << "," << y);
    EXPECT_EQ(input->values[y * 640 + x], static_cast<uint8_t>(x ^ y));
    EXPECT_EQ(input->values[409600 + y * 640 + x], static_cast<uint8_t>(y));
    EXPECT_EQ(input->values[2 * 409600 + y * 640 + x], static_cast<uint8_t>(x));
  }
}

TEST(MakeDetectorInputTest, Sizes) {
  struct Case {
    int width, height;
    // Whether an input is made at all; `scale` is compared only then.
    bool any;
    double scale;
  };
  // 2000 x 100 becomes 640 x 32 at 640 / 2000 = 0.32. At 3000 x 1 the scaled height is about 0.21,
  // which leaves no row to draw.
  const Case kCases[] = {
      {0, 100, false, 0},      {100, 0, false, 0},
      {2000, 100, true, 0.32}, {3000, 1, false, 0},  // scaled height rounds to 0
      {1, 1, true, 640},       {1280, 960, true, 0.5},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height);
    // The pixels are at least 1 x 1 and the size under test is then written into the view, so a
    // zero width or height arrives with a valid pixel pointer.
    thumbnails::Image image =
        fixtures::SolidImage(std::max(c.width, 1), std::max(c.height, 1), 200, 200, 200);
    ImageView view = fixtures::View(image);
    view.width = c.width;
    view.height = c.height;

    std::optional<DetectorInput> input = MakeDetectorInput(view);

    ASSERT_EQ(input.has_value(), c.any);
    if (c.any) {
      EXPECT_DOUBLE_EQ(input->scale, c.scale);
    }
  }
}

}  // namespace
}  // namespace korvalin::face::internal
