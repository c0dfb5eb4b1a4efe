#pragma once

// A test fixture: a server over a catalog that the test fills first, with an
// admin console that knows one paired library, "trip" over photos/trip,
// whose phone holds the token "trip-token".

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "internal/base/clock.h"
#include "internal/httpx/httpx.h"
#include "internal/serve/catalog_testing.h"
#include "internal/serve/library_access_fake.h"
#include "internal/serve/serve_testing.h"
#include "internal/serve/server_internal.h"

namespace korvalin::serve::fixtures {

inline constexpr std::string_view kTripBearer = "Bearer trip-token";

class ScopedServerFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = MakeTempDir();
    Options options = TestOptions(dir_, &clock_);
    photos_ = options.allowed_roots.front();
    writer_ = std::make_unique<CatalogWriter>(options.store_path, state::RootMap{{"", photos_}});
    Fill();
    if (HasFatalFailure()) return;
    server_ = NewTestServer(options);
    ASSERT_NE(server_, nullptr);
    access_ = std::make_shared<FakeLibraryAccess>(clock_);
    access_->AddPairedLibrary("trip", "Trip", {photos_ + "/trip"}, "trip-token");
    server_->SetLibraryAccess(access_);
    handler_ = server_->ApiHandler();
  }

  // Writes the catalog (through writer_) before the server opens it.
  virtual void Fill() = 0;

  httpx::RecordedResponse Send(std::string_view method, std::string_view target,
                               std::string_view authorization, std::string body = {}) {
    httpx::Request r = httpx::Request::Make(method, target, std::move(body));
    if (!authorization.empty()) r.Headers().Set("Authorization", authorization);
    return httpx::Record(handler_, r);
  }

  base::FakeClock clock_;
  std::string dir_;
  std::string photos_;
  std::unique_ptr<CatalogWriter> writer_;
  std::unique_ptr<ServerImpl> server_;
  std::shared_ptr<FakeLibraryAccess> access_;
  httpx::Handler handler_;
};

}  // namespace korvalin::serve::fixtures
