// Menus of real GTK 3 and Qt 6 apps through AT-SPI and the menu logic: both toolkits' trees
// read as item → menu → items with titles, shortcuts, marks and disabled items, the app menu
// first, items chosen (the app writes down what it was asked to do), a stopped app's read
// ending within its limits, an app without a menu bar, and the accessibility switch as trust.
// Each test starts a private session bus, the accessibility bus and (without $DISPLAY) Xvfb.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include "AmbrixHelper/applications/MenuBarAccess.hpp"
#include "AmbrixHelper/platform/atspi/AtspiMenus.hpp"
#include "AmbrixHelper/platform/simulated/SimulatedMac.hpp"
#include "DesktopDaemons.hpp"
#include "link/records/LinkError.hpp"

// libatspi keeps what it learns of remote objects until the process ends, and libdbus a call
// that timed out until its answer comes: theirs, not the adapter's.
// (GLib's frames stop the fast unwinder short of libatspi's, hence GLib's own line.)
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libatspi.so\nleak:libdbus-1.so\nleak:libglib-2.0.so\n";
}

namespace ambrix {
namespace {

using testing::DesktopDaemons;
using Clock = std::chrono::steady_clock;

const std::string python = "/usr/bin/python3";
const std::filesystem::path apps = std::filesystem::path(AMBRIX_TEST_DATA) / "desktop";

// One line per node: indentation, title, then [disabled] [mark] [shortcut] [partial].
void describe(const std::vector<MenuNode>& nodes, int depth, std::vector<std::string>& out) {
  for (const MenuNode& node : nodes) {
    std::string line(static_cast<std::size_t>(depth) * 2, ' ');
    if (node.isSeparator) {
      out.push_back(line + "---");
      continue;
    }
    line += node.title;
    if (!node.isEnabled) line += " [disabled]";
    if (node.mark) line += " [" + *node.mark + "]";
    if (node.shortcut) line += " [" + node.shortcut->displayText() + "]";
    if (node.isPartial) line += " [partial]";
    out.push_back(line);
    if (node.submenu) describe(*node.submenu, depth + 1, out);
  }
}

std::vector<std::string> describe(const std::vector<MenuNode>& nodes) {
  std::vector<std::string> out;
  describe(nodes, 0, out);
  return out;
}

std::string readAll(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void expectLinkError(const std::function<void()>& call, LinkError::Code code, const std::string& message) {
  try {
    call();
    ADD_FAILURE() << "expected LinkError " << message;
  } catch (const LinkError& error) {
    EXPECT_EQ(error.code, code);
    EXPECT_EQ(error.message, message);
  }
}

struct Toolkit {
  std::string name;
  std::string script;
  // GTK drops the key binding of a disabled item; Qt keeps it.
  std::string exportLine;
};

void PrintTo(const Toolkit& toolkit, std::ostream* out) { *out << toolkit.name; }

class Session {
 public:
  // Starts the buses and a display; false when a program is missing.
  bool start() {
    if (!DesktopDaemons::have(python) || !daemons.startSessionBus()) return false;
    if (!daemons.startAccessibilityBus()) return false;
    if (!daemons.ensureDisplay()) return false;
    AtspiMenuOptions options;
    options.hideApp = [this](pid_t pid) {
      hidden.push_back(pid);
      return true;
    };
    options.quitApp = [this](pid_t pid) {
      quit.push_back(pid);
      return true;
    };
    menus = std::make_shared<AtspiMenus>(options);
    ax = std::make_unique<AccessibilityAccess>(menus);
    mac = SimulatedMac::Builder().build();
    access = std::make_unique<MenuBarAccess>(*mac->platform().workspace, *ax);
    return true;
  }

  // Starts a test app and waits until its menu bar can be read.
  pid_t launch(const std::string& script, std::vector<std::string> extra = {}) {
    std::vector<std::string> arguments{python, (apps / script).string(), "--output", output.string()};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    const pid_t pid = daemons.start(arguments, script);
    const bool ready = DesktopDaemons::waitUntil(
        [&] {
          auto bar = menus->copyAttributeValue(menus->createApplication(pid), AXAttribute::menuBar);
          return bar.error == AXError::success;
        },
        std::chrono::seconds(15));
    if (!ready) ADD_FAILURE() << script << " did not show its menu bar: " << daemons.logOf(script);
    return pid;
  }

  // The lines the app wrote, once it wrote `count` of them.
  std::vector<std::string> chosen(std::size_t count) {
    std::vector<std::string> lines;
    DesktopDaemons::waitUntil(
        [&] {
          lines.clear();
          std::stringstream text(readAll(output));
          for (std::string line; std::getline(text, line);) lines.push_back(line);
          return lines.size() >= count;
        },
        std::chrono::seconds(5));
    return lines;
  }

  DesktopDaemons daemons;
  std::filesystem::path output = daemons.folder() / "chosen.txt";
  std::vector<pid_t> hidden, quit;
  std::shared_ptr<AtspiMenus> menus;
  std::unique_ptr<AccessibilityAccess> ax;
  std::unique_ptr<SimulatedMac> mac;
  std::unique_ptr<MenuBarAccess> access;
};

class AtspiMenusTest : public ::testing::TestWithParam<Toolkit> {};

TEST_P(AtspiMenusTest, ReadsTheWholeBarAsItemMenuItems) {
  Session s;
  if (!s.start()) GTEST_SKIP() << "a desktop program is missing";
  const Toolkit& toolkit = GetParam();
  const pid_t pid = s.launch(toolkit.script);
  const std::string app = toolkit.name == "GTK" ? "gtk_menus.py" : "qt_menus";

  // Each top-level menu on its own (with its 1 s budget), so a busy machine cannot end the
  // read early; the whole bar is read the same way within 0.3 s.
  std::vector<MenuNode> menus;
  for (std::int64_t i = 0; i < 4; ++i) {
    auto nodes = s.access->readMenus(pid, i);
    ASSERT_EQ(nodes.size(), 4u);
    menus.push_back(nodes[static_cast<std::size_t>(i)]);
  }
  const auto tree = describe(menus);
  const std::vector<std::string> expected{
      app,
      "  Hide " + app,
      "  Quit " + app,
      "File",
      "  New [\u2303N]",
      "  Open\u2026 [\u2303O]",
      "  ---",
      "  Open Recent",
      "    notes.txt",
      "    plan.txt",
      toolkit.exportLine,
      "  Close [\u2303W]",
      "Edit",
      "  Undo [\u2303Z]",
      "  Redo [\u2303\u21E7Z]",
      "  Delete [\u2326]",
      "  Find Next [F3]",
      "  Select All [\u2303\u2325A]",
      "  Zoom In [\u2303+]",
      "  Go Back [\u2325\u2190]",
      "View",
      "  Show Toolbar [\u2713]",
      "  Word Wrap",
  };
  EXPECT_EQ(tree, expected) << ::testing::PrintToString(tree);

  // One top-level menu on its own.
  const auto edit = describe(s.access->readMenus(pid, 2));
  ASSERT_GE(edit.size(), 5u);
  EXPECT_EQ(edit[1], "File [partial]");
  EXPECT_EQ(edit[2], "Edit");
  EXPECT_EQ(edit[3], "  Undo [\u2303Z]");
}

TEST_P(AtspiMenusTest, ChoosesItemsAndRefusesDisabledOnes) {
  Session s;
  if (!s.start()) GTEST_SKIP() << "a desktop program is missing";
  const pid_t pid = s.launch(GetParam().script);

  s.access->performItem(pid, {{1, "File"}, {0, "New"}});
  s.access->performItem(pid, {{1, "File"}, {3, "Open Recent"}, {1, "plan.txt"}});
  s.access->performItem(pid, {{3, "View"}, {1, "Word Wrap"}});
  EXPECT_EQ(s.chosen(3), (std::vector<std::string>{"New", "plan.txt", "Word Wrap"}));

  expectLinkError([&] { s.access->performItem(pid, {{1, "File"}, {4, "Export"}}); },
                  LinkError::Code::menuChanged, "\u201CExport\u201D can\u2019t be chosen right now.");
  // Disabled items do nothing even when pressed directly.
  auto bar = s.ax->element(s.ax->applicationElement(pid), AXAttribute::menuBar);
  ASSERT_TRUE(bar);
  auto file = s.access->readElement(s.access->readElement(*bar).second.at(1)).second.at(0);
  auto exportItem = s.access->readElement(file).second.at(4);
  EXPECT_EQ(s.access->readElement(exportItem).first.title, "Export");
  EXPECT_NE(s.menus->performAction(exportItem, AXAction::press), AXError::success);

  expectLinkError([&] { s.access->performItem(pid, {{1, "File"}, {0, "Old"}}); }, LinkError::Code::menuChanged,
                  "The menu changed on the Mac. Open Menus again.");

  // The app menu acts through the callbacks.
  const std::string app = s.access->readMenus(pid, 0).at(0).title;
  s.access->performItem(pid, {{0, app}, {1, "Quit " + app}});
  EXPECT_EQ(s.quit, std::vector<pid_t>{pid});
  EXPECT_TRUE(s.hidden.empty());
  EXPECT_EQ(s.chosen(3).size(), 3u);
}

INSTANTIATE_TEST_SUITE_P(Toolkits, AtspiMenusTest,
                         ::testing::Values(Toolkit{"GTK", "gtk_menus.py", "  Export [disabled]"},
                                           Toolkit{"Qt", "qt_menus.py", "  Export [disabled] [\u2303\u21E7E]"}),
                         [](const auto& info) { return info.param.name; });

TEST(AtspiMenus, AStoppedAppsReadEndsWithinItsLimits) {
  Session s;
  if (!s.start()) GTEST_SKIP() << "a desktop program is missing";
  const pid_t pid = s.launch("gtk_menus.py");
  ASSERT_EQ(s.access->readMenus(pid, std::nullopt).size(), 4u);

  ASSERT_EQ(::kill(pid, SIGSTOP), 0);
  auto started = Clock::now();
  std::vector<std::string> tree;
  try {
    tree = describe(s.access->readMenus(pid, std::nullopt));
  } catch (const LinkError& error) {
    ADD_FAILURE() << error.message;
  }
  const auto took = Clock::now() - started;
  // Choosing fails rather than waits: the app is asked, and does not answer.
  started = Clock::now();
  expectLinkError([&] { s.access->performItem(pid, {{1, "File"}, {0, "New"}}); }, LinkError::Code::internalError,
                  "The Mac did not choose \u201CNew\u201D (-25204). Try it on the Mac.");
  const auto choosing = Clock::now() - started;
  ::kill(pid, SIGCONT);
  // Each ends after one timeout: the app element's 0.5 s, then an item's 0.25 s for the choice.
  EXPECT_LT(took, std::chrono::milliseconds(2500)) << ::testing::PrintToString(tree);
  EXPECT_LT(choosing, std::chrono::milliseconds(2500));
  // The bar as the last read saw it; the app's silence used up the budget, so every menu is
  // partial.
  EXPECT_EQ(tree, (std::vector<std::string>{"gtk_menus.py [partial]", "File [partial]", "Edit [partial]",
                                            "View [partial]"}))
      << ::testing::PrintToString(tree);
  // Running again, it answers in full, and nothing was chosen while it was stopped.
  const auto again = describe(s.access->readMenus(pid, std::nullopt));
  EXPECT_EQ(std::count_if(again.begin(), again.end(), [](const std::string& line) { return line.ends_with("[partial]"); }),
            0)
      << ::testing::PrintToString(again);
  EXPECT_GT(again.size(), 20u);
  EXPECT_TRUE(s.chosen(0).empty());
}

TEST(AtspiMenus, AnAppWithoutAMenuBarHasNone) {
  Session s;
  if (!s.start()) GTEST_SKIP() << "a desktop program is missing";
  const pid_t pid = s.daemons.start({python, (apps / "gtk_menus.py").string(), "--output", s.output.string(),
                                     "--no-menu-bar"},
                                    "plain");
  // It is on the bus, with its window, but no bar.
  ASSERT_TRUE(DesktopDaemons::waitUntil(
      [&] {
        return s.menus->copyAttributeValue(s.menus->createApplication(pid), AXAttribute::title).error ==
               AXError::success;
      },
      std::chrono::seconds(15)));
  expectLinkError([&] { s.access->readMenus(pid, std::nullopt); }, LinkError::Code::internalError,
                  "The front app on the Mac has no menu bar to show.");
  // A process that is not on the bus at all.
  expectLinkError([&] { s.access->readMenus(999999, std::nullopt); }, LinkError::Code::internalError,
                  "The front app on the Mac has no menu bar to show.");
}

TEST(AtspiMenus, TrustIsAccessibilityBeingOnAndThePromptTurnsItOn) {
  DesktopDaemons daemons;
  if (!daemons.startSessionBus() || !daemons.startAccessibilityBus(false)) GTEST_SKIP() << "no accessibility bus";
  AtspiMenus menus;
  EXPECT_FALSE(menus.isProcessTrusted());
  EXPECT_FALSE(menus.isProcessTrustedWithOptions(false));
  EXPECT_TRUE(menus.isProcessTrustedWithOptions(true));
  EXPECT_TRUE(DesktopDaemons::accessibilityEnabled());
  EXPECT_TRUE(menus.isProcessTrusted());
}

}  // namespace
}  // namespace ambrix
