#pragma once

// What the deletion black-box suites share: a scanned photo tree, the daemon
// over it with a home directory of its own whose Trash receives what phones
// delete, and the members as a phone knows them.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "cmd/korvalind/daemon_testing.h"

namespace korvalin::cli::blackbox {

using nlohmann::json;

inline constexpr std::string_view kRemovedNote =
    "已从磁盘删除；是否可恢复取决于该设备自身的回收站/快照。";
inline constexpr std::string_view kHint =
    "多为 daemon 运行用户对照片目录无写权限（容器需以 PUID/PGID 或 root 运行，且挂载可写）。";

// One catalogued member as a phone knows it.
struct Member {
  std::string file_id;
  std::string path;  // absolute
  std::string sha256;
  std::string revision;
};

inline json Item(const Member& m) {
  return {{"fileId", m.file_id}, {"revision", m.revision}, {"sha256", m.sha256}};
}

// Files made immutable for a test (even root cannot rename them), made
// mutable again when it ends.
class Immutable {
 public:
  ~Immutable() {
    for (const std::string& path : paths_) (void)Chattr("-i", path);
  }
  // False when the file system has no such attribute.
  bool Add(const std::string& path) {
    if (!Chattr("+i", path)) return false;
    paths_.push_back(path);
    return true;
  }

 private:
  static bool Chattr(const std::string& flag, const std::string& path) {
    base::ProcessOptions options;
    options.argv = {"chattr", flag, path};
    auto ran = base::RunProcess(options);
    return ran && ran->Ok();
  }
  std::vector<std::string> paths_;
};

class DeleteBlackboxTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(home_); }

  // Scans photos/ as the anonymous root and reads what the manifest lists.
  void Scan() {
    const Outcome scan = RunKorvalind(tree_.ScanArgs({tree_.Photos()}));
    ASSERT_EQ(scan.status, 0) << scan.err;
    const json manifest = ReadManifest(tree_.Data());
    ASSERT_TRUE(manifest.contains("assets"));
    members_.clear();
    for (const json& asset : manifest["assets"]) {
      for (const json& m : asset["members"]) {
        const std::string path = m["path"];
        const int64_t size = m["size"];
        const int64_t mod_time = m["modTime"];
        members_[path] = {m["fileId"], tree_.Photos() + "/" + path, m.value("sha256", ""),
                          std::to_string(size) + "-" + std::to_string(mod_time) + "-"};
      }
    }
  }

  const Member& M(const std::string& rel) {
    EXPECT_TRUE(members_.count(rel)) << rel;
    return members_[rel];
  }

  // Starts the daemon (optionally from a thread with private mounts) and
  // waits until it answers.
  // Over HTTPS with `tls`; `env` adds to the daemon's environment.
  void Start(bool tls = false, const std::vector<std::string>& env = {}) {
    port_ = FreePort();
    scheme_ = tls ? "https" : "http";
    std::vector<std::string> extra = {"HOME=" + home_};
    extra.insert(extra.end(), env.begin(), env.end());
    daemon_.emplace(ServeArgs(tree_, port_,
                              tls ? std::vector<std::string>{"--mdns=false"}
                                  : std::vector<std::string>{"--mdns=false", "--tls=false"}),
                    ServeEnv(extra));
  }
  void WaitServing() { ASSERT_TRUE(WaitForListener(port_)) << daemon_->Err(); }

  CurlAnswer Delete(const std::string& id) {
    return Send("DELETE", scheme_, port_, "/v1/assets/" + id);
  }
  CurlAnswer Post(const std::string& path, const std::string& body) {
    return Send("POST", scheme_, port_, path, kToken, body);
  }
  CurlAnswer Verify(const std::string& id, const std::string& revision, const std::string& sha) {
    return Get(scheme_, port_,
               "/v1/verify-asset?fileId=" + id + "&revision=" + revision + "&sha256=" + sha);
  }

  std::string Trash() const { return home_ + "/.local/share/Trash"; }
  std::string InTrash(const std::string& name) const { return Trash() + "/files/" + name; }
  std::string InfoOf(const std::string& name) const {
    return Trash() + "/info/" + name + ".trashinfo";
  }

  bool InCatalog(const std::string& file_id) const {
    CatalogReader catalog(tree_.StatePath());
    return catalog.Value("SELECT COUNT(*) FROM files WHERE file_id = ?1", {file_id}) == "1" &&
           catalog.Value("SELECT COUNT(*) FROM members WHERE file_id = ?1", {file_id}) == "1";
  }

  // Whether GET /v1/manifest still lists the file.
  bool InServedManifest(const std::string& file_id) {
    return Get(scheme_, port_, "/v1/manifest").body.find("\"" + file_id + "\"") !=
           std::string::npos;
  }

  // The photo folder's path as an info file writes it: a temporary
  // directory's name needs no percent-encoding.
  std::string EncodedPhotos() {
    const std::string photos = tree_.Photos();
    static const std::regex kPlain("[A-Za-z0-9/._~-]+");
    EXPECT_TRUE(std::regex_match(photos, kPlain)) << photos;
    return photos;
  }

  // The file moved whole into the Trash, with an info file naming its origin
  // (`encoded` is its path below the photo folder, percent-encoded).
  void ExpectTrashed(const Member& m, const std::string& content, const std::string& encoded) {
    const std::string name = fs::path(m.path).filename();
    EXPECT_FALSE(fs::exists(m.path)) << m.path;
    EXPECT_EQ(ReadAll(InTrash(name)), content) << name;
    const std::string info = ReadAll(InfoOf(name));
    static const std::regex kInfo(
        "\\[Trash "
        "Info\\]\nPath=([^\n]*)\nDeletionDate=\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\n");
    std::smatch match;
    ASSERT_TRUE(std::regex_match(info, match, kInfo)) << info;
    EXPECT_EQ(match[1], EncodedPhotos() + "/" + encoded);
  }

  PhotoTree tree_{"delete"};
  std::string home_ = tree_.Base() + "/home";
  std::map<std::string, Member> members_;
  int port_ = 0;
  std::string scheme_ = "http";
  std::optional<Child> daemon_;
};

}  // namespace korvalin::cli::blackbox
