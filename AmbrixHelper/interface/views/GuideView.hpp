#pragma once
// The two permission guides' contents, without any toolkit. On the simulated Mac they read as
// the Mac's own guides; on an X11 desktop they say what the helper needs there: an X11 session
// with an EWMH window manager and the accessibility bus on (windows and menus), and a reachable
// PulseAudio or PipeWire-Pulse server (sound).

#include <string>
#include <vector>

#include "AmbrixHelper/interface/control/ControlMessage.hpp"

namespace ambrix::views {

// The sound guide waits this long before it suggests reopening the helper.
inline constexpr int waitedLongMilliseconds = 20000;

struct GuideNote {
  std::string symbol;
  std::string text;
};

enum class GuideButtonRole { done, later, openSettings, relaunch };

struct GuideButton {
  std::string title;
  GuideButtonRole role;
  bool isDefault = false;  // Return
  bool isCancel = false;   // Escape
};

struct GuideContent {
  std::string windowTitle;
  std::string symbol;
  std::string title;
  std::string intro;
  bool allowed = false;
  // Without permission: the numbered steps and the waiting line.
  std::vector<std::string> steps;
  std::string waitingText;
  // With it: the granted title and text under "checkmark.circle.fill".
  std::string grantedTitle;
  std::string grantedText;
  std::vector<GuideNote> notes;
  // The note above the buttons (only with "Reopen Ambrix Helper").
  std::string buttonNote;
  std::vector<GuideButton> buttons;
};

GuideContent accessibilityGuide(bool allowed, control::Desktop desktop);
GuideContent soundGuide(bool allowed, bool waitedLong, control::Desktop desktop);

// What assistive technologies read for a step row: "Step 2: text".
std::string stepAccessibilityText(int number, const std::string& text);

}  // namespace ambrix::views
