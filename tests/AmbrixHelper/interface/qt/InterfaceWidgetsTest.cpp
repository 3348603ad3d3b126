// The interface's real widgets on Qt's offscreen platform, connected to a helper on the
// simulated Mac through its control socket: what the panel, the card and the guides show, and
// that their buttons reach the model.

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QThread>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "../../app/RunningHelper.hpp"
#include "AmbrixHelper/interface/qt/InterfaceApp.hpp"
#include "link/pairing/PairingCode.hpp"

// Fontconfig keeps a cache for the life of the process on purpose.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace ambrix::ui {
namespace {

using namespace std::chrono_literals;
using testing::RunningHelper;

// Runs Qt's events until `done` holds (or 5 s pass); whether it held.
bool eventually(const std::function<bool()>& done) {
  // The deadline is looked at only after `done` has failed. A condition that already holds returns
  // true without running an event, and one that comes true in the last round is still seen.
  const auto end = std::chrono::steady_clock::now() + 5s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    // The widgets belong to this thread, so nothing they show can change while it only sleeps.
    // Waiting events get up to 10 ms per round before the 2 ms pause.
    QApplication::processEvents(QEventLoop::AllEvents, 10);
    QThread::msleep(2);
  }
  return true;
}

template <class W>
W* find(QWidget& root, const QString& name) {
  // The search covers all descendants by type and object name and gives null when nothing matches.
  // The tests use that null to check that a widget is gone.
  return root.findChild<W*>(name);
}

// A missing label reads as an empty string, so inside `eventually` the wait simply goes on until
// the label exists with the expected text.
QString labelText(QWidget& root, const QString& name) {
  auto* l = find<QLabel>(root, name);
  return l ? l->text() : QString();
}

QString buttonText(QWidget& root, const QString& name) {
  auto* b = find<QAbstractButton>(root, name);
  return b ? b->text() : QString();
}

// A test calls start() itself instead of relying on SetUp, because it first chooses the options of
// its helper. TearDown then takes both halves down in a fixed order.
class InterfaceWidgetsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Qt picks its platform while QApplication is constructed, so the variable has to be set
    // before that.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // QApplication keeps a reference to argc and uses argv for as long as it lives, so these are
    // static. The application itself is made once and shared by the tests of this process.
    static int argc = 1;
    static char name[] = "InterfaceWidgetsTest";
    static char* argv[] = {name, nullptr};
    if (!QApplication::instance()) new QApplication(argc, argv);
  }

  void start(RunningHelper::Options options = RunningHelper::Options()) {
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    helper_ = std::make_unique<RunningHelper>(std::string("qt-") + test->name(), options);
    app_ = std::make_unique<InterfaceApp>();
    ASSERT_TRUE(app_->helper().connectTo(QString::fromStdString(helper_->socketPath().string())));
    // A successful connectTo is not enough: the state and the pairing data arrive later through
    // Qt's events. Waiting for both lets a test read the panel directly after start().
    ASSERT_TRUE(eventually([&] { return app_->helper().state() && app_->helper().pairing(); }));
  }

  void TearDown() override {
    // The interface goes while the helper still runs, then the events it left behind are handled,
    // and only then does the helper stop.
    app_.reset();
    QApplication::processEvents();
    helper_.reset();
  }

  PanelWidget& panel() { return app_->panel(); }

  std::unique_ptr<RunningHelper> helper_;
  std::unique_ptr<InterfaceApp> app_;
};

TEST_F(InterfaceWidgetsTest, ThePanelFollowsTheHelper) {
  RunningHelper::Options offline;
  offline.tailscale = false;
  start(offline);
  EXPECT_EQ(labelText(panel(), "statusLine"), "Not reachable from your devices");
  EXPECT_EQ(labelText(panel(), "problemTitle"), "Tailscale is off");
  EXPECT_TRUE(find<QPushButton>(panel(), "showPairingCode"));
  EXPECT_EQ(app_->trayIcon().toolTip(), "Ambrix Helper, needs attention");

  helper_->device("iPad13,4");
  // This is an assertion because the checks below read the panel without waiting, which works only
  // once it has switched to the connected state.
  ASSERT_TRUE(eventually([&] { return labelText(panel(), "statusLine") == "Connected to iPad13,4"; }));
  EXPECT_TRUE(find<QWidget>(panel(), "connectedDevice"));
  EXPECT_FALSE(find<QPushButton>(panel(), "showPairingCode"));
  EXPECT_EQ(app_->trayIcon().toolTip(), "Ambrix Helper, device connected");

  // The device goes; it stays as a paired device with its last-seen text.
  helper_->disconnectDevices();
  // Tailscale is still off, so the panel returns to the line it began with instead of offering to
  // pair.
  ASSERT_TRUE(eventually([&] { return labelText(panel(), "statusLine") == "Not reachable from your devices"; }));
  auto* paired = find<QWidget>(panel(), "pairedDevice");
  ASSERT_TRUE(paired);
  EXPECT_EQ(paired->accessibleName(), "iPad13,4, Last seen just now");

  // An address the helper cannot listen on (a documentation address no interface has).
  helper_->setTailscaleAddress("192.0.2.1");
  // The helper has an address now, yet the status is not a reachable one: the listening failure
  // decides what the panel says.
  ASSERT_TRUE(eventually([&] { return labelText(panel(), "statusLine") == "Not accepting connections"; }));
  EXPECT_EQ(labelText(panel(), "problemTitle"), "Devices can’t connect");
}

TEST_F(InterfaceWidgetsTest, EachButtonReachesTheModel) {
  start();
  auto& device = helper_->device("iPad13,4");
  // The get() calls block this thread without running Qt's events, so the panel may lag behind the
  // helper until the `eventually` below lets it catch up.
  const auto display = device.createDisplay(1194, 834, 2).get();
  device.moveWindow(11, display.id, false).get();
  device.moveWindow(12, display.id, false).get();
  device.setCurtain(true).get();
  ASSERT_TRUE(eventually([&] { return find<QPushButton>(panel(), "restoreWindows") && find<QPushButton>(panel(), "liftCurtain"); }));
  // The size given to createDisplay appears in points, and the scale of 2 appears as "Retina".
  EXPECT_EQ(labelText(panel(), "value:Device display"), "1194×834 pt, Retina");
  EXPECT_TRUE(panel().findChild<QLabel*>() != nullptr);

  find<QPushButton>(panel(), "restoreWindows")->click();
  // The model is read through onLoop and not directly from this thread. Windows 11 and 12 were
  // both moved, so the count reaches 0 only when neither is left.
  EXPECT_TRUE(eventually([&] { return helper_->onLoop([&] { return helper_->model().snapshot().movedWindowCount; }) == 0; }));
  // The button's disappearance is waited for separately, because the panel hears of the change
  // after the model has made it.
  EXPECT_TRUE(eventually([&] { return !find<QPushButton>(panel(), "restoreWindows"); }));

  find<QPushButton>(panel(), "liftCurtain")->click();
  EXPECT_TRUE(eventually([&] { return !helper_->onLoop([&] { return helper_->model().snapshot().curtainOn; }); }));

  find<QPushButton>(panel(), "startAtLogin")->click();
  EXPECT_TRUE(eventually([&] { return helper_->onLoop([&] { return helper_->model().snapshot().startsAtLogin; }); }));
  // The switch has to show the new setting before the next click, since the same button then asks
  // for the opposite.
  EXPECT_TRUE(eventually([&] {
    auto* toggle = find<QCheckBox>(panel(), "startAtLoginSwitch");
    return toggle && toggle->isChecked();
  }));
  find<QPushButton>(panel(), "startAtLogin")->click();
  EXPECT_TRUE(eventually([&] { return !helper_->onLoop([&] { return helper_->model().snapshot().startsAtLogin; }); }));

  find<QPushButton>(panel(), "pairDevice")->click();
  // This is checked without waiting: the window opens within the click and needs no answer from
  // the helper.
  EXPECT_TRUE(app_->pairingWindow().isVisible());

  find<QPushButton>(panel(), "quit")->click();
  EXPECT_TRUE(eventually([&] { return helper_->quits() == 1; }));
}

TEST_F(InterfaceWidgetsTest, TheStatusIconOpensThePanelAndItsMenuActs) {
  start();
  // The signal is emitted by hand in place of a real click. Its handlers run before the emit
  // returns, so visibility can be checked on the next line.
  Q_EMIT app_->trayIcon().activated(QSystemTrayIcon::Trigger);  // a left click
  EXPECT_TRUE(panel().isVisible());
  Q_EMIT app_->trayIcon().activated(QSystemTrayIcon::Trigger);
  EXPECT_FALSE(panel().isVisible());

  // The right click's menu: the status line, pairing, start at login, quit on Ctrl+Q.
  const auto actions = app_->trayMenu().actions();
  // Separators are left out of the texts but keep their places in `actions`. Index 1 is a
  // separator, which is why pairing is at 2 and start at login at 3.
  QStringList texts;
  for (auto* action : actions)
    if (!action->isSeparator()) texts << action->text();
  EXPECT_EQ(texts, (QStringList{"Ready to pair", "Pair a Device…", "Start at Login", "Quit Ambrix Helper"}));
  EXPECT_FALSE(actions[0]->isEnabled());
  actions[2]->trigger();
  EXPECT_TRUE(app_->pairingWindow().isVisible());
  QAction* login = actions[3];
  login->trigger();
  EXPECT_TRUE(eventually([&] { return helper_->onLoop([&] { return helper_->model().snapshot().startsAtLogin; }); }));
  // The check mark follows what the helper reports, so it is waited for after the model has
  // changed.
  EXPECT_TRUE(eventually([&] { return login->isChecked(); }));
  QAction* quit = actions.back();
  EXPECT_EQ(quit->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_Q));
  quit->trigger();
  EXPECT_TRUE(eventually([&] { return helper_->quits() == 1; }));
}

TEST_F(InterfaceWidgetsTest, TheCardCopiesAndRevertsAndShowsTheKeyOnlyWhenAsked) {
  start();
  auto& card = app_->pairingWindow();
  // "Copied" lasts 300 ms here: short enough to wait for, yet longer than the 150 ms pause between
  // the two copies below.
  card.setCopiedDuration(300);
  card.present();
  const auto info = helper_->onLoop([&] { return helper_->model().pairingInfo(); });
  const auto key = helper_->onLoop([&] { return keyText(helper_->model().pairingKey()); });
  EXPECT_EQ(labelText(card, "macName"), "Studio");
  EXPECT_EQ(labelText(card, "checkCode"), QString::fromStdString(info.fingerprint));
  EXPECT_EQ(labelText(card, "address"), "127.0.0.2:5960");
  // A hidden key is absent from the widget tree, not merely invisible, so the lookup has to find
  // nothing.
  EXPECT_FALSE(find<QLabel>(card, "pairingKey"));
  ASSERT_TRUE(find<QrCodeWidget>(card, "qrCode")->matrix());

  find<QPushButton>(card, "copyAddress")->click();
  EXPECT_EQ(QApplication::clipboard()->text(), "127.0.0.2:5960");
  EXPECT_EQ(buttonText(card, "copyAddress"), "Copied");
  // The key a moment later: "Copied" moves to it and stays for its own time.
  QThread::msleep(150);
  find<QPushButton>(card, "copyKey")->click();
  ASSERT_TRUE(eventually([&] { return buttonText(card, "copyKey") == "Copied"; }));
  EXPECT_EQ(QApplication::clipboard()->text(), QString::fromStdString(key));
  // Only about half of the address's 300 ms has passed at the second click, so it is the key's
  // copy that gives this button its own text back.
  EXPECT_EQ(buttonText(card, "copyAddress"), "Copy Address");
  EXPECT_TRUE(eventually([&] { return buttonText(card, "copyKey") == "Copy Key"; }));

  find<QPushButton>(card, "showKey")->click();
  ASSERT_TRUE(eventually([&] { return find<QLabel>(card, "pairingKey"); }));
  EXPECT_EQ(labelText(card, "pairingKey"), QString::fromStdString(key));
  EXPECT_EQ(buttonText(card, "showKey"), "Hide Key");
  find<QPushButton>(card, "showKey")->click();
  // Showing the key is waited for, but hiding it has to take effect within the click.
  EXPECT_FALSE(find<QLabel>(card, "pairingKey"));

  // Shown again later, the card starts hidden.
  find<QPushButton>(card, "showKey")->click();
  ASSERT_TRUE(eventually([&] { return find<QLabel>(card, "pairingKey"); }));
  card.close();
  card.present();
  EXPECT_FALSE(find<QLabel>(card, "pairingKey"));
}

TEST_F(InterfaceWidgetsTest, ResettingAsksAndCancelChangesNothing) {
  start();
  auto& card = app_->pairingWindow();
  card.present();
  // The fingerprint changes when the pairing is reset, so comparing it shows whether a reset took
  // place.
  const auto before = helper_->onLoop([&] { return helper_->model().pairingInfo().fingerprint; });

  find<QPushButton>(card, "resetPairing")->click();
  // The click returns while the question is still open, which lets the test press the dialog's
  // buttons itself.
  ASSERT_TRUE(card.resetDialog());
  EXPECT_EQ(card.resetDialog()->text(), "Reset pairing?");
  EXPECT_EQ(card.resetDialog()->informativeText(), views::resetMessage);
  EXPECT_TRUE(card.cardState().confirmingReset);
  card.resetDialog()->findChild<QAbstractButton*>("cancelReset")->click();
  QApplication::processEvents();
  EXPECT_FALSE(card.cardState().confirmingReset);
  // That nothing happens cannot be waited for as a condition. The 50 ms give an unwanted reset
  // time to reach the helper before the fingerprints are compared.
  QThread::msleep(50);
  QApplication::processEvents();
  EXPECT_EQ(helper_->onLoop([&] { return helper_->model().pairingInfo().fingerprint; }), before);

  find<QPushButton>(card, "resetPairing")->click();
  ASSERT_TRUE(card.resetDialog());
  card.resetDialog()->findChild<QAbstractButton*>("confirmReset")->click();
  ASSERT_TRUE(eventually([&] { return helper_->onLoop([&] { return helper_->model().pairingInfo().fingerprint; }) != before; }));
  // The open card follows: the new check code without reopening.
  const auto after = QString::fromStdString(helper_->onLoop([&] { return helper_->model().pairingInfo().fingerprint; }));
  EXPECT_TRUE(eventually([&] { return labelText(card, "checkCode") == after; }));
}

TEST_F(InterfaceWidgetsTest, TheAccessibilityGuideNoticesTheGrant) {
  RunningHelper::Options untrusted;
  untrusted.trusted = false;
  start(untrusted);
  auto* allow = find<QPushButton>(panel(), "showAccessibility");
  ASSERT_TRUE(allow);
  EXPECT_EQ(allow->accessibleName(), "Allow moving windows and using menus");
  allow->click();
  auto& guide = app_->accessibilityGuide();
  ASSERT_TRUE(guide.isVisible());
  EXPECT_EQ(guide.windowTitle(), "Allow Window Moving");
  EXPECT_EQ(labelText(guide, "waitingText"), "Waiting for permission");
  EXPECT_TRUE(find<QPushButton>(guide, "later"));
  find<QPushButton>(guide, "openSettings")->click();
  EXPECT_TRUE(eventually([&] {
    // The list of URLs is fetched afresh in each round, and the check for an empty list has to
    // come before back().
    auto urls = helper_->onLoop([&] { return helper_->mac().apps().openedURLs(); });
    return !urls.empty() && urls.back() == HelperModel::accessibilitySettingsURL;
  }));

  // The simulated grant is noticed by the housekeeping tick, so the test runs one by hand right
  // after changing the permission.
  helper_->onLoop([&] {
    helper_->mac().apps().setTrusted(true);
    helper_->model().housekeepingTick();
  });
  // Once "done" exists the guide has switched as a whole, so the texts and the missing buttons
  // below need no waits of their own.
  ASSERT_TRUE(eventually([&] { return find<QPushButton>(guide, "done") != nullptr; }));
  EXPECT_EQ(labelText(guide, "grantedTitle"), "Windows and menus are allowed");
  EXPECT_FALSE(find<QPushButton>(guide, "later"));
  EXPECT_FALSE(find<QPushButton>(guide, "openSettings"));
  EXPECT_FALSE(find<QLabel>(guide, "waitingText"));
  find<QPushButton>(guide, "done")->click();
  EXPECT_FALSE(guide.isVisible());
}

TEST_F(InterfaceWidgetsTest, TheSoundGuideOpensWhenAskedWaitsLongAndNoticesTheGrant) {
  RunningHelper::Options noSound;
  noSound.soundAllowed = false;
  start(noSound);
  auto& guide = app_->soundGuide();
  // The delay is set before the guide opens, so that its first 200 ms show the plain waiting text
  // without the relaunch button.
  guide.setWaitedLongDelay(200);
  // Here the helper's sound side asks for the guide, and the interface opens it without a click.
  helper_->onLoop([&] { helper_->audio().showPermissionWindow(); });
  ASSERT_TRUE(eventually([&] { return guide.isVisible(); }));
  EXPECT_EQ(guide.windowTitle(), "Allow Mac Sound");
  EXPECT_EQ(labelText(guide, "waitingText"), "Waiting for permission");
  EXPECT_FALSE(find<QPushButton>(guide, "relaunch"));
  ASSERT_TRUE(eventually([&] { return find<QPushButton>(guide, "relaunch") != nullptr; }));
  EXPECT_EQ(labelText(guide, "waitingText"), "Still waiting. If you switched it on, reopen Ambrix Helper.");
  find<QPushButton>(guide, "relaunch")->click();
  EXPECT_TRUE(eventually([&] { return helper_->relaunches() == 1; }));

  // Opening the settings asks for access first when it was never granted.
  const int asked = helper_->onLoop([&] { return helper_->mac().capture().requestCount(); });
  find<QPushButton>(guide, "openSettings")->click();
  EXPECT_TRUE(eventually([&] {
    auto urls = helper_->onLoop([&] { return helper_->mac().apps().openedURLs(); });
    return !urls.empty() && urls.back() == HelperModel::screenRecordingSettingsURL;
  }));
  // The request is counted before the settings open, so once the URL has been seen the count is
  // already one higher.
  EXPECT_EQ(helper_->onLoop([&] { return helper_->mac().capture().requestCount(); }), asked + 1);

  // The sound permission has its own check, run by hand here as the tick is for Accessibility.
  helper_->onLoop([&] {
    helper_->mac().capture().setAccessGranted(true);
    helper_->audio().checkPermission();
  });
  ASSERT_TRUE(eventually([&] { return find<QPushButton>(guide, "done") != nullptr; }));
  EXPECT_EQ(labelText(guide, "grantedTitle"), "Mac sound is allowed");
  EXPECT_FALSE(find<QPushButton>(guide, "relaunch"));
}

}  // namespace
}  // namespace ambrix::ui
