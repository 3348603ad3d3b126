/*
 * Builds the full content of the two permission guides as plain data, chosen by desktop and by
 * whether the permission is there. The texts for waiting and for granted are both filled in every
 * time, and the allowed flag tells the window which to show. Only the buttons, and in the sound
 * guide the waiting line and the button note, depend on the progress made. Both guides finish
 * through addButtons, so they end with the same choice of buttons.
 */
#include "AmbrixHelper/interface/views/GuideView.hpp"

namespace ambrix::views {

using control::Desktop;

namespace {

// Reads guide.allowed, so that must be set before the call. Buttons are appended, which keeps
// those already in the list in front. Once allowed, Done is the only one added and answers Return.
// Before that, Later answers Escape and the settings button answers Return.
void addButtons(GuideContent& guide, const std::string& settingsTitle) {
  if (guide.allowed) {
    guide.buttons.push_back({"Done", GuideButtonRole::done, true, false});
  } else {
    guide.buttons.push_back({"Later", GuideButtonRole::later, false, true});
    guide.buttons.push_back({settingsTitle, GuideButtonRole::openSettings, true, false});
  }
}

}  // namespace

// The title, symbol and granted texts are shared. The intro, steps, waiting line, notes and
// settings button differ, because macOS has one permission to switch on while an X11 desktop needs
// the right session and a running accessibility bus.
GuideContent accessibilityGuide(bool allowed, Desktop desktop) {
  GuideContent g;
  g.windowTitle = "Allow Window Moving";
  g.symbol = "macwindow.on.rectangle";
  g.title = "Let Ambrix Helper move windows and use menus";
  g.allowed = allowed;
  g.grantedTitle = "Windows and menus are allowed";
  g.grantedText = "You can send windows to your devices now.";
  std::string settingsTitle;
  if (desktop == Desktop::simulatedMac) {
    g.intro =
        "To fit a Mac window to your iPhone or iPad, Ambrix Helper moves it to the display made for your device "
        "and puts it back when you disconnect. It also reads the menus of the app in front, so you can choose "
        "them on your device. macOS allows this only with Accessibility permission.";
    g.steps = {"Click Open System Settings. It opens Privacy & Security › Accessibility.",
               "Switch on Ambrix Helper. If it isn’t in the list, click the add button and choose it from "
               "Applications.",
               "Come back here. This window updates by itself."};
    g.waitingText = "Waiting for permission";
    g.notes = {{"arrow.up.and.down.and.arrow.left.and.right", "It only moves and resizes windows you send to a device."},
               {"eye.slash", "It doesn’t read what’s in your windows or what you type."},
               {"switch.2", "You can turn it off any time in System Settings."}};
    settingsTitle = "Open System Settings";
  } else {
    g.intro =
        "To fit a window to your iPhone or iPad, Ambrix Helper moves it to the display made for your device and "
        "puts it back when you disconnect. It also reads the menus of the app in front, so you can choose them "
        "on your device. This works in an X11 session with a window manager, with the desktop’s accessibility "
        "bus switched on.";
    // The session comes first because the later steps can't help under Wayland. Apps that were
    // already open when the bus started have to be opened again before their menus show.
    g.steps = {"Log in to an X11 session: on the login screen, choose a session “on Xorg”. Wayland doesn’t let "
               "one app move another app’s windows.",
               "Click Open Settings and switch on assistive technologies, which starts the accessibility bus. "
               "Apps opened before that show their menus after they are opened again.",
               "Come back here. This window updates by itself."};
    g.waitingText = "Waiting for the desktop";
    g.notes = {{"arrow.up.and.down.and.arrow.left.and.right", "It only moves and resizes windows you send to a device."},
               {"eye.slash", "It doesn’t read what’s in your windows or what you type."},
               {"switch.2", "You can turn assistive technologies off any time in your desktop’s settings."}};
    settingsTitle = "Open Settings";
  }
  addButtons(g, settingsTitle);
  return g;
}

// Here waitedLong matters only while the permission is missing. With allowed true, the result has
// the same buttons and an empty button note whether or not the wait was long.
GuideContent soundGuide(bool allowed, bool waitedLong, Desktop desktop) {
  GuideContent g;
  g.symbol = "speaker.wave.2";
  g.allowed = allowed;
  // Set before the desktop is looked at, because "Mac Sound" names the switch on the device, and
  // that keeps its name when the helper runs on another computer.
  g.grantedText = "Turn on Mac Sound on your device to listen.";
  std::string settingsTitle;
  if (desktop == Desktop::simulatedMac) {
    g.windowTitle = "Allow Mac Sound";
    g.title = "Let Ambrix Helper hear your Mac";
    g.intro =
        "To play your Mac’s sound on your iPhone or iPad, Ambrix Helper records what the Mac plays and sends it "
        "to your device. macOS allows this only with Screen Recording permission.";
    g.steps = {"Click Open System Settings. It opens Privacy & Security › Screen & System Audio Recording.",
               "Switch on Ambrix Helper in the top list. If it isn’t there, click the add button and choose it "
               "from Applications.",
               "Come back here. This window updates by itself, and your device starts playing."};
    // After a long wait the line suggests reopening the helper, which goes with the extra button
    // and the note added below. The three should change together.
    g.waitingText = waitedLong ? "Still waiting. If you switched it on, reopen Ambrix Helper." : "Waiting for permission";
    g.grantedTitle = "Mac sound is allowed";
    g.notes = {{"speaker.wave.2", "It sends sound only while a paired device has Mac Sound on, and only to that device."},
               {"eye.slash", "It doesn’t keep or send pictures of your screen; it only needs this permission for sound."},
               {"record.circle", "macOS shows a recording indicator in the menu bar while sound is sent."},
               {"switch.2", "You can turn it off any time in System Settings."}};
    // Filled in whatever the state, then cleared near the end unless the reopen button is offered.
    g.buttonNote = "macOS sometimes applies the permission only after the app opens again.";
    settingsTitle = "Open System Settings";
  } else {
    g.windowTitle = "Allow Computer Sound";
    g.title = "Let Ambrix Helper hear your computer";
    g.intro =
        "To play your computer’s sound on your iPhone or iPad, Ambrix Helper records what the computer plays and "
        "sends it to your device. It needs your sound server: PulseAudio, or PipeWire with its PulseAudio "
        "service.";
    g.steps = {"Click Open Settings and check that your sound settings show an output device.",
               "If they don’t, start the sound server for your user, for example with “systemctl --user start "
               "pipewire-pulse” or “pulseaudio --start”.",
               "Come back here. This window updates by itself, and your device starts playing."};
    // Same rule as on the Mac, but the hint depends on the sound server running and not on a
    // permission.
    g.waitingText = waitedLong ? "Still waiting. If the sound server runs now, reopen Ambrix Helper."
                               : "Waiting for the sound server";
    g.grantedTitle = "Computer sound is allowed";
    g.notes = {{"speaker.wave.2", "It sends sound only while a paired device has Mac Sound on, and only to that device."},
               {"eye.slash", "It records only sound, never pictures of your screen."},
               {"record.circle", "Your sound settings list Ambrix Helper as recording while sound is sent."},
               {"switch.2", "Turn off Mac Sound on your device to stop it at any time."}};
    g.buttonNote = "A sound server started after Ambrix Helper is sometimes found only after the app opens again.";
    settingsTitle = "Open Settings";
  }
  // Added before addButtons so that it stands first: after a long wait the order is Reopen Ambrix
  // Helper, Later, then the settings button. It answers neither Return nor Escape, so restarting
  // the helper takes a deliberate click.
  if (!allowed && waitedLong) g.buttons.push_back({"Reopen Ambrix Helper", GuideButtonRole::relaunch, false, false});
  else g.buttonNote.clear();
  addButtons(g, settingsTitle);
  return g;
}

// The number is used as it comes, so a caller going through the steps adds one to the index: index
// 1 is read as "Step 2".
std::string stepAccessibilityText(int number, const std::string& text) {
  return "Step " + std::to_string(number) + ": " + text;
}

}  // namespace ambrix::views
