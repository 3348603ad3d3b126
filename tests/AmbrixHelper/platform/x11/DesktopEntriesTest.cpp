/*
 * Follows a desktop entry from its text to a launchable command: parsing the fields, choosing the
 * localized name, splitting Exec into arguments, and finding entries and icons in the XDG data
 * folders. The index tests build two data folders on disk and point the environment at them before
 * the first lookup, since that is where the lookups learn their folders. Those variables belong to
 * the whole process, so each test cleans up after itself. The last tests cover the reading of host
 * names and the filter for URLs, both through static functions that need no display.
 */
#include "AmbrixHelper/platform/x11/DesktopEntries.hpp"
#include "AmbrixHelper/platform/x11/X11Workspace.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace ambrix::x11 {
namespace {

// Only the Exec line varies; the fixed icon, name and path are what %i, %c and %k expand to in the
// expected arguments.
DesktopEntry entryWithExec(std::string exec) {
  DesktopEntry entry;
  entry.id = "org.example.App";
  entry.path = "/usr/share/applications/org.example.App.desktop";
  entry.name = "Example";
  entry.icon = "org.example.App";
  entry.exec = std::move(exec);
  return entry;
}

TEST(DesktopEntry, ReadsTheDesktopEntryGroupOnly) {
  // The text also carries a carriage return after the window class and a second group with its own
  // Name and Exec, neither of which may show up in the result.
  const auto entry = parseDesktopEntry(
      "# comment\n[Desktop Entry]\nType=Application\nName=Text Editor\nName[de]=Texteditor\n"
      "Name[pt_BR]=Editor de texto\nExec=editor %U\nIcon=editor\nStartupWMClass=Editor\r\n"
      "[Desktop Action new]\nName=New Window\nExec=editor --new\n",
      "org.example.Editor", "/x/org.example.Editor.desktop");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->name, "Text Editor");
  EXPECT_EQ(entry->exec, "editor %U");
  EXPECT_EQ(entry->startupWMClass, "Editor");
  // No name is given for de_DE, so the lookup drops the encoding and the country and finds
  // Name[de].
  EXPECT_EQ(entry->nameFor("de_DE.UTF-8"), "Texteditor");
  EXPECT_EQ(entry->nameFor("pt_BR.UTF-8"), "Editor de texto");
  // Only the Brazilian name exists; it must not serve another country's Portuguese, so the plain
  // Name is used.
  EXPECT_EQ(entry->nameFor("pt_PT"), "Text Editor");
  EXPECT_EQ(entry->nameFor("C"), "Text Editor");
  EXPECT_FALSE(parseDesktopEntry("[Desktop Entry]\nType=Application\n", "x", "x"));
  EXPECT_FALSE(parseDesktopEntry("[Other]\nName=x\n", "x", "x"));
}

TEST(DesktopEntry, ExecLinesBecomeArgumentVectorsByTheQuotingRules) {
  struct Case {
    std::string exec;
    std::optional<std::vector<std::string>> arguments;
  };
  // Codes for files and URLs vanish because nothing is opened with the app: "editor --new-window
  // %U" leaves two arguments. %i grows into two, "--icon" and the icon's name. A line left without
  // a program, as "%U" alone is, yields no vector at all.
  const std::vector<Case> cases = {
      {"editor", std::vector<std::string>{"editor"}},
      {"editor --new-window %U", std::vector<std::string>{"editor", "--new-window"}},
      {"app --title \"Fixed Dialog\" --size 3x2", std::vector<std::string>{"app", "--title", "Fixed Dialog", "--size", "3x2"}},
      {R"(app "a \"quoted\" \$word \\ \`x\`")", std::vector<std::string>{"app", R"(a "quoted" $word \ `x`)"}},
      {"app 100%%", std::vector<std::string>{"app", "100%"}},
      {"app %i", std::vector<std::string>{"app", "--icon", "org.example.App"}},
      {"app --name=%c --entry %k",
       std::vector<std::string>{"app", "--name=Example", "--entry", "/usr/share/applications/org.example.App.desktop"}},
      {"\"/opt/My App/bin/app\" %f", std::vector<std::string>{"/opt/My App/bin/app"}},
      // What a shell would run is refused, never passed on.
      {"sh -c 'rm -rf ~'", std::nullopt},
      {"app; reboot", std::nullopt},
      {"app $(id)", std::nullopt},
      {"app `id`", std::nullopt},
      {"app > /tmp/out", std::nullopt},
      {"app \"open quote", std::nullopt},
      {"app %z", std::nullopt},
      {"app %", std::nullopt},
      {"%U", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.exec);
    EXPECT_EQ(execArguments(entryWithExec(c.exec)), c.arguments);
  }
}

TEST(DesktopEntry, StringEscapesApplyBeforeTheExecRules) {
  // C++ escaping halves the backslashes once more: the eight in this literal are four in the
  // parsed text.
  auto entry = parseDesktopEntry("[Desktop Entry]\nType=Application\nName=x\nExec=app\\sone \"two\\\\\\\\three\"\n",
                                 "x", "x");
  ASSERT_TRUE(entry);
  // \s is a space; \\\\ in the file is \\ in the value, one backslash in the argument.
  EXPECT_EQ(execArguments(*entry), (std::vector<std::string>{"app", "one", "two\\three"}));
}

class DesktopEntryIndexTest : public testing::Test {
 protected:
  void SetUp() override {
    folder_ = std::filesystem::temp_directory_path() / ("ambrix-entries-" + std::to_string(getpid()));
    std::filesystem::create_directories(folder_ / "first/applications/vendor");
    std::filesystem::create_directories(folder_ / "second/applications");
    std::filesystem::create_directories(folder_ / "second/icons/hicolor/32x32/apps");
    std::filesystem::create_directories(folder_ / "second/icons/hicolor/128x128/apps");
    write("first/applications/vendor/tool.desktop", "[Desktop Entry]\nType=Application\nName=Tool\nExec=tool\n");
    write("first/applications/org.example.Same.desktop", "[Desktop Entry]\nType=Application\nName=First\nExec=a\n");
    write("second/applications/org.example.Same.desktop", "[Desktop Entry]\nType=Application\nName=Second\nExec=b\n");
    write("second/applications/gone.desktop", "[Desktop Entry]\nType=Application\nName=Gone\nHidden=true\n");
    write("second/applications/classy.desktop",
          "[Desktop Entry]\nType=Application\nName=Classy\nExec=c\nStartupWMClass=Classy-Window\n");
    // The icons hold plain words, not images, so finding them depends on folder and file name
    // alone.
    write("second/icons/hicolor/32x32/apps/tool.png", "small");
    write("second/icons/hicolor/128x128/apps/tool.png", "large");
    // Copied into a string because the setenv below may invalidate the pointer that getenv
    // returned.
    saved_ = getenv("XDG_DATA_DIRS") ? std::optional<std::string>(getenv("XDG_DATA_DIRS")) : std::nullopt;
    setenv("XDG_DATA_DIRS", ((folder_ / "first").string() + ":" + (folder_ / "second").string()).c_str(), 1);
    // Points at a folder that does not exist, so entries of the user running the test cannot slip
    // in.
    setenv("XDG_DATA_HOME", (folder_ / "nothing").c_str(), 1);
  }
  void TearDown() override {
    std::filesystem::remove_all(folder_);
    if (saved_) setenv("XDG_DATA_DIRS", saved_->c_str(), 1);
    else unsetenv("XDG_DATA_DIRS");
    unsetenv("XDG_DATA_HOME");
  }
  // An ofstream creates no folders, so SetUp has to make the parent folder first.
  void write(const std::string& relative, const std::string& text) { std::ofstream(folder_ / relative) << text; }

  std::filesystem::path folder_;
  std::optional<std::string> saved_;
};

TEST_F(DesktopEntryIndexTest, IdsComeFromTheRelativePathAndEarlierFoldersWin) {
  DesktopEntryIndex index;
  EXPECT_EQ(index.byId("vendor-tool")->name, "Tool");
  EXPECT_EQ(index.byId("vendor-tool.desktop")->name, "Tool");
  // Both data folders hold this id; the one listed first in XDG_DATA_DIRS wins.
  EXPECT_EQ(index.byId("org.example.Same")->name, "First");
  EXPECT_FALSE(index.byId("gone"));
  EXPECT_FALSE(index.byId(""));
  EXPECT_EQ(index.byStartupWMClass("Classy-Window")->id, "classy");
  // The window class is compared with its case.
  EXPECT_FALSE(index.byStartupWMClass("classy-window"));
  // A file added later is found.
  write("second/applications/late.desktop", "[Desktop Entry]\nType=Application\nName=Late\nExec=l\n");
  // The folder's time is moved two seconds ahead, so the change shows even if the file was added
  // within the same clock tick as the index's first scan.
  std::filesystem::last_write_time(folder_ / "second/applications",
                                   std::filesystem::file_time_type::clock::now() + std::chrono::seconds(2));
  EXPECT_EQ(index.byId("late")->name, "Late");
}

TEST_F(DesktopEntryIndexTest, TheLargestThemeIconIsFound) {
  EXPECT_EQ(findIconFile("tool"), folder_ / "second/icons/hicolor/128x128/apps/tool.png");
  EXPECT_FALSE(findIconFile("missing"));
  EXPECT_EQ(findIconFile((folder_ / "second/icons/hicolor/32x32/apps/tool.png").string()),
            folder_ / "second/icons/hicolor/32x32/apps/tool.png");
  // An absolute path is accepted only for an icon file, not for any file that happens to exist.
  EXPECT_FALSE(findIconFile("/etc/passwd"));
}

TEST(Workspace, PrettyHostNameIsUnquoted) {
  EXPECT_EQ(X11Workspace::prettyHostName("PRETTY_HOSTNAME=\"Lisa's Laptop\"\nCHASSIS=laptop\n"), "Lisa's Laptop");
  EXPECT_EQ(X11Workspace::prettyHostName("CHASSIS=desktop\nPRETTY_HOSTNAME='Büro \"2\"'\n"), "Büro \"2\"");
  // Without quotes, a backslash still protects the space and is itself removed.
  EXPECT_EQ(X11Workspace::prettyHostName("PRETTY_HOSTNAME=plain\\ name"), "plain name");
  EXPECT_FALSE(X11Workspace::prettyHostName("PRETTY_HOSTNAME=\n"));
  EXPECT_FALSE(X11Workspace::prettyHostName("HOSTNAME=x"));
}

TEST(Workspace, OnlyUrlsWithASchemeAreOpened) {
  // A scheme and a colon are enough; the two slashes are not required.
  for (const char* url : {"https://example.com/a?b=c", "x-settings:privacy", "mailto:a@b.c"})
    EXPECT_TRUE(X11Workspace::isOpenableURL(url)) << url;
  // Refused are texts without a scheme, a scheme that is empty or starts with a digit, and
  // whitespace or a line break anywhere.
  for (const char* url : {"--help", "/etc/passwd", "no scheme", "1http://x", "https://a b", ":x", "http\n://x"})
    EXPECT_FALSE(X11Workspace::isOpenableURL(url)) << url;
}

}  // namespace
}  // namespace ambrix::x11
