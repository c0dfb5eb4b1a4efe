// Black-box tests of phone backups: the built daemon on loopback, fed with
// curl (and a raw socket for a phone that goes away), writing into a backup
// inbox inside the test's photo tree.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <openssl/evp.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cmd/korvalind/daemon_testing.h"
#include "internal/base/format.h"
#include "testing/mount_namespace.h"

namespace korvalin::cli::blackbox {
namespace {

using nlohmann::json;

// Start spawns the daemon on a free port and has to run before Curl, Upload or Storage, which
// build their URL from the port and scheme it sets. Upload writes the content to a file, computes
// its digest and lets curl PUT it; Parsed and Expected then compare the JSON answer as a whole.
// The tests go on to look behind the answer, at the files on disk, the counters of /v1/storage,
// temporaries left over and the catalog. ScannedUploadTest scans a small library before the daemon
// starts, for the requests that need cataloged content.
constexpr int64_t kGiB = int64_t{1} << 30;
// Both the upload URL and the folder in which the tests look for the result use this day, so the
// two agree.
constexpr std::string_view kDay = "2024-05-01";

// The expected texts leave out the line break that ends each error body; the comparisons add it.
constexpr std::string_view kDisabled = "本服务未启用上传（未配置收件根）";
constexpr std::string_view kBadDigest = "参数不合法：sha256 需 64 位小写十六进制";
constexpr std::string_view kBadDevice = "参数不合法：device 仅允许字母数字、. _ -（1–64）";
constexpr std::string_view kBadDate = "参数不合法：date 需 YYYY-MM-DD";
// Shared by more cases than it names: a name over 200 bytes, one with control characters and one
// that is not UTF-8 get it too.
constexpr std::string_view kBadFilename =
    "参数不合法：filename 不得为空、不得以点开头、不得含路径分隔符";
// One text for a body that breaks off and for one over the limit, so a test that expects it cannot
// tell which of the two happened.
constexpr std::string_view kReceiveFailed = "接收内容失败（可能中断或超出上限）";
constexpr std::string_view kMismatch = "内容校验失败：实际摘要与声明不符";
constexpr std::string_view kDisambiguatedTaken = "歧义落位已被不同内容占用";
constexpr std::string_view kBadTakenAt = "参数不合法：takenAt 需合理范围内的 Unix 秒";

// SHA-256 of a file, read in pieces (the files here go up to 1 GiB).
std::string FileDigest(const std::string& path) {
  // The context is freed on leaving the function, through the deleter given here.
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> sha(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(sha.get(), EVP_sha256(), nullptr);
  std::ifstream in(path, std::ios::binary);
  std::vector<char> buffer(1 << 20);
  // A last, short read makes the stream fail but still delivers bytes, hence the second condition.
  // A file of 2.5 MiB gives two full pieces, then half a piece with gcount() above 0, then
  // nothing, which ends the loop. An empty file gives the digest of no bytes.
  while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || in.gcount() > 0) {
    EVP_DigestUpdate(sha.get(), buffer.data(), static_cast<size_t>(in.gcount()));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_DigestFinal_ex(sha.get(), digest, &size);
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(digest), size));
}

// The same 64 lower-case digits as FileDigest gives, for content already in memory; the result
// goes straight into upload URLs, where upper case is refused.
std::string Digest(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(data.data(), data.size(), digest, &size, EVP_sha256(), nullptr);
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(digest), size));
}

int64_t MTime(const std::string& path) {
  // Zeroed first, so a failed stat returns 0 besides failing the test.
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mtime;
}

// A kB figure of /proc/<pid>/status ("VmRSS", "VmHWM").
int64_t ProcStatusKB(pid_t pid, std::string_view key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // The colon makes the key match as a whole. In "VmRSS:   5120 kB" the number is read from just
    // behind the colon: atoll skips the blanks and stops before the unit, giving 5120.
    if (line.starts_with(std::string(key) + ":")) return std::atoll(line.c_str() + key.size() + 1);
  }
  ADD_FAILURE() << key << " not in /proc/" << pid << "/status";
  return 0;
}

// A status of 0 means that no HTTP answer came, as when curl gave up.
struct Answer {
  int status = 0;
  std::string body;
  std::string err;  // curl's own output with -v
};

// The daemon over a photo tree whose backup inbox is photos/inbox (user
// "alice"), the tree's directory being the allowed root.
class UploadBlackboxTest : public ::testing::Test {
 protected:
  UploadBlackboxTest() : tree_("upload") {}

  std::string Inbox() const { return tree_.Photos() + "/inbox"; }
  // The daemon files uploads under user, device and day. The defaults are those of UploadPath, so
  // Day() is where a plain Upload ends up.
  std::string Day(std::string_view device = "pixel") const {
    return Inbox() + "/alice/" + std::string(device) + "/" + std::string(kDay);
  }

  // Without an inbox neither --inbox nor --user is passed, and inbox_dir is ignored. The last line
  // returns from this function alone when it fails, so the calling test would go on; a daemon that
  // did not come up shows first as this message.
  void Start(bool tls = false, bool inbox = true, std::string inbox_dir = {}) {
    port_ = FreePort();
    scheme_ = tls ? "https" : "http";
    std::vector<std::string> extra = {"--mdns=false",
                                      "--tls=" + std::string(tls ? "true" : "false")};
    // An empty directory stands for the usual inbox. The daemon may find it missing: several tests
    // start without making it, and the first upload is still stored.
    if (inbox_dir.empty()) inbox_dir = Inbox();
    if (inbox) extra.insert(extra.end(), {"--inbox", inbox_dir, "--user", "alice"});
    // Filling the optional again destroys the Child it held before. The wait below then makes sure
    // that a request can connect.
    daemon_.emplace(ServeArgs(tree_, port_, extra), ServeEnv());
    ASSERT_TRUE(WaitForListener(port_)) << "the daemon never listened on " << port_;
  }

  std::string URL(std::string_view path) const {
    return scheme_ + "://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }

  // curl with the service token; `args` go before the URL.
  Answer Curl(const std::vector<std::string>& args, std::string_view path) const {
    // curl writes the body, a line break and the status code to its standard output. -k keeps it
    // from refusing the daemon's certificate over HTTPS. The process gets five minutes, enough for
    // the gigabyte uploads but an end to a hang.
    base::ProcessOptions options;
    options.argv = {"curl",
                    "-sS",
                    "-k",
                    "-w",
                    "\n%{http_code}",
                    "-H",
                    "Authorization: Bearer " + std::string(kToken)};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.argv.push_back(URL(path));
    options.timeout = std::chrono::minutes(5);
    auto result = base::RunProcess(options);
    EXPECT_TRUE(result.has_value());
    if (!result) return {};
    // Searches from the end, because the body may hold line breaks itself. The output "bad\n\n400"
    // splits at the second break into the body "bad\n" and the status 400, so the body keeps its
    // own final break.
    const size_t split = result->out.rfind('\n');
    if (split == std::string::npos) return {.status = 0, .body = {}, .err = result->err};
    return {std::atoi(result->out.c_str() + split + 1), result->out.substr(0, split), result->err};
  }

  // A body file under the tree (not inside the allowed photos).
  std::string BodyFile(std::string_view content) {
    // The counter gives each body its own file, so earlier ones stay as they are. It is not
    // protected against threads: a test with several clients has to write all its files before
    // they start.
    const std::string path = tree_.Base() + "/body-" + std::to_string(bodies_++);
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  // PUT of the file at `file` (streamed by curl) to `path`.
  Answer PutFile(const std::string& file, std::string_view path,
                 const std::vector<std::string>& extra = {}) const {
    // -T makes curl send a PUT with the file as its body. Options in `extra` come later on the
    // command line and can change the way it is sent, for instance to chunked.
    std::vector<std::string> args = {"-T", file};
    args.insert(args.end(), extra.begin(), extra.end());
    return Curl(args, path);
  }

  // Puts the values into the URL as they are. A caller that wants a blank or a slash in a name
  // passes it percent-encoded, and `more` has to begin with "&".
  std::string UploadPath(std::string_view digest, std::string_view filename,
                         std::string_view more = {}, std::string_view device = "pixel") const {
    return "/v1/upload/" + std::string(digest) + "?device=" + std::string(device) +
           "&date=" + std::string(kDay) + "&filename=" + std::string(filename) + std::string(more);
  }

  // Declares the true digest of the content. Tests of a wrong digest call PutFile with a path of
  // their own.
  Answer Upload(std::string_view content, std::string_view filename, std::string_view more = {}) {
    return PutFile(BodyFile(content), UploadPath(Digest(content), filename, more));
  }

  json Storage() const {
    // Sent with the helper for plain requests, not through Curl above, but with the same scheme
    // and port.
    CurlAnswer got = Get(scheme_, port_, "/v1/storage");
    EXPECT_EQ(got.status, 200) << got.body;
    return json::parse(got.body, nullptr, false);
  }

  // Every temporary upload or member file left in the photo tree.
  std::vector<std::string> Leftovers() const {
    std::vector<std::string> found;
    // Walks all the photos and not just the inbox, since a video stored beside its still has its
    // temporary there.
    for (const auto& entry : fs::recursive_directory_iterator(tree_.Photos())) {
      const std::string name = entry.path().filename();
      if (name.starts_with(".korvalin-upload-") || name.starts_with(".korvalin-member-")) {
        found.push_back(entry.path());
      }
    }
    return found;
  }

  // Declared before the daemon, so it is destroyed after it and the process does not outlive its
  // tree object.
  PhotoTree tree_;
  int port_ = 0;
  std::string scheme_ = "http";
  std::optional<Child> daemon_;
  int bodies_ = 0;
};

json Parsed(const Answer& answer) {
  // Parses without exceptions: an error text such as a 400 body yields a discarded value, and the
  // check below reports it together with the status and curl's output.
  json parsed = json::parse(answer.body, nullptr, false);
  EXPECT_TRUE(parsed.is_object()) << answer.status << " " << answer.body << answer.err;
  return parsed;
}

// Compared with the whole answer, so a field too many fails as surely as a wrong one.
json Expected(std::string_view status, std::string_view digest, std::string_view path,
              int64_t bytes) {
  return {{"status", status}, {"sha256", digest}, {"path", path}, {"bytes", bytes}};
}

TEST_F(UploadBlackboxTest, StoredAlreadyPresentDisambiguatedAndTaken) {
  Start();
  // Each content has its own length (11, 13 and 12 bytes for the first three), so the byte counts
  // below also show which content was answered for.
  const std::string a = "first photo", b = "another photo", c = "paired photo",
                    d = "other paired photo";
  const std::string pair = Digest("the pair's still");
  const std::string pair_query = "&pairDigest=" + pair;
  const std::string rel = "photos/inbox/alice/pixel/2024-05-01/";

  Answer got = Upload(a, "IMG_1.HEIC");
  EXPECT_EQ(Parsed(got), Expected("stored", Digest(a), rel + "IMG_1.HEIC", 11));
  got = Upload(a, "IMG_1.HEIC");
  EXPECT_EQ(Parsed(got), Expected("already-present", Digest(a), rel + "IMG_1.HEIC", 11));

  // Other content under the same name: its own digest names it...
  const std::string b_name = "IMG_1-" + Digest(b).substr(0, 8) + ".HEIC";
  got = Upload(b, "IMG_1.HEIC");
  EXPECT_EQ(Parsed(got), Expected("stored", Digest(b), rel + b_name, 13));
  got = Upload(b, "IMG_1.HEIC");
  EXPECT_EQ(Parsed(got), Expected("already-present", Digest(b), rel + b_name, 13));

  // ...or the pair digest, in any case, that it carries.
  std::string upper_pair = pair;
  for (char& ch : upper_pair) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // The suffix comes from the pair digest and not from the content, so files sent with the same
  // pair digest under the same stem get the same suffix.
  const std::string c_name = "IMG_1-" + pair.substr(0, 8) + ".HEIC";
  got = Upload(c, "IMG_1.HEIC", "&pairDigest=" + upper_pair);
  EXPECT_EQ(Parsed(got), Expected("stored", Digest(c), rel + c_name, 12));
  // Both names are taken now, IMG_1.HEIC by `a` and the one with the pair suffix by `c`. No third
  // name is tried; the upload ends in a conflict.
  got = Upload(d, "IMG_1.HEIC", pair_query);
  EXPECT_EQ(got.status, 409);
  EXPECT_EQ(got.body, std::string(kDisambiguatedTaken) + "\n");
  // The conflict did not touch the file of `c`, which is still found as already present.
  got = Upload(c, "IMG_1.HEIC", pair_query);
  EXPECT_EQ(Parsed(got), Expected("already-present", Digest(c), rel + c_name, 12));
  // A pair digest that is not one counts for nothing.
  const std::string e = "unpaired";
  got = Upload(e, "IMG_1.HEIC", "&pairDigest=xyz");
  EXPECT_EQ(Parsed(got)["path"], rel + "IMG_1-" + Digest(e).substr(0, 8) + ".HEIC");

  EXPECT_EQ(ReadAll(Day() + "/IMG_1.HEIC"), a);
  EXPECT_EQ(ReadAll(Day() + "/" + b_name), b);
  EXPECT_EQ(ReadAll(Day() + "/" + c_name), c);
  // One file each for a, b, c and e; the repeats and the refused d added none.
  EXPECT_EQ(std::distance(fs::directory_iterator(Day()), fs::directory_iterator()), 4);
  struct stat st {};
  ASSERT_EQ(::stat((Day() + "/IMG_1.HEIC").c_str(), &st), 0);
  // The mask drops the file type and keeps the permissions with the set-id and sticky bits, so
  // none of those may be set either.
  EXPECT_EQ(st.st_mode & 07777, 0644);

  json storage = Storage();
  // Eight uploads were sent. The three answered "already-present" count as received here, unlike
  // for a live video.
  EXPECT_EQ(storage["uploadReceived"], 7);  // the 409 does not count
  EXPECT_EQ(storage["uploadLastPath"], rel + "IMG_1-" + Digest(e).substr(0, 8) + ".HEIC");
  EXPECT_EQ(storage["uploadLastBytes"], 8);
  EXPECT_TRUE(storage["uploadActive"].get<bool>());
  EXPECT_TRUE(storage["uploadEnabled"].get<bool>());
  // UTC in whole seconds, with neither a fraction nor an offset.
  EXPECT_TRUE(std::regex_match(storage["uploadLastAt"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")))
      << storage;
  EXPECT_GT(storage["totalBytes"].get<int64_t>(), storage["freeBytes"].get<int64_t>());
  EXPECT_THAT(Leftovers(), ::testing::IsEmpty());
}

TEST_F(UploadBlackboxTest, RefusalsKeepTheInboxAsItWas) {
  Start();
  const std::string body = "photo bytes";
  const std::string sha = Digest(body);
  std::string upper = sha;
  // Digits stay digits in upper case, so an "A" is forced in. The length remains 64, which leaves
  // the case of one letter as the only fault.
  upper[0] = 'A';
  struct Case {
    std::string name;
    std::string path;
    int status;
    std::string_view text;
  };
  // All but the last case are refused for their parameters; the last one has valid parameters and
  // fails on the content. Limits are tested one step beyond: a device of 65 characters where 64
  // pass, a name of 197 + 4 = 201 bytes. 30 February has the right form but is no day of the
  // calendar. The escapes stand for control characters, the mark U+202E that reverses the text
  // after it, and a byte that cannot occur in UTF-8.
  for (const Case& c : std::vector<Case>{
           {"upper-case digest", UploadPath(upper, "a.jpg"), 400, kBadDigest},
           {"short digest", UploadPath(sha.substr(1), "a.jpg"), 400, kBadDigest},
           {"device with a blank", UploadPath(sha, "a.jpg", {}, "my%20phone"), 400, kBadDevice},
           {"device ..", UploadPath(sha, "a.jpg", {}, ".."), 400, kBadDevice},
           {"device of 65", UploadPath(sha, "a.jpg", {}, std::string(65, 'p')), 400, kBadDevice},
           {"no device", "/v1/upload/" + sha + "?date=2024-05-01&filename=a.jpg", 400, kBadDevice},
           {"30 February", "/v1/upload/" + sha + "?device=p&date=2023-02-30&filename=a.jpg", 400,
            kBadDate},
           {"one-digit month", "/v1/upload/" + sha + "?device=p&date=2023-2-01&filename=a.jpg", 400,
            kBadDate},
           {"hidden name", UploadPath(sha, ".a.jpg"), 400, kBadFilename},
           {"name of 201", UploadPath(sha, std::string(197, 'n') + ".jpg"), 400, kBadFilename},
           {"name with a slash", UploadPath(sha, "x%2Fa.jpg"), 400, kBadFilename},
           {"name with a backslash", UploadPath(sha, "x%5Ca.jpg"), 400, kBadFilename},
           {"name with a line break", UploadPath(sha, "a%0D%0Ab.jpg"), 400, kBadFilename},
           {"name with an escape", UploadPath(sha, "a%1B%5B2Jb.jpg"), 400, kBadFilename},
           {"name turned around", UploadPath(sha, "gpj.%E2%80%AEa.exe"), 400, kBadFilename},
           {"name not UTF-8", UploadPath(sha, "a%FF.jpg"), 400, kBadFilename},
           {"other content", UploadPath(Digest("other bytes"), "a.jpg"), 400, kMismatch},
       }) {
    Answer got = PutFile(BodyFile(body), c.path);
    EXPECT_EQ(got.status, c.status) << c.name << got.err;
    EXPECT_EQ(got.body, std::string(c.text) + "\n") << c.name;
  }
  // A name of 200 bytes is fine.
  const std::string longest = std::string(196, 'n') + ".jpg";
  EXPECT_EQ(Parsed(PutFile(BodyFile(body), UploadPath(sha, longest)))["status"], "stored");
  std::vector<std::string> files;
  // Gathers regular files under any name, so a forgotten temporary would show up here as well as a
  // stored photo. Folders that a refused upload may have made are not looked at.
  for (const auto& entry : fs::recursive_directory_iterator(Inbox())) {
    if (entry.is_regular_file()) files.push_back(entry.path());
  }
  EXPECT_THAT(files, ::testing::ElementsAre(Day() + "/" + longest));
  // Of all the requests, just the accepted name of 200 bytes counts.
  EXPECT_EQ(Storage()["uploadReceived"], 1);
}

TEST_F(UploadBlackboxTest, WithoutAnInboxUploadsAreRefused) {
  Start(/*tls=*/false, /*inbox=*/false);
  Answer got = Upload("photo", "IMG_1.JPG");
  EXPECT_EQ(got.status, 403);
  EXPECT_EQ(got.body, std::string(kDisabled) + "\n");
  json storage = Storage();
  // Two separate flags: this one tells whether the daemon takes uploads at all, the next one was
  // true in the test above, after uploads had come in.
  EXPECT_FALSE(storage["uploadEnabled"].get<bool>());
  EXPECT_FALSE(storage["uploadActive"].get<bool>());
  EXPECT_EQ(storage["uploadReceived"], 0);
  // The last upload is left out of the answer until there is one, not sent as an empty value.
  EXPECT_FALSE(storage.contains("uploadLastPath"));
  // A refused upload does not create the folder either.
  EXPECT_FALSE(fs::exists(Inbox()));
  // The capture claim does not need an inbox.
  CurlAnswer claim =
      Send("PUT", "http", port_, "/v1/capture-claim/" + Digest("photo") + "?takenAt=1500000000");
  EXPECT_EQ(claim.status, 200) << claim.body;
}

// An inbox that is gone (its disk unplugged) is never made again: the phone
// hears that nothing was stored.
TEST_F(UploadBlackboxTest, AMissingInboxIsNeverMadeAgain) {
  Start();
  EXPECT_EQ(Parsed(Upload("before", "BEFORE.JPG"))["status"], "stored");
  // Done while the daemon runs: it found its inbox in order earlier, so the check has to happen
  // again for each upload.
  fs::remove_all(Inbox());

  Answer got = Upload("while gone", "GONE.JPG");

  EXPECT_EQ(got.status, 503) << got.body;
  EXPECT_EQ(got.body, "收件目录不存在或所在磁盘已变化（未保存）\n");
  EXPECT_FALSE(fs::exists(Inbox()));
  // A folder made anew in the same place is accepted again without a restart.
  fs::create_directories(Inbox());
  EXPECT_EQ(Parsed(Upload("after", "AFTER.JPG"))["status"], "stored");
}

// The inbox is a disk's mount point: once the disk is unplugged the empty
// folder beneath is still there, on another device, and receives nothing.
TEST_F(UploadBlackboxTest, AnInboxWhoseDiskWasUnpluggedStoresNothing) {
  const std::string disk = tree_.Photos() + "/disk";
  // The mount point has to exist first. This folder on the tree's own disk is also what comes to
  // light after the unmount.
  fs::create_directories(disk);
  const std::string refused = korvalin::fixtures::RunWithPrivateMounts([&] {
    korvalin::fixtures::MountTmpfs(disk);
    // Started here, the daemon shares this thread's mounts.
    Start(/*tls=*/false, /*inbox=*/true, disk);
    EXPECT_EQ(Parsed(Upload("on the disk", "DISK.JPG"))["status"], "stored");
    // Detaching takes the mount out of the path at once, even if the daemon still has something
    // open on it; a plain unmount could fail as busy.
    ASSERT_EQ(::umount2(disk.c_str(), MNT_DETACH), 0) << std::strerror(errno);

    Answer got = Upload("unplugged", "UNPLUGGED.JPG");

    EXPECT_EQ(got.status, 503) << got.body;
    // Looks into the folder beneath, which must have received neither the photo nor a temporary.
    EXPECT_TRUE(fs::is_empty(disk));
  });
  // The text says why the mounts could not be set up. The test is then skipped, as not every
  // machine allows them.
  if (!refused.empty()) GTEST_SKIP() << refused;
}

// What a killed daemon or scan left (an upload's temporary in the inbox, a
// manifest's in the data directory) goes when the daemon starts; files
// written lately, maybe by a scan running beside it, stay.
TEST_F(UploadBlackboxTest, StartUpSweepsTheTemporariesAKilledRunLeft) {
  // The daemon has not run yet, so the folders for the planted files are made by hand.
  fs::create_directories(Inbox());
  fs::create_directories(tree_.Data());
  const std::string stale_upload = Inbox() + "/.korvalin-upload-.0123456789abcdef.tmp";
  const std::string fresh_upload = Inbox() + "/.korvalin-upload-.fedcba9876543210.tmp";
  const std::string stale_manifest = tree_.Data() + "/.manifest.json.00112233aabbccdd.tmp";
  const std::string fresh_manifest = tree_.Data() + "/.manifest.json.ddccbbaa33221100.tmp";
  // Has the prefix and the ending but not the 16 hex digits between them, which the names above
  // share.
  const std::string not_ours = Inbox() + "/.korvalin-upload-.notrandom.tmp";
  for (const std::string& path :
       {stale_upload, fresh_upload, stale_manifest, fresh_manifest, not_ours}) {
    std::ofstream(path, std::ios::binary) << "left behind";
  }
  // Three of the five files are made an hour old. The misnamed one is among them, so that its name
  // and not its age is what saves it.
  for (const std::string& path : {stale_upload, stale_manifest, not_ours}) {
    // Access time first, then modification time; both are set to the same moment.
    const struct timespec hour_ago[2] = {{::time(nullptr) - 3600, 0}, {::time(nullptr) - 3600, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), hour_ago, 0), 0) << path;
  }

  // Returns once the port answers. The checks follow without a wait, so the sweep has to be
  // finished before the daemon listens.
  Start();

  EXPECT_FALSE(fs::exists(stale_upload));
  EXPECT_FALSE(fs::exists(stale_manifest));
  EXPECT_TRUE(fs::exists(fresh_upload));
  EXPECT_TRUE(fs::exists(fresh_manifest));
  EXPECT_TRUE(fs::exists(not_ours));
}

TEST_F(UploadBlackboxTest, ConcurrentUploadsToOneNameLoseNothing) {
  Start();
  // Each round sends four uploads, so 24 run at once. Keep this at 10 or below: the check of the
  // suffixed names takes "R" and a single digit.
  constexpr int kRounds = 6;
  struct Sent {
    std::string name, content;
    Answer answer;
  };
  std::vector<Sent> sent;
  for (int round = 0; round < kRounds; ++round) {
    // Two contents under one name, and one content sent twice under another.
    const std::string tail(1 << 20, static_cast<char>('a' + round));
    for (const std::string& content : {"left " + tail, "right " + tail}) {
      sent.push_back({"R" + std::to_string(round) + ".JPG", content, {}});
    }
    for (int twice = 0; twice < 2; ++twice) {
      sent.push_back({"S" + std::to_string(round) + ".JPG", "same " + tail, {}});
    }
  }
  std::vector<std::string> files;
  // Written before the threads start, because BodyFile counts its files without a lock.
  for (const Sent& s : sent) files.push_back(BodyFile(s.content));
  {
    // The block ends by joining the threads, so all answers are complete before the loop below
    // reads them.
    std::vector<std::jthread> clients;
    for (size_t i = 0; i < sent.size(); ++i) {
      clients.emplace_back([&, i] {
        // Each thread writes to its own element, and the vector no longer grows, so no lock is
        // needed. The index is captured by value, as the loop goes on changing it.
        sent[i].answer = PutFile(files[i], UploadPath(Digest(sent[i].content), sent[i].name));
      });
    }
  }
  std::map<std::string, int> stored_per_name, present_per_name;
  for (const Sent& s : sent) {
    json answer = Parsed(s.answer);
    const std::string path = tree_.Base() + "/" + answer.value("path", "");
    // Whichever name an upload was given, the file there has to hold the bytes that client sent.
    EXPECT_EQ(ReadAll(path), s.content) << path;
    (answer["status"] == "stored" ? stored_per_name : present_per_name)[s.name]++;
    // Which of the two contents gets the plain name depends on the race. The other one must carry
    // the first 8 digits of its own digest, as in "R0-1a2b3c4d.JPG".
    if (s.name.starts_with("R") && answer["status"] == "stored" && path != Day() + "/" + s.name) {
      EXPECT_EQ(path,
                Day() + "/" + s.name.substr(0, 2) + "-" + Digest(s.content).substr(0, 8) + ".JPG");
    }
  }
  for (int round = 0; round < kRounds; ++round) {
    const std::string r = "R" + std::to_string(round) + ".JPG";
    const std::string s = "S" + std::to_string(round) + ".JPG";
    // Two different contents are both stored, under two names. The same content sent twice is
    // stored once, and the later one hears that it is there.
    EXPECT_EQ(stored_per_name[r], 2) << r;
    EXPECT_EQ(stored_per_name[s], 1) << s;
    EXPECT_EQ(present_per_name[s], 1) << s;
  }
  // Two files for R and one for S per round, 18 in all.
  EXPECT_EQ(std::distance(fs::directory_iterator(Day()), fs::directory_iterator()), 3 * kRounds);
  EXPECT_THAT(Leftovers(), ::testing::IsEmpty());
}

TEST_F(UploadBlackboxTest, OneGibibyteIsTheLimitAndStaysOutOfMemory) {
  Start();
  // Sparse sources: the test never holds or writes the gigabyte itself.
  auto sparse = [&](const std::string& path, int64_t size) {
    // Writing the last 4 bytes at size - 4 gives the file its full length. The gap takes no disk
    // space and reads as zeros, but curl and the digest still go through all of it.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, "head", 4, 0), 4);
    ASSERT_EQ(::pwrite(fd, "tail", 4, size - 4), 4);
    ::close(fd);
  };
  const std::string exact = tree_.Base() + "/exact.bin";
  const std::string over = tree_.Base() + "/over.bin";
  sparse(exact, kGiB);
  sparse(over, kGiB + 1);
  const std::string exact_sha = FileDigest(exact);
  const std::string over_sha = FileDigest(over);
  const pid_t pid = daemon_->Pid();
  // Taken before the first upload, as the base for the peak at the end.
  const int64_t rss_before = ProcStatusKB(pid, "VmRSS");

  Answer got = PutFile(exact, UploadPath(exact_sha, "BIG.MOV"));
  EXPECT_EQ(Parsed(got),
            Expected("stored", exact_sha, "photos/inbox/alice/pixel/2024-05-01/BIG.MOV", kGiB));
  EXPECT_EQ(fs::file_size(Day() + "/BIG.MOV"), static_cast<uintmax_t>(kGiB));
  // Gives the space of the stored copy back before the next two uploads, which may be written out
  // almost as long.
  fs::remove(Day() + "/BIG.MOV");

  // One byte more, declared up front or found only by reading it chunked.
  got = PutFile(over, UploadPath(over_sha, "OVER.MOV"));
  EXPECT_EQ(got.status, 400) << got.err;
  EXPECT_EQ(got.body, std::string(kReceiveFailed) + "\n");
  got = PutFile(over, UploadPath(over_sha, "OVER.MOV"), {"-H", "Transfer-Encoding: chunked"});
  EXPECT_EQ(got.status, 400) << got.err;
  EXPECT_EQ(got.body, std::string(kReceiveFailed) + "\n");
  EXPECT_FALSE(fs::exists(Day() + "/OVER.MOV"));
  EXPECT_THAT(Leftovers(), ::testing::IsEmpty());

  // Streamed, not held: the daemon's peak stays near where it started.
  const int64_t peak = ProcStatusKB(pid, "VmHWM");
  // VmHWM is the highest resident size since the process started, so it covers the refused uploads
  // too. 64 * 1024 kB is 64 MiB, a sixteenth of one body: a daemon that held a body in memory
  // would be far above it.
  EXPECT_LT(peak - rss_before, 64 * 1024)
      << "rss before " << rss_before << " kB, peak " << peak << " kB";
}

TEST_F(UploadBlackboxTest, APhoneThatGoesAwayMidBodyLeavesNothing) {
  Start();
  // Any well-formed digest will do, as the body never gets far enough to be compared.
  const std::string sha = Digest("never sent whole");
  const int fd = korvalin::fixtures::DialLoopback(port_);
  ASSERT_GE(fd, 0);
  // Announces 10 MiB, of which 1 MiB follows, so the daemon is left waiting for the rest.
  const std::string head = "PUT " + UploadPath(sha, "GONE.MOV") +
                           " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                           std::string(kToken) + "\r\nContent-Length: 10485760\r\n\r\n";
  // MSG_NOSIGNAL turns a connection closed by the daemon into a failed check; without it SIGPIPE
  // could end the whole test program.
  ASSERT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
  const std::string part(1 << 20, 'p');
  ASSERT_EQ(::send(fd, part.data(), part.size(), MSG_NOSIGNAL), static_cast<ssize_t>(part.size()));
  // The part reached the daemon once its temporary file holds bytes.
  const auto until = std::chrono::steady_clock::now() + kPatience;
  // The file may be gone between the listing and the size query. The error code then gives 0 where
  // an exception would end the test.
  auto temp_size = [&]() -> uintmax_t {
    std::vector<std::string> left = Leftovers();
    std::error_code ec;
    const uintmax_t size = left.empty() ? 0 : fs::file_size(left.front(), ec);
    return ec ? 0 : size;
  };
  // Closing earlier could beat the daemon to creating its file, and the empty list afterwards
  // would prove nothing.
  while (temp_size() == 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::close(fd);
  // The daemon notices the closed connection in its own time, so the cleanup is polled for.
  while (!Leftovers().empty() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_THAT(Leftovers(), ::testing::IsEmpty());
  EXPECT_FALSE(fs::exists(Day() + "/GONE.MOV"));
  EXPECT_EQ(Storage()["uploadReceived"], 0);
  // The broken upload has not blocked the inbox for the next one.
  EXPECT_EQ(Parsed(Upload("after", "AFTER.JPG"))["status"], "stored");
}

TEST_F(UploadBlackboxTest, LargeBodiesOverHTTPSArriveWholeOrLeaveNothing) {
  Start(/*tls=*/true);
  // Many TLS records and read-ahead buffers, dozens of upload chunks, more
  // than one flush on the way, and an odd tail.
  const std::string content = RandomBytes((48 << 20) + 4321, 17);
  const std::string file = BodyFile(content);
  const std::string sha = Digest(content);
  const auto size = static_cast<int64_t>(content.size());

  Answer got = PutFile(file, UploadPath(sha, "LONG.MOV"));
  EXPECT_EQ(Parsed(got),
            Expected("stored", sha, "photos/inbox/alice/pixel/2024-05-01/LONG.MOV", size));
  // Computed from the file on disk, so it does not rest on the daemon's own answer.
  EXPECT_EQ(FileDigest(Day() + "/LONG.MOV"), sha);

  // The same bytes declared as others: read to the end, then refused.
  got = PutFile(file, UploadPath(Digest("other"), "WRONG.MOV"));
  EXPECT_EQ(got.status, 400) << got.err;
  EXPECT_EQ(got.body, std::string(kMismatch) + "\n");

  // A client that gives up halfway through (curl's own time limit on a
  // throttled body).
  got = PutFile(file, UploadPath(sha, "CUT.MOV"), {"--limit-rate", "20M", "--max-time", "1"});
  EXPECT_NE(got.status, 200) << got.body;
  const auto until = std::chrono::steady_clock::now() + kPatience;
  while (!Leftovers().empty() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_THAT(Leftovers(), ::testing::IsEmpty());
  EXPECT_FALSE(fs::exists(Day() + "/WRONG.MOV"));
  EXPECT_FALSE(fs::exists(Day() + "/CUT.MOV"));
  // Neither failed upload has changed the file stored first, although the cut one carried the same
  // content.
  EXPECT_EQ(FileDigest(Day() + "/LONG.MOV"), sha);
}

TEST_F(UploadBlackboxTest, CaptureClaimsAndFileTimes) {
  Start();
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  // Opens the catalog anew for each call, so that it sees what the daemon has written since. A row
  // becomes "1500000000 photokit", time and source joined by a blank, under its digest.
  auto claims = [&] {
    CatalogReader catalog(tree_.StatePath());
    std::map<std::string, std::string> found;
    for (const auto& row : catalog.Rows("SELECT sha256, taken_at, source FROM capture_claims")) {
      found[row[0]] = row[1] + " " + row[2];
    }
    return found;
  };

  // An upload's claim is saved and dates the file; claims out of range are
  // ignored and the upload still succeeds.
  struct Case {
    std::string content;
    std::string taken_at;
    bool claimed;
  };
  // The lower limit is 631152000, the start of 1990 in UTC, and is itself accepted; one second
  // less is not. The case in the future lies 3 * 86400 seconds ahead of now. All cases use the
  // name T.JPG with different content, so all but the first are stored under a suffixed name and
  // the path has to come from the answer.
  for (const Case& c : std::vector<Case>{
           {"claimed", "1500000000", true},
           {"claimed with blanks", "%201500000001%20", true},
           {"first second of 1990", "631152000", true},
           {"last second of 1989", "631151999", false},
           {"two days ahead", std::to_string(now + 3 * 86400), false},
           {"not a number", "yesterday", false},
       }) {
    Answer got = Upload(c.content, "T.JPG", "&takenAt=" + c.taken_at);
    ASSERT_EQ(got.status, 200) << c.content << got.body;
    const std::string path = tree_.Base() + "/" + Parsed(got)["path"].get<std::string>();
    const std::string digest = Digest(c.content);
    if (c.claimed) {
      // Takes the escaped blanks off again: "%201500000001%20" becomes 1500000001, the value the
      // daemon has to have trimmed it to.
      const int64_t seconds = std::stoll(std::regex_replace(c.taken_at, std::regex("%20"), ""));
      EXPECT_EQ(claims()[digest], std::to_string(seconds) + " photokit") << c.content;
      EXPECT_EQ(MTime(path), seconds) << c.content;
    } else {
      EXPECT_EQ(claims().count(digest), 0u) << c.content;
      // Without a valid claim the file keeps the time it was written. The minute of slack allows
      // for clocks and rounding.
      EXPECT_GE(MTime(path), now - 60) << c.content;
    }
  }

  // The claim alone: PUT or POST; a later claim replaces the earlier one.
  const std::string sha = Digest("claimed alone");
  std::string upper = sha;
  // The digest keeps its 64 characters, so the upper-case letter is the cause of the refusal
  // below.
  upper[5] = 'F';
  CurlAnswer got = Send("PUT", "http", port_, "/v1/capture-claim/" + sha + "?takenAt=631152000");
  // The time comes back as a number, though it was sent as text.
  EXPECT_EQ(json::parse(got.body),
            json({{"sha256", sha}, {"status", "ok"}, {"takenAt", 631152000}}));
  got = Send("POST", "http", port_, "/v1/capture-claim/" + sha + "?takenAt=1600000000");
  EXPECT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(claims()[sha], "1600000000 photokit");

  struct Refusal {
    std::string path;
    std::string_view text;
  };
  // An upload shrugs off a bad time, but here the time is the whole request, so it is answered
  // with 400. Leaving it out gets the same text as a value out of range.
  for (const Refusal& r : std::vector<Refusal>{
           {"/v1/capture-claim/" + sha + "?takenAt=631151999", kBadTakenAt},
           {"/v1/capture-claim/" + sha + "?takenAt=" + std::to_string(now + 3 * 86400),
            kBadTakenAt},
           {"/v1/capture-claim/" + sha, kBadTakenAt},
           {"/v1/capture-claim/" + upper + "?takenAt=1600000000", kBadDigest},
       }) {
    got = Send("PUT", "http", port_, r.path);
    EXPECT_EQ(got.status, 400) << r.path;
    EXPECT_EQ(got.body, std::string(r.text) + "\n") << r.path;
  }
  // The refused requests have not replaced the claim saved before them.
  EXPECT_EQ(claims()[sha], "1600000000 photokit");
}

// Over HTTPS and plain HTTP: curl asks before a 2 MB body whether to send it,
// and the daemon says so at once.
TEST_F(UploadBlackboxTest, ExpectContinueIsAnswered) {
  for (bool tls : {true, false}) {
    Start(tls);
    const std::string content(2'000'000, 'e');
    // -v makes curl print the headers to its error output, with ">" before those it sends and "<"
    // before those it receives.
    Answer got = PutFile(BodyFile(content), UploadPath(Digest(content), "E.MOV"), {"-v"});
    EXPECT_EQ(Parsed(got)["status"], "stored") << scheme_;
    EXPECT_NE(got.err.find("> Expect: 100-continue"), std::string::npos) << got.err;
    EXPECT_NE(got.err.find("< HTTP/1.1 100 Continue"), std::string::npos) << got.err;
    // Stops the first daemon and waits for its end before the next round starts one on the same
    // tree. The file has to go as well: the second round sends the same content and would be told
    // "already-present".
    daemon_->Signal(SIGTERM);
    daemon_->Wait();
    daemon_.reset();
    fs::remove(Day() + "/E.MOV");
  }
}

// A scanned library: one still, "trip/IMG_1.JPG", whose video arrives later.
class ScannedUploadTest : public UploadBlackboxTest {
 protected:
  // The order matters: the still has to be scanned before its id can be read from the manifest,
  // and the daemon starts last, on a catalog that already holds it.
  void SetUp() override {
    tree_.Image("trip/IMG_1.JPG", 1);
    const Outcome scan = RunKorvalind(tree_.ScanArgs({tree_.Photos()}));
    ASSERT_EQ(scan.status, 0) << scan.err;
    const json manifest = ReadManifest(tree_.Data());
    // The asset is looked up by its path without the extension. It has a single member, the still,
    // since no video exists yet.
    const json* asset = FindAsset(manifest, "trip/IMG_1");
    ASSERT_NE(asset, nullptr) << manifest;
    still_id_ = (*asset)["members"][0]["fileId"];
    still_sha_ = (*asset)["members"][0]["sha256"];
    Start();
  }

  // An empty `declared` stands for the true digest of the content; any other value is sent as it
  // is, to test wrong ones.
  Answer PutMember(std::string_view id, std::string_view filename, std::string_view content,
                   std::string_view declared = {}) {
    return PutFile(
        BodyFile(content),
        "/v1/companion-member/" + std::string(id) + "?filename=" + std::string(filename) +
            "&sha256=" + std::string(declared.empty() ? Digest(content) : std::string(declared)));
  }

  // Taken from the manifest, so the tests compare the daemon's answers with what the scan
  // recorded.
  std::string still_id_, still_sha_;
};

TEST_F(ScannedUploadTest, HasContentFindsCatalogedContentInAnyCase) {
  std::string upper = still_sha_;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // A blank in front and upper case are both accepted here, while an upload refuses an upper-case
  // digest. The answer carries the digest in lower case.
  CurlAnswer got = Get("http", port_, "/v1/has-content?sha256=%20" + upper);
  EXPECT_EQ(json::parse(got.body),
            json({{"exists", true}, {"fileId", still_id_}, {"sha256", still_sha_}}));
  const std::string unknown = Digest("not in the library");
  got = Get("http", port_, "/v1/has-content?sha256=" + unknown);
  // For unknown content the file id is left out, not sent empty.
  EXPECT_EQ(json::parse(got.body), json({{"exists", false}, {"sha256", unknown}}));
  // No digest at all, one that is too short, and one of 65 characters.
  for (const std::string& bad :
       std::vector<std::string>{"", "?sha256=abc", "?sha256=" + unknown + "0"}) {
    got = Get("http", port_, "/v1/has-content" + bad);
    EXPECT_EQ(got.status, 400) << bad;
    EXPECT_EQ(got.body, std::string(kBadDigest) + "\n") << bad;
  }
  // An upload is not in the catalog until a scan finds it.
  ASSERT_EQ(Upload("fresh", "F.JPG").status, 200);
  got = Get("http", port_, "/v1/has-content?sha256=" + Digest("fresh"));
  EXPECT_EQ(json::parse(got.body)["exists"], false);
}

TEST_F(ScannedUploadTest, LiveVideoBesideItsStill) {
  const std::string video = "motion of IMG_1";
  const std::string trip = tree_.Photos() + "/trip";
  // The stem compares without case, the extension is checked in lower
  // case, and the name is kept as sent.
  Answer got = PutMember(still_id_, "img_1.MOV", video);
  // Stored in the still's own folder and not in the inbox, under "img_1.MOV" although the still is
  // "IMG_1.JPG".
  EXPECT_EQ(Parsed(got), Expected("stored", Digest(video), "photos/trip/img_1.MOV", 15));
  EXPECT_EQ(ReadAll(trip + "/img_1.MOV"), video);
  // The storage answer reports a live video as the last upload, just like a photo from the inbox.
  EXPECT_EQ(Storage()["uploadLastPath"], "photos/trip/img_1.MOV");

  got = PutMember(still_id_, "img_1.MOV", video);
  EXPECT_EQ(Parsed(got), Expected("already-present", Digest(video), "photos/trip/img_1.MOV", 15));
  EXPECT_EQ(Storage()["uploadReceived"], 1);  // "already-present" is no upload

  struct Case {
    std::string name;
    std::string id;
    std::string filename;
    std::string content;
    std::string declared;
    int status;
    std::string text;
  };
  // Differs from the stored video, so a refused case that wrote after all would show in the
  // content or as a new name.
  const std::string other = "other motion";
  // A taken name is a conflict here; no suffix is tried as for an upload, and the stem has to stay
  // that of the still. Of the last two ids one has the wrong form and the other the right form but
  // no file; both get the same 404.
  for (const Case& c : std::vector<Case>{
           {"other content", still_id_, "img_1.MOV", other, "", 409, "同名文件已存在且内容不同"},
           {"other stem", still_id_, "IMG_2.MOV", other, "", 400,
            "参数不合法：filename 需与静帧同基名"},
           {"still's extension", still_id_, "IMG_1.jpeg", other, "", 400,
            "参数不合法：只接受实况动态轨的视频扩展名"},
           {"hidden name", still_id_, ".IMG_1.MOV", other, "", 400, std::string(kBadFilename)},
           {"upper-case digest", still_id_, "IMG_1.mp4", other, Digest(other).substr(0, 63) + "A",
            400, std::string(kBadDigest)},
           {"digest mismatch", still_id_, "IMG_1.mp4", other, Digest("something else"), 400,
            std::string(kMismatch)},
           {"malformed id", "IMG_1", "IMG_1.MOV", other, "", 404, "404 page not found"},
           {"unknown id", std::string(32, 'f'), "IMG_1.MOV", other, "", 404, "404 page not found"},
       }) {
    got = PutMember(c.id, c.filename, c.content, c.declared);
    EXPECT_EQ(got.status, c.status) << c.name;
    EXPECT_EQ(got.body, c.text + "\n") << c.name;
  }
  EXPECT_EQ(ReadAll(trip + "/img_1.MOV"), video);
  std::set<std::string> names;
  // A set, because the order in which a folder lists its files is not fixed. It also catches a
  // refused .mp4 or .jpeg left under its final name.
  for (const auto& entry : fs::directory_iterator(trip)) names.insert(entry.path().filename());
  EXPECT_EQ(names, std::set<std::string>({"IMG_1.JPG", "img_1.MOV"}));
  EXPECT_THAT(Leftovers(), ::testing::IsEmpty());

  // A second extension for the same still is another file.
  got = PutMember(still_id_, "IMG_1.m4v", other);
  EXPECT_EQ(Parsed(got)["path"], "photos/trip/IMG_1.m4v");
}

}  // namespace
}  // namespace korvalin::cli::blackbox
