// The `ambrix` program on its own, without a helper: reading its command line, keeping the
// pairing, and saying what is wrong when it cannot go on.

#include "tests/support/Subprocess.hpp"

#include "link/pairing/PairingCode.hpp"
#include "link/pairing/PairingKey.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <sstream>

using namespace ambrix;
using namespace ambrix::testing;
namespace fs = std::filesystem;

namespace {

// The build directory is compiled in, so the tests run the program just built and not one found on
// the PATH.
const std::string ambrixProgram = AMBRIX_BINARY_DIR "/bin/ambrix";

// Runs the real program as a child process with its home and configuration folders inside a
// temporary root. It therefore neither sees nor changes the pairing of whoever runs the tests.
// Runs within one test share only the files under root_, which is how one call can pair and the
// next use that pairing.
class DeviceProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so it needs a string it may change.
    std::string pattern = (fs::temp_directory_path() / "ambrix-device-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    // Only the home folder is made here. The configuration folder is left to the program, so that
    // the pairing test can check the mode it creates its own folder with.
    fs::create_directory(root_ / "home");
    useEnvironment({{"XDG_CONFIG_HOME", (root_ / "config").string()}});
  }

  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  // Builds the environment anew instead of adding to the current one: the XDG_CONFIG_HOME from
  // SetUp is lost unless it is passed again. HOME is supplied here, so a test need not repeat it.
  void useEnvironment(Environment overrides) {
    overrides.emplace("HOME", (root_ / "home").string());
    environment_ = environmentWith(overrides);
  }

  // The program's own path goes in front as the first argument. The input is what the program
  // reads on standard input, as when a pairing URL is piped in.
  Finished ambrix(std::vector<std::string> arguments, std::string_view input = {}) {
    arguments.insert(arguments.begin(), ambrixProgram);
    return runProgram(arguments, environment_, input);
  }

  // A file that cannot be opened gives an empty string, not an error.
  static std::string fileText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }

  fs::path root_;
  Environment environment_;
};

struct UsageCase {
  std::vector<std::string> arguments;
  std::string complaint;  // part of the error line
  std::string usage;      // part of the usage line that follows it
};

TEST_F(DeviceProgram, RefusesCommandLinesItCannotReadBeforeLookingForThePairing) {
  // The program is not paired here, so any of these that went past reading its words would
  // fail with status 1 instead.
  const UsageCase cases[] = {
      {{}, "no command given", "usage: ambrix [--json]"},
      {{"frob"}, "unknown command “frob”", "usage: ambrix [--json]"},
      {{"--host"}, "“--host” needs a host name or address", "usage: ambrix [--json]"},
      {{"display"}, "needs create, resize or remove", "usage: ambrix display create"},
      {{"display", "make", "1", "2"}, "not “make”", "usage: ambrix display create"},
      {{"display", "create", "1194"}, "needs more arguments", "usage: ambrix display create W H [SCALE]"},
      {{"display", "create", "1194", "x"}, "the height must be a number greater than 0", "display create"},
      {{"display", "create", "0", "834"}, "the width must be a number greater than 0", "display create"},
      {{"display", "create", "nan", "834"}, "not “nan”", "display create"},
      {{"display", "create", "1194", "834", "2", "3"}, "does not take “3”", "display create"},
      {{"display", "resize", "-1", "10", "10"}, "the display ID must be a whole number", "display resize"},
      {{"display", "remove", "4294967296"}, "from 0 to 4294967295", "display remove ID"},
      {{"move", "5201", "1", "--fast"}, "“move” has no option “--fast”", "move WINDOW DISPLAY [--fit]"},
      {{"move", "5201", "1", "--fit", "--fit"}, "“--fit” is given twice", "move"},
      {{"move", "5201", "1", "--fit=yes"}, "“--fit” takes no value", "move"},
      {{"move", "52O1", "1"}, "the window ID must be a whole number", "move"},
      {{"menus", "--top"}, "“--top” needs a value", "menus [--top N] [--pid PID]"},
      {{"menus", "--top", "1.5"}, "the menu index must be a whole number", "menus"},
      {{"curtain", "maybe"}, "“curtain” takes on or off, not “maybe”", "curtain on|off"},
      {{"choose", "402", "File"}, "a menu step is INDEX:TITLE", "choose PID INDEX:TITLE..."},
      {{"choose", "402"}, "needs more arguments", "choose"},
      {{"activate", "0"}, "the process ID must be a whole number from 1", "activate PID"},
      {{"hide", "+12"}, "the process ID must be a whole number", "hide PID [BUNDLE]"},
      {{"icons"}, "needs more arguments", "icons KEY... [--out DIR]"},
      {{"icons", "com.example.Editor", "--out="}, "“--out” needs a folder", "icons"},
      {{"listen", "--seconds", "0"}, "the number of seconds must be a number greater than 0", "listen"},
      {{"listen", "now"}, "“listen” does not take “now”", "listen [--seconds N] [--wav FILE]"},
      {{"session", "now"}, "“session” does not take “now”", "usage: ambrix session"},
      // Text the helper would get must be UTF-8; the bytes are not echoed.
      {{"forget", "\xff"}, "the bundle ID must be UTF-8 text", "usage: ambrix forget BUNDLE"},
      {{"hide", "12", "com.\xc3"}, "the bundle ID must be UTF-8 text", "hide PID [BUNDLE]"},
      {{"icons", "ok", "\xfe"}, "the icon key must be UTF-8 text", "icons KEY..."},
      {{"choose", "402", "0:File", "1:\xa2"}, "the menu title must be UTF-8 text", "choose PID"},
  };
  for (const UsageCase& test : cases) {
    std::string line;
    for (const auto& word : test.arguments) line += " " + word;
    // Names the failing command line in the messages of the checks below, which are the same for
    // each row.
    SCOPED_TRACE("ambrix" + line);
    Finished finished = ambrix(test.arguments);
    // Status 2 is kept for a command line that does not read; the later tests expect 1 when the
    // words were fine but the work failed.
    EXPECT_EQ(finished.status, 2) << finished.errors;
    // Complaints go to the error stream alone, so whoever reads the output gets nothing to
    // misread.
    EXPECT_TRUE(finished.output.empty()) << finished.output;
    EXPECT_NE(finished.errors.find(test.complaint), std::string::npos) << finished.errors;
    EXPECT_NE(finished.errors.find(test.usage), std::string::npos) << finished.errors;
  }
}

TEST_F(DeviceProgram, HelpListsEveryCommand) {
  Finished help = ambrix({"--help"});
  ASSERT_EQ(help.status, 0);
  // The line break, two spaces and the space after the name tie the match to the start of a help
  // entry. Without them “pair” would also be found in “pairing”, or a command in another one's
  // description.
  for (const char* command : {"pair", "session", "listen", "hello", "windows", "apps", "display create",
                              "display resize", "display remove", "move", "front", "usual", "layouts",
                              "forget", "curtain", "icons", "activate", "hide", "quit", "menus",
                              "choose", "restore", "ping"})
    EXPECT_NE(help.output.find("\n  " + std::string(command) + " "), std::string::npos) << command;
  EXPECT_EQ(ambrix({"help"}).output, help.output);
}

TEST_F(DeviceProgram, PairingKeepsTheCodeInAPrivateFileAndShowsOnlyTheCheckCode) {
  const PairingKey key = PairingKey::generate();
  // The name holds spaces and an “&”, which separates parameters in a URL, so it comes through
  // whole only if it is escaped and read back properly.
  const PairingCode code{key, "100.64.0.7", 5960, "Studio Mac & Co"};
  // With no code among the arguments, the program takes it from standard input, and the line break
  // at the end must not count as part of it.
  Finished paired = ambrix({"pair"}, qrURL(code) + "\n");
  ASSERT_EQ(paired.status, 0) << paired.errors;
  EXPECT_EQ(paired.output,
            "Paired with Studio Mac & Co at 100.64.0.7:5960.\nCheck code: " + fingerprint(key) +
                "\nMake sure the helper’s pairing card shows the same check code.\n");
  // The key is the secret itself; the output may carry only its fingerprint.
  EXPECT_EQ(paired.output.find(keyText(key)), std::string::npos);

  const fs::path file = root_ / "config" / "ambrix" / "pairing";
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(file.parent_path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  // Comparing the whole parsed code shows that host, port and name were stored along with the key.
  EXPECT_EQ(PairingCode::parse(fileText(file)), code);

  // Pairing again replaces the code; a text that is no code leaves the stored one alone.
  const PairingKey other = PairingKey::generate();
  Finished typed = ambrix({"--json", "pair", keyText(other)});
  ASSERT_EQ(typed.status, 0) << typed.errors;
  EXPECT_NE(typed.output.find("\"checkCode\":\"" + fingerprint(other) + "\""), std::string::npos)
      << typed.output;
  EXPECT_NE(typed.output.find("\"host\":\"127.0.0.1\""), std::string::npos) << typed.output;
  EXPECT_EQ(PairingCode::parse(fileText(file))->key, other);

  Finished wrong = ambrix({"pair", "ambrix://pair?v=2&key=abc"});
  // The status is 1 and not 2 because the command line itself is well formed; only the code in it
  // is refused.
  EXPECT_EQ(wrong.status, 1);
  EXPECT_NE(wrong.errors.find("That is not a pairing code"), std::string::npos) << wrong.errors;
  EXPECT_EQ(PairingCode::parse(fileText(file))->key, other);
}

TEST_F(DeviceProgram, FindsThePairingByTheXdgRules) {
  const PairingCode code{PairingKey::generate(), std::nullopt, 5960, std::nullopt};
  // A relative XDG_CONFIG_HOME is ignored, as the XDG rules ask: ~/.config is used instead.
  useEnvironment({{"XDG_CONFIG_HOME", "relative/config"}});
  ASSERT_EQ(ambrix({"pair", keyText(code.key)}).status, 0);
  // SetUp made only the home folder, so the program has to create the folders below it too.
  EXPECT_TRUE(fs::exists(root_ / "home" / ".config" / "ambrix" / "pairing"));
  EXPECT_FALSE(fs::exists(root_ / "home" / "relative"));
}

TEST_F(DeviceProgram, SaysWhenItIsNotPairedOrThePairingDoesNotRead) {
  Finished unpaired = ambrix({"hello"});
  EXPECT_EQ(unpaired.status, 1);
  // The whole error text is compared, so an extra line on the error stream would fail this too.
  EXPECT_EQ(unpaired.errors,
            "This device is not paired yet: run “ambrix pair” with the pairing URL or key from "
            "Ambrix Helper’s pairing card.\n");

  fs::create_directories(root_ / "config" / "ambrix");
  // The unnamed stream closes at the end of this statement, so the text is in the file before the
  // program starts.
  std::ofstream(root_ / "config" / "ambrix" / "pairing") << "garbage\n";
  Finished unreadable = ambrix({"session"});
  EXPECT_EQ(unreadable.status, 1);
  // A stored pairing that does not parse gets a message of its own, distinct from having none.
  EXPECT_NE(unreadable.errors.find("does not read; pair again"), std::string::npos) << unreadable.errors;
}

TEST_F(DeviceProgram, SaysWhenNoHelperListens) {
  // Port 1 on loopback: nothing listens there.
  const PairingCode code{PairingKey::generate(), "127.0.0.1", 1, std::nullopt};
  // Pairing succeeds although nothing listens at that address: it stores the code without needing
  // an answer from the helper.
  ASSERT_EQ(ambrix({"pair"}, qrURL(code)).status, 0);
  Finished ping = ambrix({"ping"});
  EXPECT_EQ(ping.status, 1);
  // Loopback refuses a closed port at once, so the test gets a definite error instead of waiting
  // for a timeout.
  EXPECT_EQ(ping.errors, "Could not reach Ambrix Helper: ECONNREFUSED\n");
}

}  // namespace
