// Backups in-process: the upload rules, the activity window, and what a
// library token may do and see (the daemon has no admin console to issue
// library tokens yet, so these run against the fake one).

#include "internal/serve/uploads.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "internal/base/format.h"
#include "internal/serve/catalog_testing.h"
#include "internal/serve/scoped_server_testing.h"
#include "internal/serve/serve_testing.h"

namespace korvalin::serve {
namespace {

namespace fs = std::filesystem;
using fixtures::kTripBearer;
using fixtures::ServiceBearer;
using httpx::RecordedResponse;
using nlohmann::json;
using ::testing::IsEmpty;

// Computes the hexadecimal digest that the tests put into targets and catalog rows. The length
// goes along with the pointer because a digest may contain zero bytes, which would end a C string
// early.
std::string SHA256(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(data.data(), data.size(), digest, &size, EVP_sha256(), nullptr);
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(digest), size));
}

// Builds a file ID by repeating one character 32 times, so ID('a') in Fill and ID(still) in a
// request target name the same catalog file.
std::string ID(char c) { return std::string(32, c); }

// Every temporary upload or member file below `dir`.
std::vector<std::string> Leftovers(const std::string& dir) {
  // Walks the whole tree because a temporary file lies in the directory its body is meant for,
  // which may be a day folder deep in an inbox or the folder of a still. Both name prefixes are
  // checked, so uploads and live-photo videos share this helper.
  std::vector<std::string> found;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    const std::string name = entry.path().filename();
    if (name.starts_with(".korvalin-upload-") || name.starts_with(".korvalin-member-")) {
      found.push_back(entry.path());
    }
  }
  return found;
}

std::string ReadFile(const std::string& path) {
  // A file that cannot be opened reads as an empty string, so comparing against non-empty content
  // also fails when the file is missing.
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// ---- Rules

TEST(UploadRulesTest, Dates) {
  struct Case {
    std::string_view text;
    bool valid;
  };
  // The rows cover the leap rules (2000 is a leap year, 1900 is not), each field out of range, and
  // the exact shape. The full-width row looks like a year but takes three UTF-8 bytes per digit,
  // 18 bytes in total instead of 10.
  for (const Case& c : std::initializer_list<Case>{
           {"2024-02-29", true},
           {"2023-02-28", true},
           {"2000-02-29", true},
           {"1999-12-31", true},
           {"2023-02-29", false},  // not a leap year
           {"1900-02-29", false},  // a century that is not one
           {"2024-02-30", false},
           {"2024-04-31", false},
           {"2024-13-01", false},
           {"2024-00-10", false},
           {"2024-01-00", false},
           {"2024-1-05", false},  // one-digit month
           {"2024-01-5", false},  // one-digit day
           {"24-01-05", false},
           {"2024/01/05", false},
           {"2024-01-05T00", false},
           {"２０２４-01-05", false},
           {"", false},
       }) {
    EXPECT_EQ(ValidUploadDate(c.text), c.valid) << c.text;
  }
}

TEST(UploadRulesTest, Filenames) {
  // The text is a std::string built with an explicit length where needed: the row with "a\0b"
  // would shrink to the valid name "a" if it came from a plain C string.
  struct Case {
    std::string text;
    bool valid;
  };
  // Lengths count bytes, so 200 passes and 201 does not. Some literals are split in two because a
  // hex escape takes in as many hex digits as follow it: without the split, the "b" of "b.jpg"
  // would become part of the escape.
  for (const Case& c : std::initializer_list<Case>{
           {"IMG_0001.HEIC", true},
           {std::string(200, 'a'), true},
           {std::string(201, 'a'), false},
           {"照片 1.jpg", true},  // any bytes but the separators
           {"a..b", true},
           {".hidden", false},
           {"..", false},
           {"", false},
           {"a/b.jpg", false},
           {"a\\b.jpg", false},
           {std::string("a\0b", 3), false},
           // Controls, line breaks, escapes and marks that reorder the shown
           // text; invalid UTF-8, which the JSON answer could not name.
           {"a\tb.jpg", false},
           {"IMG\r\n1.jpg", false},
           {"IMG\x1b[31m.jpg", false},
           {"IMG\x7f.jpg", false},
           {"IMG\xc2\x85.jpg", false},          // U+0085
           {"gpj.\xe2\x80\xaeIMG.exe", false},  // U+202E
           {"a\xe2\x81\xa6"
            "b.jpg",
            false},  // U+2066
           {"a\xe2\x80\x8f"
            "b.jpg",
            false},  // U+200F
           {"a\xd8\x9c"
            "b.jpg",
            false},  // U+061C
           {"IMG\xff.jpg", false},
           {"IMG\xc3.jpg", false},                  // cut short
           {"IMG\xed\xa0\x80.jpg", false},          // a surrogate
           {"IMG\xef\xbf\xbd.jpg", true},           // U+FFFD itself is a character
           {"caf\xc3\xa9 \xe2\x80\x8d.jpg", true},  // joiners stay
       }) {
    // The name is quoted in the failure message because several rows hold control bytes or invalid
    // UTF-8 that would garble the test log.
    EXPECT_EQ(ValidUploadFilename(c.text), c.valid) << base::Quote(c.text);
  }
}

TEST(UploadRulesTest, TakenAtLiesBetween1990AndTwoDaysAhead) {
  // With this fixed time the upper limit is 1700000000 + 48 * 3600 = 1700172800, which is
  // accepted, while one second more is refused. The lower limit, 631152000, is the first second of
  // 1990 in UTC.
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
  struct Case {
    std::string_view text;
    std::optional<int64_t> seconds;
  };
  // The hexadecimal row equals 1700000000 and "1e9" would also fall within the range, so these two
  // are refused for their notation and not for their value. The row of twenty nines does not fit
  // in an int64_t and must be refused rather than wrap round.
  for (const Case& c : std::initializer_list<Case>{
           {"631151999", std::nullopt},  // the last second of 1989
           {"631152000", 631152000},
           {"1700000000", 1700000000},
           {" 1700000000\n", 1700000000},
           {"+1700000000", 1700000000},
           {"1700172800", 1700172800},  // exactly 48 hours ahead
           {"1700172801", std::nullopt},
           {"-5", std::nullopt},
           {"0", std::nullopt},
           {"+-1700000000", std::nullopt},
           {"1700000000.5", std::nullopt},
           {"1e9", std::nullopt},
           {"0x6553F100", std::nullopt},
           {"99999999999999999999", std::nullopt},
           {"", std::nullopt},
           {"soon", std::nullopt},
       }) {
    EXPECT_EQ(ParseUploadTakenAt(c.text, now), c.seconds) << c.text;
  }
}

TEST(UploadRulesTest, DisambiguatedPathPutsTheDigestBeforeTheLastExtension) {
  // The filler differs from the first 8 characters, so a cut that is too long or taken from the
  // wrong end would show up in the expected names.
  const std::string digest = "0123abcd" + std::string(56, 'e');
  EXPECT_EQ(DisambiguatedPath("/in/u/IMG_1.HEIC", digest), "/in/u/IMG_1-0123abcd.HEIC");
  // Only the last dot starts the extension: "clip.tar.gz" splits into "clip.tar" and ".gz". A name
  // without a dot gets the digest at its end, and "a." keeps its bare dot as the extension.
  EXPECT_EQ(DisambiguatedPath("/in/u/clip.tar.gz", digest), "/in/u/clip.tar-0123abcd.gz");
  EXPECT_EQ(DisambiguatedPath("/in/u/README", digest), "/in/u/README-0123abcd");
  EXPECT_EQ(DisambiguatedPath("/in/u/a.", digest), "/in/u/a-0123abcd.");
}

TEST(UploadActivityTest, ActiveForTwentySecondsAfterTheLastUpload) {
  UploadActivity activity;
  const auto t0 = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
  // Before the first Note the count is zero and no time is set, so the activity must not be
  // derived from a default time.
  UploadActivity::Facts none = activity.Snapshot(t0);
  EXPECT_EQ(none.received, 0);
  EXPECT_FALSE(none.last_at.has_value());
  EXPECT_FALSE(none.active);

  activity.Note("a/1.jpg", "/p/a/1.jpg", 10, t0);
  // The second upload adds to the count but replaces the path, file and size of the first, and it
  // restarts the window: activity is measured from t0 + 5.
  activity.Note("a/2.jpg", "/p/a/2.jpg", 20, t0 + std::chrono::seconds(5));
  UploadActivity::Facts facts = activity.Snapshot(t0 + std::chrono::seconds(25));
  EXPECT_EQ(facts.received, 2);
  EXPECT_EQ(facts.last_path, "a/2.jpg");
  EXPECT_EQ(facts.last_file, "/p/a/2.jpg");
  EXPECT_EQ(facts.last_bytes, 20);
  EXPECT_TRUE(facts.active);
  // At t0 + 25 exactly 20 seconds have passed since the last upload, which still counts as active.
  // At t0 + 26 it is 21 seconds, which does not.
  EXPECT_FALSE(activity.Snapshot(t0 + std::chrono::seconds(26)).active);
}

// ---- Through the handler, with library tokens

// Library "trip" (photos/trip, token "trip-token") and library "home"
// (photos/home, token "home-token"); stills in both and one outside both.
class LibraryBackupTest : public fixtures::ScopedServerFixture {
 protected:
  void Fill() override {
    // The digest belongs to the text "trip still", so a test can name this content by hashing the
    // same text. The has-content and capture-claim tests depend on these strings.
    writer_->AddAsset("trip/IMG_1", "image",
                      {{ID('a'), "trip/IMG_1.JPG", "still", "", SHA256("trip still")}});
    writer_->AddAsset("home/IMG_2", "image",
                      {{ID('b'), "home/IMG_2.JPG", "still", "", SHA256("home still")}});
    // This still lies directly under the photo root, outside the folders of both libraries, and it
    // is given no digest.
    writer_->AddAsset("IMG_3", "image", {{ID('c'), "IMG_3.JPG"}});
  }

  void SetUp() override {
    ScopedServerFixture::SetUp();
    // A fatal failure in the base SetUp only returns from that function. Without this check the
    // lines below would go on with a fixture that is half built.
    if (HasFatalFailure()) return;
    EnableBackup("trip", photos_ + "/trip/inbox", "ann");
    // "home" must be added before its backup settings can be changed. "trip" is not added here
    // because the base fixture is expected to provide it.
    access_->AddPairedLibrary("home", "Home", {photos_ + "/home"}, "home-token");
    EnableBackup("home", photos_ + "/home/inbox", "bob");
  }

  // Each inbox is one of its library's folders, made by its owner.
  void EnableBackup(std::string_view library, std::string inbox, std::string user,
                    bool make = true) {
    // With `make` false the settings name a folder that does not exist, which is how a test stands
    // in for an unplugged disk.
    if (make) fs::create_directories(inbox);
    access_->UpdateLibrary(library, [&](fixtures::FakeLibrary& l) {
      l.backup_enabled = true;
      l.backup_inbox = inbox;
      l.backup_user = user;
    });
  }

  RecordedResponse Upload(std::string_view bearer, std::string_view content,
                          std::string_view name = "IMG_9.JPG") {
    // The digest in the target is taken from the body itself, so a request made here cannot fail
    // the digest check. The name goes into the query unescaped, so callers must pass names that
    // need no URL encoding.
    return Send("PUT",
                "/v1/upload/" + SHA256(content) +
                    "?device=phone&date=2024-05-01&filename=" + std::string(name),
                bearer, std::string(content));
  }
  json Storage(std::string_view bearer) {
    RecordedResponse got = Send("GET", "/v1/storage", bearer);
    // EXPECT is used because ASSERT cannot appear in a function that returns a value. After a
    // wrong status the body is still parsed, and a body that is not JSON throws and fails the
    // test.
    EXPECT_EQ(got.status, 200) << got.body;
    return json::parse(got.body);
  }
};

TEST_F(LibraryBackupTest, UploadsLandInTheLibrarysOwnInbox) {
  RecordedResponse got = Upload(kTripBearer, "trip photo");
  ASSERT_EQ(got.status, 200) << got.body;
  // The answer's path is relative to the photo root and is made up of inbox, user, device, date
  // and file name. Both uploads use the same file name and both keep it, since each library has
  // its own inbox.
  EXPECT_EQ(json::parse(got.body)["path"], "trip/inbox/ann/phone/2024-05-01/IMG_9.JPG");
  EXPECT_EQ(ReadFile(photos_ + "/trip/inbox/ann/phone/2024-05-01/IMG_9.JPG"), "trip photo");

  got = Upload("Bearer home-token", "home photo");
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(json::parse(got.body)["path"], "home/inbox/bob/phone/2024-05-01/IMG_9.JPG");
  EXPECT_THAT(Leftovers(photos_), IsEmpty());
}

TEST_F(LibraryBackupTest, ALargeBodyGoesThroughEveryStageWhole) {
  // Dozens of chunks in flight between the reading, hashing and writing
  // threads, and more than one flush while it arrives; an odd tail.
  std::string content((40 << 20) + 12345, '\0');
  // A xorshift generator fills the body. The seed must not be zero, because a zero state would
  // stay zero for good. The bytes repeat from run to run but vary along the body, so chunks that
  // were lost or swapped would change the content and its digest.
  uint64_t x = 0x9e3779b97f4a7c15;
  for (char& c : content) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>(x >> 24);
  }
  const std::string stored_at = photos_ + "/trip/inbox/ann/phone/2024-05-01/BIG.MOV";

  RecordedResponse got = Upload(kTripBearer, content, "BIG.MOV");

  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(json::parse(got.body)["status"], "stored");
  // The strings are compared inside EXPECT_TRUE so that a mismatch does not print two bodies of
  // about 40 MiB each.
  EXPECT_TRUE(ReadFile(stored_at) == content) << "stored bytes differ";

  // The same bytes under the digest of others: every chunk was hashed, in
  // order, so one changed byte at the very end is seen.
  std::string other = content;
  other.back() ^= 1;
  // The target declares the digest of `other` while the body sent is `content`. They differ in one
  // bit of the last byte, so the mismatch can only be found after the whole body has been hashed.
  got =
      Send("PUT", "/v1/upload/" + SHA256(other) + "?device=phone&date=2024-05-01&filename=BIG2.MOV",
           kTripBearer, content);
  EXPECT_EQ(got.status, 400);
  EXPECT_EQ(got.body, "内容校验失败：实际摘要与声明不符\n");
  EXPECT_FALSE(fs::exists(photos_ + "/trip/inbox/ann/phone/2024-05-01/BIG2.MOV"));
  EXPECT_THAT(Leftovers(photos_), IsEmpty());
}

TEST_F(LibraryBackupTest, AnInboxTheLibraryMayNotUseTurnsUploadsOff) {
  // This folder lies beside the photo root, not in it. It exists, so the last row is not refused
  // merely for a missing library folder.
  const std::string outside = dir_ + "/elsewhere";
  fs::create_directories(outside);
  struct Case {
    std::string name;
    bool enabled;
    std::string inbox;
    std::string user;
    std::vector<std::string> folders;
  };
  const std::vector<std::string> trip = {photos_ + "/trip"};
  for (const Case& c : std::vector<Case>{
           {"backup off", false, photos_ + "/trip/inbox", "ann", trip},
           {"no inbox", true, "", "ann", trip},
           {"relative dot", true, ".", "ann", trip},
           {"bad user", true, photos_ + "/trip/inbox", "a b", trip},
           {"dot user", true, photos_ + "/trip/inbox", "..", trip},
           {"outside the library", true, photos_ + "/home/inbox", "ann", trip},
           // Inside the library's folders but outside the allowed roots.
           {"outside allowed roots", true, outside + "/inbox", "ann", {outside}},
       }) {
    // Each row sets all four fields anew, so nothing carries over from the row before and each
    // refusal has a single cause.
    access_->UpdateLibrary("trip", [&](fixtures::FakeLibrary& l) {
      l.backup_enabled = c.enabled;
      l.backup_inbox = c.inbox;
      l.backup_user = c.user;
      l.folders = c.folders;
    });
    RecordedResponse got = Upload(kTripBearer, "refused " + c.name);
    EXPECT_EQ(got.status, 403) << c.name;
    EXPECT_EQ(got.body, "本服务未启用上传（未配置收件根）\n") << c.name;
    // The storage answer must agree with the upload handler: a phone told that uploads are enabled
    // would otherwise run into the 403 above.
    EXPECT_FALSE(Storage(kTripBearer)["uploadEnabled"].get<bool>()) << c.name;
  }
  EXPECT_FALSE(fs::exists(outside + "/inbox"));
  // SetUp created this inbox, so the row that points "trip" at it was refused because of the
  // library's folders and not because the directory was missing. It must still be empty.
  EXPECT_TRUE(fs::is_empty(photos_ + "/home/inbox"));
  // Without a service inbox the service token may not upload either.
  EXPECT_EQ(Upload(ServiceBearer(), "service").status, 403);
}

TEST_F(LibraryBackupTest, StorageShowsTheLastUploadOnlyToItsOwnLibrary) {
  // Before any upload: no last-upload keys, and a library inbox that does
  // not exist yet is measured on the volume it will be made on.
  fs::remove(photos_ + "/trip/inbox");
  json before = Storage(kTripBearer);
  EXPECT_FALSE(before.contains("uploadLastPath")) << before;
  EXPECT_TRUE(before["uploadEnabled"].get<bool>());
  EXPECT_GT(before["totalBytes"].get<int64_t>(), 0);
  EXPECT_FALSE(fs::exists(photos_ + "/trip/inbox"));  // storage creates nothing

  // The inbox has to be put back before the upload with the "trip" token further down, because an
  // upload does not make a missing inbox.
  fs::create_directories(photos_ + "/trip/inbox");
  ASSERT_EQ(Upload("Bearer home-token", "home photo").status, 200);
  for (std::string_view bearer : {kTripBearer}) {
    json trip = Storage(bearer);
    EXPECT_FALSE(trip.contains("uploadLastPath")) << trip;
    EXPECT_FALSE(trip.contains("uploadLastBytes")) << trip;
    EXPECT_FALSE(trip.contains("uploadLastAt")) << trip;
    // The count and the active flag cover the uploads of the whole server, so "trip" sees the
    // upload made by "home" as a number. The path, size and time stay hidden from it.
    EXPECT_EQ(trip["uploadReceived"], 1);
    EXPECT_TRUE(trip["uploadActive"].get<bool>());
  }
  // The token is kept in a named string because the loop below holds views: a view of the
  // temporary returned by ServiceBearer() would dangle.
  const std::string service = ServiceBearer();
  for (std::string_view bearer :
       {std::string_view("Bearer home-token"), std::string_view(service)}) {
    json seen = Storage(bearer);
    EXPECT_EQ(seen["uploadLastPath"], "home/inbox/bob/phone/2024-05-01/IMG_9.JPG") << bearer;
    // "home photo" is 10 bytes long, and the time below is Unix time 1700000000 in UTC.
    EXPECT_EQ(seen["uploadLastBytes"], 10) << bearer;
    EXPECT_EQ(seen["uploadLastAt"], "2023-11-14T22:13:20Z") << bearer;
  }
  // The service token has no inbox here: uploads are off and never active.
  json service_view = Storage(service);
  // The service token sees the last upload of any library, yet these two flags describe its own
  // ability to upload, and no service inbox is configured here.
  EXPECT_FALSE(service_view["uploadEnabled"].get<bool>());
  EXPECT_FALSE(service_view["uploadActive"].get<bool>());

  ASSERT_EQ(Upload(kTripBearer, "trip photo").status, 200);
  EXPECT_EQ(Storage(kTripBearer)["uploadLastPath"], "trip/inbox/ann/phone/2024-05-01/IMG_9.JPG");
  // Only the latest upload is remembered. Once "trip" has uploaded, "home" sees no last upload at
  // all, rather than its own earlier one.
  EXPECT_FALSE(Storage("Bearer home-token").contains("uploadLastPath"));

  // One second past the 20-second window, with no further upload to restart it.
  clock_.Advance(std::chrono::seconds(21));
  EXPECT_FALSE(Storage(kTripBearer)["uploadActive"].get<bool>());
}

TEST_F(LibraryBackupTest, ConcurrentUploadsToOneNameKeepEveryFile) {
  // Different contents under one name: one takes the name, the others their
  // own disambiguated names. With one shared pair digest there are two
  // places; the rest are refused, never written over.
  constexpr int kUploads = 8;
  for (bool paired : {false, true}) {
    const std::string name = paired ? "PAIR.JPG" : "SOLO.JPG";
    // Both vectors get their full size up front. Each thread writes only its own element of
    // `answers`, so no lock is needed and no element moves while threads run.
    std::vector<RecordedResponse> answers(kUploads);
    std::vector<std::string> contents(kUploads);
    {
      // The inner block ends the life of the threads: a std::jthread joins in its destructor, so
      // the answers are complete before they are read below.
      std::vector<std::jthread> threads;
      for (int i = 0; i < kUploads; ++i) {
        // The content is set before its thread starts, and the thread only reads it. The thread
        // captures `i` by value because the loop goes on changing it.
        contents[i] = name + " content " + std::to_string(i) + std::string(100000, 'x');
        threads.emplace_back([&, i] {
          std::string target = "/v1/upload/" + SHA256(contents[i]) +
                               "?device=phone&date=2024-05-01&filename=" + name;
          if (paired) target += "&pairDigest=" + std::string(64, 'f');
          answers[i] = Send("PUT", target, kTripBearer, contents[i]);
        });
      }
    }
    int stored = 0;
    for (int i = 0; i < kUploads; ++i) {
      // A refusal is allowed only in the paired round, where two of the eight uploads find a place
      // and the other six get this answer.
      if (answers[i].status == 409) {
        EXPECT_TRUE(paired);
        EXPECT_EQ(answers[i].body, "歧义落位已被不同内容占用\n");
        continue;
      }
      ASSERT_EQ(answers[i].status, 200) << answers[i].body;
      json answer = json::parse(answers[i].body);
      EXPECT_EQ(answer["status"], "stored");
      // Reading back through the path in each answer shows that the name told to a phone holds
      // that phone's bytes and not those of a competing upload.
      EXPECT_EQ(ReadFile(photos_ + "/" + answer["path"].get<std::string>()), contents[i]);
      ++stored;
    }
    EXPECT_EQ(stored, paired ? 2 : kUploads) << name;
  }
  const std::string day = photos_ + "/trip/inbox/ann/phone/2024-05-01";
  // Both rounds write to the same day folder, so it holds 8 files from the first and 2 from the
  // second, 10 in all. A stray temporary file would raise this count too.
  EXPECT_EQ(std::distance(fs::directory_iterator(day), fs::directory_iterator()), kUploads + 2);
  EXPECT_THAT(Leftovers(photos_), IsEmpty());
}

// Another upload puts its file under the chosen name after the checks and
// before the rename: the rename refuses to replace it, and the newcomer is
// judged as a file found there before.
TEST_F(LibraryBackupTest, ANameTakenBeforeTheRenameIsLookedAtAgain) {
  Backups& backups = fixtures::ServerPeer::BackupsOf(*server_);
  const std::string day = photos_ + "/trip/inbox/ann/phone/2024-05-01";
  const std::string pair = std::string(64, 'f');
  struct Case {
    std::string name;
    std::string query;
    std::vector<std::string> planted;  // what lands at each placement attempt, "" for nothing
    int status;
    std::string answer;  // status word or error text
    std::string path;    // the answer's path below the day
  };
  const std::string mine = "my photo";
  // This is the name DisambiguatedPath gives "IMG.JPG" for this content, built by hand so that the
  // test does not rely on the function.
  const std::string taken_name = "IMG-" + SHA256(mine).substr(0, 8) + ".JPG";
  // In the second row the first attempt loses "IMG.JPG" to other content, and the second attempt
  // succeeds under the disambiguated name. In the third row both attempts lose, and the upload is
  // refused instead of trying further names.
  for (const Case& c : std::vector<Case>{
           {"same content", "", {mine}, 200, "already-present", "IMG.JPG"},
           {"other content", "", {"theirs", ""}, 200, "stored", taken_name},
           {"other content, pair slot taken too",
            "&pairDigest=" + pair,
            {"theirs", "third"},
            409,
            "歧义落位已被不同内容占用\n",
            ""},
       }) {
    // Each case needs "IMG.JPG" to be free when its request arrives. A file left by the previous
    // case would be found by the checks before the rename, and the race would not be tested.
    fs::remove_all(day);
    size_t attempt = 0;
    std::vector<std::string> planted_at;
    backups.SetBeforePlaceForTesting([&](const std::string& path) {
      planted_at.push_back(path);
      if (attempt < c.planted.size() && !c.planted[attempt].empty()) {
        // The temporary stream is flushed and closed at the end of this statement, so the planted
        // file is complete before the hook returns and the rename is tried.
        std::ofstream(path, std::ios::binary) << c.planted[attempt];
      }
      ++attempt;
    });
    RecordedResponse got = Send(
        "PUT",
        "/v1/upload/" + SHA256(mine) + "?device=phone&date=2024-05-01&filename=IMG.JPG" + c.query,
        kTripBearer, mine);
    // The hook refers to locals of this iteration, so it is removed before the ASSERT below can
    // leave the test early.
    backups.SetBeforePlaceForTesting(nullptr);
    ASSERT_EQ(got.status, c.status) << c.name << ": " << got.body;
    if (c.status == 200) {
      json answer = json::parse(got.body);
      EXPECT_EQ(answer["status"], c.answer) << c.name;
      EXPECT_EQ(answer["path"], "trip/inbox/ann/phone/2024-05-01/" + c.path) << c.name;
      EXPECT_EQ(ReadFile(day + "/" + c.path), mine) << c.name;
    } else {
      EXPECT_EQ(got.body, c.answer) << c.name;
    }
    // Whatever was planted is still there, untouched.
    for (size_t i = 0; i < planted_at.size() && i < c.planted.size(); ++i) {
      if (!c.planted[i].empty()) {
        EXPECT_EQ(ReadFile(planted_at[i]), c.planted[i]) << c.name;
      }
    }
  }
  EXPECT_THAT(Leftovers(photos_), IsEmpty());
}

TEST_F(LibraryBackupTest, ALiveVideoNameTakenBeforeTheRenameIsLookedAtAgain) {
  Backups& backups = fixtures::ServerPeer::BackupsOf(*server_);
  const std::string video = "motion";
  const std::string target = photos_ + "/trip/IMG_1.MOV";
  for (const std::string& planted : {video, std::string("other motion")}) {
    // The first round has nothing to remove, which is not an error. The second must clear the file
    // planted in the first so that the name is free again when the checks run.
    fs::remove(target);
    backups.SetBeforePlaceForTesting(
        [&](const std::string& path) { std::ofstream(path, std::ios::binary) << planted; });
    RecordedResponse got = Send(
        "PUT", "/v1/companion-member/" + ID('a') + "?filename=IMG_1.MOV&sha256=" + SHA256(video),
        kTripBearer, video);
    backups.SetBeforePlaceForTesting(nullptr);
    // A live video has to keep the name that goes with its still, so there is no second name to
    // fall back on: equal content counts as present, and different content is refused.
    if (planted == video) {
      ASSERT_EQ(got.status, 200) << got.body;
      EXPECT_EQ(json::parse(got.body), json({{"status", "already-present"},
                                             {"sha256", SHA256(video)},
                                             {"path", "trip/IMG_1.MOV"},
                                             {"bytes", video.size()}}));
    } else {
      EXPECT_EQ(got.status, 409);
      EXPECT_EQ(got.body, "同名文件已存在且内容不同\n");
    }
    // In both rounds the file at the target is the planted one, because the rename never replaces
    // it.
    EXPECT_EQ(ReadFile(target), planted);
  }
  EXPECT_THAT(Leftovers(photos_), IsEmpty());
}

// A body that breaks off after some bytes, as a phone that loses its
// connection sends it.
class BrokenBody : public httpx::BodyReader {
 public:
  base::Result<size_t> Read(std::span<char> buffer) override {
    // Three reads deliver 1000 bytes each and the fourth fails, so 3000 bytes have arrived by the
    // time the body breaks off. The caller's buffer must hold at least 1000 bytes.
    if (sent_ >= 3) return base::Fail("read request body: unexpected EOF");
    ++sent_;
    std::fill(buffer.begin(), buffer.begin() + 1000, 'b');
    return 1000;
  }

 private:
  int sent_ = 0;
};

TEST_F(LibraryBackupTest, ABrokenBodyLeavesNothingBehind) {
  for (std::string target :
       {"/v1/upload/" + SHA256("x") + "?device=phone&date=2024-05-01&filename=IMG_9.JPG",
        "/v1/companion-member/" + ID('a') + "?filename=IMG_1.MOV&sha256=" + SHA256("x")}) {
    // The request is built by hand because Send takes a complete string as its body and cannot
    // break off.
    httpx::Request r = httpx::Request::Make("PUT", target);
    r.Headers().Set("Authorization", kTripBearer);
    // No usable length is declared, so the break shows only through the error from Read and not
    // through a count of missing bytes.
    r.SetContentLength(-1);
    r.SetBody(std::make_unique<BrokenBody>());
    RecordedResponse got = httpx::Record(handler_, r);
    EXPECT_EQ(got.status, 400) << target;
    // The declared digest does not match the bytes sent either, but the answer must name the
    // failed reception: a broken body is not judged by its digest.
    EXPECT_EQ(got.body, "接收内容失败（可能中断或超出上限）\n");
  }
  EXPECT_THAT(Leftovers(photos_), IsEmpty());
  EXPECT_FALSE(fs::exists(photos_ + "/trip/inbox/ann/phone/2024-05-01/IMG_9.JPG"));
  EXPECT_FALSE(fs::exists(photos_ + "/trip/IMG_1.MOV"));
}

TEST_F(LibraryBackupTest, LiveVideosGoOnlyBesideStillsOfTheLibrary) {
  const std::string video = "motion";
  // The still's letter picks the matching file name, so 'a' gives IMG_1.MOV in "trip", 'b' gives
  // IMG_2.MOV in "home" and 'c' gives IMG_3.MOV in the photo root.
  auto put = [&](std::string_view bearer, char still) {
    return Send("PUT",
                "/v1/companion-member/" + ID(still) + "?filename=IMG_" +
                    (still == 'a'   ? "1"
                     : still == 'b' ? "2"
                                    : "3") +
                    ".MOV&sha256=" + SHA256(video),
                bearer, video);
  };
  RecordedResponse outside = put(kTripBearer, 'b');
  EXPECT_EQ(outside.status, 403);
  EXPECT_EQ(outside.body, "目标目录不在可写范围内\n");
  EXPECT_EQ(put(kTripBearer, 'c').status, 403);
  EXPECT_FALSE(fs::exists(photos_ + "/home/IMG_2.MOV"));
  EXPECT_FALSE(fs::exists(photos_ + "/IMG_3.MOV"));

  RecordedResponse inside = put(kTripBearer, 'a');
  ASSERT_EQ(inside.status, 200) << inside.body;
  EXPECT_EQ(json::parse(inside.body)["path"], "trip/IMG_1.MOV");
  // The service token may write beside any still in the allowed roots.
  EXPECT_EQ(put(ServiceBearer(), 'c').status, 200);
}

TEST_F(LibraryBackupTest, ContentOutsideTheLibraryIsNotThere) {
  const std::string home = SHA256("home still");
  auto has = [&](std::string_view bearer, std::string_view digest) {
    RecordedResponse got = Send("GET", "/v1/has-content?sha256=" + std::string(digest), bearer);
    EXPECT_EQ(got.status, 200) << got.body;
    return json::parse(got.body);
  };
  // For a library that does not hold the content, the answer has no file ID and reads as if the
  // content did not exist anywhere.
  EXPECT_EQ(has(kTripBearer, home), json({{"exists", false}, {"sha256", home}}));
  EXPECT_EQ(has("Bearer home-token", home),
            json({{"exists", true}, {"fileId", ID('b')}, {"sha256", home}}));
  EXPECT_EQ(has(ServiceBearer(), home)["exists"], true);
}

// Where the library's inbox is missing (its disk unplugged), an upload is
// refused and the folder is not made.
TEST_F(LibraryBackupTest, AMissingInboxIsAnErrorAndIsNeverMade) {
  // The inbox lies inside the library's folder, so the setting itself is allowed. That is why the
  // answer is 503 for a missing directory and not the 403 for uploads that are turned off.
  EnableBackup("trip", photos_ + "/trip/disk/inbox", "ann", /*make=*/false);

  RecordedResponse got = Upload(kTripBearer, "trip photo");

  EXPECT_EQ(got.status, 503);
  EXPECT_EQ(got.body, "收件目录不存在或所在磁盘已变化（未保存）\n");
  // Checking the parent folder shows that not even part of the inbox path was created. Making it
  // would put backups on the wrong disk while the real one is unplugged.
  EXPECT_FALSE(fs::exists(photos_ + "/trip/disk"));
  EXPECT_THAT(Leftovers(photos_), IsEmpty());
}

// A claim dates every file of its content: a library's token may claim
// content its library holds, and nothing that another library holds.
TEST_F(LibraryBackupTest, ClaimsHonourTheLibraryScope) {
  struct Case {
    std::string name;
    std::string bearer;
    std::string content;
    int status;
  };
  // "nowhere" is content that no catalog file has. A library token gets the same 403 for it as for
  // another library's content, so the answer does not tell the two apart.
  const Case kCases[] = {
      {"own content", std::string(kTripBearer), "trip still", 200},
      {"another library's content", std::string(kTripBearer), "home still", 403},
      {"content of no library", std::string(kTripBearer), "nowhere", 403},
      {"the other library's own", "Bearer home-token", "home still", 200},
      {"the service token, anything", ServiceBearer(), "nowhere", 200},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    RecordedResponse got =
        Send("PUT", "/v1/capture-claim/" + SHA256(c.content) + "?takenAt=1700000000", c.bearer);
    EXPECT_EQ(got.status, c.status) << got.body;
    if (c.status == 403) {
      EXPECT_EQ(got.body, "该内容不在本图库内\n");
    }
  }
}

TEST_F(LibraryBackupTest, ClaimsWithoutACatalogAreNotReady) {
  const std::string target = "/v1/capture-claim/" + SHA256("x") + "?takenAt=1700000000";
  // The same claim succeeds while the server is open, so the 503 after Close comes from the
  // missing catalog and not from a bad request.
  EXPECT_EQ(Send("PUT", target, ServiceBearer()).status, 200);
  ASSERT_TRUE(server_->Close().has_value());
  // The second request uses POST, the other method this endpoint takes, and goes through the
  // handler after the server has been closed.
  RecordedResponse got = Send("POST", target, ServiceBearer());
  EXPECT_EQ(got.status, 503);
  EXPECT_EQ(got.body, "服务未就绪\n");
}

}  // namespace
}  // namespace korvalin::serve
