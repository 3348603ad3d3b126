/*
 * Tests the X11 workspace on a live desktop: which apps are running, their names and icons, and
 * hiding, activating, opening and terminating them. SetUp points XDG_DATA_HOME at a folder of the
 * test's own, where desktopFile writes entries for open to launch. Results are checked through the
 * workspace and also through the fixture's raw X connection, /proc and signals. The effects of a
 * request show up later than its return, so the tests poll for them.
 */
#include "AmbrixHelper/platform/x11/X11Workspace.hpp"

#include "AmbrixHelper/applications/RunningApps.hpp"
#include "AmbrixHelper/platform/x11/X11Windows.hpp"
#include "AmbrixHelper/windows/AccessibilityAccess.hpp"
#include "X11TestDesktop.hpp"

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>

namespace ambrix::x11 {
namespace {

namespace fs = std::filesystem;

class X11WorkspaceTest : public testing::X11Test {
 protected:
  void SetUp() override {
    X11Test::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // Desktop files of the test's own live in its data home.
    folder = fs::temp_directory_path() / ("ambrix-workspace-" + std::to_string(getpid()));
    fs::create_directories(folder / "applications");
    // Set before the workspace is made, so that the test's entries can be found from its first
    // lookup on.
    setenv("XDG_DATA_HOME", folder.c_str(), 1);
    workspace = std::make_shared<X11Workspace>(session, X11Workspace::Options{});
    ASSERT_NE(windowTitled("Notes — 1"), 0u) << "the test apps of scripts/desktop-session are not running";
  }

  // Takes a fresh snapshot of the running apps on each call, which is what lets the polling loops
  // below see a change. An app that is not running gives nullopt.
  std::optional<RunningApplication> app(const std::string& bundleID) {
    auto apps = workspace->runningApplications(bundleID);
    if (apps.empty()) return std::nullopt;
    return apps.front();
  }

  // Writes exec into the entry as it stands, so callers must quote arguments the way a desktop
  // entry needs. The stream is a temporary that closes at the end of its statement, so the file is
  // complete before its path is returned.
  fs::path desktopFile(const std::string& id, const std::string& exec, const std::string& windowClass = "") {
    const fs::path file = folder / "applications" / (id + ".desktop");
    std::ofstream(file) << "[Desktop Entry]\nType=Application\nName=" << id << "\nExec=" << exec
                        << "\nStartupWMClass=" << windowClass << "\n";
    return file;
  }
  void TearDown() override {
    // TearDown also runs after a skipped SetUp, when no folder has been chosen yet.
    if (!folder.empty()) fs::remove_all(folder);
    unsetenv("XDG_DATA_HOME");
    X11Test::TearDown();
  }
  // Counts managed windows by exact title, where windowTitled gives just one. A window without a
  // title counts as having an empty one.
  int windowsTitled(const std::string& title) {
    int count = 0;
    for (unsigned long w : cardinals(raw, root(), atom("_NET_CLIENT_LIST")))
      count += textProperty(raw, w, atom("_NET_WM_NAME")).value_or("") == title;
    return count;
  }

  // Turns the callback into a blocking call: nullopt means opened, a string is the error. The test
  // thread waits in get, so the workspace must call back from another thread or before
  // openApplication returns. The wait also keeps the captured promise alive until it is set.
  std::optional<std::string> open(const fs::path& file) {
    std::promise<std::optional<std::string>> done;
    workspace->openApplication(file, true, [&](std::optional<std::string> error) { done.set_value(error); });
    return done.get_future().get();
  }

  std::shared_ptr<X11Workspace> workspace;
  fs::path folder;
};

TEST_F(X11WorkspaceTest, AppsAreTheOwnersOfManagedWindowsNamedByTheirDesktopEntries) {
  const auto editor = app("org.ambrix.TestEditor");  // by _GTK_APPLICATION_ID
  ASSERT_TRUE(editor);
  EXPECT_EQ(editor->processIdentifier, pidOf(windowTitled("Notes — 1")));
  EXPECT_EQ(editor->localizedName, "Test Editor");
  EXPECT_EQ(editor->activationPolicy, ActivationPolicy::regular);
  ASSERT_TRUE(editor->bundleURL);
  EXPECT_EQ(editor->bundleURL->filename(), "org.ambrix.TestEditor.desktop");
  const auto dialog = app("org.ambrix.TestDialog");  // by StartupWMClass
  ASSERT_TRUE(dialog);
  EXPECT_EQ(dialog->localizedName, "Fixed Dialog");
  // One entry per process, the helper's own windows left out.
  const Window own = XCreateSimpleWindow(raw, root(), 10, 10, 100, 100, 0, 0, 0);
  // Xlib takes format 32 property data as an array of long, even where long has 64 bits. A pid_t
  // passed directly would be too short to read from.
  const unsigned long self = static_cast<unsigned long>(getpid());
  XChangeProperty(raw, own, atom("_NET_WM_PID"), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&self), 1);
  XStoreName(raw, own, "Own Window");
  XMapWindow(raw, own);
  XSync(raw, False);
  // Waits until the window manager has taken the window on. Otherwise the check below could pass
  // simply because the window was not listed yet.
  ASSERT_TRUE(eventually([&] { return windowTitled("Own Window") != 0 || !cardinals(raw, own, atom("_NET_FRAME_EXTENTS")).empty(); }));
  for (const auto& running : workspace->runningApplications()) EXPECT_NE(running.processIdentifier, getpid());
  // The editor owns two windows, Notes — 1 and Notes — 2, and must still appear once.
  EXPECT_EQ(workspace->runningApplications("org.ambrix.TestEditor").size(), 1u);
  XDestroyWindow(raw, own);
  XSync(raw, False);
  EXPECT_TRUE(workspace->localizedHostName());
}

TEST_F(X11WorkspaceTest, IconsComeFromTheWindowElseTheThemeAndAreDrawnAt64) {
  const auto editor = app("org.ambrix.TestEditor");
  const auto dialog = app("org.ambrix.TestDialog");
  ASSERT_TRUE(editor && editor->icon && dialog && dialog->icon);
  // The editor sets its own 96x96 icon: blue with a yellow middle.
  EXPECT_EQ(editor->icon->width, 96);
  // Row 48, column 48 of a 96 pixel wide image at 4 bytes a pixel: (4608 + 48) * 4 = 18624. Yellow
  // is high in red and green, so the two checks below also fix the byte order as red first.
  const std::size_t middle = (48 * 96 + 48) * 4;
  EXPECT_EQ(editor->icon->pixels[middle], 0xF0);
  EXPECT_EQ(editor->icon->pixels[middle + 1], 0xC0);
  // The dialog has none: the theme's 48x48 PNG of its desktop entry.
  EXPECT_EQ(dialog->icon->width, 48);
  // Byte 3 of the middle pixel is its alpha: (24 * 48 + 24) * 4 + 3 = 4707.
  EXPECT_EQ(dialog->icon->pixels[(24 * 48 + 24) * 4 + 3], 255);

  auto windows = std::make_shared<X11Windows>(session);
  AccessibilityAccess access(windows);
  RunningApps apps(*workspace, access);
  const auto icons = apps.iconsFor({"org.ambrix.TestEditor", "org.ambrix.TestDialog"});
  ASSERT_EQ(icons.size(), 2u);
  for (const auto& icon : icons) {
    // The height read below ends at byte 23, so the file must be at least that long.
    ASSERT_GT(icon.png.size(), 24u);
    EXPECT_EQ(std::string(icon.png.begin() + 1, icon.png.begin() + 4), "PNG");
    // PNG numbers are big-endian. The width starts at byte 16, after the 8 byte signature and the
    // 4 byte length and 4 byte type of the first chunk, and the height follows at 20. The sources
    // are 96 and 48 wide, so 64 takes scaling both down and up.
    auto be32 = [&](std::size_t at) {
      return (icon.png[at] << 24) | (icon.png[at + 1] << 16) | (icon.png[at + 2] << 8) | icon.png[at + 3];
    };
    EXPECT_EQ(be32(16), 64) << icon.iconKey;  // IHDR width
    EXPECT_EQ(be32(20), 64) << icon.iconKey;  // IHDR height
  }
}

TEST_F(X11WorkspaceTest, HidingIconifiesEveryWindowAndActivatingBringsThemBack) {
  const auto editor = app("org.ambrix.TestEditor");
  ASSERT_TRUE(editor);
  ASSERT_TRUE(workspace->hide(editor->processIdentifier));
  EXPECT_TRUE(eventually([&] { return app("org.ambrix.TestEditor")->isHidden; }));
  EXPECT_TRUE(workspace->hide(editor->processIdentifier));  // hiding a hidden app succeeds
  ASSERT_TRUE(workspace->activate(editor->processIdentifier, ApplicationActivationOptions::activateAllWindows));
  EXPECT_TRUE(eventually([&] {
    auto front = workspace->frontmostApplication();
    return !app("org.ambrix.TestEditor")->isHidden && front && front->processIdentifier == editor->processIdentifier;
  }));
  EXPECT_FALSE(workspace->hide(999999));
}

TEST_F(X11WorkspaceTest, OpeningRunsTheExecLineAsArgumentsAndTerminateClosesTheWindows) {
  // The quoted title holds a space and a semicolon. Finding a window with exactly this title shows
  // that it arrived as one argument and that no shell split the line.
  const fs::path file = desktopFile(
      "org.ambrix.QuitMe", "ambrix-test-app --class ambrix-quit-me --title \"Quit Me; now\" --at 300,300",
      "ambrix-quit-me");
  // A descriptor the test leaves open to children: the app must not get it.
  int leak[2];
  ASSERT_EQ(pipe(leak), 0);
  ASSERT_EQ(open(file), std::nullopt);
  ASSERT_TRUE(eventually([&] { return windowTitled("Quit Me; now") != 0; }, 10));
  const pid_t pid = pidOf(windowTitled("Quit Me; now"));
  std::error_code error;
  // The link of a pipe descriptor names its inode, so equal links would mean the app holds this
  // very pipe. If the number is closed in the app, the second read fails with an empty path, which
  // differs too.
  const auto own = fs::read_symlink("/proc/self/fd/" + std::to_string(leak[1]), error);
  const auto theirs = fs::read_symlink("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(leak[1]), error);
  EXPECT_NE(own, theirs);
  close(leak[0]);
  close(leak[1]);
  EXPECT_EQ(app("org.ambrix.QuitMe")->processIdentifier, pid);
  // Opening it again brings the running copy forward instead of starting a second one.
  ASSERT_EQ(open(file), std::nullopt);
  // A fixed wait, because a second window that must not appear cannot be polled for: the count is
  // already one at the start.
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  EXPECT_EQ(windowsTitled("Quit Me; now"), 1);
  ASSERT_TRUE(workspace->terminate(pid));
  // Signal 0 sends nothing and fails once the process no longer exists. A child that has exited
  // but was not reaped still exists, so this covers reaping as well.
  EXPECT_TRUE(eventually([&] { return windowTitled("Quit Me; now") == 0 && kill(pid, 0) != 0; }, 5));

  // A script without a desktop entry of its own is named by its application ID, never by the
  // interpreter's entry (Debian's python3.11.desktop).
  const fs::path elsewhere = folder / "elsewhere.desktop";
  // Written beside the applications folder and not in it, so it can be opened by path but is not
  // found as the running app's entry.
  std::ofstream(elsewhere) << "[Desktop Entry]\nType=Application\nName=x\n"
                              "Exec=ambrix-test-app --id org.ambrix.NoEntry --title \"No Entry\"\n";
  ASSERT_EQ(open(elsewhere), std::nullopt);
  ASSERT_TRUE(eventually([&] { return windowTitled("No Entry") != 0; }, 10));
  const pid_t script = pidOf(windowTitled("No Entry"));
  const auto named = workspace->runningApplication(script);
  ASSERT_TRUE(named);
  EXPECT_EQ(named->bundleIdentifier, "org.ambrix.NoEntry");
  EXPECT_FALSE(named->bundleURL);
  ASSERT_TRUE(workspace->terminate(script));
  EXPECT_TRUE(eventually([&] { return kill(script, 0) != 0; }, 5));

  // Three launches that must report an error: a shell command line, a program that does not exist
  // and an entry file that does not exist.
  EXPECT_NE(open(desktopFile("org.ambrix.Shell", "sh -c 'touch /tmp/ambrix-never'")), std::nullopt);
  EXPECT_NE(open(desktopFile("org.ambrix.Missing", "ambrix-no-such-program")), std::nullopt);
  EXPECT_NE(open(folder / "applications/absent.desktop"), std::nullopt);
  // The text is no URL and looks like a command-line option, so it must be refused and not handed
  // to an opener.
  EXPECT_FALSE(workspace->openURL("--version"));
}

}  // namespace
}  // namespace ambrix::x11
