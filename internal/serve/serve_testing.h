#pragma once

// Test helpers: a server over a fresh data directory, and requests made in
// memory with the headers phones send.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <string>

#include "internal/base/clock.h"
#include "internal/base/path.h"
#include "internal/httpx/httpx.h"
#include "internal/serve/server_internal.h"
#include "testing/temp_dir.h"

namespace korvalin::serve::fixtures {

inline constexpr std::string_view kServiceToken = "service-token-0123456789abcdef";

// A new empty directory under the test's temporary directory, removed when
// the test binary exits.
inline std::string MakeTempDir() {
  return base::CleanPath(korvalin::fixtures::MakeTempDirUntilExit("serve"));
}

// Options for a server whose data directory is `dir`, with one allowed root.
inline Options TestOptions(const std::string& dir, base::Clock* clock = nullptr) {
  std::string photos = dir + "/photos";
  ::mkdir(photos.c_str(), 0755);
  Options options;
  options.store_path = dir + "/state.db";
  options.thumbnail_dir = dir + "/thumbnails";
  options.device_id = "device-1";
  options.token = std::string(kServiceToken);
  options.allowed_roots = {photos};
  options.clock = clock;
  return options;
}

inline std::unique_ptr<ServerImpl> NewTestServer(Options options) {
  auto server = ServerImpl::Create(std::move(options));
  EXPECT_TRUE(server.has_value()) << server.error().Message();
  return server ? std::move(*server) : nullptr;
}

// A request made in memory; `authorization` is sent when not empty.
inline httpx::Request MakeRequest(std::string_view method, std::string_view target,
                                  std::string_view authorization = {}) {
  httpx::Request r = httpx::Request::Make(method, target);
  if (!authorization.empty()) r.Headers().Set("Authorization", authorization);
  return r;
}

inline std::string ServiceBearer() { return "Bearer " + std::string(kServiceToken); }

}  // namespace korvalin::serve::fixtures
