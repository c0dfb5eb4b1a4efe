// The download endpoints in-process: which thumbnail revisions a phone may
// cache for good, what a library token may fetch, the paced miss log, the
// rendition slot, and the Photos originals cache against stand-in tools.
// The built daemon over real files is tested in cmd/korvalind.

#include "internal/serve/media.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "internal/base/cancel.h"
#include "internal/base/log.h"
#include "internal/photosystem/photosystem.h"
#include "internal/serve/catalog_testing.h"
#include "internal/serve/scoped_server_testing.h"
#include "internal/serve/serve_testing.h"
#include "testing/temp_dir.h"

namespace korvalin::serve {
namespace {

namespace fs = std::filesystem;
using fixtures::kTripBearer;
using fixtures::ServiceBearer;
using httpx::RecordedResponse;
using ::korvalin::fixtures::Entries;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr std::string_view kImmutable = "public, max-age=31536000, immutable";
const std::string kDigest(64, 'd');

std::string ID(char c) { return std::string(32, c); }

void WriteFile(const std::string& path, std::string_view bytes) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

TEST(ContentTypeForPathTest, ByExtensionInAnyCase) {
  const std::pair<std::string_view, std::string_view> kCases[] = {
      {"a/b.jpg", "image/jpeg"},
      {"b.JPEG", "image/jpeg"},
      {"IMG_1.JPG", "image/jpeg"},
      {"c.png", "image/png"},
      {"d.gif", "image/gif"},
      {"e.tif", "image/tiff"},
      {"e.TIFF", "image/tiff"},
      {"f.webp", "image/webp"},
      {"g.heic", "image/heic"},
      {"g.HEIF", "image/heic"},
      {"h.mov", "video/quicktime"},
      {"i.mp4", "video/mp4"},
      {"i.m4v", "video/mp4"},
      {"raw.dng", "application/octet-stream"},
      {"old.avi", "application/octet-stream"},
      {"README", "application/octet-stream"},
      {"dir.jpg/README", "application/octet-stream"},
      {"cache/0123.bin", "application/octet-stream"},
      {"trailing.", "application/octet-stream"},
  };
  for (const auto& [path, type] : kCases) EXPECT_EQ(ContentTypeForPath(path), type) << path;
}

TEST(RenditionGateTest, HandsTheSlotOutInOrderAndSkipsThoseWhoLeft) {
  RenditionGate& gate = RenditionGate::Process();
  ASSERT_TRUE(gate.Acquire(base::CancelToken()));

  std::mutex mu;
  std::vector<int> order;
  base::CancelSource leaves;
  std::vector<std::thread> waiters;
  for (int i = 0; i < 4; ++i) {
    waiters.emplace_back([&, i] {
      const bool got = gate.Acquire(i == 1 ? leaves.Token() : base::CancelToken());
      std::lock_guard lock(mu);
      order.push_back(got ? i : -i);
      if (got) gate.Release();
    });
    // Each is in line before the next comes.
    while (gate.Waiting() != static_cast<size_t>(i + 1)) std::this_thread::yield();
  }
  leaves.Cancel();
  // Gone at once, without the slot, while the others still wait.
  for (bool gone = false; !gone; std::this_thread::yield()) {
    std::lock_guard lock(mu);
    gone = !order.empty();
  }
  EXPECT_EQ(gate.Waiting(), 3u);
  gate.Release();
  for (std::thread& t : waiters) t.join();
  EXPECT_THAT(order, ElementsAre(-1, 0, 2, 3));
  EXPECT_EQ(gate.Waiting(), 0u);
}

// A library "trip" over photos/trip; photos/home lies outside it. Members: a
// still with a plain thumbnail (as older scans named them), an oriented
// still, a video with its cover, and a Photos item.
class MediaTest : public fixtures::ScopedServerFixture {
 protected:
  void Fill() override {
    writer_->AddAsset("trip/p", "image", {{ID('a'), "trip/p.jpg", "still", ID('a') + ".jpg"}});
    writer_->AddAsset("trip/o", "image",
                      {{ID('b'), "trip/o.jpg", "still", Oriented(ID('b')), kDigest}});
    writer_->AddAsset("home/v", "video",
                      {{ID('c'), "home/v.mp4", "video", ID('c') + "-sdr-v2.jpg", kDigest}});
    writer_->AddAsset("photosystem/x", "image",
                      {{ID('e'), "photosystem/WC9MMC8wMDE", "still", Oriented(ID('e')), kDigest}},
                      /*on_disk=*/false);
    for (const std::string& name : {ID('a') + ".jpg", Oriented(ID('b')), ID('c') + "-sdr-v2.jpg",
                                    Oriented(ID('e')), ID('f') + ".jpg"}) {
      WriteFile(Thumbnail(name), "jpeg bytes of " + name);
    }
  }

  static std::string Oriented(const std::string& id) {
    return id + "-orientation-v1-" + kDigest + ".jpg";
  }
  std::string Thumbnail(const std::string& name) const { return dir_ + "/thumbnails/" + name; }

  RecordedResponse Get(std::string_view target, std::string_view bearer = ServiceBearer()) {
    return Send("GET", target, bearer);
  }
};

TEST_F(MediaTest, ThumbnailRevisionsDecideWhatPhonesMayKeep) {
  struct Case {
    std::string id;
    std::string v;
    int status;
    std::string_view cache_control;
  };
  const Case kCases[] = {
      // A plain still: its asset revision is its thumbnail revision.
      {ID('a'), "", 200, "no-cache"},
      {ID('a'), "rev-trip/p", 200, kImmutable},
      {ID('a'), "rev-other", 404, ""},
      // An oriented still: cached for good only by its content.
      {ID('b'), "", 200, "no-cache"},
      {ID('b'), "orientation-v1-" + kDigest, 200, kImmutable},
      {ID('b'), "rev-trip/o", 200, "no-cache"},
      {ID('b'), "sdr-v2", 404, ""},
      // A video cover.
      {ID('c'), "sdr-v2", 200, kImmutable},
      {ID('c'), "rev-home/v", 200, "no-cache"},
      {ID('c'), "orientation-v1-" + kDigest, 404, ""},
      // A thumbnail whose file left the catalog: served only unaddressed.
      {ID('f'), "", 200, "no-cache"},
      {ID('f'), "rev-trip/p", 404, ""},
      // Not file ids at all.
      {std::string(31, 'a'), "", 404, ""},
      {std::string(32, 'A'), "", 404, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.id + " v=" + c.v);
    RecordedResponse got = Get("/v1/thumbnails/" + c.id + (c.v.empty() ? "" : "?v=" + c.v));
    EXPECT_EQ(got.status, c.status);
    if (c.status != 200) {
      EXPECT_EQ(got.body, "404 page not found\n");
      continue;
    }
    EXPECT_EQ(got.header.Get("Cache-Control"), c.cache_control);
    EXPECT_EQ(got.header.Get("Content-Type"), "image/jpeg");
    EXPECT_THAT(got.body, ::testing::StartsWith("jpeg bytes of " + c.id));
  }
}

TEST_F(MediaTest, ALibraryTokenFetchesOnlyWhatItsLibraryHolds) {
  struct Case {
    std::string target;
    int trip;     // with the library token
    int service;  // with the service token
  };
  const Case kCases[] = {
      {"/v1/thumbnails/" + ID('a'), 200, 200},
      {"/v1/thumbnails/" + ID('c'), 404, 200},
      // Unknown to the catalog: a library cannot be shown to hold it.
      {"/v1/thumbnails/" + ID('f'), 404, 200},
      {"/v1/thumbnails/" + ID('e'), 404, 200},
      {"/v1/originals/" + ID('a'), 200, 200},
      {"/v1/originals/" + ID('c'), 404, 200},
      {"/v1/originals/" + ID('f'), 404, 404},
      // Without a Photos tool beside the test, the export cannot run.
      {"/v1/originals/" + ID('e'), 404, 502},
      {"/v1/renditions/" + ID('c') + "?v=rev-home/v&max_edge=64", 404, 415},
  };
  ::unsetenv("KORVALIN_PHOTOSKIT_HELPER");
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(Get(c.target, kTripBearer).status, c.trip);
    RecordedResponse service = Get(c.target);
    EXPECT_EQ(service.status, c.service);
    if (c.service == 502) {
      EXPECT_EQ(service.body, "系统照片原图不可用\n");
    }
  }
  // The library gains the Photos flag: its items are then its own.
  access_->UpdateLibrary("trip", [](fixtures::FakeLibrary& l) { l.system_photos = true; });
  EXPECT_EQ(Get("/v1/thumbnails/" + ID('e'), kTripBearer).status, 200);
  EXPECT_EQ(Get("/v1/originals/" + ID('e'), kTripBearer).status, 502);
}

TEST_F(MediaTest, StoredPathsAreVisibleByTheRootsTheStoreHasNow) {
  const std::vector<std::string> trip = {photos_ + "/trip"};
  const std::vector<std::string> all = {photos_};
  struct Case {
    std::string_view path;
    const std::vector<std::string>* folders;
    bool system_photos;
    bool visible;
  };
  const Case kCases[] = {
      {"trip/p.jpg", &trip, false, true},
      {"/trip/p.jpg", &trip, false, true},
      {"home/v.mp4", &trip, false, false},
      {"home/v.mp4", &all, false, true},
      // Not on disk, or leading out of the root.
      {"trip/gone.jpg", &all, false, false},
      {"../outside.jpg", &all, false, false},
      // Photos items follow the flag alone.
      {"photosystem/WC9MMC8wMDE", &trip, true, true},
      {"photosystem/WC9MMC8wMDE", &all, false, false},
  };
  WriteFile(photos_ + "/../outside.jpg", "x");
  for (const Case& c : kCases) {
    EXPECT_EQ(server_->RelativeFileVisible(c.path, *c.folders, c.system_photos), c.visible)
        << c.path;
  }
  // The roots are read from the store at each call: a root that moves takes
  // its files with it.
  ASSERT_TRUE(writer_->store().SetRoots({{"", photos_ + "/home"}}).has_value());
  EXPECT_FALSE(server_->RelativeFileVisible("trip/p.jpg", all, false));
  EXPECT_TRUE(server_->RelativeFileVisible("v.mp4", all, false));
}

// What the quick form of the chain answers, nothing written when it declines.
struct QuickAnswer {
  bool served = false;
  RecordedResponse response;
};

// Every answer the I/O thread gives is the worker's, byte for byte and
// header for header (the Date aside); whatever needs the catalog, a library
// or a missing file is declined.
TEST_F(MediaTest, QuickThumbnailsAreTheWorkersAnswers) {
  httpx::QuickHandler quick = server_->ApiQuickHandler();
  auto ask = [&](std::string_view method, const std::string& target, std::string_view bearer,
                 const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    auto make = [&] {
      httpx::Request r = httpx::Request::Make(method, target);
      if (!bearer.empty()) r.Headers().Set("Authorization", bearer);
      for (const auto& [k, v] : headers) r.Headers().Set(k, v);
      return r;
    };
    httpx::Request quick_request = make();
    httpx::ResponseRecorder recorder(method);
    QuickAnswer answer;
    answer.served = quick(recorder, quick_request);
    if (!answer.served) {
      EXPECT_EQ(recorder.Status(), 0) << "declined after writing";
      EXPECT_TRUE(recorder.Headers().empty()) << "declined after setting headers";
    }
    (void)recorder.Finish();
    answer.response = recorder.Response();
    httpx::Request slow_request = make();
    return std::pair{answer, httpx::Record(handler_, slow_request)};
  };
  const std::string still = "/v1/thumbnails/" + ID('b');
  const std::string revision = "?v=orientation-v1-" + kDigest;

  RecordedResponse first = Get(still + revision);
  ASSERT_EQ(first.status, 200);
  const std::string etag(first.header.Get("ETag"));

  struct Case {
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  };
  const Case kCases[] = {
      {"GET", still + revision, {}, 200},
      {"GET", still, {}, 200},
      {"HEAD", still + revision, {}, 200},
      {"GET", still + "?v=rev-trip/o", {}, 200},
      {"GET", still + "?v=sdr-v2", {}, 404},
      {"GET", still + revision, {{"If-None-Match", etag}}, 304},
      {"GET", still + revision, {{"If-None-Match", "\"other\""}}, 200},
      {"GET", still + revision, {{"Range", "bytes=0-3"}}, 206},
      {"GET", still + revision, {{"Range", "bytes=900-"}}, 416},
      {"GET", "/v1/thumbnails/" + ID('a') + "?v=rev-trip/p", {}, 200},
      {"GET", "/v1/thumbnails/" + ID('c') + "?v=sdr-v2", {}, 200},
      {"GET", "/v1/thumbnails/" + ID('e'), {}, 200},
      {"GET", "/v1/thumbnails/" + ID('f'), {}, 200},
      {"GET", "/v1/thumbnails/" + ID('f') + "?v=x", {}, 404},
      {"GET", "/v1/thumbnails/" + std::string(32, 'A'), {}, 404},
      {"GET", "/v1/thumbnails/", {}, 404},
  };
  auto same = [&](const Case& c, std::string_view bearer) {
    auto [fast, slow] = ask(c.method, c.target, bearer, c.headers);
    ASSERT_TRUE(fast.served);
    EXPECT_EQ(slow.status, c.status);
    EXPECT_EQ(fast.response.status, slow.status);
    EXPECT_EQ(fast.response.body, slow.body);
    httpx::Header fast_header = fast.response.header, slow_header = slow.header;
    fast_header.Del("Date");
    slow_header.Del("Date");
    EXPECT_EQ(fast_header, slow_header);
    EXPECT_TRUE(fast.response.header.Has("Date"));
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.method + " " + c.target);
    same(c, ServiceBearer());
  }
  // A library token, from what the console holds in memory: its library's
  // files only.
  const Case kScoped[] = {
      {"GET", "/v1/thumbnails/" + ID('a') + "?v=rev-trip/p", {}, 200},
      {"GET", still + revision, {{"If-None-Match", etag}}, 304},
      {"GET", "/v1/thumbnails/" + ID('c') + "?v=sdr-v2", {}, 404},
      {"GET", "/v1/thumbnails/" + ID('e'), {}, 404},
      {"GET", "/v1/thumbnails/" + ID('f'), {}, 404},
  };
  for (const Case& c : kScoped) {
    SCOPED_TRACE("trip " + c.method + " " + c.target);
    same(c, kTripBearer);
  }

  // Declined, and what the worker says then.
  const Case kDeclined[] = {
      // Refusals are the worker's to give.
      {"GET", still, {{"Authorization", "Bearer unknown-token"}}, 401},
      {"GET", still, {{"Authorization", "Basic " + std::string(fixtures::kServiceToken)}}, 401},
      {"GET", still, {{"Authorization", ""}}, 401},
      {"DELETE", still, {}, 405},
      // Redirects too.
      {"GET", "/v1//thumbnails/" + ID('b'), {}, 301},
  };
  for (const Case& c : kDeclined) {
    SCOPED_TRACE(c.method + " " + c.target);
    std::string bearer = ServiceBearer();
    std::vector<std::pair<std::string, std::string>> headers = c.headers;
    if (!headers.empty() && headers[0].first == "Authorization") {
      bearer = headers[0].second;
      headers.clear();
    }
    auto [fast, slow] = ask(c.method, c.target, bearer, headers);
    EXPECT_FALSE(fast.served);
    EXPECT_EQ(slow.status, c.status);
  }

  // A console that has nothing in memory is asked by the worker for any
  // other token, since it might be one of its own; the service token is
  // recognised before the console is asked.
  access_->AnswerFromMemory(false);
  for (const std::string& bearer : {std::string(kTripBearer), ServiceBearer()}) {
    SCOPED_TRACE(bearer);
    auto [fast, slow] = ask("GET", still, bearer);
    EXPECT_EQ(fast.served, bearer == ServiceBearer());
    EXPECT_EQ(slow.status, 200);
  }
  access_->AnswerFromMemory(true);
  // A pairing revoked: the token is no library's any more.
  access_->RemoveLibrary("trip");
  auto [fast, slow] = ask("GET", still, kTripBearer);
  EXPECT_FALSE(fast.served);
  EXPECT_EQ(slow.status, 401);
}

// A thumbnail whose file is gone or too large for one write, and a catalog
// that changed since a worker last read it: declined until a worker has
// seen the change.
TEST_F(MediaTest, QuickThumbnailsDeclineWhatOnlyAWorkerKnows) {
  httpx::QuickHandler quick = server_->ApiQuickHandler();
  auto served = [&](const std::string& target) {
    httpx::Request r = httpx::Request::Make("GET", target);
    r.Headers().Set("Authorization", ServiceBearer());
    httpx::ResponseRecorder recorder;
    return quick(recorder, r);
  };
  const std::string plain = "/v1/thumbnails/" + ID('a');
  ASSERT_EQ(Get(plain).status, 200);
  EXPECT_TRUE(served(plain));

  WriteFile(Thumbnail(ID('a') + ".jpg"), std::string(200 * 1024, 'x'));
  EXPECT_FALSE(served(plain));
  EXPECT_EQ(Get(plain).body.size(), 200u * 1024);
  ASSERT_EQ(::unlink(Thumbnail(ID('a') + ".jpg").c_str()), 0);
  EXPECT_FALSE(served(plain));
  EXPECT_EQ(Get(plain).status, 404);

  // A new asset committed by another connection (a scan): the cached
  // snapshot does not hold it, and only a worker may find that out.
  const std::string added = "/v1/thumbnails/" + ID('9') + "?v=rev-trip/n";
  EXPECT_TRUE(served(added));  // 404 from the snapshot read before
  writer_->AddAsset("trip/n", "image", {{ID('9'), "trip/n.jpg", "still", ID('9') + ".jpg"}});
  WriteFile(Thumbnail(ID('9') + ".jpg"), "jpeg bytes of n");
  EXPECT_FALSE(served(added));
  EXPECT_FALSE(served("/v1/thumbnails/" + ID('b')));
  EXPECT_EQ(Get(added).status, 200);
  httpx::Request r = httpx::Request::Make("GET", added);
  r.Headers().Set("Authorization", ServiceBearer());
  httpx::ResponseRecorder recorder;
  ASSERT_TRUE(quick(recorder, r));
  (void)recorder.Finish();
  EXPECT_EQ(recorder.Response().status, 200);
  EXPECT_EQ(recorder.Response().body, "jpeg bytes of n");
}

TEST_F(MediaTest, MissingThumbnailsAreLoggedSparingly) {
  ASSERT_EQ(::unlink(Thumbnail(ID('a') + ".jpg").c_str()), 0);
  std::vector<std::string> lines;
  base::LogCapture capture([&](std::string_view line) { lines.emplace_back(line); });
  for (int i = 0; i < 100; ++i) ASSERT_EQ(Get("/v1/thumbnails/" + ID('a')).status, 404);

  std::vector<std::string> counts;
  for (const std::string& line : lines) {
    counts.push_back(
        line.substr(line.find("n=") + 2, line.find(' ', line.find("n=")) - line.find("n=") - 2));
  }
  std::vector<std::string> want;
  for (int n = 1; n <= 20; ++n) want.push_back(std::to_string(n));
  want.insert(want.end(), {"50", "100"});
  EXPECT_EQ(counts, want);
  EXPECT_EQ(lines.front(), "[THUMB-MISS] n=1 fileId=" + ID('a') +
                               " oriented=false video=false path=" + Thumbnail(ID('a') + ".jpg") +
                               " err=open " + Thumbnail(ID('a') + ".jpg") +
                               ": no such file or directory");
}

TEST_F(MediaTest, ARenditionWaitsForTheSlotAndWritesNothingOnceItsClientLeft) {
  const std::string tmp = dir_ + "/tmp";
  fs::create_directories(tmp);
  ::setenv("TMPDIR", tmp.c_str(), 1);
  RenditionGate& gate = RenditionGate::Process();
  const std::string target = "/v1/renditions/" + ID('b') + "?v=rev-trip/o&max_edge=64";

  // Each waits in line while another rendition holds the slot: one client
  // leaves, the other is served once the slot is free.
  for (bool leaves : {true, false}) {
    SCOPED_TRACE(leaves ? "leaves" : "stays");
    ASSERT_TRUE(gate.Acquire(base::CancelToken()));
    base::CancelSource client;
    RecordedResponse got;
    std::thread request([&] {
      httpx::Request r = fixtures::MakeRequest("GET", target, ServiceBearer());
      r.SetToken(client.Token());
      got = httpx::Record(handler_, r);
    });
    while (gate.Waiting() == 0) std::this_thread::yield();
    if (leaves) client.Cancel();
    gate.Release();
    request.join();
    if (leaves) {
      EXPECT_EQ(got.body, "");
      EXPECT_FALSE(got.header.Has("Content-Type"));
    } else {
      // The catalog's facts of the file ("x", written long after the time it
      // records) no longer hold once the slot is had.
      EXPECT_EQ(got.status, 409);
      EXPECT_EQ(got.body, "source changed\n");
    }
    EXPECT_THAT(Entries(tmp), IsEmpty());
    EXPECT_EQ(gate.Waiting(), 0u);
  }
}

// The Photos originals cache against stand-in tools that log each command
// to a file and write the original themselves.
class PhotosOriginalsTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(temp_.File("bin")); }
  void TearDown() override { ::unsetenv("KORVALIN_PHOTOSKIT_HELPER"); }

  // Installs a stand-in whose export-original runs `export_body` with $5 as
  // the output path.
  void UseTool(std::string_view export_body) {
    const std::string path = temp_.File("bin/photoskit");
    WriteFile(path, "#!/bin/sh\necho \"$1\" >> '" + Log() + "'\n" +
                        "if [ \"$1\" = export-original ]; then\n" + std::string(export_body) +
                        "\nfi\n");
    ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
    ::setenv("KORVALIN_PHOTOSKIT_HELPER", path.c_str(), 1);
  }

  std::string Log() const { return temp_.File("tool.log"); }
  int Exports() const {
    std::ifstream in(Log());
    int n = 0;
    for (std::string line; std::getline(in, line);) n += line == "export-original";
    return n;
  }
  std::string Cached() const {
    return cache_.Dir() + "/" + photosystem::FileID("X/L0/001") + ".bin";
  }
  static std::string Item() { return "photosystem/" + photosystem::EncodeLocalID("X/L0/001"); }

  korvalin::fixtures::ScopedTempDir temp_{"photos_originals"};
  PhotosOriginals cache_{temp_.File("data/photosystem-originals"), base::CancelToken()};
};

TEST_F(PhotosOriginalsTest, ConcurrentFirstRequestsShareOneExport) {
  UseTool("sleep 0.3; printf original > \"$5\"");
  std::vector<base::Result<std::string>> got(4, base::Fail("not run"));
  std::vector<std::thread> requests;
  for (auto& slot : got) requests.emplace_back([&] { slot = cache_.Materialize(Item()); });
  for (std::thread& t : requests) t.join();

  for (const auto& result : got) {
    ASSERT_TRUE(result.has_value()) << result.error().Message();
    EXPECT_EQ(*result, Cached());
  }
  EXPECT_EQ(Exports(), 1);
  std::ifstream in(Cached());
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "original");
  ASSERT_TRUE(cache_.Materialize(Item()).has_value());
  EXPECT_EQ(Exports(), 1);
}

TEST_F(PhotosOriginalsTest, OnlyAWholeExportTakesTheCacheName) {
  struct Case {
    std::string_view name;
    std::string_view body;
    std::string_view error;
  };
  const Case kCases[] = {
      {"fails after writing", "printf half > \"$5\"; echo 'no network' >&2; exit 5",
       "photosystem export-original: exit status 5 (no network)"},
      {"succeeds without a byte", ": > \"$5\"", "photosystem export-original: empty output"},
      {"killed", "printf half > \"$5\"; kill -9 $$",
       "photosystem export-original: signal: killed ()"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    UseTool(c.body);
    auto got = cache_.Materialize(Item());
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), c.error);
    EXPECT_THAT(Entries(cache_.Dir()), IsEmpty());
  }
  // An empty file where the original belongs is no original either.
  WriteFile(Cached(), "");
  UseTool("printf whole > \"$5\"");
  ASSERT_TRUE(cache_.Materialize(Item()).has_value());
  EXPECT_EQ(fs::file_size(Cached()), 5u);
  EXPECT_EQ(cache_.Materialize("photosystem/!").error().Message(), "invalid photosystem path");
}

TEST_F(PhotosOriginalsTest, AnItemDeletedDuringItsExportIsNotCached) {
  const std::string started = temp_.File("started");
  UseTool("touch '" + started + "'; sleep 0.5; printf original > \"$5\"");
  base::Result<std::string> got = base::Fail("not run");
  std::thread request([&] { got = cache_.Materialize(Item()); });
  while (!fs::exists(started)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  cache_.Remove("X/L0/001");
  request.join();

  ASSERT_FALSE(got.has_value());
  EXPECT_THAT(Entries(cache_.Dir()), IsEmpty());
  // Asked again, the tool decides (here it still has the item).
  EXPECT_TRUE(cache_.Materialize(Item()).has_value());
}

TEST_F(PhotosOriginalsTest, WhatAKilledDaemonLeftIsSweptBeforeTheFirstExport) {
  fs::create_directories(cache_.Dir());
  const std::string leftover =
      cache_.Dir() + "/." + photosystem::FileID("X/L0/001") + ".bin.1a2b.tmp";
  WriteFile(leftover, "partial");
  WriteFile(cache_.Dir() + "/" + photosystem::FileID("other") + ".bin", "kept");
  UseTool("printf original > \"$5\"");
  ASSERT_TRUE(cache_.Materialize(Item()).has_value());
  EXPECT_FALSE(fs::exists(leftover));
  EXPECT_EQ(Entries(cache_.Dir()).size(), 2u);
}

}  // namespace
}  // namespace korvalin::serve
