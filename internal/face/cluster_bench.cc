// Clustering a large library: Assign (with its merge) and the continuity
// renames over synthetic detections of many people, on one thread. Reports
// the peak resident memory of the process, and checks on a smaller library
// that the blocked similarity kernel gives the plain loops' bits.

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <sys/resource.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "internal/face/cluster.h"
#include "internal/face/cluster_internal.h"

namespace korvalin::face {
namespace {

struct Library {
  std::vector<AssignInput> inputs;
  std::vector<FaceRecord> previous;
};

std::vector<float> Normalised(std::vector<float> v) {
  double sum = 0;
  for (float x : v) sum += static_cast<double>(x) * x;
  const float k = static_cast<float>(1 / std::sqrt(sum));
  for (float& x : v) x *= k;
  return v;
}

// `faces` detections of `people` people, two faces per photo, each face a
// person's unit vector plus noise (same-person similarity around 0.7), in
// face id order; the previous publication saw every face on the same box.
Library MakeLibrary(int faces, int people) {
  std::mt19937 rng(2024);
  std::normal_distribution<float> normal(0, 1);
  std::uniform_real_distribution<float> pos(0, 0.8f);
  std::vector<std::vector<float>> bases;
  for (int p = 0; p < people; ++p) {
    std::vector<float> v(128);
    for (float& x : v) x = normal(rng);
    bases.push_back(Normalised(std::move(v)));
  }
  Library lib;
  lib.inputs.reserve(faces);
  std::uniform_int_distribution<int> who(0, people - 1);
  for (int i = 0; i < faces; ++i) {
    const int p = who(rng);
    std::vector<float> v(128);
    for (size_t k = 0; k < v.size(); ++k) v[k] = bases[p][k] + 0.09f * normal(rng);
    AssignInput in;
    char id[32];
    std::snprintf(id, sizeof id, "f:%020d", i);
    in.face_id = id;
    in.asset_key = "photos/" + std::to_string(i / 2) + ".jpg";
    in.embedding = Normalised(std::move(v));
    in.quality = static_cast<float>(i % 101) / 101;
    in.x = (i % 2) ? 0.1f : 0.6f;
    in.y = pos(rng) / 4;
    in.w = 0.2f;
    in.h = 0.25f;
    FaceRecord prev;
    prev.face_id = in.face_id;
    prev.asset_key = in.asset_key;
    prev.cluster_id = "c:person" + std::to_string(p);
    prev.x = in.x;
    prev.y = in.y;
    prev.w = in.w;
    prev.h = in.h;
    lib.previous.push_back(std::move(prev));
    lib.inputs.push_back(std::move(in));
  }
  return lib;
}

double PeakRSSMiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024;
}

std::string Digest(const Clustering& r) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  for (const Cluster& c : r.clusters) {
    EVP_DigestUpdate(ctx, c.id.data(), c.id.size());
    EVP_DigestUpdate(ctx, c.centroid.data(), c.centroid.size() * sizeof(float));
    EVP_DigestUpdate(ctx, &c.face_count, sizeof c.face_count);
    EVP_DigestUpdate(ctx, c.cover_face_id.data(), c.cover_face_id.size());
  }
  for (const FaceRecord& f : r.faces) {
    EVP_DigestUpdate(ctx, f.face_id.data(), f.face_id.size());
    EVP_DigestUpdate(ctx, f.cluster_id.data(), f.cluster_id.size());
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_DigestFinal_ex(ctx, md, &n);
  EVP_MD_CTX_free(ctx);
  return std::string(reinterpret_cast<char*>(md), n);
}

Clustering Publish(internal::Kernel kernel, const Library& lib) {
  Clustering r = internal::AssignWith(kernel, {}, {}, lib.inputs);
  PreserveClusterIDs(r.clusters, r.faces, lib.previous);
  return r;
}

void BM_AssignMergePreserve(benchmark::State& state) {
  const Library lib =
      MakeLibrary(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  size_t clusters = 0, renamed = 0;
  for (auto _ : state) {
    Clustering r = Publish(internal::Kernel::kBlocked, lib);
    clusters = r.clusters.size();
    renamed = 0;
    for (const Cluster& c : r.clusters) renamed += c.id.starts_with("c:person") ? 1 : 0;
    benchmark::DoNotOptimize(r);
  }
  state.counters["clusters"] = static_cast<double>(clusters);
  state.counters["kept_ids"] = static_cast<double>(renamed);
  state.counters["peak_rss_MiB"] = PeakRSSMiB();
}
BENCHMARK(BM_AssignMergePreserve)
    ->Args({100000, 5000})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

// The blocked kernel against the plain loops on a library small enough for
// the plain form: identical is 1 when every bit agrees.
void BM_BlockedMatchesPlain(benchmark::State& state) {
  const Library lib =
      MakeLibrary(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  bool same = false;
  for (auto _ : state) {
    same = Digest(Publish(internal::Kernel::kBlocked, lib)) ==
           Digest(Publish(internal::Kernel::kPlain, lib));
  }
  state.counters["identical"] = same ? 1 : 0;
  if (!same) state.SkipWithError("blocked kernel differs from the plain loops");
}
BENCHMARK(BM_BlockedMatchesPlain)
    ->Args({20000, 1000})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace
}  // namespace korvalin::face

BENCHMARK_MAIN();
