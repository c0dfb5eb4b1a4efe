/*
 * Tests how direct deletions and queued jobs keep out of each other's files. MutationKeys turns
 * media ids into string keys for id, path and inode, and both sides hold those keys as files to
 * remove or files to keep. The fixture writes a small catalog, starts a server over it and holds
 * one catalog snapshot, from which the tests build keys, jobs and recorded identities. A test that
 * changes the catalog must call Refresh before the snapshot shows it, while changes to files on
 * disk are seen without it.
 */
#include "internal/serve/reservations.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "internal/serve/catalog_testing.h"
#include "internal/serve/serve.h"
#include "internal/serve/serve_testing.h"
#include "internal/serve/snapshot.h"

namespace korvalin::serve {
namespace {

namespace fs = std::filesystem;
using fixtures::CatalogWriter;
using ::testing::ElementsAre;

// Builds a 32-character id from one letter, so ID('a') is 32 times "a" and a test can name a file
// by its letter.
std::string ID(char c) { return std::string(32, c); }

// Two hard links to one file give the same string here, since device and inode number are all it
// holds. The check is EXPECT because ASSERT macros cannot be used in a function that returns a
// value.
std::string InodeKey(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return "inode:" + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

class ReservationsTest : public ::testing::Test {
 protected:
  // The order matters: a.jpg must exist before it can be linked, and the catalog is filled before
  // the server starts and takes the snapshot.
  void SetUp() override {
    Options options = fixtures::TestOptions(dir_);
    photos_ = options.allowed_roots.front();
    writer_ = std::make_unique<CatalogWriter>(options.store_path, state::RootMap{{"", photos_}});
    writer_->AddAsset("a", "image", {{ID('a'), "a.jpg"}});
    writer_->AddAsset("live", "image", {{ID('b'), "live.jpg"}, {ID('c'), "live.mov", "liveVideo"}});
    writer_->AddAsset("gone", "image", {{ID('d'), "gone.jpg"}}, /*on_disk=*/false);
    writer_->AddAsset("ps", "image", {{ID('e'), "photosystem/x"}}, /*on_disk=*/false);
    // Another catalog entry for a.jpg, through a hard link.
    fs::create_hard_link(photos_ + "/a.jpg", photos_ + "/a-link.jpg");
    // Nothing is written for this entry because the hard link already put a-link.jpg on disk,
    // sharing the inode of a.jpg.
    writer_->AddAsset("a-link", "image", {{ID('f'), "a-link.jpg"}}, /*on_disk=*/false);
    server_ = fixtures::NewTestServer(options);
    ASSERT_NE(server_, nullptr);
    Refresh();
  }

  // Replaces the shared snapshot. The old one does not change when the writer adds assets, so keys
  // and identity checks would go on seeing the former catalog without this.
  void Refresh() {
    auto catalog = server_->SnapshotWithin(std::chrono::nanoseconds::zero());
    ASSERT_TRUE(catalog.has_value());
    catalog_ = *catalog;
  }

  std::vector<std::string> Keys(std::initializer_list<std::string> ids) {
    return MutationKeys(*server_, *catalog_, std::vector<std::string>(ids));
  }
  // Both lists go through the same key derivation as direct deletions, so Job({ID('a')}) removes
  // three keys: the id, the path of a.jpg and its inode. That is what lets it clash with another
  // id of the same file.
  std::shared_ptr<JobReservation> Job(std::initializer_list<std::string> remove,
                                      std::initializer_list<std::string> keep = {}) {
    auto job = std::make_shared<JobReservation>();
    for (std::string& key : Keys(remove)) job->remove.insert(std::move(key));
    for (std::string& key : Keys(keep)) job->keep.insert(std::move(key));
    return job;
  }

  std::string dir_ = fixtures::MakeTempDir();
  std::string photos_;
  std::unique_ptr<CatalogWriter> writer_;
  std::unique_ptr<ServerImpl> server_;
  std::shared_ptr<const Catalog> catalog_;
};

TEST_F(ReservationsTest, KeysNameTheFileByIDPathAndInode) {
  const std::string a = photos_ + "/a.jpg";
  // The ids come first in request order, then the path and inode of each file. The missing
  // gone.jpg (d) adds nothing beyond its id, and the Photos item (e) adds a path without an inode.
  EXPECT_THAT(Keys({ID('a'), ID('d'), ID('e')}), ElementsAre(ID('a'), ID('d'), ID('e'), "path:" + a,
                                                             InodeKey(a), "path:photosystem/x"));
  EXPECT_EQ(PhysicalFileKey(photos_ + "/none.jpg"), "");
  // The hard link is another path but the same file.
  EXPECT_THAT(Keys({ID('f')}),
              ElementsAre(ID('f'), "path:" + photos_ + "/a-link.jpg", InodeKey(a)));
}

// A deletion is refused when a file it removes is removed or kept by a live job, or when a file it
// keeps is removed by one. Two sides keeping the same file do not clash.
TEST_F(ReservationsTest, DirectDeletionsAndJobsRefuseEachOther) {
  struct Case {
    std::string name;
    std::function<void(Reservations&)> before;
    std::vector<std::string> remove, keep;  // the direct deletion's ids
    bool want_reserved;
  };
  const std::vector<Case> cases = {
      {"nothing queued", [](Reservations&) {}, {ID('a')}, {}, true},
      {"the job removes the file",
       [&](Reservations& r) { ASSERT_EQ(r.Admit(Job({ID('a')})), std::nullopt); },
       {ID('a')},
       {},
       false},
      {"the job keeps the file",
       [&](Reservations& r) { ASSERT_EQ(r.Admit(Job({ID('b')}, {ID('a')})), std::nullopt); },
       {ID('a')},
       {},
       false},
      {"the same file under another id and path",
       [&](Reservations& r) { ASSERT_EQ(r.Admit(Job({ID('a')})), std::nullopt); },
       {ID('f')},
       {},
       false},
      {"a keeper of ours that the job removes",
       [&](Reservations& r) { ASSERT_EQ(r.Admit(Job({ID('a')})), std::nullopt); },
       {ID('b')},
       {ID('a')},
       false},
      {"a keeper of ours that the job keeps too",
       [&](Reservations& r) { ASSERT_EQ(r.Admit(Job({ID('b')}, {ID('a')})), std::nullopt); },
       {ID('c')},
       {ID('a')},
       true},
      {"a completed job",
       [&](Reservations& r) {
         auto job = Job({ID('a')});
         ASSERT_EQ(r.Admit(job), std::nullopt);
         // A job that has ended no longer holds its keys, so the deletion of the same file goes
         // through.
         r.SetStatus(job.get(), kJobCompleted);
       },
       {ID('a')},
       {},
       true},
      {"a cancelled job",
       [&](Reservations& r) {
         auto job = Job({ID('a')});
         ASSERT_EQ(r.Admit(job), std::nullopt);
         r.SetStatus(job.get(), kJobCancelled);
       },
       {ID('a')},
       {},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reservations reservations;
    c.before(reservations);
    const std::vector<std::string> remove = MutationKeys(*server_, *catalog_, c.remove);
    const std::vector<std::string> keep = MutationKeys(*server_, *catalog_, c.keep);

    EXPECT_EQ(reservations.Reserve(remove, keep, nullptr), c.want_reserved);
    // Idle speaks of the direct deletion alone: after a refusal it is true although a job is still
    // queued.
    EXPECT_EQ(reservations.Idle(), !c.want_reserved);
    // Also called after a refused Reserve, where it must leave the state idle.
    reservations.Release();
    EXPECT_TRUE(reservations.Idle());
  }
}

TEST_F(ReservationsTest, ANewJobIsCheckedAgainstTheDeletionInProgressThenTheQueue) {
  struct Case {
    std::string name;
    std::vector<std::string> direct_remove, direct_keep;
    std::vector<std::shared_ptr<JobReservation>> queued;
    std::shared_ptr<JobReservation> job;
    // Empty when the job is admitted, otherwise the reason for the refusal.
    std::optional<std::string_view> want;
  };
  const std::vector<Case> cases = {
      {"free", {}, {}, {}, Job({ID('a')}, {ID('b')}), std::nullopt},
      {"keeps what the deletion removes",
       {ID('a')},
       {},
       {},
       Job({ID('b')}, {ID('a')}),
       kFileBeingModified},
      {"removes what the deletion keeps",
       {ID('b')},
       {ID('a')},
       {},
       Job({ID('a')}),
       kFileBeingModified},
      {"keeps what the deletion keeps",
       {ID('b')},
       {ID('a')},
       {},
       Job({ID('c')}, {ID('a')}),
       std::nullopt},
      {"keeps what a queued job removes",
       {},
       {},
       {Job({ID('a')})},
       Job({ID('b')}, {ID('a')}),
       kKeeperQueued},
      {"removes what a queued job keeps",
       {},
       {},
       {Job({ID('b')}, {ID('a')})},
       Job({ID('f')}),
       kFileReserved},
      {"the deletion in progress comes first",
       {ID('a')},
       {},
       {Job({ID('b')})},
       Job({ID('b')}, {ID('a')}),
       kFileBeingModified},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reservations reservations;
    for (const auto& queued : c.queued) ASSERT_EQ(reservations.Admit(queued), std::nullopt);
    // Cases without a direct deletion reserve two empty lists, which must succeed whatever is
    // queued.
    ASSERT_TRUE(reservations.Reserve(MutationKeys(*server_, *catalog_, c.direct_remove),
                                     MutationKeys(*server_, *catalog_, c.direct_keep), nullptr));

    // In the last case the job clashes twice: it keeps a, which the deletion removes, and removes
    // b, which the queued job removes. Getting kFileBeingModified shows that the deletion is
    // checked first.
    EXPECT_EQ(reservations.Admit(c.job), c.want);
  }
}

TEST_F(ReservationsTest, JobIdentitiesMatchOnlyTheFileAsItWasAccepted) {
  auto job = std::make_shared<JobReservation>();
  job->identities =
      RecordJobIdentities(*server_, *catalog_, std::vector<std::string>{ID('a'), ID('b'), ID('9')});
  ASSERT_EQ(job->identities.size(), 4u);  // a, both members of the live photo, and 9
  EXPECT_EQ(job->identities[ID('9')].key, "");
  EXPECT_EQ(job->identities[ID('c')].members, (std::vector<std::string>{ID('b'), ID('c')}));
  httpx::Request replay = fixtures::MakeRequest("POST", "/v1/delete-assets");
  replay.Context().Set(DeleteJobContext{job});
  // Reads catalog_ at the time of the call, so after Refresh the recorded identities are compared
  // with the new snapshot.
  auto matches = [&](char id) { return JobIdentityMatches(replay, *server_, *catalog_, ID(id)); };

  EXPECT_TRUE(matches('a'));
  EXPECT_TRUE(matches('c'));
  EXPECT_FALSE(matches('9'));  // recorded without a file status
  EXPECT_FALSE(matches('d'));  // never recorded
  EXPECT_TRUE(
      JobIdentityMatches(fixtures::MakeRequest("POST", "/x"), *server_, *catalog_, ID('9')));

  // The live photo gains a member: its files no longer match.
  writer_->AddAsset(
      "live", "image",
      {{ID('b'), "live.jpg"}, {ID('c'), "live.mov", "liveVideo"}, {ID('8'), "live.dng", "raw"}});
  Refresh();
  EXPECT_FALSE(matches('b'));
  // Another file at the same path: a new inode.
  const std::string a = photos_ + "/a.jpg";
  // Removed and created again, because writing over the file would keep its inode. The link
  // a-link.jpg still holds the old inode, so the new file cannot be given the same number.
  fs::remove(a);
  std::ofstream(a) << "x";
  // No Refresh comes before this: the snapshot is unchanged, and the mismatch comes from the file
  // on disk.
  EXPECT_FALSE(matches('a'));
}

}  // namespace
}  // namespace korvalin::serve
