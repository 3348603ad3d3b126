#pragma once
// Apps' menu bars through AT-SPI, as the menu half of the Accessibility interface: the
// application element of a pid answers "AXMenuBar", and the elements below it answer the
// menu attributes ("AXTitle", "AXEnabled", "AXMenuItemMarkChar", "AXMenuItemCmdChar",
// "AXMenuItemCmdModifiers", "AXMenuItemCmdGlyph", "AXMenuItemCmdVirtualKey", "AXChildren")
// and "AXPress". Anything else (windows, positions) is the window adapter's: it answers
// attributeUnsupported here. A window adapter delegates to this object the app element's
// "AXMenuBar" and every call on an element for which isMenuElement() holds.
//
// The menu bar of a pid is in its AT-SPI application: the frame that is active, else the
// first frame with a menu bar, and that frame's menu-bar element. Every app's bar is presented
// as item → menu → items, whether the toolkit lists a menu's items under the menu itself
// (GTK 3) or under a popup menu below the item (Qt). First comes a small menu of the app's own,
// named after the app, with "Hide <name>" and "Quit <name>", which act through the callbacks
// given here (X11 apps have no such menu, and the device reads the first menu as it).
//
// Marks: a checked item has "✓". Shortcuts come from the items' key bindings (see
// AtspiShortcuts.hpp). Pressing runs the element's first action, only when it is enabled and
// has one.
//
// Everything goes over the accessibility bus directly (GDBus), from one thread of this
// object's own; callers wait for it. Each app answers one call at a time, so the cost of a read
// is the number of calls: when a menu's items are listed, what every item shows (title, states,
// submenu, key binding) is asked for all of them at once, and the answers make a snapshot of
// the app that the following reads of those items answer from. Reading an app's "AXMenuBar"
// starts a new read: what the snapshot holds becomes earlier knowledge, asked for again as it is
// needed. (The apps' own org.a11y.atspi.Cache does not serve this: GTK 3 does not answer
// GetItems and Qt answers an empty list.)
//
// Each call has the messaging timeout of the element at hand. Once a call of a read times out,
// that app is asked nothing more in the read, and what earlier reads learned of it answers
// instead; so an app that stops answering (stopped, hung) costs one timeout per read, and a
// read of an app read before ends with the tree as it was last seen (which the menu logic, out
// of time by then, shows partial). Pressing always asks the app; it starts a new read too.
// Trust is accessibility being on (org.a11y.Status IsEnabled); the prompt turns it on.

#include <sys/types.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "AmbrixHelper/platform/Accessibility.hpp"

namespace ambrix {

struct AtspiMenuOptions {
  // What the app menu's items do to the app of a pid; each answers whether it worked. An item
  // without its callback is shown disabled.
  std::function<bool(pid_t)> hideApp;
  std::function<bool(pid_t)> quitApp;
  // The name the app menu carries; when this is unset or gives none, the AT-SPI application's
  // name, else the process's name.
  std::function<std::optional<std::string>(pid_t)> appName;
  // The messaging timeout of elements whose timeout is 0 (the system's default), in seconds.
  float defaultTimeout = 1.0f;
};

class AtspiMenus final : public Accessibility {
 public:
  explicit AtspiMenus(AtspiMenuOptions options = {});
  ~AtspiMenus() override;
  AtspiMenus(const AtspiMenus&) = delete;
  AtspiMenus& operator=(const AtspiMenus&) = delete;

  // Whether an element was made here (and so its calls belong here).
  static bool isMenuElement(const AXUIElement& element);

  bool isProcessTrusted() override;
  bool isProcessTrustedWithOptions(bool prompt) override;
  AXUIElement createApplication(pid_t pid) override;
  AXError setMessagingTimeout(const AXUIElement& element, float seconds) override;
  AXAttributeResult copyAttributeValue(const AXUIElement& element, std::string_view attribute) override;
  AXMultipleResult copyMultipleAttributeValues(const AXUIElement& element,
                                               const std::vector<std::string>& attributes) override;
  AXError setAttributeValue(const AXUIElement& element, std::string_view attribute, const AXValue& value) override;
  AXSettableResult isAttributeSettable(const AXUIElement& element, std::string_view attribute) override;
  AXError performAction(const AXUIElement& element, std::string_view action) override;
  AXWindowNumberResult getWindow(const AXUIElement& element) override;

  struct Core;

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace ambrix
