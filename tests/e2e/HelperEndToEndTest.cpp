// The helper process on the simulated Mac, driven from outside by the `ambrix` device program over
// loopback, as a user would: pairing from the helper's pairing URL, requests one per command and
// in sessions, Mac sound into a WAV file, and the helper's signals. The helper's ports are fixed,
// so these tests never run in parallel with each other.

#include "tests/support/ProgramChecks.hpp"
#include "tests/support/Subprocess.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>

using namespace ambrix::testing;
using namespace std::chrono_literals;
using Json = nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Starts a real helper process for each test and judges it by exit statuses, printed text, JSON
// replies and the files left on disk. The fixture makes a private folder tree, launches the
// helper, waits for both ports and pairs the device; a test then runs single commands or keeps a
// session open, and TearDown stops the helper and deletes the tree. The long-running helper and
// the pairing commands are given this same scenario, and the tests expect its window numbers,
// names and menus literally. Effects of a session or listener that ends are undone a little later,
// so tests poll for them up to a deadline.
const std::string scenario = AMBRIX_TEST_DATA "/scenarios/e2e-mac.json";

// No command line in these tests passes a port, so both numbers have to match the ones the helper
// listens on by itself.
constexpr std::uint16_t controlPort = 5960;
constexpr std::uint16_t audioPort = 5961;

std::string trimmed(std::string text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  // Only the end is trimmed; leading spaces stay. The cast matters because isspace is undefined
  // for negative char values, which UTF-8 bytes can be.
  return text;
}

// The text after `label` up to the end of its line, trimmed; empty when the label is missing.
std::string lineValue(const std::string& text, const std::string& label) {
  auto at = text.find(label);
  if (at == std::string::npos) return "";
  // Skips the padding between label and value, so "Check code:   X" and "Check code: X" both give
  // "X".
  auto start = text.find_first_not_of(' ', at + label.size());
  auto end = text.find('\n', start);
  // When no newline follows, `end` is npos and the count comes out larger than the text left,
  // which substr cuts to the end of the string.
  return trimmed(text.substr(start, end - start));
}

// A query value of a URL, percent-decoded; empty when the URL has none by that name.
std::string queryValue(const std::string& url, const std::string& name) {
  auto query = url.find('?');
  if (query == std::string::npos) return "";
  std::istringstream pairs(url.substr(query + 1));
  for (std::string pair; std::getline(pairs, pair, '&');) {
    // The equals sign is part of the compared prefix, so asking for "name" does not match a pair
    // such as "names=x". The first matching pair wins.
    if (pair.rfind(name + "=", 0) != 0) continue;
    std::string encoded = pair.substr(name.size() + 1), decoded;
    for (std::size_t i = 0; i < encoded.size(); ++i) {
      // An escape needs two more characters: "%20" at the very end passes, since 0 + 2 < 3, while
      // a cut-off "%2" is copied as it stands. A plus sign is also kept, not turned into a space.
      if (encoded[i] == '%' && i + 2 < encoded.size()) {
        // Escapes are decoded byte by byte, so "%20" becomes 32, a space, and the bytes of a
        // multi-byte UTF-8 character line up again in `decoded`.
        decoded += static_cast<char>(std::stoi(encoded.substr(i + 1, 2), nullptr, 16));
        // Together with the loop's own increment this steps over all three characters of the
        // escape.
        i += 2;
      } else {
        decoded += encoded[i];
      }
    }
    return decoded;
  }
  return "";
}

// Keeps the order of the reply. A display that does not say it is virtual counts as a real one,
// and a reply without displays gives an empty list, so tests can compare the whole result with the
// ids they expect.
std::vector<std::uint32_t> virtualDisplayIDs(const Json& hello) {
  std::vector<std::uint32_t> ids;
  for (const Json& display : hello.value("displays", Json::array()))
    if (display.value("isVirtual", false)) ids.push_back(display.value("id", 0u));
  return ids;
}

// A window's frame by its number, from a `windows` reply.
std::map<std::uint32_t, Json> framesByWindow(const Json& windows) {
  // Keyed by number, so two replies compare equal whatever order they list the windows in.
  // Comparing whole maps also catches a window that appeared, vanished or moved without being
  // asked to.
  std::map<std::uint32_t, Json> frames;
  for (const Json& window : windows) frames[window.value("id", 0u)] = window["frame"];
  return frames;
}

bool inside(const Json& frame, const Json& area) {
  // Frames are [[x, y], [width, height]]. Touching edges count as inside: a frame [[100, 30],
  // [1194, 804]] fits the area [[100, 0], [1194, 834]], because 1294 <= 1294 and 834 <= 834.
  double x = frame[0][0], y = frame[0][1], w = frame[1][0], h = frame[1][1];
  double ax = area[0][0], ay = area[0][1], aw = area[1][0], ah = area[1][1];
  return x >= ax && y >= ay && x + w <= ax + aw && y + h <= ay + ah;
}

// Gives each test its own helper, already paired, with state that no other test sees. The helper
// must be gone before the next test starts, because SetUp insists on a free control port.
class HelperEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X characters in this very buffer, so `pattern` holds the real
    // folder name afterwards and root_ may be set only then.
    std::string pattern = (fs::temp_directory_path() / "ambrix-e2e-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    for (const char* folder : {"data", "config", "run", "home"}) fs::create_directory(root_ / folder);
    // The runtime folder is meant to be open to its owner alone, so its mode is set outright
    // instead of being left to the umask.
    fs::permissions(root_ / "run", fs::perms::owner_all);
    // Child processes in these tests are started with this environment, which keeps the pairing
    // and the helper's state of the person running the tests out of play.
    environment_ = environmentWith({{"XDG_DATA_HOME", (root_ / "data").string()},
                                    {"XDG_CONFIG_HOME", (root_ / "config").string()},
                                    {"XDG_RUNTIME_DIR", (root_ / "run").string()},
                                    {"HOME", (root_ / "home").string()}});
    // Has to come before the launch: the wait in startHelper takes any listener for the helper, so
    // a foreign program on the port would look like a successful start.
    ASSERT_FALSE(acceptsConnections(controlPort))
        << "port " << controlPort << " is taken by another program; stop it to run these tests";
    // A fatal assertion inside a called function only leaves that function. This wrapper makes
    // SetUp stop too, so pairing is not tried against a helper that never came up.
    ASSERT_NO_FATAL_FAILURE(startHelper());
    ASSERT_NO_FATAL_FAILURE(pair());
  }

  void TearDown() override {
    // helper_ is null when SetUp failed early, and has already ended in tests that stop the helper
    // themselves.
    if (helper_ && helper_->isRunning()) {
      helper_->signal(SIGTERM);
      // Recorded as a failure without leaving, so the log below is still printed and the folder
      // still removed.
      if (!helper_->wait(20s)) ADD_FAILURE() << "the helper did not stop after SIGTERM";
    }
    // Comes before the folder is removed, since the log lives in it, and after the wait, so it
    // includes what the helper wrote while stopping.
    if (HasFailure()) {
      std::cerr << "--- helper standard error ---\n" << fileText(root_ / "helper.err") << "---\n";
    }
    helper_.reset();
    // With an error code remove_all reports trouble instead of throwing, so leftovers in the
    // temporary folder cannot fail a test.
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  void startHelper() {
    Subprocess::Options files;
    files.stdoutFile = root_ / "helper.out";
    // A file can be read while the helper runs and after it has ended; TearDown and the signal
    // test both rely on that.
    files.stderrFile = root_ / "helper.err";
    helper_ = std::make_unique<Subprocess>(
        std::vector<std::string>{helperProgram, "--simulated-desktop", scenario}, environment_, files);
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    // Both ports have to accept, as a helper with only one of them up would make an early sound or
    // control request fail.
    while (!acceptsConnections(controlPort) || !acceptsConnections(audioPort)) {
      // Checked on each round so that a helper that dies at start is reported at once with its own
      // words, not after the full 30 seconds.
      ASSERT_TRUE(helper_->isRunning()) << "the helper ended: " << fileText(root_ / "helper.err");
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the helper does not listen";
      std::this_thread::sleep_for(20ms);
    }
  }

  // Pairs `ambrix` from the helper's pairing URL, given on standard input as a user would paste
  // it, and checks that both ends show the same check code.
  void pair() {
    // A separate short-lived process prints the URL while the helper from startHelper keeps
    // running; the two agree because they share the scenario and the environment.
    Finished url = runProgram({helperProgram, "pairing", "--simulated-desktop", scenario, "--url"}, environment_);
    ASSERT_EQ(url.status, 0) << url.errors;
    ASSERT_EQ(url.output.rfind("ambrix://pair?", 0), 0u) << url.output;
    pairingURL_ = trimmed(url.output);
    // The output is passed on untrimmed, so the device program also has to cope with the newline
    // at the end of a pasted line.
    Finished paired = ambrix({"pair"}, url.output);
    ASSERT_EQ(paired.status, 0) << paired.errors;
    Finished card = runProgram({helperProgram, "pairing", "--simulated-desktop", scenario}, environment_);
    ASSERT_EQ(card.status, 0) << card.errors;
    checkCode_ = lineValue(card.output, "Check code:");
    // Guards the comparison below: lineValue gives an empty string for a missing label, and two
    // missing labels would otherwise compare equal.
    ASSERT_EQ(checkCode_.size(), 9u) << card.output;
    EXPECT_EQ(lineValue(paired.output, "Check code:"), checkCode_) << paired.output;
  }

  // Takes the arguments by value because it puts the program's path in front of them. An omitted
  // `input` is passed on as empty text.
  Finished ambrix(std::vector<std::string> arguments, std::string_view input = {}) {
    arguments.insert(arguments.begin(), ambrixProgram);
    return runProgram(arguments, environment_, input);
  }

  // A successful command's JSON reply.
  Json ambrixJson(std::vector<std::string> arguments) {
    // The flag goes in first and ambrix() then puts the program ahead of it, so {"hello"} runs as:
    // program, --json, hello.
    arguments.insert(arguments.begin(), "--json");
    Finished finished = ambrix(arguments);
    // Fatal assertions can only be used in functions returning void, so a failed command is
    // recorded here and the caller still gets whatever was parsed.
    EXPECT_EQ(finished.status, 0) << finished.errors;
    return parsed(finished.output);
  }

  // Holds the records through which tests watch the helper without a request: curtain-up,
  // speaker-mute.json, moved-windows.json and keychain.json.
  fs::path stateFolder() const { return root_ / "data" / "Ambrix Helper"; }

  // `ambrix --json session`, one request line at a time.
  class Session {
   public:
    explicit Session(const Environment& environment)
        : child_({ambrixProgram, "--json", "session"}, environment) {}

    // Requests and replies are matched by order alone, one line out and one line back, so a reply
    // left unread would be taken for the answer to the next request.
    Json ask(const std::string& line) {
      child_.write(line + "\n");
      auto reply = child_.readLine(30s);
      if (!reply) {
        ADD_FAILURE() << "no reply to " << line << "; errors: " << child_.errors();
        // A null reply holds no "id", so the `contains` assertions after creating a display stop
        // the test there.
        return Json();
      }
      return parsed(*reply);
    }

    // Ends the session as a device that goes away; its exit status.
    int end() {
      // End of input is what tells the session to finish; waiting without it would run into the
      // timeout. A session still alive after 20 seconds gives -1, which no test expects.
      child_.closeInput();
      return child_.wait(20s).value_or(-1);
    }

    Subprocess& process() { return child_; }

   private:
    Subprocess child_;
  };

  fs::path root_;
  Environment environment_;
  std::unique_ptr<Subprocess> helper_;
  // Kept from the first pairing so that a later pairing with the same key, typed by hand, can be
  // shown to give the same code.
  std::string checkCode_;
  // Stored without its newline, which is why the comparison with fresh output adds one.
  std::string pairingURL_;
};

TEST_F(HelperEndToEnd, PairingIsPrivateAndTheHelperAnswers) {
  auto mode = [](const fs::path& path) {
    // Zeroed first, so if stat fails the lambda returns 0, which matches neither expected mode.
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    // Masks off the file type bits, leaving 0700 or 0600 to compare for a folder and a file alike.
    return info.st_mode & 0777;
  };
  EXPECT_EQ(mode(root_ / "config" / "ambrix"), 0700u);
  EXPECT_EQ(mode(root_ / "config" / "ambrix" / "pairing"), 0600u);

  Finished hello = ambrix({"hello"});
  ASSERT_EQ(hello.status, 0) << hello.errors;
  EXPECT_NE(hello.output.find("Mac: End-to-End Mac"), std::string::npos) << hello.output;
  EXPECT_NE(hello.output.find("Can move windows: yes"), std::string::npos) << hello.output;

  Json reply = ambrixJson({"hello"});
  EXPECT_EQ(reply["macName"], "End-to-End Mac");
  EXPECT_EQ(reply["features"], Json({"windowLayouts", "curtain", "apps", "menuBar"}));
  // Fatal, because the next lines index the first display.
  ASSERT_EQ(reply["displays"].size(), 1u);
  EXPECT_EQ(reply["displays"][0]["id"], 1);
  EXPECT_EQ(reply["displays"][0]["isMain"], true);

  Finished ping = ambrix({"ping"});
  EXPECT_EQ(ping.status, 0) << ping.errors;
  EXPECT_EQ(ping.output, "pong\n");
}

TEST_F(HelperEndToEnd, ThePairingURLNamesTheComputerAsTheRunningHelperDoes) {
  const std::string name = queryValue(pairingURL_, "name");
  // Besides comparing names, this sends a hello ahead of the card below, which counts the devices
  // that said hello.
  EXPECT_EQ(name, ambrixJson({"hello"}).value("macName", "")) << pairingURL_;
  EXPECT_EQ(name, "End-to-End Mac");
  // The card shows the same name, and the devices that said hello.
  Finished card = runProgram({helperProgram, "pairing", "--simulated-desktop", scenario}, environment_);
  // The name is the card's whole first line, so any extra text on that line fails the test.
  EXPECT_EQ(card.output.substr(0, card.output.find('\n')), name) << card.output;
  EXPECT_NE(card.output.find("1 device paired."), std::string::npos) << card.output;

  // Without a desktop named, the running helper is asked for its own card.
  Finished asked = runProgram({helperProgram, "pairing", "--url"}, environment_);
  EXPECT_EQ(asked.status, 0) << asked.errors;
  // Exact equality shows that the URL stays the same from one request to the next, and that the
  // running helper and the scenario-driven command build it alike.
  EXPECT_EQ(asked.output, pairingURL_ + "\n");
}

TEST_F(HelperEndToEnd, ATypedKeyPairsAndAForeignKeyIsRefused) {
  Finished card = runProgram({helperProgram, "pairing", "--simulated-desktop", scenario, "--show-key"}, environment_);
  ASSERT_EQ(card.status, 0) << card.errors;
  std::string key = lineValue(card.output, "Pairing key:");
  // Thirteen groups of four characters and twelve hyphens: 13 * 4 + 12 = 64.
  ASSERT_EQ(key.size(), 64u) << card.output;

  // Typed in lower case with spaces for hyphens, unquoted, so it arrives as 13 words.
  std::vector<std::string> words{"pair"};
  std::istringstream groups(key);
  for (std::string group; std::getline(groups, group, '-');) {
    std::transform(group.begin(), group.end(), group.begin(), ::tolower);
    words.push_back(group);
  }
  Finished typed = ambrix(words);
  ASSERT_EQ(typed.status, 0) << typed.errors;
  // The same key entered another way gives the same check code, so case and separators do not
  // count.
  EXPECT_EQ(lineValue(typed.output, "Check code:"), checkCode_);
  // Only a key was typed, with no address, so the loopback address and port shown here are the
  // program's own choice.
  EXPECT_NE(typed.output.find("127.0.0.1:5960"), std::string::npos) << typed.output;
  EXPECT_EQ(ambrix({"ping"}).status, 0);

  // Pairing succeeds even though the helper does not hold this key; the mismatch shows only when
  // ping connects. It also replaces the working pairing, so it has to stay at the end of the test.
  Finished foreign = ambrix({"pair", "0000-0000-0000-0000-0000-0000-0000-0000-0000-0000-0000-0000-0000"});
  ASSERT_EQ(foreign.status, 0) << foreign.errors;
  Finished refused = ambrix({"ping"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.errors.find("Could not reach Ambrix Helper: secure connection refused ("),
            std::string::npos)
      << refused.errors;
  EXPECT_NE(refused.errors.find("is this device still paired?"), std::string::npos);
}

TEST_F(HelperEndToEnd, ASessionMakesResizesAndRemovesItsDisplay) {
  Session session(environment_);
  Json made = session.ask("display create 1194 834");
  ASSERT_TRUE(made.contains("id")) << made;
  const std::uint32_t first = made["id"];
  EXPECT_EQ(made["isVirtual"], true);
  EXPECT_EQ(made["frame"][1], Json({1194, 834}));
  // Without a scale argument the display gets two pixels per point: 1194 * 2 = 2388 and 834 * 2 =
  // 1668.
  EXPECT_EQ(made["pixelSize"], Json({2388, 1668}));
  EXPECT_EQ(virtualDisplayIDs(session.ask("hello")), std::vector<std::uint32_t>{first});

  // Spells out the scale of 2 that the display already has, so size and scale are both unchanged
  // and the id must survive.
  Json same = session.ask("display resize " + std::to_string(first) + " 1194 834 2");
  EXPECT_EQ(same["id"], first) << "the same size makes no new display";

  Json resized = session.ask("display resize " + std::to_string(first) + " 1366 1024");
  ASSERT_TRUE(resized.contains("id")) << resized;
  // A real change of size replaces the display, so the old id is dead from here on and later
  // requests must use the new one. The check below finds exactly one virtual display, so the old
  // one is gone.
  const std::uint32_t second = resized["id"];
  EXPECT_NE(second, first);
  EXPECT_EQ(resized["frame"][1], Json({1366, 1024}));
  EXPECT_EQ(virtualDisplayIDs(session.ask("hello")), std::vector<std::uint32_t>{second});

  EXPECT_EQ(session.ask("display remove " + std::to_string(second)), Json({{"reply", "done"}}));
  EXPECT_TRUE(virtualDisplayIDs(session.ask("hello")).empty());

  // A refused request is an error line, and the session carries on.
  Json again = session.ask("display remove " + std::to_string(second));
  EXPECT_EQ(again["error"]["code"], "noSuchDisplay");
  EXPECT_EQ(again["error"]["message"],
            "This device did not create display " + std::to_string(second) + ".");
  // A position of 0 means the message begins with the usage text; a message without it would give
  // npos.
  EXPECT_EQ(session.ask("display make 3 4")["error"].value("message", "").find("“display” takes"), 0u);
  EXPECT_EQ(session.ask("ping"), Json({{"reply", "pong"}}));
  // Refused requests do not count against the session, so its exit status is still 0.
  EXPECT_EQ(session.end(), 0);
}

TEST_F(HelperEndToEnd, ASessionMovesAndFitsWindowsAndItsEndPutsEverythingBack) {
  // Read before the session exists, as this is the state the end of the test has to find again.
  const auto before = framesByWindow(ambrixJson({"windows"}));
  ASSERT_TRUE(before.count(4101) && before.count(5201) && before.count(5202));

  Session session(environment_);
  Json display = session.ask("display create 1194 834");
  ASSERT_TRUE(display.contains("id")) << display;
  // Converted through an integer so the id can be put into request lines as plain digits.
  const std::string id = std::to_string(display["id"].get<std::uint32_t>());

  Json moved = session.ask("move 5201 " + id);
  EXPECT_EQ(moved["displayID"], display["id"]) << moved;
  EXPECT_TRUE(inside(moved["frame"], display["frame"])) << moved;
  // Element 1 of a frame is its size, so only width and height are compared; the position has to
  // change.
  EXPECT_EQ(moved["frame"][1], before.at(5201)[1]) << "a move without --fit keeps the size";

  Json fitted = session.ask("move 4101 " + id + " --fit");
  EXPECT_EQ(fitted["displayID"], display["id"]) << fitted;
  EXPECT_TRUE(inside(fitted["frame"], display["frame"])) << fitted;
  EXPECT_EQ(fitted["frame"][1][0], 1194) << "a fitted window fills the display's width";
  // The width has to match exactly, but the height only has to exceed 834 * 0.8 = 667.2 points.
  EXPECT_GT(fitted["frame"][1][1].get<double>(), 834 * 0.8);

  // The editor's first window taught the helper where the editor's windows sit on this shape,
  // so its second one, fitted, goes to the same place.
  Json placed = session.ask("move 5202 " + id + " --fit");
  ASSERT_EQ(placed["displayID"], display["id"]) << placed;
  // Goes through x, y, width and height one at a time and allows one point of difference, where
  // comparing whole frames would demand exact equality.
  for (int corner = 0; corner < 2; ++corner)
    for (int axis = 0; axis < 2; ++axis)
      EXPECT_NEAR(placed["frame"][corner][axis].get<double>(), moved["frame"][corner][axis].get<double>(), 1)
          << placed << " against " << moved;

  Json gone = session.ask("move 999999 " + id);
  EXPECT_EQ(gone["error"]["code"], "noSuchWindow") << gone;

  auto during = framesByWindow(session.ask("windows"));
  // The listing has to agree with the replies to the moves. A window missing from it would give a
  // null frame here and fail.
  EXPECT_EQ(during[5201], moved["frame"]);
  EXPECT_EQ(during[4101], fitted["frame"]);

  ASSERT_EQ(session.end(), 0);
  // The helper undoes a session after it ended; a second connection sees the result.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  Json hello, windows;
  do {
    // Waits before the first look too, since the session has only just ended. Each round runs two
    // fresh commands, and on a timeout the expectations below report the last state seen.
    std::this_thread::sleep_for(100ms);
    hello = ambrixJson({"hello"});
    windows = ambrixJson({"windows"});
  } while ((!virtualDisplayIDs(hello).empty() || framesByWindow(windows) != before) &&
           std::chrono::steady_clock::now() < deadline);
  EXPECT_TRUE(virtualDisplayIDs(hello).empty()) << hello;
  EXPECT_EQ(framesByWindow(windows), before) << windows;
}

TEST_F(HelperEndToEnd, ASessionHoldsTheCurtainAndLayoutsStayUntilForgotten) {
  Session session(environment_);
  // Asked on purpose before the session has a display: the refusal shows that the curtain needs
  // one, and the session can still turn it on later.
  Json early = session.ask("curtain on");
  EXPECT_EQ(early["error"]["message"],
            "Use a display shaped like this device first, then turn on the curtain.")
      << early;

  Json display = session.ask("display create 1194 834");
  ASSERT_TRUE(display.contains("id")) << display;
  const std::string id = std::to_string(display["id"].get<std::uint32_t>());
  Json curtain = session.ask("curtain on");
  EXPECT_EQ(curtain["isOn"], true) << curtain;
  EXPECT_EQ(curtain["coveredScreens"], 1) << "the Mac's one screen, not the device's display";
  EXPECT_EQ(session.ask("hello")["curtainOn"], true);
  EXPECT_TRUE(fs::exists(stateFolder() / "curtain-up"));

  // Brings the editor's window to the device's display, and that alone makes the helper remember a
  // layout, as the next check shows.
  Json front = session.ask("front " + id);
  EXPECT_EQ(front["id"], 5201) << "the editor's focused window";
  EXPECT_EQ(front["displayID"], display["id"]);
  auto remembered = [&] {
    std::vector<std::string> bundles;
    for (const Json& layout : session.ask("layouts " + id))
      if (layout.value("fitsDisplay", false)) bundles.push_back(layout.value("bundleID", ""));
    return bundles;
  };
  EXPECT_EQ(remembered(), std::vector<std::string>{"com.example.Editor"});
  EXPECT_EQ(session.ask("forget com.example.Editor"), Json({{"reply", "done"}}));
  EXPECT_TRUE(remembered().empty());

  ASSERT_EQ(session.end(), 0);
  // The curtain goes down with the last session that held it.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  Json hello;
  do {
    std::this_thread::sleep_for(100ms);
    // In the loop condition a reply without the field counts as still on, so polling goes on
    // instead of ending too early.
    hello = ambrixJson({"hello"});
  } while (hello.value("curtainOn", true) && std::chrono::steady_clock::now() < deadline);
  EXPECT_EQ(hello["curtainOn"], false) << hello;
  EXPECT_FALSE(fs::exists(stateFolder() / "curtain-up"));
}

TEST_F(HelperEndToEnd, AppsAreListedAndTheirIconsSaved) {
  Json apps = ambrixJson({"apps"});
  std::map<std::string, Json> byName;
  // Indexed by name, so the checks do not depend on the order in which apps are listed.
  for (const Json& app : apps) byName[app.value("name", "")] = app;
  ASSERT_TRUE(byName.count("Finder") && byName.count("Editor") && byName.count("Tool")) << apps;
  EXPECT_EQ(byName["Editor"]["isFrontmost"], true);
  EXPECT_FALSE(byName["Tool"].contains("bundleID"));
  // The tool has no bundle identifier, so its icon is asked for by a key that starts with "path:".
  const std::string toolKey = byName["Tool"]["iconKey"];
  ASSERT_EQ(toolKey.rfind("path:", 0), 0u) << toolKey;

  const fs::path folder = root_ / "icons";
  // One of the three icons does not exist. The command still succeeds and mentions it in its
  // output, so two files are expected, not three.
  Finished icons = ambrix({"icons", "com.example.Editor", toolKey, "com.example.Missing", "--out", folder.string()});
  ASSERT_EQ(icons.status, 0) << icons.errors;
  EXPECT_NE(icons.output.find("No icon for com.example.Missing."), std::string::npos) << icons.output;

  // Two PNG files right in the folder: the tool's key names no path, whatever slashes it has.
  std::vector<fs::path> files;
  // Walks into subfolders, so a slash in the key that had created a folder would show up as an
  // entry that is not a regular file.
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    EXPECT_TRUE(entry.is_regular_file()) << entry.path();
    files.push_back(entry.path());
  }
  ASSERT_EQ(files.size(), 2u);
  EXPECT_TRUE(fs::exists(folder / "com.example.Editor.png"));
  for (const fs::path& file : files) {
    EXPECT_EQ(file.parent_path(), folder);
    EXPECT_EQ(file.extension(), ".png");
    EXPECT_EQ(fileText(file).substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8)) << file;
  }
}

TEST_F(HelperEndToEnd, MenusAreReadAndAnItemIsChosen) {
  Json snapshot = ambrixJson({"menus"});
  // The process number is used again in the choose commands below, so the two have to change
  // together.
  EXPECT_EQ(snapshot["pid"], 402);
  EXPECT_EQ(snapshot["appName"], "Editor");
  ASSERT_EQ(snapshot["menus"].size(), 3u) << snapshot;
  EXPECT_EQ(snapshot["menus"][1]["title"], "File");
  EXPECT_EQ(snapshot["menus"][1]["submenu"][0]["title"], "New Window");

  // Each step is a zero-based position with the title expected there: 1:File is menus[1], and
  // 0:New Window is the first entry of its submenu.
  Finished chosen = ambrix({"choose", "402", "1:File", "0:New Window"});
  EXPECT_EQ(chosen.status, 0) << chosen.errors;
  EXPECT_EQ(chosen.output, "Chose File > New Window.\n");

  // A path that no longer matches the menus is refused with the helper's sentence.
  Finished stale = ambrix({"choose", "402", "1:File", "0:Old Window"});
  EXPECT_EQ(stale.status, 1);
  EXPECT_FALSE(stale.errors.empty());
  EXPECT_EQ(ambrix({"ping"}).status, 0) << "the helper still answers";
}

// The positive-going zero crossings per second of a stretch of one channel.
double crossingRate(const std::vector<std::int16_t>& samples, std::size_t channels, std::size_t first,
                    std::size_t frames, double sampleRate) {
  // Counts a rise only after the signal has been under -256 and then passes 256, so small noise
  // around zero adds nothing. At 48000 samples a second, 44 rises in 4800 frames give 44 * 48000 /
  // 4800 = 440.
  int crossings = 0;
  // Samples of all channels are interleaved, so frame * channels is the first channel's value. The
  // caller must keep first + frames within the recording.
  bool below = samples[first * channels] < 0;
  for (std::size_t frame = first; frame < first + frames; ++frame) {
    std::int16_t value = samples[frame * channels];
    if (below && value > 256) {
      ++crossings;
      below = false;
    } else if (value < -256) {
      below = true;
    }
  }
  return crossings * sampleRate / double(frames);
}

TEST_F(HelperEndToEnd, MacSoundArrivesAsAToneWhileTheSpeakersAreMuted) {
  const fs::path wav = root_ / "sound.wav";
  const fs::path muteRecord = stateFolder() / "speaker-mute.json";
  // Makes sure that a record seen later comes from this listener.
  ASSERT_FALSE(fs::exists(muteRecord));

  // Started without waiting for it, because the muting can only be seen while the sound is
  // flowing.
  Subprocess listen({ambrixProgram, "--json", "listen", "--seconds", "2", "--wav", wav.string()},
                    environment_);
  bool mutedWhileStreaming = false;
  std::optional<int> status;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  // The timed wait also paces the polling: it gives nothing while the program runs and the exit
  // status once it ends. The flag stays set after one sighting, as the record may be gone again by
  // then.
  while (!(status = listen.wait(20ms)) && std::chrono::steady_clock::now() < deadline)
    mutedWhileStreaming = mutedWhileStreaming || fs::exists(muteRecord);
  ASSERT_EQ(status.value_or(-1), 0) << listen.errors();
  EXPECT_TRUE(mutedWhileStreaming) << "the speakers' mute record never appeared";

  Json report = parsed(listen.output());
  EXPECT_EQ(report["status"]["state"], "streaming") << report;
  EXPECT_GT(report.value("packets", 0), 50) << report;
  const double rate = report["format"]["sampleRate"];
  const std::size_t channels = report["format"]["channels"];

  // The file: a 16-bit PCM WAV of the stream's rate and channels.
  const std::string bytes = fileText(wav);
  // 44 bytes is the header size the checks below assume, so this also keeps the fixed offsets
  // within the data.
  ASSERT_GT(bytes.size(), 44u);
  // WAV numbers are little-endian. The casts keep a high byte from being sign-extended: 0x44 then
  // 0xAC gives 0xAC44, which is 44100.
  auto u16 = [&](std::size_t at) { return std::uint16_t(std::uint8_t(bytes[at]) | std::uint8_t(bytes[at + 1]) << 8); };
  auto u32 = [&](std::size_t at) { return std::uint32_t(u16(at)) | std::uint32_t(u16(at + 2)) << 16; };
  EXPECT_EQ(bytes.substr(0, 4), "RIFF");
  EXPECT_EQ(bytes.substr(8, 8), "WAVEfmt ");
  EXPECT_EQ(u16(20), 1) << "integer PCM";
  EXPECT_EQ(u16(22), channels);
  EXPECT_EQ(u32(24), static_cast<std::uint32_t>(std::lround(rate)));
  EXPECT_EQ(u16(34), 16);
  EXPECT_EQ(bytes.substr(36, 4), "data");
  // Fatal, because samples are read from byte 44 to the end. For 192000 bytes of sound the file
  // has 192044, this field says 192000 and the RIFF field below says 192036.
  ASSERT_EQ(u32(40), bytes.size() - 44);
  EXPECT_EQ(u32(4), bytes.size() - 8);
  std::vector<std::int16_t> samples((bytes.size() - 44) / 2);
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<std::int16_t>(u16(44 + 2 * i));
  const std::size_t frames = samples.size() / channels;
  // A quarter of the two seconds may be missing, which leaves room for the stream to start.
  EXPECT_GT(frames, std::size_t(rate * 1.5)) << "about two seconds were recorded";

  // The tone: 440 Hz at a quarter of full scale, in every tenth of a second that is loud all
  // through (an underrun's silence would only spoil its own stretch).
  const std::size_t stretch = std::size_t(rate / 10);
  std::vector<double> rates;
  int peak = 0;
  for (std::size_t first = 0; first + stretch <= frames; first += stretch) {
    int quietest = 32767;
    for (std::size_t at = first; at < first + stretch; at += stretch / 20) {
      int loudest = 0;
      // The inner minimum shortens the last part when the stretch does not divide evenly by 20.
      for (std::size_t frame = at; frame < std::min(at + stretch / 20, first + stretch); ++frame)
        loudest = std::max(loudest, std::abs(int(samples[frame * channels])));
      // The quietest part decides, so one silent gap of 5 ms rules out the whole stretch.
      quietest = std::min(quietest, loudest);
      peak = std::max(peak, loudest);
    }
    // A quarter of full scale peaks near 8192, far above this limit, so the tone passes and gaps
    // do not.
    if (quietest > 2000) rates.push_back(crossingRate(samples, channels, first, stretch, rate));
  }
  EXPECT_GT(peak, 32767 / 8) << "the sound is not silent";
  ASSERT_GE(rates.size(), 5u) << "too little of the recording holds the tone";
  std::sort(rates.begin(), rates.end());
  // The median ignores a few odd stretches. In a tenth of a second one crossing more or less
  // shifts the rate by 10, so 22 allows for two.
  EXPECT_NEAR(rates[rates.size() / 2], 440, 22);

  // The last listener left: the speakers are put back and their record goes.
  const auto restored = std::chrono::steady_clock::now() + 10s;
  while (fs::exists(muteRecord) && std::chrono::steady_clock::now() < restored)
    std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(fs::exists(muteRecord));
}

TEST_F(HelperEndToEnd, ListeningUntilInterruptedLeavesAWholeRecording) {
  const fs::path wav = root_ / "interrupted.wav";
  Subprocess listen({ambrixProgram, "listen", "--wav", wav.string()}, environment_);
  // Once the sound flows, let a little of it play, then press Ctrl-C.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  // Also stops when the listener dies or time runs out, so a broken stream leads to the assertions
  // below and not to an endless wait.
  while (!fs::exists(stateFolder() / "speaker-mute.json") && listen.isRunning() &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  std::this_thread::sleep_for(500ms);
  listen.signal(SIGINT);
  // An interrupt counts as the normal way to stop, so the status is 0 and not that of a killed
  // process.
  ASSERT_EQ(listen.wait(20s).value_or(-1), 0) << listen.errors();
  EXPECT_NE(listen.output().find("Status: streaming\n"), std::string::npos) << listen.output();
  EXPECT_NE(listen.output().find("Recorded "), std::string::npos) << listen.output();

  const std::string bytes = fileText(wav);
  ASSERT_GT(bytes.size(), 44u);
  auto u32 = [&](std::size_t at) {
    std::uint32_t value = 0;
    // Starts with the highest byte and shifts it up, which reads the four bytes as little-endian.
    for (int i = 3; i >= 0; --i) value = value << 8 | std::uint8_t(bytes[at + i]);
    return value;
  };
  // Without --seconds the length cannot be known when recording begins, so a matching size shows
  // that the header was brought up to date by the end.
  EXPECT_EQ(u32(40), bytes.size() - 44) << "the header counts every sample written";
  EXPECT_EQ(u32(4), bytes.size() - 8);
}

TEST_F(HelperEndToEnd, ASecondCopyLeavesAtOnceAndTheFirstServesOn) {
  Subprocess second({helperProgram, "--simulated-desktop", scenario}, environment_);
  // The first helper still runs, so the copy has to step aside by itself, and doing so counts as
  // success.
  EXPECT_EQ(second.wait(10s).value_or(-1), 0) << second.errors();
  EXPECT_EQ(ambrix({"ping"}).status, 0);
}

TEST_F(HelperEndToEnd, AHelperThatQuitsEndsTheSessionAndLeavesNothingMoved) {
  Session session(environment_);
  Json display = session.ask("display create 1194 834");
  ASSERT_TRUE(display.contains("id")) << display;
  Json moved = session.ask("move 5201 " + std::to_string(display["id"].get<std::uint32_t>()));
  ASSERT_EQ(moved["displayID"], display["id"]) << moved;

  helper_->signal(SIGTERM);
  // The exit has to come first, as the checks below look at what the helper left behind once it
  // was done.
  EXPECT_EQ(helper_->wait(20s).value_or(-1), 0);
  // The session notices at its next request.
  Json after = session.ask("ping");
  EXPECT_EQ(after["error"]["message"], "The connection to Ambrix Helper closed.") << after;
  // Losing the helper makes the session fail, unlike refused requests, after which it still ends
  // with 0.
  EXPECT_EQ(session.end(), 1);

  // Quitting put the moved window back, so the record of moved windows holds none.
  const fs::path records = stateFolder() / "moved-windows.json";
  // Either outcome is accepted here: no file at all, or one holding an empty list.
  if (fs::exists(records)) {
    EXPECT_EQ(parsed(fileText(records)), Json::array()) << fileText(records);
  }
}

// Adds a signal number to the fixture, so each signal gets a fresh helper, folder tree and
// pairing.
class HelperSignals : public HelperEndToEnd, public ::testing::WithParamInterface<int> {};

// A signal while a session holds a display with a window moved onto it and the curtain, and a
// device listens to Mac sound: the helper puts everything back before it ends. Its records go
// (the moved-window record deleted, not left empty) and the simulated Mac reports itself as
// found: displays released, curtain gone, speakers unmuted, the window in its place.
TEST_P(HelperSignals, EndTheHelperCleanly) {
  const fs::path movedRecord = stateFolder() / "moved-windows.json";
  const fs::path curtainMarker = stateFolder() / "curtain-up";
  const fs::path muteRecord = stateFolder() / "speaker-mute.json";

  Session session(environment_);
  Json display = session.ask("display create 1194 834");
  ASSERT_TRUE(display.contains("id")) << display;
  Json moved = session.ask("move 5201 " + std::to_string(display["id"].get<std::uint32_t>()));
  ASSERT_EQ(moved["displayID"], display["id"]) << moved;
  ASSERT_EQ(session.ask("curtain on")["isOn"], true);
  // Has no time limit, so it is still listening when the signal arrives.
  Subprocess listen({ambrixProgram, "listen", "--wav", (root_ / "sound.wav").string()}, environment_);
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!fs::exists(muteRecord) && listen.isRunning() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  // All three records have to exist before the signal; otherwise finding them gone afterwards
  // would prove nothing.
  ASSERT_TRUE(fs::exists(muteRecord)) << "the sound never streamed: " << listen.errors();
  ASSERT_TRUE(fs::exists(movedRecord));
  ASSERT_TRUE(fs::exists(curtainMarker));

  helper_->signal(GetParam());
  EXPECT_EQ(helper_->wait(20s).value_or(-1), 0) << strsignal(GetParam());
  // By now the process has ended, so a port that still accepts would mean something else holds it.
  EXPECT_FALSE(acceptsConnections(controlPort));
  EXPECT_FALSE(acceptsConnections(audioPort));

  EXPECT_FALSE(fs::exists(movedRecord)) << fileText(movedRecord);
  EXPECT_FALSE(fs::exists(curtainMarker));
  EXPECT_FALSE(fs::exists(muteRecord)) << fileText(muteRecord);
  // Read after the exit, so the helper's last lines are included.
  const std::string errors = fileText(root_ / "helper.err");
  EXPECT_NE(errors.find("ambrix-helper: the simulated Mac is as it was found\n"), std::string::npos) << errors;

  // Both devices see their connections end.
  EXPECT_TRUE(listen.wait(20s).has_value()) << "the listener kept waiting";
  Json after = session.ask("ping");
  EXPECT_EQ(after["error"]["message"], "The connection to Ambrix Helper closed.") << after;
  EXPECT_EQ(session.end(), 1);
}

INSTANTIATE_TEST_SUITE_P(TerminationSignals, HelperSignals, ::testing::Values(SIGTERM, SIGINT, SIGHUP),
                         [](const ::testing::TestParamInfo<int>& info) {
                           // Names the cases TERM, INT and HUP, so a failure shows which signal it
                           // was.
                           return std::string(sigabbrev_np(info.param));
                         });

// A key file that another user could have written (and so filled with a key of their own) is
// never used: the helper names the file, leaves it as it is and stops.
TEST_F(HelperEndToEnd, AKeyFileOthersCanWriteStopsTheHelperAndIsLeftAlone) {
  // The running helper has to leave first. Otherwise the next launch would exit with 0 as a second
  // copy and never get to the key file.
  helper_->signal(SIGTERM);
  ASSERT_EQ(helper_->wait(20s).value_or(-1), 0);
  const fs::path keyFile = stateFolder() / "keychain.json";
  // The first helper made this file, so the test changes only its mode and the contents stay
  // valid.
  ASSERT_TRUE(fs::is_regular_file(keyFile));
  fs::permissions(keyFile, fs::perms(0666));
  const std::string before = fileText(keyFile);

  Subprocess refused({helperProgram, "--simulated-desktop", scenario}, environment_);
  // Status 1 sets this refusal apart from the 0 of a second copy leaving.
  EXPECT_EQ(refused.wait(20s).value_or(-1), 1);
  EXPECT_NE(refused.errors().find(keyFile.string() + " can be written by other users (mode 0666)"),
            std::string::npos)
      << refused.errors();
  EXPECT_EQ(fileText(keyFile), before);
  // The mode must stay as it was too: the helper may not quietly tighten it and carry on.
  EXPECT_EQ(fs::status(keyFile).permissions(), fs::perms(0666));
  EXPECT_FALSE(acceptsConnections(controlPort));

  // The pairing command reads the same key file, so it has to refuse as well and leave the
  // contents alone.
  Finished card = runProgram({helperProgram, "pairing", "--simulated-desktop", scenario}, environment_);
  EXPECT_EQ(card.status, 1);
  EXPECT_NE(card.errors.find(keyFile.string()), std::string::npos) << card.errors;
  EXPECT_EQ(fileText(keyFile), before);
}

}  // namespace
