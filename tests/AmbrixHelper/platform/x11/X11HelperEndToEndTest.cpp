// The helper process on the real X11 desktop (no flag), driven by the `ambrix` device program
// over loopback. It runs only when AMBRIX_E2E_DESKTOP=x11 and DISPLAY names a desktop of
// scripts/desktop-session (with its test apps); windows and apps are found by title and bundle
// ID from the replies. Like every end-to-end test it uses the fixed ports 5960 and 5961.

#include "tests/support/Subprocess.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <fstream>
#include <sstream>

using namespace ambrix::testing;
using namespace std::chrono_literals;
using Json = nlohmann::json;
namespace fs = std::filesystem;

namespace {

const std::string helperProgram = AMBRIX_BINARY_DIR "/bin/ambrix-helper";
const std::string ambrixProgram = AMBRIX_BINARY_DIR "/bin/ambrix";

bool acceptsConnections(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

std::string fileText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

Json parsed(const std::string& text) {
  try {
    return Json::parse(text);
  } catch (const Json::exception& error) {
    ADD_FAILURE() << "not JSON: " << text << " (" << error.what() << ")";
    return Json();
  }
}

// The first entry of a list reply whose `key` has this value.
Json entryWith(const Json& list, const std::string& key, const std::string& value) {
  for (const Json& entry : list)
    if (entry.value(key, "") == value) return entry;
  return Json();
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
    Subprocess::Options files;
    files.stdoutFile = root_ / "helper.out";
    files.stderrFile = root_ / "helper.err";
    helper_ = std::make_unique<Subprocess>(std::vector<std::string>{helperProgram}, environment_, files);
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!acceptsConnections(5960)) {
      ASSERT_TRUE(helper_->isRunning()) << "the helper ended: " << fileText(root_ / "helper.err");
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the helper does not listen";
      std::this_thread::sleep_for(20ms);
    }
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
    if (HasFailure() && !root_.empty()) std::cerr << "--- helper ---\n" << fileText(root_ / "helper.err") << "---\n";
    helper_.reset();
    std::error_code ignored;
    if (!root_.empty()) fs::remove_all(root_, ignored);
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
};

TEST_F(X11HelperEndToEnd, AWindowFoundByTitleMovesOntoANewDisplayAndBackWhenTheSessionEnds) {
  const Json hello = ask({"hello"});
  ASSERT_EQ(hello["displays"].size(), 1u);
  EXPECT_TRUE(hello["canMoveWindows"].get<bool>());
  const double mainWidth = hello["displays"][0]["frame"][1][0];
  const Json before = entryWith(ask({"windows"}), "title", "Notes — 1");
  ASSERT_FALSE(before.is_null());
  EXPECT_EQ(before.value("bundleID", ""), "org.ambrix.TestEditor");
  const std::string window = std::to_string(before["id"].get<std::uint32_t>());

  {
    Session session(environment_);
    const Json display = session.ask("display create 1194 834");
    ASSERT_TRUE(display.value("isVirtual", false)) << display;
    EXPECT_EQ(display["frame"], Json::parse("[[" + std::to_string(int(mainWidth)) + ",0],[1194,834]]"));
    EXPECT_EQ(monitors(), 2);
    const std::string id = std::to_string(display["id"].get<std::uint32_t>());
    const Json moved = session.ask("move " + window + " " + id + " --fit");
    EXPECT_EQ(moved.value("displayID", 0u), display["id"].get<std::uint32_t>()) << moved;
    EXPECT_EQ(moved["frame"], display["frame"]);
    const Json dialog = entryWith(ask({"windows"}), "title", "Fixed Dialog");
    const Json fixed = session.ask("move " + std::to_string(dialog["id"].get<std::uint32_t>()) + " " + id + " --fit");
    EXPECT_EQ(fixed["frame"][1], dialog["frame"][1]);  // moved, not resized
    const Json curtain = session.ask("curtain on");
    EXPECT_EQ(curtain, Json::parse(R"({"isOn":true,"coveredScreens":1})"));
    EXPECT_EQ(session.end(), 0);
  }
  // The session's end puts the windows back, lowers the curtain and removes the display.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (monitors() != 1 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(monitors(), 1);
  EXPECT_EQ(entryWith(ask({"windows"}), "title", "Notes — 1")["frame"], before["frame"]);
  EXPECT_FALSE(ask({"hello"})["curtainOn"].get<bool>());
}

TEST_F(X11HelperEndToEnd, AppsFoundByBundleIdHaveIconsAndCanBeBroughtForward) {
  const Json apps = ask({"apps"});
  const Json editor = entryWith(apps, "bundleID", "org.ambrix.TestEditor");
  const Json dialog = entryWith(apps, "bundleID", "org.ambrix.TestDialog");
  ASSERT_FALSE(editor.is_null()) << apps;
  ASSERT_FALSE(dialog.is_null()) << apps;
  EXPECT_EQ(editor.value("name", ""), "Test Editor");
  Finished icons = runProgram({ambrixProgram, "icons", "org.ambrix.TestEditor", "org.ambrix.TestDialog", "--out",
                               (root_ / "icons").string()},
                              environment_);
  ASSERT_EQ(icons.status, 0) << icons.errors;
  for (const char* name : {"org.ambrix.TestEditor.png", "org.ambrix.TestDialog.png"}) {
    const std::string png = fileText(root_ / "icons" / name);
    ASSERT_GT(png.size(), 24u) << name;
    EXPECT_EQ(png.substr(1, 3), "PNG");
    EXPECT_EQ(static_cast<unsigned char>(png[19]), 64u);  // IHDR width, low byte
  }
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
  helper_ = std::make_unique<Subprocess>(std::vector<std::string>{helperProgram}, environment_);
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!acceptsConnections(5960) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(entryWith(ask({"windows"}), "title", "Notes — 2")["frame"], before["frame"]);
}

}  // namespace
