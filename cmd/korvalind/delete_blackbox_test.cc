// Black-box tests of verification and deletion: the built daemon over a
// scanned photo tree, with a home directory of its own whose Trash receives
// what phones delete.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cmd/korvalind/delete_testing.h"
#include "testing/mount_namespace.h"

namespace korvalin::cli::blackbox {
namespace {

// Drives the running daemon over HTTP and compares its replies, mostly byte for byte, then looks
// at the disk, the Trash and the catalog to see that they agree with what was answered. The order
// is fixed: files are written to tree_, Scan puts them in the catalog, M takes their recorded
// path, id, revision and digest, and then Start and WaitServing come before the first request.
// Files changed after the scan make the disk differ from the catalog, which is how stale, missing
// and failed items are produced. The last test kills the daemon in the middle of its work instead
// of waiting for its reply.
TEST_F(DeleteBlackboxTest, VerificationAnswersVerifiedMissingAndStale) {
  // The five files share one length and differ only by seed, so size alone can never tell two of
  // them apart. The 4000 comes back as the first part of the revision expected below,
  // "4000-1500000000-".
  tree_.Write("a/same.jpg", RandomBytes(4000, 1));
  tree_.Write("a/touched.jpg", RandomBytes(4000, 2));
  tree_.Write("a/rewritten.jpg", RandomBytes(4000, 3));
  tree_.Write("a/gone.jpg", RandomBytes(4000, 4));
  tree_.Write("a/dir.jpg", RandomBytes(4000, 5));
  Scan();
  // Taken before the files are touched, so the revisions and digests sent later describe the
  // scanned bytes and not what is on disk by then.
  const Member same = M("a/same.jpg"), touched = M("a/touched.jpg"),
               rewritten = M("a/rewritten.jpg"), gone = M("a/gone.jpg"), dir = M("a/dir.jpg");
  Start();
  WaitServing();
  // A new modification second; the same length and second with other bytes;
  // a file deleted by hand; a directory in place of the file.
  tree_.SetMtime("a/touched.jpg", 1500000000);
  struct stat st {};
  // The modification second has to be read before the rewrite, which would replace it. Putting it
  // back leaves the revision unchanged, so only the digest can reveal the new content. Without
  // that step the answer would be the one for a changed revision, and the digest comparison would
  // go untested.
  ASSERT_EQ(::stat(rewritten.path.c_str(), &st), 0);
  tree_.Write("a/rewritten.jpg", RandomBytes(4000, 33));
  tree_.SetMtime("a/rewritten.jpg", st.st_mtim.tv_sec);
  fs::remove(gone.path);
  // The file has to go first, since create_directory fails while a regular file holds the name.
  fs::remove(dir.path);
  fs::create_directory(dir.path);

  // The digest is kept apart from the member so that a case can send it in another spelling than
  // the recorded one.
  struct Case {
    std::string name;
    Member member;
    std::string sha;  // as sent
    int want_status;
    std::string want_body;
  };
  // The digest is sent in upper case behind an encoded space and must still verify, so the daemon
  // has to ignore case and surrounding blanks here. File ids get no such tolerance: an upper-case
  // id is refused below. The cast to unsigned char is needed because toupper is undefined for
  // negative values.
  std::string upper = same.sha256;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string gone_missing = R"({"status":"missing","fileId":")" + gone.file_id +
                                   R"(","detail":"不在授权目录内或已不在目录中"})";
  // Bodies are written without the final newline, which the loop adds. A stale answer carries the
  // revision found on disk: for the touched file that is the new second, 1500000000, while for the
  // rewritten one it equals the recorded revision. A missing answer has no revision.
  const std::vector<Case> cases = {
      {"verified, digest sent in upper case", same, "%20" + upper, 200,
       R"({"status":"verified","fileId":")" + same.file_id + R"(","revision":")" + same.revision +
           R"("})"},
      {"modification time changed", touched, touched.sha256, 200,
       R"({"status":"stale","fileId":")" + touched.file_id +
           R"(","revision":"4000-1500000000-",)"
           R"("detail":"内容版本已变"})"},
      {"same revision, other content", rewritten, rewritten.sha256, 200,
       R"({"status":"stale","fileId":")" + rewritten.file_id + R"(","revision":")" +
           rewritten.revision + R"(","detail":"摘要不一致"})"},
      {"deleted by hand", gone, gone.sha256, 200, gone_missing},
      {"a directory now", dir, dir.sha256, 200,
       R"({"status":"missing","fileId":")" + dir.file_id +
           R"(","detail":"不在授权目录内或已不在目录中"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CurlAnswer got = Verify(c.member.file_id, c.member.revision, c.sha);
    EXPECT_EQ(got.status, c.want_status);
    EXPECT_EQ(got.body, c.want_body + "\n");
  }

  // Malformed parameters.
  const std::string bad = "参数不合法：需要 fileId(32hex)、revision、sha256(64hex)\n";
  // Setting the first digit to 'A' keeps the length at 32 and the digits valid hex, so letter case
  // is the one thing wrong. The other two calls send a revision that is only a space and a tab,
  // and a digest of 63 digits.
  std::string upper_id = same.file_id;
  upper_id[0] = 'A';
  for (const CurlAnswer& got :
       {Verify(upper_id, same.revision, same.sha256), Verify(same.file_id, "%20%09", same.sha256),
        Verify(same.file_id, same.revision, same.sha256.substr(1))}) {
    EXPECT_EQ(got.status, 400);
    EXPECT_EQ(got.body, bad);
  }

  // The batch: every item against one snapshot, by index.
  json batch = {{"items", {Item(same), Item(gone), Item(touched)}}};
  // The middle item is missing and the last one stale, yet the reply stays 200 and keeps the order
  // of the request, with indexes 0, 1 and 2. A failing item neither ends the batch nor moves the
  // ones after it.
  const CurlAnswer results = Post("/v1/verify-assets", batch.dump());
  EXPECT_EQ(results.status, 200);
  EXPECT_EQ(results.body, R"({"results":[{"index":0,"status":"verified","fileId":")" +
                              same.file_id + R"(","revision":")" + same.revision +
                              R"("},{"index":1,"status":"missing","fileId":")" + gone.file_id +
                              R"(","detail":"不在授权目录内或已不在目录中"},{"index":2,)"
                              R"("status":"stale","fileId":")" +
                              touched.file_id +
                              R"(","revision":"4000-1500000000-","detail":"内容版本已变"}]})"
                              "\n");
  json too_many = {{"items", json::array()}};
  // 251 is one more than the limit. The items are all valid, so the count is the only reason to
  // refuse them.
  for (int i = 0; i < 251; ++i) too_many["items"].push_back(Item(same));
  const CurlAnswer refused = Post("/v1/verify-assets", too_many.dump());
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, "单批最多 250 项\n");
  // Removing index 250 leaves exactly 250 items, which the limit allows. The refusal must then
  // come from item 100, which shows both that 250 is accepted and that one malformed item fails
  // the whole batch.
  too_many["items"].erase(too_many["items"].begin() + 250);
  too_many["items"][100]["fileId"] = upper_id;
  const CurlAnswer one_bad = Post("/v1/verify-assets", too_many.dump());
  EXPECT_EQ(one_bad.status, 400);
  EXPECT_EQ(one_bad.body, "参数不合法：每项需要 fileId(32hex)、revision、sha256(64hex)\n");
  EXPECT_EQ(Post("/v1/verify-assets", R"({"items":[]})").body, "items 不能为空\n");
  EXPECT_EQ(Post("/v1/verify-assets", R"({"items":)").body, "请求体不是合法 JSON\n");
}

TEST_F(DeleteBlackboxTest, DeletingAnAssetMovesEveryMemberIntoTheTrash) {
  // A live photo in a folder whose name needs escaping, with thumbnails.
  tree_.Image("Album ü 1%/IMG_1.JPG", 3);
  tree_.Video("Album ü 1%/IMG_1.MOV");
  // These two share a stem and so form one asset, although their contents are random bytes and not
  // real media. The count of two members further down depends on that pairing.
  tree_.Write("b/handgone.jpg", RandomBytes(100, 6));
  tree_.Write("b/handgone.mov", RandomBytes(100, 7));
  Scan();
  const Member still = M("Album ü 1%/IMG_1.JPG"), video = M("Album ü 1%/IMG_1.MOV");
  // Read now because both paths are empty after the deletion, and ExpectTrashed needs the original
  // bytes to compare with.
  const std::string still_bytes = ReadAll(still.path), video_bytes = ReadAll(video.path);
  auto thumbnails = [&](const std::string& id) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(tree_.Data() + "/thumbnails")) {
      if (entry.path().filename().string().starts_with(id)) names.insert(entry.path().filename());
    }
    return names;
  };
  // Without a thumbnail to begin with, the check that none is left after the deletion would pass
  // without proving anything. The manifest check after WaitServing does the same for the served
  // list.
  ASSERT_FALSE(thumbnails(still.file_id).empty());
  Start();
  WaitServing();
  ASSERT_TRUE(InServedManifest(still.file_id));

  // The asset is named by its video, yet the still must go too: any member's id stands for the
  // whole asset, hence "members":2.
  const CurlAnswer deleted = Delete(video.file_id);

  EXPECT_EQ(deleted.status, 200);
  EXPECT_EQ(deleted.body, R"({"assetID":")" + video.file_id + R"(","members":2,"note":")" +
                              std::string(kRemovedNote) + R"(","status":"deleted"})" + "\n");
  // The recorded path is percent-encoded byte by byte: the space becomes %20, ü is two bytes in
  // UTF-8 and becomes %C3%BC, and the percent sign itself becomes %25. The slash between folder
  // and file stays as it is.
  ExpectTrashed(still, still_bytes, "Album%20%C3%BC%201%25/IMG_1.JPG");
  ExpectTrashed(video, video_bytes, "Album%20%C3%BC%201%25/IMG_1.MOV");
  EXPECT_FALSE(InCatalog(still.file_id));
  EXPECT_FALSE(InCatalog(video.file_id));
  EXPECT_TRUE(thumbnails(still.file_id).empty());
  EXPECT_TRUE(thumbnails(video.file_id).empty());
  EXPECT_FALSE(InServedManifest(still.file_id));
  EXPECT_FALSE(InServedManifest(video.file_id));

  // A member already deleted by hand counts as removed.
  fs::remove(M("b/handgone.mov").path);
  const CurlAnswer partly_gone = Delete(M("b/handgone.jpg").file_id);
  EXPECT_EQ(partly_gone.status, 200) << partly_gone.body;
  EXPECT_NE(partly_gone.body.find(R"("members":2)"), std::string::npos) << partly_gone.body;
  EXPECT_FALSE(InCatalog(M("b/handgone.mov").file_id));
  EXPECT_TRUE(fs::exists(InTrash("handgone.jpg")));

  // Ids the catalog does not hold, or that are no ids at all.
  std::string upper = still.file_id;
  // A well-formed id that the catalog lacks gets a JSON answer, while a string that is not 32
  // lower-case hex digits gets the plain "404 page not found". The status is 404 in both cases, so
  // only the body tells them apart.
  upper[0] = 'F';
  struct Case {
    std::string name;
    std::string id;
    std::string want_body;
  };
  const std::vector<Case> cases = {
      {"already deleted", still.file_id,
       R"({"assetID":")" + still.file_id + R"(","status":"not_in_catalog"})" + "\n"},
      {"never catalogued", std::string(32, 'e'),
       R"({"assetID":")" + std::string(32, 'e') + R"(","status":"not_in_catalog"})" + "\n"},
      {"upper case", upper, "404 page not found\n"},
      {"31 digits", still.file_id.substr(1), "404 page not found\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CurlAnswer got = Delete(c.id);
    EXPECT_EQ(got.status, 404);
    EXPECT_EQ(got.body, c.want_body);
  }
  EXPECT_EQ(Send("GET", "http", port_, "/v1/assets/" + video.file_id).status, 405);
}

// A folder of the library flipped, again and again, with a link to a folder
// outside it while a phone deletes: whatever the timing, no outside file
// reaches the Trash, and every file there is one of the library's.
TEST_F(DeleteBlackboxTest, AFolderFlippedWithALinkNeverSendsOutsideFilesToTheTrash) {
  constexpr int kFiles = 40;
  const std::string outside = tree_.Base() + "/outside";
  std::set<std::string> inside_bytes;
  // Files inside hold random bytes and files outside hold a readable text under the same names.
  // The content of a file in the Trash therefore shows which side it came from, which its name
  // could not.
  for (int i = 0; i < kFiles; ++i) {
    const std::string name = "img" + std::to_string(i) + ".jpg";
    inside_bytes.insert(RandomBytes(300, 100 + i));
    tree_.Write("album/" + name, RandomBytes(300, 100 + i));
    fs::create_directories(outside);
    std::ofstream(outside + "/" + name, std::ios::binary) << "outside " + name;
  }
  Scan();
  std::vector<Member> targets;
  for (int i = 0; i < kFiles; ++i) targets.push_back(M("album/img" + std::to_string(i) + ".jpg"));
  // Made only after the scan and after the members were read, so the catalog knows the files
  // solely by their album/ paths.
  fs::create_directory_symlink(outside, tree_.Photos() + "/swap");
  Start();
  WaitServing();

  // The flipper is a process of its own: renameat2(RENAME_EXCHANGE) in a loop.
  Child flipper({"/usr/bin/python3", "-c",
                 "import ctypes, sys\n"
                 "libc = ctypes.CDLL(None)\n"
                 "a, b = sys.argv[1].encode(), sys.argv[2].encode()\n"
                 "print('flipping', flush=True)\n"
                 "while True: libc.renameat2(-100, a, -100, b, 2)\n",
                 tree_.Photos() + "/album", tree_.Photos() + "/swap"},
                {});
  // The script prints this line just before it enters its loop. Without the wait, the deletions
  // could be over before the interpreter had started, and nothing would have been flipped.
  ASSERT_TRUE(flipper.ReadOutUntil("flipping")) << flipper.Err();
  // The answers are ignored because either outcome is valid: a deletion may succeed or be refused
  // depending on where the flip stands at that moment. What counts is the state of the files
  // afterwards.
  for (const Member& m : targets) (void)Delete(m.file_id);
  // The loop has no end, so the process must be killed. Wait then reaps it, after which no further
  // exchange can change what the checks below see.
  flipper.Signal(SIGKILL);
  flipper.Wait();
  // Back to the real folder under its own name.
  if (fs::is_symlink(tree_.Photos() + "/album")) {
    // An odd number of flips leaves the link under the name album. The exchange undoes it, since
    // otherwise the member paths would lead to the outside files and the count of kept files would
    // be wrong.
    ASSERT_EQ(::renameat2(AT_FDCWD, (tree_.Photos() + "/album").c_str(), AT_FDCWD,
                          (tree_.Photos() + "/swap").c_str(), RENAME_EXCHANGE),
              0);
  }

  for (int i = 0; i < kFiles; ++i) {
    const std::string name = "img" + std::to_string(i) + ".jpg";
    EXPECT_EQ(ReadAll(outside + "/" + name), "outside " + name);
  }
  int trashed = 0;
  if (fs::exists(Trash() + "/files")) {
    for (const auto& entry : fs::directory_iterator(Trash() + "/files")) {
      EXPECT_TRUE(inside_bytes.count(ReadAll(entry.path()))) << entry.path();
      const std::string info = ReadAll(InfoOf(entry.path().filename()));
      // The scratch folder's name needs no percent-encoding.
      EXPECT_NE(info.find("Path=" + tree_.Photos() + "/album/"), std::string::npos) << info;
      ++trashed;
    }
  }
  // Files that were refused are still in the library.
  int kept = 0;
  // Each file must be in exactly one place. A lost file would make the sum less than 40, and one
  // present both in the library and in the Trash would make it more.
  for (const Member& m : targets) kept += fs::exists(m.path) ? 1 : 0;
  EXPECT_EQ(trashed + kept, kFiles);
}

TEST_F(DeleteBlackboxTest, AFailedMoveLeavesFileAndCatalogRowInPlace) {
  tree_.Write("readonly/a.jpg", RandomBytes(500, 8));
  tree_.Write("readonly/b.jpg", RandomBytes(500, 9));
  tree_.Write("live/IMG_2.JPG", RandomBytes(500, 10));
  tree_.Write("live/IMG_2.MOV", RandomBytes(500, 11));
  Scan();
  const Member a = M("readonly/a.jpg"), b = M("readonly/b.jpg");
  const Member still = M("live/IMG_2.JPG"), video = M("live/IMG_2.MOV");
  // The daemon sees readonly/ through a read-only mount of its own.
  const std::string refused = fixtures::RunWithPrivateMounts([&] {
    // Start runs inside this callback because a child process inherits the mount namespace of the
    // process that spawns it.
    fixtures::BindReadOnly(tree_.Photos() + "/readonly");
    Start();
  });
  if (!refused.empty()) GTEST_SKIP() << refused;
  WaitServing();
  // The bind mount makes readonly/ a mount of its own, and a rename cannot cross mounts even
  // within one filesystem. The expected error therefore names a .Trash-<uid> folder at the top of
  // that mount, with the user id filled in, where the mkdir fails.
  const std::string ro_error = "usertrash: mkdir " + tree_.Photos() + "/readonly/.Trash-" +
                               std::to_string(::getuid()) + ": read-only file system";

  const CurlAnswer single = Delete(a.file_id);

  EXPECT_EQ(single.status, 500);
  EXPECT_EQ(single.body, R"({"assetID":")" + a.file_id + R"(","errors":[")" + a.file_id + ": " +
                             ro_error + R"("],"hint":")" + std::string(kHint) +
                             R"(","removed":0,"status":"failed"})" + "\n");
  EXPECT_TRUE(fs::exists(a.path));
  EXPECT_TRUE(InCatalog(a.file_id));
  EXPECT_TRUE(InServedManifest(a.file_id));

  // The same failure is reported differently here: deleting a single asset answers 500, while the
  // batch answers 200 and puts the error beside the item.
  const CurlAnswer verified = Post("/v1/delete-verified-assets", json{{"items", {Item(b)}}}.dump());
  EXPECT_EQ(verified.status, 200);
  EXPECT_EQ(verified.body, R"({"deleted":[],"failed":[{"fileID":")" + b.file_id + R"(","error":")" +
                               ro_error + R"("}]})" + "\n");
  EXPECT_TRUE(fs::exists(b.path));
  EXPECT_TRUE(InCatalog(b.file_id));

  // One member that cannot move: the other goes, the answer names the one.
  Immutable locked;
  // An immutable file cannot be renamed even by its owner, so the video stays while its still can
  // move. Where the flag cannot be set, there is no way to produce a half-failed asset and the
  // test is skipped.
  if (!locked.Add(video.path)) GTEST_SKIP() << "no immutable files here";
  const CurlAnswer partial = Delete(still.file_id);
  EXPECT_EQ(partial.status, 500);
  const json answer = json::parse(partial.body);
  EXPECT_EQ(answer["removed"], 1);
  ASSERT_EQ(answer["errors"].size(), 1u);
  EXPECT_TRUE(answer["errors"][0].get<std::string>().starts_with(
      video.file_id + ": usertrash: rename " + video.path + " "))
      << answer["errors"][0];
  // Only the start and the end of the message are compared, which leaves the destination path in
  // the middle open.
  EXPECT_TRUE(answer["errors"][0].get<std::string>().ends_with(": operation not permitted"));
  EXPECT_FALSE(InCatalog(still.file_id));
  EXPECT_TRUE(InCatalog(video.file_id));
  EXPECT_TRUE(fs::exists(video.path));
  EXPECT_TRUE(fs::exists(InTrash("IMG_2.JPG")));
  // A file that did not move must not leave an info entry behind, or the Trash would list
  // something it does not hold.
  EXPECT_FALSE(fs::exists(InfoOf("IMG_2.MOV")));
}

TEST_F(DeleteBlackboxTest, VerifiedItemsEachSucceedOrFailOnTheirOwn) {
  tree_.Write("v/ok1.jpg", RandomBytes(700, 12));
  tree_.Write("v/ok2.jpg", RandomBytes(700, 13));
  tree_.Write("v/stale.jpg", RandomBytes(700, 14));
  tree_.Write("v/IMG_3.JPG", RandomBytes(700, 15));
  tree_.Write("v/IMG_3.MOV", RandomBytes(700, 16));
  Scan();
  const Member ok1 = M("v/ok1.jpg"), ok2 = M("v/ok2.jpg"), stale = M("v/stale.jpg"),
               live = M("v/IMG_3.JPG");
  Start();
  WaitServing();
  // The length is unchanged and the modification second may be as well, so the digest can be the
  // only difference. The expected error is the same whichever of the two gives it away.
  tree_.Write("v/stale.jpg", RandomBytes(700, 17));

  // Refusals of the whole request: nothing is deleted.
  json twice = {{"items", {Item(ok1), Item(ok1)}}};
  json too_many = {{"items", json::array()}};
  // These 251 items also repeat one id. The expected "invalid items", not "invalid item", shows
  // that the count is checked before the items themselves.
  for (int i = 0; i < 251; ++i) too_many["items"].push_back(Item(ok1));
  json upper_id = {{"items", {Item(ok1)}}};
  upper_id["items"][0]["fileId"] = "A" + ok1.file_id.substr(1);
  struct Refusal {
    std::string name;
    std::string body;
    std::string want;
  };
  const std::vector<Refusal> refusals = {
      {"same id twice", twice.dump(), "invalid item\n"},
      {"upper-case id", upper_id.dump(), "invalid item\n"},
      {"251 items", too_many.dump(), "invalid items\n"},
      {"no items", R"({"items":[]})", "invalid items\n"},
      {"not JSON", "items", "invalid items\n"},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.name);
    const CurlAnswer got = Post("/v1/delete-verified-assets", r.body);
    EXPECT_EQ(got.status, 400);
    EXPECT_EQ(got.body, r.want);
  }
  EXPECT_TRUE(fs::exists(ok1.path));

  // The bad items sit between two good ones, so ok2 at the end shows that a failure does not stop
  // the work. The live photo fails although its digest is right, because this request takes only
  // assets with a single member. In the reply both lists keep the order of the request.
  json request = {{"items", {Item(ok1), Item(stale), Item(live), Item(ok2)}}};
  request["items"][0]["sha256"] = " " + ok1.sha256 + "\t";
  request["items"].push_back(
      {{"fileId", std::string(32, 'd')}, {"revision", "1-1-"}, {"sha256", ok1.sha256}});
  const std::string ok1_bytes = ReadAll(ok1.path);

  const CurlAnswer got = Post("/v1/delete-verified-assets", request.dump());

  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, R"({"deleted":[")" + ok1.file_id + R"(",")" + ok2.file_id +
                          R"("],"failed":[{"fileID":")" + stale.file_id +
                          R"(","error":"verification failed"},{"fileID":")" + live.file_id +
                          R"(","error":"asset is missing or has multiple members"},{"fileID":")" +
                          std::string(32, 'd') +
                          R"(","error":"asset is missing or has multiple members"}]})" + "\n");
  ExpectTrashed(ok1, ok1_bytes, "v/ok1.jpg");
  EXPECT_FALSE(InCatalog(ok1.file_id));
  EXPECT_FALSE(InCatalog(ok2.file_id));
  EXPECT_TRUE(InCatalog(stale.file_id));
  EXPECT_TRUE(fs::exists(stale.path));
  EXPECT_TRUE(fs::exists(live.path));
}

TEST_F(DeleteBlackboxTest, VerifiedGroupsAreCompletePartialOrRejected) {
  for (int i = 4; i <= 7; ++i) {
    tree_.Write("g/IMG_" + std::to_string(i) + ".JPG", RandomBytes(600, 20 + i));
    tree_.Write("g/IMG_" + std::to_string(i) + ".MOV", RandomBytes(600, 40 + i));
  }
  Scan();
  auto group = [&](int i) {
    const std::string stem = "g/IMG_" + std::to_string(i);
    return std::pair{M(stem + ".JPG"), M(stem + ".MOV")};
  };
  const auto [still4, video4] = group(4);
  const auto [still5, video5] = group(5);
  const auto [still6, video6] = group(6);
  const auto [still7, video7] = group(7);
  Start();
  WaitServing();
  // Only the video of group 6 changes, yet its intact still must be refused too: one failed member
  // rejects the group before anything in it is moved.
  tree_.Write("g/IMG_6.MOV", RandomBytes(600, 99));
  Immutable locked;
  // Nothing is skipped when the flag cannot be set. Group 7 is then expected to be complete
  // instead of partial, and the checks at the end compare with can_lock.
  const bool can_lock = locked.Add(video7.path);

  // Refusals of the whole request.
  json same_twice = {{"groups", {{{"members", {Item(still4), Item(still4)}}}}}};
  json empty_group = {{"groups", {{{"members", json::array()}}}}};
  for (const auto& [body, want] : std::vector<std::pair<std::string, std::string>>{
           {same_twice.dump(), "invalid member\n"},
           {empty_group.dump(), "invalid members\n"},
           {R"({"groups":[]})", "invalid groups\n"},
       }) {
    const CurlAnswer got = Post("/v1/delete-verified-asset-groups", body);
    EXPECT_EQ(got.status, 400);
    EXPECT_EQ(got.body, want);
  }

  // Group 4 lists the video first, which must be accepted and echoed in that order. Group 5 leaves
  // out its video and is rejected as a mismatch, so a caller cannot delete half of an asset by
  // naming half of it.
  json request = {{"groups",
                   {{{"members", {Item(video4), Item(still4)}}},
                    {{"members", {Item(still5)}}},
                    {{"members", {Item(still6), Item(video6)}}},
                    {{"members", {Item(still7), Item(video7)}}}}}};

  const CurlAnswer got = Post("/v1/delete-verified-asset-groups", request.dump());

  EXPECT_EQ(got.status, 200);
  const std::string partial = can_lock ? R"({"status":"partial","deleted":[")" + still7.file_id +
                                             R"("],"failed":[{"fileID":")" + video7.file_id +
                                             R"(","error":"usertrash: rename )"
                                       : R"({"status":"complete","deleted":[")" + still7.file_id +
                                             R"(",")" + video7.file_id + R"("],"failed":[]})";
  const std::string head =
      R"({"groups":[{"status":"complete","deleted":[")" + video4.file_id + R"(",")" +
      still4.file_id +
      R"("],"failed":[]},{"status":"rejected","deleted":[],"failed":[{"fileID":")" +
      still5.file_id + R"(","error":"member set mismatch"}]},{"status":"rejected","deleted":[],)" +
      R"("failed":[{"fileID":")" + still6.file_id + R"(","error":"verification failed"},)" +
      R"({"fileID":")" + video6.file_id + R"(","error":"verification failed"}]},)" + partial;
  // Only the beginning is compared, because the error of a partial group goes on with paths after
  // "rename ".
  EXPECT_TRUE(got.body.starts_with(head)) << got.body << "\n" << head;
  EXPECT_FALSE(InCatalog(still4.file_id));
  EXPECT_FALSE(InCatalog(video4.file_id));
  EXPECT_TRUE(InCatalog(still5.file_id));
  EXPECT_TRUE(fs::exists(still6.path) && fs::exists(video6.path));
  EXPECT_FALSE(InCatalog(still7.file_id));
  EXPECT_EQ(InCatalog(video7.file_id), can_lock);
  EXPECT_EQ(fs::exists(video7.path), can_lock);
}

TEST_F(DeleteBlackboxTest, KillDuringALongDeletionLeavesEveryFileInPlaceOrInTheTrash) {
  // 250 is the most one request may carry. At 256 KiB a file that makes 62.5 MiB to verify and
  // move, which gives the kill time to land in the middle.
  constexpr int kFiles = 250;
  for (int i = 0; i < kFiles; ++i) {
    tree_.Write("bulk/f" + std::to_string(i) + ".jpg", RandomBytes(256 << 10, 100 + i));
  }
  Scan();
  json request = {{"items", json::array()}};
  std::vector<Member> targets;
  for (int i = 0; i < kFiles; ++i) {
    targets.push_back(M("bulk/f" + std::to_string(i) + ".jpg"));  // nothing to percent-encode
    request["items"].push_back(Item(targets.back()));
  }
  Start();
  WaitServing();
  const std::string body_file = tree_.Base() + "/request.json";
  std::ofstream(body_file) << request.dump();

  // Run as a background child because Post would block until the reply, and the daemon has to be
  // killed before there is one. The temporary stream above is closed at the end of its statement,
  // so the request file is complete by now.
  Child client({"/usr/bin/curl", "-sS", "-X", "POST", "-H",
                "Authorization: Bearer " + std::string(kToken), "--data-binary", "@" + body_file,
                "http://127.0.0.1:" + std::to_string(port_) + "/v1/delete-verified-assets"},
               MinimalEnv());
  // Killed once a good part of the files reached the Trash.
  auto moved = [&] {
    std::error_code ec;
    auto it = fs::directory_iterator(Trash() + "/files", ec);
    // The folder may not exist until the first file is moved; the error code turns that into a
    // count of zero instead of an exception.
    return ec ? 0 : std::distance(it, fs::directory_iterator());
  };
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  // With 250 files the wait ends once 83 have been moved, which leaves up to 167 still in place.
  // The short sleep keeps the rest from being moved unnoticed between two looks.
  while (moved() < kFiles / 3) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << daemon_->Err();
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  daemon_->Signal(SIGKILL);
  // Once the daemon is reaped, no move of its own can still be under way, so the count below looks
  // at a settled state. The client loses its connection and ends with an error, which is why its
  // exit status is not checked.
  daemon_->Reap();
  client.Wait();

  int in_place = 0, trashed = 0;
  for (const Member& m : targets) {
    const std::string name = fs::path(m.path).filename();
    if (fs::exists(m.path)) {
      ++in_place;
      EXPECT_FALSE(fs::exists(InTrash(name))) << name;
      continue;
    }
    ++trashed;
    ASSERT_TRUE(fs::exists(InTrash(name))) << name << " is neither at its path nor in the Trash";
    // The info entry must be there and complete for any file that has moved, even at the moment of
    // the kill, so it has to be written before the move. The newlines on both sides make the
    // search match the whole line, so f1.jpg cannot pass for f10.jpg.
    EXPECT_NE(ReadAll(InfoOf(name)).find("\nPath=" + EncodedPhotos() + "/bulk/" + name + "\n"),
              std::string::npos)
        << name;
  }
  EXPECT_GT(trashed, 0);
  // Both counts must be above zero, or the kill came too early or too late to interrupt anything.
  EXPECT_GT(in_place, 0) << "the deletion ended before the kill";
  // The catalog is pruned only after the moves: every row is still there.
  CatalogReader catalog(tree_.StatePath());
  EXPECT_EQ(catalog.Value("SELECT COUNT(*) FROM files"), std::to_string(kFiles));
}

}  // namespace
}  // namespace korvalin::cli::blackbox
