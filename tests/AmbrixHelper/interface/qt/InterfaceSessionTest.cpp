// The helper program and the interface it starts, on a real X server (Xvfb) with a session bus:
// the status icon's menu as a status area drives it over D-Bus (sni_watcher.py --click), the
// pairing card read back from a screenshot of the screen, quitting from the menu, and the XEmbed
// tray (trayer) that Qt falls back to without a StatusNotifierWatcher. The helper runs in a
// network namespace of its own, since it listens on its fixed ports; it keeps its key, state
// and control socket in a temporary home. Skipped where a program these need is missing.

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "AmbrixHelper/app/ControlClient.hpp"

namespace ambrix {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

bool eventually(const std::function<bool()>& done, std::chrono::seconds timeout = 15s) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

std::string readFile(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string firstLine(const fs::path& path) {
  const auto text = readFile(path);
  const auto end = text.find('\n');
  return end == std::string::npos ? std::string() : text.substr(0, end);
}

std::string output(const std::string& command) {
  std::string text;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    std::array<char, 4096> buffer;
    while (std::size_t n = std::fread(buffer.data(), 1, buffer.size(), pipe)) text.append(buffer.data(), n);
    ::pclose(pipe);
  }
  return text;
}

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// A process of this test in a process group of its own, stopped by that group at the end.
class Child {
 public:
  explicit Child(const std::string& command) {
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::setpgid(pid_, pid_);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGTERM);
    if (!waitExit(2s)) {
      ::kill(-pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  pid_t pid() const { return pid_; }
  // The exit status once the process has ended by itself (-signal when a signal ended it).
  std::optional<int> waitExit(std::chrono::seconds timeout) {
    std::optional<int> result;
    eventually(
        [&] {
          int status = 0;
          if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
          result = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
          return true;
        },
        timeout);
    if (result) {
      ::kill(-pid_, SIGKILL);  // what it left in its group
      pid_ = -1;
    }
    return result;
  }

 private:
  pid_t pid_ = -1;
};

// A mapped window of the interface process whose `xwininfo -tree` line has `text` (its title
// in quotes, its size, or "" for any): its id, if there is one.
std::optional<std::string> viewableWindow(const std::string& tree, const std::string& text) {
  std::istringstream lines(tree);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("(\"ambrix-helper-ui\"") == std::string::npos || line.find(text) == std::string::npos) continue;
    const auto at = line.find("0x");
    const auto id = line.substr(at, line.find(' ', at) - at);
    if (output("/usr/bin/xwininfo -id " + id + " 2>/dev/null").find("Map State: IsViewable") != std::string::npos)
      return id;
  }
  return std::nullopt;
}

// The window ids in `xwininfo -tree` output whose line has `text`.
std::vector<std::string> windowsWith(const std::string& tree, const std::string& text) {
  std::vector<std::string> ids;
  std::istringstream lines(tree);
  for (std::string line; std::getline(lines, line);) {
    const auto at = line.find("0x");
    if (at == std::string::npos || line.find(text) == std::string::npos) continue;
    ids.push_back(line.substr(at, line.find(' ', at) - at));
  }
  return ids;
}

class InterfaceSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"/usr/bin/Xvfb", "/usr/bin/dbus-daemon", "/usr/bin/xwininfo", "/usr/bin/python3",
                             "/usr/bin/unshare", "/usr/sbin/ip"})
      if (!fs::exists(tool)) GTEST_SKIP() << tool << " is missing";
    if (std::system("/usr/bin/python3 -c 'import dbus, gi' 2>/dev/null") != 0)
      GTEST_SKIP() << "python3-dbus or python3-gi is missing";
    if (std::system("/usr/bin/unshare --net true 2>/dev/null") != 0)
      GTEST_SKIP() << "no network namespace can be made here (the helper listens on fixed ports)";
    folder_ = fs::temp_directory_path() / ("ambrix-session-" + std::to_string(getpid()));
    fs::remove_all(folder_);
    fs::create_directories(folder_ / "home");
    fs::create_directories(folder_ / "run");
    fs::permissions(folder_ / "run", fs::perms::owner_all);

    xvfb_.emplace("exec /usr/bin/Xvfb -displayfd 3 -nolisten tcp -screen 0 1280x800x24 3>" +
                  (folder_ / "display").string() + " 2>/dev/null");
    ASSERT_TRUE(eventually([&] { return !firstLine(folder_ / "display").empty(); }));
    // A bus on a socket file: the helper's network namespace cannot reach abstract sockets.
    bus_.emplace("exec /usr/bin/dbus-daemon --session --nofork --address=unix:path=" + (folder_ / "bus").string() +
                 " --print-address=3 3>" + (folder_ / "address").string());
    ASSERT_TRUE(eventually([&] { return !firstLine(folder_ / "address").empty(); }));

    ::setenv("DISPLAY", (":" + firstLine(folder_ / "display")).c_str(), 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", firstLine(folder_ / "address").c_str(), 1);
    ::setenv("HOME", (folder_ / "home").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (folder_ / "run").c_str(), 1);
    for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "QT_QPA_PLATFORM"})
      ::unsetenv(name);
    ::setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
  }

  void TearDown() override {
    helper_.reset();
    watcher_.reset();
    tray_.reset();
    bus_.reset();
    xvfb_.reset();
    if (!folder_.empty()) fs::remove_all(folder_);
  }

  // The status area: a StatusNotifierWatcher that clicks `entry` of the icon's menu, or with
  // none the icon itself.
  void startWatcher(const std::string& entry) {
    const std::string click = entry.empty() ? std::string() : " --click '" + entry + "'";
    watcher_.emplace("exec /usr/bin/python3 " + std::string(AMBRIX_SNI_WATCHER) + click + " >" +
                     watcherLog().string() + " 2>&1");
    ASSERT_TRUE(eventually([&] { return readFile(watcherLog()).find("\"ready\"") != std::string::npos; }));
  }

  void startHelper() {
    helper_.emplace("exec /usr/bin/unshare --net /bin/sh -c '/usr/sbin/ip link set lo up && exec " + program() +
                    " --simulated-desktop' >" + helperLog().string() + " 2>&1");
    ASSERT_TRUE(eventually([&] {
      auto client = ControlClient::connect(socketPath(), 1s);
      return client && client->interfaces() == 1;
    })) << readFile(helperLog());
  }

  std::string program() const { return (fs::path(AMBRIX_BINARY_DIR) / "bin" / "ambrix-helper").string(); }
  fs::path socketPath() const { return folder_ / "run" / "ambrix-helper.sock"; }
  fs::path watcherLog() const { return folder_ / "watcher.log"; }
  fs::path helperLog() const { return folder_ / "helper.log"; }
  std::string tree() const { return output("/usr/bin/xwininfo -root -tree 2>/dev/null"); }

  fs::path folder_;
  std::optional<Child> xvfb_, bus_, tray_, watcher_, helper_;
};

TEST_F(InterfaceSessionTest, PairADeviceFromTheMenuShowsTheHelpersPairingURLAsAReadableQRCodeThatFollowsAReset) {
  for (const char* tool : {"/usr/bin/import", "/usr/bin/zbarimg"})
    if (!fs::exists(tool)) GTEST_SKIP() << tool << " is missing";
  ASSERT_NO_FATAL_FAILURE(startWatcher("Pair a Device\u2026"));
  ASSERT_NO_FATAL_FAILURE(startHelper());
  ASSERT_TRUE(eventually([&] { return readFile(watcherLog()).find("\"clicked\"") != std::string::npos; }))
      << readFile(watcherLog());
  ASSERT_TRUE(eventually([&] { return viewableWindow(tree(), "\"Pair a Device\"").has_value(); })) << tree();

  // The code on the screen, read until it is `url` (the card is drawn a moment after it is
  // mapped, and again after a change); the last one read.
  const auto shot = (folder_ / "screen.png").string();
  const auto screenShows = [&](const std::string& url) {
    std::string decoded;
    eventually([&] {
      if (std::system(("/usr/bin/import -window root " + shot + " 2>/dev/null").c_str()) != 0) return false;
      decoded = trimmed(output("/usr/bin/zbarimg -q --raw " + shot + " 2>/dev/null"));
      return decoded == url;
    });
    return decoded;
  };
  const std::string url = trimmed(output(program() + " pairing --url"));
  ASSERT_EQ(url.rfind("ambrix://", 0), 0u) << url;
  EXPECT_EQ(screenShows(url), url);

  // A new key: the open card follows with the new code.
  ASSERT_EQ(std::system((program() + " reset-pairing --yes >/dev/null").c_str()), 0);
  const std::string fresh = trimmed(output(program() + " pairing --url"));
  ASSERT_NE(fresh, url);
  EXPECT_EQ(screenShows(fresh), fresh);
}

TEST_F(InterfaceSessionTest, QuitFromTheMenuEndsTheHelperAfterItsCleanUp) {
  ASSERT_NO_FATAL_FAILURE(startWatcher("Quit Ambrix Helper"));
  ASSERT_NO_FATAL_FAILURE(startHelper());
  const auto status = helper_->waitExit(20s);
  ASSERT_TRUE(status) << readFile(watcherLog()) << readFile(helperLog());
  EXPECT_EQ(*status, 0) << readFile(helperLog());
  // What the program says once the helper has put everything back.
  EXPECT_NE(readFile(helperLog()).find("the simulated Mac is as it was found"), std::string::npos)
      << readFile(helperLog());
  EXPECT_FALSE(fs::exists(socketPath()));
  EXPECT_FALSE(ControlClient::connect(socketPath(), 1s));
  // The interface went with it: no window of it is left on the screen.
  EXPECT_TRUE(eventually([&] { return tree().find("(\"ambrix-helper-ui\"") == std::string::npos; })) << tree();
}

TEST_F(InterfaceSessionTest, AnXEmbedTrayEmbedsTheIconAndClicksOnItOpenAndCloseThePanel) {
  for (const char* tool : {"/usr/bin/trayer", "/usr/bin/xdotool"})
    if (!fs::exists(tool)) GTEST_SKIP() << tool << " is missing";
  tray_.emplace("exec /usr/bin/trayer --edge top --align right --widthtype request --height 32 >/dev/null 2>&1");
  std::string trayWindow;
  ASSERT_TRUE(eventually([&] {
    // trayer's panel, which holds the icons (its leader window is another).
    const auto ids = windowsWith(tree(), "(\"panel\" \"trayer\")");
    if (!ids.empty()) trayWindow = ids.front();
    return !ids.empty();
  })) << tree();
  ASSERT_NO_FATAL_FAILURE(startHelper());

  // The icon: a window of the interface among the tray's children.
  std::string icon;
  ASSERT_TRUE(eventually([&] {
    const auto ids = windowsWith(output("/usr/bin/xwininfo -tree -id " + trayWindow + " 2>/dev/null"),
                                 "(\"ambrix-helper-ui\"");
    if (!ids.empty()) icon = ids.front();
    return !ids.empty();
  })) << output("/usr/bin/xwininfo -tree -id " + trayWindow) << readFile(helperLog());
  EXPECT_EQ(readFile(helperLog()).find("shows no status icons"), std::string::npos) << readFile(helperLog());

  ASSERT_EQ(std::system(("/usr/bin/xdotool mousemove --window " + icon + " 4 4 click 1").c_str()), 0);
  // The panel: the interface's window 320 wide.
  ASSERT_TRUE(eventually([&] { return viewableWindow(tree(), " 320x").has_value(); })) << tree();
  // A second click on the icon puts it away.
  ASSERT_EQ(std::system(("/usr/bin/xdotool mousemove --window " + icon + " 4 4 click 1").c_str()), 0);
  ASSERT_TRUE(eventually([&] { return !viewableWindow(tree(), " 320x"); })) << tree();
  std::this_thread::sleep_for(500ms);  // and it stays away: the click is not taken again as an opening one
  EXPECT_FALSE(viewableWindow(tree(), " 320x")) << tree();
}

// Qt takes up a StatusNotifierWatcher only at start: the interface looks now and then and, when
// one has appeared, makes way for a new interface, whose icon registers with it.
TEST_F(InterfaceSessionTest, AStatusAreaThatAppearsLaterGetsTheIconFromANewInterface) {
  ASSERT_NO_FATAL_FAILURE(startHelper());
  ASSERT_TRUE(eventually([&] { return readFile(helperLog()).find("shows no status icons") != std::string::npos; }))
      << readFile(helperLog());
  ASSERT_NO_FATAL_FAILURE(startWatcher(""));
  ASSERT_TRUE(eventually([&] { return readFile(watcherLog()).find("\"activated\"") != std::string::npos; }, 40s))
      << readFile(watcherLog()) << readFile(helperLog());
  EXPECT_NE(readFile(helperLog()).find("a status area appeared"), std::string::npos) << readFile(helperLog());
  EXPECT_TRUE(eventually([&] { return viewableWindow(tree(), " 320x").has_value(); })) << tree();
}

// An XEmbed tray that appears later Qt takes up by itself: the interface stays, and so does the
// card it shows, past its next look for a status area.
TEST_F(InterfaceSessionTest, AnXEmbedTrayThatAppearsLaterTakesTheIconWithoutANewInterface) {
  if (!fs::exists("/usr/bin/trayer")) GTEST_SKIP() << "/usr/bin/trayer is missing";
  ASSERT_NO_FATAL_FAILURE(startHelper());
  ASSERT_TRUE(eventually([&] { return readFile(helperLog()).find("shows no status icons") != std::string::npos; }))
      << readFile(helperLog());
  ASSERT_EQ(std::system((program() + " show pairing >/dev/null").c_str()), 0);
  ASSERT_TRUE(eventually([&] { return viewableWindow(tree(), "\"Pair a Device\"").has_value(); })) << tree();
  tray_.emplace("exec /usr/bin/trayer --edge top --align right --widthtype request --height 32 >/dev/null 2>&1");
  const auto embedded = [&] {
    for (const auto& panel : windowsWith(tree(), "(\"panel\" \"trayer\")"))
      if (!windowsWith(output("/usr/bin/xwininfo -tree -id " + panel + " 2>/dev/null"), "(\"ambrix-helper-ui\"").empty())
        return true;
    return false;
  };
  ASSERT_TRUE(eventually(embedded)) << tree();
  std::this_thread::sleep_for(11s);  // the interface looks every ten seconds
  EXPECT_EQ(readFile(helperLog()).find("a status area appeared"), std::string::npos) << readFile(helperLog());
  EXPECT_TRUE(viewableWindow(tree(), "\"Pair a Device\"")) << tree();
  EXPECT_TRUE(embedded()) << tree();
}

TEST_F(InterfaceSessionTest, WithoutAStatusAreaThePanelIsAWindowAndShowOpensTheCardAsAWindow) {
  ASSERT_NO_FATAL_FAILURE(startHelper());
  EXPECT_TRUE(eventually([&] { return readFile(helperLog()).find("shows no status icons") != std::string::npos; }))
      << readFile(helperLog());
  // No icon could open the panel, so it is a window of its own, titled.
  EXPECT_TRUE(eventually([&] { return viewableWindow(tree(), "\"Ambrix Helper\"").has_value(); })) << tree();

  ASSERT_EQ(std::system((program() + " show pairing >/dev/null").c_str()), 0);
  EXPECT_TRUE(eventually([&] { return viewableWindow(tree(), "\"Pair a Device\"").has_value(); })) << tree();
}

// A check-mark entry: the click reaches the helper, and the menu shows the mark.
TEST_F(InterfaceSessionTest, StartAtLoginFromTheMenuTurnsItOnAndTheMenuShowsTheCheckMark) {
  ASSERT_NO_FATAL_FAILURE(startWatcher("Start at Login"));
  ASSERT_NO_FATAL_FAILURE(startHelper());
  ASSERT_TRUE(eventually([&] { return readFile(watcherLog()).find("\"toggle_state\"") != std::string::npos; }))
      << readFile(watcherLog());
  EXPECT_NE(readFile(watcherLog()).find("\"toggle_state\": 1"), std::string::npos) << readFile(watcherLog());
  EXPECT_NE(output(program() + " status --json").find("\"startsAtLogin\": true"), std::string::npos);
}

}  // namespace
}  // namespace ambrix
