/*
 * Checks the revision text, path normalization and identity decisions through the public
 * functions, comparing whole results rather than single fields. Most expectations are text:
 * assignments and removed records are rendered to one line each, then compared in the order
 * Reconcile returned them, so ordering is tested along with content. A counting id generator makes
 * fresh ids predictable, which lets an expected line name the exact id. The decision table runs
 * twice per case, once alone and once among thousands of unchanged files, and the later tests
 * build large or shuffled inputs in loops.
 */
#include "internal/identity/identity.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace korvalin::identity {
namespace {

// Assignments and records as one line each ("path=id moved rev"), so a
// failing case shows the whole decision at a glance.
std::vector<std::string> Lines(const std::vector<Assignment>& assignments) {
  std::vector<std::string> lines;
  for (const Assignment& a : assignments) {
    // A file that took over an id by fingerprint reads "A/y.jpg=id1 moved 10-100-"; one that kept
    // or was given an id lacks the word.
    lines.push_back(
        fmt::format("{}={}{} {}", a.path, a.file_id, a.moved ? " moved" : "", a.revision));
  }
  return lines;
}

// Removed records show only path and id, so a case says nothing about their size, time or hash;
// RemovedRecordsKeepTheirFields covers those.
std::vector<std::string> Lines(const std::vector<Record>& records) {
  std::vector<std::string> lines;
  for (const Record& r : records) lines.push_back(fmt::format("{}={}", r.path, r.file_id));
  return lines;
}

// Hands out "new1", "new2", ... so tests see the order in which ids were made.
struct CountingGenerator {
  int calls = 0;
  IDGenerator Get() {
    // The lambda holds a pointer to this object, so the generator must outlive every use of the
    // function it returns. Counting before formatting makes the first id "new1" and leaves `calls`
    // equal to the number of ids made.
    return [this] { return fmt::format("new{}", ++calls); };
  }
};

TEST(RevisionTest, JoinsSizeSecondAndHash) {
  EXPECT_EQ(Revision(5, 60, ""), "5-60-");
  EXPECT_EQ(Revision(0, 0, "ab12"), "0-0-ab12");
  // This size does not fit in 32 bits, so a narrowing anywhere on the way to the text would show
  // here.
  EXPECT_EQ(Revision(1234567890123, 1700000000, "ff"), "1234567890123-1700000000-ff");
  // The minus sign of the second follows the separator directly, which gives the double dash.
  EXPECT_EQ(Revision(-1, -5, ""), "-1--5-");
}

TEST(NormalizeTest, Cases) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  // Normalizing is purely lexical: "a/../b" loses "a" without asking whether it exists. A leading
  // ".." stays in a relative path because nothing before it can be cancelled, but is dropped at
  // the root, where there is nothing above.
  const Case kCases[] = {
      {"a/b", "a/b"},
      {"a\\b", "a/b"},
      {"a//b/", "a/b"},
      {"a\\\\b\\", "a/b"},
      {"./a/./b", "a/b"},
      {"a/../b", "b"},
      {"a\\..\\b", "b"},
      {"../a", "../a"},
      {"/a/b/", "/a/b"},
      {"", "."},
      {"/", "/"},
      {"/..", "/"},
      {"根/照片\\x.jpg", "根/照片/x.jpg"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Normalize(c.in), c.want);
  }
}

TEST(ReconcileTest, Cases) {
  struct Case {
    std::string_view name;
    std::vector<Record> records;
    // Observations hold views, and those in the table point at string literals, so they stay valid
    // for the whole run.
    std::vector<Observation> observations;
    std::vector<std::string> want;  // assignments, in the order returned
    int want_fresh;
    // Compared in order as "path=id" lines with normalized paths, whatever order and spelling the
    // records had.
    std::vector<std::string> want_removed;
  };
  // Matching by path finishes before any matching by fingerprint, and fingerprints are then tried
  // in path order. For the ambiguous match that stays available, A/c.jpg has no hash, so both
  // records fit and it gets new1; A/d.jpg then has h2, which rules out id1 and leaves id2 as its
  // single match. Had the first file used up the candidates, the second could not have moved.
  const Case kCases[] = {
      {"unchanged file keeps its id",
       {{"id1", "A/x.jpg", 10, 100, ""}},
       {{"A/x.jpg", 10, 100, ""}},
       {"A/x.jpg=id1 10-100-"},
       0,
       {}},
      {"move keeps the id and is not removed",
       {{"id1", "A/x.jpg", 10, 100, ""}},
       {{"A/sub/y.jpg", 10, 100, ""}},
       {"A/sub/y.jpg=id1 moved 10-100-"},
       0,
       {}},
      {"a different second is not a move",
       {{"id1", "A/x.jpg", 10, 100, ""}},
       {{"A/y.jpg", 10, 101, ""}},
       {"A/y.jpg=new1 10-101-"},
       1,
       {"A/x.jpg=id1"}},
      {"ambiguous pair gives a fresh id and both old records go",
       {{"id1", "A/a.jpg", 10, 100, ""}, {"id2", "A/b.jpg", 10, 100, ""}},
       {{"A/c.jpg", 10, 100, ""}},
       {"A/c.jpg=new1 10-100-"},
       1,
       {"A/a.jpg=id1", "A/b.jpg=id2"}},
      {"candidates of an ambiguous match stay available",
       {{"id1", "A/a.jpg", 10, 100, "h1"}, {"id2", "A/b.jpg", 10, 100, "h2"}},
       {{"A/c.jpg", 10, 100, ""}, {"A/d.jpg", 10, 100, "h2"}},
       {"A/c.jpg=new1 10-100-", "A/d.jpg=id2 moved 10-100-h2"},
       1,
       {"A/a.jpg=id1"}},
      {"size change at the same path keeps the id with a new revision",
       {{"id1", "A/x.jpg", 10, 100, ""}},
       {{"A/x.jpg", 12, 200, ""}},
       {"A/x.jpg=id1 12-200-"},
       0,
       {}},
      {"stored hash with unknown observed hash still matches",
       {{"id1", "A/x.jpg", 10, 100, "h1"}},
       {{"A/y.jpg", 10, 100, ""}},
       {"A/y.jpg=id1 moved 10-100-"},
       0,
       {}},
      {"unknown stored hash with observed hash still matches",
       {{"id1", "A/x.jpg", 10, 100, ""}},
       {{"A/y.jpg", 10, 100, "h2"}},
       {"A/y.jpg=id1 moved 10-100-h2"},
       0,
       {}},
      {"two known hashes that differ do not match",
       {{"id1", "A/x.jpg", 10, 100, "h1"}},
       {{"A/y.jpg", 10, 100, "h2"}},
       {"A/y.jpg=new1 10-100-h2"},
       1,
       {"A/x.jpg=id1"}},
      {"duplicate normalized paths never share an id",
       {{"id1", "A/b", 10, 100, ""}},
       {{"A\\b", 10, 100, ""}, {"A//b/", 10, 100, ""}, {"A/b", 10, 100, ""}},
       {"A/b=id1 10-100-", "A/b=new1 10-100-", "A/b=new2 10-100-"},
       2,
       {}},
      {"a duplicate path may still take another record by fingerprint",
       {{"id1", "A/b", 10, 100, ""}, {"id2", "A/old", 20, 200, ""}},
       {{"A\\b", 10, 100, ""}, {"A/b", 20, 200, ""}},
       {"A/b=id1 10-100-", "A/b=id2 moved 20-200-"},
       0,
       {}},
      {"a duplicate path uses its own fingerprint, not the first one's",
       {{"id1", "A/b", 10, 100, ""}, {"id2", "A/old", 10, 100, ""}},
       {{"A\\b", 30, 300, ""}, {"A/b", 10, 100, ""}},
       {"A/b=id1 30-300-", "A/b=id2 moved 10-100-"},
       0,
       {}},
      {"no observations: every record removed, by path",
       {{"id2", "B/z.jpg", 1, 1, ""}, {"id1", "A/y.jpg", 1, 1, ""}, {"id3", "A\\a.jpg", 2, 2, ""}},
       {},
       {},
       0,
       {"A/a.jpg=id3", "A/y.jpg=id1", "B/z.jpg=id2"}},
      {"the later of two records with one normalized path wins",
       {{"id1", "A\\x", 10, 100, ""}, {"id2", "A/x", 20, 200, ""}},
       {{"A/x", 30, 300, ""}},
       {"A/x=id2 30-300-"},
       0,
       {"A/x=id1"}},
      {"the losing record can still be taken by a move",
       {{"id1", "A\\x", 10, 100, ""}, {"id2", "A/x", 20, 200, ""}},
       {{"A/x", 30, 300, ""}, {"A/y", 10, 100, ""}},
       {"A/x=id2 30-300-", "A/y=id1 moved 10-100-"},
       0,
       {}},
      {"a record taken by a move is not taken again",
       {{"id1", "A/x", 10, 100, ""}},
       {{"A/y", 10, 100, ""}, {"A/z", 10, 100, ""}},
       {"A/y=id1 moved 10-100-", "A/z=new1 10-100-"},
       1,
       {}},
      {"records sharing an id are claimed together",
       {{"id1", "A/x", 10, 100, ""}, {"id1", "A/y", 20, 200, ""}},
       {{"A/x", 10, 100, ""}, {"A/y", 20, 200, ""}},
       {"A/x=id1 10-100-", "A/y=new1 20-200-"},
       1,
       {}},
      {"assignments and removals come in byte order of path",
       {{"r1", "z", 1, 1, ""}, {"r2", "\xc3\xa9", 1, 2, ""}, {"r3", "B", 1, 3, ""}},
       {{"b/2", 5, 5, ""}, {"a/1", 5, 6, ""}, {"\xc3\xa9t\xc3\xa9", 5, 7, ""}, {"C", 5, 8, ""}},
       {"C=new1 5-8-", "a/1=new2 5-6-", "b/2=new3 5-5-", "\xc3\xa9t\xc3\xa9=new4 5-7-"},
       4,
       {"B=r3", "z=r1", "\xc3\xa9=r2"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    CountingGenerator generator;

    Reconciliation got = Reconcile(c.records, c.observations, generator.Get());

    EXPECT_EQ(Lines(got.assignments), c.want);
    EXPECT_EQ(got.fresh_ids, c.want_fresh);
    // Catches a generator that is called for an id nobody receives, which the reported count alone
    // would not show.
    EXPECT_EQ(generator.calls, c.want_fresh);
    EXPECT_EQ(Lines(got.removed), c.want_removed);

    // The same among the unchanged files of a large library, whose per-file
    // work is shared among threads: the case decides as it did alone.
    constexpr int kPadding = 20000;
    std::vector<Record> records = c.records;
    std::vector<Observation> observations = c.observations;
    std::vector<std::string> padding;
    for (int i = 0; i < kPadding; ++i) {
      // Each padding row has its own second, and no table case uses size 7777, so padding cannot
      // become a fingerprint candidate for a case's files. The zero-padded number makes path order
      // equal to loop order, so `padding` is already in the order the assignments come back.
      records.push_back(
          {fmt::format("pad{}", i), fmt::format("M/pad/{:05}.jpg", i), 7777, 900000 + i, ""});
      padding.push_back(fmt::format("{}=pad{} 7777-{}-", records.back().path, i, 900000 + i));
    }
    // Runs only once `records` is complete, because growing the vector may move its strings and
    // leave earlier views dangling. It starts past the case's own records, whose fate depends on
    // the case's observations alone.
    for (size_t i = c.records.size(); i < records.size(); ++i) {
      observations.push_back({records[i].path, records[i].size, records[i].mod_time, ""});
    }
    CountingGenerator padded_generator;
    // A new generator restarts at new1. Padding files all keep their ids by path and draw none, so
    // the case's expected ids hold unchanged.
    Reconciliation padded = Reconcile(records, observations, padded_generator.Get());
    std::vector<std::string> own, padded_lines;
    // Splitting keeps the relative order within both groups, so the case's lines can be compared
    // as before even when padding sorts between them.
    for (std::string& line : Lines(padded.assignments)) {
      (line.starts_with("M/pad/") ? padded_lines : own).push_back(std::move(line));
    }
    EXPECT_EQ(own, c.want);
    EXPECT_EQ(padded_lines, padding);
    EXPECT_EQ(padded.fresh_ids, c.want_fresh);
    EXPECT_EQ(Lines(padded.removed), c.want_removed);
  }
}

TEST(ReconcileTest, RemovedRecordsKeepTheirFields) {
  // The literal holds two backslashes and a trailing slash: they become "A//x.jpg/", which cleans
  // to "A/x.jpg". Only the path may differ from the stored record.
  const std::vector<Record> records = {{"id1", "A\\\\x.jpg/", 42, 1700000000, "abc"}};
  CountingGenerator generator;

  Reconciliation got = Reconcile(records, {}, generator.Get());

  ASSERT_EQ(got.removed.size(), 1u);
  const Record& removed = got.removed[0];
  EXPECT_EQ(removed.file_id, "id1");
  EXPECT_EQ(removed.path, "A/x.jpg");
  EXPECT_EQ(removed.size, 42);
  EXPECT_EQ(removed.mod_time, 1700000000);
  EXPECT_EQ(removed.content_hash, "abc");
}

// A whole folder moved at once: every file finds its old id, and the work
// stays linear (the candidate index is keyed by size and second).
TEST(ReconcileTest, LargeMoveKeepsEveryID) {
  // Above the 16384 records from which Decide shares work among threads, so this also runs the
  // threaded id lookup.
  constexpr int kFiles = 20000;
  std::vector<Record> records;
  std::vector<std::string> paths;
  for (int i = 0; i < kFiles; ++i) {
    // All files share one second, so the size alone tells them apart: file 5 has size 1005 and is
    // the only record with that fingerprint.
    records.push_back(
        {fmt::format("id{}", i), fmt::format("A/old/{:05}.jpg", i), 1000 + i, 1700000000, ""});
    paths.push_back(fmt::format("A/new/{:05}.jpg", i));
  }
  std::vector<Observation> observations;
  // The views point into `paths`, which is already filled and must not grow from here on.
  for (int i = 0; i < kFiles; ++i) observations.push_back({paths[i], 1000 + i, 1700000000, ""});
  CountingGenerator generator;

  Reconciliation got = Reconcile(records, observations, generator.Get());

  ASSERT_EQ(got.assignments.size(), static_cast<size_t>(kFiles));
  // Zero-padded names sort by number, so assignment i belongs to file i.
  for (int i = 0; i < kFiles; ++i) {
    EXPECT_EQ(got.assignments[i].file_id, fmt::format("id{}", i));
    EXPECT_TRUE(got.assignments[i].moved);
  }
  EXPECT_EQ(got.fresh_ids, 0);
  EXPECT_TRUE(got.removed.empty());
}

// Observations in no order come back by path, each with its own size and
// time, its record's id where it had one, and fresh ids handed out in path
// order: a walk of several roots is not sorted as a whole.
TEST(ReconcileTest, ShuffledObservationsComeBackByPathWithTheirOwnFacts) {
  constexpr int kFiles = 3000;
  std::vector<Record> records;
  std::vector<std::string> paths;
  for (int i = 0; i < kFiles; ++i) {
    // File 40 becomes "d03/0040.jpg", since 40 % 37 is 3. Path order therefore differs from number
    // order, while the number stays readable from the path.
    paths.push_back(fmt::format("d{:02}/{:04}.jpg", i % 37, i));
    // Even files have a record; odd ones are new and need a fresh id.
    if (i % 2 == 0) records.push_back({fmt::format("id{}", i), paths.back(), i, 1700000000, ""});
  }
  std::vector<int> order(kFiles);
  for (int i = 0; i < kFiles; ++i) order[static_cast<size_t>(i)] = i;
  // The fixed seed repeats the same shuffle from run to run, and no expectation depends on which
  // order it yields.
  std::shuffle(order.begin(), order.end(), std::mt19937(7));
  std::vector<Observation> observations;
  // A second newer than their records: a file keeps its id by its path alone.
  for (int i : order) observations.push_back({paths[static_cast<size_t>(i)], i, 1700000001, ""});
  CountingGenerator generator;

  Reconciliation got = Reconcile(records, observations, generator.Get());

  ASSERT_EQ(got.assignments.size(), static_cast<size_t>(kFiles));
  int fresh = 0;
  for (size_t k = 0; k < got.assignments.size(); ++k) {
    const Assignment& a = got.assignments[k];
    if (k > 0) {
      // Strictly less, so a path returned twice fails as well as one out of order.
      ASSERT_LT(got.assignments[k - 1].path, a.path);
    }
    // Skips the four characters of "d03/" and reads the four digits after them, recovering the
    // file's number independently of its position.
    const int i = std::stoi(a.path.substr(4, 4));
    EXPECT_EQ(a.revision, fmt::format("{}-1700000001-", i)) << a.path;
    // Only the chosen branch is evaluated, so `fresh` advances just for odd files and expects
    // new1, new2 and so on in path order.
    EXPECT_EQ(a.file_id, i % 2 == 0 ? fmt::format("id{}", i) : fmt::format("new{}", ++fresh))
        << a.path;
    EXPECT_FALSE(a.moved) << a.path;
  }
  EXPECT_EQ(got.fresh_ids, kFiles / 2);
  EXPECT_TRUE(got.removed.empty());
}

}  // namespace
}  // namespace korvalin::identity
