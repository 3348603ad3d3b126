// The helper process on the real X11 desktop with the desktop's own services: apps' menus over
// the accessibility bus, the sound and the speaker mute over PulseAudio, the key in the keyring,
// and start at login, driven by the `ambrix` device program over loopback. It runs only when
// AMBRIX_E2E_DESKTOP=x11 and the environment is that of scripts/desktop-session (its GTK and Qt
// menu apps, its tone, its null sink "ambrix_speakers", its keyring). Like every end-to-end test
// it uses the fixed ports 5960 and 5961.

#include "tests/support/ProgramChecks.hpp"
#include "tests/support/Subprocess.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>

using namespace ambrix::testing;
using namespace std::chrono_literals;
using Json = nlohmann::json;
namespace fs = std::filesystem;

namespace {

const std::string python = "/usr/bin/python3";
const std::string pactl = "/usr/bin/pactl";
const std::string sink = "ambrix_speakers";

template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return condition();
}

// The pid of a program the desktop session started, by its name in the session's list.
pid_t sessionProgram(const std::string& name) {
  const char* folder = std::getenv("AMBRIX_DESKTOP_DIR");
  if (!folder) return 0;
  std::istringstream lines(fileText(fs::path(folder) / "pids"));
  pid_t pid = 0;
  for (std::string word; lines >> pid >> word;)
    if (word == name) return pid;
  return 0;
}

// The menu node of a list whose title is this, else null.
Json titled(const Json& nodes, const std::string& title) {
  for (const Json& node : nodes)
    if (node.value("title", "") == title) return node;
  return Json();
}

// A recording of `ambrix listen`: 16-bit PCM, channels interleaved.
struct Wav {
  int rate = 0;
  int channels = 0;
  std::vector<std::int16_t> samples;

  static Wav read(const fs::path& path) {
    const std::string bytes = fileText(path);
    Wav wav;
    if (bytes.size() < 12 || bytes.compare(0, 4, "RIFF") != 0 || bytes.compare(8, 4, "WAVE") != 0) return wav;
    auto u32 = [&](std::size_t at) {
      std::uint32_t v;
      std::memcpy(&v, bytes.data() + at, 4);
      return v;
    };
    auto u16 = [&](std::size_t at) {
      std::uint16_t v;
      std::memcpy(&v, bytes.data() + at, 2);
      return v;
    };
    for (std::size_t at = 12; at + 8 <= bytes.size();) {
      const std::string id = bytes.substr(at, 4);
      const std::size_t size = u32(at + 4);
      if (id == "fmt " && size >= 16) {
        wav.channels = u16(at + 10);
        wav.rate = static_cast<int>(u32(at + 12));
      } else if (id == "data") {
        const std::size_t n = std::min(size, bytes.size() - at - 8) / 2;
        wav.samples.resize(n);
        std::memcpy(wav.samples.data(), bytes.data() + at + 8, n * 2);
      }
      at += 8 + size + (size & 1);
    }
    return wav;
  }

  // The first channel from `from` seconds on, as fractions of full scale.
  std::vector<double> firstChannel(double from) const {
    std::vector<double> result;
    if (channels <= 0) return result;
    for (std::size_t i = static_cast<std::size_t>(from * rate) * channels; i < samples.size(); i += channels)
      result.push_back(samples[i] / 32768.0);
    return result;
  }
};

double rms(const std::vector<double>& signal) {
  double sum = 0;
  for (double v : signal) sum += v * v;
  return signal.empty() ? 0 : std::sqrt(sum / signal.size());
}

// Upward zero crossings per second.
// The tone's pitch: upward crossings counted with a little hysteresis (so that the noise of a
// moment of silence does not count), per half second, the median of those; one glitch of a loaded
// machine then moves nothing.
double frequency(const std::vector<double>& signal, int rate) {
  const std::size_t window = static_cast<std::size_t>(rate) / 2;
  std::vector<double> rates;
  for (std::size_t start = 0; window > 0 && start + window <= signal.size(); start += window) {
    int crossings = 0;
    bool below = signal[start] < 0;
    for (std::size_t i = start; i < start + window; ++i) {
      if (below && signal[i] > 0.05) {
        ++crossings;
        below = false;
      } else if (!below && signal[i] < -0.05) {
        below = true;
      }
    }
    rates.push_back(crossings * 2.0);
  }
  if (rates.empty()) return 0;
  std::nth_element(rates.begin(), rates.begin() + rates.size() / 2, rates.end());
  return rates[rates.size() / 2];
}

class X11DesktopEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* desktop = std::getenv("AMBRIX_E2E_DESKTOP");
    if (!desktop || std::string(desktop) != "x11") GTEST_SKIP() << "set AMBRIX_E2E_DESKTOP=x11 to run on X11";
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display || !std::getenv("PULSE_SERVER") || !std::getenv("AMBRIX_DESKTOP_DIR"))
      GTEST_SKIP() << "start scripts/desktop-session first (DISPLAY, PULSE_SERVER, AMBRIX_DESKTOP_DIR)";
    std::string pattern = (fs::temp_directory_path() / "ambrix-desktop-e2e-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    for (const char* folder : {"data", "config", "run", "home"}) fs::create_directory(root_ / folder);
    fs::permissions(root_ / "run", fs::perms::owner_all);
    environment_ = environmentWith({{"XDG_DATA_HOME", (root_ / "data").string()},
                                    {"XDG_CONFIG_HOME", (root_ / "config").string()},
                                    {"XDG_RUNTIME_DIR", (root_ / "run").string()},
                                    {"HOME", (root_ / "home").string()}});
    ASSERT_FALSE(acceptsConnections(5960)) << "port 5960 is taken; run these tests in a network namespace";
    ASSERT_EQ(sinkMuted(), false) << "the session's sink is muted before the test";
  }

  void TearDown() override {
    stopHelper();
    if (HasFailure() && !root_.empty())
      for (const auto& run : logs_) std::cerr << "--- helper ---\n" << fileText(run) << "---\n";
    std::error_code ignored;
    if (!root_.empty()) fs::remove_all(root_, ignored);
    // A failed test must not leave the shared session's speakers muted.
    if (!root_.empty()) runProgram({pactl, "set-sink-mute", sink, "0"}, environmentWith({}));
  }

  void startHelper(const Environment& environment) {
    Subprocess::Options files;
    files.stderrFile = root_ / ("helper" + std::to_string(logs_.size()) + ".err");
    logs_.push_back(*files.stderrFile);
    helper_ = std::make_unique<Subprocess>(std::vector<std::string>{helperProgram}, environment, files);
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!acceptsConnections(5960)) {
      ASSERT_TRUE(helper_->isRunning()) << "the helper ended: " << fileText(*files.stderrFile);
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the helper does not listen";
      std::this_thread::sleep_for(20ms);
    }
  }
  void startHelper() { startHelper(environment_); }

  void stopHelper() {
    if (helper_ && helper_->isRunning()) {
      helper_->signal(SIGTERM);
      if (!helper_->wait(20s)) ADD_FAILURE() << "the helper did not stop after SIGTERM";
    }
    helper_.reset();
  }

  void pair(const Environment& environment) {
    Finished url = runProgram({helperProgram, "pairing", "--url"}, environment);
    ASSERT_EQ(url.status, 0) << url.errors;
    Finished paired = runProgram({ambrixProgram, "pair"}, environment, url.output);
    ASSERT_EQ(paired.status, 0) << paired.errors;
  }

  void startPaired() {
    ASSERT_NO_FATAL_FAILURE(startHelper());
    ASSERT_NO_FATAL_FAILURE(pair(environment_));
  }

  Finished run(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), {ambrixProgram, "--json"});
    return runProgram(arguments, environment_);
  }

  Json ask(std::vector<std::string> arguments) {
    Finished finished = run(std::move(arguments));
    EXPECT_EQ(finished.status, 0) << finished.errors;
    return parsed(finished.output);
  }

  // The menus of an app once it is in front (reading it right after activating may still find
  // another app in front).
  Json menusOf(pid_t pid) {
    Json menus;
    eventually(
        [&] {
          if (run({"activate", std::to_string(pid)}).status != 0) return false;
          Finished read = run({"menus", "--pid", std::to_string(pid)});
          if (read.status != 0) return false;
          menus = parsed(read.output);
          return menus.value("pid", 0) == pid && menus["menus"].size() > 1;
        },
        10s);
    return menus;
  }

  std::optional<bool> sinkMuted() {
    Finished muted = runProgram({pactl, "get-sink-mute", sink}, environmentWith({}));
    if (muted.status != 0) return std::nullopt;
    return muted.output.find("yes") != std::string::npos;
  }

  fs::path stateFolder() const { return root_ / "data" / "Ambrix Helper"; }

  fs::path root_;
  Environment environment_;
  std::unique_ptr<Subprocess> helper_;
  std::vector<fs::path> logs_;
};

// The menus of one fixture app, as both toolkits present them: titles, shortcuts (Ctrl is
// control), marks, separators, a disabled item, a submenu.
void expectFixtureMenus(const Json& menus, const std::string& toolkit) {
  SCOPED_TRACE(toolkit);
  const Json& bar = menus["menus"];
  ASSERT_EQ(bar.size(), 4u) << menus;
  // The app's own menu comes first, named after the app, with Hide and Quit.
  const std::string name = bar[0].value("title", "");
  EXPECT_FALSE(name.empty());
  ASSERT_EQ(bar[0]["submenu"].size(), 2u);
  EXPECT_EQ(bar[0]["submenu"][0].value("title", ""), "Hide " + name);
  EXPECT_EQ(bar[0]["submenu"][1].value("title", ""), "Quit " + name);
  EXPECT_EQ(bar[1].value("title", ""), "File");
  EXPECT_EQ(bar[2].value("title", ""), "Edit");
  EXPECT_EQ(bar[3].value("title", ""), "View");

  const Json& file = bar[1]["submenu"];
  ASSERT_EQ(file.size(), 6u) << bar[1];
  EXPECT_EQ(file[0]["title"], "New");
  EXPECT_EQ(file[0]["shortcut"], Json::parse(R"({"key":"N","modifiers":8})"));
  EXPECT_EQ(file[1]["title"], "Open…");
  EXPECT_TRUE(file[2].value("isSeparator", false));
  EXPECT_EQ(file[3]["title"], "Open Recent");
  ASSERT_EQ(file[3]["submenu"].size(), 2u);
  EXPECT_EQ(file[3]["submenu"][0]["title"], "notes.txt");
  EXPECT_EQ(file[4]["title"], "Export");
  EXPECT_FALSE(file[4].value("isEnabled", true));
  EXPECT_TRUE(file[5].value("isEnabled", false));

  const Json& edit = bar[2]["submenu"];
  EXPECT_EQ(titled(edit, "Redo")["shortcut"], Json::parse(R"({"key":"Z","modifiers":10})"));
  EXPECT_EQ(titled(edit, "Delete")["shortcut"], Json::parse(R"({"key":"⌦","modifiers":0})"));
  EXPECT_EQ(titled(edit, "Find Next")["shortcut"], Json::parse(R"({"key":"F3","modifiers":0})"));
  EXPECT_EQ(titled(edit, "Select All")["shortcut"], Json::parse(R"({"key":"A","modifiers":12})"));
  EXPECT_EQ(titled(edit, "Go Back")["shortcut"], Json::parse(R"({"key":"←","modifiers":4})"));

  const Json& view = bar[3]["submenu"];
  EXPECT_EQ(titled(view, "Show Toolbar").value("mark", ""), "✓");
  EXPECT_FALSE(titled(view, "Word Wrap").contains("mark"));
}

TEST_F(X11DesktopEndToEnd, MenusOfTheGtkAndTheQtAppAreReadAndTheirItemsChosen) {
  ASSERT_NO_FATAL_FAILURE(startPaired());
  const fs::path session(std::getenv("AMBRIX_DESKTOP_DIR"));
  for (const auto& [program, chosenFile] :
       {std::pair{"gtk-menus", "gtk-menus.chosen"}, std::pair{"qt-menus", "qt-menus.chosen"}}) {
    SCOPED_TRACE(program);
    const pid_t pid = sessionProgram(program);
    ASSERT_GT(pid, 0) << "the session did not start " << program;
    const std::string id = std::to_string(pid);
    const std::size_t chosenBefore = fileText(session / chosenFile).size();

    expectFixtureMenus(menusOf(pid), program);

    // Chosen items reach the app; a checkable one changes its mark, and is put back.
    ask({"choose", id, "1:File", "0:New"});
    ask({"choose", id, "3:View", "1:Word Wrap"});
    EXPECT_TRUE(eventually([&] { return fileText(session / chosenFile).substr(chosenBefore) == "New\nWord Wrap\n"; }, 5s))
        << fileText(session / chosenFile).substr(chosenBefore);
    EXPECT_EQ(titled(menusOf(pid)["menus"][3]["submenu"], "Word Wrap").value("mark", ""), "✓");
    ask({"choose", id, "3:View", "1:Word Wrap"});
    EXPECT_FALSE(titled(menusOf(pid)["menus"][3]["submenu"], "Word Wrap").contains("mark"));

    // A disabled item is refused with its name; a path that no longer matches, as changed.
    Finished disabled = run({"choose", id, "1:File", "4:Export"});
    EXPECT_NE(disabled.status, 0);
    EXPECT_NE(disabled.errors.find("“Export” can’t be chosen right now."), std::string::npos) << disabled.errors;
    Finished changed = run({"choose", id, "1:File", "0:Old"});
    EXPECT_NE(changed.status, 0);
    EXPECT_NE(changed.errors.find("The menu changed on the Mac. Open Menus again."), std::string::npos)
        << changed.errors;
    EXPECT_EQ(fileText(session / chosenFile).substr(chosenBefore), "New\nWord Wrap\nWord Wrap\n");
  }
}

TEST_F(X11DesktopEndToEnd, HideAndQuitOfTheAppMenuActOnTheAppsWindows) {
  ASSERT_NO_FATAL_FAILURE(startPaired());
  // An app of this test's own, since quitting it ends it.
  Subprocess app({python, AMBRIX_TEST_DATA "/desktop/gtk_menus.py", "--output", (root_ / "chosen").string()},
                 environmentWith({{"GSETTINGS_BACKEND", "memory"}}));
  const std::string id = std::to_string(app.pid());
  const Json menus = menusOf(app.pid());
  ASSERT_EQ(menus.value("pid", 0), app.pid()) << "the app's menus were never read";
  const std::string name = menus["menus"][0].value("title", "");

  auto hidden = [&] {
    for (const Json& entry : ask({"apps"}))
      if (entry.value("pid", 0) == app.pid()) return entry.value("isHidden", false);
    return false;
  };
  ask({"choose", id, "0:" + name, "0:Hide " + name});
  EXPECT_TRUE(eventually(hidden, 5s)) << "Hide left the app's windows shown";
  ask({"activate", id});
  EXPECT_TRUE(eventually([&] { return !hidden(); }, 5s));

  ask({"choose", id, "0:" + name, "1:Quit " + name});
  EXPECT_TRUE(app.wait(10s).has_value()) << "Quit left the app running";
}

TEST_F(X11DesktopEndToEnd, TheToneArrivesWhileTheSpeakersAreMutedAndTheyComeBackAfterwards) {
  ASSERT_NO_FATAL_FAILURE(startPaired());
  const fs::path wav = root_ / "heard.wav";
  Subprocess listener({ambrixProgram, "listen", "--seconds", "5", "--wav", wav.string()}, environment_);
  EXPECT_TRUE(eventually([&] { return sinkMuted() == true; }, 5s)) << "the speakers were not muted while streaming";
  ASSERT_EQ(listener.wait(20s), std::optional<int>(0)) << listener.errors();
  EXPECT_TRUE(eventually([&] { return sinkMuted() == false; }, 5s)) << "the speakers stayed muted";
  EXPECT_FALSE(fs::exists(stateFolder() / "speaker-mute.json"));

  // The session's tone: 440 Hz at half scale, so an RMS of 0.354, measured past the first second
  // (the stream starting, and the jitter buffer filling to its target).
  const Wav heard = Wav::read(wav);
  ASSERT_GT(heard.rate, 0);
  const std::vector<double> left = heard.firstChannel(1.0);
  ASSERT_GT(left.size(), static_cast<std::size_t>(heard.rate)) << "less than two seconds heard";
  EXPECT_NEAR(frequency(left, heard.rate), 440.0, 5.0);
  EXPECT_NEAR(rms(left), 0.5 / std::sqrt(2.0), 0.05);
}

TEST_F(X11DesktopEndToEnd, SpeakersLeftMutedByAKilledHelperComeBackAtTheNextStart) {
  ASSERT_NO_FATAL_FAILURE(startPaired());
  Subprocess listener({ambrixProgram, "listen", "--seconds", "30"}, environment_);
  ASSERT_TRUE(eventually([&] { return sinkMuted() == true; }, 5s)) << "the speakers were not muted while streaming";
  EXPECT_TRUE(fs::exists(stateFolder() / "speaker-mute.json"));
  helper_->signal(SIGKILL);
  ASSERT_TRUE(helper_->wait(5s).has_value());
  helper_.reset();
  listener.signal(SIGTERM);
  listener.wait(10s);
  EXPECT_EQ(sinkMuted(), true) << "nothing put the speakers back yet";

  ASSERT_NO_FATAL_FAILURE(startHelper());
  EXPECT_TRUE(eventually([&] { return sinkMuted() == false; }, 5s)) << "the restart left the speakers muted";
  EXPECT_TRUE(eventually([&] { return !fs::exists(stateFolder() / "speaker-mute.json"); }, 5s));
}

// The pairing keys in the session's keyring, read straight from it, each in the key's text form
// without its dashes (Crockford's Base32), one a line.
std::string keyringKeys(const Environment& environment) {
  Finished lookup = runProgram(
      {python, "-c",
       "import gi\n"
       "gi.require_version('Secret', '1')\n"
       "from gi.repository import Secret\n"
       "schema = Secret.Schema.new('app.ambrix.helper.Keychain', Secret.SchemaFlags.NONE,\n"
       "    {'service': Secret.SchemaAttributeType.STRING, 'account': Secret.SchemaAttributeType.STRING})\n"
       "service = Secret.Service.get_sync(Secret.ServiceFlags.OPEN_SESSION, None)\n"
       "items = service.search_sync(schema, {'service': 'app.ambrix.helper', 'account': 'pairing-key'},\n"
       "    Secret.SearchFlags.ALL | Secret.SearchFlags.LOAD_SECRETS, None)\n"
       "for item in items:\n"
       "    key = item.get_secret().get()\n"
       "    bits = ''.join(format(b, '08b') for b in key)\n"
       "    bits += '0' * (-len(bits) % 5)\n"
       "    print(''.join('0123456789ABCDEFGHJKMNPQRSTVWXYZ'[int(bits[i:i + 5], 2)] for i in range(0, len(bits), 5)))\n"},
      environment);
  EXPECT_EQ(lookup.status, 0) << lookup.errors;
  return lookup.output;
}

// The key of a pairing card printed with --show-key, without its dashes.
std::string cardKey(const std::string& card) {
  const std::string label = "Pairing key:";
  const std::size_t at = card.find(label);
  if (at == std::string::npos) return "";
  std::string key;
  for (std::size_t i = at + label.size(); i < card.size() && card[i] != '\n'; ++i)
    if (std::isalnum(static_cast<unsigned char>(card[i]))) key += card[i];
  return key;
}

TEST_F(X11DesktopEndToEnd, TheKeyMovesFromTheKeyFileIntoTheKeyringAndPairingSurvivesARestart) {
  // Without a session bus there is no keyring: the key goes into the key file.
  Environment noKeyring = environment_;
  noKeyring["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + (root_ / "no-bus").string();
  ASSERT_NO_FATAL_FAILURE(startHelper(noKeyring));
  ASSERT_NO_FATAL_FAILURE(pair(noKeyring));
  stopHelper();
  const fs::path keyFile = stateFolder() / "keychain.json";
  ASSERT_TRUE(fs::exists(keyFile)) << "no key file without a keyring";
  Finished fromFile = runProgram({helperProgram, "pairing", "--show-key"}, noKeyring);
  ASSERT_EQ(fromFile.status, 0) << fromFile.errors;
  const std::string key = cardKey(fromFile.output);
  ASSERT_EQ(key.size(), 52u) << fromFile.output;

  // With the keyring the key moves there, and the file goes.
  ASSERT_NO_FATAL_FAILURE(startHelper());
  EXPECT_FALSE(fs::exists(keyFile));
  EXPECT_EQ(keyringKeys(environment_), key + "\n");
  Finished withKeyring = run({"hello"});
  EXPECT_EQ(withKeyring.status, 0) << withKeyring.errors;
  stopHelper();

  // `pairing` reads it from there, and the device paired with the file's key still gets in after
  // a restart.
  Finished fromKeyring = runProgram({helperProgram, "pairing", "--show-key"}, environment_);
  ASSERT_EQ(fromKeyring.status, 0) << fromKeyring.errors;
  EXPECT_EQ(cardKey(fromKeyring.output), key);
  ASSERT_NO_FATAL_FAILURE(startHelper());
  Finished hello = run({"hello"});
  EXPECT_EQ(hello.status, 0) << hello.errors;
  EXPECT_FALSE(fs::exists(keyFile));
}

TEST_F(X11DesktopEndToEnd, WithoutTheDesktopsServicesWindowsStillWorkAndMenusAndSoundSayWhy) {
  Environment bare = environment_;
  bare["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + (root_ / "no-bus").string();
  bare["PULSE_SERVER"] = "unix:" + (root_ / "no-pulse").string();
  environment_ = bare;
  ASSERT_NO_FATAL_FAILURE(startPaired());
  EXPECT_TRUE(ask({"hello"})["canMoveWindows"].get<bool>());
  EXPECT_FALSE(ask({"windows"}).empty());
  Finished menus = run({"menus"});
  EXPECT_NE(menus.status, 0);
  EXPECT_NE(menus.errors.find("The front app on the Mac has no menu bar to show."), std::string::npos) << menus.errors;
  Finished listen = run({"listen", "--seconds", "2"});
  EXPECT_NE(listen.status, 0);
  const Json heard = parsed(listen.output);
  EXPECT_EQ(heard["status"]["state"], "needsPermission") << heard;
  EXPECT_EQ(heard["packets"], 0);
  EXPECT_EQ(sinkMuted(), false);
  // The key stays in the key file.
  EXPECT_TRUE(fs::exists(stateFolder() / "keychain.json"));
}

TEST_F(X11DesktopEndToEnd, StartAtLoginWritesAndRemovesTheAutostartEntry) {
  ASSERT_NO_FATAL_FAILURE(startHelper());
  const fs::path entry = root_ / "config" / "autostart" / "ambrix-helper.desktop";
  Finished on = runProgram({helperProgram, "start-at-login", "on"}, environment_);
  ASSERT_EQ(on.status, 0) << on.errors;
  ASSERT_TRUE(eventually([&] { return fs::exists(entry); }, 5s));
  const std::string text = fileText(entry);
  EXPECT_NE(text.find("[Desktop Entry]"), std::string::npos);
  // The real desktop's helper starts with no arguments.
  EXPECT_NE(text.find("\nExec=\"" + fs::canonical(helperProgram).string() + "\"\n"), std::string::npos) << text;
  Finished off = runProgram({helperProgram, "start-at-login", "off"}, environment_);
  ASSERT_EQ(off.status, 0) << off.errors;
  EXPECT_TRUE(eventually([&] { return !fs::exists(entry); }, 5s));
}

}  // namespace
