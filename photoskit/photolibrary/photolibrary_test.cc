/*
 * Checks the photo library against real files in a temporary directory, from reading its access
 * state and asset lines to handing out images, copying resources and deleting assets. Most tests
 * write a library with the fixture helpers, call it, and compare the answer or the files left
 * behind. Image, copy and deletion requests answer through callbacks, so those tests block on a
 * condition variable with a long limit, and the state shared with a callback is guarded by a
 * mutex. Per-asset settings in the JSON, such as a delay, an error or a deletion policy, steer how
 * a request ends.
 */
#include "photoskit/photolibrary/photolibrary.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "photoskit/photolibrary/photolibrary_internal.h"
#include "photoskit/photolibrary/photolibrary_testing.h"
#include "testing/temp_dir.h"

namespace korvalin::photolibrary {
namespace {

using fixtures::ImageAsset;
using fixtures::JSON;
using fixtures::LibraryDir;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Upper limit for an answer that should come. The waits end as soon as their predicate holds, so a
// passing test does not spend this time.
constexpr auto kPatience = std::chrono::seconds(20);

// Keeps the order of the input, so ElementsAre on the result checks sorting as well as membership.
std::vector<std::string> IDs(const std::vector<Asset>& assets) {
  std::vector<std::string> ids;
  for (const Asset& asset : assets) ids.push_back(asset.local_identifier);
  return ids;
}

// The member order matters: the directory path comes from temp_ and the library's path from dir_.
// Destruction runs the other way, so the library is gone before the temporary directory object is.
class LibraryTest : public ::testing::Test {
 protected:
  korvalin::fixtures::ScopedTempDir temp_{"photolibrary"};
  LibraryDir dir_{temp_.File("Photos")};
  Library library_{dir_.Path()};
};

TEST_F(LibraryTest, AuthorizationStatusFromTheFile) {
  struct Case {
    const char* content;  // nullptr: no file
    AuthorizationStatus want;
  };
  // Surrounding white space is accepted, as " 4\n" shows, but the whole number has to match: "33"
  // is not read as 3. Values out of range and plain text count as not determined, the same as no
  // file.
  const Case kCases[] = {
      {nullptr, AuthorizationStatus::kNotDetermined}, {"0", AuthorizationStatus::kNotDetermined},
      {"1", AuthorizationStatus::kRestricted},        {"2", AuthorizationStatus::kDenied},
      {"3", AuthorizationStatus::kAuthorized},        {" 4\n", AuthorizationStatus::kLimited},
      {"5", AuthorizationStatus::kNotDetermined},     {"33", AuthorizationStatus::kNotDetermined},
      {"yes", AuthorizationStatus::kNotDetermined},
  };
  for (const Case& c : kCases) {
    // A null content cannot be streamed as a string, so the absent case gets a label of its own.
    SCOPED_TRACE(c.content ? c.content : "(absent)");
    ::unlink(dir_.File("authorization").c_str());
    // The file of the previous case has just been removed, so a null content really tests a
    // missing file.
    if (c.content) dir_.Authorize(c.content);

    EXPECT_EQ(library_.ReadWriteAuthorizationStatus(), c.want);
  }
}

TEST(DefaultDirectoryTest, EnvironmentDecides) {
  struct Case {
    const char* name;
    const char* library;
    const char* data_home;
    const char* home;
    std::string want;
  };
  // The order of precedence is KORVALIN_PHOTOS_LIBRARY, then XDG_DATA_HOME, then HOME. The library
  // variable is used as it is, while the other two get a suffix. The last case sets the library
  // variable to an empty string, which counts the same as unset.
  const Case kCases[] = {
      {"library named", "/lib/Photos", "/data", "/home/u", "/lib/Photos"},
      {"data home", nullptr, "/data", "/home/u", "/data/KorvalinPhotos"},
      {"relative data home ignored", nullptr, "data", "/home/u",
       "/home/u/.local/share/KorvalinPhotos"},
      {"home only", "", nullptr, "/home/u", "/home/u/.local/share/KorvalinPhotos"},
  };
  // Null unsets the variable, so a value from an earlier case or from the calling environment does
  // not leak in; the 1 makes setenv overwrite an existing value.
  const auto set = [](const char* name, const char* value) {
    value ? ::setenv(name, value, 1) : ::unsetenv(name);
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    set("KORVALIN_PHOTOS_LIBRARY", c.library);
    set("XDG_DATA_HOME", c.data_home);
    set("HOME", c.home);

    EXPECT_EQ(Library::DefaultDirectory(), c.want);
  }
}

TEST_F(LibraryTest, ParsesEveryField) {
  // Unknown keys such as "extra" must be tolerated, and the line breaks inside the raw string are
  // plain JSON white space to the parser.
  auto asset = internal::ParseAssetLine(
      R"({"localIdentifier":"A/L0/001","mediaType":"video","pixelWidth":1920,"pixelHeight":1080,
          "creationDate":1700000000.75,"modificationDate":null,"isFavorite":true,"duration":2.5,
          "hidden":true,"cloudOnly":true,"extra":{"kept":"ignored"},
          "resources":[{"type":2,"file":"media/v.mov"},{"type":6,"file":"/abs/full.mov"}],
          "renderDelayMs":30,"renderError":"boom","degradedFirst":true,"deletePolicy":"silent"})",
      1, dir_.Path());

  ASSERT_TRUE(asset.has_value()) << asset.error().Message();
  EXPECT_EQ(asset->local_identifier, "A/L0/001");
  EXPECT_EQ(asset->media_type, MediaType::kVideo);
  EXPECT_EQ(asset->pixel_width, 1920);
  EXPECT_EQ(asset->pixel_height, 1080);
  EXPECT_EQ(asset->creation_date, 1700000000.75);
  // An explicit null reads as no date, not as an error or as zero.
  EXPECT_EQ(asset->modification_date, std::nullopt);
  EXPECT_TRUE(asset->is_favorite);
  EXPECT_EQ(asset->duration, 2.5);
  EXPECT_TRUE(asset->hidden);
  EXPECT_TRUE(asset->cloud_only);
  ASSERT_EQ(asset->resources.size(), 2u);
  EXPECT_EQ(asset->resources[0].type, kResourceVideo);
  // A relative file is joined to the library directory, while the absolute one below is kept
  // unchanged.
  EXPECT_EQ(asset->resources[0].file, dir_.File("media/v.mov"));
  EXPECT_EQ(asset->resources[1].file, "/abs/full.mov");
  EXPECT_EQ(asset->render_delay_ms, 30);
  EXPECT_EQ(asset->render_error, "boom");
  EXPECT_TRUE(asset->degraded_first);
  EXPECT_EQ(asset->delete_policy, DeletePolicy::kSilent);

  // Only the identifier and a media type are given, to pin the defaults. A media type that is not
  // recognised becomes kUnknown and does not make the line invalid, unlike an unrecognised
  // deletePolicy, which is refused.
  auto minimal =
      internal::ParseAssetLine(R"({"localIdentifier":"x","mediaType":"panorama"})", 1, dir_.Path());
  ASSERT_TRUE(minimal.has_value()) << minimal.error().Message();
  EXPECT_EQ(minimal->media_type, MediaType::kUnknown);
  EXPECT_EQ(minimal->delete_policy, DeletePolicy::kAllow);
  EXPECT_TRUE(minimal->resources.empty());
}

TEST_F(LibraryTest, RefusesMalformedLines) {
  struct Case {
    const char* line;
    const char* why;
  };
  // The expected texts are exact, including the JSON type found and the field it was meant for.
  // Dates and durations have different magnitude limits, so 1e17 is refused as a duration for
  // being above 9.2e15, though it would be below the 9.2e18 limit of a date.
  const Case kCases[] = {
      {R"({"localIdentifier":"x")", "not valid JSON"},
      {R"(["x"])", "json: cannot unmarshal array into Go value of type photolibrary.Asset"},
      {"null", "not a JSON object"},
      {R"({"mediaType":"image"})", "no \"localIdentifier\""},
      {R"({"localIdentifier":7})",
       "json: cannot unmarshal number into Go struct field Asset.localIdentifier of type string"},
      {R"({"localIdentifier":"x","pixelWidth":1.5})",
       "json: cannot unmarshal number 1.5 into Go struct field Asset.pixelWidth of type int64"},
      {R"({"localIdentifier":"x","pixelHeight":"2"})",
       "json: cannot unmarshal string into Go struct field Asset.pixelHeight of type int64"},
      {R"({"localIdentifier":"x","creationDate":"2020"})",
       "json: cannot unmarshal string into Go struct field Asset.creationDate of type float64"},
      {R"({"localIdentifier":"x","modificationDate":1e300})",
       "json: cannot unmarshal number 1e+300 into Go struct field Asset.modificationDate of type "
       "float64 (magnitude below 9.2e+18)"},
      {R"({"localIdentifier":"x","duration":1e17})",
       "json: cannot unmarshal number 1e+17 into Go struct field Asset.duration of type float64 "
       "(magnitude below 9.2e+15)"},
      {R"({"localIdentifier":"x","hidden":"yes"})",
       "json: cannot unmarshal string into Go struct field Asset.hidden of type bool"},
      {R"({"localIdentifier":"x","resources":{}})",
       "json: cannot unmarshal object into Go struct field Asset.resources of type "
       "[]photolibrary.Resource"},
      {R"({"localIdentifier":"x","resources":[null]})", "a resource is not an object"},
      {R"({"localIdentifier":"x","resources":[{"type":0,"file":"a"}]})",
       "resource type 0 is not valid"},
      {R"({"localIdentifier":"x","resources":[{"type":1}]})", "resource without \"file\""},
      {R"({"localIdentifier":"x","resources":[{"type":"1","file":"a"}]})",
       "resource: json: cannot unmarshal string into Go struct field Resource.type of type int64"},
      {R"({"localIdentifier":"x","renderDelayMs":-1})", "\"renderDelayMs\" is negative"},
      {R"({"localIdentifier":"x","deletePolicy":"maybe"})",
       "\"deletePolicy\" \"maybe\" is not allow, deny or silent"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.line);

    // The number 3 is only there to turn up in the message; no file is read here.
    auto asset = internal::ParseAssetLine(c.line, 3, dir_.Path());

    ASSERT_FALSE(asset.has_value());
    // The error must be recognisable by kind, as its text holds only the place and the reason.
    EXPECT_TRUE(base::Is(asset.error(), ErrBadAssetLine));
    EXPECT_EQ(asset.error().Message(), dir_.File("assets.jsonl") + ":3: " + c.why);
  }
}

TEST_F(LibraryTest, FetchesInCreationOrderWithoutHidden) {
  // The directory exists but assets.jsonl does not yet, which has to give an empty list and not an
  // error.
  auto empty = library_.FetchAssets();
  ASSERT_TRUE(empty.has_value()) << empty.error().Message();
  EXPECT_TRUE(empty->empty());

  dir_.Add(ImageAsset("late", "a.jpg", 300));
  // A blank line gives no asset but still counts for line numbers, which the error at the end
  // relies on.
  dir_.AddLine("   ");
  dir_.Add(ImageAsset("early", "a.jpg", 100.9));
  dir_.Add(JSON{{"localIdentifier", "undated"}});
  JSON hidden = ImageAsset("hidden", "a.jpg", 50);
  hidden["hidden"] = true;
  dir_.Add(hidden);
  dir_.Add(ImageAsset("tie-first", "a.jpg", 200));
  dir_.Add(ImageAsset("tie-second", "a.jpg", 200));

  auto all = library_.FetchAssets();
  ASSERT_TRUE(all.has_value()) << all.error().Message();
  // Undated assets come first, and the two with date 200 keep their file order, so the sort has to
  // be stable.
  EXPECT_THAT(IDs(*all), ElementsAre("undated", "early", "tie-first", "tie-second", "late"));

  // Asking by identifier also returns hidden assets and leaves out unknown ones without an error.
  // The result is not in creation order: "late" has date 300 and "hidden" has 50.
  auto some = library_.FetchAssets(std::vector<std::string>{"late", "hidden", "gone"});
  ASSERT_TRUE(some.has_value()) << some.error().Message();
  EXPECT_THAT(IDs(*some), ElementsAre("late", "hidden"));

  // One bad line fails the whole fetch. It is the eighth line: seven were added before it, the
  // blank one included.
  dir_.AddLine("{oops");
  auto broken = library_.FetchAssets();
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().Message(), dir_.File("assets.jsonl") + ":8: not valid JSON");
}

// Collects what an image request delivers.
class Deliveries {
 public:
  // The handler keeps a pointer to this object, so the object must outlive the request it is
  // passed to.
  ImageHandler Handler() {
    return [this](std::optional<Image> image, const ImageInfo& info) {
      std::lock_guard lock(mu_);
      got_.push_back({std::move(image), info});
      arrived_.notify_all();
    };
  }

  struct Delivery {
    std::optional<Image> image;
    ImageInfo info;
  };

  // Returns a copy once at least `count` deliveries are in. On a time-out it returns what has
  // arrived so far, so callers must check the size before indexing.
  std::vector<Delivery> WaitFor(size_t count) {
    std::unique_lock lock(mu_);
    arrived_.wait_for(lock, kPatience, [&] { return got_.size() >= count; });
    return got_;
  }

 private:
  std::mutex mu_;
  std::condition_variable arrived_;
  std::vector<Delivery> got_;  // guarded by mu_
};

TEST_F(LibraryTest, ImageRequestsAnswerAsTheAssetSays) {
  dir_.Photo("p.jpg", 80, 60);
  // Each asset made here has p.jpg as its type 1 resource and full.jpg as type 5. Only p.jpg is
  // written to disk; full.jpg is checked as a path alone.
  const auto image = [&](std::string_view id) {
    JSON asset = ImageAsset(id, "p.jpg", 1);
    asset["resources"].push_back({{"type", 5}, {"file", "full.jpg"}});
    return asset;
  };
  struct Case {
    const char* name;
    JSON asset;
    bool network;
    size_t deliveries;
    // Runs after the number of deliveries has been asserted, so it may index up to `deliveries`.
    std::function<void(const std::vector<Deliveries::Delivery>&)> check;
  };
  JSON cloud = image("cloud");
  cloud["cloudOnly"] = true;
  JSON failing = image("failing");
  failing["renderError"] = "render broke";
  JSON degraded = image("degraded");
  degraded["degradedFirst"] = true;
  const Case kCases[] = {
      {"full-size photo first", image("plain"), false, 1,
       [&](const auto& got) {
         ASSERT_TRUE(got[0].image.has_value());
         // The type 5 resource wins although it comes second in the list.
         EXPECT_EQ(got[0].image->source, dir_.File("full.jpg"));
         EXPECT_EQ(got[0].image->max_edge, 100);
         EXPECT_FALSE(got[0].info.degraded);
       }},
      {"cloud only, no network", cloud, false, 1,
       [](const auto& got) {
         EXPECT_FALSE(got[0].image.has_value());
         EXPECT_TRUE(got[0].info.in_cloud);
       }},
      {"cloud only, network", cloud, true, 1,
       [](const auto& got) { EXPECT_TRUE(got[0].image.has_value()); }},
      {"render error", failing, false, 1,
       [](const auto& got) {
         EXPECT_FALSE(got[0].image.has_value());
         ASSERT_TRUE(got[0].info.error.has_value());
         EXPECT_EQ(got[0].info.error->Message(), "render broke");
       }},
      {"degraded first", degraded, false, 2,
       [](const auto& got) {
         ASSERT_TRUE(got[0].image.has_value() && got[1].image.has_value());
         EXPECT_TRUE(got[0].info.degraded);
         // For a requested edge of 100 the preliminary image has 25, a quarter; the final one has
         // the full 100.
         EXPECT_EQ(got[0].image->max_edge, 25);
         EXPECT_FALSE(got[1].info.degraded);
         EXPECT_EQ(got[1].image->max_edge, 100);
       }},
      {"no picture", JSON{{"localIdentifier", "sound"}, {"mediaType", "audio"}}, false, 1,
       [](const auto& got) {
         // An asset without a picture still gets one answer, with neither an error nor the cloud
         // flag to explain the missing image.
         EXPECT_FALSE(got[0].image.has_value());
         EXPECT_FALSE(got[0].info.error.has_value());
         EXPECT_FALSE(got[0].info.in_cloud);
       }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Going through the parser gives the asset the same defaults and resolved paths as one read
    // from a library.
    auto asset = internal::ParseAssetLine(c.asset.dump(), 1, dir_.Path());
    ASSERT_TRUE(asset.has_value()) << asset.error().Message();
    Deliveries deliveries;

    library_.RequestImage(*asset, 100, c.network, deliveries.Handler());

    const auto got = deliveries.WaitFor(c.deliveries);
    ASSERT_EQ(got.size(), c.deliveries);
    c.check(got);
  }
}

TEST_F(LibraryTest, CancellingAWaitingRequestAnswersCancelled) {
  JSON slow = ImageAsset("slow", "p.jpg", 1);
  // A delay of 60 seconds is three times kPatience, so an answer within the wait can only come
  // from the cancellation.
  slow["renderDelayMs"] = 60'000;
  auto asset = internal::ParseAssetLine(slow.dump(), 1, dir_.Path());
  ASSERT_TRUE(asset.has_value());
  Deliveries deliveries;

  const ImageRequestID id = library_.RequestImage(*asset, 100, false, deliveries.Handler());
  library_.CancelImageRequest(id);

  const auto got = deliveries.WaitFor(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].info.cancelled);
  EXPECT_FALSE(got[0].image.has_value());
  library_.CancelImageRequest(id);  // answered: nothing left to cancel
}

TEST_F(LibraryTest, WritesAResourceAsANewFile) {
  dir_.Photo("p.jpg", 32, 32);
  // Read before any copying, to compare the copies byte for byte.
  const std::string original = thumbnails::fixtures::ReadAll(dir_.File("p.jpg"));
  auto asset = internal::ParseAssetLine(ImageAsset("a", "p.jpg", 1).dump(), 1, dir_.Path());
  ASSERT_TRUE(asset.has_value());
  JSON cloud_json = ImageAsset("c", "p.jpg", 1);
  cloud_json["cloudOnly"] = true;
  auto cloud = internal::ParseAssetLine(cloud_json.dump(), 1, dir_.Path());
  ASSERT_TRUE(cloud.has_value());
  // This file is not created, so opening it has to fail.
  const Resource missing{.type = kResourcePhoto, .file = dir_.File("missing.jpg")};
  thumbnails::fixtures::WriteAll(temp_.File("taken.jpg"), "keep me");

  struct Case {
    const char* name;
    // A reference into the optionals above, which must stay alive as long as the table.
    const Asset& asset;
    Resource resource;
    std::string out;
    bool network;
    std::optional<std::string> error;
  };
  const Case kCases[] = {
      {"copied", *asset, asset->resources[0], temp_.File("out.jpg"), false, std::nullopt},
      {"target exists", *asset, asset->resources[0], temp_.File("taken.jpg"), false, "exists"},
      {"cloud only without network", *cloud, cloud->resources[0], temp_.File("c1.jpg"), false,
       "network access required"},
      {"cloud only with network", *cloud, cloud->resources[0], temp_.File("c2.jpg"), true,
       std::nullopt},
      {"missing resource file", *asset, missing, temp_.File("m.jpg"), true,
       "open " + missing.file + ": no such file or directory"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::mutex mu;
    std::condition_variable done;
    // The outer optional tells whether the callback ran, the inner one whether it reported an
    // error. A single optional could not tell success from no answer yet.
    std::optional<std::optional<base::Error>> result;

    library_.WriteResourceData(c.asset, c.resource, c.out, c.network,
                               [&](std::optional<base::Error> error) {
                                 std::lock_guard lock(mu);
                                 result = std::move(error);
                                 // Notifying with the lock held keeps the waiter from seeing the
                                 // result and destroying `done`, which is local to this iteration,
                                 // while it is still in use here.
                                 done.notify_all();
                               });

    std::unique_lock lock(mu);
    ASSERT_TRUE(done.wait_for(lock, kPatience, [&] { return result.has_value(); }));
    if (!c.error) {
      EXPECT_FALSE(result->has_value()) << (*result)->Message();
      EXPECT_EQ(thumbnails::fixtures::ReadAll(c.out), original);
    } else {
      ASSERT_TRUE(result->has_value());
      EXPECT_THAT((*result)->Message(), HasSubstr(*c.error));
    }
  }
  // The refused copy must leave the existing target as it was.
  EXPECT_EQ(thumbnails::fixtures::ReadAll(temp_.File("taken.jpg")), "keep me");
}

// Runs one deletion change and waits for its answer.
std::optional<base::Error> Delete(Library& library, const std::vector<std::string>& ids) {
  // Unknown identifiers are left out by the fetch, so the change covers only assets that exist.
  auto assets = library.FetchAssets(ids);
  EXPECT_TRUE(assets.has_value());
  std::mutex mu;
  std::condition_variable done;
  std::optional<std::optional<base::Error>> result;
  library.PerformDeletion(*assets, [&](bool success, std::optional<base::Error> error) {
    // The flag and the error must agree: success comes without an error, failure with one.
    EXPECT_EQ(success, !error.has_value());
    std::lock_guard lock(mu);
    result = std::move(error);
    done.notify_all();
  });
  std::unique_lock lock(mu);
  EXPECT_TRUE(done.wait_for(lock, kPatience, [&] { return result.has_value(); }));
  // A time-out turns into an error, so that a caller expecting nullopt fails instead of taking
  // silence for success.
  return result.value_or(base::Error::New("no answer"));
}

TEST_F(LibraryTest, DeletionMovesLinesToRecentlyDeleted) {
  // The extra key and the uneven spacing show that the stored text is moved, since writing the
  // parsed JSON out again would lose the spacing.
  dir_.AddLine(R"({"localIdentifier":"a", "custom": [1, 2]})");
  dir_.AddLine(R"({"localIdentifier":"b"})");
  dir_.AddLine(R"({"localIdentifier":"c","deletePolicy":"allow"})");
  dir_.AddLine(R"({"localIdentifier":"d","deletePolicy":"deny"})");

  // Two separate changes, so the second must append to recently-deleted.jsonl and not replace it:
  // the file ends up as a, c, b. The asset "b" names no policy and is deleted under the default,
  // allow.
  EXPECT_EQ(Delete(library_, {"a", "c"}), std::nullopt);
  EXPECT_EQ(Delete(library_, {"b"}), std::nullopt);
  auto denied = Delete(library_, {"d"});

  ASSERT_TRUE(denied.has_value());
  EXPECT_EQ(denied->Message(), "deletion denied");
  EXPECT_EQ(thumbnails::fixtures::ReadAll(dir_.File("assets.jsonl")),
            "{\"localIdentifier\":\"d\",\"deletePolicy\":\"deny\"}\n");
  // Lines move as they were written, in order, appended.
  EXPECT_EQ(thumbnails::fixtures::ReadAll(dir_.File("recently-deleted.jsonl")),
            "{\"localIdentifier\":\"a\", \"custom\": [1, 2]}\n"
            "{\"localIdentifier\":\"c\",\"deletePolicy\":\"allow\"}\n"
            "{\"localIdentifier\":\"b\"}\n");
}

TEST_F(LibraryTest, DeletionWaitsForTheLibraryLock) {
  dir_.Add(ImageAsset("a", "p.jpg", 1));
  // The lock is taken on the directory itself. An flock belongs to the open file description, so
  // this descriptor also blocks a lock taken through another open in the same process.
  const int fd = ::open(dir_.Path().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  // Fetching works while the lock is held; only the deletion has to wait for it.
  auto assets = library_.FetchAssets();
  ASSERT_TRUE(assets.has_value());
  std::mutex mu;
  std::condition_variable done;
  bool answered = false;

  library_.PerformDeletion(*assets, [&](bool, std::optional<base::Error>) {
    std::lock_guard lock(mu);
    answered = true;
    done.notify_all();
  });

  std::unique_lock lock(mu);
  // Waiting releases `mu`, so a callback that came too early could set `answered` and would be
  // noticed.
  EXPECT_FALSE(done.wait_for(lock, std::chrono::milliseconds(200), [&] { return answered; }));
  EXPECT_EQ(dir_.Lines("assets.jsonl").size(), 1u);
  ::close(fd);
  // Closing the descriptor drops the lock, and the pending deletion then goes through without
  // being asked for again.
  EXPECT_TRUE(done.wait_for(lock, kPatience, [&] { return answered; }));
  EXPECT_TRUE(dir_.Lines("assets.jsonl").empty());
}

}  // namespace
}  // namespace korvalin::photolibrary
