// The built korvalind-photoskit over Photos libraries that the tests write:
// its command line, exit statuses, standard streams and the files it writes.
// Time-outs run against the test build whose waits last a second or two.

#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/process.h"
#include "photoskit/bridge.h"
#include "photoskit/photolibrary/photolibrary_testing.h"
#include "testing/media.h"
#include "testing/temp_dir.h"

namespace korvalin::photoskit {
namespace {

using photolibrary::fixtures::Entries;
using photolibrary::fixtures::ImageAsset;
using photolibrary::fixtures::JSON;
using photolibrary::fixtures::LibraryDir;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

std::string Tool() { return photolibrary::fixtures::PhotosToolPath(); }
// The test build with short waits.
std::string ShortWaitsTool() {
  // The null check comes first because building a std::string from a null pointer is undefined.
  // With KORVALIN_BUILD_DIR unset the path is relative, so the test has to start in the build
  // directory.
  const char* build = std::getenv("KORVALIN_BUILD_DIR");
  return std::string(build != nullptr ? build : ".") + "/photoskit/korvalind-photoskit-short-waits";
}

// One finished run of the tool. The status starts at -1, which is none of the tool's exit statuses
// (0 to 5), so a run that never started cannot pass for a real answer.
struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

// Cuts at each line feed and drops it. Empty lines in the middle are kept, so "a\n\nb" gives "a",
// "" and "b", while empty text gives no lines at all.
std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  // Keeps a last line that has no line feed. For "a\nb" the loop stops with start at 2, below the
  // size 3, and "b" is added; for "a\n" start equals the size, so no empty line is made up.
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

// JSON::parse throws on anything that is not one JSON value, an empty line included, so a stray
// blank line or a diagnostic on standard output fails the test that calls this.
std::vector<JSON> JSONLines(const std::string& text) {
  std::vector<JSON> lines;
  for (const std::string& line : SplitLines(text)) lines.push_back(JSON::parse(line));
  return lines;
}

// Picture dimensions in pixels, compared as a whole so that one EXPECT_EQ checks both sides.
struct JPEGSize {
  int width = 0;
  int height = 0;
  bool operator==(const JPEGSize&) const = default;
};
// GoogleTest finds this operator through the type's namespace and prints a mismatch as "1024x512"
// rather than as raw bytes.
std::ostream& operator<<(std::ostream& out, const JPEGSize& size) {
  return out << size.width << "x" << size.height;
}

// Takes the size from the decoded picture, so a size check also needs the output to be a readable
// JPEG.
JPEGSize SizeOf(const std::string& path) {
  thumbnails::fixtures::Rgb rgb = thumbnails::fixtures::DecodeJPEGFile(path);
  return {rgb.width, rgb.height};
}

bool Exists(const std::string& path) { return std::filesystem::exists(path); }

// Gives each test a fresh temporary directory holding a library and, beside it, an output
// directory. Keeping the two apart lets Entries(out_dir_) show exactly what the tool wrote for the
// caller.
class BridgeTest : public ::testing::Test {
 protected:
  // Status 3 lets the commands through. Tests about access replace it with another Authorize call,
  // or remove the authorization file, before they run the tool.
  void SetUp() override {
    library_.Authorize("3");
    std::filesystem::create_directories(out_dir_);
  }

  // Runs the tool once to its end, with `input` as its standard input, and collects its status and
  // both streams. The environment is spelled out as PATH and the library's path, so settings of
  // the machine running the tests are not passed on. The two-minute limit turns a hang into a
  // failure.
  Outcome Run(const std::vector<std::string>& args, std::optional<std::string> input = {},
              const std::string& tool = Tool()) {
    base::ProcessOptions options;
    options.argv = {tool};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.env = std::vector<std::string>{"PATH=/usr/bin:/bin",
                                           "KORVALIN_PHOTOS_LIBRARY=" + library_.Path()};
    options.stdin_data = std::move(input);
    options.timeout = std::chrono::minutes(2);
    auto result = base::RunProcess(options);
    // The streamed message is evaluated only when the expectation fails, so error() is not called
    // on a result that holds a value.
    EXPECT_TRUE(result.has_value()) << result.error().Message();
    // ASSERT macros work only in functions returning void, so the failure is recorded by the
    // EXPECT above and the function leaves by hand with the default Outcome, status -1.
    if (!result) return {};
    EXPECT_FALSE(result->timed_out);
    return {result->exit_code, result->out, result->err};
  }

  // The tests paste these paths into JSON requests without escaping, so a name must not contain a
  // quote or a backslash.
  std::string Out(std::string_view name) const { return out_dir_ + "/" + std::string(name); }

  // Must stay the first member: library_ and out_dir_ are initialised from it, and members are
  // built in declaration order and destroyed in reverse.
  korvalin::fixtures::ScopedTempDir temp_{"photoskit"};
  LibraryDir library_{temp_.File("Photos")};
  std::string out_dir_ = temp_.File("out");
};

// Status 0 would stop a valid command with exit status 3. Getting 2 for each bad command line
// shows that the arguments are checked before the access.
TEST_F(BridgeTest, UsageErrorsComeBeforeAuthorization) {
  library_.Authorize("0");
  constexpr std::string_view kUsage =
      "usage: korvalind-photoskit list | export-jpeg | export-jpeg-stream | export-original | "
      "delete ...\n";
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // Command words are case-sensitive, so "LIST" is unknown. A trailing --id has no argument to
  // take and leaves the id empty, and an explicit empty --id counts as missing too.
  const Case kCases[] = {
      {{}, std::string(kUsage)},
      {{"bogus", "--id", "x"}, "unknown command: bogus\n"},
      {{"LIST"}, "unknown command: LIST\n"},
      {{"export-jpeg", "--id", "x"}, "export-jpeg requires --id and --out\n"},
      {{"export-jpeg", "--out", "x.jpg", "--id"}, "export-jpeg requires --id and --out\n"},
      {{"export-original", "--out", "x"}, "export-original requires --id and --out\n"},
      {{"export-original", "--id", "", "--out", "x"}, "export-original requires --id and --out\n"},
      {{"delete"}, "delete requires --id\n"},
      // --out takes the next argument, even "--id".
      {{"delete", "--out", "--id", "x"}, "delete requires --id\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));

    Outcome got = Run(c.args);

    EXPECT_EQ(got.status, kExitUsage);
    EXPECT_EQ(got.err, c.err);
    EXPECT_EQ(got.out, "");
  }
}

TEST_F(BridgeTest, EveryCommandNeedsPhotosAccess) {
  library_.Add(ImageAsset("a", library_.Photo("a.jpg", 40, 30), 1));
  const std::vector<std::vector<std::string>> kCommands = {
      {"list"},
      {"export-jpeg-stream"},
      {"export-jpeg", "--id", "a", "--out", Out("a.jpg")},
      {"export-original", "--id", "a", "--out", Out("a.orig")},
      {"delete", "--id", "a"},
  };
  // Each refused status once: the file absent, 0, 1 and 2.
  const std::vector<std::string> kStatuses = {"", "0", "1", "2", "0"};
  // Commands and statuses are paired by index, so both lists need the same length: a sixth command
  // without a sixth status would read past the end of kStatuses.
  for (size_t i = 0; i < kCommands.size(); ++i) {
    const std::string& status = kStatuses[i];
    SCOPED_TRACE(kCommands[i].front() + " with status \"" + status + "\"");
    if (status.empty()) {
      // An absent file must count as status 0, which is the number the message is expected to
      // show.
      std::filesystem::remove(library_.File("authorization"));
    } else {
      library_.Authorize(status);
    }

    // The request is passed to each command, though it is meant for export-jpeg-stream: refused,
    // that command must leave it unanswered and must not create s.jpg.
    Outcome got = Run(kCommands[i], R"({"id":"a","out":")" + Out("s.jpg") + "\"}\n");

    EXPECT_EQ(got.status, kExitNotAuthorized);
    EXPECT_EQ(got.err,
              "photos authorization required (status=" + (status.empty() ? "0" : status) + ")\n");
    EXPECT_EQ(got.out, "");
  }
  // Checked after all five runs: no export created a file, and the refused deletion left the asset
  // in the library.
  EXPECT_THAT(Entries(out_dir_), IsEmpty());
  EXPECT_EQ(library_.Lines("assets.jsonl").size(), 1u);

  library_.Authorize("4");  // limited access lists what it covers: here, everything
  Outcome limited = Run({"list"});
  EXPECT_EQ(limited.status, kExitOK) << limited.err;
  EXPECT_EQ(JSONLines(limited.out).size(), 1u);
}

// Assets are added out of date order, so the expected order cannot come from the order of the
// library file. The hidden asset and the media types "audio" and "panorama" must not appear.
TEST_F(BridgeTest, ListsPhotosAndVideosByCreationDate) {
  JSON video = ImageAsset("video", "v.mov", 200.9);
  video["mediaType"] = "video";
  // 1.0625 s is exact in binary, so it becomes exactly 1062.5 ms. The expected 1063 pins halves to
  // rounding up; rounding to even would give 1062.
  video["duration"] = 1.0625;
  video["isFavorite"] = true;
  video["pixelWidth"] = 1920;
  video["pixelHeight"] = 1080;
  JSON undated = ImageAsset("undated", "u.jpg", 0);
  // One date is missing and the other is null; both are listed as 0.
  undated.erase("creationDate");
  undated["modificationDate"] = nullptr;
  undated["duration"] = 3;  // stills list no duration
  JSON negative = ImageAsset("before-1970", "n.jpg", -1.5);
  negative["modificationDate"] = 99.99;
  JSON hidden = ImageAsset("hidden", "h.jpg", 1);
  hidden["hidden"] = true;
  library_.Add(video);
  library_.Add(JSON{{"localIdentifier", "sound"}, {"mediaType", "audio"}, {"creationDate", 5}});
  library_.Add(JSON{{"localIdentifier", "odd"}, {"mediaType", "panorama"}, {"creationDate", 6}});
  library_.Add(hidden);
  library_.Add(ImageAsset("photo", "p.jpg", 100));
  library_.Add(undated);
  library_.Add(negative);

  Outcome got = Run({"list"});

  ASSERT_EQ(got.status, kExitOK) << got.err;
  EXPECT_EQ(got.err, "");
  const std::vector<JSON> lines = JSONLines(got.out);
  std::vector<std::string> ids;
  for (const JSON& line : lines) {
    ids.push_back(line["localIdentifier"]);
    EXPECT_EQ(line.size(), 8u) << line;
  }
  // The undated asset comes before the one dated -1.5. Sorting by the listed value 0 would put it
  // second, so a missing date ranks below any real date here.
  EXPECT_THAT(ids, ElementsAre("undated", "before-1970", "photo", "video"));
  EXPECT_EQ(lines[0], JSON::parse(R"({"localIdentifier":"undated","mediaType":"image",
      "pixelWidth":64,"pixelHeight":48,"creationDate":0,"modificationDate":0,
      "isFavorite":false,"durationMillis":0})"));
  EXPECT_EQ(lines[1]["creationDate"], -1);  // toward zero
  EXPECT_EQ(lines[1]["modificationDate"], 99);
  EXPECT_EQ(lines[3], JSON::parse(R"({"localIdentifier":"video","mediaType":"video",
      "pixelWidth":1920,"pixelHeight":1080,"creationDate":200,"modificationDate":200,
      "isFavorite":true,"durationMillis":1063})"));
  // Compact: no blank inside an object.
  EXPECT_THAT(SplitLines(got.out)[0], StartsWith("{\"localIdentifier\":\"undated\",\"mediaType\""));
}

// The first line is valid, yet nothing is listed: a bad line anywhere must fail the command before
// any output, so the daemon never takes part of a library for the whole. The message names the
// file and the line, counted from 1.
TEST_F(BridgeTest, ListRefusesABrokenLibrary) {
  library_.Add(ImageAsset("a", "a.jpg", 1));
  library_.AddLine(R"({"localIdentifier":"b","pixelWidth":"wide"})");

  Outcome got = Run({"list"});

  EXPECT_EQ(got.status, kExitFailed);
  EXPECT_EQ(got.out, "");
  EXPECT_EQ(got.err,
            library_.File("assets.jsonl") +
                ":2: json: cannot unmarshal string into Go struct field Asset.pixelWidth of type "
                "int64\n");
}

// A line beyond the limit is refused when the limit is passed, never read
// whole: a line of gigabytes would otherwise cost gigabytes.
TEST_F(BridgeTest, ListRefusesALineBeyondTheLimit) {
  library_.Add(ImageAsset("a", "a.jpg", 1));
  // 2 << 20 is 2,097,152 characters, twice the limit of 1,048,576 bytes, so the line is too long
  // whatever the JSON around the id adds.
  library_.AddLine(R"({"localIdentifier":")" + std::string(2 << 20, 'x') + R"("})");

  Outcome got = Run({"list"});

  EXPECT_EQ(got.status, kExitFailed);
  EXPECT_EQ(got.out, "");
  EXPECT_EQ(got.err, library_.File("assets.jsonl") + ":2: line longer than 1048576 bytes\n");
}

// The JPEG quality ImageMagick reads back from the quantisation tables.
std::string QualityOf(const std::string& path) {
  return thumbnails::fixtures::RunTool({"identify", "-format", "%Q", path});
}

// One session takes 20 lines, good and bad mixed. Each failure must be answered in its place
// without ending the session, and the exit status stays 0 even though single requests failed.
TEST_F(BridgeTest, StreamAnswersEveryRequestLineInOrder) {
  library_.Add(ImageAsset("wide", library_.Photo("wide.jpg", 1600, 800), 1, 1600, 800));
  // The same asset is requested twice: without network it must answer "not local", with network it
  // must render.
  JSON cloud = ImageAsset("cloud", library_.Photo("cloud.jpg", 300, 200), 2);
  cloud["cloudOnly"] = true;
  // broken.jpg is never written. The answer has to carry the renderError text itself, not a
  // complaint about the file.
  JSON broken = ImageAsset("broken", "broken.jpg", 3);
  broken["renderError"] = "the picture is damaged";
  // Shares wide.jpg, so the full result is known to be 1024x512 and a 256x128 output can only be
  // the early preview.
  JSON degraded = ImageAsset("degraded", "wide.jpg", 4);
  degraded["degradedFirst"] = true;
  library_.Add(cloud);
  library_.Add(broken);
  library_.Add(degraded);
  // The file exists but holds no image data, which must surface as "jpeg encode failed" rather
  // than as a missing asset.
  thumbnails::fixtures::WriteAll(library_.File("text.jpg"), "not a picture");
  library_.Add(ImageAsset("text", "text.jpg", 5));
  // Builds a request by plain concatenation. `extra` goes in before the closing brace and so has
  // to begin with its own comma.
  const auto request = [&](std::string id, std::string out, std::string extra = "") {
    return R"({"id":")" + id + R"(","out":")" + Out(out) + "\"" + extra + "}";
  };
  // The blank lines, empty or only spaces and a tab, get no answer. A missing or non-string id or
  // out is a bad request, but a maxEdge or network of the wrong type is ignored and its default
  // stands, so those requests still succeed.
  const std::vector<std::string> kLines = {
      request("wide", "default.jpg"),
      "",
      "   \t",
      request("wide", "edge-200.jpg", R"(,"maxEdge":200)"),
      "{}",
      "not json",
      "[1,2]",
      R"({"id":5,"out":"x.jpg"})",
      R"({"id":"wide"})",
      request("wide", "edge-string.jpg", R"(,"maxEdge":"200","network":"yes")"),
      request("wide", "edge-zero.jpg", R"(,"maxEdge":0)"),
      request("gone", "gone.jpg"),
      request("cloud", "cloud-offline.jpg"),
      request("cloud", "cloud-online.jpg", R"(,"network":true)"),
      request("broken", "broken.jpg"),
      request("degraded", "degraded-offline.jpg"),
      request("degraded", "degraded-online.jpg", R"(,"network":true)"),
      request("text", "text.jpg"),
      "  " + request("wide", "dir", R"(,"maxEdge":64)") + "  ",
      request("wide", "missing/x.jpg"),
  };
  // A directory already stands where one request wants its output, so the final rename onto that
  // path has to fail.
  std::filesystem::create_directories(Out("dir"));
  std::string input;
  for (const std::string& line : kLines) input += line + "\n";
  input.pop_back();  // the last line may end without a line feed

  Outcome got = Run({"export-jpeg-stream"}, input);

  ASSERT_EQ(got.status, kExitOK) << got.err;
  const auto ok = [](std::string id) { return JSON{{"ok", true}, {"id", id}}; };
  const auto failed = [](std::string id, std::string error) {
    return JSON{{"ok", false}, {"id", id}, {"error", error}};
  };
  // A bad request is answered without an id, even for the line that had a usable one but no out.
  const JSON bad = {{"ok", false}, {"error", "bad request"}};
  const std::vector<JSON> answers = JSONLines(got.out);
  // 20 lines less the 2 blank ones make 18 answers. This is an ASSERT because the checks below
  // index up to 17.
  ASSERT_EQ(answers.size(), 18u) << got.out;
  // The last two answers are left out here because the one about the directory is matched by a
  // fragment of its error text, not in full.
  EXPECT_THAT(std::vector<JSON>(answers.begin(), answers.end() - 2),
              ElementsAre(ok("wide"), ok("wide"), bad, bad, bad, bad, bad, ok("wide"), ok("wide"),
                          failed("gone", "asset not found"), failed("cloud", "not local"),
                          ok("cloud"), failed("broken", "the picture is damaged"), ok("degraded"),
                          ok("degraded"), failed("text", "jpeg encode failed")));
  EXPECT_EQ(answers[16]["ok"], false);
  EXPECT_THAT(answers[16]["error"].get<std::string>(), HasSubstr("is a directory"));
  EXPECT_EQ(answers[17],
            failed("wide", "open " + Out("missing/x.jpg") + ": no such file or directory"));

  // The stream's default edge is 1024: 1600x800 shrinks by 0.64 to 1024x512. A maxEdge of 0 or
  // "200" ends at the same size.
  EXPECT_EQ(SizeOf(Out("default.jpg")), (JPEGSize{1024, 512}));
  EXPECT_EQ(SizeOf(Out("edge-200.jpg")), (JPEGSize{200, 100}));
  EXPECT_EQ(SizeOf(Out("edge-string.jpg")), (JPEGSize{1024, 512}));
  EXPECT_EQ(SizeOf(Out("edge-zero.jpg")), (JPEGSize{1024, 512}));
  // 300x200 already fits within 1024 and keeps its size: pictures are never enlarged to reach the
  // edge.
  EXPECT_EQ(SizeOf(Out("cloud-online.jpg")), (JPEGSize{300, 200}));
  // Offline, the degraded preview that comes first is the answer; online it
  // is passed over for the final image.
  EXPECT_EQ(SizeOf(Out("degraded-offline.jpg")), (JPEGSize{256, 128}));
  EXPECT_EQ(SizeOf(Out("degraded-online.jpg")), (JPEGSize{1024, 512}));
  EXPECT_EQ(QualityOf(Out("default.jpg")), "82");
  // Written in one rename: nothing else is left beside the outputs.
  EXPECT_THAT(Entries(out_dir_), ElementsAre("cloud-online.jpg", "default.jpg",
                                             "degraded-offline.jpg", "degraded-online.jpg", "dir",
                                             "edge-200.jpg", "edge-string.jpg", "edge-zero.jpg"));
}

TEST_F(BridgeTest, StreamRendersAFrameOfAVideo) {
  const std::string movie = library_.File("clip.mov");
  // Stops here if the movie could not be made; otherwise the failure would show up later as a
  // rendering error of the tool.
  ASSERT_THAT(thumbnails::fixtures::RunTool(
                  korvalin::fixtures::FfmpegVideoArgs(movie, "1", "160x120", "mov", {})),
              Not(StartsWith("FAILED")));
  JSON video = ImageAsset("clip", "clip.mov", 1, 160, 120);
  video["mediaType"] = "video";
  video["resources"] = JSON::array({{{"type", 2}, {"file", "clip.mov"}}});
  library_.Add(video);

  Outcome got = Run({"export-jpeg-stream"}, R"({"id":"clip","out":")" + Out("clip.jpg") +
                                                R"(","maxEdge":80})"
                                                "\n");

  ASSERT_EQ(got.status, kExitOK) << got.err;
  EXPECT_EQ(JSONLines(got.out), std::vector<JSON>{JSON({{"ok", true}, {"id", "clip"}})});
  // The 160x120 frame is halved to fit the requested edge of 80, so the limit applies to video
  // frames as it does to photos.
  EXPECT_EQ(SizeOf(Out("clip.jpg")), (JPEGSize{80, 60}));
}

TEST_F(BridgeTest, ExportJPEGTakesTheLastArgumentsAndItsOwnDefaultEdge) {
  library_.Add(ImageAsset("wide", library_.Photo("wide.jpg", 2400, 1200), 1, 2400, 1200));
  library_.Add(ImageAsset("small", library_.Photo("small.jpg", 60, 30), 2));
  struct Case {
    std::vector<std::string> args;
    JPEGSize want;
  };
  // Applied to the 2400x1200 picture. No --max-edge gives this command's default of 2048. " 300"
  // is not a decimal integer, so 2048 stands, and "3x" likewise leaves the earlier 300 in place. 0
  // and -5 do parse, and then fall back to 1024, not to 2048.
  const Case kCases[] = {
      {{}, {2048, 1024}},
      {{"--max-edge", "0"}, {1024, 512}},
      {{"--max-edge", "+300"}, {300, 150}},
      {{"--max-edge", "300", "--max-edge", "3x"}, {300, 150}},
      {{"--max-edge", " 300"}, {2048, 1024}},
      {{"--max-edge", "-5"}, {1024, 512}},
      {{"--id", "small", "--id", "wide", "--max-edge", "120"}, {120, 60}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    // --id is given twice, with --out between, and the last one must win: "small" is only 60x30,
    // so each expected size proves that "wide" was rendered.
    std::vector<std::string> args = {"export-jpeg", "--id", "small", "--out",
                                     Out("x.jpg"),  "--id", "wide"};
    args.insert(args.end(), c.args.begin(), c.args.end());

    Outcome got = Run(args);

    ASSERT_EQ(got.status, kExitOK) << got.err;
    EXPECT_EQ(got.out, "");
    EXPECT_EQ(SizeOf(Out("x.jpg")), c.want);
  }

  // An unknown asset gives status 5 here; status 4 belongs to export-original.
  Outcome missing = Run({"export-jpeg", "--id", "gone", "--out", Out("gone.jpg")});
  EXPECT_EQ(missing.status, kExitFailed);
  EXPECT_EQ(missing.err, "asset not found\n");
}

TEST_F(BridgeTest, ExportOriginalWritesTheChosenResource) {
  thumbnails::fixtures::WriteAll(library_.File("photo.heic"), "photo bytes");
  thumbnails::fixtures::WriteAll(library_.File("adjust.plist"), "adjustment bytes");
  thumbnails::fixtures::WriteAll(library_.File("empty.jpg"), "");
  // Replaces the resource list that ImageAsset set. unused.jpg is never written, so these exports
  // can succeed only by reading the listed resources.
  const auto with = [](std::string id, JSON resources) {
    JSON asset = ImageAsset(id, "unused.jpg", 1);
    asset["resources"] = std::move(resources);
    return asset;
  };
  // The type 1 resource must be chosen although type 7 comes first in the list. The next asset has
  // type 7 alone, and then that one is exported.
  library_.Add(with("edited", JSON::array({{{"type", 7}, {"file", "adjust.plist"}},
                                           {{"type", 1}, {"file", "photo.heic"}}})));
  library_.Add(with("adjustments-only", JSON::array({{{"type", 7}, {"file", "adjust.plist"}}})));
  library_.Add(with("bare", JSON::array()));
  library_.Add(with("lost", JSON::array({{{"type", 1}, {"file", "lost.heic"}}})));
  library_.Add(with("empty", JSON::array({{{"type", 1}, {"file", "empty.jpg"}}})));
  // Exported with no network option on the command line: export-original has to fetch cloud assets
  // on its own account.
  JSON cloud = with("cloud", JSON::array({{{"type", 1}, {"file", "photo.heic"}}}));
  cloud["cloudOnly"] = true;
  library_.Add(cloud);
  struct Case {
    std::string id;
    int status;
    std::string err;
    // nullopt means the file must be gone, while an empty string means it must exist and be empty.
    std::optional<std::string> content;  // the output file afterwards
  };
  const Case kCases[] = {
      {"edited", kExitOK, "", "photo bytes"},
      {"adjustments-only", kExitOK, "", "adjustment bytes"},
      {"cloud", kExitOK, "", "photo bytes"},
      {"gone", kExitMissing, "asset not found\n", "old content, longer than the new"},
      {"bare", kExitMissing, "no asset resource\n", "old content, longer than the new"},
      {"lost", kExitFailed, "open " + library_.File("lost.heic") + ": no such file or directory\n",
       std::nullopt},
      {"empty", kExitFailed, "empty output\n", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.id);
    // The old content is longer than any new one, so an output not truncated first would keep an
    // old tail after "photo bytes". It also shows when the output is touched: an unknown asset or
    // one without resources leaves it alone, a resource that cannot be opened removes it, and an
    // empty one leaves an empty file.
    thumbnails::fixtures::WriteAll(Out("original"), "old content, longer than the new");

    Outcome got = Run({"export-original", "--id", c.id, "--out", Out("original")});

    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.err, c.err);
    EXPECT_EQ(got.out, "");
    if (c.content) {
      EXPECT_EQ(thumbnails::fixtures::ReadAll(Out("original")), *c.content);
    } else {
      EXPECT_FALSE(Exists(Out("original")));
    }
    // Allows for the removed output of "lost", but for no temporary file left beside it.
    EXPECT_THAT(Entries(out_dir_), ::testing::AnyOf(IsEmpty(), ElementsAre("original")));
  }
}

TEST_F(BridgeTest, DeleteMovesAssetsToRecentlyDeleted) {
  library_.Add(ImageAsset("a", "a.jpg", 1));
  library_.Add(ImageAsset("b", "b.jpg", 2));
  JSON kept = ImageAsset("kept", "k.jpg", 3);
  kept["deletePolicy"] = "deny";
  library_.Add(kept);
  const auto ids = [](const std::vector<JSON>& lines) {
    std::vector<std::string> ids;
    for (const JSON& line : lines) ids.push_back(line["localIdentifier"]);
    return ids;
  };

  // Deleting only unknown ids succeeds and changes nothing, so repeating a deletion that already
  // went through is no error.
  Outcome nothing = Run({"delete", "--id", "gone", "--id", "also-gone"});
  // Has to be read before the next run, because that deletion creates the file.
  const bool touched = Exists(library_.File("recently-deleted.jsonl"));
  // Unknown ids among known ones are passed over. The ids are given as b then a, yet
  // recently-deleted.jsonl is expected to hold a then b, the library's order.
  Outcome deleted = Run({"delete", "--id", "b", "--id", "gone", "--id", "a"});
  Outcome denied = Run({"delete", "--id", "kept"});

  EXPECT_EQ(nothing.status, kExitOK) << nothing.err;
  EXPECT_FALSE(touched);
  EXPECT_EQ(deleted.status, kExitOK) << deleted.err;
  EXPECT_EQ(deleted.err, "");
  EXPECT_EQ(denied.status, kExitFailed);
  EXPECT_EQ(denied.err, "deletion denied\n");
  EXPECT_THAT(ids(library_.Lines("assets.jsonl")), ElementsAre("kept"));
  EXPECT_THAT(ids(library_.Lines("recently-deleted.jsonl")), ElementsAre("a", "b"));
}

TEST_F(BridgeTest, WaitsRunOutWithTheirOwnAnswers) {
  JSON slow = ImageAsset("slow", library_.Photo("slow.jpg", 80, 60), 1);
  // A minute of delay far outlasts the short waits, so the wait always ends before the picture is
  // ready.
  slow["renderDelayMs"] = 60'000;
  library_.Add(slow);
  // Uses the same picture without the delay. Coming last in the session, it shows that two
  // requests that ran out of time do not hold up the next one.
  library_.Add(ImageAsset("quick", "slow.jpg", 2));
  // Opening a FIFO for reading blocks until some process opens it for writing. None does, so the
  // original's bytes never arrive.
  ASSERT_EQ(::mkfifo(library_.File("never.mov").c_str(), 0644), 0);
  JSON stuck = ImageAsset("stuck", "never.mov", 3);
  stuck["deletePolicy"] = "silent";
  library_.Add(stuck);
  const auto request = [&](std::string id, std::string out, std::string extra = "") {
    return R"({"id":")" + id + R"(","out":")" + Out(out) + "\"" + extra + "}\n";
  };

  // The same delay gives two answers: without network, running out of time is reported as "not
  // local", and with network as "timeout".
  Outcome stream =
      Run({"export-jpeg-stream"},
          request("slow", "offline.jpg") + request("slow", "online.jpg", R"(,"network":true)") +
              request("quick", "quick.jpg"),
          ShortWaitsTool());
  Outcome single =
      Run({"export-jpeg", "--id", "slow", "--out", Out("single.jpg")}, {}, ShortWaitsTool());
  Outcome original =
      Run({"export-original", "--id", "stuck", "--out", Out("stuck.mov")}, {}, ShortWaitsTool());
  Outcome deletion = Run({"delete", "--id", "stuck"}, {}, ShortWaitsTool());

  ASSERT_EQ(stream.status, kExitOK) << stream.err;
  EXPECT_EQ(JSONLines(stream.out),
            (std::vector<JSON>{{{"ok", false}, {"id", "slow"}, {"error", "not local"}},
                               {{"ok", false}, {"id", "slow"}, {"error", "timeout"}},
                               {{"ok", true}, {"id", "quick"}}}));
  EXPECT_EQ(single.status, kExitFailed);
  EXPECT_EQ(single.err, "not local\n");
  EXPECT_EQ(original.status, kExitFailed);
  EXPECT_EQ(original.err, "timeout\n");
  // An unanswered deletion is not a deletion.
  EXPECT_EQ(deletion.status, kExitFailed);
  EXPECT_EQ(deletion.err, "timeout\n");
  // All three assets are still in the library, the one whose deletion went unanswered included.
  EXPECT_EQ(library_.Lines("assets.jsonl").size(), 3u);
  // Requests that ran out of time leave neither a partial picture nor a partial stuck.mov behind.
  EXPECT_THAT(Entries(out_dir_), ElementsAre("quick.jpg"));
}

}  // namespace
}  // namespace korvalin::photoskit
