/*
 * Checks how a service descriptor is cleaned, validated and turned into TXT strings, then how
 * publishing reports failure. The descriptor tests are tables over pure functions and need no
 * network or bus. The publishing tests cover failures alone: one stops at validation, the other
 * points the system bus address at something unusable so that no running responder is needed.
 */
#include "internal/discovery/discovery.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvalin::discovery {
namespace {

TEST(DescriptorTest, InstanceName) {
  struct Case {
    std::string_view name;
    std::string instance_name;
    std::string device_id;
    std::string_view want;
  };
  // Cleaning strips ".local" repeatedly, trimming dots and blanks after each pass, and only then
  // turns inner dots into dashes and trims dashes at the ends. So "nas .local" becomes "nas " and
  // then "nas", while "-.local" becomes "-", then nothing, and the device id takes over. The
  // device id goes through the same cleaning, which is why the last row ends up empty.
  const Case kCases[] = {
      {"host name with final dot", "Mac-mini.local.", "dev", "Mac-mini"},
      {"suffix repeated in any case", "studio.LOCAL.local", "dev", "studio"},
      {"inner dots become dashes", "My.Host", "dev", "My-Host"},
      {"blanks and dots around", "  box.local.  ", "dev", "box"},
      {"dots before a suffix", "nas..local", "dev", "nas"},
      {"blank before a suffix", "nas .local", "dev", "nas"},
      {"dashes at the ends go", "-a.b-", "dev", "a-b"},
      {"leading dot becomes nothing", ".hidden", "dev", "hidden"},
      {"suffix only inside", "my.localhost", "dev", "my-localhost"},
      {"unicode kept", "客厅的 Mac.local", "dev", "客厅的 Mac"},
      {"empty uses device id", "", "Mac-mini.local", "Mac-mini"},
      {"blank uses device id", "   ", "dev.box", "dev-box"},
      {".local alone", ".local", "dev", "dev"},
      {"three dots", "...", "dev", "dev"},
      {"dash then .local", "-.local", "dev", "dev"},
      {"nothing left anywhere", ".local", "..", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // The port plays no part in the name; InstanceName does not validate.
    const Descriptor d{.instance_name = c.instance_name, .device_id = c.device_id, .port = 1};

    EXPECT_EQ(d.InstanceName(), c.want);
  }
}

TEST(DescriptorTest, Validate) {
  struct Case {
    std::string_view name;
    Descriptor descriptor;
    std::optional<std::string_view> want;  // nullopt: valid
  };
  // A device id of "..." is not blank, so it passes the first check, yet it cleans to nothing and
  // reaches the instance name error. The rows without an instance name rely on the fallback to
  // "d".
  const Case kCases[] = {
      {"valid", {.instance_name = "n", .device_id = "d", .port = 8765}, std::nullopt},
      {"ports at the limits", {.device_id = "d", .port = 1}, std::nullopt},
      {"highest port", {.device_id = "d", .port = 65535}, std::nullopt},
      {"blank device id even with a name",
       {.instance_name = "n", .device_id = " \t", .port = 8765},
       "discovery: DeviceID 不能为空"},
      {"empty device id", {.device_id = "", .port = 8765}, "discovery: DeviceID 不能为空"},
      {"nothing left of either name",
       {.instance_name = ".local", .device_id = "...", .port = 8765},
       "discovery: 实例名不能为空（且无 DeviceID 可兜底）"},
      {"port 0", {.device_id = "d", .port = 0}, "discovery: 端口非法: 0"},
      {"port too high", {.device_id = "d", .port = 65536}, "discovery: 端口非法: 65536"},
      {"negative port", {.device_id = "d", .port = -1}, "discovery: 端口非法: -1"},
      // The device id is checked before the name, the name before the port.
      {"order",
       {.instance_name = ".", .device_id = " ", .port = 0},
       "discovery: DeviceID 不能为空"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);

    auto got = c.descriptor.Validate();

    if (!c.want) {
      // The message is evaluated only if the expectation fails, so error() is not called on a
      // valid result.
      EXPECT_TRUE(got.has_value()) << got.error().Message();
      continue;
    }
    // Must stop the test here: the next line reads the error, which a successful result does not
    // hold.
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), *c.want);
  }
}

TEST(DescriptorTest, TextRecord) {
  struct Case {
    std::string_view name;
    Descriptor descriptor;
    std::vector<std::string> want;
  };
  // Unlike Validate, TextRecord tests for empty and not for blank, and copies values as they are,
  // so " mac " keeps its spaces.
  const Case kCases[] = {
      {"id then version", {.device_id = "mac-1", .version = "1.0.0"}, {"id=mac-1", "v=1.0.0"}},
      {"no version", {.device_id = "mac-1"}, {"id=mac-1"}},
      {"device id kept untrimmed", {.device_id = " mac ", .version = "2"}, {"id= mac ", "v=2"}},
      {"no device id", {.version = "2"}, {"v=2"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);

    EXPECT_EQ(c.descriptor.TextRecord(), c.want);
  }
}

TEST(PublishTest, InvalidDescriptorIsReturnedUnchanged) {
  // Port 0 is the sole invalid field, and the message must arrive without the "播发失败" prefix used
  // for responder failures.
  auto got = Publish({.instance_name = "n", .device_id = "d", .port = 0, .version = "1.0.0"});

  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "discovery: 端口非法: 0");
}

// Without a responder the daemon must go on: Publish returns an error that
// the caller prints.
TEST(PublishTest, MissingResponderIsAnError) {
  // Nothing in this test creates the socket, so the address is well formed but has no bus behind
  // it.
  const std::string socket = ::testing::TempDir() + "discovery-no-bus.socket";
  struct Case {
    std::string_view name;
    std::string bus;
  };
  const Case kCases[] = {
      {"no system bus", "unix:path=" + socket},
      {"unusable bus address", "bogus:"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", c.bus.c_str(), 1);

    // The descriptor is valid, so the error has to come from reaching the responder.
    auto got = Publish({.instance_name = "n", .device_id = "d", .port = 8765, .version = "1"});

    ASSERT_FALSE(got.has_value());
    // Compares the prefix alone; the reason after it may differ between the two cases.
    EXPECT_TRUE(got.error().Message().starts_with("discovery: 播发失败: "))
        << got.error().Message();
  }
  ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

}  // namespace
}  // namespace korvalin::discovery
