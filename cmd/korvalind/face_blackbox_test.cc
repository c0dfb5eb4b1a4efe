// Black-box tests of the face phase through the built binary: `scan` with
// tiny face models made by the test and the real ONNX Runtime fills the
// face tables and publishes people; `face-reindex` and `face-merge` work on
// that catalog; without models or with a corrupt model nothing breaks.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "cmd/korvalind/blackbox_testing.h"
#include "internal/face/face_testing.h"

namespace korvalin::cli {
namespace {

using blackbox::CatalogReader;
using blackbox::Outcome;
using blackbox::PhotoTree;
using blackbox::RunKorvalind;
using blackbox::RunTool;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// Runs the built binary against a temporary photo tree and checks its exit status, its printed
// lines and the rows it leaves in the catalog database. SetUp writes working models, and a test
// then adds pictures, scans them, and runs the offline commands on the same data directory. The
// order matters: face-reindex and face-merge act on what the scan stored, and the corrupt-model
// test relies on failure counts carried from one run to the next. Tests choose the engine through
// the environment they pass, so leaving a variable out is how they make it unavailable.
class FaceCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    face::fixtures::DetectorSpec detector = face::fixtures::SceneDetector();
    face::fixtures::EmbedderSpec embedder;
    ASSERT_EQ(face::fixtures::WriteModels(models_.Path(), &detector, &embedder), "");
  }

  // A picture of the scene's size in one colour: the tiny models find the
  // scene's two faces in it, with an embedding that follows the colour.
  void Picture(const std::string& rel, const std::string& colour) {
    RunTool({"convert", "-size", "320x240", "xc:" + colour, tree_.Path(rel)});
  }

  std::vector<std::string> Engine() const {
    return {"ORT_SHARED_LIBRARY=" + face::fixtures::ORTLibrary(),
            "KV_FACE_MODELS=" + models_.Path()};
  }

  // Expects status 0 whatever the face engine does: the tests without models and with a corrupt
  // one also come through here, so a failing face phase must not fail the scan.
  Outcome Scan(const std::vector<std::string>& env) {
    Outcome got = RunKorvalind(tree_.ScanArgs({tree_.Photos()}), env);
    EXPECT_EQ(got.status, 0) << got.err;
    return got;
  }

  // The table name is joined into the SQL because SQLite can bind values but not identifiers.
  std::string Count(const std::string& table) {
    return CatalogReader(tree_.StatePath()).Value("SELECT count(*) FROM " + table);
  }

  // Takes several statements separated by semicolons. The error text belongs to SQLite, so it is
  // read into the failure message before sqlite3_free, which accepts null after a success.
  void Exec(const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(tree_.StatePath().c_str(), &db), SQLITE_OK);
    char* error = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK)
        << (error ? error : "");
    sqlite3_free(error);
    sqlite3_close(db);
  }

  korvalin::fixtures::ScopedTempDir models_{"face_models"};
  PhotoTree tree_{"faces"};
};

TEST_F(FaceCommandsTest, ScanPublishesPeopleAndTheCommandsWorkOnThem) {
  // The tiny recogniser sees every one-colour face alike: one person, two
  // faces per picture.
  Picture("l1.jpg", "gray90");
  Picture("l2.jpg", "gray85");
  Picture("l3.jpg", "gray80");
  Picture("d1.jpg", "gray10");
  Picture("d2.jpg", "gray15");
  Outcome scan = Scan(Engine());
  EXPECT_THAT(scan.err, HasSubstr("人脸：本轮分析 5 张（待分析 5 → 0）"));
  EXPECT_THAT(scan.err, HasSubstr("人脸：已发布 10 张脸 / 1 个簇"));
  {
    // The block ends this reader's life before face-reindex opens the same catalog for writing.
    CatalogReader db(tree_.StatePath());
    EXPECT_EQ(db.Value("SELECT count(*) FROM face_analysis WHERE model = 'yunet_sface_v1'"), "5");
    EXPECT_EQ(db.Value("SELECT count(*) FROM face_detections"), "10");
    EXPECT_EQ(db.Rows("SELECT face_count FROM face_clusters ORDER BY face_count"),
              (std::vector<std::vector<std::string>>{{"10"}}));
    // Looks for faces that point at a cluster with no row. A face whose cluster_id is NULL would
    // not be counted, since NOT IN yields NULL for it.
    EXPECT_EQ(db.Value("SELECT count(*) FROM faces WHERE cluster_id NOT IN "
                       "(SELECT cluster_id FROM face_clusters)"),
              "0");
  }
  const std::string generation = CatalogReader(tree_.StatePath()).Meta("generation");

  // face-reindex analyses nothing new and publishes the same people.
  Outcome reindex = RunKorvalind({"face-reindex", "--out", tree_.Data()}, Engine());
  EXPECT_EQ(reindex.status, 0) << reindex.err;
  // MatchesRegex must match the whole output, so an extra line would fail. The full-width
  // parentheses are literal text, not a regex group.
  EXPECT_THAT(reindex.out, MatchesRegex("开始重算人脸索引（out=" + tree_.Data() +
                                        "）…\n人脸重算完成（[0-9]+\\.[0-9]s）\n"));
  EXPECT_THAT(reindex.err, HasSubstr("人脸：已发布 10 张脸 / 1 个簇"));
  // Publishing moves the generation on by exactly one, even though the people come out the same.
  EXPECT_EQ(std::stoll(CatalogReader(tree_.StatePath()).Meta("generation")),
            std::stoll(generation) + 1);

  // Split the person by picture; face-merge joins the halves again under
  // the cluster with more faces.
  const std::string person =
      CatalogReader(tree_.StatePath()).Value("SELECT cluster_id FROM face_clusters");
  // The new cluster takes l1 and l2, two faces each, hence the 4; six faces stay with the person,
  // whose row still says 10. Both rows share one centroid, so the merge has to join them. The
  // expected total afterwards is 10, not 10 + 4, so stored counts must not simply be added up.
  Exec(
      "INSERT INTO face_clusters(cluster_id, centroid, face_count, cover_face_id, model) "
      "SELECT 'c:split', centroid, 4, cover_face_id, model FROM face_clusters WHERE cluster_id = "
      "'" +
      person + "'; UPDATE faces SET cluster_id = 'c:split' WHERE asset_key IN ('l1', 'l2');");
  // No engine variables are passed: merging needs only what the catalog already holds.
  Outcome merge = RunKorvalind({"face-merge", "--out", tree_.Data()});
  EXPECT_EQ(merge.status, 0) << merge.err;
  EXPECT_THAT(merge.out,
              MatchesRegex("合并前：2 簇 / 10 脸\n合并后：1 簇 / 10 脸（[0-9]+\\.[0-9]s）\n"));
  CatalogReader db(tree_.StatePath());
  EXPECT_EQ(db.Value("SELECT count(*) FROM faces WHERE cluster_id = ?1", {person}), "10");
  EXPECT_EQ(db.Rows("SELECT cluster_id, face_count FROM face_clusters"),
            (std::vector<std::vector<std::string>>{{person, "10"}}));
}

TEST_F(FaceCommandsTest, WithoutModelsScansAsBefore) {
  Picture("l1.jpg", "gray90");
  Outcome scan = Scan({"ORT_SHARED_LIBRARY=" + face::fixtures::ORTLibrary()});
  EXPECT_THAT(scan.err, HasSubstr("人脸：引擎不可用，跳过"));
  EXPECT_EQ(Count("face_analysis"), "0");
  EXPECT_EQ(Count("faces"), "0");

  // Here neither the runtime nor the models are named, yet the command still exits with 0, because
  // an unavailable engine means skipping, not failing.
  Outcome reindex = RunKorvalind({"face-reindex", "--out", tree_.Data()});
  EXPECT_EQ(reindex.status, 0) << reindex.err;
  EXPECT_THAT(reindex.err, HasSubstr("人脸：引擎不可用，跳过"));

  // An empty index is valid input: nothing is merged and the status stays 0.
  Outcome merge = RunKorvalind({"face-merge", "--out", tree_.Data()});
  EXPECT_EQ(merge.status, 0) << merge.err;
  EXPECT_THAT(merge.out, MatchesRegex("合并前：0 簇 / 0 脸\n合并后：0 簇 / 0 脸（[0-9.]+s）\n"));
}

TEST_F(FaceCommandsTest, CorruptModelIsAClearErrorNeverACrash) {
  Picture("l1.jpg", "gray90");
  Picture("l2.jpg", "gray80");
  // The temporary stream is closed at the end of this statement, so the broken file is on disk
  // before the scan starts.
  std::ofstream(models_.File(std::string(face::kDetectorModelFile)), std::ios::trunc)
      << "not a model";
  Outcome scan = Scan(Engine());
  EXPECT_THAT(scan.err, HasSubstr("人脸：分析失败 key=l1: "));
  EXPECT_THAT(scan.err,
              HasSubstr("人脸：阶段失败（目录仍可用）: face analysis incomplete: 2/2 待分析"));
  EXPECT_EQ(Count("assets"), "2");

  // Each run counts a strike; the third ledgers the pictures without faces.
  for (int run = 2; run <= 3; ++run) {
    // The scan above was the first strike, so the loop starts at 2. Run 2 still leaves 2 of 2
    // pictures pending and exits with 1; run 3 reaches the limit, records both and exits with 0.
    Outcome reindex = RunKorvalind({"face-reindex", "--out", tree_.Data()}, Engine());
    if (run < 3) {
      EXPECT_EQ(reindex.status, 1);
      EXPECT_THAT(reindex.err, HasSubstr("人脸重算失败: face analysis incomplete: 2/2 待分析\n"));
    } else {
      EXPECT_EQ(reindex.status, 0) << reindex.err;
      EXPECT_THAT(reindex.err, HasSubstr("连续失败 3 次，按「无脸」落台账并停止重试"));
    }
  }
  // Both pictures now count as analysed although no face was stored, which is what stops further
  // retries.
  EXPECT_EQ(Count("face_analysis"), "2");
  EXPECT_EQ(Count("faces"), "0");
}

TEST_F(FaceCommandsTest, FlagsAndFailures) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  const std::string missing = tree_.Base() + "/file";
  // With a plain file at this path, state.db below it cannot be opened, whatever the user's
  // permissions.
  std::ofstream(missing) << "x";  // a file where the data directory should be
  const Case kCases[] = {
      {{"face-merge", "--bogus"}, 2, "flag provided but not defined: -bogus"},
      {{"face-reindex", "--bogus"}, 2, "flag provided but not defined: -bogus"},
      {{"face-merge", "--help"}, 0, "扫描产物目录（含 state.db）；默认用户数据目录"},
      {{"face-reindex", "-h"}, 0, "扫描产物目录（含 state.db / thumbnails）；默认用户数据目录"},
      {{"face-merge", "--out", missing}, 1, "打开目录库失败: "},
  };
  for (const Case& c : kCases) {
    // The trace reads two arguments, so a new case needs at least two.
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    Outcome got = RunKorvalind(c.args);
    EXPECT_EQ(got.status, c.status);
    EXPECT_THAT(got.err, HasSubstr(c.err));
  }
  // Kept out of the table because a Case carries no environment and this run needs the engine's.
  Outcome reindex = RunKorvalind({"face-reindex", "--out", missing}, Engine());
  EXPECT_EQ(reindex.status, 1);
  EXPECT_THAT(reindex.err, HasSubstr("人脸重算失败: "));
}

}  // namespace
}  // namespace korvalin::cli
