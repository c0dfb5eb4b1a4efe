#pragma once

// The companion's observable store of the daemon's libraries: the list, the
// selection, the daemon's overview, the pairing QR codes fetched so far and
// one line of error text, with the flows that change them.

#include <QCoroTask>
#include <QObject>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "KorvalinCompanion/core/admin_records.h"
#include "KorvalinCompanion/model/library_admin_client.h"

namespace korvalin::companion::model {

// Texts of the model's own flows.
inline constexpr std::string_view kReloadFailedText = "暂时读不到图库";
inline constexpr std::string_view kNoLanText = "这台电脑没有可用的局域网地址";
inline constexpr std::string_view kQRFailedText = "二维码没有生成";
inline constexpr std::string_view kPhotosBusyText = "正在整理系统照片，请稍候";
inline constexpr std::string_view kPhotosOffText = "请先接入系统照片";
inline constexpr std::string_view kPhotosUnsupportedText =
    "这台服务还不支持系统照片整理（需 Mac 版并带 photoskit 桥）";

// The daemon's libraries file in the data directory that `data_dir_override`
// names: its libraries, each without organise state, or an empty list when
// it is missing, unreadable or any library in it lacks "id" or "name".
std::vector<core::AdminLibrary> ReadOfflineLibraries(std::string_view data_dir_override);

// LibraryAdminModel lives on the main thread. Each field has a signal;
// assigning a value equal to the current one emits nothing, while changes
// in place (one QR code, one element of the list, one id in or out of
// `qrLoading`) always emit, and so does every assignment of `client`. The
// flows never fail towards their caller: what went wrong shows in `message`
// or in what they return. They may interleave at their network calls; each
// assignment lands when its step runs. A flow whose model is destroyed while
// it waits ends at its next step without touching it.
class LibraryAdminModel : public QObject {
  Q_OBJECT

 public:
  explicit LibraryAdminModel(QObject* parent = nullptr);

  const std::vector<core::AdminLibrary>& libraries() const { return libraries_; }
  const std::optional<std::string>& selectedID() const { return selected_id_; }
  const std::optional<core::AdminOverview>& overview() const { return overview_; }
  const std::map<std::string, core::AdminQR>& qrByID() const { return qr_by_id_; }
  const std::set<std::string>& qrLoading() const { return qr_loading_; }
  const std::optional<std::string>& message() const { return message_; }
  const LibraryAdminClient& client() const { return client_; }

  // The library whose id is `selectedID`, else the first, else none.
  std::optional<core::AdminLibrary> selectedLibrary() const;

  void setLibraries(std::vector<core::AdminLibrary> libraries);
  void setSelectedID(std::optional<std::string> id);
  void setOverview(std::optional<core::AdminOverview> overview);
  void setQrByID(std::map<std::string, core::AdminQR> codes);
  void setQrLoading(std::set<std::string> ids);
  void setMessage(std::optional<std::string> message);
  void setClient(LibraryAdminClient client);
  // In place: one library's code set, or removed (after an unbind).
  void setQR(const std::string& library_id, core::AdminQR qr);
  void removeQR(const std::string& library_id);

  // Takes `list` and keeps the selection while its library is listed, else
  // selects the first. `offline`: the list came from disk, so the overview,
  // the QR codes, the requests in flight and the message are cleared.
  void applyLibraries(std::vector<core::AdminLibrary> list, bool offline);

  QCoro::Task<void> reload(int64_t port, bool use_tls, std::string data_dir);
  // nullopt on success, else the failure code ("unavailable" for anything
  // but a refusal with a code).
  QCoro::Task<std::optional<std::string>> save(core::AdminLibrary library, int64_t port,
                                               bool use_tls, std::string data_dir,
                                               bool updates_message);
  QCoro::Task<void> requestPairCode(std::string library_id, std::string host, int64_t port,
                                    bool use_tls, bool rotate, std::string data_dir);
  // nullopt on success, else the text to show; `message` is not touched.
  QCoro::Task<std::optional<std::string>> syncSystemPhotos(std::string library_id, int64_t port,
                                                           bool use_tls, std::string data_dir);
  QCoro::Task<std::optional<std::string>> cancelSystemPhotos(int64_t port, bool use_tls,
                                                             std::string data_dir);

 signals:
  void librariesChanged();
  void selectedIDChanged();
  void overviewChanged();
  void qrByIDChanged();
  void qrLoadingChanged();
  void messageChanged();
  void clientChanged();

 private:
  // A client for one flow: the caller's scheme, the model's fetch.
  LibraryAdminClient FlowClient(bool use_tls) const;

  std::vector<core::AdminLibrary> libraries_;
  std::optional<std::string> selected_id_;
  std::optional<core::AdminOverview> overview_;
  std::map<std::string, core::AdminQR> qr_by_id_;
  std::set<std::string> qr_loading_;
  std::optional<std::string> message_;
  LibraryAdminClient client_;
};

}  // namespace korvalin::companion::model
