/*
 * Checks how CopyOut, Adopt and RecordFailure treat a bridge's buffer and failure text, using a
 * fake bridge on top of malloc. Rows builds buffers whose pixels tell their own position, so a
 * wrong stride shows up as wrong values. FakeRelease logs each pointer it frees, and the tests
 * compare that log with the buffers they passed in, which catches a missing release as well as a
 * double one. The log is shared, so it is cleared before each call or scenario under test.
 */
#include "internal/thumbnails/systembridge/bitmap.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace korvalin::systembridge {
namespace {

// A bridge of our own: its buffers come from malloc, its releases and its
// failure text are recorded.
thread_local char fake_error[256];
std::vector<uint8_t*> released;

void FakeRelease(uint8_t* pixels) {
  // Logged before the free, null included, so the tests can also see a release of no buffer.
  released.push_back(pixels);
  std::free(pixels);
}
const char* FakeLastError() { return fake_error; }
constexpr BridgeCalls kFake = {.release = FakeRelease, .last_error = FakeLastError};

// A buffer of `height` rows of `stride` bytes: pixel (x, y) holds x, y, 7, 255;
// the padding holds 0xEE.
uint8_t* Rows(int width, int height, int stride) {
  // The caller does not free this: the code under test has to give it back through FakeRelease.
  auto* buffer = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(stride) * height));
  std::memset(buffer, 0xEE, static_cast<size_t>(stride) * height);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      uint8_t* p = buffer + y * stride + x * 4;
      p[0] = static_cast<uint8_t>(x);
      p[1] = static_cast<uint8_t>(y);
      p[2] = 7;
      p[3] = 255;
    }
  }
  return buffer;
}

TEST(CopyOutTest, RowsArePackedAndTheBufferGoesBack) {
  // Width 3 needs 12 bytes a row, so 12 takes the single-copy path, while 16 and 64 take the
  // row-by-row path with 4 and 52 bytes of padding to drop.
  for (int stride : {12, 16, 64}) {
    SCOPED_TRACE(stride);
    released.clear();
    uint8_t* buffer = Rows(3, 2, stride);

    auto got = CopyOut(
        {.status = 0, .pixels = buffer, .width = 3, .height = 2, .bytes_per_row = stride}, kFake);

    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(got->width, 3);
    EXPECT_EQ(got->height, 2);
    EXPECT_EQ(got->bytes_per_row, 12u);
    const std::vector<uint8_t> want = {0, 0, 7, 255, 1, 0, 7, 255, 2, 0, 7, 255,
                                       0, 1, 7, 255, 1, 1, 7, 255, 2, 1, 7, 255};
    // Two packed rows of 12 bytes make 24. A 0xEE among them would mean that padding was copied.
    EXPECT_EQ(std::vector<uint8_t>(got->pixels.get(), got->pixels.get() + 24), want);
    EXPECT_EQ(released, std::vector<uint8_t*>{buffer});
  }
}

TEST(CopyOutTest, FailedCallsGiveTheBridgesText) {
  struct Case {
    std::string name;
    BridgeOutput output;
  };
  // Each buffer is made once, when the table is built, and is freed by the one CopyOut call its
  // case gets.
  const Case kCases[] = {
      {"failure status", {.status = -4, .pixels = nullptr}},
      {"failure status with a buffer",
       {.status = -7, .pixels = Rows(1, 1, 4), .width = 1, .height = 1, .bytes_per_row = 4}},
      {"no buffer", {.status = 0, .pixels = nullptr, .width = 1, .height = 1, .bytes_per_row = 4}},
      {"no width",
       {.status = 0, .pixels = Rows(1, 1, 4), .width = 0, .height = 1, .bytes_per_row = 4}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    released.clear();
    // Stands for the text a failing bridge call leaves behind. Cases with status 0 report it as
    // well, since they fail on the missing buffer or size.
    RecordFailure(fake_error, -1, "heic: 无法解码该图像");

    auto got = CopyOut(c.output, kFake);

    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), "heic: 无法解码该图像");
    // Exactly one release is expected even without a buffer, in which case the logged pointer is
    // null.
    EXPECT_EQ(released, std::vector<uint8_t*>{c.output.pixels});
  }
}

TEST(AdoptTest, TheBufferStaysInPlaceUntilTheBitmapGoes) {
  for (int stride : {12, 16, 64}) {
    SCOPED_TRACE(stride);
    released.clear();
    uint8_t* buffer = Rows(3, 2, stride);
    {
      auto got = Adopt(
          {.status = 0, .pixels = buffer, .width = 3, .height = 2, .bytes_per_row = stride}, kFake);

      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ(got->pixels, buffer);
      EXPECT_EQ(got->width, 3);
      EXPECT_EQ(got->height, 2);
      EXPECT_EQ(got->bytes_per_row, static_cast<size_t>(stride));
      // After the move both objects are still alive, but only `moved` may release the buffer. The
      // inner scope ends both of them before the log is checked.
      LentBitmap moved = std::move(*got);
      EXPECT_EQ(got->pixels, nullptr);
      EXPECT_EQ(moved.pixels, buffer);
      // Skipping one whole row of `stride` bytes and one pixel of 4 bytes lands on the first byte
      // of pixel (1, 1), which holds x = 1.
      EXPECT_EQ(moved.pixels[stride + 4], 1);  // pixel (1, 1) in place
      EXPECT_TRUE(released.empty());
    }
    EXPECT_EQ(released, std::vector<uint8_t*>{buffer});  // once, by the last owner
  }
}

TEST(AdoptTest, AssigningOverALentBitmapGivesItsBufferBack) {
  released.clear();
  uint8_t* first = Rows(1, 1, 4);
  uint8_t* second = Rows(2, 1, 8);
  auto a =
      Adopt({.status = 0, .pixels = first, .width = 1, .height = 1, .bytes_per_row = 4}, kFake);
  auto b =
      Adopt({.status = 0, .pixels = second, .width = 2, .height = 1, .bytes_per_row = 8}, kFake);
  ASSERT_TRUE(a.has_value() && b.has_value());

  *a = std::move(*b);

  // Checked while both results are still alive: the overwritten buffer is back already, and the
  // second one, now held by `a`, is not.
  EXPECT_EQ(released, std::vector<uint8_t*>{first});
  EXPECT_EQ(a->pixels, second);
  EXPECT_EQ(a->width, 2);
}

TEST(AdoptTest, FailedCallsGiveTheBridgesTextAndTheBufferBack) {
  struct Case {
    std::string name;
    BridgeOutput output;
  };
  // The last case goes beyond those of CopyOut: width 2 needs 8 bytes a row but only 4 are
  // claimed, so Adopt has to refuse it.
  const Case kCases[] = {
      {"failure status", {.status = -4, .pixels = nullptr}},
      {"failure status with a buffer",
       {.status = -7, .pixels = Rows(1, 1, 4), .width = 1, .height = 1, .bytes_per_row = 4}},
      {"no buffer", {.status = 0, .pixels = nullptr, .width = 1, .height = 1, .bytes_per_row = 4}},
      {"no width",
       {.status = 0, .pixels = Rows(1, 1, 4), .width = 0, .height = 1, .bytes_per_row = 4}},
      {"rows shorter than the width",
       {.status = 0, .pixels = Rows(1, 2, 4), .width = 2, .height = 1, .bytes_per_row = 4}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    released.clear();
    RecordFailure(fake_error, -1, "heic: 无法解码该图像");

    auto got = Adopt(c.output, kFake);

    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), "heic: 无法解码该图像");
    EXPECT_EQ(released, std::vector<uint8_t*>{c.output.pixels});
  }
}

TEST(RecordFailureTest, KeepsTheFirstLineUpTo255Bytes) {
  char text[256];
  struct Case {
    std::string in, want;
  };
  // One buffer serves all cases in turn, so the empty text at the end also shows that the
  // terminator hides what the case before it left there.
  const Case kCases[] = {
      {"avfoundation: 无法打开该视频", "avfoundation: 无法打开该视频"},
      {"first line\nsecond line", "first line"},
      {"first line\r\nsecond line", "first line"},
      {std::string(300, 'x'), std::string(255, 'x')},
      {"", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in.substr(0, 30));

    EXPECT_EQ(RecordFailure(text, -3, c.in.c_str()), -3);

    EXPECT_EQ(std::string(text), c.want);
  }
}

}  // namespace
}  // namespace korvalin::systembridge
