// Black-box tests of what phones read to keep their copy of the library
// current: the content index page by page, the delta after rescans, the
// people and the perceptual index, with the service token and with a
// library token, from the built daemon over HTTPS on loopback.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "cmd/korvalind/phone_api_testing.h"

namespace korvalin::cli::blackbox {
namespace {

using json = nlohmann::json;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using ::testing::UnorderedElementsAreArray;

// Holds hex digits only, in both cases, so it can be spliced into the log pattern below without
// escaping and shows that the daemon logs the id unaltered.
constexpr std::string_view kIndexRequestID = "0123456789abcdef0123456789ABCDEF";

// Two named roots: a/ with five stills, b/ with two stills and a video.
class IndexBlackboxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each picture gets a number of its own. Rewrites in later tests take numbers not used here
    // (21, 31, 32), so that a rescan finds a real change.
    for (int i = 1; i <= 5; ++i) tree_.Image("a/" + std::to_string(i) + ".jpg", i);
    tree_.Image("b/1.jpg", 11);
    tree_.Image("b/2.jpg", 12);
    tree_.Video("b/v.mp4");
    // The name=directory form makes two roots in one catalog. Library tokens are later asked for
    // with the same Dir() strings, so both uses must spell the path alike.
    const Outcome scan = RunKorvalind(tree_.ScanArgs({"a=" + Dir("a"), "b=" + Dir("b")}));
    ASSERT_EQ(scan.status, 0) << scan.err;
  }

  std::string Dir(const std::string& name) const { return tree_.Photos() + "/" + name; }

  // File id by catalog path ("a/1.jpg"), from the catalog.
  std::map<std::string, std::string> FileIDs() const {
    // Opened anew on each call, so the map is a snapshot of that moment. Tests that rescan take
    // one before and one after, as a deleted path is missing from the second.
    CatalogReader catalog(tree_.StatePath());
    std::map<std::string, std::string> ids;
    for (const auto& row : catalog.Rows("SELECT path, file_id FROM files")) ids[row[0]] = row[1];
    return ids;
  }
  std::string ID(const std::string& path) const {
    auto ids = FileIDs();
    EXPECT_TRUE(ids.contains(path)) << path;
    return ids[path];
  }

  // Every entry id of the index, page by page with `limit`; the pages' sizes.
  std::vector<std::string> Walk(const PhoneDaemon& d, const std::string& query, int limit,
                                std::vector<size_t>* sizes, std::string_view token = kToken) {
    // `query` is appended as it stands, so it must be empty or begin with '&'. Sizes are added to
    // `sizes` without clearing it, so a caller that walks twice clears the vector in between.
    std::vector<std::string> ids;
    std::string cursor;
    // The bound turns a cursor that never runs out into a test failure instead of an endless loop.
    // It leaves ample room: the longest walk here needs three pages.
    for (int page = 0; page < 100; ++page) {
      std::string path = "/v1/content-index?limit=" + std::to_string(limit) + query;
      if (!cursor.empty()) path += "&cursor=" + cursor;
      const Answer got = d.Get(path, token);
      // A fatal assertion can't be used in a function that returns a value, so a bad status is
      // recorded and the walk goes on.
      EXPECT_EQ(got.status, 200) << got.body;
      const json answer = got.JSON();
      sizes->push_back(answer["entries"].size());
      for (const json& entry : answer["entries"]) ids.push_back(entry["remoteAssetID"]);
      // A missing nextCursor is the sole sign of the end; the size of a page says nothing. Seven
      // entries with limit 7 end after one full page.
      if (!answer.contains("nextCursor")) return ids;
      cursor = answer["nextCursor"];
    }
    ADD_FAILURE() << "the index never ended";
    return ids;
  }

  // GoogleTest builds a new fixture for each test, so pictures rewritten or rows edited by one
  // test never reach another.
  PhotoTree tree_{"index"};
};

// With an empty key the items are the ids themselves, as in "removals"; otherwise each item is an
// object and the id is its field `key`, as in "upserts".
std::vector<std::string> IDsOf(const json& list, std::string_view key = "") {
  std::vector<std::string> ids;
  for (const json& item : list) ids.push_back(key.empty() ? item : item[std::string(key)]);
  return ids;
}

TEST_F(IndexBlackboxTest, IndexPagesThroughEveryVisibleEntryOnce) {
  PhoneDaemon daemon(tree_);
  const auto ids = FileIDs();
  std::vector<std::string> stills, all;
  // The map runs in path order while the index answers in file id order, so both lists are sorted
  // before they are compared. `stills` ends up with seven ids and `all` with eight.
  for (const auto& [path, id] : ids) {
    all.push_back(id);
    if (!path.ends_with(".mp4")) stills.push_back(id);
  }
  std::sort(stills.begin(), stills.end());
  std::sort(all.begin(), all.end());

  // This must stay the daemon's first index request: the log check at the end takes the first line
  // and looks for this request id and limit in it.
  const Answer first = daemon.Get("/v1/content-index?limit=3", kToken,
                                  {"X-Korvalin-Index-Request: " + std::string(kIndexRequestID)});
  ASSERT_EQ(first.status, 200) << first.body;
  const std::string scope = first.Header("X-Korvalin-Scope");
  EXPECT_THAT(scope, ::testing::MatchesRegex("[0-9a-f]{64}"));
  const json page = first.JSON();
  EXPECT_TRUE(page["generation"].is_number_unsigned()) << first.body;
  EXPECT_EQ(page["unchanged"], false);
  EXPECT_EQ(page["scope"], scope);
  // The total counts the whole list and not the page: five stills in a/ and two in b/, with the
  // video left out, though this page holds three.
  EXPECT_EQ(page["total"], 7);
  // A cursor is the encoded id of the last entry served. With limit 3 that is the third id in
  // sorted order, and the next page goes on after it.
  EXPECT_EQ(page["nextCursor"], Base64URL(stills[2]));
  const json& entry = page["entries"][0];
  EXPECT_EQ(entry["remoteAssetID"], stills[0]);
  EXPECT_EQ(entry["resourceType"], "still");
  EXPECT_EQ(entry["width"], 64);
  EXPECT_THAT(entry["sha256"].get<std::string>(), ::testing::MatchesRegex("[0-9a-f]{64}"));

  // Pages of 3 and of exactly the whole list: the last one has no cursor.
  std::vector<size_t> sizes;
  EXPECT_THAT(Walk(daemon, "", 3, &sizes), ElementsAreArray(stills));
  EXPECT_THAT(sizes, ElementsAre(3, 3, 1));
  sizes.clear();
  EXPECT_THAT(Walk(daemon, "", 7, &sizes), ElementsAreArray(stills));
  EXPECT_THAT(sizes, ElementsAre(7));
  sizes.clear();
  // The video makes eight entries, so limit 4 gives two full pages. The second ends without a
  // cursor; a server that looked only at the page being full would send a third, empty one.
  EXPECT_THAT(Walk(daemon, "&include=video", 4, &sizes), ElementsAreArray(all));
  EXPECT_THAT(sizes, ElementsAre(4, 4));
  // A limit above the largest page is served as the largest page.
  sizes.clear();
  EXPECT_THAT(Walk(daemon, "", 1500, &sizes), ElementsAreArray(stills));

  // A copy that is current: no entries, the same count.
  const std::string generation = page["generation"].dump();
  // The entries are skipped only when both the generation and the scope match, so the request has
  // to carry the two together.
  const json unchanged =
      daemon.Get("/v1/content-index?since=" + generation + "&scope=" + scope).JSON();
  // The whole object is compared, so an extra field such as nextCursor fails too. The order of the
  // fields doesn't matter, and generatedAt must be that of the first answer.
  EXPECT_EQ(unchanged, json::parse(R"({"generation":)" + generation + R"(,"generatedAt":)" +
                                   page["generatedAt"].dump() + R"(,"unchanged":true,"scope":")" +
                                   scope + R"(","total":7,"entries":[]})"));
  // The same generation under another scope is read in full.
  EXPECT_EQ(
      daemon.Get("/v1/content-index?since=" + generation + "&scope=other").JSON()["entries"].size(),
      7u);

  struct Case {
    std::string query;
    std::string_view message;
  };
  // The first cursor can't be decoded and is called malformed; the other two decode well but name
  // no entry of this list, which gives the other message. The log counts below depend on this
  // table: seven cases, three of them with a cursor.
  const Case refused[] = {
      {"limit=0", "limit 非法"},
      {"limit=-1", "limit 非法"},
      {"limit=ten", "limit 非法"},
      {"limit=1.5", "limit 非法"},
      {"cursor=*bad*", "cursor 非法"},
      {"cursor=" + Base64URL(std::string(32, 'f')), "cursor 未知"},
      // A video is not in the list unless asked for.
      {"cursor=" + Base64URL(ids.at("b/v.mp4")), "cursor 未知"},
  };
  for (const Case& c : refused) {
    const Answer got = daemon.Get("/v1/content-index?" + c.query);
    EXPECT_EQ(got.status, 400) << c.query;
    EXPECT_EQ(got.body, std::string(c.message) + "\n") << c.query;
    // Even a refused request tells the phone its scope.
    EXPECT_EQ(got.Header("X-Korvalin-Scope"), scope) << c.query;
  }

  // One line for every request but the quick pages after the first; the
  // first one exactly so.
  std::vector<std::string> lines;
  // Stop() hands over the daemon's log, so it comes after the last request. Cutting each line at
  // the tag drops whatever precedes it, which matters because MatchesRegex must match the whole
  // string.
  for (const std::string& line : Lines(daemon.Stop())) {
    const size_t at = line.find("[COMPANION-INDEX] kind=");
    if (at != std::string::npos) lines.push_back(line.substr(at));
  }
  ASSERT_FALSE(lines.empty());
  // Three of seven entries were served, hence entries=3 and more=true. It counts as paged=false
  // because the request had no cursor, although it had a limit. The brackets are escaped since the
  // pattern is a regular expression.
  EXPECT_THAT(
      lines[0],
      ::testing::MatchesRegex(
          "\\[COMPANION-INDEX\\] kind=full request=" + std::string(kIndexRequestID) +
          " paged=false outcome=page canceled=false writeError=false since=0 current=0 "
          "target=" +
          generation +
          " floor=0 scopeChanged=false observedBumps=0 bumpSources=map\\[\\] total=7 "
          "entries=3 upserts=0 removals=0 more=true ms=[0-9]+ scopeMs=[0-9]+ "
          "generationMs=[0-9]+ snapshotMs=[0-9]+ filterMs=[0-9]+ dirtyMs=0 writeMs=[0-9]+"));
  int paged = 0, rejected = 0, unchanged_lines = 0, scope_changed = 0;
  for (const std::string& line : lines) {
    if (line.find(" paged=true ") != std::string::npos) ++paged;
    if (line.find(" outcome=rejected ") != std::string::npos) ++rejected;
    if (line.find(" outcome=unchanged") != std::string::npos) ++unchanged_lines;
    if (line.find(" scopeChanged=true ") != std::string::npos) ++scope_changed;
  }
  // One for each case of the refused table; a new case there raises this number, and a new cursor
  // case raises the next one as well.
  EXPECT_EQ(rejected, 7);
  EXPECT_EQ(paged, 3) << "only the rejected cursors";
  // The one request whose generation and scope both matched.
  EXPECT_EQ(unchanged_lines, 1);
  // The one request that sent the current generation with scope=other.
  EXPECT_EQ(scope_changed, 1);
}

TEST_F(IndexBlackboxTest, DeltaReportsWhatRescansChangedAndWhenToStartOver) {
  PhoneDaemon daemon(tree_);
  const auto before = FileIDs();
  const json index = daemon.Get("/v1/content-index").JSON();
  // The generation the phone is taken to hold from here on. Later deltas are asked from it again
  // and again, so each describes the same step from the old copy.
  const uint64_t g0 = index["generation"];
  const std::string scope = index["scope"];
  // Already has its first parameter, so further ones are added with '&'.
  const std::string since = "/v1/content-index/delta?since=" + std::to_string(g0);

  // Current: nothing to change, with the snapshot's facts.
  const Answer current = daemon.Get(since);
  EXPECT_EQ(current.Header("X-Korvalin-Scope"), scope);
  // Unlike the full index, a delta has a "reset" field and separate lists of upserts and removals.
  // Here both lists are empty, yet the total still counts the seven stills.
  EXPECT_EQ(current.JSON(), json::parse(R"({"generation":)" + std::to_string(g0) +
                                        R"(,"generatedAt":)" + index["generatedAt"].dump() +
                                        R"(,"unchanged":true,"reset":false,"scope":")" + scope +
                                        R"(","total":7,"upserts":[],"removals":[]})"));

  struct Case {
    std::string query;
    std::string_view message;
  };
  // Five cases fail on `since` and three on a later parameter with a valid `since`. The log tells
  // these two groups apart, and the counts 5 and 3 at the end of the test rely on it.
  const Case refused[] = {
      {"", "since 必填"},
      {"since=", "since 必填"},
      {"since=-1", "since 非法"},
      {"since=+1", "since 非法"},
      {"since=1x", "since 非法"},
      {"since=0&limit=0", "limit 非法"},
      {"since=0&limit=-3", "limit 非法"},
      {"since=0&cursor=%3D%3D", "cursor 非法"},
  };
  for (const Case& c : refused) {
    const Answer got = daemon.Get("/v1/content-index/delta?" + c.query);
    EXPECT_EQ(got.status, 400) << c.query;
    EXPECT_EQ(got.body, std::string(c.message) + "\n") << c.query;
    EXPECT_EQ(got.Header("X-Korvalin-Scope"), scope) << c.query;
  }
  // A reset carries no changes: the time and total are 0 and the lists empty, so the phone must
  // not take total 0 for an empty library. Only the generation differs by cause: the current one
  // when the phone is ahead or below the floor, 0 on a scope mismatch.
  auto reset = [&](uint64_t generation) {
    return json::parse(R"({"generation":)" + std::to_string(generation) +
                       R"(,"generatedAt":0,"unchanged":false,"reset":true,"scope":")" + scope +
                       R"(","total":0,"upserts":[],"removals":[]})");
  };
  // The phone is ahead of the store, or holds another scope's copy.
  EXPECT_EQ(daemon.Get("/v1/content-index/delta?since=" + std::to_string(g0 + 100)).JSON(),
            reset(g0));
  // `since` is the current generation here, so the scope alone causes the reset.
  EXPECT_EQ(daemon.Get(since + "&scope=" + std::string(64, '0')).JSON(), reset(0));

  // A rescan: one still new, one rewritten, one deleted, the video replaced.
  tree_.Image("a/6.jpg", 6);
  // The path stays and the content changes, so this is an upsert and not a removal with a new
  // entry.
  tree_.Image("a/1.jpg", 21);
  std::filesystem::remove(tree_.Path("b/2.jpg"));
  tree_.Video("b/v.mp4", std::nullopt, 2);
  // The catalog is read for the new ids only after the rescan; a/6.jpg has no id before it, and
  // at() would throw.
  daemon.Rescan();
  const auto after = FileIDs();
  const Answer changed = daemon.Get(since);
  ASSERT_EQ(changed.status, 200) << changed.body;
  const json delta = changed.JSON();
  // Only growth is checked, as the test doesn't fix by how many steps a rescan raises the
  // generation.
  EXPECT_GT(delta["generation"].get<uint64_t>(), g0);
  EXPECT_EQ(delta["unchanged"], false);
  EXPECT_EQ(delta["reset"], false);
  // Seven stills plus a/6.jpg minus b/2.jpg is seven again; the replaced video isn't counted.
  EXPECT_EQ(delta["total"], 7);
  EXPECT_THAT(IDsOf(delta["upserts"], "remoteAssetID"),
              UnorderedElementsAre(after.at("a/6.jpg"), after.at("a/1.jpg")));
  // Without include=video the changed video is one to remove.
  EXPECT_THAT(IDsOf(delta["removals"]),
              UnorderedElementsAre(before.at("b/2.jpg"), before.at("b/v.mp4")));
  EXPECT_FALSE(delta.contains("nextCursor"));
  // The same changes seen by a phone that keeps videos: the video moves from the removals to the
  // upserts, and the total rises to eight, the seven stills and the video.
  const json with_video = daemon.Get(since + "&include=video").JSON();
  EXPECT_THAT(IDsOf(with_video["upserts"], "remoteAssetID"),
              UnorderedElementsAre(after.at("a/6.jpg"), after.at("a/1.jpg"), after.at("b/v.mp4")));
  EXPECT_EQ(with_video["total"], 8);

  // Page by page: the same changes, in file id order.
  std::vector<std::string> paged;
  std::string cursor;
  // Four changes with limit 1 take four pages. The bound of ten only stops a cursor that never
  // ends.
  for (int page = 0; page < 10; ++page) {
    const json got =
        daemon.Get(since + "&limit=1" + (cursor.empty() ? "" : "&cursor=" + cursor)).JSON();
    for (const json& e : got["upserts"]) paged.push_back(e["remoteAssetID"]);
    for (const json& id : got["removals"]) paged.push_back(id);
    // The limit covers upserts and removals together, so each page holds one change of either
    // kind. An empty page at the end would fail here.
    EXPECT_EQ(got["upserts"].size() + got["removals"].size(), 1u) << got;
    if (!got.contains("nextCursor")) break;
    cursor = got["nextCursor"];
  }
  // The ids come from both snapshots because b/2.jpg is only in the older one and a/6.jpg only in
  // the newer.
  std::vector<std::string> expected = {after.at("a/6.jpg"), after.at("a/1.jpg"),
                                       before.at("b/2.jpg"), before.at("b/v.mp4")};
  // Sorting the two kinds as one list shows that removals are mixed in by id and not sent after
  // all upserts.
  std::sort(expected.begin(), expected.end());
  EXPECT_THAT(paged, ElementsAreArray(expected));

  // Once the older changes are pruned, the phone must read everything.
  const uint64_t g1 = delta["generation"];
  // Writes the floor straight into the store of the running daemon. The phone's g0 is now below
  // g1, so the changes between them can't be listed in full and the answer has to be a reset at
  // g1.
  ExecSQL(tree_.StatePath(), "INSERT OR REPLACE INTO meta(k, v) VALUES('content.dirty.floor', '" +
                                 std::to_string(g1) + "')");
  EXPECT_EQ(daemon.Get(since).JSON(), reset(g1));
  // Each answer's line names its case.
  std::vector<std::string> lines;
  // Keeping only kind=delta leaves out the full index read at the start of the test, which is
  // logged under the same tag.
  for (const std::string& line : Lines(daemon.Stop())) {
    const size_t at = line.find("[COMPANION-INDEX] kind=delta ");
    if (at != std::string::npos) lines.push_back(line.substr(at));
  }
  // Counts lines where the pattern occurs anywhere, so a pattern names only the fields that
  // matter. The spaces around a value keep it from matching the start of a longer one.
  auto count = [&](const std::string& pattern) {
    const std::regex re(pattern);
    return std::count_if(lines.begin(), lines.end(),
                         [&](const std::string& line) { return std::regex_search(line, re); });
  };
  const std::string g0s = std::to_string(g0);
  // The space after the equals sign means an empty outcome: two cases of a missing `since` and
  // three of a malformed one.
  EXPECT_EQ(count(" outcome= "), 5) << "the refused since";
  EXPECT_EQ(count(" outcome=floorReadFailed "), 3) << "the refused limit and cursor";
  EXPECT_EQ(count(" outcome=clientAhead .* current=" + g0s + " "), 1);
  EXPECT_EQ(count(" outcome=scopeMismatch .* scopeChanged=true "), 1);
  // Fixing since, current and target to g0 leaves only the first delta request, the one where
  // nothing had changed.
  EXPECT_EQ(count(" since=" + g0s + " current=" + g0s + " target=" + g0s +
                  " .* observedBumps=0 bumpSources=map\\[\\] total=7 "),
            1)
      << "the current copy";
  // Picks out one of the requests made after the rescan: with the video the total is 8, and the
  // pages with limit 1 each hold a single change, so neither fits two upserts and two removals.
  EXPECT_EQ(count(" paged=false outcome=page .* since=" + g0s +
                  " current=[0-9]+ target=[0-9]+ floor=0 .* bumpSources=map\\[.*\\] total=7 "
                  "entries=0 upserts=2 removals=2 more=false "),
            1)
      << "the rescan's changes:\n"
      << ::testing::PrintToString(lines);
  EXPECT_EQ(count(" outcome=belowFloor .* floor=" + std::to_string(g1) + " "), 1);
}

TEST_F(IndexBlackboxTest, LibraryTokenSeesItsOwnFilesAndOthersAsRemovals) {
  PhoneDaemon daemon(tree_);
  // The token is bound to the directory scanned as root a, so the phone using it should see that
  // root's five stills and nothing of b/.
  const std::string token = daemon.LibraryToken(Dir("a"));
  ASSERT_FALSE(token.empty());
  const auto ids = FileIDs();

  const Answer first = daemon.Get("/v1/content-index", token);
  ASSERT_EQ(first.status, 200) << first.body;
  const json index = first.JSON();
  const std::string scope = first.Header("X-Korvalin-Scope");
  // The scope depends on what the token may see, so a copy made with one token can't pass for a
  // copy made with the other.
  EXPECT_NE(scope, daemon.Get("/v1/content-index").Header("X-Korvalin-Scope"));
  EXPECT_EQ(index["scope"], scope);
  EXPECT_EQ(index["total"], 5);
  std::vector<size_t> sizes;
  std::vector<std::string> own;
  // Sorted by id for the comparison with the walk, since the path order 1 to 5 says nothing about
  // the order of the ids.
  for (int i = 1; i <= 5; ++i) own.push_back(ids.at("a/" + std::to_string(i) + ".jpg"));
  std::sort(own.begin(), own.end());
  EXPECT_THAT(Walk(daemon, "", 2, &sizes, token), ElementsAreArray(own));
  // A file of another library is no place to continue from.
  const Answer foreign =
      daemon.Get("/v1/content-index?cursor=" + Base64URL(ids.at("b/1.jpg")), token);
  // The answer is the same as for an id that exists nowhere, so it doesn't tell the phone that the
  // file is in another library.
  EXPECT_EQ(foreign.status, 400);
  EXPECT_EQ(foreign.body, "cursor 未知\n");

  // A change outside the library is a removal for it, never an upsert.
  const uint64_t g0 = index["generation"];
  // One rewrite inside the library and one outside, so that a single delta shows how each is
  // reported.
  tree_.Image("a/2.jpg", 32);
  tree_.Image("b/1.jpg", 31);
  daemon.Rescan();
  const json delta =
      daemon.Get("/v1/content-index/delta?since=" + std::to_string(g0) + "&scope=" + scope, token)
          .JSON();
  EXPECT_EQ(delta["reset"], false) << delta;
  // Rewriting files adds none and drops none, and the total still counts the library's own five.
  EXPECT_EQ(delta["total"], 5);
  // The ids were read before the rescan: a file rewritten under its path keeps its id.
  EXPECT_THAT(IDsOf(delta["upserts"], "remoteAssetID"), ElementsAre(ids.at("a/2.jpg")));
  // This library's index never listed b/1.jpg, so a phone can be told to remove an id it doesn't
  // hold.
  EXPECT_THAT(IDsOf(delta["removals"]), ElementsAre(ids.at("b/1.jpg")));
  // The service token's scope is not this phone's copy.
  const std::string service_scope = daemon.Get("/v1/content-index").Header("X-Korvalin-Scope");
  EXPECT_EQ(
      daemon
          .Get("/v1/content-index/delta?since=" + std::to_string(g0) + "&scope=" + service_scope,
               token)
          .JSON()["reset"],
      true);
}

TEST_F(IndexBlackboxTest, PeopleFromTheFaceTablesWithAndWithoutALibrary) {
  // Faces as a face run publishes them: in a/1 (two), a/2 and b/1.
  CatalogReader catalog(tree_.StatePath());
  // Both maps go by catalog path: the key of the asset a file belongs to, and the id of that
  // asset's primary file.
  std::map<std::string, std::string> asset_of, primary_of;
  for (const auto& row :
       catalog.Rows("SELECT f.path, m.asset_key, a.primary_file_id FROM files f JOIN members m ON "
                    "m.file_id = f.file_id JOIN assets a ON a.asset_key = m.asset_key")) {
    asset_of[row[0]] = row[1];
    primary_of[row[0]] = row[2];
  }
  // `quality` is text because it goes into the SQL unquoted, as a number. A path that isn't in the
  // catalog makes at() throw, so no face is inserted without an asset.
  auto face = [&](const std::string& id, const std::string& path, const std::string& cluster,
                  const std::string& quality) {
    return "INSERT INTO faces(face_id, asset_key, cluster_id, x, y, w, h, quality, embedding, "
           "model) VALUES('" +
           id + "', '" + asset_of.at(path) + "', '" + cluster + "', 0.1, 0.1, 0.2, 0.2, " +
           quality + ", x'', 'yunet_sface_v1');";
  };
  // The stored face_count has to agree with the rows inserted: p-ann has two faces in a/1.jpg and
  // one each in a/2.jpg and b/1.jpg, which makes 4. Its cover lies in b/, which matters for the
  // library of a/ below.
  ExecSQL(tree_.StatePath(),
          "INSERT INTO face_clusters(cluster_id, centroid, face_count, cover_face_id, model) "
          "VALUES('p-ann', x'', 4, 'f-b1', 'yunet_sface_v1'), "
          "('p-bob', x'', 1, 'f-b2', 'yunet_sface_v1'), "
          "('p-empty', x'', 0, '', 'yunet_sface_v1');" +
              face("f-a1", "a/1.jpg", "p-ann", "0.5") + face("f-a1b", "a/1.jpg", "p-ann", "0.75") +
              face("f-a2", "a/2.jpg", "p-ann", "0.25") + face("f-b1", "b/1.jpg", "p-ann", "0.9") +
              face("f-b2", "b/1.jpg", "p-bob", "0.6"));
  PhoneDaemon daemon(tree_);

  // Four faces but three photos: a/1.jpg appears once although Ann is in it twice.
  std::vector<std::string> ann_keys = {asset_of.at("a/1.jpg"), asset_of.at("a/2.jpg"),
                                       asset_of.at("b/1.jpg")};
  std::sort(ann_keys.begin(), ann_keys.end());
  // A photo's quality is that of the person's best face in it: a/1.jpg has 0.5 and 0.75, so 0.75
  // is expected. Bob's 0.6 in b/1.jpg plays no part in Ann's value.
  auto quality_of = [&](const std::string& key) {
    if (key == asset_of.at("a/1.jpg")) return 0.75;
    if (key == asset_of.at("a/2.jpg")) return 0.25;
    return 0.9;
  };
  // Keeps the order of `keys`, because the answer's lists run in parallel. Files of one asset
  // share its primary, so the first path found is enough.
  auto primaries = [&](const std::vector<std::string>& keys) {
    std::vector<std::string> out;
    for (const std::string& key : keys) {
      for (const auto& [path, asset] : asset_of) {
        if (asset == key) {
          out.push_back(primary_of.at(path));
          break;
        }
      }
    }
    return out;
  };

  const Answer all = daemon.Get("/v1/people");
  ASSERT_EQ(all.status, 200) << all.body;
  EXPECT_EQ(all.Header("Content-Type"), "application/json");
  // Unlike the perceptual index, which is sent with no-store, this answer has no caching header.
  EXPECT_FALSE(all.HasHeader("Cache-Control"));
  const json people = all.JSON();
  EXPECT_EQ(people["model"], "yunet_sface_v1");
  ASSERT_EQ(people["clusters"].size(), 3u) << people;
  const json& ann = people["clusters"][0];
  EXPECT_EQ(ann["id"], "p-ann");
  EXPECT_EQ(ann["faceCount"], 4);
  EXPECT_EQ(ann["coverFaceId"], "f-b1");
  EXPECT_THAT(ann["assetKeys"].get<std::vector<std::string>>(), ElementsAreArray(ann_keys));
  EXPECT_THAT(ann["primaryFileIds"].get<std::vector<std::string>>(),
              ElementsAreArray(primaries(ann_keys)));
  // Built in the order of the asset keys, so entry i of the qualities belongs to entry i of
  // assetKeys and primaryFileIds.
  std::vector<double> qualities;
  for (const std::string& key : ann_keys) qualities.push_back(quality_of(key));
  EXPECT_THAT(ann["photoFaceQualities"].get<std::vector<double>>(), ElementsAreArray(qualities));
  EXPECT_EQ(people["clusters"][1]["id"], "p-bob");
  // A whole-object comparison: for a cluster without faces, the cover and the qualities are left
  // out, while the two id lists are sent empty.
  EXPECT_EQ(people["clusters"][2],
            json::parse(R"({"id":"p-empty","faceCount":0,"assetKeys":[],"primaryFileIds":[]})"));
  // Do() is given the token as a plain header, since the method has to be set to HEAD.
  const Answer head = daemon.Do({.method = "HEAD",
                                 .path = "/v1/people",
                                 .headers = {"Authorization: Bearer " + std::string(kToken)}});
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.Header("Content-Type"), "application/json");

  // The library of a/ sees Ann in its own photos only, without the cover
  // that lies outside it; Bob and the empty cluster are gone.
  const std::string token = daemon.LibraryToken(Dir("a"));
  const json scoped = daemon.Get("/v1/people", token).JSON();
  std::vector<std::string> own_keys = {asset_of.at("a/1.jpg"), asset_of.at("a/2.jpg")};
  std::sort(own_keys.begin(), own_keys.end());
  std::vector<double> own_qualities;
  for (const std::string& key : own_keys) own_qualities.push_back(quality_of(key));
  // Fatal, because the first cluster is read right after.
  ASSERT_EQ(scoped["clusters"].size(), 1u) << scoped;
  const json& own = scoped["clusters"][0];
  EXPECT_EQ(own["id"], "p-ann");
  // Counted anew for the library and not taken from the stored 4: the two faces in a/1.jpg and the
  // one in a/2.jpg remain, and f-b1 drops out.
  EXPECT_EQ(own["faceCount"], 3);
  EXPECT_FALSE(own.contains("coverFaceId"));
  EXPECT_THAT(own["assetKeys"].get<std::vector<std::string>>(), ElementsAreArray(own_keys));
  EXPECT_THAT(own["photoFaceQualities"].get<std::vector<double>>(),
              ElementsAreArray(own_qualities));
}

TEST_F(IndexBlackboxTest, PeopleWithoutClusters) {
  PhoneDaemon daemon(tree_);
  const Answer got = daemon.Get("/v1/people");
  EXPECT_EQ(got.status, 200);
  // The scan in SetUp leaves no clusters. The body is compared byte by byte, so the field order,
  // the empty model and the final newline are all fixed.
  EXPECT_EQ(got.body, "{\"model\":\"\",\"clusters\":[]}\n");
}

TEST_F(IndexBlackboxTest, PerceptualIndexListsSingleStillsByScope) {
  // Read before the edits below, which name their files by id.
  const auto ids = FileIDs();
  // Another hash version and an empty average hash are never listed.
  ExecSQL(tree_.StatePath(), "UPDATE members SET phash_version = 'phash-v0' WHERE file_id = '" +
                                 ids.at("a/4.jpg") +
                                 "'; UPDATE members SET ahash = "
                                 "'0000000000000000' WHERE file_id = '" +
                                 ids.at("a/5.jpg") + "'");
  PhoneDaemon daemon(tree_);
  const Answer got = daemon.Get("/v1/perceptual-index");
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(got.Header("Cache-Control"), "no-store");
  EXPECT_EQ(got.Header("Content-Type"), "application/json; charset=utf-8");
  const std::string scope = got.Header("X-Korvalin-Scope");
  const json index = got.JSON();
  EXPECT_EQ(index["version"], "phash-v1");
  EXPECT_EQ(index["unchanged"], false);
  EXPECT_EQ(index["scope"], scope);
  std::vector<std::string> listed;
  for (const json& entry : index["entries"]) {
    listed.push_back(entry["fileID"]);
    EXPECT_EQ(entry["assetID"], entry["fileID"]) << "a single still is its asset's primary";
    EXPECT_THAT(entry["ahash"].get<std::string>(), ::testing::MatchesRegex("[0-9a-f]{16}"));
    EXPECT_THAT(entry["dhash"].get<std::string>(), ::testing::MatchesRegex("[0-9a-f]{16}"));
    // 86 characters and two padding signs are 88 characters of base64, which is 64 bytes.
    EXPECT_THAT(entry["blockMeans"].get<std::string>(),
                ::testing::MatchesRegex("[A-Za-z0-9+/]{86}=="));
    EXPECT_EQ(entry["width"], 64);
    EXPECT_TRUE(entry["takenAt"].is_number_integer());
  }
  // Five of the seven stills remain, without a/4.jpg and a/5.jpg; the video isn't listed either.
  // This check ignores order, which the next one covers.
  EXPECT_THAT(listed, UnorderedElementsAre(ids.at("a/1.jpg"), ids.at("a/2.jpg"), ids.at("a/3.jpg"),
                                           ids.at("b/1.jpg"), ids.at("b/2.jpg")));
  EXPECT_TRUE(std::is_sorted(listed.begin(), listed.end()));
  EXPECT_EQ(index["total"], 5);

  // A current copy skips the list; another scope does not.
  const std::string since = "/v1/perceptual-index?since=" + index["generation"].dump();
  // Unlike the content index, an unchanged answer here has no total; the comparison of the whole
  // object would fail if it had one.
  EXPECT_EQ(daemon.Get(since + "&scope=" + scope).JSON(),
            json::parse(R"({"generation":)" + index["generation"].dump() + R"(,"generatedAt":)" +
                        index["generatedAt"].dump() + R"(,"unchanged":true,"scope":")" + scope +
                        R"(","version":"phash-v1","entries":[]})"));
  // Without a scope the daemon can't tell whose copy it is, so the current generation alone still
  // gets the full list.
  EXPECT_EQ(daemon.Get(since).JSON()["entries"].size(), 5u);

  const std::string token = daemon.LibraryToken(Dir("b"));
  const Answer scoped = daemon.Get("/v1/perceptual-index", token);
  EXPECT_NE(scoped.Header("X-Korvalin-Scope"), scope);
  EXPECT_THAT(IDsOf(scoped.JSON()["entries"], "fileID"),
              UnorderedElementsAre(ids.at("b/1.jpg"), ids.at("b/2.jpg")));
  // A library without stills: no total, an empty list.
  ExecSQL(tree_.StatePath(), "UPDATE members SET phash_version = ''");
  // Asked without `since`, so the empty list can't come from the shortcut for a current copy.
  const json none = daemon.Get("/v1/perceptual-index", token).JSON();
  // A total of zero is left out and not sent as 0, so a reader has to treat the missing field as
  // none; the entries field is still there.
  EXPECT_FALSE(none.contains("total")) << none;
  EXPECT_THAT(none["entries"], IsEmpty());
}

}  // namespace
}  // namespace korvalin::cli::blackbox
