/*
 * Runs the helper's model against a simulated Mac, with real link clients talking to its server
 * over loopback. A test starts the model on the fixture's main loop, connects clients and sends
 * requests, then compares the model's snapshot with the state files, the preferences and the
 * simulated system. Replies come as futures that the model fulfils on that loop, so a test has to
 * run the loop to receive one. Making a second model on the same simulated Mac plays a later run
 * of the helper, either after cleanUp() or, as a crash, without it.
 */
#include "AmbrixHelper/model/HelperModel.hpp"

#include <asio/ip/tcp.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <thread>

#include "AmbrixHelper/platform/simulated/SimulatedMac.hpp"
#include "AmbrixHelper/sound/HelperAudio.hpp"
#include "AmbrixHelper/sound/MacSpeakerMute.hpp"
#include "AmbrixHelper/windows/MovedWindowStore.hpp"
#include "link/control/AmbrixLinkClient.hpp"

namespace ambrix {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// This is where the window of Notes starts. A window counts as put back when its frame equals this
// one again.
constexpr Rect notesFrame{200, 150, 700, 500};

// Notes (501, window 11) is in front and Safari (502, window 21) is behind it. The Apple menu
// takes index 0 in both, so the app's own menu is at index 1, which the menu tests rely on.
std::unique_ptr<SimulatedMac> makeMac(const fs::path& folder, bool trusted = true) {
  return SimulatedMac::Builder()
      .stateFolder(folder)
      .trusted(trusted)
      .app(SimulatedApplication::regular(501, "com.apple.Notes", "Notes")
               .withWindow(SimulatedWindow::standard(11, "Shopping", notesFrame))
               .withMenuBar({SimulatedMenuItem::menu("Apple", {SimulatedMenuItem::item("About This Mac")}),
                             SimulatedMenuItem::menu("File", {SimulatedMenuItem::item("New Note"),
                                                              SimulatedMenuItem::item("Close")})}))
      .app(SimulatedApplication::regular(502, "com.apple.Safari", "Safari")
               .withWindow(SimulatedWindow::standard(21, "Start", {40, 60, 1000, 800}))
               .withMenuBar({SimulatedMenuItem::menu("Apple", {SimulatedMenuItem::item("About This Mac")}),
                             SimulatedMenuItem::menu("History", {SimulatedMenuItem::item("Show All History")})}))
      .frontmost(501)
      .build();
}

// The second field is the name under which the device appears in the snapshots and in the list of
// paired devices.
const Hello ipadHello{"1.0", "iPad13,4", {1194, 834}, 2, Orientation::landscape};

HelperModel::Options fastOptions() {
  HelperModel::Options options;
  // With port 0 the system picks a free port, so tests can run side by side. The real number has
  // to be read back with portFor.
  options.port = 0;
  options.displayTiming.modeCheckPause = 1ms;
  options.displayTiming.settlePause = 1ms;
  options.displayTiming.gonePause = 1ms;
  // Without a Tailscale address the server listens on loopback only, and the state is
  // "unreachable" unless a test supplies an address.
  options.tailscaleAddress = [] { return std::optional<std::string>(); };
  // Timers are driven by hand where a test needs them.
  options.reachabilityInterval = 3600;
  options.housekeepingInterval = 3600;
  return options;
}

class HelperModelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep the state files of parallel runs apart.
    folder_ = fs::temp_directory_path() / ("ambrix-model-" + std::to_string(getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(folder_);
    mac_ = makeMac(folder_);
  }
  void TearDown() override {
    // The order matters: clients end first, then the model undoes what is left, and the loop runs
    // briefly so that handlers already queued still find the model. The model and the sound go
    // before the simulated Mac whose platform they were given.
    clients_.clear();
    if (model_) model_->cleanUp();
    loop_.runFor(20ms);
    model_.reset();
    audio_.reset();
    mac_.reset();
    fs::remove_all(folder_);
  }

  // It can be called again within a test once the earlier model is gone. The simulated Mac stays,
  // so the new model finds the files, preferences and keychain of the run before. Without sound
  // the model gets a null pointer.
  void startModel(bool withAudio = false, HelperModel::Options options = fastOptions()) {
    if (withAudio) {
      HelperAudio::Options audioOptions;
      audioOptions.port = 0;
      audio_ = HelperAudio::make(mac_->platform(), loop_.executor(), audioOptions);
    }
    model_ = HelperModel::make(mac_->platform(), loop_.executor(), audio_, options);
  }

  // Waits, without running the main loop, until the server no longer has `count`+ sessions:
  // the end of a session is then known to the server but not yet to the model.
  void waitForServerSessions(std::size_t count) {
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (model_->server()->sessions().size() != count && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(2ms);
    // The loop above also ends when its 5 s are over, so the count is checked once more.
    ASSERT_EQ(model_->server()->sessions().size(), count);
  }

  // Without a key the client takes the model's current one, read at this moment, so the call also
  // works after the pairing has been reset.
  AmbrixLinkClient& connect(std::optional<PairingKey> key = std::nullopt) {
    const auto port = model_->server()->portFor("127.0.0.1");
    // The count is taken before connecting, so the wait below looks for growth and works for a
    // second or third client as well.
    const auto sessionsBefore = model_->snapshot().connectedDevices.size();
    // The clients are held by pointer, so the references handed out stay valid when the vector
    // grows. They end with clients_.clear().
    clients_.push_back(std::make_unique<AmbrixLinkClient>("127.0.0.1", port.value(), key.value_or(model_->pairingKey())));
    auto& client = *clients_.back();
    wait(client.connect(5s));
    // The session's start reaches the model through the main loop.
    EXPECT_TRUE(loop_.runUntil([&] { return model_->snapshot().connectedDevices.size() > sessionsBefore; }, 5s));
    return client;
  }

  // Runs the main loop until the model has heard of the end of sessions down to `count`.
  bool waitForConnected(std::size_t count) {
    return loop_.runUntil([&] { return model_->snapshot().connectedDevices.size() == count; }, 5s);
  }

  // Cleans up from a handler of the main loop, as the application does.
  void cleanUpOnTheLoop() {
    bool done = false;
    asio::post(loop_.executor(), [&] {
      model_->cleanUp();
      done = true;
    });
    ASSERT_TRUE(loop_.runUntil([&] { return done; }, 5s));
  }

  // Runs the main loop (where the model serves requests) until the future is ready.
  template <class T>
  T wait(std::future<T> future) {
    // The future is only polled with a zero wait, because blocking on it here would stop the very
    // loop that has to serve the request.
    EXPECT_TRUE(loop_.runUntil([&] { return future.wait_for(0s) == std::future_status::ready; }, 10s));
    return future.get();
  }

  template <class T>
  LinkError failure(std::future<T> future) {
    // Only a LinkError counts as the expected failure; any other exception goes on to the test. A
    // request that succeeds is recorded as a failure, and the error returned then only satisfies
    // the return type.
    try {
      wait(std::move(future));
    } catch (const LinkError& error) {
      return error;
    }
    ADD_FAILURE() << "the request succeeded";
    return LinkError(LinkError::Code::internalError, "");
  }

  Rect notesNow() { return mac_->apps().window(501, 11)->frame; }
  Rect safariNow() { return mac_->apps().window(502, 21)->frame; }
  // The moved windows as the state file has them.
  std::vector<MovedWindow> movedRecords() { return MovedWindowStore(*mac_->platform().applicationSupport, mac_->log()).load(); }
  // Virtual displays the simulated system made and still holds.
  std::size_t heldDisplays() {
    // Records stay in the list after a display is released, so only those not yet released are
    // counted: two made and one released gives 1.
    std::size_t held = 0;
    for (const auto& record : mac_->displays().virtualDisplayRecords()) held += record.released ? 0 : 1;
    return held;
  }

  fs::path folder_;
  // Declared before the sound and the model, which use its executor, so that it is destroyed after
  // them.
  MainLoop loop_;
  std::unique_ptr<SimulatedMac> mac_;
  std::shared_ptr<HelperAudio> audio_;
  std::shared_ptr<HelperModel> model_;
  std::vector<std::unique_ptr<AmbrixLinkClient>> clients_;
};

TEST_F(HelperModelTest, ASessionsDisplayWindowsAndCurtainAreUndoneWhenItEnds) {
  startModel();
  auto& client = connect();
  const auto hello = wait(client.hello(ipadHello));
  // The whole list is compared, order included, so a change to the announced features has to be
  // made here too.
  EXPECT_EQ(hello.features, (std::vector<std::string>{"windowLayouts", "curtain", "apps", "menuBar"}));
  EXPECT_TRUE(hello.canMoveWindows);
  EXPECT_EQ(hello.curtainOn, false);

  const auto display = wait(client.createDisplay(1194, 834, 2));
  EXPECT_TRUE(display.isVirtual);
  EXPECT_EQ(model_->snapshot().displays, std::vector<std::string>{"1194×834 pt, Retina"});
  const auto window = wait(client.moveWindow(11, display.id, true));
  EXPECT_EQ(window.displayID, display.id);
  EXPECT_EQ(model_->snapshot().movedWindowCount, 1);
  const auto curtain = wait(client.setCurtain(true));
  EXPECT_TRUE(curtain.isOn);
  EXPECT_TRUE(model_->snapshot().curtainOn);
  // The file exists while the curtain is up. It is what a later run finds if this one ends without
  // lowering the curtain.
  EXPECT_TRUE(fs::exists(folder_ / "curtain-up"));
  EXPECT_EQ(model_->snapshot().connectedDevices, std::vector<std::string>{"iPad13,4"});

  // The client asks for nothing to be undone; the end of its session alone has to cause everything
  // checked below.
  client.disconnect();
  ASSERT_TRUE(loop_.runUntil([&] { return model_->snapshot().connectedDevices.empty(); }, 5s));
  // One snapshot is taken as soon as the device has left the list, and nothing is waited for after
  // it. The displays, windows and curtain therefore have to be undone by the time the device
  // disappears.
  const auto after = model_->snapshot();
  EXPECT_TRUE(after.displays.empty());
  EXPECT_EQ(heldDisplays(), 0u);
  EXPECT_EQ(notesNow(), notesFrame);
  EXPECT_EQ(after.movedWindowCount, 0);
  EXPECT_TRUE(movedRecords().empty());
  EXPECT_FALSE(after.curtainOn);
  EXPECT_TRUE(mac_->displays().shownCoverWindows().empty());
  EXPECT_FALSE(fs::exists(folder_ / "curtain-up"));
}

TEST_F(HelperModelTest, RequestsFailWithTheirSentences) {
  startModel();
  auto& client = connect();
  // The entries are evaluated from top to bottom, and each one waits for its reply before the next
  // request is sent. The client has made no display yet, so number 7 cannot be its own.
  const struct {
    LinkError error;
    LinkError expected;
  } cases[] = {
      {failure(client.removeDisplay(7)), {LinkError::Code::noSuchDisplay, "This device did not create display 7."}},
      {failure(client.resizeDisplay(7, 800, 600, 2)),
       {LinkError::Code::noSuchDisplay, "This device did not create display 7."}},
      {failure(client.setCurtain(true)),
       {LinkError::Code::noSuchDisplay, "Use a display shaped like this device first, then turn on the curtain."}},
      {failure(client.moveWindow(999, 1, false)), {LinkError::Code::noSuchWindow, "That window is no longer open."}},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error, c.expected) << c.expected.message;

  // Another device's display is not this one's to remove or resize; it stays as it was.
  auto& other = connect();
  const auto display = wait(other.createDisplay(800, 600, 2));
  const LinkError notMine(LinkError::Code::noSuchDisplay,
                          "This device did not create display " + std::to_string(display.id) + ".");
  EXPECT_EQ(failure(client.removeDisplay(display.id)), notMine);
  EXPECT_EQ(failure(client.resizeDisplay(display.id, 1024, 768, 2)), notMine);
  // The display count and its size show that the refused requests changed nothing on the other
  // device's display.
  EXPECT_EQ(heldDisplays(), 1u);
  EXPECT_EQ(model_->snapshot().displays, std::vector<std::string>{"800×600 pt, Retina"});

  mac_->apps().setTrusted(false);
  EXPECT_EQ(failure(client.moveWindow(11, display.id, false)).code, LinkError::Code::accessibilityDenied);
}

TEST_F(HelperModelTest, ResizeKeepsAnEqualDisplayAndMovesWindowsToANewOne) {
  startModel();
  auto& client = connect();
  const auto first = wait(client.createDisplay(1194, 834, 2));
  // A width of 1194.4 comes out as the same display size as 1194, so the reply carries the old id
  // and no second record appears.
  EXPECT_EQ(wait(client.resizeDisplay(first.id, 1194.4, 834, 2)).id, first.id);
  EXPECT_EQ(mac_->displays().virtualDisplayRecords().size(), 1u);

  wait(client.moveWindow(11, first.id, true));
  // Swapping the sides makes a different size, so a new display replaces the old one: two have
  // been made by now, and one is held.
  const auto second = wait(client.resizeDisplay(first.id, 834, 1194, 2));
  EXPECT_NE(second.id, first.id);
  EXPECT_EQ(heldDisplays(), 1u);
  EXPECT_EQ(model_->snapshot().displays, std::vector<std::string>{"834×1194 pt, Retina"});
  // The record has to name the new display but keep the frame from before the first move. If it
  // took the frame the window had on the first display, a later restore would put the window in
  // the wrong place.
  const auto moved = movedRecords();
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_EQ(moved[0].displayID, second.id);
  EXPECT_TRUE(moved[0].fit);
  EXPECT_EQ(moved[0].originalFrame, notesFrame);
  // The old display is no longer the session's own.
  EXPECT_EQ(failure(client.removeDisplay(first.id)).code, LinkError::Code::noSuchDisplay);
}

TEST_F(HelperModelTest, RemovingADisplayPutsItsWindowsBack) {
  startModel();
  auto& client = connect();
  // There are two displays with one window on each, so the removal of one can be told apart from a
  // restore of everything.
  const auto keep = wait(client.createDisplay(800, 600, 2));
  const auto display = wait(client.createDisplay(1194, 834, 2));
  wait(client.moveWindow(11, display.id, true));
  wait(client.moveWindow(21, keep.id, false));
  const Rect safariMoved = safariNow();
  // This makes sure the move really changed the frame; otherwise the check that the window is back
  // would pass without anything having happened.
  ASSERT_NE(notesNow(), notesFrame);

  wait(client.removeDisplay(display.id));
  EXPECT_EQ(notesNow(), notesFrame);
  // A window on another display stays where it was moved.
  EXPECT_EQ(safariNow(), safariMoved);
  ASSERT_EQ(movedRecords().size(), 1u);
  EXPECT_EQ(movedRecords()[0].windowID, 21u);
  EXPECT_EQ(model_->snapshot().movedWindowCount, 1);
  EXPECT_EQ(heldDisplays(), 1u);
}

// Moved windows are remembered together with the device that moved them, so the same request from
// two sessions has different results.
TEST_F(HelperModelTest, ADeviceRestoresOnlyTheWindowsItMoved) {
  startModel();
  auto& mine = connect();
  auto& other = connect();
  const auto display = wait(mine.createDisplay(1194, 834, 2));
  wait(mine.moveWindow(11, display.id, true));
  const Rect moved = notesNow();
  ASSERT_NE(moved, notesFrame);

  // The other device asks for its own windows back: it moved none.
  wait(other.restoreWindows());
  EXPECT_EQ(notesNow(), moved);
  EXPECT_EQ(model_->snapshot().movedWindowCount, 1);

  wait(mine.restoreWindows());
  EXPECT_EQ(notesNow(), notesFrame);
  EXPECT_EQ(model_->snapshot().movedWindowCount, 0);
  EXPECT_EQ(heldDisplays(), 1u);  // the display stays
}

TEST_F(HelperModelTest, AnyDeviceMayHideOrQuitAnAppWhoseWindowIsOnAnotherDevicesDisplay) {
  startModel();
  auto& mine = connect();
  auto& other = connect();
  const auto display = wait(mine.createDisplay(1194, 834, 2));
  wait(mine.moveWindow(11, display.id, true));
  wait(mine.moveWindow(21, display.id, true));

  // Hiding and quitting need no claim on the display the window is on, unlike removing or resizing
  // that display.
  wait(other.hideApp(AppTarget{501, "com.apple.Notes"}));
  EXPECT_TRUE(mac_->apps().app(501)->hidden);
  wait(other.quitApp(AppTarget{502, "com.apple.Safari"}));
  EXPECT_TRUE(mac_->apps().app(502)->terminated);
  // Safari was quit just above, so its process no longer counts as an app that can be named.
  EXPECT_EQ(failure(other.hideApp(AppTarget{502, "com.apple.Safari"})).code, LinkError::Code::noSuchApp);
}

TEST_F(HelperModelTest, TwoHoldersKeepTheCurtainUpUntilOneTurnsItOff) {
  startModel();
  auto& a = connect();
  auto& b = connect();
  // Both devices need a display of their own first, because the curtain is refused to a session
  // without one.
  wait(a.createDisplay(800, 600, 2));
  wait(b.createDisplay(800, 600, 2));
  wait(a.setCurtain(true));
  wait(b.setCurtain(true));
  // The end of a's session drops only its own hold. b still holds the curtain, so it stays up
  // until b turns it off.
  a.disconnect();
  ASSERT_TRUE(waitForConnected(1));
  EXPECT_TRUE(model_->snapshot().curtainOn);
  EXPECT_FALSE(wait(b.setCurtain(false)).isOn);
  EXPECT_FALSE(model_->snapshot().curtainOn);
  EXPECT_TRUE(mac_->displays().shownCoverWindows().empty());
}

TEST_F(HelperModelTest, DevicesAreRememberedByModelAndForgottenByAReset) {
  // Time moves only when the test moves it, so last-seen times can be compared exactly.
  Date now = Date(std::chrono::hours(24 * 365 * 40));
  auto options = fastOptions();
  options.now = [&now] { return now; };
  model_ = HelperModel::make(mac_->platform(), loop_.executor(), nullptr, options);
  auto& a = connect();
  auto& b = connect();
  wait(a.hello(ipadHello));
  now += 10s;
  wait(b.hello(Hello{"1.0", "iPhone15,2", {393, 852}, 3, Orientation::portrait}));
  now += 10s;
  // The second connection now reports the first one's model. The list goes by model name: the iPad
  // is seen at 0 s, the iPhone at 10 s and the iPad again at 20 s, which leaves two entries with
  // the iPad first.
  wait(b.hello(ipadHello));

  const auto snapshot = model_->snapshot();
  ASSERT_EQ(snapshot.pairedDevices.size(), 2u);
  EXPECT_EQ(snapshot.pairedDevices[0].name, "iPad13,4");
  EXPECT_EQ(snapshot.pairedDevices[0].lastSeen, now);
  EXPECT_EQ(stateOf(snapshot), HelperSnapshot::State::connected);
  // The list survives in the preferences.
  EXPECT_EQ(KnownDevices::decode(*mac_->defaults().data("knownDevices")).size(), 2u);

  const auto before = model_->pairingInfo();
  // The key is copied before the reset, because afterwards the model gives out only the new one.
  const auto oldKey = model_->pairingKey();
  EXPECT_EQ(before.pairedCount, 2);
  // What observers see while the pairing is reset: the new key never with the old devices.
  // (Shared with the observer, which outlives the test body.)
  auto recorded = std::make_shared<std::vector<std::pair<std::string, int>>>();
  // The observer takes a plain pointer to the model, so the model does not end up owning itself
  // through its own observer.
  model_->addObserver([recorded, model = model_.get()] {
    recorded->emplace_back(model->pairingInfo().fingerprint, model->pairingInfo().pairedCount);
  });
  model_->resetPairing();
  // The records are copied straight after the reset, so notifications from the sessions ending
  // later do not count.
  const auto seen = *recorded;
  const auto after = model_->pairingInfo();
  EXPECT_EQ(after.pairedCount, 0);
  EXPECT_TRUE(model_->snapshot().pairedDevices.empty());
  EXPECT_NE(after.fingerprint, before.fingerprint);
  EXPECT_NE(after.qrText, before.qrText);
  // Without at least one record the loop below would pass without having checked anything.
  ASSERT_FALSE(seen.empty());
  for (const auto& [fingerprint, count] : seen)
    EXPECT_TRUE(fingerprint != after.fingerprint || count == 0) << "the new key published with " << count << " devices";
  EXPECT_TRUE(KnownDevices::decode(*mac_->defaults().data("knownDevices")).empty());
  EXPECT_TRUE(loop_.runUntil([&] { return model_->snapshot().connectedDevices.empty(); }, 5s));
  // The old key no longer opens a session; the new one does.
  const auto port = model_->server()->portFor("127.0.0.1").value();
  // This client is made directly because connect() expects the session to open, and here it has to
  // be refused.
  AmbrixLinkClient stale("127.0.0.1", port, oldKey);
  EXPECT_THROW(wait(stale.connect(3s)), LinkClientError);
  connect();
}

TEST_F(HelperModelTest, NamesAndVersionComeFromTheSystemAndTheBuild) {
  auto options = fastOptions();
  options.version = "2.5";
  startModel(false, options);
  auto& client = connect();
  EXPECT_EQ(model_->snapshot().macName, "Simulated Mac");
  EXPECT_EQ(model_->snapshot().version, "2.5");

  // The panel reads the name once; every hello reads it again.
  mac_->apps().setHostName(std::nullopt);
  EXPECT_EQ(model_->snapshot().macName, "Simulated Mac");
  const auto reply = wait(client.hello(ipadHello));
  // The fallbacks differ: a hello without a host name answers "Mac", while the panel and the
  // pairing card of a new run show "This Mac".
  EXPECT_EQ(reply.macName, "Mac");
  EXPECT_EQ(reply.helperVersion, "2.5");

  // Another run without a host name and without a build version.
  clients_.clear();
  // Cleaning up first makes this an orderly end. Dropping the model alone is how other tests here
  // play a crash.
  model_->cleanUp();
  model_.reset();
  startModel();
  EXPECT_EQ(model_->snapshot().macName, "This Mac");
  EXPECT_EQ(model_->pairingInfo().macName, "This Mac");
  EXPECT_EQ(model_->snapshot().version, "1.0");  // the bundle's short version string
}

TEST_F(HelperModelTest, TheFrontAppsMenusAreReadAndAnItemChosenOffTheMainLoop) {
  startModel();
  auto& client = connect();
  const auto bar = wait(client.readMenuBar(MenuBarRequest{std::nullopt, 501}));
  EXPECT_EQ(bar.pid, 501);
  EXPECT_EQ(bar.appName, "Notes");
  ASSERT_EQ(bar.menus.size(), 2u);
  ASSERT_TRUE(bar.menus[1].submenu.has_value());
  EXPECT_EQ(bar.menus[1].submenu->at(0).title, "New Note");

  // A path gives the index and the title at each level: menu 1 must be "File", and item 0 in it
  // must be "New Note". With "Old Note" at the same index the title no longer matches, and the
  // request fails with menuChanged.
  wait(client.performMenuItem(MenuItemPath{501, {{1, "File"}, {0, "New Note"}}}));
  EXPECT_EQ(mac_->apps().pressedItems(), (std::vector<std::vector<std::string>>{{"File", "New Note"}}));
  EXPECT_EQ(failure(client.performMenuItem(MenuItemPath{501, {{1, "File"}, {0, "Old Note"}}})).code,
            LinkError::Code::menuChanged);
  // Safari is running but not in front, so its menus are refused with the same code.
  EXPECT_EQ(failure(client.readMenuBar(MenuBarRequest{std::nullopt, 502})).code, LinkError::Code::menuChanged);
}

TEST_F(HelperModelTest, ASlowAppsMenusDoNotHoldUpAnotherAppsRead) {
  startModel();
  auto& first = connect();
  auto& second = connect();
  auto& third = connect();
  mac_->apps().setCallDelay(501, 0.2);  // every Accessibility call to Notes takes 0.2 s
  // The count before the reads tells when the first of them has actually begun to ask Notes.
  const int callsBefore = mac_->apps().accessibilityCalls();
  auto slowA = first.readMenuBar(MenuBarRequest{std::nullopt, 501});
  auto slowB = second.readMenuBar(MenuBarRequest{std::nullopt, 501});
  // Both pass the front-app check on arrival; Notes is being asked once one read has started.
  ASSERT_TRUE(loop_.runUntil([&] { return mac_->apps().accessibilityCalls() > callsBefore; }, 5s));
  // These 50 ms let the second request arrive and pass the front-app check too, before the front
  // app changes below.
  loop_.runFor(50ms);

  mac_->apps().setFrontmost(502);
  const auto fast = wait(third.readMenuBar(MenuBarRequest{std::nullopt, 502}));
  EXPECT_EQ(fast.appName, "Safari");
  // Both reads of Notes are still open when Safari's has finished, so Safari's did not wait in
  // line behind them.
  EXPECT_EQ(slowA.wait_for(0s), std::future_status::timeout);
  EXPECT_EQ(slowB.wait_for(0s), std::future_status::timeout);
  // The slow reads still succeed although Notes is no longer in front, since that was checked when
  // they arrived.
  EXPECT_EQ(wait(std::move(slowA)).appName, "Notes");
  EXPECT_EQ(wait(std::move(slowB)).appName, "Notes");
}

TEST_F(HelperModelTest, ARequestInFlightWhenTheHelperQuitsIsToldSo) {
  startModel();
  auto& client = connect();
  mac_->apps().setCallDelay(501, 0.2);
  const int callsBefore = mac_->apps().accessibilityCalls();
  auto reply = client.readMenuBar(MenuBarRequest{std::nullopt, 501});
  // The read has to be under way before the clean-up, so that the request is caught in the middle
  // and not before it started.
  ASSERT_TRUE(loop_.runUntil([&] { return mac_->apps().accessibilityCalls() > callsBefore; }, 5s));

  cleanUpOnTheLoop();
  EXPECT_EQ(failure(std::move(reply)), LinkError(LinkError::Code::internalError, "Helper is quitting."));

  // The read finishes unheard; the model goes with it.
  std::weak_ptr<HelperModel> gone = model_;
  clients_.clear();
  model_.reset();
  // The weak pointer expires only when nothing owns the model any more, including work that was
  // still running when the test let go of it.
  EXPECT_TRUE(loop_.runUntil([&] { return gone.expired(); }, 10s));
}

TEST_F(HelperModelTest, ANewRunPutsBackWhatACrashedRunLeft) {
  startModel(true);
  const auto key = model_->pairingKey();
  {
    auto& client = connect();
    const auto display = wait(client.createDisplay(1194, 834, 2));
    wait(client.moveWindow(11, display.id, true));
    wait(client.setCurtain(true));
    // No sound session takes part here, so the speakers are muted through the class itself. That
    // writes speaker-mute.json and sets the mute of device 73 to 1, as a run that crashed in the
    // middle would leave them.
    MacSpeakerMute(mac_->audio(), mac_->defaults(), *mac_->platform().applicationSupport, mac_->log()).mute();
    ASSERT_NE(notesNow(), notesFrame);
  }
  // The run ends without cleaning up, as a crash would: its files stay behind.
  clients_.clear();
  model_.reset();
  audio_.reset();
  // Handlers still queued for the old model run now, so they cannot mix with the next run.
  loop_.runFor(20ms);
  ASSERT_TRUE(fs::exists(folder_ / "moved-windows.json"));
  ASSERT_TRUE(fs::exists(folder_ / "curtain-up"));
  ASSERT_TRUE(fs::exists(folder_ / "speaker-mute.json"));
  ASSERT_EQ(mac_->audio().device(73)->mute->value, 1.0f);

  startModel(true);
  EXPECT_EQ(model_->pairingKey(), key);  // kept in the keychain
  // The checks follow the start without running the loop, so the model has to put everything back
  // while it is being made.
  EXPECT_EQ(notesNow(), notesFrame);
  EXPECT_EQ(model_->snapshot().movedWindowCount, 0);
  EXPECT_FALSE(fs::exists(folder_ / "moved-windows.json"));
  EXPECT_FALSE(fs::exists(folder_ / "curtain-up"));
  EXPECT_FALSE(fs::exists(folder_ / "speaker-mute.json"));
  EXPECT_EQ(mac_->audio().device(73)->mute->value, 0.0f);
  EXPECT_TRUE(mac_->recordingLog()->contains(
      "Ambrix Helper: restoring the Mac's speakers left silenced by an earlier run"));
}

TEST_F(HelperModelTest, ATakenPortIsAListenerProblemUntilARefreshFindsItFree) {
  asio::io_context io;
  // The acceptor takes a free port and keeps it while the model is told to listen on the same one.
  asio::ip::tcp::acceptor squatter(io, {asio::ip::make_address("127.0.0.1"), 0});
  auto options = fastOptions();
  options.port = squatter.local_endpoint().port();
  startModel(false, options);

  // What follows the prefix is the system's own wording and can differ, so the test only asks that
  // something follows.
  const std::string prefix = "Cannot listen on 127.0.0.1: ";
  ASSERT_TRUE(loop_.runUntil([&] { return model_->snapshot().listenerProblem.has_value(); }, 5s));
  const auto problem = *model_->snapshot().listenerProblem;
  EXPECT_EQ(problem.rfind(prefix, 0), 0u) << problem;
  EXPECT_GT(problem.size(), prefix.size());
  EXPECT_EQ(stateOf(model_->snapshot()), HelperSnapshot::State::problem);

  // Every refresh clears the text, and the server reports again while the port stays taken.
  model_->refreshReachability();
  // This is checked before the loop runs again, so it sees the cleared text and not a new report.
  EXPECT_FALSE(model_->snapshot().listenerProblem.has_value());
  ASSERT_TRUE(loop_.runUntil([&] { return model_->snapshot().listenerProblem.has_value(); }, 5s));

  squatter.close();
  model_->refreshReachability();
  // A new failure would be reported through the loop. It gets 50 ms to show up before its absence
  // is checked.
  loop_.runFor(50ms);
  EXPECT_FALSE(model_->snapshot().listenerProblem.has_value());
  // Listening on loopback works now, but without a Tailscale address the devices still cannot
  // reach the helper.
  EXPECT_EQ(stateOf(model_->snapshot()), HelperSnapshot::State::unreachable);
  EXPECT_EQ(model_->server()->portFor("127.0.0.1"), options.port);
}

TEST_F(HelperModelTest, TheReachabilityTimerPicksUpATailscaleAddress) {
  // Shared with the model, whose timer may still ask after the test body ends.
  auto interfaceAddress = std::make_shared<std::optional<std::string>>();
  // The test changes the address through this reference, and the model's option reads the same
  // shared value whenever it asks.
  auto& address = *interfaceAddress;
  auto options = fastOptions();
  // A second loopback address stands in for the Tailscale interface.
  options.tailscaleAddress = [interfaceAddress] { return *interfaceAddress; };
  // The timer runs every 20 ms here, because this test is about the timer itself and not about a
  // refresh called by hand.
  options.reachabilityInterval = 0.02;
  startModel(false, options);
  EXPECT_EQ(stateOf(model_->snapshot()), HelperSnapshot::State::unreachable);
  EXPECT_FALSE(model_->pairingInfo().host.has_value());

  address = "127.0.0.2";
  ASSERT_TRUE(loop_.runUntil([&] { return model_->snapshot().tailscaleAddress == address; }, 5s));
  EXPECT_EQ(model_->server()->listeningAddresses(), (std::vector<std::string>{"127.0.0.1", "127.0.0.2"}));
  // A failure to listen on the new address would arrive within this time and turn the state from
  // waiting into a problem.
  loop_.runFor(50ms);
  EXPECT_EQ(stateOf(model_->snapshot()), HelperSnapshot::State::waiting);
  EXPECT_EQ(model_->pairingInfo().host, address);
  // The pairing data names port 5960 although the options of this run ask for port 0.
  EXPECT_EQ(model_->pairingInfo().port, 5960);

  // When the address goes, its listener has to close as well, while the one on loopback stays.
  address.reset();
  ASSERT_TRUE(loop_.runUntil([&] { return !model_->snapshot().tailscaleAddress.has_value(); }, 5s));
  EXPECT_EQ(model_->server()->listeningAddresses(), std::vector<std::string>{"127.0.0.1"});
}

TEST_F(HelperModelTest, GrantingAccessibilityLetsTheTickPutBackWindowsLeftMoved) {
  {
    startModel();
    auto& client = connect();
    const auto display = wait(client.createDisplay(1194, 834, 2));
    wait(client.moveWindow(11, display.id, true));
  }
  // A run that ended without cleaning up; the next one starts without the permission.
  clients_.clear();
  // Without cleanUp() the window stays moved and its record stays in the file.
  model_.reset();
  loop_.runFor(20ms);
  // The permission is taken away before the next start, so that run can read the record but not
  // move the window back. The count stays at 1 until the permission returns.
  mac_->apps().setTrusted(false);
  auto options = fastOptions();
  options.housekeepingInterval = 0.02;
  startModel(false, options);
  EXPECT_FALSE(model_->snapshot().canMoveWindows);
  EXPECT_EQ(model_->snapshot().movedWindowCount, 1);
  ASSERT_NE(notesNow(), notesFrame);

  mac_->apps().setTrusted(true);
  ASSERT_TRUE(loop_.runUntil([&] { return model_->snapshot().canMoveWindows; }, 5s));
  // This is checked without another wait: the tick that notices the permission also has to put the
  // windows back.
  EXPECT_EQ(notesNow(), notesFrame);
  EXPECT_EQ(model_->snapshot().movedWindowCount, 0);
}

TEST_F(HelperModelTest, EveryHelloUpdatesTheDeviceAndReportsTheCurtainAsItIsNow) {
  Date now = Date(std::chrono::hours(24 * 365 * 40));
  auto options = fastOptions();
  options.now = [&now] { return now; };
  startModel(false, options);
  auto& client = connect();
  EXPECT_EQ(wait(client.hello(ipadHello)).curtainOn, false);
  const auto first = now;
  using Paired = HelperSnapshot::PairedDevice;
  ASSERT_EQ(model_->snapshot().pairedDevices, (std::vector<Paired>{{"iPad13,4", first}}));

  wait(client.createDisplay(800, 600, 2));
  wait(client.setCurtain(true));
  // The second hello comes 90 s later on the same connection. It has to replace the time in the
  // one entry, in the snapshot and in the preferences alike, and not add a second device.
  now += 90s;
  EXPECT_EQ(wait(client.hello(ipadHello)).curtainOn, true);
  EXPECT_EQ(model_->snapshot().pairedDevices, (std::vector<Paired>{{"iPad13,4", now}}));
  EXPECT_EQ(KnownDevices::decode(*mac_->defaults().data("knownDevices")),
            (std::vector<KnownDevice>{{"iPad13,4", now}}));
  EXPECT_EQ(model_->snapshot().connectedDevices, std::vector<std::string>{"iPad13,4"});
}

TEST_F(HelperModelTest, ActivatingAnAppMovesItOnlyToTheSessionsOwnDisplay) {
  startModel();
  auto& mine = connect();
  auto& other = connect();
  const auto own = wait(mine.createDisplay(1194, 834, 2));
  const auto foreign = wait(other.createDisplay(800, 600, 2));
  const Rect safariFrame = safariNow();

  // A display of another session does not make the request fail: the app comes to the front, no
  // window moves, and the reply carries no window.
  EXPECT_FALSE(wait(mine.activateApp(ActivateApp{{502, "com.apple.Safari"}, foreign.id, false})).has_value());
  EXPECT_EQ(mac_->apps().frontmost(), 502);
  EXPECT_EQ(safariNow(), safariFrame);
  EXPECT_EQ(model_->snapshot().movedWindowCount, 0);

  const auto moved = wait(mine.activateApp(ActivateApp{{502, "com.apple.Safari"}, own.id, false}));
  ASSERT_TRUE(moved.has_value());
  EXPECT_EQ(moved->displayID, own.id);
  EXPECT_EQ(model_->snapshot().movedWindowCount, 1);
}

TEST_F(HelperModelTest, RemovingTheLastDisplayDropsTheSessionsHoldOnTheCurtain) {
  startModel();
  auto& a = connect();
  auto& b = connect();
  const auto a1 = wait(a.createDisplay(800, 600, 2));
  const auto a2 = wait(a.createDisplay(1024, 768, 2));
  const auto b1 = wait(b.createDisplay(800, 600, 2));
  wait(a.setCurtain(true));
  wait(b.setCurtain(true));

  // a still has a2 after this and keeps its hold, while b loses its only display and its hold with
  // it. Removing a2 then leaves no holder, and the curtain comes down.
  wait(a.removeDisplay(a1.id));
  wait(b.removeDisplay(b1.id));
  EXPECT_TRUE(model_->snapshot().curtainOn);  // a still has a display, so it still holds it
  wait(a.removeDisplay(a2.id));
  EXPECT_FALSE(model_->snapshot().curtainOn);
  EXPECT_TRUE(mac_->displays().shownCoverWindows().empty());
  EXPECT_TRUE(model_->snapshot().displays.empty());
  EXPECT_EQ(heldDisplays(), 0u);
}

TEST_F(HelperModelTest, TheTickDropsCurtainHoldersWhoseSessionIsGone) {
  startModel();
  auto& a = connect();
  auto& b = connect();
  wait(a.createDisplay(800, 600, 2));
  wait(b.createDisplay(800, 600, 2));
  wait(a.setCurtain(true));
  wait(b.setCurtain(true));

  // a's end reaches the server, but the model has not heard of it yet.
  a.disconnect();
  waitForServerSessions(1);
  // The tick is called directly and the loop is not run, so the ordinary handling of a session's
  // end cannot be what changes the curtain. The tick compares the holders with the sessions the
  // server still has.
  model_->housekeepingTick();
  EXPECT_TRUE(model_->snapshot().curtainOn);  // b is open and has its display

  b.disconnect();
  waitForServerSessions(0);
  model_->housekeepingTick();
  EXPECT_FALSE(model_->snapshot().curtainOn);
  EXPECT_TRUE(mac_->displays().shownCoverWindows().empty());
}

// The tick runs every 2 s for the helper's whole life; asking the server for its sessions is a
// round trip through the server's queue (a wake-up of its thread, the main thread waiting), which
// only a raised curtain needs.
TEST_F(HelperModelTest, TheTickLeavesTheServersQueueAloneWhileTheCurtainIsDown) {
  startModel();
  auto& client = connect();
  wait(client.createDisplay(800, 600, 2));
  waitForServerSessions(1);

  // The server's queue is kept busy until the tick is over (or 5 s have passed).
  std::promise<void> busy, release;
  auto released = release.get_future();
  // This handler occupies the server's queue until it is released. A tick that asked the server
  // for its sessions would have to wait behind it.
  model_->server()->queue().post([&busy, &released] {
    busy.set_value();
    released.wait_for(5s);
  });
  // The tick starts only once the queue is known to be occupied.
  busy.get_future().wait();
  // The tick runs on a second thread so that this one can measure it. The main loop is not running
  // meanwhile, so nothing else is using the model.
  auto tick = std::async(std::launch::async, [this] { model_->housekeepingTick(); });
  // The 3 s are shorter than the 5 s for which the queue can be blocked, so a waiting tick is seen
  // as unfinished before the block ends by itself.
  const bool finished = tick.wait_for(3s) == std::future_status::ready;
  // The release comes before tick.get(), so a tick that did wait can finish and the test ends
  // either way.
  release.set_value();
  tick.get();
  EXPECT_TRUE(finished) << "the tick waited for the server's queue with the curtain down";

  // With the curtain up it still checks the holders against the server's sessions.
  wait(client.setCurtain(true));
  client.disconnect();
  waitForServerSessions(0);
  model_->housekeepingTick();
  EXPECT_FALSE(model_->snapshot().curtainOn);
}

TEST_F(HelperModelTest, ThePanelsActionsPutWindowsBackAndLiftTheCurtainForEveryone) {
  startModel();
  auto& a = connect();
  auto& b = connect();
  const auto ad = wait(a.createDisplay(1194, 834, 2));
  const auto bd = wait(b.createDisplay(800, 600, 2));
  wait(a.moveWindow(11, ad.id, true));
  wait(b.moveWindow(21, bd.id, true));
  // These are the numbers makeMac gives Safari's window, repeated here as the place it has to
  // return to.
  const Rect safariFrame{40, 60, 1000, 800};
  ASSERT_NE(safariNow(), safariFrame);

  // Unlike a device's own request, this covers the windows both devices moved, and its result is
  // checked without running the loop.
  model_->restoreAllWindows();
  EXPECT_EQ(notesNow(), notesFrame);
  EXPECT_EQ(safariNow(), safariFrame);
  EXPECT_EQ(model_->snapshot().movedWindowCount, 0);
  EXPECT_TRUE(movedRecords().empty());
  EXPECT_EQ(heldDisplays(), 2u);  // the displays stay

  wait(a.setCurtain(true));
  wait(b.setCurtain(true));
  // Lifting has to clear the holders as well. If b were still counted, the curtain would stay up
  // below after a's last display has gone.
  model_->liftCurtain();
  EXPECT_FALSE(model_->snapshot().curtainOn);
  EXPECT_TRUE(mac_->displays().shownCoverWindows().empty());
  // Nobody holds it any more: a raises it alone, and its last display takes it down.
  wait(a.setCurtain(true));
  wait(a.removeDisplay(ad.id));
  EXPECT_FALSE(model_->snapshot().curtainOn);
}

TEST_F(HelperModelTest, ThePermissionGuidesOpenTheirSettings) {
  mac_->apps().setTrusted(false);
  startModel();
  // The count is taken after the start, so only the prompt caused by the request itself is
  // measured.
  const int promptsBefore = mac_->apps().promptCount();
  model_->requestAccessibility();
  EXPECT_EQ(mac_->apps().promptCount(), promptsBefore + 1);
  EXPECT_EQ(mac_->apps().openedURLs(), std::vector<std::string>{HelperModel::accessibilitySettingsURL});

  model_->openScreenRecordingSettings();
  EXPECT_EQ(mac_->apps().openedURLs(), (std::vector<std::string>{HelperModel::accessibilitySettingsURL,
                                                                 HelperModel::screenRecordingSettingsURL}));
}

TEST_F(HelperModelTest, DisplayDiagnosticsStayOutOfTheLogUnlessAsked) {
  // The log is kept across both runs of this test, so the run without tracing has to come first.
  auto mentions2xMode = [&] {
    for (const auto& line : mac_->recordingLog()->lines())
      if (line.find("2x mode") != std::string::npos) return true;
    return false;
  };
  startModel();
  wait(connect().createDisplay(1194, 834, 2));
  EXPECT_FALSE(mentions2xMode());

  clients_.clear();
  model_->cleanUp();
  model_.reset();
  auto options = fastOptions();
  options.traceDisplays = true;
  startModel(false, options);
  wait(connect().createDisplay(1194, 834, 2));
  EXPECT_TRUE(mentions2xMode());
}

TEST_F(HelperModelTest, CleanUpPutsEverythingBackOnce) {
  startModel(true);
  auto& client = connect();
  const auto display = wait(client.createDisplay(1194, 834, 2));
  wait(client.moveWindow(11, display.id, true));
  wait(client.setCurtain(true));
  // The port is noted now, because after the clean-up there is no listener left to ask for it.
  const auto port = model_->server()->portFor("127.0.0.1").value();
  ASSERT_TRUE(audio_->port("127.0.0.1").has_value());

  // Everything down to the late client is checked without running the loop, so the clean-up has to
  // be complete when the call returns.
  model_->cleanUp();
  EXPECT_FALSE(model_->snapshot().curtainOn);
  EXPECT_TRUE(mac_->displays().shownCoverWindows().empty());
  EXPECT_FALSE(fs::exists(folder_ / "curtain-up"));
  EXPECT_EQ(notesNow(), notesFrame);
  // The displays go at once, without waiting for the system.
  ASSERT_EQ(mac_->displays().virtualDisplayRecords().size(), 1u);
  EXPECT_TRUE(mac_->displays().virtualDisplayRecords()[0].released);
  EXPECT_TRUE(model_->server()->sessions().empty());
  EXPECT_TRUE(model_->server()->listeningAddresses().empty());
  // The client uses the right key, so it fails because the listener is gone and not because of the
  // pairing.
  AmbrixLinkClient late("127.0.0.1", port, model_->pairingKey());
  EXPECT_THROW(wait(late.connect(3s)), LinkClientError);
  EXPECT_FALSE(audio_->port("127.0.0.1").has_value());

  // The termination callback after the panel's Quit: nothing runs a second time, so the
  // listener a late reachability tick opened again stays open.
  model_->refreshReachability();
  // The reopened listener serves as a marker: a second clean-up that did its work again would
  // close it.
  ASSERT_EQ(model_->server()->listeningAddresses(), std::vector<std::string>{"127.0.0.1"});
  model_->cleanUp();
  EXPECT_EQ(model_->server()->listeningAddresses(), std::vector<std::string>{"127.0.0.1"});
}

TEST_F(HelperModelTest, ARequestThatFindsTheModelGoneDoesNothing) {
  startModel();
  auto& client = connect();
  auto reply = client.hello(ipadHello);
  // The server records a hello just before it hands the request to the model's loop.
  const auto end = std::chrono::steady_clock::now() + 5s;
  // The loop is not run while waiting, so the request stays queued for a model that is dropped
  // before it gets its turn.
  while (std::chrono::steady_clock::now() < end &&
         !(model_->server()->sessions().size() == 1 && model_->server()->sessions()[0]->hello()))
    std::this_thread::sleep_for(2ms);
  ASSERT_TRUE(model_->server()->sessions()[0]->hello().has_value());

  // The server goes with the model, so the device sees its connection end.
  model_.reset();
  // The queued request is handled during this run, when it can only find that its model is gone.
  ASSERT_TRUE(loop_.runUntil([&] { return reply.wait_for(0s) == std::future_status::ready; }, 10s));
  EXPECT_THROW(reply.get(), std::exception);
  // A hello that is carried out stores the device in the preferences, so the missing entry shows
  // that this one had no effect.
  EXPECT_FALSE(mac_->defaults().data("knownDevices").has_value());
}

TEST_F(HelperModelTest, ADisplayFinishedAfterItsSessionEndedIsRemovedAgain) {
  auto options = fastOptions();
  options.displayTiming.settlePause = 1s;  // long enough for the session to end meanwhile
  startModel(false, options);
  auto& client = connect();
  auto reply = client.createDisplay(1194, 834, 2);
  // The record appears as soon as the display is made, while the request is still in its
  // one-second settling pause. That is the moment in which the session has to end.
  ASSERT_TRUE(loop_.runUntil([&] { return !mac_->displays().virtualDisplayRecords().empty(); }, 5s));

  client.disconnect();
  ASSERT_TRUE(waitForConnected(0));
  // The session's own clean-up cannot have removed this display, as its creation had not finished;
  // the removal has to follow when it does.
  ASSERT_EQ(heldDisplays(), 1u);  // still being made
  // The summary follows once the removal has finished waiting for the system.
  ASSERT_TRUE(loop_.runUntil([&] { return heldDisplays() == 0 && model_->snapshot().displays.empty(); }, 5s));
  // There is one record and it is released, so the display was removed and not replaced by
  // another.
  ASSERT_EQ(mac_->displays().virtualDisplayRecords().size(), 1u);
  EXPECT_TRUE(mac_->displays().virtualDisplayRecords()[0].released);
}

}  // namespace
}  // namespace ambrix
