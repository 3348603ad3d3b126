// The interface process in a real X session with a status area: an Xvfb server, a session bus
// and a StatusNotifierWatcher fixture (sni_watcher.py). The status icon registers with its
// accessibility label and its menu, and activating it (a left click) opens the panel. Skipped
// where Xvfb, dbus-daemon, xwininfo or python3's dbus module is missing.

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "../../app/RunningHelper.hpp"
#include "AmbrixHelper/app/ControlClient.hpp"

namespace ambrix {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// This version only sleeps between looks, because its conditions depend on other processes and the
// files they write. A condition that already holds returns at once.
bool eventually(const std::function<bool()>& done, std::chrono::seconds timeout = 10s) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// A file that does not exist yet reads as an empty string, so callers can poll for output before
// the process has created it.
std::string readFile(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Only the standard output is returned. A command that cannot be started gives an empty string,
// and the exit status is not looked at.
std::string output(const std::string& command) {
  std::string text;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    std::array<char, 4096> buffer;
    while (std::size_t n = std::fread(buffer.data(), 1, buffer.size(), pipe)) text.append(buffer.data(), n);
    ::pclose(pipe);
  }
  return text;
}

// A process of this test, in a group of its own, stopped by its process group at the end.
struct Child {
  // Values of 0 or below mean there is nothing to stop; fork also returns -1 when it fails.
  pid_t pid = -1;
  // Both sides call setpgid, so the group exists whichever runs first and a later kill(-pid)
  // reaches the command with its children.
  static Child spawn(const std::string& command) {
    Child child;
    child.pid = ::fork();
    if (child.pid == 0) {
      ::setpgid(0, 0);
      ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::setpgid(child.pid, child.pid);
    return child;
  }
  ~Child() {
    if (pid <= 0) return;
    ::kill(-pid, SIGTERM);
    int status = 0;
    // The group gets up to 200 × 5 ms, about a second, to end by itself. SIGKILL then goes to
    // whatever is left of it.
    for (int i = 0; i < 200 && ::waitpid(pid, &status, WNOHANG) == 0; ++i) std::this_thread::sleep_for(5ms);
    ::kill(-pid, SIGKILL);
    ::waitpid(pid, &status, WNOHANG);
  }
};

class StatusAreaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"/usr/bin/Xvfb", "/usr/bin/dbus-daemon", "/usr/bin/xwininfo", "/usr/bin/python3"})
      if (!fs::exists(tool)) GTEST_SKIP() << tool << " is missing";
    if (std::system("/usr/bin/python3 -c 'import dbus, gi' 2>/dev/null") != 0)
      GTEST_SKIP() << "python3-dbus or python3-gi is missing";
    // The process id keeps parallel runs apart, and leftovers under the same name are removed
    // first.
    folder_ = fs::temp_directory_path() / ("ambrix-sni-" + std::to_string(getpid()));
    fs::remove_all(folder_);
    fs::create_directories(folder_);
  }
  void TearDown() override {
    // After a skip SetUp has not set the folder, but TearDown still runs, so an empty path has to
    // be left alone.
    if (!folder_.empty()) fs::remove_all(folder_);
  }
  fs::path folder_;
};

// Each process needs the ones before it: X server, bus, watcher, helper. They are destroyed in
// reverse order when the test ends, so the helper goes first.
TEST_F(StatusAreaTest, TheIconRegistersWithItsMenuAndAClickOpensThePanel) {
  const auto display = folder_ / "display";
  // Xvfb chooses a free display and writes its number to descriptor 3, which the shell sends to
  // the file. The exec makes the server itself the child, with no shell in between.
  Child xvfb = Child::spawn("exec /usr/bin/Xvfb -displayfd 3 -nolisten tcp -screen 0 1280x800x24 3>" +
                            display.string() + " 2>/dev/null");
  // The number is complete only with its newline: "99\n" gives ":99", while a read that came too
  // early might see just "9".
  ASSERT_TRUE(eventually([&] { return readFile(display).find('\n') != std::string::npos; }));
  const std::string displayName = ":" + readFile(display).substr(0, readFile(display).find('\n'));
  const auto address = folder_ / "bus";
  Child bus = Child::spawn("exec /usr/bin/dbus-daemon --session --nofork --print-address=3 3>" + address.string());
  ASSERT_TRUE(eventually([&] { return readFile(address).find('\n') != std::string::npos; }));
  const std::string busAddress = readFile(address).substr(0, readFile(address).find('\n'));

  ::setenv("DISPLAY", displayName.c_str(), 1);
  ::setenv("DBUS_SESSION_BUS_ADDRESS", busAddress.c_str(), 1);
  ::unsetenv("QT_QPA_PLATFORM");
  ::setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
  const auto log = folder_ / "watcher.log";
  // The watcher inherits the bus address set above and has to be ready before the helper starts,
  // because the icon registers with it.
  Child watcher = Child::spawn("exec /usr/bin/python3 " + std::string(AMBRIX_SNI_WATCHER) + " >" + log.string() +
                               " 2>&1");
  ASSERT_TRUE(eventually([&] { return readFile(log).find("\"ready\"") != std::string::npos; }));

  testing::RunningHelper::Options options;
  options.tailscale = false;
  options.interfaceProgram = fs::path(AMBRIX_BINARY_DIR) / "bin" / "ambrix-helper-ui";
  testing::RunningHelper helper("sni", options);
  // Starting the interface, registering the icon and activating it all happen within this wait,
  // hence 20 s instead of 10.
  ASSERT_TRUE(eventually([&] { return readFile(log).find("\"activated\"") != std::string::npos; }, 20s))
      << readFile(log);
  const auto text = readFile(log);
  EXPECT_NE(text.find(R"("title": "Ambrix Helper")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("tooltip": "Ambrix Helper, needs attention")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("menu": ["Not reachable from your devices", "", "Pair a Device\u2026", "Start at Login", "", "Quit Ambrix Helper"])"),
            std::string::npos)
      << text;

  // The panel: the interface's one window 320 wide, mapped after the click.
  EXPECT_TRUE(eventually([&] {
    const auto tree = output("/usr/bin/xwininfo -root -tree 2>/dev/null");
    std::istringstream lines(tree);
    for (std::string line; std::getline(lines, line);) {
      // The space before 320x keeps a width such as 1320 from matching.
      if (line.find("(\"ambrix-helper-ui\"") == std::string::npos || line.find(" 320x") == std::string::npos) continue;
      // The id runs from "0x" to the next space: a line starting with 0x400007 "Title" gives
      // 0x400007.
      const auto id = line.substr(line.find("0x"), line.find(' ', line.find("0x")) - line.find("0x"));
      // The tree also lists windows that are not mapped, so the window is asked for its own state.
      if (output("/usr/bin/xwininfo -id " + id + " 2>/dev/null").find("Map State: IsViewable") != std::string::npos)
        return true;
    }
    return false;
  }));
  ::unsetenv("DISPLAY");
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

}  // namespace
}  // namespace ambrix
