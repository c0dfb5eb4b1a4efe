#pragma once

// The daemon's Bonjour advertisement: one DNS-SD service of type
// "_korvalin._tcp" in "local." that lets phones find the daemon on the LAN
// without typing an address.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace korvalin::discovery {

// Phones browse for exactly these.
inline constexpr std::string_view kServiceType = "_korvalin._tcp";
inline constexpr std::string_view kDomain = "local.";

// What is advertised.
struct Descriptor {
  std::string instance_name = {};  // --name; empty: the device id
  std::string device_id = {};
  int port = 0;
  std::string version = {};

  // The cleaned instance name (host-name suffixes such as ".local" dropped,
  // dots made dashes), falling back to the cleaned device id.
  std::string InstanceName() const;

  // Refuses a blank device id, an instance name that cleans to nothing and a
  // port outside 1..65535.
  base::Result<void> Validate() const;

  // The TXT strings in wire order: "id=<device id>" when the device id is not
  // empty, then "v=<version>" when the version is not empty. Phones read them.
  std::vector<std::string> TextRecord() const;
};

class Publisher;

// Validates `descriptor` (its error is returned unchanged) and registers the
// service on all interfaces. A responder that is missing or refuses gives
// "discovery: 播发失败: <reason>"; nothing here ever ends the process.
base::Result<std::unique_ptr<Publisher>> Publish(const Descriptor& descriptor);

// Publisher holds one registration with the machine's mDNS responder
// (avahi-daemon, reached over D-Bus), which answers for the service until
// Close withdraws it. A background thread follows the responder's state;
// Publish and Close themselves are meant for one thread.
class Publisher {
 public:
  ~Publisher();
  Publisher(const Publisher&) = delete;
  Publisher& operator=(const Publisher&) = delete;

  // Withdraws the service; later calls do nothing.
  void Close();

 private:
  struct Registration;  // the responder's handles
  friend base::Result<std::unique_ptr<Publisher>> Publish(const Descriptor& descriptor);
  explicit Publisher(std::unique_ptr<Registration> server);

  std::unique_ptr<Registration> server_;  // null once closed
};

}  // namespace korvalin::discovery
