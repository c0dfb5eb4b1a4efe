// Black-box tests of what phones download: the built daemon over a scanned
// photo tree, and over a Photos library the test writes, asked with curl over
// HTTPS and plain HTTP on loopback.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "cmd/korvalind/daemon_testing.h"
#include "internal/base/file.h"
#include "internal/httpx/httpx.h"
#include "internal/photosystem/photosystem.h"
#include "internal/state/store.h"
#include "photoskit/photolibrary/photolibrary_testing.h"

namespace korvalin::cli::blackbox {
namespace {

using korvalin::fixtures::Entries;
using nlohmann::json;
using photolibrary::fixtures::ImageAsset;
using photolibrary::fixtures::LibraryDir;

// Malformed ids, revisions that do not match and files outside the allowed roots are all expected
// to answer with this same body, so a client cannot tell the cases apart.
constexpr std::string_view kNotFound = "404 page not found\n";
// One year in seconds: 365 * 86400 = 31536000.
constexpr std::string_view kImmutable = "public, max-age=31536000, immutable";

// One answer as curl saw it.
struct Answer {
  int status = 0;  // 0: no answer (the daemon went away)
  httpx::Header header;
  std::string body;
};

// `url` with the daemon's token and `headers` through `curl -i`; HEAD when
// `head` is set.
Answer Fetch(const std::string& url, const std::vector<std::string>& headers = {},
             bool head = false, const std::string& method = "GET") {
  base::ProcessOptions options;
  // With -i curl prints the header block before the body, which is what the parsing below splits.
  // -k accepts the daemon's certificate without checking it, and -sS hides the progress meter but
  // keeps error messages.
  options.argv = {"curl", "-sS", "-k", "-i", "-H", "Authorization: Bearer " + std::string(kToken)};
  if (head) {
    // -I makes curl expect no body. Naming HEAD through -X would leave it waiting for the bytes
    // that Content-Length announces.
    options.argv.push_back("-I");
  } else {
    options.argv.insert(options.argv.end(), {"-X", method});
  }
  for (const std::string& h : headers) options.argv.insert(options.argv.end(), {"-H", h});
  options.argv.push_back(url);
  options.timeout = std::chrono::seconds(60);
  // 64 MiB leaves ample room: the largest body fetched this way is big.mov with 3 << 20 = 3145728
  // bytes, plus its headers.
  options.max_output = 64 << 20;
  auto result = base::RunProcess(options);
  EXPECT_TRUE(result.has_value());
  Answer answer;
  if (!result) return answer;
  const std::string& out = result->out;
  // The first blank line ends the headers. A body may hold more of them, as a multipart answer
  // does between the headers and bytes of each part.
  const size_t end = out.find("\r\n\r\n");
  // A connection that closed without an answer leaves no header block. The status then stays 0 and
  // no failure is recorded here, which lets a test kill the daemon in mid-request.
  if (end == std::string::npos) return answer;
  std::string_view head_text(out.data(), end);
  // Takes the three characters after the first space, so "HTTP/1.1 206 Partial Content" gives 206.
  answer.status = std::atoi(std::string(head_text.substr(head_text.find(' ') + 1, 3)).c_str());
  for (const std::string& line : Lines(head_text.substr(head_text.find("\r\n") + 2))) {
    const size_t colon = line.find(':');
    // Steps over the colon and the single space after it.
    std::string value = line.substr(colon + 2);
    // Header lines end in \r\n; a value that kept its \r would equal none of the expected strings.
    if (value.ends_with('\r')) value.pop_back();
    answer.header.Add(line.substr(0, colon), value);
  }
  answer.body = out.substr(end + 4);
  return answer;
}

// The standard fixes the output of mt19937, so a size and seed give the same bytes in every run.
// Each draw has 32 bits, of which the cast keeps the low eight.
std::string RandomBytes(size_t size, uint32_t seed) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  return bytes;
}

// The size of a JPEG as ImageMagick reads it: "WxH".
std::string ImageSize(const std::string& bytes, const std::string& scratch) {
  // The unnamed stream is closed at the end of this statement, so the file is complete before
  // identify opens it.
  std::ofstream(scratch, std::ios::binary) << bytes;
  base::ProcessOptions options;
  options.argv = {"identify", "-format", "%wx%h", scratch};
  auto result = base::RunProcess(options);
  // A word that can equal no WxH text, so a body that is no image shows up as a plain mismatch in
  // the caller's comparison.
  return result && result->Ok() ? result->out : "unreadable";
}

// Runs `sql` on the catalog at `db_path`, as another program would.
void ExecSQL(const std::string& db_path, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(db_path.c_str(), &db), SQLITE_OK);
  // EXPECT and not ASSERT: a failed statement must still reach sqlite3_close below.
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sql;
  sqlite3_close(db);
}

// A daemon on a free loopback port over `data`, allowing `allow`.
class Daemon {
 public:
  // Starts the server with a fixed token and device id and returns once its port accepts
  // connections. Extra settings such as TMPDIR or the Photos tool go in through `env`.
  Daemon(const std::string& data, const std::string& allow, bool tls,
         const std::vector<std::string>& env = {})
      : port_(FreePort()),
        scheme_(tls ? "https" : "http"),
        child_({KorvalindBinary(), "serve", "--out", data, "--allow", allow, "--token",
                std::string(kToken), "--device-id", "test-device", "--listen",
                "127.0.0.1:" + std::to_string(port_), "--mdns=false",
                tls ? "--tls=true" : "--tls=false"},
               ServeEnv(env)) {
    // Without this wait the first request could be refused while the daemon is still starting.
    EXPECT_TRUE(WaitForListener(port_));
  }

  // `path` must begin with a slash, since nothing is put between it and the port.
  std::string URL(std::string_view path) const {
    return scheme_ + "://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  Child& child() { return child_; }
  int Port() const { return port_; }

 private:
  // Members are initialised in the order they are declared. child_ puts port_ into its --listen
  // argument, so it has to stay below it.
  int port_;
  std::string scheme_;
  Child child_;
};

// One catalogued member as the manifest shows it.
struct Member {
  std::string file_id;
  std::string revision;  // its asset's
  // Not interchangeable with `revision`: in v= this one makes a thumbnail cacheable for a year,
  // while a rendition refuses it as stale. Empty when the manifest gives none.
  std::string thumbnail_revision;
  std::string thumbnail;  // the file name in thumbnails/
};

// A photo tree scanned once, with its members by path.
class ScannedTree : public ::testing::Test {
 protected:
  // Runs the real scan command and then reads the manifest it wrote, so the ids and revisions used
  // in the tests are the program's own and not computed here.
  void Scan() {
    const Outcome scan = RunKorvalind(tree_.ScanArgs({tree_.Photos()}));
    ASSERT_EQ(scan.status, 0) << scan.err;
    const json manifest = ReadManifest(tree_.Data());
    ASSERT_TRUE(manifest.contains("assets"));
    for (const json& asset : manifest["assets"]) {
      for (const json& m : asset["members"]) {
        // Members of one asset share its revision but have their own file id and thumbnail.
        // value() supplies an empty string where a member has no thumbnail; operator[] on a const
        // object may not be used for a missing key.
        members_[m["path"]] = {m["fileId"], asset["ref"]["revision"],
                               m.value("thumbnailRevision", ""),
                               fs::path(m.value("thumbnail", "")).filename()};
      }
    }
  }

  // A path the scan did not list fails the test and yields an empty Member, because operator[]
  // inserts one; that is also why this method is not const. The reference stays valid, as a map
  // does not move its elements.
  const Member& M(const std::string& rel) {
    EXPECT_TRUE(members_.count(rel)) << rel;
    return members_[rel];
  }
  std::string Thumbnails() const { return tree_.Data() + "/thumbnails"; }

  PhotoTree tree_{"media"};
  std::map<std::string, Member> members_;
};

// ---- Thumbnails and originals ----

class MediaBlackboxTest : public ScannedTree {
 protected:
  void SetUp() override {
    tree_.Image("a.jpg", 1, 800, 600);
    tree_.Image("B.JPG", 2);
    tree_.Image("c.png", 3);
    tree_.Image("sub/s.jpg", 4);
    tree_.Image("gone.jpg", 5);
    tree_.Image("escape.jpg", 6);
    tree_.Video("clip.mp4");
    // Random bytes are enough for these two: the originals are compared byte for byte or by header
    // and are not decoded.
    tree_.Write("big.mov", big_);
    tree_.Write("raw.dng", RandomBytes(5000, 2));
    // Comes last, because a file written after the scan would be missing from the catalog and from
    // members_.
    Scan();
  }

  const std::string big_ = RandomBytes(3 << 20, 1);
};

// Covers the thumbnail of a still and of a video. The plain URL must be revalidated on each use;
// adding the thumbnail's own revision as v= turns the same picture into one that may be kept
// without asking.
TEST_F(MediaBlackboxTest, ThumbnailsRevalidateOrStayCachedForAYear) {
  Daemon daemon(tree_.Data(), tree_.Base(), /*tls=*/true);
  for (const std::string rel : {"a.jpg", "clip.mp4"}) {
    SCOPED_TRACE(rel);
    const Member& m = M(rel);
    const std::string path = Thumbnails() + "/" + m.thumbnail;
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
    // Name, modification time in whole seconds and size, in quotes. A thumbnail x.jpg of 5120
    // bytes written at 1700000000 has the tag "x.jpg-1700000000-5120", so rewriting the file at
    // another second or size changes it.
    const std::string etag =
        fmt::format("\"{}-{}-{}\"", m.thumbnail, st.st_mtim.tv_sec, st.st_size);
    const std::string url = daemon.URL("/v1/thumbnails/" + m.file_id);

    const Answer plain = Fetch(url);
    EXPECT_EQ(plain.status, 200);
    EXPECT_EQ(plain.header.Get("Content-Type"), "image/jpeg");
    EXPECT_EQ(plain.header.Get("ETag"), etag);
    EXPECT_EQ(plain.header.Get("Cache-Control"), "no-cache");
    EXPECT_EQ(plain.header.Get("Last-Modified"),
              httpx::FormatHTTPTime(std::chrono::system_clock::from_time_t(st.st_mtim.tv_sec)));
    // Compared inside EXPECT_TRUE so that a mismatch does not print two whole pictures.
    EXPECT_TRUE(plain.body == ReadAll(path));

    const Answer again = Fetch(url, {"If-None-Match: " + etag});
    EXPECT_EQ(again.status, 304);
    EXPECT_EQ(again.body, "");
    // A tag the daemon does not recognise has to bring the full picture, or a phone would keep an
    // outdated one.
    EXPECT_EQ(Fetch(url, {"If-None-Match: \"older\""}).status, 200);

    struct Case {
      std::string v;
      int status;
      std::string_view cache_control;
    };
    // The thumbnail's own revision earns the immutable answer. The asset's revision is accepted
    // too but must be revalidated, and a v that is neither is not found, so no wrong picture gets
    // cached under it.
    const Case kCases[] = {
        {m.thumbnail_revision, 200, kImmutable},
        {m.revision, 200, "no-cache"},
        {"orientation-v1-" + std::string(64, '0'), 404, ""},
        {"sdr-v1", 404, ""},
    };
    for (const Case& c : kCases) {
      SCOPED_TRACE("v=" + c.v);
      const Answer got = Fetch(url + "?v=" + c.v);
      EXPECT_EQ(got.status, c.status);
      if (c.status == 200) {
        EXPECT_EQ(got.header.Get("Cache-Control"), c.cache_control);
      } else {
        EXPECT_EQ(got.body, kNotFound);
      }
    }

    const Answer head = Fetch(url, {}, /*head=*/true);
    EXPECT_EQ(head.status, 200);
    // HEAD announces the size GET would send, though its own body is empty.
    EXPECT_EQ(head.header.Get("Content-Length"), std::to_string(st.st_size));
    EXPECT_EQ(head.body, "");
  }

  // A thumbnail of a file the catalog no longer lists is still served when
  // nothing ties it to a revision; ids that are not ids never are.
  const std::string stray(32, '9');
  ASSERT_TRUE(base::WriteFileAtomic(Thumbnails() + "/" + stray + ".jpg", "stray").has_value());
  EXPECT_EQ(Fetch(daemon.URL("/v1/thumbnails/" + stray)).body, "stray");
  EXPECT_EQ(Fetch(daemon.URL("/v1/thumbnails/" + stray + "?v=x")).status, 404);
  // Against the 32 characters of an id these are one too few, the right number in capitals, and
  // one too many.
  for (const std::string& bad : {std::string(31, '9'), std::string(32, 'A'), stray + "0"}) {
    const Answer got = Fetch(daemon.URL("/v1/thumbnails/" + bad));
    EXPECT_EQ(got.status, 404) << bad;
    EXPECT_EQ(got.body, kNotFound) << bad;
  }
}

// Runs the same table against a TLS and a plain daemon over one catalog, since both must cut
// identical bytes from the file.
TEST_F(MediaBlackboxTest, OriginalsServeEveryRangeFormOverHTTPSAndHTTP) {
  const std::string size = std::to_string(big_.size());
  // 3145728 - 4096 = 3141632, so the suffix range is answered as bytes 3141632-3145727/3145728.
  const std::string tail_start = std::to_string(big_.size() - 4096);
  struct Case {
    std::string range;
    int status;
    std::string content_range;
    std::string body;
  };
  // Both ends of a range are inclusive: 0-99 is 100 bytes, and the last valid offset is size - 1 =
  // 3145727. A range starting at the size itself is therefore the first one past the end and gets
  // 416.
  const Case kCases[] = {
      {"", 200, "", big_},
      {"bytes=0-99", 206, "bytes 0-99/" + size, big_.substr(0, 100)},
      {"bytes=1000000-", 206, "bytes 1000000-" + std::to_string(big_.size() - 1) + "/" + size,
       big_.substr(1000000)},
      {"bytes=-4096", 206,
       "bytes " + tail_start + "-" + std::to_string(big_.size() - 1) + "/" + size,
       big_.substr(big_.size() - 4096)},
      {"bytes=" + size + "-", 416, "bytes */" + size, ""},
      // An empty suffix names no byte.
      {"bytes=-0", 416, "bytes */" + size, ""},
  };
  const std::string id = M("big.mov").file_id;
  Daemon https(tree_.Data(), tree_.Base(), /*tls=*/true);
  Daemon http(tree_.Data(), tree_.Base(), /*tls=*/false);
  for (Daemon* daemon : {&https, &http}) {
    SCOPED_TRACE(daemon == &https ? "https" : "http");
    const std::string url = daemon->URL("/v1/originals/" + id);
    for (const Case& c : kCases) {
      SCOPED_TRACE(c.range);
      const Answer got =
          Fetch(url, c.range.empty() ? std::vector<std::string>{}
                                     : std::vector<std::string>{"Range: " + c.range});
      EXPECT_EQ(got.status, c.status);
      EXPECT_EQ(got.header.Get("Content-Range"), c.content_range);
      // A 416 carries no part of the file, so the checks of its body and file headers do not
      // apply.
      if (c.status == 416) continue;
      ASSERT_EQ(got.body.size(), c.body.size());
      EXPECT_TRUE(got.body == c.body) << "body differs";
      EXPECT_EQ(got.header.Get("Content-Type"), "video/quicktime");
      EXPECT_EQ(got.header.Get("Cache-Control"), "no-cache");
      EXPECT_EQ(got.header.Get("Accept-Ranges"), "bytes");
      // Originals have no tag; they are revalidated by date, as the If-Modified-Since request
      // below shows.
      EXPECT_FALSE(got.header.Has("ETag"));
    }

    // Several ranges come as parts of one answer.
    const Answer parts = Fetch(url, {"Range: bytes=0-9,2000000-2000009"});
    EXPECT_EQ(parts.status, 206);
    EXPECT_TRUE(parts.header.Get("Content-Type").starts_with("multipart/byteranges; boundary="));
    for (const auto& [from, bytes] : {std::pair<int, std::string>{0, big_.substr(0, 10)},
                                      {2000000, big_.substr(2000000, 10)}}) {
      // Headers, blank line and bytes are searched for as one string, so the bytes must directly
      // follow their own Content-Range. For the second part that line reads bytes
      // 2000000-2000009/3145728. The boundary is left out because its value is the daemon's
      // choice.
      const std::string part = fmt::format(
                                   "Content-Range: bytes {}-{}/{}\r\nContent-Type: "
                                   "video/quicktime\r\n\r\n",
                                   from, from + 9, size) +
                               bytes;
      EXPECT_NE(parts.body.find(part), std::string::npos) << from;
    }

    const Answer head = Fetch(url, {}, /*head=*/true);
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.header.Get("Content-Length"), size);
    EXPECT_EQ(head.body, "");
    // Sending back the date the daemon gave must yield 304, which means it compares in the same
    // whole seconds it prints.
    EXPECT_EQ(
        Fetch(url, {"If-Modified-Since: " + std::string(head.header.Get("Last-Modified"))}).status,
        304);
  }
}

// The type comes from the name alone: big.mov holds random bytes and is still video/quicktime.
// B.JPG shows that letter case does not matter, and raw.dng that other extensions fall back to
// application/octet-stream.
TEST_F(MediaBlackboxTest, ContentTypesFollowTheExtension) {
  Daemon daemon(tree_.Data(), tree_.Base(), /*tls=*/false);
  const std::pair<std::string, std::string_view> kCases[] = {
      {"a.jpg", "image/jpeg"},        {"B.JPG", "image/jpeg"},
      {"c.png", "image/png"},         {"clip.mp4", "video/mp4"},
      {"big.mov", "video/quicktime"}, {"raw.dng", "application/octet-stream"},
  };
  for (const auto& [rel, type] : kCases) {
    const Answer got = Fetch(daemon.URL("/v1/originals/" + M(rel).file_id), {}, /*head=*/true);
    EXPECT_EQ(got.status, 200) << rel;
    EXPECT_EQ(got.header.Get("Content-Type"), type) << rel;
  }
}

TEST_F(MediaBlackboxTest, FilesOutsideTheAllowedRootsAreNotFound) {
  // Gone from the disk, or turned into a link that leads out of the roots.
  const std::string outside =
      tree_.Base() + "/../" + fs::path(tree_.Base()).filename().string() + "-outside.jpg";
  // The file sits beside the allowed root and its path begins with the same characters: for a root
  // /t/media it is /t/media-outside.jpg. Comparing paths as plain strings, without a separator,
  // would let it through.
  ASSERT_TRUE(base::WriteFileAtomic(outside, "secret").has_value());
  // Both files are removed after the scan, so the catalog still lists them and the daemon has to
  // look at the disk on each request.
  ASSERT_TRUE(fs::remove(tree_.Path("gone.jpg")));
  ASSERT_TRUE(fs::remove(tree_.Path("escape.jpg")));
  fs::create_symlink(outside, tree_.Path("escape.jpg"));
  Daemon whole(tree_.Data(), tree_.Base(), /*tls=*/false);
  // A second daemon allowed only photos/sub.
  Daemon narrow(tree_.Data(), tree_.Photos() + "/sub", /*tls=*/false);

  struct Case {
    Daemon* daemon;
    std::string rel;
    int status;
  };
  // a.jpg is 200 from one daemon and 404 from the other over the same catalog: what counts is the
  // serving daemon's allowed roots, not what was scanned.
  const Case kCases[] = {
      {&whole, "a.jpg", 200},  {&whole, "gone.jpg", 404},   {&whole, "escape.jpg", 404},
      {&narrow, "a.jpg", 404}, {&narrow, "sub/s.jpg", 200},
  };
  for (const Case& c : kCases) {
    const Answer got = Fetch(c.daemon->URL("/v1/originals/" + M(c.rel).file_id));
    EXPECT_EQ(got.status, c.status) << c.rel;
    if (c.status == 404) {
      EXPECT_EQ(got.body, kNotFound) << c.rel;
    }
  }
  // Lies outside the test's own tree, so it is removed by hand.
  fs::remove(outside);
}

TEST_F(MediaBlackboxTest, AnUnreadableCatalogIsAServerError) {
  Daemon daemon(tree_.Data(), tree_.Base(), /*tls=*/false);
  const Member& m = M("a.jpg");
  // Shows that the daemon works before the catalog is damaged, so the errors below can only come
  // from the damage.
  ASSERT_EQ(Fetch(daemon.URL("/v1/thumbnails/" + m.file_id)).status, 200);
  // A generation that is no number: no snapshot can be read any more.
  ExecSQL(tree_.StatePath(), "UPDATE meta SET v = 'broken' WHERE k = 'generation'");
  // Thumbnails and originals share one message, while renditions word theirs differently; clients
  // see both, so both are pinned.
  const std::pair<std::string, std::string_view> kCases[] = {
      {"/v1/thumbnails/" + m.file_id, "目录库读取失败\n"},
      {"/v1/thumbnails/" + m.file_id + "?v=" + m.thumbnail_revision, "目录库读取失败\n"},
      {"/v1/originals/" + m.file_id, "目录库读取失败\n"},
      {"/v1/renditions/" + m.file_id + "?v=" + m.revision + "&max_edge=64",
       "catalog unavailable\n"},
  };
  // The daemon was not restarted, so these answers also show that it goes back to the catalog for
  // each request.
  for (const auto& [target, body] : kCases) {
    const Answer got = Fetch(daemon.URL(target));
    EXPECT_EQ(got.status, 500) << target;
    EXPECT_EQ(got.body, body) << target;
  }
}

// ---- Renditions ----

class RenditionBlackboxTest : public ScannedTree {
 protected:
  void SetUp() override {
    tree_.Image("big.jpg", 1, 1600, 1200);
    tree_.Image("tall.png", 2, 300, 900);
    tree_.Image("touched.jpg", 3);
    tree_.Image("nodigest.jpg", 4);
    tree_.Video("clip.mp4");
    // Named like a still but not decodable, which leads to a different refusal than the
    // zero-length file below.
    tree_.Write("bad.jpg", RandomBytes(3000, 3));
    tree_.Write("raw.dng", RandomBytes(3000, 4));
    tree_.Write("empty.jpg", "");
    // The flag is set in a derived constructor, which runs before SetUp. Only one test needs this
    // picture, so the others are spared the cost of making it.
    if (with_noise_) {
      // Noise: its rendition is megabytes, more than sockets hold.
      base::ProcessOptions noise;
      noise.argv = {"convert",  "-size",  "4096x4096",
                    "xc:gray",  "+noise", "Random",
                    "-quality", "95",     tree_.Photos() + "/noise.jpg"};
      noise.timeout = std::chrono::minutes(1);
      auto made = base::RunProcess(noise);
      ASSERT_TRUE(made && made->Ok()) << (made ? made->err : made.error().Message());
    }
    // Has to run before the two changes below; a later scan would record the new modification time
    // and could fill the digest in again.
    Scan();
    // Same size, another modification time: no longer the catalog's file.
    tree_.SetMtime("touched.jpg", 1500000000);
    // As a catalog written before digests were kept.
    ExecSQL(tree_.StatePath(),
            "UPDATE members SET sha256 = '' WHERE file_id = '" + M("nodigest.jpg").file_id + "'");
    // Handed to the daemons as TMPDIR. It starts empty, so whatever a test finds in it was left by
    // a daemon.
    fs::create_directories(tmp_);
  }

  std::string Rendition(const std::string& rel, const std::string& query) {
    return "/v1/renditions/" + M(rel).file_id + "?" + query;
  }
  // Builds a query with the right revision. max_edge is text so that a test can also pass "abc" or
  // nothing.
  std::string Query(const std::string& rel, const std::string& max_edge) {
    return "v=" + M(rel).revision + "&max_edge=" + max_edge;
  }

  const std::string tmp_ = tree_.Base() + "/tmp";
  bool with_noise_ = false;  // a large noise still, noise.jpg, for one test
};

class LargeRenditionBlackboxTest : public RenditionBlackboxTest {
 protected:
  // Has to happen in the constructor: SetUp makes the picture and scans before the test body
  // begins.
  LargeRenditionBlackboxTest() { with_noise_ = true; }
};

TEST_F(RenditionBlackboxTest, StillsComeBackBoundedByTheirLongerEdge) {
  Daemon daemon(tree_.Data(), tree_.Base(), /*tls=*/true, {"TMPDIR=" + tmp_});
  struct Case {
    std::string rel;
    std::string max_edge;
    std::string size;
  };
  // The longer edge is cut to max_edge and the other follows in proportion: 1200 * 512 / 1600 =
  // 384. A limit above the source does not enlarge it, so 4096 leaves 1600x1200. At 1 the short
  // edge would be 0.75 and is kept at 1 instead of vanishing.
  const Case kCases[] = {
      {"big.jpg", "512", "512x384"},    {"big.jpg", "1000", "1000x750"},
      {"big.jpg", "4096", "1600x1200"}, {"big.jpg", "1", "1x1"},
      {"tall.png", "300", "100x300"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.rel + " " + c.max_edge);
    const Answer got = Fetch(daemon.URL(Rendition(c.rel, Query(c.rel, c.max_edge))));
    ASSERT_EQ(got.status, 200) << got.body;
    EXPECT_EQ(got.header.Get("Content-Type"), "image/jpeg");
    // Unlike a thumbnail, a rendition may not be stored by the client even though its URL names a
    // revision.
    EXPECT_EQ(got.header.Get("Cache-Control"), "no-store");
    EXPECT_TRUE(got.header.Has("Last-Modified"));
    EXPECT_EQ(ImageSize(got.body, tree_.Base() + "/got.jpg"), c.size);
  }
  const std::string url = daemon.URL(Rendition("big.jpg", Query("big.jpg", "256")));
  const Answer head = Fetch(url, {}, /*head=*/true);
  EXPECT_EQ(head.status, 200);
  EXPECT_NE(head.header.Get("Content-Length"), "");
  EXPECT_EQ(head.body, "");
  const Answer part = Fetch(url, {"Range: bytes=0-1"});
  EXPECT_EQ(part.status, 206);
  // ff d8 is the marker that opens each JPEG, so the range was cut from the start of the picture.
  EXPECT_EQ(part.body, "\xff\xd8");
  // Whole, HEAD and partial answers alike must have removed their temporary files by now.
  EXPECT_THAT(Entries(tmp_), ::testing::IsEmpty());
}

// A phone that asks for a large rendition and then stops reading holds no
// one else up: the slot covers the rendering, not the sending.
TEST_F(LargeRenditionBlackboxTest, AClientThatStopsReadingHoldsUpNoOtherRendition) {
  // Over TLS every piece of an answer waits for the client to take it.
  Daemon daemon(tree_.Data(), tree_.Base(), /*tls=*/true, {"TMPDIR=" + tmp_});
  // curl writes the headers to this file as they arrive, so the test can see the answer begin
  // while the body still crawls at one byte a second.
  const std::string head = tree_.Base() + "/slow-head.txt";
  Child slow({"/usr/bin/curl", "-sS", "-k", "--limit-rate", "1", "-D", head, "-o", "/dev/null",
              "-H", "Authorization: Bearer " + std::string(kToken),
              daemon.URL(Rendition("noise.jpg", Query("noise.jpg", "4096")))},
             {});
  // Its answer has begun: the rendering is over and the sending crawls.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Waits for the status line for up to a minute, since rendering 4096x4096 pixels of noise takes
  // a while.
  while (ReadAll(head).find("200") == std::string::npos &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Without an answer under way the rest would prove nothing, so the test stops here and shows
  // what curl reported.
  ASSERT_NE(ReadAll(head).find("200"), std::string::npos) << slow.Err();

  // Bounded well below the time the crawling answer takes.
  base::ProcessOptions options;
  // A body of two megabytes at one byte a second would last about 23 days, so 15 seconds are
  // enough to tell waiting from working. The picture is thrown away and -w prints just the status.
  options.argv = {"curl",
                  "-sS",
                  "-k",
                  "-o",
                  "/dev/null",
                  "-w",
                  "%{http_code}",
                  "--max-time",
                  "15",
                  "-H",
                  "Authorization: Bearer " + std::string(kToken),
                  daemon.URL(Rendition("tall.png", Query("tall.png", "300")))};
  // Longer than curl's own limit, so curl gives up first and can say why.
  options.timeout = std::chrono::seconds(30);
  auto other = base::RunProcess(options);
  ASSERT_TRUE(other.has_value());
  // When curl runs into its limit before any answer, it prints 000 here.
  EXPECT_EQ(other->out, "200") << other->err;
}

TEST_F(RenditionBlackboxTest, EveryRefusalAnswersItsOwnWords) {
  Daemon daemon(tree_.Data(), tree_.Base(), /*tls=*/false, {"TMPDIR=" + tmp_});
  const std::string unknown(32, '7');
  struct Case {
    std::string target;
    int status;
    std::string_view body;
  };
  // max_edge runs from 1 to 4096: 0 and 4097 are refused here, while the test above renders with
  // both ends. The 409 rows need a well-formed query: v must be the asset's revision, the catalog
  // must hold a digest, and the file must still be the one scanned.
  const Case kCases[] = {
      {Rendition("big.jpg", "max_edge=512"), 400, "invalid revision or max_edge\n"},
      {Rendition("big.jpg", Query("big.jpg", "0")), 400, "invalid revision or max_edge\n"},
      {Rendition("big.jpg", Query("big.jpg", "4097")), 400, "invalid revision or max_edge\n"},
      {Rendition("big.jpg", Query("big.jpg", "abc")), 400, "invalid revision or max_edge\n"},
      {Rendition("big.jpg", Query("big.jpg", "")), 400, "invalid revision or max_edge\n"},
      {Rendition("big.jpg", "v=" + M("big.jpg").revision), 400, "invalid revision or max_edge\n"},
      {"/v1/renditions/" + unknown + "?v=x&max_edge=64", 404, kNotFound},
      {"/v1/renditions/" + std::string(32, 'G') + "?v=x&max_edge=64", 404, kNotFound},
      {Rendition("big.jpg", "v=" + M("big.jpg").thumbnail_revision + "&max_edge=64"), 409,
       "stale revision\n"},
      {Rendition("nodigest.jpg", Query("nodigest.jpg", "64")), 409,
       "source identity unavailable\n"},
      {Rendition("touched.jpg", Query("touched.jpg", "64")), 409, "source changed\n"},
      {Rendition("clip.mp4", Query("clip.mp4", "64")), 415, "not a still image\n"},
      {Rendition("empty.jpg", Query("empty.jpg", "64")), 415, "image exceeds source limit\n"},
      {Rendition("bad.jpg", Query("bad.jpg", "64")), 415, "unsupported image\n"},
      {Rendition("raw.dng", Query("raw.dng", "64")), 415, "unsupported image\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.target);
    const Answer got = Fetch(daemon.URL(c.target));
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.body, c.body);
    // Refusals are plain text even though a success at the same URL is an image.
    EXPECT_EQ(got.header.Get("Content-Type"), "text/plain; charset=utf-8");
  }
  // Covers refusals that come only after work on the source has begun, such as the undecodable
  // bad.jpg.
  EXPECT_THAT(Entries(tmp_), ::testing::IsEmpty());
}

TEST_F(RenditionBlackboxTest, NoTemporaryDirectoryIsAServerError) {
  Daemon daemon(tree_.Data(), tree_.Base(), /*tls=*/false,
                {"TMPDIR=" + tree_.Base() + "/no-such-dir"});
  // The request itself is valid, so the missing directory is the daemon's trouble and answers 500,
  // not a 4xx.
  const Answer got = Fetch(daemon.URL(Rendition("big.jpg", Query("big.jpg", "64"))));
  EXPECT_EQ(got.status, 500);
  EXPECT_EQ(got.body, "temporary storage unavailable\n");
}

// ---- The Photos library ----

// Three Photos items imported by the real tool; the daemon reaches the
// library through the tool it finds beside itself, or through a stand-in
// script that logs each command and then does what the test asks.
class PhotosBlackboxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // With 3 the tool may read and delete; the deletion test sets 2 and 0 to have it refuse.
    library_.Authorize("3");
    // The policy decides how a later deletion ends: carried out, declined, or left without an
    // answer until the tool times out.
    for (const auto& [id, policy] : {std::pair<std::string, std::string>{"P/1", "allow"},
                                     {"P/2", "deny"},
                                     {"P/3", "silent"}}) {
      json asset =
          ImageAsset(id, library_.Photo(Resource(id), 640, 480, id.back()), 1000, 640, 480);
      asset["deletePolicy"] = policy;
      library_.Add(asset);
    }
    ::setenv("KORVALIN_PHOTOS_LIBRARY", library_.Path().c_str(), 1);
    // No scan has run in this tree, so the directories it would have made are created here.
    fs::create_directories(tree_.Data() + "/thumbnails");
    auto store = state::Store::Open(tree_.StatePath());
    ASSERT_TRUE(store.has_value()) << store.error().Message();
    // The import runs inside the test process, so each daemon starts with the three items already
    // in its catalog.
    photosystem::SyncResult synced = photosystem::Sync(
        base::CancelToken(), {.store = store->get(),
                              .helper = {.bin = photolibrary::fixtures::PhotosToolPath()},
                              .thumb_dir = tree_.Data() + "/thumbnails"});
    EXPECT_TRUE(synced.Ok()) << synced.error->Message();
    EXPECT_EQ(synced.upserted, 3);
    // Closed before a daemon opens the same database, so the test holds no connection of its own
    // to it.
    ASSERT_TRUE((*store)->Close().has_value());
  }

  // Drops the leading "P/": P/1 becomes p1.jpg.
  static std::string Resource(const std::string& id) {
    return fmt::format("p{}.jpg", std::string_view(id).substr(2));
  }
  std::string Bytes(const std::string& id) const { return ReadAll(library_.File(Resource(id))); }
  static std::string FileID(const std::string& id) { return photosystem::FileID(id); }
  std::string Cache() const { return tree_.Data() + "/photosystem-originals"; }
  // Where a finished export is kept. Placing a file here beforehand lets a test see what the
  // daemon makes of it.
  std::string Cached(const std::string& id) const { return Cache() + "/" + FileID(id) + ".bin"; }

  // A stand-in that notes each command in the log; its export-original runs
  // `export_body` first ($5 is the output path), then the real tool runs.
  std::string StandIn(std::string_view export_body) const {
    const std::string path = tree_.Base() + "/photoskit-stand-in";
    // The lone colon keeps the then branch from being empty, which sh rejects, when no body is
    // given. exec replaces the shell with the real tool, so its output and exit status reach the
    // daemon unchanged.
    const std::string script = "#!/bin/sh\necho \"$1\" >> '" + Log() + "'\n" +
                               "if [ \"$1\" = export-original ]; then\n:\n" +
                               std::string(export_body) + "\nfi\nexec '" +
                               photolibrary::fixtures::PhotosToolPath() + "' \"$@\"\n";
    EXPECT_TRUE(base::WriteFileAtomic(path, script, 0755).has_value());
    return path;
  }
  std::string Log() const { return tree_.Base() + "/tool.log"; }
  // Counts the log lines that are exactly export-original, so other commands the daemon gives the
  // tool do not matter. Each comparison adds 0 or 1.
  int Exports() const {
    int n = 0;
    for (const std::string& line : Lines(ReadAll(Log()))) n += line == "export-original";
    return n;
  }

  // Without `tool` the helper variable is left out, and the daemon uses the tool beside its own
  // binary.
  std::vector<std::string> Env(const std::string& tool = "") const {
    std::vector<std::string> env = {"KORVALIN_PHOTOS_LIBRARY=" + library_.Path()};
    if (!tool.empty()) env.push_back("KORVALIN_PHOTOSKIT_HELPER=" + tool);
    return env;
  }
  Answer Original(Daemon& daemon, const std::string& id,
                  const std::vector<std::string>& headers = {}) {
    return Fetch(daemon.URL("/v1/originals/" + FileID(id)), headers);
  }

  PhotoTree tree_{"photos"};
  // Built after tree_, whose directory it lives in, so the two must keep this order.
  LibraryDir library_{tree_.Base() + "/Photos"};
};

TEST_F(PhotosBlackboxTest, TheFirstRequestExportsAndTheNextOnesReadTheCache) {
  Daemon daemon(tree_.Data(), tree_.Base(), /*tls=*/true, Env(StandIn("")));
  const Answer first = Original(daemon, "P/1");
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.header.Get("Content-Type"), "application/octet-stream");
  EXPECT_EQ(first.header.Get("Cache-Control"), "no-cache");
  EXPECT_FALSE(first.header.Has("ETag"));
  EXPECT_TRUE(first.body == Bytes("P/1"));
  EXPECT_EQ(Exports(), 1);

  EXPECT_TRUE(Original(daemon, "P/1").body == Bytes("P/1"));
  // 2-5 includes both ends and is four bytes long, hence substr(2, 4).
  const Answer part = Original(daemon, "P/1", {"Range: bytes=2-5"});
  EXPECT_EQ(part.status, 206);
  EXPECT_TRUE(part.body == Bytes("P/1").substr(2, 4));
  // Three requests and still one export: the second and the range were answered from the cached
  // file.
  EXPECT_EQ(Exports(), 1);
  EXPECT_TRUE(ReadAll(Cached("P/1")) == Bytes("P/1"));

  // An empty file where an original belongs is exported again.
  ASSERT_TRUE(base::WriteFileAtomic(Cached("P/2"), "").has_value());
  EXPECT_TRUE(Original(daemon, "P/2").body == Bytes("P/2"));
  // Taking the empty file for a finished export would have sent an empty photo and left the count
  // at 1.
  EXPECT_EQ(Exports(), 2);

  // Photos items have no file to render from.
  const Answer rendition =
      Fetch(daemon.URL("/v1/renditions/" + FileID("P/3") + "?v=pk-1000&max_edge=64"));
  // Either refusal will do; what matters is that no picture is made from the item.
  EXPECT_TRUE(rendition.status == 404 || rendition.status == 409) << rendition.status;
}

TEST_F(PhotosBlackboxTest, AFailedOrKilledExportLeavesNoCacheFile) {
  const std::string pid_file = tree_.Base() + "/export.pid";
  struct Case {
    std::string name;
    std::string id;
    std::string body;
    bool kill = false;
  };
  // Both bodies first write part of a file to the output path, so there is something to clean up.
  // $$ is the shell's process id, and exec keeps it, so the signal reaches the sleeping process
  // itself.
  const Case kCases[] = {
      {"tool fails", "P/1", "printf half > \"$5\"; echo 'disk full' >&2; exit 5"},
      {"tool killed", "P/2", "printf half > \"$5\"; echo $$ > '" + pid_file + "'; exec sleep 60",
       true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Daemon daemon(tree_.Data(), tree_.Base(), /*tls=*/false, Env(StandIn(c.body)));
    Answer got;
    // The request blocks until the export ends, so it gets its own thread and this one stays free
    // to kill the tool. `got` is read only after the join.
    std::thread request([&] { got = Original(daemon, c.id); });
    if (c.kill) {
      while (ReadAll(pid_file).empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      ASSERT_EQ(::kill(std::atoi(ReadAll(pid_file).c_str()), SIGKILL), 0);
    }
    request.join();
    EXPECT_EQ(got.status, 502);
    EXPECT_EQ(got.body, "系统照片原图不可用\n");
    // Entries lists dot files as well, which the next test depends on, so a leftover temporary
    // file would show up here.
    EXPECT_THAT(Entries(Cache()), ::testing::IsEmpty());
  }

  // An item gone from the library: the real tool says so, nothing is kept.
  std::string assets = ReadAll(library_.File("assets.jsonl"));
  // Cuts the first line, which is P/1 since it was added first. The catalog still lists the item,
  // so the daemon tries the export and the tool has to report the loss.
  assets = assets.substr(assets.find('\n') + 1);
  ASSERT_TRUE(base::WriteFileAtomic(library_.File("assets.jsonl"), assets).has_value());
  Daemon daemon(tree_.Data(), tree_.Base(), /*tls=*/false, Env());
  EXPECT_EQ(Original(daemon, "P/1").status, 502);
  // The next item still exports, so the 502 belongs to the missing photo and not to the tool.
  EXPECT_EQ(Original(daemon, "P/2").status, 200);
  EXPECT_THAT(Entries(Cache()), ::testing::ElementsAre(FileID("P/2") + ".bin"));
}

TEST_F(PhotosBlackboxTest, AKilledDaemonLeavesNoPartialOriginal) {
  const std::string pid_file = tree_.Base() + "/export.pid";
  {
    // Writes 1000 bytes of the photo, notes its process id and then hangs, so the daemon can be
    // killed at a known point of the export.
    Daemon daemon(tree_.Data(), tree_.Base(), /*tls=*/false,
                  Env(StandIn("head -c 1000 '" + library_.File(Resource("P/1")) + "' > \"$5\"; " +
                              "echo $$ > '" + pid_file + "'; exec sleep 60")));
    // The answer is cut off by the kill and says nothing, so it is dropped.
    std::thread request([&] { (void)Original(daemon, "P/1"); });
    while (ReadAll(pid_file).empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // SIGKILL cannot be caught, so the daemon gets no chance to remove the partial file.
    daemon.child().Signal(SIGKILL);
    (void)daemon.child().Reap();
    ::kill(std::atoi(ReadAll(pid_file).c_str()), SIGKILL);
    // The thread uses `daemon`, so it has to end before the block destroys it.
    request.join();
  }
  // What the export had written lies under a temporary name only.
  const std::vector<std::string> left = Entries(Cache());
  ASSERT_EQ(left.size(), 1u);
  // A dot in front and a suffix behind .bin keep this name apart from the one Cached gives, so the
  // half-written file cannot pass for a finished export.
  EXPECT_TRUE(left[0].starts_with("." + FileID("P/1") + ".bin.")) << left[0];
  EXPECT_EQ(fs::file_size(Cache() + "/" + left[0]), 1000u);

  Daemon daemon(tree_.Data(), tree_.Base(), /*tls=*/false, Env());
  const Answer got = Original(daemon, "P/1");
  EXPECT_EQ(got.status, 200);
  EXPECT_TRUE(got.body == Bytes("P/1"));
  // After the restart and a new export only the finished file remains; the partial one from the
  // killed daemon is gone.
  EXPECT_THAT(Entries(Cache()), ::testing::ElementsAre(FileID("P/1") + ".bin"));
}

TEST_F(PhotosBlackboxTest, ConcurrentFirstRequestsWaitForOneExport) {
  // The one-second pause keeps the first export running while the other three requests arrive.
  Daemon daemon(tree_.Data(), tree_.Base(), /*tls=*/true, Env(StandIn("sleep 1")));
  std::vector<Answer> got(4);
  std::vector<std::thread> requests;
  // Each thread fills its own element. The vector already has its final size, so the elements do
  // not move while the threads write to them.
  for (Answer& slot : got) requests.emplace_back([&] { slot = Original(daemon, "P/3"); });
  for (std::thread& t : requests) t.join();
  for (const Answer& a : got) {
    EXPECT_EQ(a.status, 200);
    EXPECT_TRUE(a.body == Bytes("P/3"));
  }
  // Four answers from one export: the later requests waited for the running one instead of
  // starting their own.
  EXPECT_EQ(Exports(), 1);
}

TEST_F(PhotosBlackboxTest, ItemsAreDeletedThroughThePhotosTool) {
  // The tool with short waits, so an unanswered deletion ends in a second.
  const std::string tool =
      std::string(std::getenv("KORVALIN_BUILD_DIR")) + "/photoskit/korvalind-photoskit-short-waits";
  Daemon daemon(tree_.Data(), tree_.Base(), /*tls=*/false, Env(tool));
  // Puts P/1 in the cache first, so that its deletion has a cached original to remove.
  ASSERT_EQ(Original(daemon, "P/1").status, 200);
  ASSERT_TRUE(fs::exists(Cached("P/1")));

  struct Case {
    std::string name;
    std::string id;
    std::string authorization;  // the library's status while deleting
    int status;
    std::string error;  // of the one failed member
  };
  // P/2 can appear three times because each refusal leaves it in place. The tool exits with 5 when
  // a deletion is denied or times out and with 3 when authorization is lacking, and its own words
  // follow in brackets.
  const Case kCases[] = {
      {"allowed", "P/1", "3", 200, ""},
      {"declined", "P/2", "3", 500, "photosystem delete: exit status 5 (deletion denied)"},
      {"never answered", "P/3", "3", 500, "photosystem delete: exit status 5 (timeout)"},
      {"not authorised", "P/2", "2", 500,
       "photosystem delete: exit status 3 (photos authorization required (status=2))"},
      {"authorisation never asked", "P/2", "0", 500,
       "photosystem delete: exit status 3 (photos authorization required (status=0))"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Changed while the daemon runs, so the status must take effect with the next deletion and not
    // need a restart.
    library_.Authorize(c.authorization);
    const std::string id = FileID(c.id);
    const Answer got = Fetch(daemon.URL("/v1/assets/" + id), {}, false, "DELETE");
    EXPECT_EQ(got.status, c.status);
    const json body = json::parse(got.body, nullptr, false);
    // Opened anew in each row, after the answer, so it sees the catalog as this deletion left it.
    CatalogReader catalog(tree_.StatePath());
    const bool catalogued =
        catalog.Value("SELECT COUNT(*) FROM files WHERE file_id = ?1", {id}) == "1";
    if (c.status == 200) {
      EXPECT_EQ(body["status"], "deleted");
      EXPECT_EQ(body["members"], 1);
      EXPECT_FALSE(catalogued);
      EXPECT_FALSE(fs::exists(Cached(c.id)));
      // The library itself must list the item as deleted; dropping the catalog row and the cached
      // file alone would not be enough.
      EXPECT_EQ(library_.Lines("recently-deleted.jsonl").back()["localIdentifier"], c.id);
    } else {
      EXPECT_EQ(body["status"], "failed");
      EXPECT_EQ(body["removed"], 0);
      EXPECT_EQ(body["errors"], json::array({id + ": " + c.error}));
      // A failed deletion has to leave the catalog row, or a photo that still exists would
      // disappear from the phone's view.
      EXPECT_TRUE(catalogued);
    }
  }
  // Of the five rows only the allowed one may have moved an item here.
  EXPECT_EQ(library_.Lines("recently-deleted.jsonl").size(), 1u);
}

}  // namespace
}  // namespace korvalin::cli::blackbox
