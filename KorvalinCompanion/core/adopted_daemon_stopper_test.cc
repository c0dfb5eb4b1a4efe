// The adopted-daemon stopper: lsof's field output read as the tool writes
// it, a stand-in lsof for the exact command line, and the real lsof finding a
// real daemon and a program that is not one on free loopback ports.

#include "KorvalinCompanion/core/adopted_daemon_stopper.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "KorvalinCompanion/core/daemon_fixtures.h"
#include "KorvalinCompanion/core/daemon_process.h"
#include "internal/base/process.h"
#include "testing/temp_dir.h"

namespace korvalin::companion::core {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
namespace fx = fixtures;
namespace kt = korvalin::fixtures;

// Runs the parser and the filter in sequence on fixed text, so no lsof is started and no signal is
// sent. A rejected id becomes 0 in the parser and is then dropped by the filter's test for ids
// above 0.
TEST(LsofOutputTest, OnlyTheDaemonsOwnListenersWithPositiveIdsAreSignalled) {
  struct Case {
    std::string name;
    std::string output;
    std::vector<int> want;
  };
  // The id beyond 32 bits is 2^32 + 1, which cut down to 32 bits would be 1, a valid process id;
  // the parser must reject it rather than wrap. In the case with p1 and p2, the second process
  // keeps an empty command, so only 1 is wanted.
  const std::vector<Case> cases = {
      {"the daemon", "p123\nckorvalind\n", {123}},
      {"a path ending in the daemon's name", "p123\nc/opt/bin/korvalind\n", {123}},
      {"the daemon, then another program", "p123\nc/opt/bin/korvalind\np456\ncpython3\n", {123}},
      {"several daemons in the order found", "p9\nckorvalind\np4\nckorvalind\n", {9, 4}},
      {"id 0", "p0\nckorvalind\n", {}},
      {"a negative id", "p-5\nckorvalind\n", {}},
      {"a signed id", "p+77\nckorvalind\n", {77}},
      {"an id that is no number", "p12a\nckorvalind\n", {}},
      {"an id beyond 32 bits", "p4294967297\nckorvalind\n", {}},
      {"a command before any process belongs to nobody", "ckorvalind\np77\n", {}},
      {"a command line of another process does not carry over", "p1\nckorvalind\np2\n", {1}},
      {"names that only look alike",
       "p1\nckorvalindx\np2\nc/opt/xkorvalind\np3\ncKorvalind\np4\nc/korvalind/bin\n",
       {}},
      {"other fields are ignored", "p31\nf7\nn127.0.0.1:8765\nckorvalind\nPTCP\n", {31}},
      {"carriage returns, form feeds and Unicode line breaks split lines too",
       "p5\r\nckorvalind\fp6\u2028ckorvalind\u0085p7\u2029ckorvalind\v",
       {5, 6, 7}},
      {"nothing", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DaemonPids(ParseLsofListeners(c.output)), c.want);
  }
  // The parser itself filters nothing: other programs stay in the list with their commands, which
  // is what lets Stop report them as foreign.
  EXPECT_THAT(ParseLsofListeners("p123\nc/opt/bin/korvalind\np456\ncnginx\n"),
              ElementsAre(PortListener{123, "/opt/bin/korvalind"}, PortListener{456, "nginx"}));
}

// A stand-in lsof that records its arguments and prints `output`.
std::string FakeLsof(const kt::ScopedTempDir& dir, const std::string& output) {
  // The script leaves its arguments in "args" beside itself, one per line, where a test can read
  // them or check that the script never ran. `output` becomes the format string of a shell printf
  // inside single quotes, so callers write "\\n" for a line break and must avoid quotes and
  // percent signs.
  const std::string path = dir.File("lsof");
  fx::WriteText(path,
                "#!/bin/sh\nprintf '%s\\n' \"$@\" > " + dir.File("args") + "\nprintf '" + output +
                    "'\necho 'lsof: WARNING: can't stat() fuse' >&2\nexit 1\n",
                0755);
  return path;
}

TEST(LsofAdoptedDaemonStopperTest, AsksLsofForTheListenersOfThePortOnly) {
  kt::ScopedTempDir dir("stopper_args");
  // 2147483647 is the largest id the parser accepts. Since "cat" is not the daemon's name, the
  // process goes to the foreign list and Stop never tries to open or signal it.
  LsofAdoptedDaemonStopper stopper(FakeLsof(dir, "p2147483647\\nccat\\n"));
  const AdoptedStopOutcome outcome = stopper.Stop(8765);
  EXPECT_EQ(fx::ReadText(dir.File("args")), "-nP\n-iTCP:8765\n-sTCP:LISTEN\n-F\npc\n");
  EXPECT_THAT(outcome.signalled, IsEmpty());
  EXPECT_THAT(outcome.foreign, ElementsAre(PortListener{2147483647, "cat"}));

  for (int port : {0, -1, 65536, 70000}) {
    SCOPED_TRACE(port);
    // Removes the record of the previous run; otherwise the old file would make the check below
    // fail even when lsof was not started.
    std::filesystem::remove(dir.File("args"));
    const AdoptedStopOutcome none = stopper.Stop(port);
    EXPECT_FALSE(std::filesystem::exists(dir.File("args"))) << "lsof ran";
    EXPECT_THAT(none.signalled, IsEmpty());
    EXPECT_THAT(none.foreign, IsEmpty());
  }

  // Without lsof nothing is found and nothing fails.
  const AdoptedStopOutcome missing = LsofAdoptedDaemonStopper(dir.File("no-lsof")).Stop(8765);
  // A run that could not start counts as empty output, which parses to no listeners.
  EXPECT_THAT(missing.signalled, IsEmpty());
}

// A program that is not the daemon, listening on a loopback port.
class ForeignListener {
 public:
  // Returns only after the script has printed "ready", which it does after listen(), so a test can
  // query the port at once without polling. The flush matters because Python buffers output to a
  // pipe, and the line would otherwise stay unsent during the long sleep.
  explicit ForeignListener(int port) {
    base::ProcessOptions options;
    options.argv = {"/usr/bin/python3", "-c",
                    "import socket, sys, time\n"
                    "s = socket.socket()\n"
                    "s.bind(('127.0.0.1', int(sys.argv[1])))\n"
                    "s.listen()\n"
                    "print('ready', flush=True)\n"
                    "time.sleep(600)\n",
                    std::to_string(port)};
    auto started = base::PipedProcess::Start(options);
    EXPECT_TRUE(started.has_value()) << started.error().Message();
    process_ = std::move(*started);
    auto line = process_->ReadLine(64);
    EXPECT_TRUE(line.has_value() && *line == std::optional<std::string>("ready"));
  }

  base::PipedProcess& Process() { return *process_; }

 private:
  std::unique_ptr<base::PipedProcess> process_;
};

// Uses real processes and the default lsof path. The order matters: the foreign and idle ports
// come first, while the daemon must still be running afterwards, and the daemon's own port comes
// last because that stop ends it.
TEST(LsofAdoptedDaemonStopperTest, SignalsOnlyADaemonListeningOnThePort) {
  kt::ScopedTempDir root("stopper_daemon");
  const int daemon_port = kt::FreeLoopbackPort();
  auto daemon = PosixDaemonProcessLauncher().Start(
      fx::KorvalindBinary(), fx::ServeArguments(root.Path(), daemon_port), {});
  ASSERT_TRUE(daemon.has_value()) << daemon.error().Message();
  // Also stops waiting when the daemon exits early, so a failed start need not use up the whole
  // wait; the next assertion then tells a dead daemon from a listening one.
  ASSERT_TRUE(fx::WaitFor([&] { return fx::Listening(daemon_port) || !(*daemon)->IsRunning(); }));
  ASSERT_TRUE((*daemon)->IsRunning());

  const int foreign_port = kt::FreeLoopbackPort();
  ForeignListener foreign(foreign_port);
  ASSERT_TRUE(fx::Listening(foreign_port));
  // Chosen while both listeners already hold their ports.
  const int idle_port = kt::FreeLoopbackPort();

  LsofAdoptedDaemonStopper stopper;

  // A program that is not the daemon is named, and keeps running.
  const AdoptedStopOutcome on_foreign = stopper.Stop(foreign_port);
  EXPECT_THAT(on_foreign.signalled, IsEmpty());
  ASSERT_EQ(on_foreign.foreign.size(), 1u);
  EXPECT_EQ(on_foreign.foreign[0].command, "python3");
  EXPECT_TRUE(fx::Listening(foreign_port));
  EXPECT_TRUE((*daemon)->IsRunning());

  // Nobody on the port: nothing to do.
  const AdoptedStopOutcome on_idle = stopper.Stop(idle_port);
  EXPECT_THAT(on_idle.signalled, IsEmpty());
  EXPECT_THAT(on_idle.foreign, IsEmpty());
  EXPECT_TRUE((*daemon)->IsRunning());

  // The daemon on its own port gets SIGTERM and stops in order.
  const AdoptedStopOutcome on_daemon = stopper.Stop(daemon_port);
  // The id found through lsof must be exactly that of the child started above, and the only one.
  EXPECT_THAT(on_daemon.signalled, ElementsAre((*daemon)->Pid()));
  EXPECT_THAT(on_daemon.foreign, IsEmpty());
  // Stop returns without waiting for the process to end, so the exit has to be awaited here.
  EXPECT_EQ((*daemon)->WaitForExit(fx::kPatience), (ChildExit{0, 0}));
  // Stopping the daemon must not disturb the program on the other port.
  EXPECT_TRUE(fx::Listening(foreign_port));
}

}  // namespace
}  // namespace korvalin::companion::core
