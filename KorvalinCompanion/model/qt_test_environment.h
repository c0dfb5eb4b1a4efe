#pragma once

// The application object that the companion's model tests need, one for the
// whole test binary.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QThread>
#include <memory>
#include <string>

#include "KorvalinCompanion/model/loopback_session.h"
#include "testing/temp_dir.h"

namespace korvalin::companion::model::testing {

// Lets the requests a test left in flight end before the application object
// goes; each ends within its session's time-out at the latest.
inline void EndLoopbackExchanges() {
  const QDeadlineTimer deadline(10000);
  while (!SharedSessionsIdle() && !deadline.hasExpired()) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QThread::msleep(2);
  }
  EndSharedSessions();
  const QDeadlineTimer settle(200);
  while (!settle.hasExpired()) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QThread::msleep(2);
  }
}

// One application object for the whole binary, and Application Support in a
// folder of the test's own: the trust delegate reads the stored
// configuration, and the preferences write the standard user defaults there.
class QtEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    config_home_ = fixtures::MakeTempDirUntilExit("companion_config");
    ASSERT_EQ(::setenv("XDG_CONFIG_HOME", config_home_.c_str(), 1), 0);
    app_ = std::make_unique<QCoreApplication>(argc_, argv_);
  }
  void TearDown() override {
    EndLoopbackExchanges();
    app_.reset();
  }

  const std::string& ConfigHome() const { return config_home_; }

 private:
  int argc_ = 1;
  char name_[16] = "companion_test";
  char* argv_[2] = {name_, nullptr};
  std::string config_home_;
  std::unique_ptr<QCoreApplication> app_;
};

}  // namespace korvalin::companion::model::testing
