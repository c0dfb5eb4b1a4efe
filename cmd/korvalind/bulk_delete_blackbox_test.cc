// Black-box tests of tidying in bulk: bulk deletion, duplicate-copy
// deletion and queued delete jobs, through the built daemon over HTTPS into a
// temporary home's Trash. A preloaded library holds the daemon inside a
// Trash move where a test needs a job to stay queued or a deletion to stay
// in progress.

#include <fstream>
#include <thread>

#include "cmd/korvalind/delete_testing.h"

namespace korvalin::cli::blackbox {
namespace {

// The per-file error the bulk endpoint gives for a well-formed id the catalog does not hold,
// whether it was never there or an earlier request already removed it. It is spliced into whole
// expected bodies, so it has to match byte for byte.
constexpr std::string_view kNotInCatalog = "不在目录库中";

// A job id of the accepted form, numbered.
std::string JobID(int n) {
  // Twelve hex digits and the terminator. JobID(1) is "0000000a-0000-4000-8000-000000000001", and
  // different numbers give different ids. The letters stay lower case because the daemon refuses
  // an upper-case id.
  char tail[13];
  std::snprintf(tail, sizeof tail, "%012x", n);
  return "0000000a-0000-4000-8000-" + std::string(tail);
}

// Whether the process has not exited (a zombie has).
bool Running(pid_t pid) {
  // In "123 (korvalind) S 1 ..." the state letter sits two characters after the closing
  // parenthesis. The last parenthesis is searched for because the process name itself may contain
  // spaces and parentheses. Once the process has been reaped the file is gone, the text is empty,
  // and the answer is false.
  std::string stat = ReadAll("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// Waits until nothing listens on `port` any more: the daemon took the signal.
bool ListenerClosed(int port) {
  // The kernel's socket tables print the port as four upper-case hex digits after the address, so
  // port 8443 is looked for as ":20FB".
  char suffix[8];
  std::snprintf(suffix, sizeof suffix, ":%04X", port);
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (std::chrono::steady_clock::now() < deadline) {
    bool listening = false;
    // Both tables are read on each pass, since a socket listening on an IPv6 address appears only
    // in the second. State 0A is a listening socket, so connections still open on the same port do
    // not count, and the heading line matches neither condition.
    for (const std::string table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
      for (const std::string& line : Lines(ReadAll(table))) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        listening = listening || (local.ends_with(suffix) && state == "0A");
      }
    }
    if (!listening) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// The ids as a compact JSON array in ascending order, which is the order in which bulk deletions
// and jobs report the files named by id. The vector is taken by value, so the caller's order is
// left alone.
std::string Sorted(std::vector<std::string> ids) {
  std::sort(ids.begin(), ids.end());
  return json(ids).dump();
}

// Adds the request bodies and job calls of bulk tidying to the shared fixture. Items are built
// from what the scan recorded, not from the file as it is now, so a test can change a file
// afterwards and send an identity that no longer fits.
class BulkDeleteBlackboxTest : public DeleteBlackboxTest {
 protected:
  json PairItem(const std::string& rel) {
    const Member& m = M(rel);
    return {{"fileId", m.file_id}, {"revision", m.revision}, {"sha256", m.sha256}, {"path", rel}};
  }
  // Nothing is checked here: the refusal tests use it to pair a file with itself or with a file of
  // other content.
  json Pair(const std::string& keep, const std::string& remove) {
    return {{"keep", PairItem(keep)}, {"remove", PairItem(remove)}};
  }

  CurlAnswer PostJob(const json& body) { return Post("/v1/delete-jobs", body.dump()); }
  CurlAnswer ReadJob(const std::string& id) { return Get(scheme_, port_, "/v1/delete-jobs/" + id); }
  // The answer to a cancellation may still say "queued", so a test that needs the outcome has to
  // follow with AwaitJob.
  CurlAnswer CancelJob(const std::string& id) {
    return Post("/v1/delete-jobs/" + id + "/cancel", "");
  }
  // Polls the job until it has finished; its result.
  json AwaitJob(const std::string& id) {
    // Any status other than "completed" or "cancelled" is polled again. An answer other than 200
    // ends the wait at once with a null value, and a missed deadline returns the last state seen;
    // both also record a test failure.
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    for (;;) {
      const CurlAnswer got = ReadJob(id);
      EXPECT_EQ(got.status, 200) << got.body;
      if (got.status != 200) return {};
      json result = json::parse(got.body);
      if (result["status"] == "completed" || result["status"] == "cancelled") return result;
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "job " << id << " never finished: " << got.body;
        return result;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  // The name a moved file is looked up by in the Trash: "copy/b.jpg" becomes "b.jpg". The folder
  // is lost, so files that one test expects to find there need different names.
  std::string Name(const std::string& rel) { return fs::path(rel).filename(); }
};

TEST_F(BulkDeleteBlackboxTest, BulkDeletionRemovesEveryMemberOnce) {
  // The image and the video share a folder and a stem, which makes them one live photo. The other
  // files are random bytes with their own seeds, so no two have equal content.
  tree_.Image("live/IMG_1.JPG", 3);
  tree_.Video("live/IMG_1.MOV");
  tree_.Write("b/one.jpg", RandomBytes(900, 1));
  tree_.Write("b/two.jpg", RandomBytes(900, 2));
  tree_.Write("b/hand.jpg", RandomBytes(900, 3));
  Scan();
  const Member still = M("live/IMG_1.JPG"), video = M("live/IMG_1.MOV"), one = M("b/one.jpg"),
               two = M("b/two.jpg"), hand = M("b/hand.jpg");
  Start(/*tls=*/true);
  WaitServing();

  // Refusals of the whole request: nothing is deleted.
  json too_many = {{"fileIDs", json::array()}};
  // One more than the limit of 2000. The same valid id is repeated, so the number of entries is
  // the only thing the expected error complains about.
  for (int i = 0; i < 2001; ++i) too_many["fileIDs"].push_back(one.file_id);
  std::string upper = two.file_id;
  // Only lower-case hex is accepted, so this spoils the id whatever its first digit was. It is
  // sent behind a valid id to show that one malformed entry refuses the whole request.
  upper[0] = 'A';
  const std::vector<std::pair<std::string, std::string>> refusals = {
      {"fileIDs", R"({"error":"请求体不是合法 JSON"})"},
      {R"({"fileIDs":"x"})", R"({"error":"请求体不是合法 JSON"})"},
      {R"({"fileIDs":[]})", R"({"error":"fileIDs 不能为空"})"},
      {too_many.dump(), R"({"error":"单批最多 2000 个 fileID"})"},
      {json{{"fileIDs", {one.file_id, upper}}}.dump(),
       R"({"error":"fileIDs 含非法 id（需 32 位小写十六进制）"})"},
  };
  for (const auto& [body, want] : refusals) {
    const CurlAnswer got = Post("/v1/delete-assets", body);
    EXPECT_EQ(got.status, 400) << body.substr(0, 40);
    EXPECT_EQ(got.body, want + "\n");
  }
  // This file was named by valid ids in two of the refused requests, so its presence shows that
  // checking ends before deleting begins.
  EXPECT_TRUE(fs::exists(one.path));

  // Both members of the live photo named, a file deleted by hand, an id no
  // catalog holds.
  const std::string still_bytes = ReadAll(still.path), one_bytes = ReadAll(one.path);
  fs::remove(hand.path);
  // Well formed, so it passes the check that refused the upper-case id and fails on its own
  // instead of failing the request.
  const std::string unknown(32, 'e');
  // The video comes before its still, with another file between them. Deleting either member takes
  // the whole live photo, so the second mention must add neither a repeated entry nor a failure.
  const CurlAnswer got = Post(
      "/v1/delete-assets",
      json{{"fileIDs", {video.file_id, one.file_id, still.file_id, hand.file_id, unknown}}}.dump());

  EXPECT_EQ(got.status, 200);
  // `removed` is 4: the two members of the live photo, the plain file, and the one already gone
  // from disk, which counts as deleted because its catalog entry is dropped. Keys are in
  // alphabetical order and `deleted` is sorted, not in request order.
  EXPECT_EQ(got.body, R"({"deleted":)" +
                          Sorted({still.file_id, video.file_id, one.file_id, hand.file_id}) +
                          R"(,"failed":[{"fileID":")" + unknown + R"(","error":")" +
                          std::string(kNotInCatalog) + R"("}],"note":")" +
                          std::string(kRemovedNote) + R"(","removed":4})" + "\n");
  ExpectTrashed(still, still_bytes, "live/IMG_1.JPG");
  ExpectTrashed(one, one_bytes, "b/one.jpg");
  EXPECT_TRUE(fs::exists(InTrash("IMG_1.MOV")));
  for (const Member* m : {&still, &video, &one, &hand}) EXPECT_FALSE(InCatalog(m->file_id));
  EXPECT_FALSE(InServedManifest(one.file_id));

  // Nothing failed: `failed` is null. Nothing left: `deleted` is empty.
  EXPECT_EQ(Post("/v1/delete-assets", json{{"fileIDs", {two.file_id}}}.dump()).body,
            R"({"deleted":[")" + two.file_id + R"("],"failed":null,"note":")" +
                std::string(kRemovedNote) + R"(","removed":1})" + "\n");
  EXPECT_EQ(Post("/v1/delete-assets", json{{"fileIDs", {two.file_id}}}.dump()).body,
            R"({"deleted":[],"failed":[{"fileID":")" + two.file_id + R"(","error":")" +
                std::string(kNotInCatalog) + R"("}],"note":")" + std::string(kRemovedNote) +
                R"(","removed":0})" + "\n");
}

TEST_F(BulkDeleteBlackboxTest, DuplicateCopiesGoWhileTheKeeperStays) {
  // The letter seeds the bytes, so keep/a.jpg equals copy/a.jpg but differs from copy/b.jpg. The
  // mismatched pair below relies on that difference.
  for (const std::string name : {"a", "b", "c", "d"}) {
    const std::string bytes = RandomBytes(2000, name[0]);
    tree_.Write("keep/" + name + ".jpg", bytes);
    tree_.Write("copy/" + name + ".jpg", bytes);
  }
  tree_.Write("keep/linked.jpg", RandomBytes(2000, 9));
  // Both names lead to one inode, so their digests agree although there is no second copy. The
  // link has to exist before the scan for both names to get entries.
  fs::create_hard_link(tree_.Path("keep/linked.jpg"), tree_.Path("copy/linked.jpg"));
  tree_.Image("live/IMG_2.JPG", 7);
  tree_.Video("live/IMG_2.MOV");
  // The same bytes as the live photo's still, but under a stem with no video beside it, so this
  // file stands alone and may be removed.
  tree_.Write("copy/IMG_2-copy.JPG", tree_.Read("live/IMG_2.JPG"));
  Scan();
  ASSERT_EQ(members_.count("copy/linked.jpg"), 1u) << "the scan merged the hard links";
  Start(/*tls=*/true);
  WaitServing();

  // Refusals of the whole request, before anything is looked at.
  json both = Pair("live/IMG_2.JPG", "copy/IMG_2-copy.JPG");
  // A keeper may not name both a live video and an additional still. The video id on the side to
  // be removed, set further down, is refused as well.
  both["keep"]["liveVideoFileId"] = M("live/IMG_2.MOV").file_id;
  both["keep"]["additionalStill"] = PairItem("keep/a.jpg");
  json live_copy = Pair("keep/a.jpg", "copy/a.jpg");
  live_copy["remove"]["liveVideoFileId"] = M("live/IMG_2.MOV").file_id;
  json other_content = Pair("keep/a.jpg", "copy/b.jpg");
  json bad_id = Pair("keep/a.jpg", "copy/a.jpg");
  bad_id["remove"]["fileId"] = "x";
  const std::vector<std::pair<std::string, std::string>> single_refusals = {
      {"{", "invalid body"},
      {bad_id.dump(), "invalid item"},
      {other_content.dump(), "invalid pair"},
      {Pair("keep/a.jpg", "keep/a.jpg").dump(), "invalid pair"},
      {both.dump(), "invalid additional still"},
      {live_copy.dump(), "invalid live keeper"},
  };
  for (const auto& [body, want] : single_refusals) {
    const CurlAnswer got = Post("/v1/delete-duplicate-copy", body);
    EXPECT_EQ(got.status, 400) << want;
    EXPECT_EQ(got.body, want + "\n");
  }
  // Each of these pairs is acceptable alone; the fault shows only across the batch. In the last
  // one a.jpg is the keeper of one pair and the copy of the other, so carrying out both would
  // delete both files.
  const std::vector<std::pair<json, std::string>> batch_refusals = {
      {json{{"pairs", json::array()}}, "invalid batch"},
      {json{{"pairs", {Pair("keep/a.jpg", "copy/a.jpg"), Pair("keep/a.jpg", "copy/a.jpg")}}},
       "duplicate remove"},
      {json{{"pairs", {Pair("keep/a.jpg", "copy/a.jpg"), Pair("copy/a.jpg", "keep/a.jpg")}}},
       "keeper selected for deletion"},
  };
  for (const auto& [body, want] : batch_refusals) {
    const CurlAnswer got = Post("/v1/delete-duplicate-copies", body.dump());
    EXPECT_EQ(got.status, 400) << want;
    EXPECT_EQ(got.body, want + "\n");
  }
  EXPECT_TRUE(fs::exists(M("copy/a.jpg").path));

  // One pair, with the digest sent in upper case and padded.
  json pair = Pair("keep/a.jpg", "copy/a.jpg");
  // Only the keeper's digest is respelled and the copy's stays as recorded, so the pair is
  // accepted only if case and surrounding space are dropped before the two are compared.
  std::string upper = M("keep/a.jpg").sha256;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  pair["keep"]["sha256"] = " " + upper;
  const std::string copy_bytes = tree_.Read("copy/a.jpg");
  const CurlAnswer one = Post("/v1/delete-duplicate-copy", pair.dump());
  EXPECT_EQ(one.status, 200);
  EXPECT_EQ(one.body, R"({"deleted":[")" + M("copy/a.jpg").file_id +
                          R"("],"failed":[]})"
                          "\n");
  ExpectTrashed(M("copy/a.jpg"), copy_bytes, "copy/a.jpg");
  EXPECT_EQ(tree_.Read("keep/a.jpg"), copy_bytes);
  EXPECT_TRUE(InCatalog(M("keep/a.jpg").file_id));
  EXPECT_FALSE(InCatalog(M("copy/a.jpg").file_id));

  // Two names of one file are no duplicates of each other.
  const CurlAnswer linked =
      Post("/v1/delete-duplicate-copy", Pair("keep/linked.jpg", "copy/linked.jpg").dump());
  EXPECT_EQ(linked.status, 409);
  EXPECT_EQ(linked.body, R"({"error":"duplicate verification failed"})"
                         "\n");
  EXPECT_TRUE(fs::exists(M("copy/linked.jpg").path));
  EXPECT_TRUE(InCatalog(M("copy/linked.jpg").file_id));

  // A live photo's still keeps its video; the copy goes.
  json live = Pair("live/IMG_2.JPG", "copy/IMG_2-copy.JPG");
  live["keep"]["liveVideoFileId"] = M("live/IMG_2.MOV").file_id;
  // A copy that is a live photo's still cannot go: the video would be lost.
  const CurlAnswer still_as_copy =
      Post("/v1/delete-duplicate-copy", Pair("copy/IMG_2-copy.JPG", "live/IMG_2.JPG").dump());
  EXPECT_EQ(still_as_copy.status, 409);
  EXPECT_EQ(still_as_copy.body, R"({"error":"duplicate verification failed"})"
                                "\n");
  // The batch: a copy touched after the phone read it fails, the rest go.
  tree_.SetMtime("copy/c.jpg", 1500000000);
  // The stale pair is second of four, so the deletions after it show that a failure does not end
  // the batch. Here `deleted` follows the order of the request, unlike the sorted list of a bulk
  // deletion.
  const CurlAnswer batch =
      Post("/v1/delete-duplicate-copies",
           json{{"pairs",
                 {Pair("keep/b.jpg", "copy/b.jpg"), Pair("keep/c.jpg", "copy/c.jpg"), live,
                  Pair("keep/d.jpg", "copy/d.jpg")}}}
               .dump());
  EXPECT_EQ(batch.status, 200);
  EXPECT_EQ(batch.body, R"({"deleted":[")" + M("copy/b.jpg").file_id + R"(",")" +
                            M("copy/IMG_2-copy.JPG").file_id + R"(",")" + M("copy/d.jpg").file_id +
                            R"("],"failed":[{"fileID":")" + M("copy/c.jpg").file_id +
                            R"(","error":"duplicate verification failed"}]})"
                            "\n");
  for (const std::string rel : {"keep/b.jpg", "keep/c.jpg", "copy/c.jpg", "keep/d.jpg",
                                "live/IMG_2.JPG", "live/IMG_2.MOV"}) {
    EXPECT_TRUE(fs::exists(M(rel).path)) << rel;
    EXPECT_TRUE(InCatalog(M(rel).file_id)) << rel;
  }
  for (const std::string rel : {"copy/b.jpg", "copy/d.jpg", "copy/IMG_2-copy.JPG"}) {
    EXPECT_TRUE(fs::exists(InTrash(Name(rel)))) << rel;
    EXPECT_FALSE(InCatalog(M(rel).file_id)) << rel;
  }
}

TEST_F(BulkDeleteBlackboxTest, AJobIsFollowedToCompletion) {
  tree_.Write("j/1.jpg", RandomBytes(800, 1));
  tree_.Write("j/2.jpg", RandomBytes(800, 2));
  // Random bytes are enough for these two: the pairing goes by name, and the job below removes
  // both although it names only the video.
  tree_.Write("j/IMG_3.JPG", RandomBytes(800, 3));
  tree_.Write("j/IMG_3.MOV", RandomBytes(800, 4));
  const std::string dup = RandomBytes(800, 5);
  tree_.Write("j/keep.jpg", dup);
  tree_.Write("j/copy.jpg", dup);
  Scan();
  const Member f1 = M("j/1.jpg"), f2 = M("j/2.jpg"), still = M("j/IMG_3.JPG"),
               video = M("j/IMG_3.MOV"), keep = M("j/keep.jpg"), copy = M("j/copy.jpg");
  Start(/*tls=*/true);
  WaitServing();

  // Refusals: nothing is queued.
  json pair = Pair("j/keep.jpg", "j/copy.jpg");
  json bad_pair = pair;
  // Still 64 hex digits, so the refusal comes from the digests differing and not from their form.
  bad_pair["remove"]["sha256"] = std::string(64, '0');
  json too_many = {{"id", JobID(9)}, {"fileIDs", json::array()}};
  for (int i = 0; i < 2001; ++i) too_many["fileIDs"].push_back(f1.file_id);
  struct Refusal {
    std::string name;
    json body;
    int status;
    std::string want;
  };
  // The status tells the kinds of refusal apart: 400 for a malformed request, 422 for a file the
  // catalog lacks, 409 for a conflict. An unknown id refuses the whole job here, while a bulk
  // deletion only reports it under `failed`.
  const std::vector<Refusal> refusals = {
      {"id not of the form", {{"id", "job-1"}, {"fileIDs", {f1.file_id}}}, 400, "invalid job"},
      {"upper-case id",
       {{"id", "0000000A-0000-4000-8000-000000000001"}, {"fileIDs", {f1.file_id}}},
       400,
       "invalid job"},
      {"no targets", {{"id", JobID(9)}, {"fileIDs", json::array()}}, 400, "invalid job"},
      {"2001 targets", too_many, 400, "invalid job"},
      {"a file twice",
       {{"id", JobID(9)}, {"fileIDs", {f1.file_id, f1.file_id}}},
       400,
       "invalid file"},
      {"digests differ", {{"id", JobID(9)}, {"pairs", {bad_pair}}}, 400, "invalid pair"},
      {"unknown file",
       {{"id", JobID(9)}, {"fileIDs", {std::string(32, 'e')}}},
       422,
       "file unavailable"},
      {"keeper deleted too",
       {{"id", JobID(9)}, {"fileIDs", {keep.file_id}}, {"pairs", {pair}}},
       409,
       "keeper selected for deletion"},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.name);
    const CurlAnswer got = PostJob(r.body);
    EXPECT_EQ(got.status, r.status);
    EXPECT_EQ(got.body, r.want + "\n");
  }
  // The well-formed refusals used this id, so a 404 shows that none of them left a job behind.
  EXPECT_EQ(ReadJob(JobID(9)).status, 404);

  const json job = {
      {"id", JobID(1)}, {"fileIDs", {f1.file_id, f2.file_id, video.file_id}}, {"pairs", {pair}}};
  const CurlAnswer accepted = PostJob(job);
  EXPECT_EQ(accepted.status, 202);
  // The acceptance reports zero targets because nothing has been worked out yet; the finished job
  // reports four.
  EXPECT_EQ(accepted.body, R"({"id":")" + JobID(1) +
                               R"(","status":"queued","deleted":[],"failed":[],)"
                               R"("progress":{"targets":0,"processed":0,"deleted":0,"failed":0}})"
                               "\n");

  const json result = AwaitJob(JobID(1));

  const json deleted_ids =
      json::parse(Sorted({f1.file_id, f2.file_id, still.file_id, video.file_id}));
  json want_deleted = deleted_ids;
  // The copy from the pair follows the sorted ids of the named files and is not sorted in among
  // them.
  want_deleted.push_back(copy.file_id);
  // Targets count what was asked for: three file ids and one pair make 4. Processed and deleted
  // count files, and the video brings its still along, which makes 5.
  EXPECT_EQ(result.dump(),
            json({{"deleted", want_deleted},
                  {"failed", json::array()},
                  {"id", JobID(1)},
                  {"progress", {{"deleted", 5}, {"failed", 0}, {"processed", 5}, {"targets", 4}}},
                  {"status", "completed"}})
                .dump());
  for (const Member* m : {&f1, &f2, &still, &video, &copy}) {
    EXPECT_FALSE(fs::exists(m->path)) << m->path;
    EXPECT_FALSE(InCatalog(m->file_id));
  }
  EXPECT_TRUE(fs::exists(keep.path));
  EXPECT_TRUE(InCatalog(keep.file_id));

  // The same request again, however it is spelled: the job's result. The
  // same id with another request: refused.
  const std::string respelled = "{ \"pairs\" : " + json{pair}.dump() + R"(, "fileIDs": )" +
                                job["fileIDs"].dump() + R"(, "unknown": 1, "id": ")" + JobID(1) +
                                "\" }";
  // The answer is 200 and not 202, since nothing new is queued. The named files are gone by now,
  // so a client can repeat a request whose answer it lost and still learn the result.
  const CurlAnswer again = Post("/v1/delete-jobs", respelled);
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(json::parse(again.body), result);
  // The file no longer exists either, yet the answer is about the id, so a known id is settled
  // before the files are looked up.
  const CurlAnswer reused = PostJob({{"id", JobID(1)}, {"fileIDs", {f1.file_id}}});
  EXPECT_EQ(reused.status, 409);
  EXPECT_EQ(reused.body, "job id reused\n");

  // The list: summaries of this caller's jobs.
  const json list = json::parse(Get(scheme_, port_, "/v1/delete-jobs").body);
  ASSERT_EQ(list["jobs"].size(), 1u) << list;
  const json summary = list["jobs"][0];
  EXPECT_EQ(summary["id"], JobID(1));
  EXPECT_EQ(summary["status"], "completed");
  EXPECT_EQ(summary["targets"], 4);
  // A summary gives counts where the job itself gives lists of ids.
  EXPECT_EQ(summary["deleted"], 5);
  EXPECT_EQ(summary["failed"], 0);
  EXPECT_EQ(summary["owner"], "phone");
  EXPECT_FALSE(summary.contains("libraryID"));
  EXPECT_GE(summary["finishedAt"].get<int64_t>(), summary["createdAt"].get<int64_t>());
  EXPECT_EQ(Get(scheme_, port_, "/v1/delete-jobs?state=active").body, R"({"jobs":[]})"
                                                                      "\n");

  // The administrator console lists the same job.
  const std::string shell = ReadAll(tree_.Data() + "/admin-shell");
  base::ProcessOptions console;
  console.argv = {"curl",
                  "-sS",
                  "-k",
                  "-H",
                  "X-Korvalin-Shell: " + shell.substr(0, shell.find('\n')),
                  "https://127.0.0.1:" + std::to_string(port_) + "/admin/api/delete-jobs"};
  auto listed = base::RunProcess(console);
  ASSERT_TRUE(listed.has_value() && listed->Ok());
  const json console_jobs = json::parse(listed->out);
  ASSERT_EQ(console_jobs["jobs"].size(), 1u) << listed->out;
  EXPECT_EQ(console_jobs["jobs"][0]["id"], JobID(1));
  EXPECT_EQ(console_jobs["jobs"][0]["deleted"], 5);

  // Cancelling a finished job changes nothing; unknown and malformed ids are
  // not found.
  const CurlAnswer late = CancelJob(JobID(1));
  EXPECT_EQ(late.status, 200);
  EXPECT_EQ(json::parse(late.body), result);
  EXPECT_EQ(CancelJob(JobID(2)).body, "404 page not found\n");
  EXPECT_EQ(CancelJob("not-a-job").body, "404 page not found\n");
  EXPECT_EQ(ReadJob("not-a-job").body, "404 page not found\n");
}

TEST_F(BulkDeleteBlackboxTest, QueuedJobsCanBeCancelledAndSkipChangedFiles) {
  tree_.Write("s/hold.jpg", RandomBytes(500, 1));
  tree_.Write("q/x.jpg", RandomBytes(500, 2));
  tree_.Write("q/y.jpg", RandomBytes(500, 3));
  Scan();
  const Member hold = M("s/hold.jpg"), x = M("q/x.jpg"), y = M("q/y.jpg");
  // The first job is held inside its move to the Trash.
  Stall stall("hold.jpg.trashinfo");
  Start(/*tls=*/true, stall.Env());
  WaitServing();

  ASSERT_EQ(PostJob({{"id", JobID(1)}, {"fileIDs", {hold.file_id}}}).status, 202);
  // Jobs run one after another. Once the first is known to be inside its move, the next two are
  // certain to stay queued until Release.
  stall.AwaitReached();
  ASSERT_EQ(PostJob({{"id", JobID(2)}, {"fileIDs", {x.file_id}}}).status, 202);
  ASSERT_EQ(PostJob({{"id", JobID(3)}, {"fileIDs", {y.file_id}}}).status, 202);
  // Job 3 reserved this file when it was accepted, although it has not started.
  const CurlAnswer taken = PostJob({{"id", JobID(4)}, {"fileIDs", {y.file_id}}});
  EXPECT_EQ(taken.status, 409);
  EXPECT_EQ(taken.body, "file already reserved\n");

  // Cancelling a queued job only marks it. It still says "queued" and still counts among the three
  // active jobs, and becomes "cancelled" once the held job lets the queue move on.
  const CurlAnswer cancel = CancelJob(JobID(2));
  EXPECT_EQ(cancel.status, 200);
  EXPECT_EQ(json::parse(cancel.body)["status"], "queued");
  const json active = json::parse(Get(scheme_, port_, "/v1/delete-jobs?state=active").body);
  ASSERT_EQ(active["jobs"].size(), 3u) << active;
  EXPECT_EQ(active["jobs"][0]["status"], "queued");
  // y changes after its job was accepted.
  tree_.SetMtime("q/y.jpg", 1500000000);
  stall.Release();

  EXPECT_EQ(AwaitJob(JobID(1))["deleted"], json({hold.file_id}));
  const json cancelled = AwaitJob(JobID(2));
  EXPECT_EQ(cancelled["status"], "cancelled");
  EXPECT_EQ(cancelled["failed"],
            json::parse(R"([{"fileID":")" + x.file_id + R"(","error":"cancelled"}])"));
  // "completed" means that the job ran to its end, not that it deleted anything: its only file is
  // listed under `failed`.
  const json changed = AwaitJob(JobID(3));
  EXPECT_EQ(changed["status"], "completed");
  EXPECT_EQ(changed["deleted"], json::array());
  EXPECT_EQ(changed["failed"],
            json::parse(R"([{"fileID":")" + y.file_id + R"(","error":"file or asset changed"}])"));
  EXPECT_FALSE(fs::exists(hold.path));
  EXPECT_TRUE(fs::exists(x.path) && InCatalog(x.file_id));
  EXPECT_TRUE(fs::exists(y.path) && InCatalog(y.file_id));
}

TEST_F(BulkDeleteBlackboxTest, DirectDeletionsAndJobsRefuseEachOther) {
  tree_.Write("r/hold.jpg", RandomBytes(500, 1));
  tree_.Write("r/b.jpg", RandomBytes(500, 2));
  Scan();
  const Member hold = M("r/hold.jpg"), b = M("r/b.jpg");
  Stall stall("hold.jpg.trashinfo");
  Start(/*tls=*/true, stall.Env());
  WaitServing();

  // A verified deletion of two items, held inside the move of the first.
  const std::string body_file = tree_.Base() + "/request.json";
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before curl opens it.
  std::ofstream(body_file) << json{{"items", {Item(hold), Item(b)}}}.dump();
  // Sent from a separate process because the answer arrives only after Release, and a call made
  // here would block the test before it could post the jobs.
  Child direct({"/usr/bin/curl", "-sS", "-k", "-X", "POST", "-H",
                "Authorization: Bearer " + std::string(kToken), "--data-binary", "@" + body_file,
                "https://127.0.0.1:" + std::to_string(port_) + "/v1/delete-verified-assets"},
               MinimalEnv());
  stall.AwaitReached();

  // The file being deleted cannot be queued; the next one can, and then
  // only once.
  const CurlAnswer busy = PostJob({{"id", JobID(1)}, {"fileIDs", {hold.file_id}}});
  EXPECT_EQ(busy.status, 409);
  EXPECT_EQ(busy.body, "file being modified\n");
  ASSERT_EQ(PostJob({{"id", JobID(2)}, {"fileIDs", {b.file_id}}}).status, 202);
  const CurlAnswer twice = PostJob({{"id", JobID(3)}, {"fileIDs", {b.file_id}}});
  EXPECT_EQ(twice.status, 409);
  EXPECT_EQ(twice.body, "file already reserved\n");
  stall.Release();

  // The direct deletion reaches b only after the job reserved it.
  direct.Wait();
  EXPECT_EQ(direct.Out(), R"({"deleted":[")" + hold.file_id + R"("],"failed":[{"fileID":")" +
                              b.file_id +
                              R"(","error":"file reserved by delete job"}]})"
                              "\n");
  const json job = AwaitJob(JobID(2));
  EXPECT_EQ(job["deleted"], json({b.file_id}));
  EXPECT_FALSE(fs::exists(b.path));
  EXPECT_TRUE(fs::exists(InTrash("b.jpg")));
}

TEST_F(BulkDeleteBlackboxTest, SigtermWaitsForEveryAcceptedJob) {
  tree_.Write("t/hold.jpg", RandomBytes(500, 1));
  for (int i = 0; i < 20; ++i) tree_.Write("t/q" + std::to_string(i) + ".jpg", RandomBytes(500, i));
  Scan();
  std::vector<std::string> queued;
  for (int i = 0; i < 20; ++i) queued.push_back(M("t/q" + std::to_string(i) + ".jpg").file_id);
  Stall stall("hold.jpg.trashinfo");
  Start(/*tls=*/true, stall.Env());
  WaitServing();
  ASSERT_EQ(PostJob({{"id", JobID(1)}, {"fileIDs", {M("t/hold.jpg").file_id}}}).status, 202);
  stall.AwaitReached();
  ASSERT_EQ(PostJob({{"id", JobID(2)}, {"fileIDs", queued}}).status, 202);

  daemon_->Signal(SIGTERM);
  // Still waiting for the held job and the one behind it.
  ASSERT_TRUE(ListenerClosed(port_));
  EXPECT_TRUE(Running(daemon_->Pid()));
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(fs::exists(M("t/q" + std::to_string(i) + ".jpg").path));
  stall.Release();

  // Exit status 0 shows an orderly end after both jobs, including the one that had not started
  // when the signal came.
  EXPECT_EQ(daemon_->Wait(), 0) << daemon_->Err();
  EXPECT_FALSE(fs::exists(M("t/hold.jpg").path));
  for (int i = 0; i < 20; ++i) {
    const std::string rel = "t/q" + std::to_string(i) + ".jpg";
    EXPECT_FALSE(fs::exists(M(rel).path)) << rel;
    EXPECT_TRUE(fs::exists(InTrash(Name(rel)))) << rel;
  }
  // The catalog closed only after the last job pruned its files.
  CatalogReader catalog(tree_.StatePath());
  EXPECT_EQ(catalog.Value("SELECT COUNT(*) FROM files"), "0");
}

TEST_F(BulkDeleteBlackboxTest, KillDuringALargeJobLeavesEveryFileInPlaceOrInTheTrash) {
  // The most files a single job accepts, which gives the kill a wide window.
  constexpr int kFiles = 2000;
  for (int i = 0; i < kFiles; ++i) {
    tree_.Write("big/f" + std::to_string(i) + ".jpg", RandomBytes(2048, 100 + i));
  }
  Scan();
  std::vector<Member> targets;
  json ids = json::array();
  for (int i = 0; i < kFiles; ++i) {
    targets.push_back(M("big/f" + std::to_string(i) + ".jpg"));  // nothing to percent-encode
    ids.push_back(targets.back().file_id);
  }
  Start(/*tls=*/true);
  WaitServing();
  ASSERT_EQ(PostJob({{"id", JobID(1)}, {"fileIDs", ids}}).status, 202);

  // Killed once a good part of the files reached the Trash.
  auto moved = [&] {
    std::error_code ec;
    auto it = fs::directory_iterator(Trash() + "/files", ec);
    return ec ? 0 : std::distance(it, fs::directory_iterator());
  };
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  // A quarter is 500 files, which leaves about 1500 to go when the kill arrives. The pause between
  // looks is short so that the job cannot finish unnoticed.
  while (moved() < kFiles / 4) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << daemon_->Err();
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  daemon_->Signal(SIGKILL);
  // The process has to be gone before the files are looked at, or a move still under way could
  // change the picture between two checks.
  daemon_->Reap();

  int in_place = 0, trashed = 0;
  // A file must be in exactly one of the two places: a file still at its path may have no Trash
  // entry, and one missing from its path must have one.
  for (const Member& m : targets) {
    const std::string name = fs::path(m.path).filename();
    if (fs::exists(m.path)) {
      ++in_place;
      EXPECT_FALSE(fs::exists(InTrash(name))) << name;
      continue;
    }
    ++trashed;
    ASSERT_TRUE(fs::exists(InTrash(name))) << name << " is neither at its path nor in the Trash";
    // The line breaks on both sides make this match the whole Path line, so a record cut short by
    // the kill would not pass.
    EXPECT_NE(ReadAll(InfoOf(name)).find("\nPath=" + EncodedPhotos() + "/big/" + name + "\n"),
              std::string::npos)
        << name;
  }
  // Both counts must be above zero; otherwise the kill came before or after the moves and the loop
  // proved nothing about an interrupted job.
  EXPECT_GT(trashed, 0);
  EXPECT_GT(in_place, 0) << "the job ended before the kill";
  // The catalog is pruned only after the moves: every row is still there.
  CatalogReader catalog(tree_.StatePath());
  // All 2000 rows remain although at least 500 files have already moved, so after such a kill the
  // catalog may list files that are now in the Trash.
  EXPECT_EQ(catalog.Value("SELECT COUNT(*) FROM files"), std::to_string(kFiles));
}

}  // namespace
}  // namespace korvalin::cli::blackbox
