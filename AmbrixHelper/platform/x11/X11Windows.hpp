#pragma once
// Other apps' windows on X11, through the window manager's EWMH properties and requests, shaped
// as the Accessibility interface: an app element per process, a window element per managed
// client window (its number is the client's XID). Positions and sizes are the frame's (client
// plus _NET_FRAME_EXTENTS) in global coordinates. Setting one asks the window manager
// (_NET_MOVERESIZE_WINDOW) and waits until the new geometry is there, or until the element's
// messaging timeout, since the window manager answers asynchronously.
//
// Menus are not read here. With a menu source given (the desktop's accessibility bus), the app
// element's "AXMenuBar" is that source's, and every call on an element the source owns goes to
// it; without one apps report no menu bar. "AXEnhancedUserInterface" is not an X11 notion and is
// unsupported. Without an EWMH window manager nothing is settable. The process is trusted
// whenever the display is open (windows need nothing more); asking with the prompt also asks
// the menu source to turn itself on.

#include "AmbrixHelper/platform/Accessibility.hpp"
#include "AmbrixHelper/platform/x11/X11Session.hpp"

#include <chrono>
#include <functional>
#include <memory>

namespace ambrix::x11 {

class X11Windows final : public Accessibility {
 public:
  // The messaging timeout of an element that was given none.
  static constexpr float defaultTimeout = 1.0f;

  // Where apps' menus come from: an Accessibility of its own, and which elements are its.
  struct MenuSource {
    std::shared_ptr<Accessibility> menus;
    std::function<bool(const AXUIElement&)> owns;
  };

  explicit X11Windows(std::shared_ptr<X11Session> session);

  // Serves menus from `source`. Called before the adapter is used from other threads.
  void useMenus(MenuSource source);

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

 private:
  // The menu source when it owns the element, else none.
  Accessibility* menusFor(const AXUIElement& element) const;

  std::shared_ptr<X11Session> session_;
  MenuSource menus_;
};

}  // namespace ambrix::x11
