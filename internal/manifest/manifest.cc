#include "internal/manifest/manifest.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "internal/base/task_threads.h"

namespace korvalin::manifest {
namespace {

void FieldIfSet(base::JSONWriter& out, std::string_view key, std::string_view value) {
  if (!value.empty()) out.Field(key, value);
}

void FieldIfSet(base::JSONWriter& out, std::string_view key, int64_t value) {
  if (value != 0) out.Field(key, value);
}

void FieldIfSet(base::JSONWriter& out, std::string_view key, bool value) {
  if (value) out.Field(key, value);
}

void EncodeRef(base::JSONWriter& out, const AssetRef& ref) {
  out.BeginObject()
      .Field("sourceID", ref.source_id)
      .Field("sourceItemID", ref.source_item_id)
      .Field("revision", ref.revision)
      .EndObject();
}

void EncodeCamera(base::JSONWriter& out, const Camera& camera) {
  out.BeginObject();
  FieldIfSet(out, "make", camera.make);
  FieldIfSet(out, "model", camera.model);
  FieldIfSet(out, "lens", camera.lens);
  out.EndObject();
}

void EncodeGeoPoint(base::JSONWriter& out, const GeoPoint& point) {
  out.BeginObject()
      .Field("latitude", point.latitude)
      .Field("longitude", point.longitude)
      .EndObject();
}

void EncodeMember(base::JSONWriter& out, const Member& member) {
  out.BeginObject().Field("fileId", member.file_id).Field("path", member.path);
  FieldIfSet(out, "role", member.role);
  out.Field("size", member.size).Field("modTime", member.mod_time);
  FieldIfSet(out, "thumbnail", member.thumbnail);
  FieldIfSet(out, "sha256", member.content_sha256);
  FieldIfSet(out, "width", member.width);
  FieldIfSet(out, "height", member.height);
  FieldIfSet(out, "durationMillis", member.duration_millis);
  FieldIfSet(out, "thumbError", member.thumb_error);
  FieldIfSet(out, "thumbnailRevision", member.thumbnail_revision);
  out.EndObject();
}

void EncodeSummary(base::JSONWriter& out, const Summary& summary) {
  out.BeginObject()
      .Field("total", summary.total)
      .Field("images", summary.images)
      .Field("videos", summary.videos)
      .Field("thumbnails", summary.thumbnails)
      .Field("noThumbnail", summary.no_thumbnail)
      .Field("new", summary.new_files)
      .Field("missing", summary.missing)
      .EndObject();
}

// Go's text for a float it refuses to encode.
std::string_view NonFiniteText(double value) {
  if (std::isnan(value)) return "NaN";
  return value > 0 ? "+Inf" : "-Inf";
}

base::Error UnsupportedValue(std::span<const Asset* const> assets) {
  for (const Asset* asset : assets) {
    if (!asset->gps) continue;
    for (double value : {asset->gps->latitude, asset->gps->longitude}) {
      if (!std::isfinite(value)) {
        return base::Error::New(fmt::format("json: unsupported value: {}", NonFiniteText(value)));
      }
    }
  }
  return base::Error::New("json: unsupported value");
}

}  // namespace

void EncodeAsset(base::JSONWriter& out, const Asset& asset) {
  out.BeginObject();
  out.Key("ref");
  EncodeRef(out, asset.ref);
  out.Field("key", asset.key).Field("kind", asset.kind);
  FieldIfSet(out, "displayIssue", asset.display_issue);
  out.Field("groups", asset.groups);
  FieldIfSet(out, "isLivePhoto", asset.is_live_photo);
  out.Field("time", asset.time).Field("timeSource", asset.time_source);
  // A camera known only by its software is not published.
  if (asset.camera && !asset.camera->Empty()) {
    out.Key("camera");
    EncodeCamera(out, *asset.camera);
  }
  if (asset.gps) {
    out.Key("gps");
    EncodeGeoPoint(out, *asset.gps);
  }
  FieldIfSet(out, "contentKind", asset.content_kind);
  FieldIfSet(out, "screenRecording", asset.screen_recording);
  out.Key("members").BeginArray();
  for (const Member& member : asset.members) EncodeMember(out, member);
  out.EndArray();
  out.EndObject();
}

namespace {

constexpr size_t kPiece = 1 << 20;
// Assets per piece when they are encoded on several threads: a quarter of
// a megabyte of indented JSON for one-file assets, small beside the memory
// a scan already holds, as each thread allocates from an arena of its own.
constexpr size_t kPieceAssets = 256;

// Encodes `assets` as the elements of the manifest's asset list that follow
// `before` others: the same bytes one writer gives them there.
bool EncodeAssetPiece(std::span<const Asset* const> assets, size_t before, int indent,
                      std::string& piece) {
  piece.clear();
  if (assets.empty()) return true;
  base::JSONWriter out(indent);
  // A writer inside the document's object and its asset list. Only the
  // list's first element goes without a separator.
  out.BeginObject().Key("assets").BeginArray();
  if (before > 0) out.Null();
  out.ClearOutput();
  for (const Asset* asset : assets) EncodeAsset(out, *asset);
  if (!out.Ok()) return false;
  piece = out.Take();
  return true;
}

// The asset list's elements, encoded piece by piece on `threads` threads and
// handed to `sink` in order by whichever thread finishes the piece that is
// due, while the others encode on. At most two pieces per thread are held at
// once.
base::Result<void> EncodeAssetsParallel(
    const AssetSource& assets, int indent, int threads,
    const std::function<base::Result<void>(std::string_view)>& sink) {
  const size_t pieces = (assets.count + kPieceAssets - 1) / kPieceAssets;
  struct Slot {
    std::string text;
    bool ready = false;  // encoded, not yet written
    std::optional<base::Error> failure;
  };
  std::vector<Slot> slots(2 * static_cast<size_t>(threads));
  std::mutex mu;
  std::condition_variable freed;       // a slot was written, or the work stopped
  size_t next = 0;                     // the next piece to encode; guarded by mu
  size_t written = 0;                  // pieces written; guarded by mu
  bool writing = false;                // a thread is in the sink; guarded by mu
  std::optional<base::Error> failure;  // guarded by mu
  auto stopped = [&] { return failure.has_value(); };

  base::TaskThreads encoders(threads);
  encoders.RunOnAll([&](size_t) {
    std::vector<Asset> scratch;
    std::vector<const Asset*> made;
    std::unique_lock lock(mu);
    for (;;) {
      freed.wait(lock,
                 [&] { return stopped() || next >= pieces || next < written + slots.size(); });
      if (stopped() || next >= pieces) return;
      const size_t piece = next++;
      Slot& slot = slots[piece % slots.size()];
      lock.unlock();
      const size_t begin = piece * kPieceAssets;
      made.clear();
      slot.failure.reset();
      if (base::Result<void> filled =
              assets.fill(begin, std::min(assets.count, begin + kPieceAssets), scratch, made);
          !filled) {
        slot.failure = filled.error();
      } else if (!EncodeAssetPiece(made, begin, indent, slot.text)) {
        slot.failure = UnsupportedValue(made);
      }
      lock.lock();
      slot.ready = true;
      // Writes the pieces that are due, one thread at a time, outside the lock.
      while (!writing && !stopped() && written < pieces && slots[written % slots.size()].ready) {
        Slot& due = slots[written % slots.size()];
        if (due.failure) {
          failure = due.failure;
          break;
        }
        writing = true;
        lock.unlock();
        base::Result<void> sent = due.text.empty() ? base::Result<void>() : sink(due.text);
        lock.lock();
        writing = false;
        due.ready = false;
        ++written;
        if (!sent) failure = sent.error();
      }
      freed.notify_all();
    }
  });
  if (failure) return std::unexpected(*failure);
  return {};
}

}  // namespace

base::Result<void> EncodeManifestTo(const Manifest& manifest, bool indent,
                                    const std::function<base::Result<void>(std::string_view)>& sink,
                                    int threads) {
  const AssetSource own{.count = manifest.assets.size(),
                        .fill = [&manifest](size_t begin, size_t end, std::vector<Asset>&,
                                            std::vector<const Asset*>& out) -> base::Result<void> {
                          for (size_t i = begin; i < end; ++i) out.push_back(&manifest.assets[i]);
                          return {};
                        }};
  return EncodeManifestTo(manifest, own, indent, sink, threads);
}

base::Result<void> EncodeManifestTo(const Manifest& manifest, const AssetSource& assets,
                                    bool indent,
                                    const std::function<base::Result<void>(std::string_view)>& sink,
                                    int threads) {
  base::JSONWriter out(indent ? 2 : 0);
  auto flush = [&]() -> base::Result<void> {
    if (!out.Ok()) return std::unexpected(UnsupportedValue({}));
    TRY(sink(out.str()));
    out.ClearOutput();
    return {};
  };
  out.BeginObject().Field("generatedAt", manifest.generated_at).Field("root", manifest.root);
  if (!manifest.roots.empty()) {
    out.Key("roots").BeginArray();
    for (const RootInfo& root : manifest.roots) {
      out.BeginObject().Field("name", root.name).Field("path", root.path).EndObject();
    }
    out.EndArray();
  }
  out.Field("deviceID", manifest.device_id);
  out.Key("assets").BeginArray();
  if (threads > 1 && assets.count > kPieceAssets) {
    TRY(flush());
    TRY(EncodeAssetsParallel(assets, indent ? 2 : 0, threads, sink));
    // The rest as a writer goes on after the list's last element.
    out.Reset();
    out.BeginObject().Key("assets").BeginArray().Null();
    out.ClearOutput();
  } else {
    std::vector<Asset> scratch;
    std::vector<const Asset*> made;
    for (size_t begin = 0; begin < assets.count; begin += kPieceAssets) {
      made.clear();
      TRY(assets.fill(begin, std::min(assets.count, begin + kPieceAssets), scratch, made));
      for (const Asset* asset : made) EncodeAsset(out, *asset);
      if (!out.Ok()) return std::unexpected(UnsupportedValue(made));
      if (out.str().size() >= kPiece) TRY(flush());
    }
  }
  out.EndArray();
  out.Key("summary");
  EncodeSummary(out, manifest.summary);
  if (!manifest.missing.empty()) {
    out.Key("missing").BeginArray();
    for (const Missing& missing : manifest.missing) {
      out.BeginObject().Field("fileId", missing.file_id).Field("path", missing.path).EndObject();
    }
    out.EndArray();
  }
  out.EndObject();
  return flush();
}

base::Result<std::string> EncodeManifest(const Manifest& manifest, bool indent) {
  std::string encoded;
  TRY(EncodeManifestTo(manifest, indent, [&encoded](std::string_view piece) -> base::Result<void> {
    if (encoded.empty()) {
      encoded.assign(piece);
    } else {
      encoded.append(piece);
    }
    return {};
  }));
  return encoded;
}

}  // namespace korvalin::manifest
