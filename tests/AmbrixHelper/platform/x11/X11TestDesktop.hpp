#pragma once
// What the X11 adapter tests share: the desktop scripts/desktop-session starts (the tests skip
// when DISPLAY is unset), the adapters' session, and a connection of the test's own through
// which it checks what the adapters did.

#include <gtest/gtest.h>

#include "AmbrixHelper/platform/x11/X11Session.hpp"

// Xlib's macros come after the test framework's headers, which they would break.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace ambrix::x11::testing {

class X11Test : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* name = std::getenv("DISPLAY");
    if (!name || !*name) GTEST_SKIP() << "DISPLAY is unset; start scripts/desktop-session first";
    std::string why;
    session = X11Session::open(name, why);
    ASSERT_TRUE(session) << why;
    raw = XOpenDisplay(name);
    ASSERT_NE(raw, nullptr);
  }
  void TearDown() override {
    if (raw) XCloseDisplay(raw);
    session.reset();
  }

  Window root() const { return DefaultRootWindow(raw); }

  Atom atom(const char* name) { return XInternAtom(raw, name, False); }

  // The first managed window with this title, or 0.
  Window windowTitled(const std::string& title) {
    for (unsigned long w : cardinals(raw, root(), atom("_NET_CLIENT_LIST")))
      if (textProperty(raw, w, atom("_NET_WM_NAME")).value_or("") == title) return w;
    return 0;
  }

  pid_t pidOf(Window window) {
    auto pid = cardinals(raw, window, atom("_NET_WM_PID"));
    return pid.empty() ? 0 : static_cast<pid_t>(pid.front());
  }

  // The frame's top-left corner and size in root pixels, as the window manager placed it.
  struct Frame {
    int x = 0, y = 0, width = 0, height = 0;
  };
  Frame frameOf(Window window) {
    Window child = 0, rootReturn = 0;
    int x = 0, y = 0, gx = 0, gy = 0;
    unsigned w = 0, h = 0, border = 0, depth = 0;
    XGetGeometry(raw, window, &rootReturn, &gx, &gy, &w, &h, &border, &depth);
    XTranslateCoordinates(raw, window, root(), 0, 0, &x, &y, &child);
    auto extents = cardinals(raw, window, atom("_NET_FRAME_EXTENTS"));
    if (extents.size() != 4) extents = {0, 0, 0, 0};
    return {x - int(extents[0]), y - int(extents[2]), int(w + extents[0] + extents[1]), int(h + extents[2] + extents[3])};
  }

  // The root's child that holds `window` (the window manager's frame, or the window itself).
  Window topLevelOf(Window window) {
    for (;;) {
      Window rootReturn = 0, parent = 0, *children = nullptr;
      unsigned count = 0;
      if (!XQueryTree(raw, window, &rootReturn, &parent, &children, &count)) return 0;
      if (children) XFree(children);
      if (parent == rootReturn) return window;
      window = parent;
    }
  }

  // Waits up to `seconds` for `condition`.
  static bool eventually(const std::function<bool()>& condition, double seconds = 2) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
      if (condition()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return condition();
  }

  static int run(const std::string& command) { return std::system(command.c_str()); }

  std::shared_ptr<X11Session> session;
  Display* raw = nullptr;
};

}  // namespace ambrix::x11::testing
