// korvalin-launchctl as the companion uses it, through the launch-agent
// controller: the built daemon as a per-user agent on a free loopback port,
// restarted after kill -9, outliving whoever loaded it, and gone with its
// supervisor after bootout; plus jobs that refuse to stop and agent files
// that cannot load.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <charconv>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "KorvalinCompanion/core/daemon_fixtures.h"
#include "KorvalinCompanion/core/launch_agent.h"
#include "KorvalinCompanion/core/property_list.h"
#include "internal/base/process.h"
#include "testing/temp_dir.h"

namespace korvalin::companion::launchctl {
namespace {

using ::testing::HasSubstr;
namespace fx = core::fixtures;
namespace kt = korvalin::fixtures;

// The state of a loaded agent as `print` shows it.
struct Printed {
  int status = 0;
  std::map<std::string, std::string> fields;

  int Number(const std::string& key) const {
    auto it = fields.find(key);
    int n = 0;
    if (it != fields.end())
      std::from_chars(it->second.data(), it->second.data() + it->second.size(), n);
    return n;
  }
};

Printed Print(std::string_view label = core::kDaemonAgentLabel) {
  base::ProcessOptions options;
  options.argv = {fx::LaunchctlBinary(), "print", core::LaunchAgentServiceTarget(label)};
  auto run = base::RunProcess(options);
  EXPECT_TRUE(run.has_value());
  Printed printed;
  printed.status = run->exit_code;
  size_t start = 0;
  const std::string& out = run->out;
  while (start < out.size()) {
    size_t end = out.find('\n', start);
    if (end == std::string::npos) end = out.size();
    std::string line = out.substr(start, end - start);
    start = end + 1;
    const size_t eq = line.find(" = ");
    if (eq == std::string::npos || !line.starts_with("\t")) continue;
    printed.fields[line.substr(1, eq - 1)] = line.substr(eq + 3);
  }
  return printed;
}

// Each test keeps its loaded jobs in a state folder of its own, and the
// launchctl tool and the supervisors it starts find it through the
// environment they inherit.
class LaunchctlTest : public ::testing::Test {
 protected:
  LaunchctlTest() : root_("launchctl") {
    EXPECT_EQ(::setenv("XDG_RUNTIME_DIR", root_.File("run").c_str(), 1), 0);
    std::filesystem::create_directories(root_.File("run"));
    // The companion makes its folder before it installs the agent.
    std::filesystem::create_directories(TokenDir());
  }

  ~LaunchctlTest() override {
    // Whatever a failed test left loaded goes with it.
    for (const std::string& label : loaded_) {
      base::ProcessOptions options;
      options.argv = {fx::LaunchctlBinary(), "bootout", core::LaunchAgentServiceTarget(label)};
      (void)base::RunProcess(options);
    }
  }

  std::string PlistPath() const { return core::LaunchAgentPlistPath(root_.File("home")); }
  std::string TokenDir() const { return root_.File("companion"); }

  // The agent file for `arguments` run by `program`, as the companion writes
  // it, with `extra` keys added.
  std::string AgentFile(const std::string& program, const std::vector<std::string>& arguments,
                        const core::PlistDict& extra = {}) {
    core::PlistValue plist = core::DaemonAgentPropertyList(
        program, arguments, TokenDir(), {{"KORVALIN_API_BASE", "https://api.korvalin.test/v1/"}});
    auto& dict = std::get<core::PlistDict>(plist.value);
    for (const auto& entry : extra) dict.push_back(entry);
    auto xml = core::WritePropertyList(plist);
    EXPECT_TRUE(xml.has_value());
    return xml.value_or("");
  }

  base::Result<void> Install(const std::string& plist) {
    loaded_.push_back(std::string(core::kDaemonAgentLabel));
    return controller_.Install(plist, PlistPath(), core::kDaemonAgentLabel);
  }

  kt::ScopedTempDir root_;
  core::LaunchctlLaunchAgentController controller_{fx::LaunchctlBinary()};
  std::vector<std::string> loaded_;
};

TEST_F(LaunchctlTest, AgentDaemonOutlivesItsLoaderSurvivesKillAndLeavesWithBootout) {
  const int port = kt::FreeLoopbackPort();
  // Restarted one second after a start at the soonest, so the test need not
  // wait out the usual ten.
  const std::string plist = AgentFile(fx::KorvalindBinary(), fx::ServeArguments(root_.Path(), port),
                                      {{"ThrottleInterval", core::PlistValue{int64_t{1}}}});
  auto installed = Install(plist);
  ASSERT_TRUE(installed.has_value()) << installed.error().Message();
  EXPECT_EQ(fx::ReadText(PlistPath()), plist);

  // launchctl has exited; the supervisor and its daemon go on, in a session
  // of their own.
  ASSERT_TRUE(fx::WaitFor([&] { return fx::Listening(port); }))
      << fx::ReadText(TokenDir() + "/korvalind.stderr.log");
  Printed first = Print();
  ASSERT_EQ(first.status, 0);
  EXPECT_EQ(first.fields["state"], "running");
  EXPECT_EQ(first.fields["path"], PlistPath());
  EXPECT_EQ(first.fields["program"], fx::KorvalindBinary());
  EXPECT_EQ(first.Number("runs"), 1);
  const int supervisor = first.Number("supervisor");
  const int daemon = first.Number("pid");
  ASSERT_GT(supervisor, 0);
  ASSERT_GT(daemon, 0);
  EXPECT_NE(::getsid(supervisor), ::getsid(0));
  EXPECT_NE(::getpgid(daemon), ::getpgid(0));

  // The job's environment is the agent file's, nothing of ours.
  const std::vector<std::string> env = fx::ProcessEnviron(daemon);
  EXPECT_THAT(env, ::testing::Contains("KORVALIN_API_BASE=https://api.korvalin.test/v1/"));
  EXPECT_THAT(env, ::testing::Contains("PATH=/usr/bin:/bin:/usr/sbin:/sbin"));
  for (const std::string& entry : env) {
    EXPECT_FALSE(entry.starts_with("KORVALIN_EXIT_WITH_PARENT=")) << entry;
    EXPECT_FALSE(entry.starts_with("XDG_RUNTIME_DIR=")) << entry;
  }
  EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(daemon) + "/cwd"),
            std::filesystem::path(TokenDir()));

  // A crash is no stop: the job comes back.
  ASSERT_EQ(::kill(daemon, SIGKILL), 0);
  ASSERT_TRUE(fx::WaitFor([&] {
    const Printed now = Print();
    return now.Number("runs") == 2 && now.fields.at("state") == "running";
  }));
  const Printed second = Print();
  EXPECT_EQ(second.fields.at("last exit code"), "signal: KILL");
  const int restarted = second.Number("pid");
  EXPECT_NE(restarted, daemon);
  EXPECT_EQ(second.Number("supervisor"), supervisor);
  ASSERT_TRUE(fx::WaitFor([&] { return fx::Listening(port); }))
      << fx::ReadText(TokenDir() + "/korvalind.stderr.log");

  // Uninstall stops the daemon in order, ends the supervisor and removes the
  // file; nothing is left running.
  auto removed = controller_.Uninstall(PlistPath(), core::kDaemonAgentLabel);
  ASSERT_TRUE(removed.has_value()) << removed.error().Message();
  EXPECT_TRUE(fx::ProcessGone(restarted));
  EXPECT_TRUE(fx::ProcessGone(supervisor));
  EXPECT_FALSE(fx::Listening(port));
  EXPECT_FALSE(std::filesystem::exists(PlistPath()));
  EXPECT_THAT(fx::ReadText(TokenDir() + "/korvalind.stdout.log"), HasSubstr(fx::kOrderlyStopLine));
  EXPECT_EQ(Print().status, 113);

  // A second uninstall finds nothing and is fine.
  EXPECT_TRUE(controller_.Uninstall(PlistPath(), core::kDaemonAgentLabel).has_value());
}

TEST_F(LaunchctlTest, InstallingAgainReplacesTheLoadedAgent) {
  const std::string first = AgentFile("/bin/sleep", {"600"});
  ASSERT_TRUE(Install(first).has_value());
  ASSERT_TRUE(fx::WaitFor([] { return Print().fields["state"] == "running"; }));
  const Printed before = Print();

  const std::string second = AgentFile("/bin/sleep", {"700"});
  auto again = Install(second);
  ASSERT_TRUE(again.has_value()) << again.error().Message();
  ASSERT_TRUE(fx::WaitFor([] { return Print().fields["state"] == "running"; }));
  const Printed after = Print();
  EXPECT_NE(after.Number("supervisor"), before.Number("supervisor"));
  EXPECT_TRUE(fx::ProcessGone(before.Number("pid")));
  EXPECT_TRUE(fx::ProcessGone(before.Number("supervisor")));
  const std::string cmdline =
      fx::ReadText("/proc/" + std::to_string(after.Number("pid")) + "/cmdline");
  EXPECT_EQ(cmdline, std::string("/bin/sleep") + '\0' + "700" + '\0');
  EXPECT_EQ(fx::ReadText(PlistPath()), second);
}

TEST_F(LaunchctlTest, BootoutEndsAJobThatIgnoresSigtermAndAllItStarted) {
  // The job ignores SIGTERM and leaves a child of its own: after the exit
  // time-out both are killed.
  const std::string plist =
      AgentFile("/bin/sh", {"-c", "trap '' TERM; sleep 600 & echo $! > child; wait"},
                {{"ExitTimeOut", core::PlistValue{int64_t{1}}}});
  ASSERT_TRUE(Install(plist).has_value());
  ASSERT_TRUE(fx::WaitFor([&] { return !fx::ReadText(TokenDir() + "/child").empty(); }));
  const int job = Print().Number("pid");
  const int child = std::stoi(fx::ReadText(TokenDir() + "/child"));
  const int supervisor = Print().Number("supervisor");

  ASSERT_TRUE(controller_.Uninstall(PlistPath(), core::kDaemonAgentLabel).has_value());
  EXPECT_TRUE(fx::ProcessGone(job));
  EXPECT_TRUE(fx::ProcessGone(child));
  EXPECT_TRUE(fx::ProcessGone(supervisor));
}

TEST_F(LaunchctlTest, ProcessesThatLeftTheJobsGroupAreAdoptedAndReaped) {
  // The job starts a process in a session of its own and ends once it runs:
  // the orphan comes to the supervisor, which reaps it when it ends instead of
  // leaving a zombie behind.
  const std::string plist = AgentFile("/bin/sh",
                                      {"-c",
                                       "setsid sh -c 'echo $$ > escaped; sleep 1' & "
                                       "while [ ! -s escaped ]; do sleep 0.01; done"},
                                      {{"KeepAlive", core::PlistValue{false}}});
  ASSERT_TRUE(Install(plist).has_value());
  ASSERT_TRUE(fx::WaitFor([&] { return !fx::ReadText(TokenDir() + "/escaped").empty(); }));
  const int escaped = std::stoi(fx::ReadText(TokenDir() + "/escaped"));
  const int supervisor = Print().Number("supervisor");
  const auto parent = [&] {
    const std::string status = fx::ReadText("/proc/" + std::to_string(escaped) + "/status");
    const size_t at = status.find("\nPPid:\t");
    return at == std::string::npos ? 0 : std::atoi(status.c_str() + at + 7);
  };
  ASSERT_TRUE(fx::WaitFor([&] { return parent() == supervisor; }));
  EXPECT_TRUE(fx::WaitFor([&] { return fx::ProcessState(escaped) == 0; }));
  EXPECT_EQ(Print().fields["state"], "waiting");
}

TEST_F(LaunchctlTest, AgentsThatCannotLoadAreRefusedWithTheToolsText) {
  struct Case {
    std::string name;
    std::string plist;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"not a property list", "hello", "launchctl 失败：Bootstrap failed: 5: Input/output error"},
      {"no program", "<plist><dict><key>Label</key><string>x</string></dict></plist>",
       "ProgramArguments: missing or empty"},
      {"a label that is no name",
       "<plist><dict><key>Label</key><string>../x</string><key>ProgramArguments</key>"
       "<array><string>/bin/true</string></array></dict></plist>",
       "Label: missing or not usable as a name"},
      {"KeepAlive as a dictionary",
       "<plist><dict><key>Label</key><string>x</string><key>ProgramArguments</key>"
       "<array><string>/bin/true</string></array><key>KeepAlive</key><dict/></dict></plist>",
       "KeepAlive: not a Boolean"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Install(c.plist);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(base::Is(got.error(), core::ErrLaunchctlFailed));
    EXPECT_THAT(got.error().Message(), HasSubstr(c.want));
    EXPECT_EQ(fx::ReadText(PlistPath()), c.plist) << "the file stays";
  }

  // A second bootstrap of a loaded label is refused; the first stays.
  ASSERT_TRUE(Install(AgentFile("/bin/sleep", {"600"})).has_value());
  base::ProcessOptions again;
  again.argv = {fx::LaunchctlBinary(), "bootstrap", core::LaunchAgentDomainTarget(), PlistPath()};
  auto run = base::RunProcess(again);
  ASSERT_TRUE(run.has_value());
  EXPECT_EQ(run->exit_code, 5);
  EXPECT_THAT(run->err, HasSubstr("service already loaded"));
  EXPECT_EQ(Print().status, 0);

  // Another user's domain is not ours to load into.
  base::ProcessOptions foreign;
  foreign.argv = {fx::LaunchctlBinary(), "bootstrap", "gui/" + std::to_string(::getuid() + 1),
                  PlistPath()};
  auto refused = base::RunProcess(foreign);
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->exit_code, 1);
}

TEST_F(LaunchctlTest, JobsWithoutKeepAliveRunOnceAndProgramsThatCannotStartAreRetried) {
  const std::string once =
      AgentFile("/bin/sh", {"-c", "exit 7"}, {{"KeepAlive", core::PlistValue{false}}});
  // The companion's file says KeepAlive true; the later key wins.
  ASSERT_TRUE(Install(once).has_value());
  ASSERT_TRUE(fx::WaitFor([] { return Print().fields["last exit code"] == "exit status 7"; }));
  EXPECT_EQ(Print().fields["state"], "waiting");
  EXPECT_EQ(Print().Number("runs"), 1);

  const std::string missing = AgentFile(root_.File("no-such-daemon"), {"serve"},
                                        {{"ThrottleInterval", core::PlistValue{int64_t{1}}}});
  ASSERT_TRUE(Install(missing).has_value());
  ASSERT_TRUE(fx::WaitFor([] { return Print().Number("runs") >= 2; }));
  EXPECT_THAT(Print().fields["last spawn error"], HasSubstr("no such file or directory"));
}

}  // namespace
}  // namespace korvalin::companion::launchctl
