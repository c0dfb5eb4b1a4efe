#include "internal/pipeline/writer.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/state/store.h"
#include "internal/state/store_test_support.h"
#include "testing/temp_dir.h"

namespace korvalin::pipeline {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A real catalog and a writer whose units and first work log what happens
// to them, in order.
class GroupWriterTest : public ::testing::Test {
 protected:
  void SetUp() override { store_ = state::fixtures::Must(state::Store::Open(path_)); }

  static WriteUnit Unit(const std::string& key, const std::string& file_id) {
    WriteUnit unit;
    BuiltAsset built;
    built.asset.key = key;
    built.record = state::fixtures::Asset(key, {state::fixtures::Member(file_id)});
    unit.built.push_back(std::move(built));
    return unit;
  }

  GroupWriter::Done LogDone() {
    return [this](WriteUnit& unit, size_t written, const std::optional<base::Error>& failure) {
      Log(fmt::format("{}: {} written, {}", unit.built.front().record.key, written,
                      failure ? failure->Message() : "ok"));
    };
  }

  void Log(std::string line) {
    std::lock_guard lock(mu_);
    log_.push_back(std::move(line));
  }

  std::vector<std::string> Logged() {
    std::lock_guard lock(mu_);
    return log_;
  }

  fixtures::ScopedTempDir dir_;
  std::string path_ = dir_.File("state.db");
  std::unique_ptr<state::Store> store_;
  std::mutex mu_;
  std::vector<std::string> log_;  // guarded by mu_
};

// The file records a run saves first keep the generations before every
// asset's, however early the assets were put.
TEST_F(GroupWriterTest, UnitsPutWhileTheFirstWorkRunsAreWrittenAfterIt) {
  std::condition_variable cv;
  bool both_put = false;  // guarded by mu_
  {
    WideWrites wide(*store_, path_);
    GroupWriter writer(*store_, wide, LogDone(), [&]() -> base::Result<void> {
      {
        std::unique_lock lock(mu_);
        cv.wait_for(lock, std::chrono::seconds(30), [&] { return both_put; });
      }
      state::Store::WriteGroup group = TRY(store_->BeginWriteGroup());
      TRY(group.SaveRecord(
          {.file_id = "f0", .path = "/r.png", .size = 1, .mod_time = 2, .content_hash = ""}));
      TRY(group.Commit());
      Log("records saved");
      return {};
    });
    writer.Put(Unit("/a.jpg", "f1"));
    writer.Put(Unit("/b.jpg", "f2"));
    {
      std::lock_guard lock(mu_);
      both_put = true;
    }
    cv.notify_all();
    writer.Drain();
    EXPECT_EQ(writer.BeforeFailure(), std::nullopt);
  }

  EXPECT_THAT(Logged(),
              ElementsAre("records saved", "/a.jpg: 1 written, ok", "/b.jpg: 1 written, ok"));
  state::fixtures::RawDb raw(path_);
  EXPECT_THAT(raw.Rows("SELECT file_id, generation FROM content_dirty ORDER BY file_id"),
              ElementsAre("f0|1", "f1|2", "f2|3"));
}

// Records that could not be saved (a cancelled run, a full disk) leave the
// assets unwritten: each unit is told the records' error, and so is a run
// that put none.
TEST_F(GroupWriterTest, AFailedFirstWorkFailsEveryUnitAndWritesNone) {
  const base::Error failed = base::Error::New("records failed");
  for (int units : {0, 2}) {
    SCOPED_TRACE(units);
    {
      std::lock_guard lock(mu_);
      log_.clear();
    }
    WideWrites wide(*store_, path_);
    GroupWriter writer(*store_, wide, LogDone(),
                       [&]() -> base::Result<void> { return std::unexpected(failed); });
    for (int i = 0; i < units; ++i) writer.Put(Unit(fmt::format("/{}.jpg", i), "f"));
    writer.Drain();

    const std::optional<base::Error> got = writer.BeforeFailure();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->Message(), "records failed");
    if (units == 0) {
      EXPECT_THAT(Logged(), IsEmpty());
    } else {
      EXPECT_THAT(Logged(), ElementsAre("/0.jpg: 0 written, records failed",
                                        "/1.jpg: 0 written, records failed"));
    }
    EXPECT_THAT(state::fixtures::Must(store_->ReadAssets()), IsEmpty());
  }
}

// A unit whose second asset the catalog refuses, between units written
// whole, in one group: its first asset is written and it is told the
// refusal; its neighbours, before and after, are written as if alone.
TEST_F(GroupWriterTest, ARefusedAssetStopsItsUnitAlone) {
  {
    state::fixtures::RawDb raw(path_);
    raw.Exec(
        "CREATE TRIGGER refuse_member BEFORE INSERT ON members WHEN NEW.file_id = 'refused' "
        "BEGIN SELECT RAISE(ABORT, 'member refused'); END;");
  }
  WriteUnit refused = Unit("/m1.jpg", "m1");
  refused.built.push_back(Unit("/m2.jpg", "refused").built.front());
  refused.built.push_back(Unit("/m3.jpg", "m3").built.front());
  {
    WideWrites wide(*store_, path_);
    GroupWriter writer(*store_, wide, LogDone());
    writer.Put(Unit("/a.jpg", "f1"));
    writer.Put(std::move(refused));
    writer.Put(Unit("/b.jpg", "f2"));
    writer.Finish();
  }

  EXPECT_THAT(Logged(), ElementsAre("/a.jpg: 1 written, ok", "/m1.jpg: 1 written, member refused",
                                    "/b.jpg: 1 written, ok"));
  state::fixtures::RawDb raw(path_);
  EXPECT_THAT(raw.Rows("SELECT asset_key FROM assets ORDER BY asset_key"),
              ElementsAre("/a.jpg", "/b.jpg", "/m1.jpg"));
  EXPECT_THAT(raw.Rows("SELECT file_id, generation FROM content_dirty ORDER BY file_id"),
              ElementsAre("f1|1", "f2|3", "m1|2"));
}

// The backlog wait returns once the writer has told enough units, so tasks
// that ran ahead go on as soon as the writer catches up.
TEST_F(GroupWriterTest, BacklogWaitEndsWhenTheWriterCatchesUp) {
  std::condition_variable cv;
  bool release = false;  // guarded by mu_
  WideWrites wide(*store_, path_);
  GroupWriter writer(*store_, wide, LogDone(), [&]() -> base::Result<void> {
    std::unique_lock lock(mu_);
    cv.wait_for(lock, std::chrono::seconds(30), [&] { return release; });
    return {};
  });
  for (int i = 0; i < 3; ++i) writer.Put(Unit(fmt::format("/{}.jpg", i), fmt::format("f{}", i)));
  {
    std::lock_guard lock(mu_);
    release = true;
  }
  cv.notify_all();
  writer.WaitBacklog(0);

  EXPECT_EQ(Logged().size(), 3u);
  EXPECT_EQ(state::fixtures::Must(store_->ReadAssets()).size(), 3u);
}

}  // namespace
}  // namespace korvalin::pipeline
