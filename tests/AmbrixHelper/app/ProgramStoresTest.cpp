// What the program puts around the model: the user's own stores on the simulated Mac (start at
// login as an autostart entry that lasts across runs), the pairing card that `ambrix-helper
// pairing` prints, and the report of what a run left on the simulated Mac.

#include "AmbrixHelper/app/SimulatedMacAtExit.hpp"
#include "AmbrixHelper/app/StoredPairing.hpp"
#include "AmbrixHelper/app/UserStores.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "AmbrixHelper/model/HelperModel.hpp"
#include "AmbrixHelper/model/KnownDevices.hpp"
#include "AmbrixHelper/platform/stores/XdgAutostartLoginItems.hpp"
#include "AmbrixHelper/platform/simulated/SimulatedMac.hpp"

namespace ambrix {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The two scenarios differ in what matters here: this one describes no login item, so the user's
// autostart store is used, while the other describes one and keeps the simulated item.
const fs::path e2eScenario = AMBRIX_TEST_DATA "/scenarios/e2e-mac.json";
const fs::path loginItemScenario = AMBRIX_TEST_DATA "/scenarios/small-mac.json";

// A file that cannot be opened gives an empty string, so callers check for existence separately.
std::string fileText(const fs::path& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Keeps a model from reaching outside the test: port 0 lets the system pick a free port, no
// Tailscale address is reported, and the two intervals are far longer than a test runs, so
// periodic work does not interfere.
HelperModel::Options quietOptions() {
  HelperModel::Options options;
  options.port = 0;
  options.tailscaleAddress = [] { return std::optional<std::string>(); };
  options.reachabilityInterval = 3600;
  options.housekeepingInterval = 3600;
  options.version = "1.2.3";
  return options;
}

// Each test gets its own data and configuration folders as the environment names them.
class ProgramStoresTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("ambrix-program-" + std::to_string(getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "data");
    fs::create_directories(root_ / "config");
    // A variable that was not set gets no entry in saved_. TearDown can then tell it from one set
    // to an empty string, and unsets it again.
    for (const char* name : {"XDG_DATA_HOME", "XDG_CONFIG_HOME"})
      if (const char* value = std::getenv(name)) saved_[name] = value;
    ::setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
  }
  void TearDown() override {
    // The order matters: the clean-up runs first, the loop then gets 20 ms for work it posted
    // while the model still exists, and only then is the model let go. The environment and the
    // folder stay in place until that is done.
    if (model_) model_->cleanUp();
    loop_.runFor(20ms);
    model_.reset();
    for (const char* name : {"XDG_DATA_HOME", "XDG_CONFIG_HOME"}) {
      if (saved_.count(name)) ::setenv(name, saved_[name].c_str(), 1);
      else ::unsetenv(name);
    }
    fs::remove_all(root_);
  }

  // The platform as the program makes it for a run on `mac`.
  Platform programPlatform(const SimulatedMac& mac, const fs::path& scenario) {
    UserStores stores;
    stores.program = program_;
    stores.arguments = {"--simulated-desktop", scenario.string()};
    // When true, useUserStores leaves the scenario's simulated login item in place instead of the
    // autostart entry.
    stores.keepLoginItem = scenarioDescribesLoginItem(scenario);
    stores.log = log_;
    Platform platform = mac.platform();
    // The stores are exchanged in this Platform value only. The simulated Mac keeps its own, which
    // the tests use for comparison.
    useUserStores(platform, stores);
    return platform;
  }

  fs::path autostartEntry() const { return root_ / "config" / "autostart" / XdgAutostartLoginItems::entryName; }

  fs::path root_;
  std::map<std::string, std::string> saved_;
  // The space in the path makes the autostart entry's Exec line depend on correct quoting.
  const fs::path program_ = "/opt/Ambrix Helper/bin/ambrix-helper";
  std::shared_ptr<RecordingLog> log_ = std::make_shared<RecordingLog>();
  MainLoop loop_;
  std::shared_ptr<HelperModel> model_;
};

TEST_F(ProgramStoresTest, StartAtLoginWritesTheAutostartEntryThatTheNextRunFinds) {
  auto mac = SimulatedMac::fromScenario(e2eScenario);
  Platform platform = programPlatform(*mac, e2eScenario);
  model_ = HelperModel::make(platform, loop_.executor(), nullptr, quietOptions());
  EXPECT_FALSE(model_->snapshot().startsAtLogin);

  model_->setStartsAtLogin(true);
  EXPECT_TRUE(model_->snapshot().startsAtLogin);
  ASSERT_TRUE(fs::exists(autostartEntry()));
  // The line breaks on both sides pin down the whole line, so neither a key such as TryExec nor a
  // command with something added at its end would match.
  EXPECT_NE(fileText(autostartEntry())
                .find("\nExec=" + XdgAutostartLoginItems::execLine(program_, {"--simulated-desktop", e2eScenario}) +
                      "\n"),
            std::string::npos)
      << fileText(autostartEntry());
  EXPECT_EQ(mac->loginItems().status(), LoginItemStatus::notRegistered) << "the simulated item stays unused";

  // The next run (after a restart, say) starts with the switch on.
  model_->cleanUp();
  model_.reset();
  // A new simulated Mac carries nothing over from the first. The switch can be on in the next
  // model only because the entry still lies in the configuration folder.
  auto nextMac = SimulatedMac::fromScenario(e2eScenario);
  model_ = HelperModel::make(programPlatform(*nextMac, e2eScenario), loop_.executor(), nullptr, quietOptions());
  EXPECT_TRUE(model_->snapshot().startsAtLogin);

  model_->setStartsAtLogin(false);
  EXPECT_FALSE(model_->snapshot().startsAtLogin);
  // Switching off removes the entry file; it is not kept in a disabled form.
  EXPECT_FALSE(fs::exists(autostartEntry()));
  // A failed change would be logged with the words "start at login", as the next test shows, so
  // their absence means that both changes went through.
  EXPECT_TRUE(log_->lines().end() ==
              std::find_if(log_->lines().begin(), log_->lines().end(),
                           [](const std::string& line) { return line.find("start at login") != std::string::npos; }));
}

TEST_F(ProgramStoresTest, AScenarioThatDescribesALoginItemKeepsTheSimulatedOne) {
  EXPECT_TRUE(scenarioDescribesLoginItem(loginItemScenario));
  EXPECT_FALSE(scenarioDescribesLoginItem(e2eScenario));
  // A scenario that does not exist counts as describing no login item and raises no error.
  EXPECT_FALSE(scenarioDescribesLoginItem(root_ / "missing.json"));

  auto mac = SimulatedMac::fromScenario(loginItemScenario);
  Platform platform = programPlatform(*mac, loginItemScenario);
  // Compares the pointers: the platform must hold the very same simulated item, not another store
  // that answers alike.
  EXPECT_EQ(platform.loginItems, mac->platform().loginItems);
  model_ = HelperModel::make(platform, loop_.executor(), nullptr, quietOptions());
  // The scenario's item is on and refuses every change.
  EXPECT_TRUE(model_->snapshot().startsAtLogin);
  model_->setStartsAtLogin(false);
  // After the refused change the snapshot shows the item's real state and not the requested one.
  EXPECT_TRUE(model_->snapshot().startsAtLogin);
  EXPECT_TRUE(log_->contains("Ambrix Helper: start at login change failed: Operation not permitted"));
  EXPECT_FALSE(fs::exists(autostartEntry()));
}

// The command's card equals the running helper's, on a Mac with a name and on one without.
TEST_F(ProgramStoresTest, ThePairingCommandsCardIsTheHelpersCard) {
  for (std::optional<std::string> hostName : {std::optional<std::string>("Studio Mac"), std::optional<std::string>()}) {
    auto mac = SimulatedMac::Builder().hostName(hostName).build();
    Platform platform = mac->platform();
    // The device is stored before the model is made, so the model and the command's function both
    // take their count of 1 from the same user defaults.
    platform.userDefaults->setData(KnownDevices::defaultsKey,
                                   KnownDevices::encode({{"iPad13,8", std::chrono::system_clock::now()}}));
    auto model = HelperModel::make(platform, loop_.executor(), nullptr, quietOptions());
    // Builds the card from the key and the two stores without asking the model, as a separate
    // command has to. The model's own card is then the yardstick.
    PairingInfo card = storedPairingInfo(model->pairingKey(), *platform.workspace, *platform.userDefaults, std::nullopt);
    EXPECT_EQ(card, model->pairingInfo());
    EXPECT_EQ(card.macName, hostName.value_or("This Mac"));
    EXPECT_EQ(card.pairedCount, 1);
    // The model is local to this round, so TearDown does not know of it and the round has to clean
    // up after itself.
    model->cleanUp();
  }
}

// What the report sees on the simulated Mac, one thing at a time, and nothing once each is put back.
TEST_F(ProgramStoresTest, TheReportAtExitNamesWhatTheRunLeftBehind) {
  auto mac = SimulatedMac::fromScenario(e2eScenario);
  SimulatedMacAtExit atExit(*mac);
  // Read before anything changes, this shows that the scenario's own windows and sound settings do
  // not count as left behind.
  EXPECT_EQ(atExit.report(), "the simulated Mac is as it was found");
  Platform platform = mac->platform();

  auto descriptor = platform.virtualDisplayDriver->makeDescriptor();
  ASSERT_TRUE(descriptor);
  descriptor->name = "Device";
  descriptor->maxPixelsWide = 2388;
  descriptor->maxPixelsHigh = 1668;
  descriptor->dispatchQueue = loop_.executor();
  // The virtual display lives as long as this object, so holding it is what makes it a leftover,
  // and the reset further down takes it away.
  auto display = platform.virtualDisplayDriver->makeDisplay(*descriptor);
  ASSERT_TRUE(display);
  auto cover = platform.coverWindows->makeCoverWindow({});
  // The report counts curtain windows that are shown, so the window has to be brought to the front
  // and not just made.
  cover->orderFrontRegardless();
  const AudioObjectID speakers = mac->audio().defaultOutputDevice();
  const AudioObjectPropertyAddress mute{AudioHardwareConstant::mute, AudioHardwareConstant::scopeOutput,
                                        AudioHardwareConstant::elementMain};
  ASSERT_EQ(platform.audioHardware->setUInt32(speakers, mute, 1), AudioHardwareStatus::noError);
  // A copy of the frame from before the move, needed to put the window back exactly. The report
  // compares against this same place, (200, 60, 700 × 500).
  const Rect notes = mac->apps().window(402, 5201)->frame;
  mac->apps().setWindowFrame(402, 5201, Rect(2000, 10, 700, 500));

  const auto left = atExit.leftovers();
  // Stops the test on another count, since the lines below index all four entries. Their order is
  // fixed: display, curtain, sound, window.
  ASSERT_EQ(left.size(), 4u) << atExit.report();
  EXPECT_EQ(left[0], "virtual display " + std::to_string(display->displayID()) + " still made");
  EXPECT_EQ(left[1], "1 curtain window still shown");
  EXPECT_EQ(left[2], "the speakers (MacBook Pro Speakers) muted");
  EXPECT_EQ(left[3], "window 5201 at (2000, 10, 700 × 500) instead of (200, 60, 700 × 500)");
  // rfind from position 0 can match only at the start, so this checks how the report begins. It
  // opens with the first leftover.
  EXPECT_EQ(atExit.report().rfind("the simulated Mac is left with virtual display ", 0), 0u) << atExit.report();

  display.reset();
  cover->close();
  platform.audioHardware->setUInt32(speakers, mute, 0);
  mac->apps().setWindowFrame(402, 5201, notes);
  EXPECT_TRUE(atExit.leftovers().empty()) << atExit.report();
}

}  // namespace
}  // namespace ambrix
