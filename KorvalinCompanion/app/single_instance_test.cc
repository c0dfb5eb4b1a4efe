// One companion per session: the lock and the request to show the window,
// between two claims in one process as between two processes.

#include "KorvalinCompanion/app/single_instance.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QString>
#include <memory>

#include "KorvalinCompanion/model/qt_test_environment.h"
#include "testing/temp_dir.h"

namespace korvalin::companion::app {
namespace {

const auto* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new model::testing::QtEnvironment);

// Runs the event loop until `done` holds or a generous bound passes.
template <typename Done>
bool ProcessEventsUntil(Done done) {
  QElapsedTimer timer;
  timer.start();
  while (!done() && timer.elapsed() < 10000)
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  return done();
}

TEST(SingleInstance, SecondClaimAsksTheFirstToShowItsWindow) {
  const QString dir = QString::fromStdString(fixtures::MakeTempDirUntilExit("single_instance"));
  int shows = 0;
  SingleInstance first(dir);
  ASSERT_TRUE(first.Claim([&shows] { ++shows; }));

  SingleInstance second(dir);
  EXPECT_FALSE(second.Claim([] { ADD_FAILURE() << "the second claim must not listen"; }));
  EXPECT_TRUE(ProcessEventsUntil([&shows] { return shows == 1; }));

  SingleInstance third(dir);
  EXPECT_FALSE(third.Claim([] {}));
  EXPECT_TRUE(ProcessEventsUntil([&shows] { return shows == 2; }));
}

TEST(SingleInstance, ReleasedWithItsHolder) {
  const QString dir = QString::fromStdString(fixtures::MakeTempDirUntilExit("single_instance"));
  {
    SingleInstance holder(dir);
    ASSERT_TRUE(holder.Claim([] {}));
  }
  // The socket file of the earlier holder is taken over too.
  int shows = 0;
  SingleInstance next(dir);
  ASSERT_TRUE(next.Claim([&shows] { ++shows; }));
  SingleInstance asker(dir);
  EXPECT_FALSE(asker.Claim([] {}));
  EXPECT_TRUE(ProcessEventsUntil([&shows] { return shows == 1; }));
}

TEST(SingleInstance, SeparateSessionsDoNotMeet) {
  const QString one = QString::fromStdString(fixtures::MakeTempDirUntilExit("session_one"));
  const QString two = QString::fromStdString(fixtures::MakeTempDirUntilExit("session_two"));
  SingleInstance a(one), b(two);
  EXPECT_TRUE(a.Claim([] {}));
  EXPECT_TRUE(b.Claim([] {}));
}

}  // namespace
}  // namespace korvalin::companion::app
