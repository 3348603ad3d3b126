// The helper process on the real X11 desktop (no flag), driven by the `ambrix` device program
// over loopback. It runs only when AMBRIX_E2E_DESKTOP=x11 and DISPLAY names a desktop of
// scripts/desktop-session (with its test apps); windows and apps are found by title and bundle
// ID from the replies. Like every end-to-end test it uses the fixed ports 5960 and 5961.

#include "tests/support/ProgramChecks.hpp"
#include "tests/support/Subprocess.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <tuple>

using namespace ambrix::testing;
using namespace std::chrono_literals;
using Json = nlohmann::json;
namespace fs = std::filesystem;

namespace {

// The first entry of a list reply whose `key` has this value.
Json entryWith(const Json& list, const std::string& key, const std::string& value) {
  for (const Json& entry : list)
    if (entry.value(key, "") == value) return entry;
  return Json();
}

// What the X server itself says, through the standard X tools (in /usr/bin) on $DISPLAY.
Finished runXTool(std::vector<std::string> arguments) {
  arguments.front() = "/usr/bin/" + arguments.front();
  return runProgram(arguments, environmentWith({}));
}

std::string xTool(const std::vector<std::string>& arguments) {
  Finished finished = runXTool(arguments);
  EXPECT_EQ(finished.status, 0) << arguments.front() << ": " << finished.errors;
  return finished.output;
}

// A rectangle in X pixels, as the X tools print it.
struct XRect {
  int x = 0, y = 0, width = 0, height = 0;
  bool operator==(const XRect&) const = default;
  friend std::ostream& operator<<(std::ostream& out, const XRect& r) {
    return out << r.width << "x" << r.height << "+" << r.x << "+" << r.y;
  }
};

// A frame of a reply ([[x, y], [width, height]] in points) in X pixels.
XRect pixelsOf(const Json& frame, double scale) {
  auto pixels = [&](const Json& value) { return static_cast<int>(std::lround(value.get<double>() * scale)); };
  return {pixels(frame[0][0]), pixels(frame[0][1]), pixels(frame[1][0]), pixels(frame[1][1])};
}

// One RandR output as `xrandr --verbose` lists it: its XID (the display ID), name and, while it
// is lit, where it lies.
struct Output {
  std::uint32_t id = 0;
  std::string name;
  std::optional<XRect> rect;
};

std::vector<Output> outputs() {
  std::vector<Output> result;
  std::istringstream lines(xTool({"xrandr", "--verbose"}));
  const std::regex outputLine(R"(^(\S+) (?:connected|disconnected) (?:primary )?(?:(\d+)x(\d+)\+(\d+)\+(\d+))?)");
  const std::regex identifierLine(R"(^\s+Identifier:\s+(0x[0-9a-fA-F]+))");
  std::smatch match;
  for (std::string line; std::getline(lines, line);) {
    if (std::regex_search(line, match, outputLine)) {
      Output output;
      output.name = match[1];
      if (match[2].matched)
        output.rect = XRect{std::stoi(match[4]), std::stoi(match[5]), std::stoi(match[2]), std::stoi(match[3])};
      result.push_back(output);
    } else if (!result.empty() && std::regex_search(line, match, identifierLine)) {
      result.back().id = static_cast<std::uint32_t>(std::stoul(match[1], nullptr, 16));
    }
  }
  return result;
}

// The X screen's size ("current W x H"): it grows for a lit device display and shrinks again.
std::string screenSize() {
  const std::string text = xTool({"xrandr", "--query"});
  const auto at = text.find("current ");
  return at == std::string::npos ? std::string() : text.substr(at + 8, text.find(',', at) - at - 8);
}

std::optional<Output> outputWithID(std::uint32_t id) {
  for (const Output& output : outputs())
    if (output.id == id) return output;
  return std::nullopt;
}

// `xwininfo -id` of one window: the fields the tests read.
struct XWindow {
  XRect rect;
  bool viewable = false;
  bool overrideRedirect = false;
};

XWindow xWindow(std::uint32_t window) {
  const std::string info = xTool({"xwininfo", "-id", std::to_string(window)});
  auto field = [&](const std::string& name) {
    const auto at = info.find(name + ":");
    return at == std::string::npos ? std::string() : info.substr(at + name.size() + 1, info.find('\n', at) - at - name.size() - 1);
  };
  XWindow result;
  result.rect = {std::atoi(field("Absolute upper-left X").c_str()), std::atoi(field("Absolute upper-left Y").c_str()),
                 std::atoi(field("Width").c_str()), std::atoi(field("Height").c_str())};
  result.viewable = field("Map State").find("IsViewable") != std::string::npos;
  result.overrideRedirect = field("Override Redirect State").find("yes") != std::string::npos;
  return result;
}

// The root's child that holds a client window: the window manager's frame around it, which is
// what a window's frame on the link describes (title bar and borders included).
std::uint32_t topLevelOf(std::uint32_t window) {
  for (;;) {
    const std::string tree = xTool({"xwininfo", "-tree", "-id", std::to_string(window)});
    auto idAfter = [&](const std::string& label) {
      const auto at = tree.find(label);
      return at == std::string::npos ? 0u : static_cast<std::uint32_t>(std::stoul(tree.substr(at + label.size()), nullptr, 16));
    };
    const std::uint32_t root = idAfter("Root window id: "), parent = idAfter("Parent window id: ");
    if (parent == 0 || parent == root) return window;
    window = parent;
  }
}

XRect xFrameOf(std::uint32_t window) { return xWindow(topLevelOf(window)).rect; }

// The root's children, top of the stack first (as xwininfo lists them).
std::vector<std::uint32_t> stackTopFirst() {
  std::vector<std::uint32_t> result;
  std::istringstream lines(xTool({"xwininfo", "-root", "-children"}));
  const std::regex child(R"(^\s+(0x[0-9a-fA-F]+) )");
  std::smatch match;
  for (std::string line; std::getline(lines, line);)
    if (std::regex_search(line, match, child)) result.push_back(static_cast<std::uint32_t>(std::stoul(match[1], nullptr, 16)));
  return result;
}

// The curtain's cover windows that are up (mapped).
std::vector<std::uint32_t> coversUp() {
  std::vector<std::uint32_t> result;
  Finished found = runXTool({"xdotool", "search", "--name", "^Ambrix Helper curtain$"});
  std::istringstream ids(found.output);
  for (std::string id; std::getline(ids, id);)
    if (!id.empty() && xWindow(static_cast<std::uint32_t>(std::stoul(id))).viewable)
      result.push_back(static_cast<std::uint32_t>(std::stoul(id)));
  return result;
}

// The top-level window under the pointer once it is moved to (x, y).
std::uint32_t windowUnderPointerAt(int x, int y) {
  xTool({"xdotool", "mousemove", std::to_string(x), std::to_string(y)});
  const std::string shell = xTool({"xdotool", "getmouselocation", "--shell"});
  const auto at = shell.find("WINDOW=");
  return at == std::string::npos ? 0u : static_cast<std::uint32_t>(std::stoul(shell.substr(at + 7)));
}

bool hasState(std::uint32_t window, const std::string& state) {
  return xTool({"xprop", "-id", std::to_string(window), "_NET_WM_STATE"}).find(state) != std::string::npos;
}

std::uint32_t activeWindow() {
  const std::string text = xTool({"xprop", "-root", "_NET_ACTIVE_WINDOW"});
  const auto at = text.find("# ");
  return at == std::string::npos ? 0u : static_cast<std::uint32_t>(std::stoul(text.substr(at + 2), nullptr, 16));
}

// Waits up to `limit` for the window manager and the helper to settle into `done`.
template <class Check>
bool eventually(Check done, std::chrono::milliseconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// An RFB 3.8 client's opening as far as the server's first message: the size of the picture it
// serves, or none when the server does not get that far without a password.
std::optional<std::array<int, 2>> rfbPictureSize(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  timeval limit{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  auto read = [&](std::size_t count) {
    std::string bytes(count, '\0');
    std::size_t got = 0;
    while (got < count) {
      const ssize_t n = ::recv(fd, bytes.data() + got, count - got, 0);
      if (n <= 0) return std::string();
      got += static_cast<std::size_t>(n);
    }
    return bytes;
  };
  auto send = [&](std::string_view bytes) { return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == ssize_t(bytes.size()); };
  std::optional<std::array<int, 2>> size;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && read(12) == "RFB 003.008\n" &&
      send("RFB 003.008\n")) {
    const std::string count = read(1);
    const std::string types = count.empty() ? std::string() : read(static_cast<unsigned char>(count[0]));
    if (types.find('\1') != std::string::npos && send("\1") && read(4) == std::string(4, '\0') && send("\1")) {
      const std::string init = read(4);  // then the pixel format and the name, left unread
      if (init.size() == 4)
        size = std::array{static_cast<unsigned char>(init[0]) << 8 | static_cast<unsigned char>(init[1]),
                          static_cast<unsigned char>(init[2]) << 8 | static_cast<unsigned char>(init[3])};
    }
  }
  ::close(fd);
  return size;
}

class X11HelperEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* desktop = std::getenv("AMBRIX_E2E_DESKTOP");
    if (!desktop || std::string(desktop) != "x11") GTEST_SKIP() << "set AMBRIX_E2E_DESKTOP=x11 to run on X11";
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) GTEST_SKIP() << "DISPLAY is unset; start scripts/desktop-session first";
    std::string pattern = (fs::temp_directory_path() / "ambrix-x11-e2e-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    for (const char* folder : {"data", "config", "run", "home"}) fs::create_directory(root_ / folder);
    fs::permissions(root_ / "run", fs::perms::owner_all);
    environment_ = environmentWith({{"XDG_DATA_HOME", (root_ / "data").string()},
                                    {"XDG_CONFIG_HOME", (root_ / "config").string()},
                                    {"XDG_RUNTIME_DIR", (root_ / "run").string()},
                                    {"HOME", (root_ / "home").string()}});
    ASSERT_FALSE(acceptsConnections(5960)) << "port 5960 is taken; run these tests in a network namespace";
    ASSERT_NO_FATAL_FAILURE(startHelper());
    Finished url = runProgram({helperProgram, "pairing", "--url"}, environment_);
    ASSERT_EQ(url.status, 0) << url.errors;
    Finished paired = runProgram({ambrixProgram, "pair"}, environment_, url.output);
    ASSERT_EQ(paired.status, 0) << paired.errors;
  }

  void TearDown() override {
    if (helper_ && helper_->isRunning()) {
      helper_->signal(SIGTERM);
      if (!helper_->wait(20s)) ADD_FAILURE() << "the helper did not stop after SIGTERM";
    }
    if (HasFailure() && !root_.empty()) std::cerr << "--- helper ---\n" << helperErrors() << "---\n";
    helper_.reset();
    std::error_code ignored;
    if (!root_.empty()) fs::remove_all(root_, ignored);
  }

  // Starts the helper (again; each run its own error file) and waits until it listens.
  void startHelper() {
    Subprocess::Options files;
    files.stdoutFile = root_ / "helper.out";
    files.stderrFile = root_ / ("helper-" + std::to_string(++starts_) + ".err");
    helper_ = std::make_unique<Subprocess>(std::vector<std::string>{helperProgram}, environment_, files);
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!acceptsConnections(5960)) {
      ASSERT_TRUE(helper_->isRunning()) << "the helper ended: " << helperErrors();
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the helper does not listen";
      std::this_thread::sleep_for(20ms);
    }
  }

  std::string helperErrors() const {
    std::string text;
    for (int start = 1; start <= starts_; ++start)
      text += fileText(root_ / ("helper-" + std::to_string(start) + ".err"));
    return text;
  }

  Json ask(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), {ambrixProgram, "--json"});
    Finished finished = runProgram(arguments, environment_);
    EXPECT_EQ(finished.status, 0) << finished.errors;
    return parsed(finished.output);
  }

  // Lit outputs as xrandr counts them.
  static int monitors() {
    Finished listed = runProgram({"/usr/bin/xrandr", "--listactivemonitors"}, environmentWith({}));
    return std::atoi(listed.output.c_str() + listed.output.find(':') + 1);
  }

  class Session {
   public:
    explicit Session(const Environment& environment) : child_({ambrixProgram, "--json", "session"}, environment) {}
    Json ask(const std::string& line) {
      child_.write(line + "\n");
      auto reply = child_.readLine(30s);
      if (!reply) {
        ADD_FAILURE() << "no reply to " << line << "; errors: " << child_.errors();
        return Json();
      }
      return parsed(*reply);
    }
    int end() {
      child_.closeInput();
      return child_.wait(20s).value_or(-1);
    }

   private:
    Subprocess child_;
  };

  fs::path root_;
  Environment environment_;
  std::unique_ptr<Subprocess> helper_;
  int starts_ = 0;
};

// The same desktop at another scale (Xft.dpi, which the helper reads at start): the resources
// are put back as they were afterwards, whatever happens.
class X11HelperEndToEndAtScale : public X11HelperEndToEnd, public ::testing::WithParamInterface<double> {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(X11HelperEndToEnd::SetUp());
    if (IsSkipped() || GetParam() == 1) return;
    resources_ = xTool({"xrdb", "-query"});
    std::string merged = "Xft.dpi: " + std::to_string(96 * GetParam()) + "\n";
    ASSERT_EQ(runProgram({"/usr/bin/xrdb", "-merge"}, environmentWith({}), merged).status, 0);
    changed_ = true;
    helper_->signal(SIGTERM);
    ASSERT_TRUE(helper_->wait(20s));
    ASSERT_NO_FATAL_FAILURE(startHelper());
  }
  void TearDown() override {
    if (changed_) {
      Finished restored = resources_.empty() ? runXTool({"xrdb", "-remove"})
                                             : runProgram({"/usr/bin/xrdb", "-load"}, environmentWith({}), resources_);
      EXPECT_EQ(restored.status, 0) << restored.errors;
    }
    X11HelperEndToEnd::TearDown();
  }

 private:
  std::string resources_;
  bool changed_ = false;
};

// What the replies say is what X shows: the display is a lit output of the reply's size and
// scale, the fitted window's frame is the X frame around it, and the session's end leaves the
// window where X had it and the output off.
TEST_P(X11HelperEndToEndAtScale, AWindowFoundByTitleMovesOntoANewDisplayAndBackWhenTheSessionEnds) {
  const Json hello = ask({"hello"});
  ASSERT_EQ(hello["displays"].size(), 1u);
  EXPECT_TRUE(hello["canMoveWindows"].get<bool>());
  const double mainWidth = hello["displays"][0]["frame"][1][0];
  const Json before = entryWith(ask({"windows"}), "title", "Notes — 1");
  ASSERT_FALSE(before.is_null());
  EXPECT_EQ(before.value("bundleID", ""), "org.ambrix.TestEditor");
  const std::uint32_t windowID = before["id"];
  const std::string window = std::to_string(windowID);
  const double mainScale = hello["displays"][0]["scale"];
  EXPECT_EQ(mainScale, GetParam());
  EXPECT_EQ(xFrameOf(windowID), pixelsOf(before["frame"], mainScale));
  const std::string screen = screenSize();
  std::uint32_t displayID = 0;

  {
    Session session(environment_);
    const Json display = session.ask("display create 1194 834");
    ASSERT_TRUE(display.value("isVirtual", false)) << display;
    EXPECT_EQ(display["frame"], Json::parse("[[" + std::to_string(int(mainWidth)) + ",0],[1194,834]]"));
    EXPECT_EQ(monitors(), 2);
    displayID = display["id"];
    const double scale = display["scale"];
    EXPECT_EQ(scale, GetParam());
    const std::optional<Output> output = outputWithID(displayID);
    ASSERT_TRUE(output && output->rect) << "no lit output with the display's ID " << displayID;
    EXPECT_EQ(*output->rect, pixelsOf(display["frame"], scale));
    EXPECT_EQ(output->rect->width, display["pixelSize"][0].get<int>());
    EXPECT_EQ(output->rect->height, display["pixelSize"][1].get<int>());
    const std::string id = std::to_string(displayID);
    const Json moved = session.ask("move " + window + " " + id + " --fit");
    EXPECT_EQ(moved.value("displayID", 0u), displayID) << moved;
    EXPECT_EQ(moved["frame"], display["frame"]);
    EXPECT_EQ(xFrameOf(windowID), pixelsOf(moved["frame"], scale));
    const Json dialog = entryWith(ask({"windows"}), "title", "Fixed Dialog");
    const std::uint32_t dialogID = dialog["id"];
    const Json fixed = session.ask("move " + std::to_string(dialogID) + " " + id + " --fit");
    EXPECT_EQ(fixed["frame"][1], dialog["frame"][1]);  // moved, not resized
    EXPECT_EQ(xFrameOf(dialogID), pixelsOf(fixed["frame"], scale));
    const Json curtain = session.ask("curtain on");
    EXPECT_EQ(curtain, Json::parse(R"({"isOn":true,"coveredScreens":1})"));
    EXPECT_EQ(session.end(), 0);
  }
  // The session's end puts the windows back, lowers the curtain and removes the display.
  eventually([] { return monitors() == 1; });
  EXPECT_EQ(monitors(), 1);
  EXPECT_EQ(entryWith(ask({"windows"}), "title", "Notes — 1")["frame"], before["frame"]);
  EXPECT_EQ(xFrameOf(windowID), pixelsOf(before["frame"], mainScale));
  const std::optional<Output> output = outputWithID(displayID);
  ASSERT_TRUE(output.has_value()) << "the output is gone from the list altogether";
  EXPECT_FALSE(output->rect) << output->name << " is still lit at " << *output->rect;
  EXPECT_EQ(screenSize(), screen);
  EXPECT_FALSE(ask({"hello"})["curtainOn"].get<bool>());
}

INSTANTIATE_TEST_SUITE_P(DesktopScales, X11HelperEndToEndAtScale, ::testing::Values(1.0, 1.5, 2.0),
                         [](const ::testing::TestParamInfo<double>& info) {
                           return "Scale" + std::to_string(static_cast<int>(info.param * 100));
                         });

// A screen plugged in: a spare output of the test desktop lit with a mode of its own, below the
// primary output; unplugged (and its mode gone) when the object goes.
class PluggedScreen {
 public:
  PluggedScreen() {
    for (const Output& output : outputs())
      if (!output.rect && output.name != "DUMMY0") name_ = output.name;  // the last spare
    lit_ = !name_.empty() &&
           runXTool({"xrandr", "--newmode", mode, "40.00", "800", "840", "968", "1056", "600", "601", "605", "628"})
                   .status == 0 &&
           runXTool({"xrandr", "--addmode", name_, mode}).status == 0 &&
           runXTool({"xrandr", "--output", name_, "--mode", mode, "--below", "DUMMY0"}).status == 0;
  }
  ~PluggedScreen() {
    if (name_.empty()) return;
    runXTool({"xrandr", "--output", name_, "--off"});
    runXTool({"xrandr", "--delmode", name_, mode});
    runXTool({"xrandr", "--rmmode", mode});
  }
  bool lit() const { return lit_; }

 private:
  static constexpr const char* mode = "AmbrixPlugged800x600";
  std::string name_;
  bool lit_ = false;
};

// The curtain through a session: override-redirect covers over the physical outputs only (those
// plugged in meanwhile too), above the apps yet letting the pointer through to them, and gone
// again when the session lowers the curtain and when it ends with the curtain up.
TEST_F(X11HelperEndToEnd, TheCurtainCoversThePhysicalOutputsAndLetsClicksThrough) {
  const Json dialog = entryWith(ask({"windows"}), "title", "Fixed Dialog");
  ASSERT_FALSE(dialog.is_null());
  const std::uint32_t dialogFrame = topLevelOf(dialog["id"]);
  const XRect at = xWindow(dialogFrame).rect;
  const int x = at.x + at.width / 2, y = at.y + at.height / 2;
  ASSERT_EQ(windowUnderPointerAt(x, y), dialogFrame) << "the dialog is not the top window at its centre";
  ASSERT_TRUE(coversUp().empty());

  Session session(environment_);
  const Json display = session.ask("display create 1024 768");
  ASSERT_TRUE(display.value("isVirtual", false)) << display;
  const std::uint32_t displayID = display["id"];
  // Covers and the lit outputs but the device display, as "covered | physical" when they differ.
  auto mismatch = [&] {
    auto text = [](std::vector<XRect> rects) {
      std::sort(rects.begin(), rects.end(), [](const XRect& a, const XRect& b) {
        return std::tie(a.y, a.x, a.width, a.height) < std::tie(b.y, b.x, b.width, b.height);
      });
      std::ostringstream out;
      for (const XRect& r : rects) out << r << " ";
      return out.str();
    };
    std::vector<XRect> covered, physical;
    for (std::uint32_t cover : coversUp()) {
      const XWindow window = xWindow(cover);
      if (!window.overrideRedirect) return std::string("a cover the window manager may frame or move");
      covered.push_back(window.rect);
    }
    for (const Output& output : outputs())
      if (output.rect && output.id != displayID) physical.push_back(*output.rect);
    return text(covered) == text(physical) ? std::string() : text(covered) + "| " + text(physical);
  };
  auto raise = [&] {
    const Json curtain = session.ask("curtain on");
    EXPECT_EQ(curtain, Json::parse(R"({"isOn":true,"coveredScreens":1})"));
    EXPECT_TRUE(eventually([&] { return mismatch().empty(); })) << mismatch();
    ASSERT_FALSE(coversUp().empty());
    const std::vector<std::uint32_t> stack = stackTopFirst();
    const auto below = std::find(stack.begin(), stack.end(), dialogFrame);
    EXPECT_NE(std::find(stack.begin(), below, coversUp().front()), below) << "the cover is below the dialog";
    EXPECT_EQ(windowUnderPointerAt(x, y), dialogFrame) << "the cover catches the pointer";
  };

  raise();
  {
    PluggedScreen plugged;
    ASSERT_TRUE(plugged.lit()) << "the test desktop has no spare output to plug in";
    EXPECT_TRUE(eventually([&] { return coversUp().size() == 2 && mismatch().empty(); })) << mismatch();
    EXPECT_EQ(session.ask("curtain on")["coveredScreens"], 2);
  }
  EXPECT_TRUE(eventually([&] { return coversUp().size() == 1 && mismatch().empty(); })) << mismatch();
  EXPECT_EQ(session.ask("curtain off"), Json::parse(R"({"isOn":false,"coveredScreens":0})"));
  EXPECT_TRUE(eventually([] { return coversUp().empty(); })) << "lowered, yet covers are up";
  raise();
  EXPECT_EQ(session.end(), 0);
  EXPECT_TRUE(eventually([] { return coversUp().empty(); })) << "the session ended, yet covers are up";
  EXPECT_FALSE(ask({"hello"})["curtainOn"].get<bool>());
}

// Width and height from a PNG's header: the signature, then the IHDR chunk.
std::optional<std::array<std::uint32_t, 2>> pngSize(const std::string& png) {
  if (png.size() < 24 || png.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0 || png.compare(12, 4, "IHDR") != 0)
    return std::nullopt;
  auto big = [&](std::size_t at) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i) value = value << 8 | static_cast<unsigned char>(png[at + i]);
    return value;
  };
  return std::array{big(16), big(20)};
}

// Apps found by bundle ID come with 64 × 64 PNG icons, and hiding and activating the editor
// show on its windows: iconified and unmapped, then mapped and active again.
TEST_F(X11HelperEndToEnd, AppsFoundByBundleIdHaveIconsAndCanBeBroughtForward) {
  const Json apps = ask({"apps"});
  const Json editor = entryWith(apps, "bundleID", "org.ambrix.TestEditor");
  const Json dialog = entryWith(apps, "bundleID", "org.ambrix.TestDialog");
  ASSERT_FALSE(editor.is_null()) << apps;
  ASSERT_FALSE(dialog.is_null()) << apps;
  EXPECT_EQ(editor.value("name", ""), "Test Editor");
  const Json icons = ask({"icons", "org.ambrix.TestEditor", "org.ambrix.TestDialog", "--out", (root_ / "icons").string()});
  ASSERT_EQ(icons["icons"].size(), 2u) << icons;
  EXPECT_TRUE(icons["missing"].empty()) << icons;
  for (const Json& icon : icons["icons"]) {
    const std::string png = fileText(icon.value("file", ""));
    EXPECT_EQ(png.size(), icon.value("bytes", 0u)) << icon;
    EXPECT_EQ(pngSize(png), (std::array<std::uint32_t, 2>{64, 64})) << icon;
  }

  std::vector<std::uint32_t> windows;
  for (const Json& window : ask({"windows"}))
    if (window.value("bundleID", "") == "org.ambrix.TestEditor") windows.push_back(window["id"]);
  ASSERT_EQ(windows.size(), 2u);
  const std::string pid = std::to_string(editor["pid"].get<std::int32_t>());
  auto hidden = [&](std::uint32_t window) {
    return hasState(window, "_NET_WM_STATE_HIDDEN") && !xWindow(window).viewable;
  };
  auto shown = [&](std::uint32_t window) {
    return !hasState(window, "_NET_WM_STATE_HIDDEN") && xWindow(window).viewable;
  };

  EXPECT_EQ(ask({"hide", pid, "org.ambrix.TestEditor"}), Json::parse(R"({"reply":"done"})"));
  EXPECT_TRUE(eventually([&] { return std::all_of(windows.begin(), windows.end(), hidden); }));
  EXPECT_TRUE(entryWith(ask({"apps"}), "bundleID", "org.ambrix.TestEditor").value("isHidden", false));

  EXPECT_EQ(ask({"activate", pid, "org.ambrix.TestEditor"}), Json::parse(R"({"reply":"done"})"));
  EXPECT_TRUE(eventually([&] { return std::all_of(windows.begin(), windows.end(), shown); }));
  EXPECT_NE(std::find(windows.begin(), windows.end(), activeWindow()), windows.end());
  const Json after = entryWith(ask({"apps"}), "bundleID", "org.ambrix.TestEditor");
  EXPECT_FALSE(after.value("isHidden", true)) << after;
  EXPECT_TRUE(after.value("isFrontmost", false)) << after;
}

TEST_F(X11HelperEndToEnd, SigtermPutsBackWhatASessionLeft) {
  const Json before = entryWith(ask({"windows"}), "title", "Notes — 2");
  ASSERT_FALSE(before.is_null());
  Session session(environment_);
  const Json display = session.ask("display create 1024 768");
  ASSERT_TRUE(display.value("isVirtual", false)) << display;
  session.ask("move " + std::to_string(before["id"].get<std::uint32_t>()) + " " +
              std::to_string(display["id"].get<std::uint32_t>()));
  helper_->signal(SIGTERM);
  ASSERT_TRUE(helper_->wait(20s));
  EXPECT_EQ(monitors(), 1);
  session.end();
  // Restart to read the windows again: the window is where it was.
  ASSERT_NO_FATAL_FAILURE(startHelper());
  EXPECT_EQ(entryWith(ask({"windows"}), "title", "Notes — 2")["frame"], before["frame"]);
}

// A helper killed outright leaves the window on a lit device display; the next start turns the
// output off and puts the window back where X had it before the move.
TEST_F(X11HelperEndToEnd, ARestartAfterAKillPutsBackTheWindowAndTurnsTheOutputOff) {
  const Json before = entryWith(ask({"windows"}), "title", "Notes — 2");
  ASSERT_FALSE(before.is_null());
  const std::uint32_t windowID = before["id"];
  const XRect original = xFrameOf(windowID);
  const std::string screen = screenSize();
  Session session(environment_);
  const Json display = session.ask("display create 1024 768");
  ASSERT_TRUE(display.value("isVirtual", false)) << display;
  const std::uint32_t displayID = display["id"];
  const Json moved = session.ask("move " + std::to_string(windowID) + " " + std::to_string(displayID) + " --fit");
  ASSERT_EQ(moved.value("displayID", 0u), displayID) << moved;
  const XRect onDevice = pixelsOf(moved["frame"], display["scale"]);
  ASSERT_EQ(xFrameOf(windowID), onDevice);

  helper_->signal(SIGKILL);
  ASSERT_TRUE(helper_->wait(20s));
  // Nothing was put back: the output is lit and the window on it.
  const std::optional<Output> left = outputWithID(displayID);
  ASSERT_TRUE(left && left->rect) << "the killed helper's output is off already";
  EXPECT_EQ(xFrameOf(windowID), onDevice);
  session.end();

  ASSERT_NO_FATAL_FAILURE(startHelper());
  EXPECT_TRUE(eventually([&] { return xFrameOf(windowID) == original; })) << xFrameOf(windowID);
  const std::optional<Output> after = outputWithID(displayID);
  ASSERT_TRUE(after.has_value());
  EXPECT_FALSE(after->rect) << after->name << " is still lit at " << *after->rect;
  EXPECT_EQ(screenSize(), screen);
  EXPECT_EQ(monitors(), 1);
  EXPECT_EQ(ask({"hello"})["displays"].size(), 1u);
}

// The README's way of seeing a device display from a tablet: x11vnc serving just that output's
// rectangle of the X screen, taken from the display reply: its framebuffer rectangle (its place in
// the picture of all displays) in pixels.
TEST_F(X11HelperEndToEnd, X11vncServesExactlyTheDeviceDisplay) {
  ASSERT_TRUE(fs::exists("/usr/bin/x11vnc")) << "x11vnc is missing; scripts/setup installs it";
  Session session(environment_);
  const Json display = session.ask("display create 1194 834");
  ASSERT_TRUE(display.value("isVirtual", false)) << display;
  const XRect rect = pixelsOf(display["framebufferRect"], display["scale"]);
  ASSERT_EQ(rect.width, display["pixelSize"][0].get<int>());
  ASSERT_EQ(outputWithID(display["id"]).value_or(Output{}).rect, rect);
  std::ostringstream clip;
  clip << rect;
  Subprocess::Options files;
  files.stdoutFile = root_ / "x11vnc.out";
  files.stderrFile = root_ / "x11vnc.err";
  Subprocess vnc({"/usr/bin/x11vnc", "-display", std::getenv("DISPLAY"), "-clip", clip.str(), "-localhost", "-rfbport",
                  "5909", "-forever"},
                 environmentWith({}), files);
  EXPECT_TRUE(eventually([&] { return acceptsConnections(5909) || !vnc.isRunning(); }, 30s));
  ASSERT_TRUE(vnc.isRunning()) << fileText(root_ / "x11vnc.err");
  // x11vnc can hang on a TERM that comes while it still serves a client: stop it once it has
  // seen both connections (the probe's and the handshake's) go.
  auto clientsGone = [&] {
    const std::string log = fileText(root_ / "x11vnc.err");
    int gone = 0;
    for (auto at = log.find("Client 127.0.0.1 gone"); at != std::string::npos; at = log.find("Client 127.0.0.1 gone", at + 1))
      ++gone;
    return gone;
  };
  EXPECT_EQ(rfbPictureSize(5909), (std::array{rect.width, rect.height})) << "clip " << clip.str();
  EXPECT_TRUE(eventually([&] { return clientsGone() == 2; }));
  vnc.signal(SIGTERM);
  EXPECT_TRUE(vnc.wait(10s).has_value()) << fileText(root_ / "x11vnc.err");
  EXPECT_EQ(session.end(), 0);
}

}  // namespace
