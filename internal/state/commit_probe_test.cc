#include "internal/state/commit_probe.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "internal/state/store_test_support.h"

namespace korvalin::state {
namespace {

using fixtures::MakeTempDir;
using fixtures::OpenStore;
using fixtures::RawDb;

class CommitProbeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = MakeTempDir() + "/catalog.db";
    store_ = OpenStore(path_);
    ASSERT_NE(store_, nullptr);
    raw_ = std::make_unique<RawDb>(path_);
    raw_->Exec("CREATE TABLE probe_t (v INTEGER)");
  }

  CommitStamp Stamp(const CommitProbe& probe) {
    auto stamp = probe.Read();
    EXPECT_TRUE(stamp.has_value());
    return stamp.value_or(CommitStamp{});
  }

  std::string path_;
  std::unique_ptr<Store> store_;
  std::unique_ptr<RawDb> raw_;
};

// Commits from another connection change the stamp; reads and failed
// writes leave it alone.
TEST_F(CommitProbeTest, ChangesWithEveryCommitOnly) {
  CommitProbe probe(path_);
  CommitStamp before = Stamp(probe);
  EXPECT_EQ(Stamp(probe), before);

  (void)raw_->Int("SELECT count(*) FROM probe_t");
  EXPECT_TRUE(store_->ReadGeneration().has_value());
  EXPECT_EQ(Stamp(probe), before);

  raw_->Exec("BEGIN; INSERT INTO probe_t VALUES (1); ROLLBACK");
  EXPECT_EQ(Stamp(probe), before);

  for (int i = 0; i < 3; ++i) {
    raw_->Exec("INSERT INTO probe_t VALUES (2)");
    CommitStamp after = Stamp(probe);
    EXPECT_NE(after, before) << "commit " << i;
    before = after;
  }
}

// A checkpoint that empties the log, then a commit that restarts it at the
// first frame: the stamp still moves.
TEST_F(CommitProbeTest, ChangesAcrossLogRestart) {
  raw_->Exec("INSERT INTO probe_t VALUES (1)");
  CommitProbe probe(path_);
  raw_->Exec("PRAGMA wal_checkpoint(TRUNCATE)");
  CommitStamp checkpointed = Stamp(probe);
  raw_->Exec("INSERT INTO probe_t VALUES (1)");
  CommitStamp restarted = Stamp(probe);
  EXPECT_NE(restarted, checkpointed);
  raw_->Exec("PRAGMA wal_checkpoint(TRUNCATE)");
  raw_->Exec("INSERT INTO probe_t VALUES (1)");
  EXPECT_NE(Stamp(probe), restarted);
}

// Whatever cannot be read for sure is no stamp: no "-shm" file, or a header
// whose two copies differ (a writer in the middle of updating it).
TEST_F(CommitProbeTest, UnsureIsNoStamp) {
  EXPECT_FALSE(CommitProbe(path_ + ".missing").Read().has_value());

  const std::string copy = MakeTempDir() + "/torn.db";
  const std::string shm = copy + "-shm";
  {
    const int in = ::open((path_ + "-shm").c_str(), O_RDONLY);
    ASSERT_GE(in, 0);
    char header[96];
    ASSERT_EQ(::pread(in, header, sizeof header, 0), 96);
    ::close(in);
    header[48 + 8] ^= 1;  // the second copy's change counter
    const int out = ::open(shm.c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(out, 0);
    ASSERT_EQ(::pwrite(out, header, sizeof header, 0), 96);
    ::close(out);
  }
  EXPECT_FALSE(CommitProbe(copy).Read().has_value());

  // A file that appears later is found then.
  const std::string late = MakeTempDir() + "/late.db";
  CommitProbe probe(late);
  EXPECT_FALSE(probe.Read().has_value());
  auto store = OpenStore(late);
  ASSERT_NE(store, nullptr);
  EXPECT_TRUE(probe.Read().has_value());
}

// The file as a first connection leaves it (three bytes), then grown to a
// header, then cut back to three bytes under a probe that mapped it: no
// stamp, a stamp, and no stamp again, never a fault.
TEST_F(CommitProbeTest, FollowsTheFileAsItIsCutAndGrown) {
  char header[96];
  {
    const int in = ::open((path_ + "-shm").c_str(), O_RDONLY);
    ASSERT_GE(in, 0);
    ASSERT_EQ(::pread(in, header, sizeof header, 0), 96);
    ::close(in);
  }
  const std::string copy = MakeTempDir() + "/cut.db";
  const int out = ::open((copy + "-shm").c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(out, 0);
  ASSERT_EQ(::pwrite(out, header, 3, 0), 3);
  CommitProbe probe(copy);
  EXPECT_FALSE(probe.Read().has_value());

  ASSERT_EQ(::pwrite(out, header, sizeof header, 0), 96);
  std::optional<CommitStamp> stamp = probe.Read();
  ASSERT_TRUE(stamp.has_value());
  EXPECT_EQ(stamp, probe.Read());

  ASSERT_EQ(::ftruncate(out, 3), 0);
  EXPECT_FALSE(probe.Read().has_value());
  ASSERT_EQ(::pwrite(out, header, sizeof header, 0), 96);
  EXPECT_EQ(probe.Read(), stamp);
  ::close(out);
}

}  // namespace
}  // namespace korvalin::state
