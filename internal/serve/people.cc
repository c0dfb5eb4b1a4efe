// GET /v1/people and GET /v1/perceptual-index: what the analysis found,
// for phones to show people albums and to fold near-duplicates on their side.

#include <algorithm>
#include <charconv>
#include <map>
#include <unordered_map>

#include "internal/base/format.h"
#include "internal/base/json.h"
#include "internal/serve/encoding.h"
#include "internal/serve/paths.h"
#include "internal/serve/scope.h"
#include "internal/serve/serve_internal.h"
#include "internal/serve/server_internal.h"
#include "internal/serve/snapshot.h"
#include "internal/state/store.h"

namespace korvalin::serve {
namespace {

// Two read-only handlers turn what the store holds into JSON: one joins face clusters to their
// photos, the other lists perceptual hashes. Both narrow the result to the request's library scope
// when it has one, and both build the complete document in a JSONWriter before sending it, so a
// failed store read can still become an error status. The index handler also compares the caller's
// generation and scope with the current ones, and answers with an empty "unchanged" document when
// both match.
constexpr std::string_view kCatalogReadFailed = "目录库读取失败";
// Serves as both the filter on stored entries and the version sent to the client, so one reply
// never mixes hashes of different versions.
constexpr std::string_view kPhashVersion = "phash-v1";

// Accepts only a complete decimal number: "12" gives 12, while "", "+5", "12x" and a value too
// large for 64 bits give nullopt. The caller then sends the full index instead of an error.
std::optional<uint64_t> ParseGeneration(std::string_view text) {
  uint64_t value = 0;
  if (text.empty() || text[0] < '0' || text[0] > '9') return std::nullopt;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Pads with zeros to a fixed width, so 255 becomes "00000000000000ff". A string also keeps all 64
// bits, which a JSON reader that stores numbers as doubles would round above 2^53.
std::string Hex16(uint64_t value) {
  // Sixteen digits and the terminating NUL.
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(value));
  return text;
}

// One person as phones read it.
struct PeopleCluster {
  // Borrowed from the cluster list that HandlePeople holds; that list must outlive this struct.
  const face::Cluster* cluster = nullptr;
  int64_t face_count = 0;
  std::string cover_face_id{};
  // This and the next two vectors run in parallel: index i is the same photo in each, in byte
  // order of the asset key.
  std::vector<std::string> asset_keys{};
  std::vector<std::string> primary_file_ids{};
  std::vector<float> qualities{};
};

}  // namespace

void ServerImpl::HandlePeople(httpx::ResponseWriter& w, httpx::Request& r) {
  // HEAD runs the same reads and checks as GET, so it reports the same errors, and only the body
  // is left out at the end.
  if (r.Method() != "GET" && r.Method() != "HEAD") {
    httpx::WriteError(w, "method not allowed", 405);
    return;
  }
  auto clusters = store_->FaceClusters();
  if (!clusters) {
    httpx::WriteError(w, clusters.error().Message(), 500);
    return;
  }
  auto assets = store_->ReadAssets();
  if (!assets) {
    httpx::WriteError(w, assets.error().Message(), 500);
    return;
  }
  // Keys and values are views into `assets`, which must stay alive and unmodified while the map is
  // in use.
  std::unordered_map<std::string_view, std::string_view> primary;
  primary.reserve(assets->size());
  for (const state::AssetRecord& asset : *assets) primary.emplace(asset.key, asset.primary_file_id);

  const LibraryScope* scope = LibraryScopeFrom(r);
  std::shared_ptr<const Catalog> catalog;
  // The catalog is loaded only for a scoped request. The lambda below dereferences both `catalog`
  // and `scope`, so it may be called only when `scope` is not null.
  if (scope != nullptr) {
    auto read = SnapshotWithin(std::chrono::nanoseconds::zero());
    if (!read) {
      httpx::WriteError(w, kCatalogReadFailed, 500);
      return;
    }
    catalog = std::move(*read);
  }
  // Visibility per primary file, asked once per request.
  std::unordered_map<std::string_view, bool> visible;
  // An asset that is unknown, or that has no primary file, counts as hidden.
  auto asset_visible = [&](std::string_view asset_key) {
    auto found = primary.find(asset_key);
    if (found == primary.end() || found->second.empty()) return false;
    // The placeholder false makes one look-up serve as both test and insert; FileVisible runs only
    // when the file id is new to the map.
    auto [it, inserted] = visible.try_emplace(found->second, false);
    if (inserted) {
      it->second =
          FileVisible(*catalog, found->second, scope->resolved_roots, scope->system_photos);
    }
    return it->second;
  };

  std::string model;
  std::vector<PeopleCluster> out;
  for (const face::Cluster& cluster : *clusters) {
    // Taken from the first cluster that names a model, even if the scope later drops that cluster.
    if (model.empty()) model = cluster.model;
    auto faces = store_->FacesForCluster(cluster.id);
    if (!faces) {
      httpx::WriteError(w, faces.error().Message(), 500);
      return;
    }
    int64_t counted = 0;
    bool cover_seen = false;
    std::map<std::string, float> best;  // asset key -> highest quality; sorted by bytes
    for (const face::FaceRecord& f : *faces) {
      // Hidden faces are skipped before anything is tallied, so they affect neither the count, the
      // cover nor the qualities.
      if (scope != nullptr && !asset_visible(f.asset_key)) continue;
      ++counted;
      if (f.face_id == cluster.cover_face_id) cover_seen = true;
      // Faces in one photo collapse to the best of them: qualities 0.4, 0.9 and 0.7 leave 0.9.
      auto [it, inserted] = best.try_emplace(f.asset_key, f.quality);
      if (!inserted && f.quality > it->second) it->second = f.quality;
    }
    PeopleCluster person{.cluster = &cluster,
                         .face_count = cluster.face_count,
                         .cover_face_id = cluster.cover_face_id};
    if (scope != nullptr) {
      // A person with no visible face is left out entirely. Without a scope, a cluster without
      // faces is still listed, with empty arrays.
      if (best.empty()) continue;
      // Counts faces, not photos: two visible faces in one photo add two here but only one asset
      // key.
      person.face_count = counted;
      // A cover outside the scope must not be revealed; the empty id makes the output below omit
      // the field.
      if (!cover_seen) person.cover_face_id.clear();
    }
    for (const auto& [key, quality] : best) {
      person.asset_keys.push_back(key);
      auto found = primary.find(key);
      // An asset missing from the map gets an empty id instead of being skipped, which would shift
      // the parallel arrays against each other.
      person.primary_file_ids.emplace_back(found != primary.end() ? found->second : "");
      person.qualities.push_back(quality);
    }
    out.push_back(std::move(person));
  }

  base::JSONWriter json;
  json.BeginObject().Field("model", model).Key("clusters").BeginArray();
  for (const PeopleCluster& person : out) {
    json.BeginObject().Field("id", person.cluster->id).Field("faceCount", person.face_count);
    if (!person.cover_face_id.empty()) json.Field("coverFaceId", person.cover_face_id);
    json.Field("assetKeys", person.asset_keys).Field("primaryFileIds", person.primary_file_ids);
    if (!person.qualities.empty()) {
      json.Key("photoFaceQualities").BeginArray();
      for (float quality : person.qualities) json.Float(quality);
      json.EndArray();
    }
    json.EndObject();
  }
  json.EndArray().EndObject();
  // Checked before any header or body goes out, so a document the writer rejects becomes a 500 and
  // not a broken 200.
  if (!json.Ok()) {
    httpx::WriteError(w, "json: unsupported value", 500);
    return;
  }
  w.Headers().Set("Content-Type", "application/json");
  if (r.Method() == "HEAD") {
    w.WriteHeader(200);
    return;
  }
  // The client gone: the connection notices, and there is no other answer.
  (void)w.Write(json.str() + "\n");
}

void ServerImpl::HandlePerceptualIndex(httpx::ResponseWriter& w, httpx::Request& r) {
  const std::string identity = ScopeIdentityForRequest(r, AllowedRoots());
  w.Headers().Set("X-Korvalin-Scope", identity);
  // Read before the entries. If the store moves on in between, the reply carries the older number
  // with newer entries, and the client's next poll fetches again; the reverse order could hide a
  // change from it.
  auto generation = store_->ReadGeneration();
  auto generated_at = store_->ReadGeneratedAt();
  if (!generation || !generated_at) {
    httpx::WriteError(w, kCatalogReadFailed, 500);
    return;
  }
  // Writes the fields common to both replies and leaves the object open; the caller adds "entries"
  // and closes it.
  auto head = [&](base::JSONWriter& json, bool unchanged) {
    json.BeginObject()
        .Field("generation", *generation)
        .Field("generatedAt", *generated_at)
        .Field("unchanged", unchanged)
        .Field("scope", identity)
        .Field("version", kPhashVersion);
  };
  const httpx::Query& q = r.Query();
  const std::optional<uint64_t> since = ParseGeneration(q.Get("since"));
  // The scope must match too, because one generation filtered for another scope gives other
  // entries. With generation 42, since=41 or a missing scope parameter leads to the full list.
  if (since && *since == *generation && q.Has("scope") && q.Get("scope") == identity) {
    base::JSONWriter json;
    head(json, true);
    json.Key("entries").BeginArray().EndArray().EndObject();
    EncodeJSON(w, json);
    return;
  }
  auto entries = store_->PerceptualEntries();
  if (!entries) {
    httpx::WriteError(w, kCatalogReadFailed, 500);
    return;
  }
  // Pointers into `entries`, so filtering copies no records.
  std::vector<const state::PerceptualEntry*> kept;
  for (const state::PerceptualEntry& entry : *entries) {
    if (entry.version == kPhashVersion && entry.ahash != 0) kept.push_back(&entry);
  }
  if (const LibraryScope* scope = LibraryScopeFrom(r)) {
    // The roots cannot change the answer within one request: read once.
    auto roots = store_->ReadRoots();
    if (!roots) {
      httpx::WriteError(w, kCatalogReadFailed, 500);
      return;
    }
    std::vector<std::string_view> paths;
    paths.reserve(kept.size());
    for (const state::PerceptualEntry* entry : kept) paths.push_back(entry->path);
    const std::vector<char> visible = CatalogPathsVisible(*roots, paths, scope->resolved_roots,
                                                          scope->system_photos, AllowedRoots());
    // Compacts in place, relying on `visible` having the order of `kept`. Flags 1, 0, 1 move the
    // third pointer to slot 1 and leave two; `out` never passes `i`, so no unread pointer is
    // overwritten.
    size_t out = 0;
    for (size_t i = 0; i < kept.size(); ++i) {
      if (visible[i]) kept[out++] = kept[i];
    }
    kept.resize(out);
  }
  base::JSONWriter json;
  head(json, false);
  // An empty index has no "total" field, so readers must take its absence as zero.
  if (!kept.empty()) json.Field("total", static_cast<int64_t>(kept.size()));
  json.Key("entries").BeginArray();
  for (const state::PerceptualEntry* e : kept) {
    json.BeginObject().Field("assetID", e->asset_id).Field("fileID", e->file_id);
    if (e->width != 0) json.Field("width", e->width);
    if (e->height != 0) json.Field("height", e->height);
    json.Field("takenAt", e->taken_at);
    if (!e->capture_key.empty()) json.Field("captureKey", e->capture_key);
    json.Field("ahash", Hex16(e->ahash))
        .Field("dhash", Hex16(e->dhash))
        .Field("blockMeans",
               Base64Std(std::string_view(reinterpret_cast<const char*>(e->block_means.data()),
                                          e->block_means.size())))
        .EndObject();
  }
  json.EndArray().EndObject();
  EncodeJSON(w, json);
}

}  // namespace korvalin::serve
