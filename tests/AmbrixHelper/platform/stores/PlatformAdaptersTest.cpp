// The adapters that are real on every system: preferences in a JSON file, the login item as an
// XDG autostart entry, and the system log's terminal echo.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "AmbrixHelper/platform/stores/JsonUserDefaults.hpp"
#include "AmbrixHelper/platform/stores/Syslog.hpp"
#include "AmbrixHelper/platform/stores/XdgAutostartLoginItems.hpp"
#include "common/AtomicFile.hpp"

namespace ambrix {
namespace {

// Checks the preferences store, the autostart entry and the log's echo against real files, FIFOs,
// symbolic links and a pipe. Tests that touch the disk first make a TempFolder, whose unique
// directory is deleted with its contents when the test's scope ends. A typical test changes state
// through the adapter's own calls, then looks at the result from outside: with stat, by parsing
// the stored text, or through a second instance on the same path. For login items, parseExec plays
// the desktop session's part and turns an Exec value back into arguments.
class TempFolder {
 public:
  TempFolder() {
    // mkdtemp replaces the six X's in place, so the pattern has to be a writable string of its
    // own.
    std::string pattern = (std::filesystem::temp_directory_path() / "ambrix-adapters-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempFolder() { std::filesystem::remove_all(path_); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

TEST(JsonUserDefaults, keepsEveryKindOfValueInAPrivateFile) {
  TempFolder temp;
  // Neither folder above the file exists yet, so the first save has to create both.
  auto file = temp.path() / "config" / "Ambrix Helper" / "user-defaults.json";
  {
    // The scope ends this store before the file is examined; what `again` reads later can come
    // only from the disk.
    JsonUserDefaults defaults(file);
    EXPECT_EQ(defaults.object("anything"), std::nullopt);
    defaults.setBool("muteMacWhileStreaming", false);
    defaults.setData("knownDevices", DefaultsData{'[', ']', 0, 255});
    defaults.setInteger("count", -3);
    defaults.setString("name", "Mac “Studio”");
    defaults.setObject("ratio", 0.5);
    defaults.removeObject("count");
  }
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  JsonUserDefaults again(file);
  EXPECT_EQ(again.boolean("muteMacWhileStreaming"), false);
  EXPECT_EQ(again.data("knownDevices"), (DefaultsData{'[', ']', 0, 255}));
  EXPECT_EQ(again.integer("count"), std::nullopt);
  EXPECT_EQ(again.string("name"), "Mac “Studio”");
  // 0.5 has an exact binary form, so comparing for equality after the trip through decimal text is
  // sound.
  EXPECT_EQ(again.object("ratio"), DefaultsValue(0.5));
  EXPECT_EQ(again.boolean("name"), std::nullopt);  // another kind reads as missing

  auto stored = nlohmann::json::parse(*readFile(file));
  // Bytes are stored as Base64 inside an object, which keeps them apart from a plain string: 5B 5D
  // 00 becomes "W10A" and the last byte, FF, becomes "/w==".
  EXPECT_EQ(stored["knownDevices"], nlohmann::json({{"data", "W10A/w=="}}));
  EXPECT_EQ(stored["muteMacWhileStreaming"], false);
}

TEST(JsonUserDefaults, picksUpEditsByHandAndSurvivesABrokenFile) {
  TempFolder temp;
  auto file = temp.path() / "user-defaults.json";
  JsonUserDefaults defaults(file);
  defaults.setBool("muteMacWhileStreaming", true);

  writeFileAtomically(file, R"({"muteMacWhileStreaming": false, "list": [1, 2]})");
  // The store itself last wrote true, so false shows that a read notices a file changed behind its
  // back.
  EXPECT_EQ(defaults.boolean("muteMacWhileStreaming"), false);
  defaults.setString("other", "x");
  // A value of a shape the helper does not use is kept.
  EXPECT_EQ(nlohmann::json::parse(*readFile(file))["list"], nlohmann::json({1, 2}));

  writeFileAtomically(file, "{ not json");
  EXPECT_EQ(defaults.boolean("muteMacWhileStreaming"), std::nullopt);
  defaults.setBool("muteMacWhileStreaming", true);
  // The whole object is compared: after the unreadable text, neither "other" nor "list" from the
  // earlier contents may reappear.
  EXPECT_EQ(nlohmann::json::parse(*readFile(file)), nlohmann::json({{"muteMacWhileStreaming", true}}));
}

TEST(JsonUserDefaults, aFifoOrALinkInPlaceOfTheFileReadsAsEmptyAndLeftoversGo) {
  TempFolder temp;
  auto file = temp.path() / "user-defaults.json", leftover = temp.path() / ".user-defaults.json.9zZ9zZ";
  std::ofstream(leftover) << "{}";
  // Dated five minutes back, the file looks abandoned rather than like one that a save is still
  // writing.
  std::filesystem::last_write_time(leftover, std::filesystem::file_time_type::clock::now() - std::chrono::minutes(5));
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  JsonUserDefaults defaults(file);
  EXPECT_EQ(defaults.boolean("muteMacWhileStreaming"), std::nullopt);  // would wait for a writer
  EXPECT_FALSE(std::filesystem::exists(leftover));
  defaults.setBool("muteMacWhileStreaming", false);  // a sound file replaces the FIFO
  // symlink_status does not follow links, so a link to a regular file would not pass here.
  EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(file)));

  auto linked = temp.path() / "linked.json", elsewhere = temp.path() / "elsewhere.json";
  std::ofstream(elsewhere) << R"({"muteMacWhileStreaming": false})";
  std::filesystem::create_symlink(elsewhere, linked);
  // The link's target is valid and holds false, so a missing value means that the link was not
  // followed, not that parsing failed.
  EXPECT_EQ(JsonUserDefaults(linked).boolean("muteMacWhileStreaming"), std::nullopt);
}

TEST(JsonUserDefaults, aFailedSaveIsLoggedAndTheValueKept) {
  TempFolder temp;
  // A regular file where a folder is needed makes the save fail even for root, which a test built
  // on permissions would not.
  auto blocker = temp.path() / "file";
  std::ofstream(blocker) << "x";
  auto log = std::make_shared<RecordingLog>();
  JsonUserDefaults defaults(blocker / "user-defaults.json", log);  // its folder cannot be made
  defaults.setBool("muteMacWhileStreaming", false);
  EXPECT_EQ(defaults.boolean("muteMacWhileStreaming"), false);
  ASSERT_EQ(log->lines().size(), 1u);
  // rfind with position 0 can match only at the start, which makes it a prefix test; the reason
  // after the prefix is left open.
  EXPECT_EQ(log->lines()[0].rfind("Ambrix Helper: could not save preferences: ", 0), 0u);
}

TEST(JsonUserDefaults, locationFollowsTheConfigurationFolder) {
  EXPECT_EQ(JsonUserDefaults::locationFor(std::string("/cfg"), "/home/u"),
            std::filesystem::path("/cfg/Ambrix Helper/user-defaults.json"));
  // A relative configuration folder is treated like an unset one, so the result never depends on
  // the working directory.
  EXPECT_EQ(JsonUserDefaults::locationFor(std::string("relative"), "/home/u"),
            std::filesystem::path("/home/u/.config/Ambrix Helper/user-defaults.json"));
  EXPECT_EQ(JsonUserDefaults::locationFor(std::nullopt, "/home/u"),
            std::filesystem::path("/home/u/.config/Ambrix Helper/user-defaults.json"));
}

// Reads an Exec value back the way a desktop session does: the string escapes first, then
// the quoting, then "%%".
std::vector<std::string> parseExec(const std::string& value) {
  std::string unescaped;
  for (std::size_t i = 0; i < value.size(); ++i) {
    // A backslash at the very end has nothing to escape and is kept by the other branch.
    if (value[i] == '\\' && i + 1 < value.size()) {
      char next = value[++i];
      unescaped += next == 's' ? ' ' : next == 'n' ? '\n' : next == 't' ? '\t' : next == '\\' ? '\\' : next;
      // An unknown escape keeps its backslash, put back in front of the character just added, so
      // that the quoting pass below still sees it.
      if (next != 's' && next != 'n' && next != 't' && next != '\\') unescaped.insert(unescaped.size() - 1, "\\");
    } else {
      unescaped += value[i];
    }
  }
  std::vector<std::string> arguments;
  std::size_t i = 0;
  while (i < unescaped.size()) {
    // Only spaces between arguments get here; those inside quotes are consumed by the inner loop.
    if (unescaped[i] == ' ') {
      ++i;
      continue;
    }
    EXPECT_EQ(unescaped[i], '"') << "unquoted argument in " << value;
    std::string argument;
    for (++i; i < unescaped.size() && unescaped[i] != '"'; ++i) {
      if (unescaped[i] == '\\') {
        ++i;
        // Inside quotes just these four characters may follow a backslash.
        EXPECT_NE(std::string("\"`$\\").find(unescaped[i]), std::string::npos) << "stray backslash in " << value;
      }
      argument += unescaped[i];
    }
    ++i;
    std::string decoded;
    for (std::size_t k = 0; k < argument.size(); ++k) {
      if (argument[k] == '%') {
        // at() throws if the percent sign is the last character, so a cut-off code fails the test
        // instead of being read past the end.
        EXPECT_EQ(argument.at(k + 1), '%') << "field code in " << value;
        ++k;
      }
      decoded += argument[k];
    }
    arguments.push_back(decoded);
  }
  return arguments;
}

TEST(XdgAutostartLoginItems, theExecLineStartsExactlyTheProgram) {
  // The third path holds every character the quoting must escape. Its single backslash takes four
  // in the line: quoting doubles it, the string escape doubles both, and parseExec undoes the two
  // layers in reverse.
  const std::vector<std::string> paths = {
      "/usr/bin/ambrix-helper",
      "/home/me/My Apps/ambrix helper",
      "/opt/\"quoted\"/`whoami`/$HOME/back\\slash/100%/tool",
      "/home/jürgen/Programme/ambrix-helper",
      "/tmp/a;rm -rf ~;b|c&d>e<f'g(h)*?#~",
  };
  for (const auto& path : paths) {
    SCOPED_TRACE(path);
    std::string line = XdgAutostartLoginItems::execLine(path, {"--simulated-desktop", "/x/demo 1.json"});
    EXPECT_EQ(parseExec(line), (std::vector<std::string>{path, "--simulated-desktop", "/x/demo 1.json"}));
  }
  // A line break would end the Exec line early and start a new one in the entry. The other two
  // refusals are a path that is not absolute and bytes that are not UTF-8.
  EXPECT_THROW(XdgAutostartLoginItems::execLine("/tmp/line\nbreak", {}), std::invalid_argument);
  EXPECT_THROW(XdgAutostartLoginItems::execLine("relative/tool", {}), std::invalid_argument);
  EXPECT_THROW(XdgAutostartLoginItems::execLine("/tmp/\xff\xfe", {}), std::invalid_argument);
}

TEST(XdgAutostartLoginItems, aFifoInPlaceOfTheEntryIsNoEntryAndLeftoversGo) {
  TempFolder temp;
  XdgAutostartLoginItems items(temp.path(), "/usr/bin/ambrix-helper");
  const auto leftover = temp.path() / ("." + items.entryPath().filename().string() + ".a1a1a1");
  std::ofstream(leftover) << "[Desktop Entry]\n";
  std::filesystem::last_write_time(leftover, std::filesystem::file_time_type::clock::now() - std::chrono::minutes(5));
  ASSERT_EQ(::mkfifo(items.entryPath().c_str(), 0600), 0);
  EXPECT_EQ(items.status(), LoginItemStatus::notRegistered);  // would wait for a writer
  EXPECT_FALSE(std::filesystem::exists(leftover));
}

TEST(XdgAutostartLoginItems, registeringWritesAndRemovesTheEntry) {
  TempFolder temp;
  // The autostart folder does not exist yet: status has to cope with that, and registering has to
  // create it.
  XdgAutostartLoginItems items(temp.path() / "autostart", "/opt/Ambrix Helper/ambrix-helper");
  EXPECT_EQ(items.status(), LoginItemStatus::notRegistered);
  EXPECT_EQ(items.registerMainApp(), std::nullopt);
  EXPECT_EQ(items.status(), LoginItemStatus::enabled);
  auto text = readFile(items.entryPath());
  ASSERT_TRUE(text);
  // The line break straight after the closing quote shows that no arguments follow the program.
  EXPECT_NE(text->find("Exec=\"/opt/Ambrix Helper/ambrix-helper\"\n"), std::string::npos);
  EXPECT_EQ(text->rfind("[Desktop Entry]\n", 0), 0u);

  // The user switched it off in the session's settings.
  writeFileAtomically(items.entryPath(), *text + "Hidden=true\n");
  // The entry is still on disk, so the status has to come from its contents and not from its mere
  // presence.
  EXPECT_EQ(items.status(), LoginItemStatus::notRegistered);

  EXPECT_EQ(items.unregisterMainApp(), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(items.entryPath()));
  // Removing an entry that is already gone counts as success.
  EXPECT_EQ(items.unregisterMainApp(), std::nullopt);

  // The constructor accepts the bad path; the refusal comes from registerMainApp, as a returned
  // message rather than an exception.
  XdgAutostartLoginItems broken(temp.path() / "autostart", "/tmp/new\nline");
  auto failure = broken.registerMainApp();
  ASSERT_TRUE(failure);
  EXPECT_NE(failure->find("control character"), std::string::npos);
  EXPECT_EQ(broken.status(), LoginItemStatus::notRegistered);
}

TEST(Syslog, theTerminalEchoShowsControlCharactersEscaped) {
  EXPECT_EQ(Syslog::terminalLine("Ambrix Helper: hello\tthere"), "Ambrix Helper: hello\tthere\n");
  // A tab passes through, while escape, carriage return and line feed turn into visible \x codes,
  // so a message cannot add lines or steer the terminal. The one real line break is appended
  // afterwards.
  EXPECT_EQ(Syslog::terminalLine("Ambrix Helper: \x1b[2Jgone\r\n"), "Ambrix Helper: \\x1b[2Jgone\\x0d\\x0a\n");

  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  {
    Syslog log("ambrix-helper-test", fds[1]);
    // The literal is split because "d" is a hex digit and would otherwise join the \x07 escape.
    // The percent sign checks that the message is not used as a format string.
    log.write("Ambrix Helper: 100% \x07" "done");
  }
  ::close(fds[1]);
  char buffer[128] = {};
  // The writing end is closed by now, so this returns 0 instead of blocking if nothing was echoed.
  ssize_t n = ::read(fds[0], buffer, sizeof buffer - 1);
  ::close(fds[0]);
  EXPECT_EQ(std::string(buffer, n > 0 ? static_cast<std::size_t>(n) : 0), "Ambrix Helper: 100% \\x07done\n");
}

}  // namespace
}  // namespace ambrix
