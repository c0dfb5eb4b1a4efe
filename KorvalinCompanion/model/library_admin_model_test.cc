// The library model: its offline fallback from the daemon's libraries file,
// its flows against a scripted daemon (for the failures a real one does not
// produce on demand) and against the built daemon on loopback, and the rule
// that assigning an equal value notifies nobody.

#include "KorvalinCompanion/model/library_admin_model.h"

#include <gtest/gtest.h>

#include <QCoroTask>
#include <QCoroTimer>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "KorvalinCompanion/model/admin_test_daemon.h"

namespace korvalin::companion::model {
namespace {

// Runs during static initialisation, so the environment is registered before main can start the
// tests. GoogleTest takes ownership of it and deletes it; the pointer is kept just to give the
// call a declaration to sit in.
const auto* const kQtEnvironment = ::testing::AddGlobalTestEnvironment(new testing::QtEnvironment);

}  // namespace
}  // namespace korvalin::companion::model

// Connections that the session abandons are torn down on Qt's network
// thread; what Qt and OpenSSL allocate for them may outlive the process's
// last owner.
extern "C" __attribute__((used)) const char* __lsan_default_suppressions() {
  // Each entry is matched against the frames of an allocation's stack, so a leak stays reported
  // unless one of these libraries is on it. The function has to stay outside the unnamed
  // namespace: there it would get internal linkage and the sanitizer's runtime could not find it.
  return "leak:libcrypto.so\nleak:libssl.so\nleak:libQt6Network.so\nleak:libQt6Core.so\n";
}

namespace korvalin::companion::model {
namespace {

using namespace std::chrono_literals;
using core::AdminLibrary;

// The scripted daemon reads just the path of a request, so this number has no effect on its
// answers.
constexpr int64_t kPort = 8765;
// Expected wherever a save or a system photos call fails without a code that has its own text,
// including when no token could be read and nothing was sent.
const std::string kStartServiceText = "没有保存成功：请先点左下角「启动服务」，再保存";

// Blocks the test body, which is no coroutine, while a nested event loop runs. Timers, held
// answers and the model's signals are therefore served during the call, and the task has finished
// when it returns.
template <typename T>
T Wait(QCoro::Task<T>&& task) {
  return QCoro::waitFor(std::move(task));
}
inline void Wait(QCoro::Task<void>&& task) { QCoro::waitFor(std::move(task)); }

// Fields other than the id and the name keep their defaults, so two calls with the same arguments
// compare equal. The equality checks on whole lists rely on that.
AdminLibrary Library(const std::string& id, const std::string& name = "图库") {
  AdminLibrary library;
  library.id = id;
  library.name = name;
  return library;
}

// Serves both as the daemon's list answer and as the content of libraries.json, which share this
// shape. ListJSON({"a"}) gives one user with id "a" and name "图库 a". Starting from an explicit
// array keeps an empty list as [] instead of null.
std::string ListJSON(const std::vector<std::string>& ids) {
  nlohmann::json users = nlohmann::json::array();
  for (const std::string& id : ids) users.push_back({{"id", id}, {"name", "图库 " + id}});
  return nlohmann::json{{"users", users}}.dump();
}

// An overview complete enough to decode, giving the device id "dev". ReloadFailures sets it
// against an answer that has just a deviceID and is rejected.
constexpr std::string_view kOverviewJSON =
    R"({"deviceID":"dev","version":"1","phoneListen":":8765","adminListen":":8765","tls":true,)"
    R"("inboxEnabled":false,"storageKnown":false,"faceAvailable":false})";

// Counts each of the model's notified.
class SignalCounter {
 public:
  // The connected lambdas hold the address of this counter, so it must not be copied or moved.
  // Tests create it after their initial setup, so that setup is not counted.
  explicit SignalCounter(LibraryAdminModel& model) {
    Watch(model, &LibraryAdminModel::librariesChanged, "libraries");
    Watch(model, &LibraryAdminModel::selectedIDChanged, "selectedID");
    Watch(model, &LibraryAdminModel::overviewChanged, "overview");
    Watch(model, &LibraryAdminModel::qrByIDChanged, "qrByID");
    Watch(model, &LibraryAdminModel::qrLoadingChanged, "qrLoading");
    Watch(model, &LibraryAdminModel::messageChanged, "message");
    Watch(model, &LibraryAdminModel::clientChanged, "client");
  }

  // The notified so far, as "name×count" in name order; "" for none.
  std::string Take() {
    // Reading also resets, so each call reports what happened since the previous one. One client
    // signal and two QR signals give "client×1 qrByID×2", and an immediate second call gives "".
    std::string out;
    for (auto& [name, count] : counts_) {
      if (count == 0) continue;
      if (!out.empty()) out += " ";
      out += name + "×" + std::to_string(count);
      count = 0;
    }
    return out;
  }

 private:
  // The model is the context object, so the connection lasts as long as the model and not the
  // counter; no signal may fire once the counter is gone. Both live on one thread, so the slot
  // runs inside the emit and the count is right as soon as a setter returns.
  template <typename Signal>
  void Watch(LibraryAdminModel& model, Signal signal, const std::string& name) {
    counts_[name] = 0;
    QObject::connect(&model, signal, &model, [this, name] { ++counts_[name]; });
  }

  // The sorted map fixes the order of names in Take, which the expected strings spell out.
  std::map<std::string, int> counts_;
};

// A scripted daemon behind the model's fetch: an answer per path (status
// and body; status -1 is a refused connection), every request recorded, and
// answers held back while `hold` is set.
struct ScriptedDaemon {
  // Keyed by path alone, without the verb. The lookup happens after any hold, so an answer may
  // still be changed while a request waits.
  std::map<std::string, std::pair<int, std::string>> answers;
  // With an empty body the entry still ends in the space after the path.
  std::vector<std::string> requests;  // "POST /path {body}"
  // Polled every millisecond through a timer, so clearing it takes effect once the event loop runs
  // again.
  bool hold = false;

  // The returned function shares ownership of the daemon, so the script outlives the fixture's own
  // pointer if a client copy still holds it. The captured pointer belongs to the closure and not
  // to the coroutine's frame, so the closure has to stay alive until each call it started has
  // finished.
  AdminFetch Fetch(std::shared_ptr<ScriptedDaemon> self) {
    return [self](QNetworkRequest request, QByteArray verb,
                  QByteArray body) -> QCoro::Task<base::Result<LoopbackAnswer>> {
      const std::string path = request.url().path().toStdString();
      // Recorded before the hold loop, so a test can inspect a request that has not been answered
      // yet.
      self->requests.push_back(verb.toStdString() + " " + path + " " + body.toStdString());
      while (self->hold) co_await QCoro::sleepFor(1ms);
      auto it = self->answers.find(path);
      // A path without a script gets a plain 404 whose body is no JSON and carries no error code.
      if (it == self->answers.end())
        co_return LoopbackAnswer{.status = 404, .headers = {}, .body = "404\n"};
      // A negative status becomes a failed fetch with no HTTP answer at all, unlike a 500, which
      // still arrives as an answer.
      if (it->second.first < 0) co_return base::Fail("connection refused");
      co_return LoopbackAnswer{.status = it->second.first,
                               .headers = {},
                               .body = QByteArray::fromStdString(it->second.second)};
    };
  }
};

class LibraryAdminModelTest : public ::testing::Test {
 protected:
  // Every test gets a fresh daemon and model. This assignment emits clientChanged before a test
  // can attach its counter, so it never shows up in the counts.
  void SetUp() override {
    model_.setClient(LibraryAdminClient{.use_tls = true, .fetch = daemon_->Fetch(daemon_)});
  }

  // A data directory with the shell token (and no libraries file).
  std::string WithToken() {
    // This file decides whether the flows talk to the daemon. Tests that pass the directory
    // without calling this, or pass a path that does not exist, take the route without a token.
    testing::WriteTextFile(dir_.File("admin-shell"), "tok\n");
    return dir_.Path();
  }
  void WriteLibrariesFile(const std::string& json) {
    testing::WriteTextFile(dir_.File("libraries.json"), json);
  }

  korvalin::fixtures::ScopedTempDir dir_{"model_data"};
  std::shared_ptr<ScriptedDaemon> daemon_ = std::make_shared<ScriptedDaemon>();
  LibraryAdminModel model_;
};

// Pins which operations compare before they notify and which notify regardless, since views bound
// to the signals depend on both.
TEST_F(LibraryAdminModelTest, EqualAssignmentsNotifyNobody) {
  SignalCounter notified(model_);
  core::AdminOverview overview;
  overview.device_id = "dev";
  const std::map<std::string, core::AdminQR> codes = {{"a", {"png", "payload"}}};

  // Each assignment twice: the first notifies, the equal second does not.
  for (int round = 0; round < 2; ++round) {
    model_.setLibraries({Library("a"), Library("b")});
    model_.setSelectedID("b");
    model_.setOverview(overview);
    model_.setQrByID(codes);
    model_.setQrLoading({"a"});
    model_.setMessage("暂时读不到图库");
    // The single selectedID signal comes from setSelectedID("b"); setLibraries replaces the list
    // without touching the selection.
    EXPECT_EQ(
        notified.Take(),
        round == 0 ? "libraries×1 message×1 overview×1 qrByID×1 qrLoading×1 selectedID×1" : "")
        << "round " << round;
  }
  // Equal records are equal field by field, however they were made.
  core::AdminOverview copy;
  // Joined from two pieces, so the comparison has to go by content and cannot succeed through
  // shared storage.
  copy.device_id = std::string("de") + "v";
  model_.setOverview(copy);
  // The same list again with "b" still in it: both the list and the selection are assigned equal
  // values, so neither signal fires.
  model_.applyLibraries({Library("a"), Library("b")}, /*offline=*/false);
  EXPECT_EQ(notified.Take(), "");

  // Changes in place, and the client, always notify.
  model_.setQR("a", {"png", "payload"});
  // Removing an id that has no code still emits. With the equal setQR before it, that makes the
  // two qrByID signals expected below.
  model_.removeQR("zzz");
  model_.setClient(model_.client());
  EXPECT_EQ(notified.Take(), "client×1 qrByID×2");

  // Absent is a value too.
  model_.setMessage(std::nullopt);
  model_.setMessage(std::nullopt);
  model_.setOverview(std::nullopt);
  model_.setOverview(std::nullopt);
  // Each field went from a value to none once, and the repeated nullopt found none already there,
  // hence one signal each.
  EXPECT_EQ(notified.Take(), "message×1 overview×1");
}

// Walks the selection through a first list, a list that still holds the selected id, one that has
// lost it, and an empty one.
TEST_F(LibraryAdminModelTest, ApplyLibrariesKeepsOrMovesTheSelection) {
  model_.applyLibraries({Library("a"), Library("b"), Library("c")}, false);
  EXPECT_EQ(model_.selectedID(), "a");
  model_.setSelectedID("c");
  model_.applyLibraries({Library("c"), Library("d")}, false);
  EXPECT_EQ(model_.selectedID(), "c");
  EXPECT_EQ(model_.selectedLibrary()->id, "c");
  model_.applyLibraries({Library("d"), Library("e")}, false);
  EXPECT_EQ(model_.selectedID(), "d") << "the selected library disappeared";
  // The setter takes an id without checking it against the list; the fallback to the first library
  // happens on reading, in selectedLibrary.
  model_.setSelectedID("nowhere");
  EXPECT_EQ(model_.selectedLibrary()->id, "d") << "an unknown selection shows the first";
  model_.applyLibraries({}, false);
  EXPECT_EQ(model_.selectedID(), std::nullopt);
  EXPECT_EQ(model_.selectedLibrary(), std::nullopt);

  // Offline, everything that only the daemon's answers give is cleared.
  model_.setOverview(core::AdminOverview{});
  model_.setQR("a", {"p", "q"});
  model_.setQrLoading({"a"});
  model_.setMessage("x");
  // The id is put in qrLoading directly, with no request behind it, so an empty set afterwards can
  // be due to this call alone.
  model_.applyLibraries({Library("a")}, /*offline=*/true);
  EXPECT_EQ(model_.overview(), std::nullopt);
  EXPECT_TRUE(model_.qrByID().empty());
  EXPECT_TRUE(model_.qrLoading().empty());
  EXPECT_EQ(model_.message(), std::nullopt);
}

// WithToken is not called here, so each reload has to go to the file. The rows differ in what the
// file holds.
TEST_F(LibraryAdminModelTest, WithoutAShellTokenTheLibrariesFileIsListedOffline) {
  struct Case {
    const char* name;
    std::optional<std::string> file;
    std::vector<std::string> want_ids;
  };
  // In the row without a name, lib_a is valid by itself but is dropped too: one bad entry rejects
  // the whole file instead of shortening the list.
  const Case cases[] = {
      {"two libraries", ListJSON({"lib_a", "lib_b"}), {"lib_a", "lib_b"}},
      {"no file", std::nullopt, {}},
      {"one library without a name", R"({"users":[{"id":"lib_a","name":"A"},{"id":"lib_b"}]})", {}},
      {"not JSON", "{", {}},
      {"organise state is dropped",
       R"({"users":[{"id":"lib_a","name":"A","organize":[{"path":"/p","state":"done"}]}]})",
       {"lib_a"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The file of the previous row must go first, or "no file" would read the two libraries
    // written before it. Removing a file that does not exist is no error.
    std::filesystem::remove(dir_.File("libraries.json"));
    if (c.file) WriteLibrariesFile(*c.file);
    // The model is shared by all rows, so the daemon's leftovers are planted anew each time;
    // otherwise the checks that they are cleared would pass on fields that were empty already.
    model_.setOverview(core::AdminOverview{});
    model_.setQR("lib_a", {"p", "q"});
    model_.setMessage("old");

    Wait(model_.reload(kPort, true, dir_.Path()));

    std::vector<std::string> ids;
    for (const AdminLibrary& l : model_.libraries()) {
      ids.push_back(l.id);
      EXPECT_FALSE(l.organize.has_value());
    }
    EXPECT_EQ(ids, c.want_ids);
    EXPECT_EQ(model_.selectedID(),
              c.want_ids.empty() ? std::nullopt : std::optional<std::string>(c.want_ids[0]));
    EXPECT_EQ(model_.overview(), std::nullopt);
    EXPECT_TRUE(model_.qrByID().empty());
    EXPECT_EQ(model_.message(), std::nullopt);
  }
  EXPECT_TRUE(daemon_->requests.empty()) << "nothing is asked without a token";
}

// The steps build on each other: the fallback to disk needs a model with no libraries yet, and the
// later ones need the list loaded before them.
TEST_F(LibraryAdminModelTest, ReloadFailures) {
  const std::string data = WithToken();
  WriteLibrariesFile(ListJSON({"lib_disk"}));

  // None loaded: the file stands in, and the failure is said.
  daemon_->answers["/admin/api/libraries"] = {-1, ""};
  Wait(model_.reload(kPort, true, data));
  ASSERT_EQ(model_.libraries().size(), 1u);
  EXPECT_EQ(model_.libraries()[0].id, "lib_disk");
  // An offline list clears the message, so the failure text has to be set after that list has been
  // applied.
  EXPECT_EQ(model_.message(), "暂时读不到图库");

  // Three loaded: they stay.
  daemon_->answers["/admin/api/libraries"] = {200, ListJSON({"a", "b", "c"})};
  daemon_->answers["/admin/api/overview"] = {200, std::string(kOverviewJSON)};
  Wait(model_.reload(kPort, true, data));
  EXPECT_EQ(model_.libraries().size(), 3u);
  EXPECT_EQ(model_.message(), std::nullopt);
  ASSERT_TRUE(model_.overview().has_value());
  EXPECT_EQ(model_.overview()->device_id, "dev");
  // An HTTP error counts as a failed reload just as the refused connection did, but now libraries
  // are loaded, so the file with lib_disk is not consulted.
  daemon_->answers["/admin/api/libraries"] = {500, R"({"error":"unavailable"})"};
  Wait(model_.reload(kPort, true, data));
  EXPECT_EQ(model_.libraries().size(), 3u);
  EXPECT_EQ(model_.message(), "暂时读不到图库");
  EXPECT_TRUE(model_.overview().has_value());

  // The list answers but the overview does not decode: the list and the
  // message move on, the old overview stays.
  model_.setSelectedID("b");
  // The selected "b" is missing from this list, so the selection is expected to move to "c", its
  // first entry.
  daemon_->answers["/admin/api/libraries"] = {200, ListJSON({"c", "d"})};
  daemon_->answers["/admin/api/overview"] = {200, R"({"deviceID":"other"})"};
  Wait(model_.reload(kPort, true, data));
  EXPECT_EQ(model_.libraries().size(), 2u);
  EXPECT_EQ(model_.selectedID(), "c");
  EXPECT_EQ(model_.message(), std::nullopt);
  EXPECT_EQ(model_.overview()->device_id, "dev");
}

// Covers both outcomes of a save: what it does to the list and the message, and which code it
// hands back.
TEST_F(LibraryAdminModelTest, SaveResults) {
  const std::string data = WithToken();
  model_.applyLibraries({Library("lib_a", "旧名")}, false);
  SignalCounter notified(model_);

  // Saved: the listed element is replaced, the message cleared.
  daemon_->answers["/admin/api/libraries/save"] = {200, R"({"id":"lib_a","name":"新名"})"};
  model_.setMessage("old");
  // Drops the signal caused by planting "old", so the next count holds what the save did.
  notified.Take();
  EXPECT_EQ(Wait(model_.save(Library("lib_a", "新名"), kPort, true, data, true)), std::nullopt);
  EXPECT_EQ(model_.libraries()[0].name, "新名");
  EXPECT_EQ(notified.Take(), "libraries×1 message×1");

  // A library no longer listed: success, nothing replaced.
  daemon_->answers["/admin/api/libraries/save"] = {200, R"({"id":"lib_gone","name":"x"})"};
  EXPECT_EQ(Wait(model_.save(Library("lib_gone"), kPort, true, data, true)), std::nullopt);
  EXPECT_EQ(model_.libraries(), std::vector<AdminLibrary>{Library("lib_a", "新名")});
  // The message was cleared by the save before, so clearing it again is an equal assignment and
  // stays silent.
  EXPECT_EQ(notified.Take(), "");

  struct Case {
    const char* name;
    std::pair<int, std::string> answer;
    bool updates_message;
    std::string want_code;
    std::optional<std::string> want_message;  // nullopt: unchanged
  };
  // A code is passed through when it is one that a save can meet, such as dir_outside. An unlisted
  // code, an empty body, a refused connection and a 200 that is no library all collapse into
  // "unavailable".
  const Case cases[] = {
      {"refused, message updated",
       {400, R"({"error":"dir_outside"})"},
       true,
       "dir_outside",
       "这个目录不在服务允许访问的范围内"},
      {"refused, message left to the caller",
       {400, R"({"error":"dir_outside"})"},
       false,
       "dir_outside",
       std::nullopt},
      {"refused without a code", {500, ""}, true, "unavailable", kStartServiceText},
      {"no_lan is no code of a save",
       {409, R"({"error":"no_lan"})"},
       true,
       "unavailable",
       kStartServiceText},
      {"transport failure", {-1, ""}, true, "unavailable", kStartServiceText},
      {"an answer that is no library",
       {200, R"({"ok":true})"},
       true,
       "unavailable",
       kStartServiceText},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A known text in place beforehand lets a message left alone be told from one that was set or
    // cleared.
    model_.setMessage("before");
    daemon_->answers["/admin/api/libraries/save"] = c.answer;
    EXPECT_EQ(Wait(model_.save(Library("lib_a"), kPort, true, data, c.updates_message)),
              c.want_code);
    EXPECT_EQ(model_.message(), c.want_message.value_or("before"));
    // The library sent is named "图库", so finding the earlier name shows that a failed save leaves
    // the listed element as it was.
    EXPECT_EQ(model_.libraries()[0].name, "新名");
  }

  // Without a token nothing is sent.
  const size_t sent = daemon_->requests.size();
  EXPECT_EQ(Wait(model_.save(Library("lib_a"), kPort, true, dir_.File("nowhere"), true)),
            "unavailable");
  EXPECT_EQ(model_.message(), kStartServiceText);
  EXPECT_EQ(daemon_->requests.size(), sent);
}

// Holds the answers back so that three calls overlap, then releases them and checks what each one
// left behind.
TEST_F(LibraryAdminModelTest, PairCodeRequestsOnePerLibraryAtATime) {
  const std::string data = WithToken();
  daemon_->answers["/admin/api/libraries/pair-code"] = {200, R"({"png":"UE5H","payload":"p1"})"};
  daemon_->hold = true;

  // A QCoro task starts at once and runs to its first suspension, so the request is recorded and
  // the id marked as loading before the call returns.
  auto first = model_.requestPairCode("lib_a", "192.168.1.2", kPort, true, false, data);
  auto second = model_.requestPairCode("lib_a", "192.168.1.2", kPort, true, true, data);
  auto other = model_.requestPairCode("lib_b", "", kPort, true, false, data);
  // Three calls, two requests. The second call asked for a rotation, but it is dropped and not
  // queued: the request sent for lib_a still says rotate false.
  EXPECT_EQ(daemon_->requests.size(), 2u) << "the second call for lib_a sends nothing";
  EXPECT_EQ(model_.qrLoading(), (std::set<std::string>{"lib_a", "lib_b"}));
  ASSERT_FALSE(daemon_->requests.empty());
  // Refers to an element of the vector, so it is valid while no further request is recorded.
  const std::string& sent = daemon_->requests[0];
  EXPECT_TRUE(sent.starts_with("POST /admin/api/libraries/pair-code ")) << sent;
  // Cutting at the first brace removes the verb and the path. Comparing parsed values keeps the
  // order of the keys out of the check.
  EXPECT_EQ(nlohmann::json::parse(sent.substr(sent.find('{'))),
            (nlohmann::json{{"id", "lib_a"}, {"host", "192.168.1.2"}, {"rotate", false}}));

  // Has to come before the waits: while it is set the fetch loop never ends, and the first Wait
  // would block forever.
  daemon_->hold = false;
  Wait(std::move(first));
  Wait(std::move(second));
  Wait(std::move(other));
  EXPECT_TRUE(model_.qrLoading().empty());
  // The picture is kept as the text that the daemon sent, not decoded.
  EXPECT_EQ(model_.qrByID().at("lib_a"), (core::AdminQR{"UE5H", "p1"}));
  EXPECT_EQ(model_.qrByID().size(), 2u);
  EXPECT_EQ(model_.message(), std::nullopt);
}

TEST_F(LibraryAdminModelTest, PairCodeFailuresKeepTheOldCode) {
  const std::string data = WithToken();
  model_.setQR("lib_a", {"old", "old-payload"});
  struct Case {
    const char* name;
    std::pair<int, std::string> answer;
    std::string want_message;
  };
  // The first three rows answer 200, yet a code without both a picture and a payload counts as a
  // failure. Just no_lan has a text of its own.
  const Case cases[] = {
      {"an empty picture", {200, R"({"png":"","payload":"p"})"}, "二维码没有生成"},
      {"an empty payload", {200, R"({"png":"UE5H","payload":""})"}, "二维码没有生成"},
      {"no payload at all", {200, R"({"png":"UE5H"})"}, "二维码没有生成"},
      {"no LAN address", {409, R"({"error":"no_lan"})"}, "这台电脑没有可用的局域网地址"},
      {"an unknown library", {404, R"({"error":"not_found"})"}, "二维码没有生成"},
      {"no daemon", {-1, ""}, "二维码没有生成"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    daemon_->answers["/admin/api/libraries/pair-code"] = c.answer;
    Wait(model_.requestPairCode("lib_a", "", kPort, true, true, data));
    EXPECT_EQ(model_.message(), c.want_message);
    EXPECT_EQ(model_.qrByID().at("lib_a"), (core::AdminQR{"old", "old-payload"}));
    // The id must leave the set on failure as well; if it stayed, the next row's request for lib_a
    // would be taken for a duplicate and never sent.
    EXPECT_TRUE(model_.qrLoading().empty());
  }

  // Without a token: nothing sent, nothing changed.
  const size_t sent = daemon_->requests.size();
  // With the last row's text still in place, setting that same text again would emit nothing.
  // Starting from none makes any such assignment visible to the counter.
  model_.setMessage(std::nullopt);
  SignalCounter notified(model_);
  Wait(model_.requestPairCode("lib_a", "", kPort, true, true, dir_.File("nowhere")));
  EXPECT_EQ(daemon_->requests.size(), sent);
  EXPECT_EQ(notified.Take(), "");
}

TEST_F(LibraryAdminModelTest, SystemPhotosTexts) {
  const std::string data = WithToken();
  struct Case {
    std::pair<int, std::string> answer;
    std::optional<std::string> want;
  };
  // The status and the code are read together: 404 with not_found means that the library is not
  // saved, while 404 without a code means that the service lacks the feature, like 503. The 202
  // succeeds with an empty body.
  const Case cases[] = {
      {{202, ""}, std::nullopt},
      {{404, R"({"error":"not_found"})"}, "没有保存这个图库"},
      {{409, R"({"error":"busy"})"}, "正在整理系统照片，请稍候"},
      {{409, R"({"error":"system_photos_off"})"}, "请先接入系统照片"},
      {{503, R"({"error":"unavailable"})"},
       "这台服务还不支持系统照片整理（需 Mac 版并带 photoskit 桥）"},
      {{404, ""}, "这台服务还不支持系统照片整理（需 Mac 版并带 photoskit 桥）"},
      {{400, R"({"error":"bad_request"})"}, kStartServiceText},
      {{409, R"({"error":"no_lan"})"}, kStartServiceText},
      {{-1, ""}, kStartServiceText},
  };
  model_.setMessage("untouched");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer.second);
    daemon_->answers["/admin/api/system-photos/sync"] = c.answer;
    EXPECT_EQ(Wait(model_.syncSystemPhotos("lib_a", kPort, true, data)), c.want);
  }
  EXPECT_EQ(Wait(model_.syncSystemPhotos("lib_a", kPort, true, dir_.File("nowhere"))),
            kStartServiceText);
  // Looks through all recorded requests for one exact entry, which also pins the body to the id
  // and nothing else.
  EXPECT_NE(std::find(daemon_->requests.begin(), daemon_->requests.end(),
                      R"(POST /admin/api/system-photos/sync {"id":"lib_a"})"),
            daemon_->requests.end());

  daemon_->answers["/admin/api/system-photos/cancel"] = {200, ""};
  EXPECT_EQ(Wait(model_.cancelSystemPhotos(kPort, true, data)), std::nullopt);
  // Cancelling names no library and sends an empty JSON object.
  EXPECT_EQ(daemon_->requests.back(), "POST /admin/api/system-photos/cancel {}");
  daemon_->answers["/admin/api/system-photos/cancel"] = {401, R"({"error":"unauthorized"})"};
  EXPECT_EQ(Wait(model_.cancelSystemPhotos(kPort, true, data)), kStartServiceText);
  EXPECT_EQ(Wait(model_.cancelSystemPhotos(kPort, true, dir_.File("nowhere"))), kStartServiceText);
  // Still the text planted before the first row: these two flows return their texts and leave the
  // message to the caller.
  EXPECT_EQ(model_.message(), "untouched");
}

// Uses no fixture, because the fixture's model is wired to the scripted fetch. The steps run in
// order on one daemon, each relying on the state left by the one before.
TEST(LibraryAdminModelDaemonTest, FlowsAgainstTheRealDaemon) {
  testing::AdminDaemon daemon;
  ASSERT_TRUE(daemon.WaitReady());
  const std::string token = daemon.Shell().value_or("");
  LibraryAdminClient client;
  // Waited for one at a time, so the daemon creates them in this order; the checks on
  // libraries()[0] and libraries()[1] depend on it.
  auto a = QCoro::waitFor(client.createLibrary("客厅", daemon.Port(), token));
  auto b = QCoro::waitFor(client.createLibrary("书房", daemon.Port(), token));
  ASSERT_TRUE(a.has_value() && b.has_value());

  LibraryAdminModel model;
  SignalCounter notified(model);
  Wait(model.reload(daemon.Port(), true, daemon.DataDir()));
  ASSERT_EQ(model.libraries().size(), 2u);
  EXPECT_EQ(model.libraries()[0].id, a->id);
  EXPECT_EQ(model.selectedID(), a->id);
  EXPECT_TRUE(model.overview().has_value());
  EXPECT_EQ(model.message(), std::nullopt);
  // The message was none before and after, so it does not appear.
  EXPECT_EQ(notified.Take(), "libraries×1 overview×1 selectedID×1");

  // The same answers again change nothing that was listed.
  Wait(model.reload(daemon.Port(), true, daemon.DataDir()));
  // Just the list and the selection have to stay silent; an overview signal is let through here.
  const std::string again = notified.Take();
  EXPECT_EQ(again.find("libraries"), std::string::npos) << again;
  EXPECT_EQ(again.find("selectedID"), std::string::npos) << again;

  // A copy keeps the id, which is how the save finds the element to replace.
  AdminLibrary renamed = *b;
  renamed.name = "书房 2";
  renamed.directories = std::vector<core::AdminLibraryDir>{{std::nullopt, daemon.Photos()}};
  EXPECT_EQ(Wait(model.save(renamed, daemon.Port(), true, daemon.DataDir(), true)), std::nullopt);
  EXPECT_EQ(model.libraries()[1].name, "书房 2");
  // The photos directory alone was accepted a moment ago, so the added root directory is what gets
  // the whole save refused.
  renamed.directories->push_back({std::nullopt, "/"});
  EXPECT_EQ(Wait(model.save(renamed, daemon.Port(), true, daemon.DataDir(), true)), "dir_outside");
  EXPECT_EQ(model.message(), "这个目录不在服务允许访问的范围内");

  Wait(model.requestPairCode(a->id, "192.168.3.4", daemon.Port(), true, false, daemon.DataDir()));
  ASSERT_EQ(model.qrByID().count(a->id), 1u) << model.message().value_or("");
  // The host given by the caller ends up inside the payload.
  EXPECT_NE(model.qrByID().at(a->id).payload.find("192.168.3.4"), std::string::npos);
  EXPECT_EQ(model.message(), std::nullopt);

  // The daemon's own libraries file is what the offline list shows.
  std::filesystem::remove(daemon.DataDir() + "/admin-shell");
  // The daemon is still running, but without its token file the model goes to disk. The renamed
  // library in the result shows that the accepted save had reached the file.
  Wait(model.reload(daemon.Port(), true, daemon.DataDir()));
  ASSERT_EQ(model.libraries().size(), 2u);
  EXPECT_EQ(model.libraries()[1].name, "书房 2");
  EXPECT_EQ(model.overview(), std::nullopt);
  EXPECT_TRUE(model.qrByID().empty());
}

}  // namespace
}  // namespace korvalin::companion::model
