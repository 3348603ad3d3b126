// ambrix-ui-shots: draws every state of the panel, the pairing card and the guides into PNG
// files, and all of them on one contact sheet, without a helper or a display (Qt's offscreen
// platform). The states are fed to the real widgets as the helper would push them.
//
//   ambrix-ui-shots OUTPUT_FOLDER

#include <QApplication>
#include <QDir>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>

#include <chrono>
#include <cstdio>
#include <functional>
#include <vector>

#include "AmbrixHelper/interface/qt/InterfaceApp.hpp"

#if defined(__SANITIZE_ADDRESS__)
// LeakSanitizer looks this hook up by its plain C name at run time, hence extern "C". A leak whose
// stack passes through the fontconfig library is then left out of the report and doesn't fail the
// run.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
#endif

namespace {

using namespace ambrix;
using namespace std::chrono_literals;
using control::Desktop;
using control::InterfaceState;

struct Shot {
  QString name;
  QImage image;
};

// A healthy helper with nothing paired, which each case then changes. The state.state field isn't
// worked out from the snapshot here, so a case that takes the address away or connects a device
// has to set both.
InterfaceState base(Desktop desktop = Desktop::simulatedMac) {
  InterfaceState state;
  state.snapshot.macName = desktop == Desktop::x11 ? "studio-linux" : "Studio";
  state.snapshot.tailscaleAddress = "100.101.102.103";
  state.snapshot.canMoveWindows = true;
  state.snapshot.version = "0.1.0";
  state.state = HelperSnapshot::State::waiting;
  state.soundAllowed = true;
  state.desktop = desktop;
  return state;
}

// Both lists grow together because deviceRowsOf matches a last-seen text to a paired device by
// index. Pushing to only one of them would shift the texts of the devices after it.
void paired(InterfaceState& state, const std::string& name, const std::string& seen) {
  state.snapshot.pairedDevices.push_back({name, Date(1'700'000'000s)});
  state.lastSeen.push_back(seen);
}

// Without a host, info.host stays empty and the QR text loses its host part too, so both agree
// that there is no address to show.
PairingInfo pairing(bool host, int count) {
  PairingInfo info{"Studio", std::nullopt, 5960, "7KQ2-M4XD", "", count};
  if (host) info.host = "100.101.102.103";
  info.qrText = "ambrix://pair?v=1&key=q7Vn3kPz0a9XwYc2LmRtB8sEuHgJ6dKf1oNiQ4yZ5vU&" +
                std::string(host ? "host=100.101.102.103&" : "") + "port=5960&name=Studio";
  return info;
}

// State and pairing go through the same encoding as real messages, so the widgets decode what they
// show. The events are processed before returning so that queued updates are done before a grab.
void feed(ui::HelperConnection& helper, const InterfaceState& state, const PairingInfo& info) {
  helper.deliver({control::type::state, 0, control::encodeState(state)});
  helper.deliver({control::type::pairing, 0, control::encodePairing(info)});
  QApplication::processEvents();
}

// The widget is sized to its present content first, since the same widget is reused for shots of
// different heights. The image may hold more than one pixel per logical unit, which the contact
// sheet allows for.
QImage grab(QWidget& widget) {
  widget.adjustSize();
  QApplication::processEvents();
  return widget.grab().toImage();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: ambrix-ui-shots OUTPUT_FOLDER\n");
    return 2;
  }
  // Qt picks its platform plugin while QApplication is constructed, so this has to come first. It
  // also replaces a value already set in the environment.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication application(argc, argv);
  const QDir out(QString::fromLocal8Bit(argv[1]));
  QDir().mkpath(out.path());
  std::vector<Shot> shots;
  // One app serves all the shots, and it must be created after QApplication because it owns
  // widgets. What one shot leaves behind is still there for the next, so each shot feeds a full
  // state and pairing again.
  ui::InterfaceApp app;
  auto& helper = app.helper();
  auto& panel = app.panel();

  // The panel.
  struct PanelCase {
    const char* name;
    std::function<InterfaceState()> make;
  };
  const PanelCase panels[] = {
      {"panel-fresh-tailscale-off", [] {
         auto s = base();
         s.snapshot.tailscaleAddress.reset();
         s.state = HelperSnapshot::State::unreachable;
         return s;
       }},
      {"panel-ready-to-pair", [] { return base(); }},
      {"panel-waiting", [] {
         auto s = base();
         paired(s, "iPad13,4", "Last seen 2 hours ago");
         paired(s, "iPhone15,2", "Last seen 3 days ago");
         return s;
       }},
      {"panel-connected-busy", [] {
         auto s = base();
         // The connected name matches one paired device, so the panel lists two rows: the iPad as
         // connected, without its last-seen text, and the iPhone with "Last seen yesterday".
         s.snapshot.connectedDevices = {"iPad13,4"};
         paired(s, "iPad13,4", "Last seen just now");
         paired(s, "iPhone15,2", "Last seen yesterday");
         s.snapshot.displays = {"1194×834 pt, Retina"};
         s.snapshot.curtainOn = true;
         s.snapshot.movedWindowCount = 3;
         s.snapshot.startsAtLogin = true;
         s.state = HelperSnapshot::State::connected;
         return s;
       }},
      {"panel-two-connected", [] {
         auto s = base();
         // The paired devices are added in the opposite order, which shows that the rows follow
         // the connected list: iPad first, then iPhone.
         s.snapshot.connectedDevices = {"iPad13,4", "iPhone15,2"};
         paired(s, "iPhone15,2", "Last seen just now");
         paired(s, "iPad13,4", "Last seen just now");
         s.state = HelperSnapshot::State::connected;
         return s;
       }},
      {"panel-listener-problem", [] {
         auto s = base();
         // A device is connected while the listener has failed. headerOf puts the problem first,
         // so the header is red and reads "Not accepting connections", while the device keeps its
         // row.
         s.snapshot.connectedDevices = {"iPad13,4"};
         s.snapshot.listenerProblem = "Cannot listen on 100.101.102.103: Address already in use";
         s.state = HelperSnapshot::State::problem;
         return s;
       }},
      {"panel-no-accessibility", [] {
         auto s = base();
         s.snapshot.canMoveWindows = false;
         paired(s, "iPad13,4", "Last seen 5 minutes ago");
         return s;
       }},
      {"panel-desktop-tailscale-off", [] {
         auto s = base(Desktop::x11);
         s.snapshot.tailscaleAddress.reset();
         s.state = HelperSnapshot::State::unreachable;
         return s;
       }},
  };
  for (const auto& c : panels) {
    feed(helper, c.make(), pairing(true, 0));
    panel.show();
    shots.push_back({c.name, grab(panel)});
    panel.hide();
  }
  // The status icon in its states.
  {
    // Four cells of 40 pixels, one for each state. An icon of 32 pixels drawn 4 pixels in leaves
    // an even margin on all sides.
    QImage icons(4 * 40, 40, QImage::Format_ARGB32);
    icons.fill(QColor(0xec, 0xec, 0xee));
    QPainter p(&icons);
    int x = 0;
    for (auto state : {HelperSnapshot::State::connected, HelperSnapshot::State::waiting,
                       HelperSnapshot::State::unreachable, HelperSnapshot::State::problem}) {
      auto s = base();
      s.state = state;
      feed(helper, s, pairing(true, 0));
      p.drawPixmap(x + 4, 4, app.trayIcon().icon().pixmap(32, 32));
      x += 40;
    }
    shots.push_back({"status-icons", icons});
  }

  // The pairing card.
  auto& card = app.pairingWindow();
  // Closing and presenting again gives each shot a newly opened card, whatever was clicked in the
  // one before. The optional step runs after that and before the grab, because it clicks buttons
  // on the open card.
  const auto cardShot = [&](const char* name, const PairingInfo& info, const std::function<void()>& then = {}) {
    feed(helper, base(), info);
    card.close();
    card.present();
    if (then) then();
    QApplication::processEvents();
    shots.push_back({name, grab(card)});
  };
  cardShot("card", pairing(true, 2));
  cardShot("card-no-tailscale", pairing(false, 0));
  // The grab follows the click at once, well inside the two seconds for which the button reads
  // "Copied". The lookup goes by object name, so it must match the name the card gives its button.
  cardShot("card-copied-address", pairing(true, 1), [&] { card.findChild<QPushButton*>("copyAddress")->click(); });
  cardShot("card-key-shown", pairing(true, 3), [&] {
    card.findChild<QPushButton*>("showKey")->click();
    // No helper is there to answer the click, so the reply is delivered by hand. It carries the
    // number of the request the click left pending, which ties the answer to it.
    helper.deliver({control::type::key, helper.pendingKeyRequest().value_or(0),
                    {{"text", "q7Vn3kPz0a9XwYc2LmRtB8sEuHgJ6dKf1oNiQ4yZ5vU"}}});
  });
  {
    auto unreadable = pairing(true, 0);
    // A QR code at level M holds at most 2331 bytes, so 5000 can't be encoded and qrMatrix returns
    // none.
    unreadable.qrText.assign(5000, 'x');
    cardShot("card-qr-unavailable", unreadable);
  }
  {
    feed(helper, base(), pairing(true, 2));
    card.findChild<QPushButton*>("resetPairing")->click();
    QApplication::processEvents();
    // The click has to return with the dialog still open, so a dialog that runs its own event loop
    // would block before this point. It is a window of its own and is grabbed instead of the card.
    // Cancelling closes it without confirming the reset.
    if (auto* dialog = card.resetDialog()) {
      shots.push_back({"card-reset-confirmation", grab(*dialog)});
      dialog->findChild<QAbstractButton*>("cancelReset")->click();
    }
    card.close();
  }

  // The guides.
  const auto guideShot = [&](const char* name, ui::GuideWindow& guide, InterfaceState state, bool waitedLong) {
    guide.close();
    // Zero lets the long wait end as soon as events are processed. One hour, 3600000 ms, keeps it
    // from ending during a shot of the ordinary waiting state.
    guide.setWaitedLongDelay(waitedLong ? 0 : 3600000);
    feed(helper, state, pairing(true, 0));
    guide.present();
    if (waitedLong) {
      // Up to 20 rounds of at most 5 ms, so about 100 ms in all, ending early once the guide
      // reports the long wait.
      for (int i = 0; i < 20 && !guide.waitedLong(); ++i) QApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    shots.push_back({name, grab(guide)});
    guide.close();
  };
  for (auto desktop : {Desktop::simulatedMac, Desktop::x11}) {
    const QString suffix = desktop == Desktop::x11 ? "-desktop" : "";
    auto waiting = base(desktop);
    // Both permissions are taken away in one state, so it serves the waiting shots of both guides.
    // The allowed shots use base(), which grants both.
    waiting.snapshot.canMoveWindows = false;
    waiting.soundAllowed = false;
    guideShot(qPrintable("guide-accessibility-waiting" + suffix), app.accessibilityGuide(), waiting, false);
    guideShot(qPrintable("guide-accessibility-allowed" + suffix), app.accessibilityGuide(), base(desktop), false);
    guideShot(qPrintable("guide-sound-waiting" + suffix), app.soundGuide(), waiting, false);
    guideShot(qPrintable("guide-sound-waited-long" + suffix), app.soundGuide(), waiting, true);
    guideShot(qPrintable("guide-sound-allowed" + suffix), app.soundGuide(), base(desktop), false);
  }

  // Every shot, and the contact sheet.
  constexpr int columns = 4, gap = 24, caption = 22;
  int cellWidth = 0, rowHeight = 0;
  for (const auto& shot : shots) {
    if (!shot.image.save(out.filePath(shot.name + ".png"))) {
      std::fprintf(stderr, "ambrix-ui-shots: could not write %s\n", qPrintable(out.filePath(shot.name + ".png")));
      return 1;
    }
    // Widths are compared in logical units: an image 800 pixels wide at ratio 2 counts as 400, the
    // width at which drawImage paints it. The widest shot sets the width of all columns.
    cellWidth = std::max(cellWidth, static_cast<int>(shot.image.width() / shot.image.devicePixelRatio()));
  }
  std::vector<int> rowHeights;
  for (std::size_t i = 0; i < shots.size(); i += columns) {
    rowHeight = 0;
    // The last row may be short, so the end is capped at the number of shots. With 25 shots there
    // are seven rows, and the last holds one.
    for (std::size_t j = i; j < std::min(shots.size(), i + columns); ++j)
      rowHeight = std::max(rowHeight, static_cast<int>(shots[j].image.height() / shots[j].image.devicePixelRatio()));
    rowHeights.push_back(rowHeight + caption);
  }
  int sheetHeight = gap;
  for (int h : rowHeights) sheetHeight += h + gap;
  // Each column is followed by a gap, and one more gap stands at the left edge. With cells 300
  // wide that makes 4 * 324 + 24 = 1320.
  QImage sheet(columns * (cellWidth + gap) + gap, sheetHeight, QImage::Format_ARGB32);
  sheet.fill(QColor(0xd8, 0xd8, 0xdc));
  QPainter p(&sheet);
  int y = gap;
  for (std::size_t i = 0; i < shots.size(); ++i) {
    const int column = static_cast<int>(i % columns);
    // A new row moves down by the height of the row just finished. At shot 4 that is
    // rowHeights[0], at shot 8 rowHeights[1].
    if (i > 0 && column == 0) y += rowHeights[i / columns - 1] + gap;
    const int x = gap + column * (cellWidth + gap);
    p.drawText(QRect(x, y, cellWidth, caption), Qt::AlignLeft | Qt::AlignVCenter, shots[i].name);
    p.drawImage(QPoint(x, y + caption), shots[i].image);
  }
  // Painting has to be finished before the image is saved.
  p.end();
  const QString sheetPath = out.filePath("contact-sheet.png");
  if (!sheet.save(sheetPath)) return 1;
  std::printf("%zu shots and %s\n", shots.size(), qPrintable(sheetPath));
  return 0;
}
