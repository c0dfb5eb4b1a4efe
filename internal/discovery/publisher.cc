// The Linux responder is avahi-daemon, reached over D-Bus through Avahi's
// client library; its threaded poll answers the daemon on its own thread.

#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/log.h"
#include "internal/discovery/discovery.h"

namespace korvalin::discovery {

// Everything but `poll` is touched only on the poll's thread once it runs,
// or with the poll stopped.
struct Publisher::Registration {
  std::string name;  // may change when another host holds it
  uint16_t port = 0;
  std::vector<std::string> txt;

  AvahiThreadedPoll* poll = nullptr;
  AvahiClient* client = nullptr;
  AvahiEntryGroup* group = nullptr;

  ~Registration() {
    // Stopping joins the poll's thread; freeing the client frees the entry
    // group, and avahi-daemon then withdraws the service with goodbye packets.
    if (poll != nullptr) avahi_threaded_poll_stop(poll);
    if (client != nullptr) avahi_client_free(client);
    if (poll != nullptr) avahi_threaded_poll_free(poll);
  }

  // Adds the service to the (empty) entry group and commits it; returns an
  // Avahi error code.
  int AddService() {
    if (group == nullptr) {
      group = avahi_entry_group_new(client, &Registration::OnGroupState, this);
      if (group == nullptr) return avahi_client_errno(client);
    }
    AvahiStringList* strings = nullptr;
    // Avahi keeps TXT lists newest first and puts them on the wire oldest
    // first, so adding in order gives the wire order.
    for (const std::string& entry : txt) strings = avahi_string_list_add(strings, entry.c_str());
    const std::string type(kServiceType);
    const std::string domain(kDomain);
    int rc = avahi_entry_group_add_service_strlst(group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC,
                                                  AvahiPublishFlags{}, name.c_str(), type.c_str(),
                                                  domain.c_str(), nullptr, port, strings);
    avahi_string_list_free(strings);
    if (rc == AVAHI_OK) rc = avahi_entry_group_commit(group);
    return rc;
  }

  // Another host already announces our name: take the responder's next
  // alternative ("name #2") and announce again.
  void Rename() {
    char* next = avahi_alternative_service_name(name.c_str());
    base::Logf("discovery: 实例名「{}」已被占用，改用「{}」", name, next);
    name = next;
    avahi_free(next);
    avahi_entry_group_reset(group);
    if (int rc = AddService(); rc != AVAHI_OK) Report(rc);
  }

  void Report(int rc) const { base::Logf("discovery: 播发失败: {}", avahi_strerror(rc)); }

  static void OnGroupState(AvahiEntryGroup* group, AvahiEntryGroupState state, void* data) {
    auto* self = static_cast<Registration*>(data);
    if (state == AVAHI_ENTRY_GROUP_COLLISION) {
      self->group = group;
      self->Rename();
    } else if (state == AVAHI_ENTRY_GROUP_FAILURE) {
      self->Report(avahi_client_errno(avahi_entry_group_get_client(group)));
    }
  }

  static void OnClientState(AvahiClient* client, AvahiClientState state, void* data) {
    auto* self = static_cast<Registration*>(data);
    switch (state) {
      case AVAHI_CLIENT_S_COLLISION:
      case AVAHI_CLIENT_S_REGISTERING:
        // The responder's host name changes; our records go until it is
        // running again.
        if (self->group != nullptr) avahi_entry_group_reset(self->group);
        break;
      case AVAHI_CLIENT_S_RUNNING:
        // Only a group emptied above needs refilling; the first registration
        // is made by Publish, which reports its failure.
        if (self->group != nullptr && avahi_entry_group_is_empty(self->group)) {
          self->client = client;
          if (int rc = self->AddService(); rc != AVAHI_OK) self->Report(rc);
        }
        break;
      case AVAHI_CLIENT_FAILURE:
        // Only after Publish succeeded (a failure inside avahi_client_new is
        // returned by it): avahi-daemon went away.
        if (self->client != nullptr) self->Report(avahi_client_errno(client));
        break;
      case AVAHI_CLIENT_CONNECTING:
        break;
    }
  }
};

Publisher::Publisher(std::unique_ptr<Registration> server) : server_(std::move(server)) {}

Publisher::~Publisher() { Close(); }

void Publisher::Close() { server_.reset(); }

namespace {

base::Error AvahiError(int rc) {
  return base::Error::Wrap(base::Error::New(avahi_strerror(rc)), "discovery: 播发失败");
}

}  // namespace

base::Result<std::unique_ptr<Publisher>> Publish(const Descriptor& descriptor) {
  TRY(descriptor.Validate());
  auto server = std::make_unique<Publisher::Registration>();
  server->name = descriptor.InstanceName();
  server->port = static_cast<uint16_t>(descriptor.port);
  server->txt = descriptor.TextRecord();

  server->poll = avahi_threaded_poll_new();
  if (server->poll == nullptr) return std::unexpected(AvahiError(AVAHI_ERR_NO_MEMORY));
  // Without AVAHI_CLIENT_NO_FAIL a missing daemon fails here and now, so the
  // caller can say so instead of waiting for a responder that never comes.
  int rc = AVAHI_OK;
  AvahiClient* client =
      avahi_client_new(avahi_threaded_poll_get(server->poll), AvahiClientFlags{},
                       &Publisher::Registration::OnClientState, server.get(), &rc);
  if (client == nullptr) return std::unexpected(AvahiError(rc));
  server->client = client;
  if (rc = server->AddService(); rc != AVAHI_OK) return std::unexpected(AvahiError(rc));
  if (rc = avahi_threaded_poll_start(server->poll); rc < 0) {
    return std::unexpected(AvahiError(rc));
  }
  return std::unique_ptr<Publisher>(new Publisher(std::move(server)));
}

}  // namespace korvalin::discovery
