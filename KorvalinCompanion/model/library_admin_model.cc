/*
 * Keeps the administrator's state (libraries, selection, overview, pair codes, message) and fills
 * it from the daemon or, when no shell token can be read, from the data directory. Each flow reads
 * the token, takes a client of its own from FlowClient and awaits the answer. Flows that write to
 * the model afterwards hold a QPointer and stop touching it once it is gone. reload and
 * requestPairCode report through the message, save returns an error code, and the two photo flows
 * return text for the user and leave the state alone.
 */
#include "KorvalinCompanion/model/library_admin_model.h"

#include <QPointer>
#include <algorithm>

#include "KorvalinCompanion/core/admin_request.h"
#include "KorvalinCompanion/core/data_directory.h"
#include "internal/base/file.h"
#include "internal/base/path.h"

namespace korvalin::companion::model {
namespace {

using core::AdminErrorMessage;
using core::LibraryAdminError;

// Assigns `value` to `field` and tells whether anything changed.
template <typename T>
bool Assign(T& field, T value) {
  // Compared before the move, so setting an equal value emits no signal from the setters built on
  // this.
  if (field == value) return false;
  field = std::move(value);
  return true;
}

std::string Text(std::string_view text) { return std::string(text); }

// Made outside the coroutine: GCC 12 cannot compile a braced initializer
// list inside one.
nlohmann::json PairCodeBody(const std::string& id, const std::string& host, bool rotate) {
  return nlohmann::json{{"id", id}, {"host", host}, {"rotate", rotate}};
}

}  // namespace

// A missing, unreadable or malformed file gives an empty list, so callers cannot tell these from a
// daemon without libraries.
std::vector<core::AdminLibrary> ReadOfflineLibraries(std::string_view data_dir_override) {
  const std::string dir = core::ResolveDataDirectory(data_dir_override);
  auto text = base::ReadFile(base::PathJoin(dir, "libraries.json"));
  if (!text) return {};
  auto list = core::DecodeLibraryList(*text);
  if (!list) return {};
  // Dropped even if the file holds it: a library read offline carries no organise state.
  for (core::AdminLibrary& library : list->users) library.organize.reset();
  return std::move(list->users);
}

LibraryAdminModel::LibraryAdminModel(QObject* parent) : QObject(parent) {}

// Falls back to the first library when nothing is selected or the selected id is no longer listed:
// with libraries a and b and the selection c, it gives a. The stored selection is not changed by
// this.
std::optional<core::AdminLibrary> LibraryAdminModel::selectedLibrary() const {
  if (libraries_.empty()) return std::nullopt;
  if (selected_id_) {
    auto it = std::find_if(libraries_.begin(), libraries_.end(),
                           [&](const core::AdminLibrary& l) { return l.id == *selected_id_; });
    if (it != libraries_.end()) return *it;
  }
  return libraries_.front();
}

void LibraryAdminModel::setLibraries(std::vector<core::AdminLibrary> libraries) {
  if (Assign(libraries_, std::move(libraries))) emit librariesChanged();
}
void LibraryAdminModel::setSelectedID(std::optional<std::string> id) {
  if (Assign(selected_id_, std::move(id))) emit selectedIDChanged();
}
void LibraryAdminModel::setOverview(std::optional<core::AdminOverview> overview) {
  if (Assign(overview_, std::move(overview))) emit overviewChanged();
}
void LibraryAdminModel::setQrByID(std::map<std::string, core::AdminQR> codes) {
  if (Assign(qr_by_id_, std::move(codes))) emit qrByIDChanged();
}
void LibraryAdminModel::setQrLoading(std::set<std::string> ids) {
  if (Assign(qr_loading_, std::move(ids))) emit qrLoadingChanged();
}
void LibraryAdminModel::setMessage(std::optional<std::string> message) {
  if (Assign(message_, std::move(message))) emit messageChanged();
}
void LibraryAdminModel::setClient(LibraryAdminClient client) {
  client_ = std::move(client);  // a fetch function has no equality
  emit clientChanged();
}
void LibraryAdminModel::setQR(const std::string& library_id, core::AdminQR qr) {
  // Replaces an earlier code of the same library and signals without comparing, unlike setQrByID.
  qr_by_id_[library_id] = std::move(qr);
  emit qrByIDChanged();
}
void LibraryAdminModel::removeQR(const std::string& library_id) {
  qr_by_id_.erase(library_id);
  emit qrByIDChanged();
}

LibraryAdminClient LibraryAdminModel::FlowClient(bool use_tls) const {
  // Only the fetch comes from client_; its use_tls is ignored in favour of the flow's argument. As
  // this is a copy, a setClient during a running flow affects later flows only.
  return LibraryAdminClient{.use_tls = use_tls, .fetch = client_.fetch};
}

void LibraryAdminModel::applyLibraries(std::vector<core::AdminLibrary> list, bool offline) {
  // `keep` and `first` are both worked out before the list is moved away below.
  const bool keep = selected_id_ && std::any_of(list.begin(), list.end(), [&](const auto& l) {
                      return l.id == *selected_id_;
                    });
  std::optional<std::string> first =
      list.empty() ? std::nullopt : std::optional<std::string>(list.front().id);
  setLibraries(std::move(list));
  // Comes after the list is set, so whoever hears the selection change finds the new id in the new
  // list. An empty list clears the selection.
  if (!keep) setSelectedID(std::move(first));
  // Whatever an earlier connection left behind goes too: overview, codes, loading marks and
  // message.
  if (offline) {
    setOverview(std::nullopt);
    setQrByID({});
    setQrLoading({});
    setMessage(std::nullopt);
  }
}

QCoro::Task<void> LibraryAdminModel::reload(int64_t port, bool use_tls, std::string data_dir) {
  const std::optional<std::string> token = core::ReadAdminShellSecret(data_dir);
  if (!token) {
    applyLibraries(ReadOfflineLibraries(data_dir), /*offline=*/true);
    co_return;
  }
  // Lives in this coroutine's frame, because the client's calls are member coroutines that need it
  // until they finish.
  const LibraryAdminClient client = FlowClient(use_tls);
  // Made before the first suspension, since the model may be destroyed while the answer is
  // awaited. After each co_await it is checked before any member is touched.
  QPointer<LibraryAdminModel> self(this);
  auto list = co_await client.listLibraries(port, *token);
  if (self.isNull()) co_return;
  if (!list) {
    // A list already shown survives a failed reload; the file is read only when there is nothing
    // to show.
    if (libraries_.empty()) applyLibraries(ReadOfflineLibraries(data_dir), /*offline=*/true);
    // Must follow applyLibraries, whose offline branch clears the message.
    setMessage(Text(kReloadFailedText));
    co_return;
  }
  applyLibraries(std::move(*list), /*offline=*/false);
  setMessage(std::nullopt);
  auto overview = co_await client.fetchOverview(port, *token);
  if (self.isNull()) co_return;
  // A failed overview is passed over: the previous one stays and no message is set, as the
  // libraries have already arrived.
  if (overview) setOverview(std::move(*overview));
}

// Returns nothing on success and an error code otherwise. `updates_message` decides only whether
// the model's message follows the outcome.
QCoro::Task<std::optional<std::string>> LibraryAdminModel::save(core::AdminLibrary library,
                                                                int64_t port, bool use_tls,
                                                                std::string data_dir,
                                                                bool updates_message) {
  const std::optional<std::string> token = core::ReadAdminShellSecret(data_dir);
  if (!token) {
    if (updates_message) setMessage(AdminErrorMessage("unavailable"));
    co_return "unavailable";
  }
  const LibraryAdminClient client = FlowClient(use_tls);
  QPointer<LibraryAdminModel> self(this);
  auto saved = co_await client.saveLibrary(std::move(library), port, *token);
  if (!saved) {
    // Only a refusal by the daemon has a code of its own; transport, decoding and other failures
    // all become "unavailable".
    const LibraryAdminError* admin = core::AsLibraryAdminError(saved.error());
    std::string code = admin != nullptr && admin->kind == LibraryAdminError::Case::kRejected
                           ? admin->code
                           : "unavailable";
    // The code lives in the coroutine's frame, so it can still be returned when the model is gone.
    if (!self.isNull() && updates_message) setMessage(AdminErrorMessage(code));
    co_return code;
  }
  // The daemon has stored the library, so this is a success even without a model to update.
  if (self.isNull()) co_return std::nullopt;
  auto it = std::find_if(libraries_.begin(), libraries_.end(),
                         [&](const core::AdminLibrary& l) { return l.id == saved->id; });
  // Replaces the whole entry with the daemon's answer. Saves answer without organise state, so the
  // entry lacks it until the next reload. A library that is not in the list is not added.
  if (it != libraries_.end()) {
    *it = std::move(*saved);
    emit librariesChanged();
  }
  if (updates_message) setMessage(std::nullopt);
  co_return std::nullopt;
}

QCoro::Task<void> LibraryAdminModel::requestPairCode(std::string library_id, std::string host,
                                                     int64_t port, bool use_tls, bool rotate,
                                                     std::string data_dir) {
  // One request per library at a time: a second is dropped, even with another host or `rotate`,
  // while other libraries may load alongside.
  if (qr_loading_.contains(library_id)) co_return;
  const std::optional<std::string> token = core::ReadAdminShellSecret(data_dir);
  // Returns before the loading mark is set, so no mark is left behind.
  if (!token) co_return;
  // Set before the suspension, so that a call arriving meanwhile sees it.
  qr_loading_.insert(library_id);
  emit qrLoadingChanged();

  const LibraryAdminClient client = FlowClient(use_tls);
  QPointer<LibraryAdminModel> self(this);
  auto body = co_await client.send("POST", "/admin/api/libraries/pair-code",
                                   PairCodeBody(library_id, host, rotate), port, *token);
  if (self.isNull()) co_return;

  // An answer without a picture or its text is as good as none.
  bool no_lan = false;
  std::optional<core::PairCodeResponse> answer;
  if (!body) {
    const LibraryAdminError* admin = core::AsLibraryAdminError(body.error());
    no_lan = admin != nullptr && admin->kind == LibraryAdminError::Case::kNoLan;
  } else if (auto decoded = core::DecodePairCodeResponse(*body);
             decoded && !decoded->png.empty() && !decoded->payload.empty()) {
    answer = std::move(*decoded);
  }
  if (answer) {
    setQR(library_id, core::AdminQR{.png_base64 = answer->png, .payload = answer->payload});
    setMessage(std::nullopt);
  } else {
    // A failure changes only the message; a code fetched earlier stays.
    setMessage(Text(no_lan ? kNoLanText : kQRFailedText));
  }
  // Cleared after the outcome is stored, so a listener never finds loading finished with the
  // result still to come. If an offline reload has emptied the set meanwhile, the erase does
  // nothing.
  qr_loading_.erase(library_id);
  emit qrLoadingChanged();
}

QCoro::Task<std::optional<std::string>> LibraryAdminModel::syncSystemPhotos(std::string library_id,
                                                                            int64_t port,
                                                                            bool use_tls,
                                                                            std::string data_dir) {
  const std::optional<std::string> token = core::ReadAdminShellSecret(data_dir);
  if (!token) co_return AdminErrorMessage("unavailable");
  const LibraryAdminClient client = FlowClient(use_tls);
  // No QPointer here: after this await only the frame's own values are used, never the model.
  auto started = co_await client.startSystemPhotosSync(std::move(library_id), port, *token);
  if (started) co_return std::nullopt;
  const LibraryAdminError* admin = core::AsLibraryAdminError(started.error());
  if (admin == nullptr || admin->kind != LibraryAdminError::Case::kRejected) {
    co_return AdminErrorMessage("unavailable");
  }
  if (admin->code == "busy") co_return Text(kPhotosBusyText);
  if (admin->code == "system_photos_off") co_return Text(kPhotosOffText);
  // A code sent by the daemon for this route, hence a text of its own; the failures without a
  // daemon's code have already left with the general one above.
  if (admin->code == "unavailable") co_return Text(kPhotosUnsupportedText);
  co_return AdminErrorMessage(admin->code);
}

QCoro::Task<std::optional<std::string>> LibraryAdminModel::cancelSystemPhotos(
    int64_t port, bool use_tls, std::string data_dir) {
  const std::optional<std::string> token = core::ReadAdminShellSecret(data_dir);
  if (!token) co_return AdminErrorMessage("unavailable");
  const LibraryAdminClient client = FlowClient(use_tls);
  // Sends an empty JSON object rather than no body at all.
  auto cancelled = co_await client.send("POST", "/admin/api/system-photos/cancel",
                                        nlohmann::json::object(), port, *token);
  // Any failure gives the same text, whatever code the daemon sent.
  if (!cancelled) co_return AdminErrorMessage("unavailable");
  co_return std::nullopt;
}

}  // namespace korvalin::companion::model
