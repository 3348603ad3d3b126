#pragma once
// What the window manager publishes about the windows it manages (EWMH and ICCCM properties),
// and the requests that ask it to change them. Every function takes the session's request
// connection, locked by the caller.

#include "AmbrixHelper/platform/x11/X11Session.hpp"

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace ambrix::x11::ewmh {

// A window's place in root pixels: the client area and the frame around it.
struct Geometry {
  int x = 0, y = 0;  // the frame's top-left corner
  int width = 0, height = 0;  // the frame's size
  int left = 0, right = 0, top = 0, bottom = 0;  // the frame's edges around the client
  int clientWidth() const { return width - left - right; }
  int clientHeight() const { return height - top - bottom; }
  friend bool operator==(const Geometry&, const Geometry&) = default;
};

// The sizes the client accepts (WM_NORMAL_HINTS).
struct SizeHints {
  int minWidth = 0, minHeight = 0;
  int maxWidth = 0, maxHeight = 0;  // 0: no limit
  int baseWidth = 0, baseHeight = 0;
  int widthIncrement = 1, heightIncrement = 1;
  bool fixed() const { return maxWidth > 0 && minWidth == maxWidth && minHeight == maxHeight; }
  // The client size the window manager gives for a wanted one.
  std::pair<int, int> constrain(int width, int height) const;
};

bool hasWindowManager(X11Session& session, Display* display);
// The managed windows, top of the stack first.
std::vector<Window> clientsTopFirst(X11Session& session, Display* display);
// The managed windows in the order they were mapped.
std::vector<Window> clientsInMapOrder(X11Session& session, Display* display);
// The process that owns a window (_NET_WM_PID, else the X-Resource extension's answer),
// remembered for as long as the window stays managed.
pid_t pidOf(X11Session& session, Display* display, Window window);
pid_t readPid(X11Session& session, Display* display, Window window);
std::optional<std::string> title(X11Session& session, Display* display, Window window);
std::vector<Atom> atoms(X11Session& session, Display* display, Window window, const char* property);
bool hasState(X11Session& session, Display* display, Window window, const char* state);
Window activeWindow(X11Session& session, Display* display);
std::optional<Geometry> geometry(X11Session& session, Display* display, Window window);
SizeHints sizeHints(Display* display, Window window);
// WM_CLASS: instance and class.
std::pair<std::string, std::string> windowClass(Display* display, Window window);

// Requests to the window manager (source: a pager, so they are honoured as asked).
void activate(X11Session& session, Display* display, Window window);
void close(X11Session& session, Display* display, Window window);
void moveResize(X11Session& session, Display* display, Window window, std::optional<std::pair<int, int>> origin,
                std::optional<std::pair<int, int>> clientSize);

}  // namespace ambrix::x11::ewmh
