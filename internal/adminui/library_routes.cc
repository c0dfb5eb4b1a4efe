// The library, allowed-roots and pairing routes of Handler, and its answers
// to the LAN server about pairing and library tokens.

#include "internal/adminui/adminui_internal.h"
#include "internal/adminui/advertise.h"
#include "internal/adminui/body.h"
#include "internal/adminui/handler.h"
#include "internal/adminui/qr.h"
#include "internal/base/json.h"
#include "internal/lanaddr/lanaddr.h"

namespace korvalin::adminui {
namespace {

using internal::WriteCode;
using internal::WriteObject;

void WriteLibrary(httpx::ResponseWriter& w, const LibraryUser& library) {
  base::JSONWriter json;
  WriteLibraryUser(json, library);
  WriteObject(w, 200, json.str());
}

// The text inside a pairing QR code: never a credential.
std::string QRPayload(std::string_view host, int port, std::string_view library_id,
                      std::string_view code, std::string_view fingerprint,
                      std::string_view device_name) {
  base::JSONWriter json;
  json.BeginObject()
      .Field("host", host)
      .Field("port", port)
      .Field("libraryId", library_id)
      .Field("pairingCode", code);
  // An empty value leaves its key out altogether, so a reader of the payload must accept that
  // either key is missing.
  if (!fingerprint.empty()) json.Field("tlsFingerprint", fingerprint);
  if (!device_name.empty()) json.Field("deviceName", device_name);
  json.EndObject();
  return json.Take();
}

}  // namespace

void Handler::ServeLibraries(httpx::ResponseWriter& w, httpx::Request& r) {
  // Listing needs only authentication; the handlers below that change libraries or issue codes go
  // through AllowChange instead.
  if (!RequireAuth(w, r)) return;
  auto libraries = catalog_.List();
  if (!libraries) return WriteCode(w, kUnavailable);
  // The organize state is an optional ability of the library object. The cast gives null when
  // there is no such object or it lacks the interface, and the list is then served without that
  // state.
  auto* organize_source = dynamic_cast<OrganizeSource*>(options_.library.get());
  base::JSONWriter json;
  json.BeginObject().Key("users").BeginArray();
  for (const LibraryUser& library : *libraries) {
    std::vector<DirOrganize> organize;
    // A library without folders has nothing to ask about, so the query is skipped and its item is
    // written with an empty list.
    if (organize_source != nullptr && !library.directories.empty()) {
      std::vector<std::string> paths;
      for (const LibraryDir& dir : library.directories) paths.push_back(dir.path);
      // Without the daemon's facts the folder simply shows no state.
      auto status = organize_source->DirectoryStatus(paths);
      if (status) organize = std::move(*status);
    }
    WriteLibraryListItem(json, library, organize);
  }
  json.EndArray().EndObject();
  WriteObject(w, 200, json.str());
}

void Handler::ServeCreateLibrary(httpx::ResponseWriter& w, httpx::Request& r) {
  if (!AllowChange(w, r)) return;
  std::optional<CreateLibraryBody> body = internal::ReadBody(w, r, DecodeCreateLibrary);
  // An empty result ends the request here with nothing further written; the same pattern follows
  // each ReadBody call in these handlers.
  if (!body) return;
  auto created = catalog_.Create(body->name);
  // The catalog's refusals are matched by identity, so its error is handed over unchanged for
  // translation into an answer code.
  if (!created) return WriteCode(w, LibraryErrorAnswer(created.error()));
  WriteLibrary(w, *created);
}

void Handler::ServeSaveLibrary(httpx::ResponseWriter& w, httpx::Request& r) {
  if (!AllowChange(w, r)) return;
  std::optional<SaveLibraryBody> body = internal::ReadBody(w, r, DecodeSaveLibrary);
  if (!body) return;
  // These are still the raw values of the request. The placement check and Save each clean them on
  // their own, so nothing is normalised here.
  LibraryUser library{.id = body->id,
                      .name = body->name,
                      .directories = body->directories,
                      .backup_enabled = body->backup_enabled,
                      .backup_inbox = body->backup_inbox,
                      .backup_user = body->backup_user};
  // The flag is optional in the body so that "absent" differs from "false": false switches Photos
  // off, absent copies the stored value. For an unknown id the copy finds nothing and Save refuses
  // the request later, unless placement has refused it first.
  if (body->system_photos_enabled) {
    library.system_photos_enabled = *body->system_photos_enabled;
  } else if (std::optional<LibraryUser> current = catalog_.LibraryByID(body->id)) {
    library.system_photos_enabled =
        current->system_photos_enabled;  // a client that omits it keeps it
  }
  // Runs before Save because Save knows nothing of allowed roots. When the library object offers
  // no gate there are no roots to compare with, and only Save's own rules apply.
  if (auto* gate = dynamic_cast<AllowGate*>(options_.library.get())) {
    auto placed = ValidateLibraryPlacement(library.directories, library.backup_enabled,
                                           library.backup_inbox, gate->AllowedRoots());
    if (!placed) return WriteCode(w, LibraryErrorAnswer(placed.error()));
  }
  auto saved = catalog_.Save(library);
  if (!saved) return WriteCode(w, LibraryErrorAnswer(saved.error()));
  // Answers with the record Save returned, not with the request, so the console shows the cleaned
  // paths and names.
  WriteLibrary(w, *saved);
}

// Widening the allowed roots exposes more of the machine to phones, so only
// the companion on this machine may do it; a browser session may not.
void Handler::ServeExtendAllowed(httpx::ResponseWriter& w, httpx::Request& r) {
  if (!internal::AllowMutation(r)) return WriteCode(w, kForbidden);
  // Being signed in is not enough: a valid browser session gets kForbidden, while a caller with no
  // session gets kUnauthorized.
  if (!ShellAuthorized(r)) return WriteCode(w, Authenticated(r) ? kForbidden : kUnauthorized);
  auto* gate = dynamic_cast<AllowGate*>(options_.library.get());
  // Without a gate the roots cannot be changed at all, which is answered like a frozen list and
  // before the body is read.
  if (gate == nullptr) return WriteCode(w, kAllowFrozen);
  std::optional<AllowedRootsBody> body = internal::ReadBody(w, r, DecodeAllowedRoots);
  if (!body) return;
  if (auto extended = gate->ExtendAllowedRoots(body->paths); !extended) {
    // ErrAllowFrozen is the one failure singled out; whatever else the gate reports is blamed on
    // the submitted paths.
    return WriteCode(w, base::Is(extended.error(), ErrAllowFrozen) ? kAllowFrozen : kBadPath);
  }
  base::JSONWriter json;
  // The list is asked of the gate again after the change, so the answer holds the full set in
  // force and not just the paths sent.
  json.BeginObject().Field("allowed", gate->AllowedRoots()).EndObject();
  WriteObject(w, 200, json.str());
}

void Handler::ServePairCode(httpx::ResponseWriter& w, httpx::Request& r) {
  if (!AllowChange(w, r)) return;
  std::optional<PairCodeBody> body = internal::ReadBody(w, r, DecodePairCode);
  if (!body) return;
  // Issued and saved before the host is known, so a page that reaches the
  // daemon by name can still show the code.
  auto issued = catalog_.IssuePairing(body->id, body->rotate, clock_.Now());
  if (!issued) return WriteCode(w, LibraryErrorAnswer(issued.error()));
  const std::string host = AdvertiseHost(
      body->host, options_.phone_listen,
      options_.lan_address ? options_.lan_address : std::function<std::string()>(lanaddr::Current));
  const std::optional<ListenAddress> listen = SplitListen(options_.phone_listen);
  // The code issued above stays live after this answer. A retry without rotate within its 10
  // minutes gets the same code back instead of a new one.
  if (host.empty() || !listen) return WriteCode(w, kNoLAN);
  // The port is worked out from the request's own host and TLS state as well as the listening
  // port, so it should not be replaced by listen->port alone.
  const int port = AdvertisePort(r.Host(), r.TLS(), host, listen->port);
  // A reference into `issued`, which therefore has to outlive the answer built below.
  const LibraryUser& library = issued->library;
  // The same string goes into the picture and into the "payload" field, so both carry identical
  // pairing data.
  const std::string payload =
      QRPayload(host, port, library.id, issued->code, options_.fingerprint, DeviceName());
  auto png = QRCodePNG(payload);
  if (!png) return WriteCode(w, kUnavailable);

  base::JSONWriter json;
  json.BeginObject()
      .Field("bound", !library.bound_account_id.empty())
      .Field("boundAccountId", library.bound_account_id)
      .Field("boundAccountName", library.bound_account_name)
      .Field("host", host)
      .Field("libraryId", library.id)
      .Field("libraryName", library.name)
      .Field("payload", payload)
      .Field("png", Base64(*png))
      .Field("port", port)
      .EndObject();
  WriteObject(w, 200, json.str());
}

void Handler::ServeUnbindLibrary(httpx::ResponseWriter& w, httpx::Request& r) {
  if (!AllowChange(w, r)) return;
  std::optional<LibraryIDBody> body = internal::ReadBody(w, r, DecodeLibraryID);
  if (!body) return;
  // The catalog drops the binding, the tokens and the pairing codes together, so no further call
  // is needed here to cut off a paired phone.
  if (auto unbound = catalog_.Unbind(body->id); !unbound) {
    return WriteCode(w, LibraryErrorAnswer(unbound.error()));
  }
  internal::WriteOK(w);
}

void Handler::ServeCheckLibraryCode(httpx::ResponseWriter& w, httpx::Request& r) {
  if (!AllowChange(w, r)) return;
  std::optional<CheckCodeBody> body = internal::ReadBody(w, r, DecodeCheckCode);
  if (!body) return;
  // A malformed code is refused before the library is looked up, so with a bad code and an unknown
  // id the answer is about the code.
  auto library = catalog_.CheckCode(body->id, body->code);
  if (!library) return WriteCode(w, LibraryErrorAnswer(library.error()));
  base::JSONWriter json;
  // Constant because this check looks up no account; it concerns the form of the code and the
  // library only.
  json.BeginObject().Field("accountKnown", false);
  WriteLibraryDirs(json, "directories", library->directories);
  // Constant too: a code of the wrong form has already returned above with an error.
  json.Field("formatOk", true).Field("name", library->name).EndObject();
  WriteObject(w, 200, json.str());
}

// Empty when there is no library object or its overview fails. QRPayload then omits the device
// name, so pairing still works without it.
std::string Handler::DeviceName() {
  if (!options_.library) return {};
  auto overview = options_.library->Overview();
  return overview ? overview->device_id : std::string();
}

// The token lookups from here on add nothing of their own: the catalog decides, and its answer is
// passed on unchanged.
serve::LibraryGrant Handler::LibraryGrantForToken(std::string_view token) {
  return catalog_.LibraryGrantForToken(token);
}

serve::LibraryTokenScope Handler::ScopeForToken(std::string_view token) {
  return catalog_.ScopeForToken(token);
}

base::Result<serve::PairStatusAnswer> Handler::PairStatus(std::string_view library_id,
                                                          std::string_view pairing_code,
                                                          std::string_view account_id) {
  // The handler's clock is supplied here, in Pair and in ServePairCode, so a code's expiry is set
  // and judged by the same clock.
  return catalog_.PairStatus(library_id, pairing_code, account_id, clock_.Now());
}

serve::PairAnswer Handler::Pair(std::string_view library_id, std::string_view pairing_code,
                                std::string_view account_id, std::string_view account_name) {
  // Unlike PairStatus, this spends the library's codes on success, so repeating the call with the
  // same code is not a harmless retry.
  return catalog_.Pair(library_id, pairing_code, account_id, account_name, clock_.Now());
}

bool Handler::SystemPhotosForToken(std::string_view token) {
  return catalog_.SystemPhotosForToken(token);
}

// Answers from the published index without waiting for the catalog's mutex, unlike the token
// methods above. kUnknown is passed through as it is, and the caller must not read it as a refused
// token.
serve::TokenView Handler::TryTokenView(std::string_view token) {
  return catalog_.TryTokenView(token);
}

}  // namespace korvalin::adminui
