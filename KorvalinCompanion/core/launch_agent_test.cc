// The agent file and its controller: the daemon's property list written and
// read back, the reader's refusals, and the controller's launchctl command
// lines, failures and files, through a stand-in launchctl that records what
// it is asked.

#include "KorvalinCompanion/core/launch_agent.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "KorvalinCompanion/core/core_fixtures.h"
#include "KorvalinCompanion/core/daemon_fixtures.h"
#include "KorvalinCompanion/core/property_list.h"
#include "testing/temp_dir.h"

namespace korvalin::companion::core {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
namespace fx = fixtures;
namespace kt = korvalin::fixtures;

// Follows one description through the writer and back through the reader, checking the text in
// between. The ampersand, the angle brackets and the Chinese folder name are there to exercise the
// escaping.
TEST(PropertyListTest, DaemonAgentFileHoldsTheJobAndReadsBack) {
  const std::map<std::string, std::string> env = {
      {"KORVALIN_API_BASE", "https://api.korvalin.test/v1/"},
      {"KV_FACE_MODELS", "/Apps/K & K.app/Contents/Resources/FaceModels"}};
  const PlistValue plist = DaemonAgentPropertyList("/Apps/K & K.app/Contents/MacOS/korvalind",
                                                   {"serve", "--allow", "/照片/<2024>"},
                                                   "/home/o/.config/KorvalinCompanion", env);
  auto xml = WritePropertyList(plist);
  ASSERT_TRUE(xml.has_value()) << xml.error().Message();
  // Pins the header, the tab indentation and the order: Label is the first pair of the dictionary
  // and has to come out first.
  EXPECT_TRUE(
      xml->starts_with("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n"
                       "<dict>\n\t<key>Label</key>\n"
                       "\t<string>com.korvalin.companion.korvalind</string>\n"))
      << *xml;
  EXPECT_THAT(*xml, HasSubstr("<string>/Apps/K &amp; K.app/Contents/MacOS/korvalind</string>"));
  // The angle brackets are escaped, while the Chinese characters pass through as they are.
  EXPECT_THAT(*xml, HasSubstr("<string>/照片/&lt;2024&gt;</string>"));
  EXPECT_THAT(*xml, HasSubstr("<key>RunAtLoad</key>\n\t<true/>"));
  EXPECT_THAT(*xml, HasSubstr("<key>KeepAlive</key>\n\t<true/>"));
  EXPECT_THAT(*xml, HasSubstr("\t<key>StandardErrorPath</key>\n"
                              "\t<string>/home/o/.config/KorvalinCompanion/korvalind.stderr.log"
                              "</string>"));
  // This variable is not in `env`, so its name must not turn up in the file.
  EXPECT_THAT(*xml, Not(HasSubstr("KORVALIN_EXIT_WITH_PARENT")));

  auto back = ReadPropertyList(*xml);
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  // Compares the whole tree, so a value lost or altered on the way shows up even if no line here
  // names it.
  EXPECT_EQ(*back, plist);
  const PlistValue* args = back->Find("ProgramArguments");
  ASSERT_NE(args, nullptr);
  ASSERT_NE(args->AsArray(), nullptr);
  // Four elements: the binary, then "serve", "--allow" and the folder.
  EXPECT_EQ(args->AsArray()->size(), 4u);
  EXPECT_EQ(*back->Find("WorkingDirectory")->AsString(), "/home/o/.config/KorvalinCompanion");

  // Without an environment the key is left out.
  const PlistValue bare = DaemonAgentPropertyList("/k", {"serve"}, "/t", {});
  EXPECT_EQ(bare.Find("EnvironmentVariables"), nullptr);
  EXPECT_NE(bare.Find("KeepAlive"), nullptr);
}

// The first half reads one document holding the accepted forms: a DOCTYPE, a comment, character
// references, empty elements and a repeated key. The second half lists texts the reader has to
// refuse.
TEST(PropertyListTest, ReaderTakesWhatOtherWritersProduceAndRefusesTheRest) {
  auto read = ReadPropertyList(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//X//DTD PLIST 1.0//EN\" \"http://x.invalid/p.dtd\">\n"
      "<!-- written by hand -->\n"
      "<plist version=\"1.0\"><dict>"
      "<key>A</key><string>a &#x263A; &#38; &quot;q&quot; &apos;</string>"
      "<key>E</key><string/><key>N</key><integer> -42 </integer>"
      "<key>F</key><false/><key>T</key><true></true>"
      "<key>L</key><array><string>x</string><array/><dict/></array>"
      "<key>A</key><string>last wins</string>"
      "</dict></plist>");
  ASSERT_TRUE(read.has_value()) << read.error().Message();
  EXPECT_EQ(*read->Find("A")->AsString(), "last wins");
  EXPECT_EQ(*read->Find("E")->AsString(), "");
  // The blanks around -42 are skipped.
  EXPECT_EQ(*read->Find("N")->AsInteger(), -42);
  EXPECT_EQ(*read->Find("F")->AsBool(), false);
  // An element opened and closed with nothing inside counts the same as <true/>.
  EXPECT_EQ(*read->Find("T")->AsBool(), true);
  // The text, the empty array and the empty dictionary each count as an element.
  EXPECT_EQ(read->Find("L")->AsArray()->size(), 3u);
  // The document has seven keys, but the second A replaces the first, which leaves six.
  EXPECT_EQ(read->AsDict()->size(), 6u);
  // Reads the references on their own, because the A that held them above was replaced. &#x263A;
  // is hexadecimal; &#38; is decimal and gives an ampersand.
  EXPECT_EQ(*ReadPropertyList("<plist><string>a &#x263A; &#38;</string></plist>")->AsString(),
            "a \u263A &");

  // Besides broken structure, this covers real, data and date values, CDATA, unknown entities, the
  // character 0, which XML forbids, and bytes that are not UTF-8. 1e3 is no plain integer, and
  // 99999999999999999999 exceeds the 64-bit maximum of about 9.2e18.
  const std::vector<std::string> refused = {
      "",
      "<dict/>",
      "<plist></plist>",
      "<plist><string>a</string><string>b</string></plist>",
      "<plist><string>a</plist>",
      "<plist><string>a<b/></string></plist>",
      "<plist><real>1.5</real></plist>",
      "<plist><data>AA==</data></plist>",
      "<plist><date>2026-01-01T00:00:00Z</date></plist>",
      "<plist><integer>1e3</integer></plist>",
      "<plist><integer>99999999999999999999</integer></plist>",
      "<plist><string>&bogus;</string></plist>",
      "<plist><string>&#0;</string></plist>",
      "<plist><string><![CDATA[x]]></string></plist>",
      "<plist><dict><string>no key</string></dict></plist>",
      "<plist><dict><key>k</key></dict></plist>",
      "<plist><string>\xff</string></plist>",
      "<plist><string>a</string></plist> trailing",
      "<plist><true>x</true></plist>",
      "<plist><<<<",
  };
  for (const std::string& xml : refused) {
    SCOPED_TRACE(xml);
    EXPECT_FALSE(ReadPropertyList(xml).has_value());
  }
  // Nesting is bounded, so a hostile file cannot exhaust the stack.
  std::string deep = "<plist>";
  // The arrays are all closed again, so the text is well formed and its depth of 100 is the one
  // reason to refuse it.
  for (int i = 0; i < 100; ++i) deep += "<array>";
  for (int i = 0; i < 100; ++i) deep += "</array>";
  EXPECT_FALSE(ReadPropertyList(deep + "</plist>").has_value());
}

// XML 1.0 has no way to write the bell character, even as a reference, and 0xff is not UTF-8. Tab,
// line feed and carriage return are the control characters it does allow.
TEST(PropertyListTest, WriterRefusesTextXmlCannotCarry) {
  EXPECT_FALSE(WritePropertyList(PlistValue{std::string("bell\a")}).has_value());
  EXPECT_FALSE(WritePropertyList(PlistValue{std::string("\xff")}).has_value());
  EXPECT_TRUE(WritePropertyList(PlistValue{std::string("tab\tline\ncr\r")}).has_value());
}

TEST(LaunchAgentTest, TargetsPathsAndDescriptions) {
  const std::string uid = std::to_string(::getuid());
  EXPECT_EQ(LaunchAgentDomainTarget(), "gui/" + uid);
  EXPECT_EQ(LaunchAgentServiceTarget(kDaemonAgentLabel),
            "gui/" + uid + "/com.korvalin.companion.korvalind");
  EXPECT_EQ(LaunchAgentPlistPath("/home/o"),
            "/home/o/Library/LaunchAgents/com.korvalin.companion.korvalind.plist");

  // The two errors differ in stderr_text alone, so this shows that the text, when present, takes
  // the place of the status.
  const LaunchAgentError quiet{{"bootstrap", "gui/0", "/p"}, 5, ""};
  EXPECT_EQ(quiet.Description(), "launchctl 失败（退出码 5）");
  const LaunchAgentError said{{"bootstrap", "gui/0", "/p"}, 5, "Bootstrap failed: 5"};
  EXPECT_EQ(said.Description(), "launchctl 失败：Bootstrap failed: 5");
  // The error must match the sentinel and still read exactly like the description, since callers
  // may test the one and show the other.
  EXPECT_TRUE(base::Is(said.ToError(), ErrLaunchctlFailed));
  EXPECT_EQ(said.ToError().Message(), said.Description());
}

// A stand-in launchctl: appends each command line to "calls", prints
// `stderr_text` to standard error and exits with `bootstrap_status` for
// bootstrap and `bootout_status` for bootout.
std::string FakeLaunchctl(const kt::ScopedTempDir& dir, int bootstrap_status, int bootout_status,
                          const std::string& stderr_text = "") {
  const std::string path = dir.File("launchctl");
  // bootstrap exits with 99 unless the file it is given exists, so an Install that registered
  // before writing would fail here; a command other than these two exits with 64. `stderr_text`
  // becomes a printf format in single quotes: "\\n" in a test turns into a newline, and the text
  // must hold no single quote or percent sign. Mode 0755 lets the script be run.
  fx::WriteText(path,
                "#!/bin/sh\n"
                "echo \"$*\" >> " +
                    dir.File("calls") +
                    "\n"
                    "printf '" +
                    stderr_text +
                    "' >&2\n"
                    "case \"$1\" in\n"
                    "  bootstrap) test -f \"$3\" || exit 99; exit " +
                    std::to_string(bootstrap_status) +
                    ";;\n"
                    "  bootout) exit " +
                    std::to_string(bootout_status) +
                    ";;\n"
                    "esac\n"
                    "exit 64\n",
                0755);
  return path;
}

// The script appends to "calls" on each run, so the file holds the command lines of both installs
// in order.
TEST(LaunchctlLaunchAgentControllerTest, InstallBootsOutWritesAndBootstraps) {
  kt::ScopedTempDir dir("agent_install");
  // "home" does not exist yet, so Install has to make the folders down to LaunchAgents.
  const std::string plist_path = LaunchAgentPlistPath(dir.File("home"));
  // The bootout before an install fails when nothing is loaded: ignored.
  LaunchctlLaunchAgentController controller(FakeLaunchctl(dir, 0, 3, "Boot-out failed: 3\\n"));
  const std::string service = LaunchAgentServiceTarget(kDaemonAgentLabel);
  const std::string domain = LaunchAgentDomainTarget();

  // Succeeds although the bootout exits with 3 and writes to standard error.
  ASSERT_TRUE(controller.Install("<plist>one</plist>", plist_path, kDaemonAgentLabel).has_value());
  EXPECT_EQ(fx::ReadText(plist_path), "<plist>one</plist>");
  EXPECT_EQ(fixtures::Mode(plist_path), 0644u);
  // The second install replaces the first file and loads it again.
  ASSERT_TRUE(controller.Install("<plist>two</plist>", plist_path, kDaemonAgentLabel).has_value());
  EXPECT_EQ(fx::ReadText(plist_path), "<plist>two</plist>");
  // Four lines for two installs: each boots out the label first and then bootstraps the file, the
  // first time too, when nothing is registered.
  EXPECT_EQ(fx::ReadText(dir.File("calls")), "bootout " + service + "\nbootstrap " + domain + " " +
                                                 plist_path + "\nbootout " + service +
                                                 "\nbootstrap " + domain + " " + plist_path + "\n");
  // An atomic write goes through a temporary file; one entry means that just the agent file
  // remains.
  EXPECT_EQ(kt::Entries(std::filesystem::path(plist_path).parent_path().string()).size(), 1u)
      << "no temporary file left";

  ASSERT_TRUE(controller.Uninstall(plist_path, kDaemonAgentLabel).has_value());
  EXPECT_FALSE(std::filesystem::exists(plist_path));
  // Nothing registered and no file: still fine, and nothing changes.
  ASSERT_TRUE(controller.Uninstall(plist_path, kDaemonAgentLabel).has_value());
  EXPECT_FALSE(std::filesystem::exists(plist_path));
}

// Covers three ways to fail: launchctl reporting an error, launchctl that cannot be started, and a
// folder that cannot be made. The first alone carries ErrLaunchctlFailed.
TEST(LaunchctlLaunchAgentControllerTest, FailingBootstrapKeepsTheFileAndSaysWhy) {
  kt::ScopedTempDir dir("agent_fail");
  const std::string plist_path = LaunchAgentPlistPath(dir.File("home"));
  struct Case {
    std::string name;
    std::string stderr_text;
    int status;
    std::string description;
  };
  // The blank text trims to nothing, and "\\377" is printf's octal for the byte 0xff, which is not
  // UTF-8, so both fall back to the status. The message loses its surrounding newlines but keeps
  // its own "5:".
  const std::vector<Case> cases = {
      {"silent", "", 5, "launchctl 失败（退出码 5）"},
      {"blank", "  \\n\\t", 37, "launchctl 失败（退出码 37）"},
      {"with a message", "\\nBootstrap failed: 5: Input/output error\\n", 5,
       "launchctl 失败：Bootstrap failed: 5: Input/output error"},
      {"not UTF-8", "\\377\\n", 5, "launchctl 失败（退出码 5）"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case overwrites the same script. The bootout succeeds, so the status in the description
    // comes from the bootstrap.
    LaunchctlLaunchAgentController controller(FakeLaunchctl(dir, c.status, 0, c.stderr_text));
    auto got = controller.Install("<plist/>", plist_path, kDaemonAgentLabel);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), c.description);
    EXPECT_TRUE(base::Is(got.error(), ErrLaunchctlFailed));
    // The failed registration leaves the new file where it was written.
    EXPECT_EQ(fx::ReadText(plist_path), "<plist/>");
  }

  // A launchctl that cannot run at all is the start error, not a status.
  auto missing = LaunchctlLaunchAgentController(dir.File("none"))
                     .Install("<plist/>", plist_path, kDaemonAgentLabel);
  ASSERT_FALSE(missing.has_value());
  // The bootout could not start either, but that result is ignored; the error seen here is the
  // bootstrap's start failure.
  EXPECT_FALSE(base::Is(missing.error(), ErrLaunchctlFailed));
  EXPECT_THAT(missing.error().Message(), HasSubstr("no such file or directory"));

  // A folder that cannot be made: the file system's error, nothing run.
  fx::WriteText(dir.File("blocker"), "x");
  // The cases above left a "calls" file; with it gone, one found at the end could come only from
  // the install below.
  std::filesystem::remove(dir.File("calls"));
  LaunchctlLaunchAgentController controller(FakeLaunchctl(dir, 0, 0));
  // "blocker" is a regular file, so no folder can be made beneath it and Install returns before
  // its first launchctl call.
  auto blocked = controller.Install("<plist/>", dir.File("blocker") + "/LaunchAgents/a.plist", "a");
  ASSERT_FALSE(blocked.has_value());
  EXPECT_FALSE(std::filesystem::exists(dir.File("calls")));
}

}  // namespace
}  // namespace korvalin::companion::core
