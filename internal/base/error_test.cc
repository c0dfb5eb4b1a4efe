/*
 * Tests errors by their text, their identity and their errno. A few small functions returning
 * Result give the TRY macros real callers, so that both the success path and the early return are
 * exercised.
 */
#include "internal/base/error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace korvalin::base {
namespace {

const Error kErrTest = Error::Fixed("test failure");

Result<int> Half(int v) {
  if (v % 2 != 0) return std::unexpected(kErrTest);
  return v / 2;
}

Result<int> Quarter(int v) {
  // An odd v leaves here with Half's error unchanged; only the second halving adds context.
  int half = TRY(Half(v));
  return TRY_WRAP(Half(half), "quarter {}", v);
}

Result<void> Check(int v) {
  if (v < 0) return Fail("negative");
  return {};
}

Result<int> CheckThenDouble(int v) {
  // Result<void> has no value to yield, so TRY stands as a statement that may return.
  TRY(Check(v));
  return v * 2;
}

TEST(ErrorTest, WrapKeepsIdentityAndBuildsText) {
  Error wrapped = Error::Wrap(Error::Wrap(kErrTest, "inner"), "outer");

  EXPECT_EQ(wrapped.Message(), "outer: inner: test failure");
  EXPECT_TRUE(Is(wrapped, kErrTest));
  EXPECT_FALSE(Is(wrapped, ErrNotExist));
  // An error with the same text is not the same error.
  EXPECT_FALSE(Is(Error::New("test failure"), kErrTest));
  // Fixed() makes a new identity on each call, whatever the text.
  EXPECT_FALSE(Is(Error::Fixed("test failure"), kErrTest));
}

TEST(ErrorTest, WithCausePlacesTextFreely) {
  Error err = Error::WithCause("state: generation 非法 \"abc\": bad", kErrTest);

  EXPECT_EQ(err.Message(), "state: generation 非法 \"abc\": bad");
  EXPECT_TRUE(Is(err, kErrTest));
}

TEST(ErrorTest, TryPropagatesAndWraps) {
  EXPECT_EQ(Quarter(8).value_or(-1), 2);

  // 3 fails in the first halving, so no context is added.
  auto odd = Quarter(3);
  ASSERT_FALSE(odd.has_value());
  EXPECT_EQ(odd.error().Message(), "test failure");

  // 6 halves to 3, which fails in the second halving and gets the "quarter 6" prefix.
  auto second = Quarter(6);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().Message(), "quarter 6: test failure");
  EXPECT_TRUE(Is(second.error(), kErrTest));

  EXPECT_EQ(CheckThenDouble(4).value_or(-1), 8);
  EXPECT_EQ(CheckThenDouble(-1).error().Message(), "negative");
}

TEST(ErrorTest, OsErrorsReadLikeGo) {
  struct Case {
    int err;
    std::string want;
    const Error* identity;
  };
  const Case kCases[] = {
      {ENOENT, "lstat /x: no such file or directory", &ErrNotExist},
      {EEXIST, "lstat /x: file exists", &ErrExist},
      {EACCES, "lstat /x: permission denied", &ErrPermission},
      {EIO, "lstat /x: input/output error", nullptr},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.want);
    Error err = Error::Os("lstat", "/x", c.err);
    EXPECT_EQ(err.Message(), c.want);
    EXPECT_EQ(err.Errno(), c.err);
    // A null identity marks an errno that maps to no fixed error.
    if (c.identity != nullptr) {
      EXPECT_TRUE(Is(err, *c.identity));
    }
    // The wrapper has no errno of its own, so this one is found through its cause.
    EXPECT_EQ(Error::Wrap(err, "scan").Errno(), c.err);
  }
}

}  // namespace
}  // namespace korvalin::base
