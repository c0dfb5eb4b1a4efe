/*
 * Finds faces in the thumbnails of catalog images and publishes them grouped into clusters.
 * RunFaceIndex joins the two stages: AnalyzeFaces works through candidates whose current revision
 * is not in the ledger and saves their faces batch by batch, then PublishFaceClusters clusters the
 * stored detections and replaces the index. The ledger, kept in the store per engine model, links
 * them: it lets analysis resume after a stop, and publication is refused while a candidate is
 * missing from it. Worker threads only decode pictures and run the engine; the calling thread does
 * the store work.
 */
#include "internal/pipeline/faces.h"

#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <optional>
#include <set>
#include <utility>

#include "internal/base/log.h"
#include "internal/base/path.h"
#include "internal/base/task_threads.h"
#include "internal/face/cluster.h"
#include "internal/thumbnails/thumbnails.h"

namespace korvalin::pipeline {
namespace {

constexpr int kDefaultFaceBatch = 25;
constexpr int kDefaultFaceWorkers = 4;
// Shared by AnalyzeFaces and ReindexFaces; says that OutDir and StatePath must not be empty.
constexpr std::string_view kNeedDirs = "OutDir 与 StatePath 不能为空";

// What analysing one asset gave: ok with its faces (none when the picture
// has no face or cannot be read), or not ok when the engine failed.
struct Analysis {
  bool ok = false;
  std::vector<face::FaceRecord> faces;
};

// A key in the ledger is not enough: if the asset was analysed at "pk-200" and is now at "pk-250",
// it is pending again.
bool Analysed(const state::AssetRecord& asset, const std::map<std::string, std::string>& ledger) {
  auto it = ledger.find(asset.key);
  return it != ledger.end() && it->second == asset.revision;
}

// Runs on several threads at once with the same engine, so Analyze must allow concurrent calls. It
// leaves the store alone and hands everything back in the result.
Analysis AnalyzeOne(const face::Engine& engine, const std::string& out_dir,
                    const state::AssetRecord& asset) {
  const std::string path = internal::PrimaryThumbPath(out_dir, asset);
  // Counts as analysed with no faces, so the asset is ledgered and not tried again until its
  // revision changes. An unreadable thumbnail below is treated the same way.
  if (path.empty()) return {true, {}};
  auto file = thumbnails::ImageFile::Open(path);
  // A failed open is carried on as a failed decode, so one check handles both.
  auto image = file ? std::move(*file).Decode() : std::unexpected(file.error());
  if (!image) {
    base::Logf("人脸：缩略图不可解码 key={}: {}", asset.key, image.error().Message());
    return {true, {}};
  }
  // The view borrows the pixels, so image must stay alive until Analyze returns.
  const face::ImageView view{image->width, image->height, image->Stride(), image->rgba.get()};
  auto detections = engine.Analyze(view);
  if (!detections) {
    base::Logf("人脸：分析失败 key={}: {}", asset.key, detections.error().Message());
    // Only an engine failure gives ok = false, which AnalyzeFaces counts as a strike.
    return {false, {}};
  }
  Analysis out{true, {}};
  for (size_t i = 0; i < detections->size(); ++i) {
    face::Detection& d = (*detections)[i];
    // Detections without a 128-value embedding are dropped, but i still counts them: if the first
    // is dropped, the second keeps index 1 in its face id.
    if (d.embedding.size() != 128) continue;
    face::FaceRecord f;
    f.face_id = internal::FaceIDFor(asset.key, i, d.x, d.y, d.w, d.h);
    f.asset_key = asset.key;
    f.x = d.x;
    f.y = d.y;
    f.w = d.w;
    f.h = d.h;
    f.quality = d.quality;
    f.embedding = std::move(d.embedding);
    out.faces.push_back(std::move(f));
  }
  return out;
}

}  // namespace

namespace internal {

// The id depends on nothing but its arguments, so analysing an unchanged picture again gives the
// same ids as long as the order and the boxes rounded to four decimals agree.
std::string FaceIDFor(std::string_view asset_key, size_t index, float x, float y, float w,
                      float h) {
  std::string input(asset_key);
  // Indexes 0 and 256 give the same byte; beyond that the box text has to tell the faces apart.
  input.push_back(static_cast<char>(index % 256));
  char box[128];
  std::snprintf(box, sizeof box, "%.4f:%.4f:%.4f:%.4f", static_cast<double>(x),
                static_cast<double>(y), static_cast<double>(w), static_cast<double>(h));
  input += box;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(input.data(), input.size(), digest, &size, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id = "f:";
  // Ten bytes become 20 hex digits, high half first, so a byte of 0xAF adds "af" and the whole id
  // has 22 characters.
  for (int i = 0; i < 10; ++i) {
    id.push_back(kHex[digest[i] >> 4]);
    id.push_back(kHex[digest[i] & 15]);
  }
  return id;
}

std::string PrimaryThumbPath(const std::string& out_dir, const state::AssetRecord& asset) {
  const state::MemberRecord* chosen = nullptr;
  for (const state::MemberRecord& m : asset.members) {
    if (m.file_id == asset.primary_file_id && !m.thumbnail.empty()) {
      chosen = &m;
      break;
    }
  }
  // Reached also when the primary member exists but has no thumbnail; the first member with one
  // then stands in.
  if (chosen == nullptr) {
    for (const state::MemberRecord& m : asset.members) {
      if (!m.thumbnail.empty()) {
        chosen = &m;
        break;
      }
    }
  }
  if (chosen == nullptr) return "";
  // The scan stores "thumbnails/<name>"; the Photos import stores the bare
  // name of a file in the same directory.
  if (chosen->thumbnail.find('/') == std::string::npos) {
    // With out_dir "data", a bare "a.jpg" becomes "data/thumbnails/a.jpg", the same path that
    // "thumbnails/a.jpg" gives below.
    return base::PathJoin(base::PathJoin(out_dir, "thumbnails"), chosen->thumbnail);
  }
  return base::PathJoin(out_dir, chosen->thumbnail);
}

}  // namespace internal

std::shared_ptr<const face::Engine> FaceEngine(const Config& config) {
  return config.face ? config.face : face::NewEngineFromEnv();
}

bool IsFaceCandidate(const state::AssetRecord& asset) {
  return asset.kind == "image" && asset.display_issue.empty() &&
         asset.content_kind != "screenCapture" && asset.content_kind != "utilityShot";
}

base::Result<FaceProgressInfo> FaceProgressWith(state::Store& store, const face::Engine& engine) {
  FaceProgressInfo info;
  info.model = engine.ModelVersion();
  info.available = engine.Available();
  auto assets = store.ReadAssets();
  if (!assets) return std::unexpected(base::Error::Wrap(assets.error(), "list assets"));
  for (const state::AssetRecord& a : *assets) info.candidates += IsFaceCandidate(a) ? 1 : 0;
  if (!info.available) {
    // Without an engine the ledger is not consulted: analyzed stays 0 and every candidate is
    // reported as pending.
    info.pending = info.candidates;
    return info;
  }
  auto ledger = store.FaceAnalysisLedger(info.model);
  if (!ledger) return std::unexpected(ledger.error());
  for (const state::AssetRecord& a : *assets) {
    // Ledger entries of assets that are gone or no longer candidates are not counted, so analyzed
    // cannot exceed candidates and pending cannot go negative.
    if (IsFaceCandidate(a) && Analysed(a, *ledger)) ++info.analyzed;
  }
  info.pending = info.candidates - info.analyzed;
  return info;
}

FaceProgressResult FaceProgress(const Config& config) {
  const std::shared_ptr<const face::Engine> engine = FaceEngine(config);
  FaceProgressResult out;
  // Set before the store is opened, so the model is known to the caller even when opening fails.
  out.info.model = engine->ModelVersion();
  auto store = state::Store::Open(config.state_path);
  if (!store) {
    out.status = std::unexpected(store.error());
    return out;
  }
  auto info = FaceProgressWith(**store, *engine);
  if (!info) {
    out.status = std::unexpected(info.error());
    return out;
  }
  out.info = std::move(*info);
  return out;
}

base::Result<int64_t> AnalyzeFaces(const FaceKeepGoing& keep_going, const Config& config) {
  const std::shared_ptr<const face::Engine> engine = FaceEngine(config);
  // Comes before the path check, so without an engine even a config with empty paths returns 0 and
  // no error.
  if (!engine->Available()) {
    base::LogLine(kFaceEngineUnavailable);
    return 0;
  }
  if (config.out_dir.empty() || config.state_path.empty()) {
    return std::unexpected(base::Error::New(std::string(kNeedDirs)));
  }
  std::unique_ptr<state::Store> store = TRY(state::Store::Open(config.state_path));
  const std::string model = engine->ModelVersion();
  // Must precede the two reads below, so that the ledger and the failure keys show what the purge
  // left.
  if (auto purged = store->PurgeFaceAnalysis(model); !purged) {
    return std::unexpected(base::Error::Wrap(purged.error(), "purge face analysis"));
  }
  auto assets = store->ReadAssets();
  if (!assets) return std::unexpected(base::Error::Wrap(assets.error(), "list assets"));
  std::map<std::string, std::string> ledger = TRY(store->FaceAnalysisLedger(model));
  std::set<std::string> failed = TRY(store->FaceFailureKeys(model));

  // Holds pointers into *assets, which must stay unchanged until the last batch is done.
  std::vector<const state::AssetRecord*> pending;
  for (const state::AssetRecord& a : *assets) {
    if (IsFaceCandidate(a) && !Analysed(a, ledger)) pending.push_back(&a);
  }
  const size_t batch =
      config.face_batch_size > 0 ? static_cast<size_t>(config.face_batch_size) : kDefaultFaceBatch;
  // Never more threads than pictures in a batch: 3 pending pictures with the default of 4 give 3
  // workers, and none pending gives 0.
  const int workers = std::min<int>(config.workers > 0 ? config.workers : kDefaultFaceWorkers,
                                    static_cast<int>(std::min(pending.size(), batch)));
  // Pictures of a batch are analysed side by side; what they gave is
  // recorded afterwards in catalog order, as one thread would.
  std::optional<base::TaskThreads> threads;
  if (workers > 1) threads.emplace(workers);

  int64_t count = 0;
  for (size_t start = 0; start < pending.size(); start += batch) {
    // Stopping here loses nothing, as earlier batches are already saved; the next call finds the
    // rest still pending.
    if (keep_going && !keep_going()) return count;
    const size_t end = std::min(pending.size(), start + batch);
    // One slot per picture, at its offset in the batch. Threads write to different slots, so no
    // lock is needed.
    std::vector<Analysis> results(end - start);
    if (threads) {
      // A shared counter hands out each index once, so a slow picture does not hold up the other
      // threads; a thread stops when it draws an index at or past end. The results are read right
      // after RunOnAll, which must therefore return only when every thread is done.
      std::atomic<size_t> next{start};
      threads->RunOnAll([&](size_t) {
        for (size_t i; (i = next.fetch_add(1)) < end;) {
          results[i - start] = AnalyzeOne(*engine, config.out_dir, *pending[i]);
        }
      });
    } else {
      for (size_t i = start; i < end; ++i) {
        results[i - start] = AnalyzeOne(*engine, config.out_dir, *pending[i]);
      }
    }

    std::vector<state::FaceAnalysisItem> items;
    for (size_t i = start; i < end; ++i) {
      const state::AssetRecord& asset = *pending[i];
      Analysis& r = results[i - start];
      if (r.ok) {
        // The set read at the start spares a store call for assets that never failed. A failed
        // clearing is only logged, and the faces are still saved.
        if (failed.contains(asset.key)) {
          if (auto cleared = store->ClearFaceFailure(asset.key); !cleared) {
            base::Logf("人脸：清理失败计数出错 key={}: {}", asset.key, cleared.error().Message());
          }
        }
        items.push_back({asset.key, asset.revision, std::move(r.faces)});
        continue;
      }
      // If the strike cannot be recorded, the asset is simply left out of the ledger and stays
      // pending.
      auto strikes = store->RecordFaceFailure(model, asset.key, asset.revision);
      if (!strikes) {
        base::Logf("人脸：记录失败次数出错 key={}: {}", asset.key, strikes.error().Message());
        continue;
      }
      // Strikes one and two leave the asset pending, and the third ledgers it with no faces. Each
      // call tries an asset once, so reaching the limit takes three calls.
      if (*strikes < kFaceStrikeLimit) continue;
      base::Logf("人脸：key={} 连续失败 {} 次，按「无脸」落台账并停止重试", asset.key, *strikes);
      items.push_back({asset.key, asset.revision, {}});
    }
    // Every picture of the batch failed below the limit, so there is nothing to save.
    if (items.empty()) continue;
    if (auto saved = store->SaveFaceAnalysis(model, items); !saved) {
      return std::unexpected(base::Error::Wrap(saved.error(), "save face analysis"));
    }
    // Includes assets ledgered after their last strike, not just those the engine could analyse.
    count += static_cast<int64_t>(items.size());
  }
  if (count > 0) {
    base::Logf("人脸：本轮分析 {} 张（待分析 {} → {}）", count, pending.size(),
               static_cast<int64_t>(pending.size()) - count);
  }
  return count;
}

base::Result<void> PublishFaceClusters(const Config& config) {
  const std::shared_ptr<const face::Engine> engine = FaceEngine(config);
  // Success without an engine, leaving the published index as it is.
  if (!engine->Available()) return {};
  const std::string model = engine->ModelVersion();
  // Pins the engine already chosen, so that FaceProgress counts against the same model as the
  // detections read below.
  Config with_engine = config;
  with_engine.face = engine;
  FaceProgressResult progress = FaceProgress(with_engine);
  if (!progress.status) return std::unexpected(progress.status.error());
  // A single pending candidate blocks publication and leaves the old index in place. The named
  // cause lets callers tell this from a store error.
  if (progress.info.pending > 0) {
    return std::unexpected(
        base::Error::WithCause(fmt::format("{}: {}/{} 待分析", ErrFaceAnalysisIncomplete.Message(),
                                           progress.info.pending, progress.info.candidates),
                               ErrFaceAnalysisIncomplete));
  }
  std::unique_ptr<state::Store> store = TRY(state::Store::Open(config.state_path));
  std::vector<face::FaceRecord> detections = TRY(store->FaceDetections(model));
  std::vector<face::AssignInput> inputs;
  inputs.reserve(detections.size());
  for (face::FaceRecord& d : detections) {
    inputs.push_back({std::move(d.face_id), std::move(d.asset_key), std::move(d.embedding),
                      d.quality, d.x, d.y, d.w, d.h});
  }
  // The strings and embeddings have been moved to inputs; this frees the emptied records before
  // clustering starts. The inputs are dropped in turn once they are clustered.
  detections = {};
  face::Clustering result = face::Assign({}, {}, inputs);
  inputs = {};
  auto references = store->FaceContinuityReferences(model);
  if (!references) {
    return std::unexpected(base::Error::Wrap(references.error(), "face continuity references"));
  }
  // Settles the cluster ids against the stored references, so it has to happen before the index is
  // replaced with these clusters and faces.
  face::PreserveClusterIDs(result.clusters, result.faces, *references);
  if (auto replaced = store->ReplaceFaceIndex(result.clusters, result.faces); !replaced) {
    return std::unexpected(base::Error::Wrap(replaced.error(), "replace face index"));
  }
  base::Logf("人脸：已发布 {} 张脸 / {} 个簇", result.faces.size(), result.clusters.size());
  return {};
}

// Takes the config by value so it can store the chosen engine in it; analysis and publication then
// share one engine.
base::Result<void> RunFaceIndex(Config config) {
  if (config.skip_faces) return {};
  std::shared_ptr<const face::Engine> engine = FaceEngine(config);
  if (!engine->Available()) {
    base::LogLine(kFaceEngineUnavailable);
    return {};
  }
  config.face = std::move(engine);
  // An error here returns at once and skips publication. Candidates still below the strike limit
  // do not count as an error, but make the publication that follows report incomplete analysis.
  TRY(AnalyzeFaces({}, config));
  return PublishFaceClusters(config);
}

// Checking the paths first makes empty ones an error even when faces are skipped or no engine is
// available, cases in which RunFaceIndex alone would return success. It clears nothing itself, so
// assets still ledgered at their current revision are not analysed again.
base::Result<void> ReindexFaces(const Config& config) {
  if (config.out_dir.empty() || config.state_path.empty()) {
    return std::unexpected(base::Error::New(std::string(kNeedDirs)));
  }
  return RunFaceIndex(config);
}

}  // namespace korvalin::pipeline
