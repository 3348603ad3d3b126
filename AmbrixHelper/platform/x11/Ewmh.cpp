/*
 * Reads window manager properties from the root and client windows, and sends the window manager
 * requests as client messages to the root. The readers turn a missing property into an empty list,
 * zero, nullopt or default hints, so callers need no separate existence check. pidOf goes through
 * the session's memory of pids before asking the server, and the two client list functions hand
 * each fresh list to that memory. The three request functions build on clientMessage and flush
 * without waiting, so a return doesn't mean that the window manager has acted.
 */
#include "AmbrixHelper/platform/x11/Ewmh.hpp"

#include <X11/Xlib.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/XRes.h>

#include <algorithm>

namespace ambrix::x11::ewmh {

namespace {

constexpr long sourcePager = 2;

// The message goes to the root with the substructure masks because that is where a window manager
// listens; `window` only names the subject. Format 32 offers five longs, so `data` may hold at
// most five, and slots not given stay zero from the initialisation.
void clientMessage(X11Session& session, Display* display, Window window, const char* type,
                   std::initializer_list<long> data) {
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = session.atom(display, type);
  event.xclient.format = 32;
  int i = 0;
  for (long value : data) event.xclient.data.l[i++] = value;
  XSendEvent(display, session.root(), False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
}

}  // namespace

// Clamps to the minimum and maximum first, then rounds down to a whole number of increments
// counted from the base size, or from the minimum without one. With base 10, increment 8 and
// minimum 53, a wanted 205 gives 10 + 24 * 8 = 202, while a wanted 53 rounds to 50 and is lifted
// one step to 58.
std::pair<int, int> SizeHints::constrain(int width, int height) const {
  auto one = [](int wanted, int minimum, int maximum, int base, int increment) {
    int value = std::max(wanted, std::max(minimum, 1));
    if (maximum > 0) value = std::min(value, maximum);
    if (increment > 1) {
      const int from = base > 0 ? base : minimum;
      value = from + (value - from) / increment * increment;
      if (value < minimum) value += increment;
    }
    return value;
  };
  return {one(width, minWidth, maxWidth, baseWidth, widthIncrement),
          one(height, minHeight, maxHeight, baseHeight, heightIncrement)};
}

bool hasWindowManager(X11Session& session, Display* display) {
  const std::vector<unsigned long> check = cardinals(display, session.root(), session.atom(display, "_NET_SUPPORTING_WM_CHECK"));
  return !check.empty() && check.front() != 0;
}

std::vector<Window> clientsTopFirst(X11Session& session, Display* display) {
  std::vector<unsigned long> list = cardinals(display, session.root(), session.atom(display, "_NET_CLIENT_LIST_STACKING"));
  if (list.empty()) list = cardinals(display, session.root(), session.atom(display, "_NET_CLIENT_LIST"));
  // Both properties list the oldest or lowest window first, so reading backwards puts the top one
  // first. With the fallback list this is the reverse of mapping order, an approximation of the
  // stack.
  std::vector<Window> clients(list.rbegin(), list.rend());
  session.keepPidsOf(clients);
  return clients;
}

std::vector<Window> clientsInMapOrder(X11Session& session, Display* display) {
  const std::vector<unsigned long> list = cardinals(display, session.root(), session.atom(display, "_NET_CLIENT_LIST"));
  std::vector<Window> clients(list.begin(), list.end());
  session.keepPidsOf(clients);
  return clients;
}

pid_t pidOf(X11Session& session, Display* display, Window window) {
  if (auto known = session.knownPid(window)) return *known;
  const pid_t pid = readPid(session, display, window);
  // An unknown pid isn't remembered, so the next call asks the server again.
  if (pid > 0) session.rememberPid(window, pid);
  return pid;
}

pid_t readPid(X11Session& session, Display* display, Window window) {
  const std::vector<unsigned long> pid = cardinals(display, window, session.atom(display, "_NET_WM_PID"));
  if (!pid.empty() && pid.front() > 0) return static_cast<pid_t>(pid.front());
  // Without _NET_WM_PID the server knows the client's process, if it runs here.
  XResClientIdSpec wanted{window, XRES_CLIENT_ID_PID_MASK};
  long count = 0;
  XResClientIdValue* values = nullptr;
  pid_t found = 0;
  if (XResQueryClientIds(display, 1, &wanted, &count, &values) == Success) {
    for (long i = 0; i < count; ++i) {
      const pid_t p = XResGetClientPid(&values[i]);
      if (p > 0) found = p;
    }
    // The values were allocated by the library, so they are released here once the pids have been
    // copied out.
    XResClientIdsDestroy(count, values);
  }
  return found;
}

std::optional<std::string> title(X11Session& session, Display* display, Window window) {
  // The UTF-8 EWMH name is preferred; the older WM_NAME serves clients that set nothing else.
  if (auto name = textProperty(display, window, session.atom(display, "_NET_WM_NAME"))) return name;
  return textProperty(display, window, XA_WM_NAME);
}

std::vector<Atom> atoms(X11Session& session, Display* display, Window window, const char* property) {
  const std::vector<unsigned long> values = cardinals(display, window, session.atom(display, property));
  return std::vector<Atom>(values.begin(), values.end());
}

bool hasState(X11Session& session, Display* display, Window window, const char* state) {
  const std::vector<Atom> states = atoms(session, display, window, "_NET_WM_STATE");
  return std::find(states.begin(), states.end(), session.atom(display, state)) != states.end();
}

Window activeWindow(X11Session& session, Display* display) {
  const std::vector<unsigned long> active = cardinals(display, session.root(), session.atom(display, "_NET_ACTIVE_WINDOW"));
  return active.empty() ? 0 : static_cast<Window>(active.front());
}

std::optional<Geometry> geometry(X11Session& session, Display* display, Window window) {
  // Both calls answer a window that is gone with a failed status: no trap (and its two extra
  // round trips) needed.
  Window rootReturn = 0, child = 0;
  int x = 0, y = 0;
  unsigned width = 0, height = 0, border = 0, depth = 0;
  if (!XGetGeometry(display, window, &rootReturn, &x, &y, &width, &height, &border, &depth)) return std::nullopt;
  // XGetGeometry is relative to the frame; the root position comes from a translation.
  int rootX = 0, rootY = 0;
  if (!XTranslateCoordinates(display, window, session.root(), 0, 0, &rootX, &rootY, &child)) return std::nullopt;
  Geometry g;
  const std::vector<unsigned long> extents = cardinals(display, window, session.atom(display, "_NET_FRAME_EXTENTS"));
  // The property holds left, right, top and bottom in that order. Without all four the edges stay
  // zero and the frame equals the client area.
  if (extents.size() == 4) {
    g.left = static_cast<int>(extents[0]);
    g.right = static_cast<int>(extents[1]);
    g.top = static_cast<int>(extents[2]);
    g.bottom = static_cast<int>(extents[3]);
  }
  // Goes outwards from the client to the frame. A client of 800x600 at 100, 130 with edges 1, 1,
  // 30, 1 gives a frame of 802x631 at 99, 100.
  g.x = rootX - g.left;
  g.y = rootY - g.top;
  g.width = static_cast<int>(width) + g.left + g.right;
  g.height = static_cast<int>(height) + g.top + g.bottom;
  return g;
}

SizeHints sizeHints(Display* display, Window window) {
  SizeHints hints;
  XSizeHints raw{};
  long supplied = 0;
  // Fields whose flag is not set hold no meaning, so each group is copied only under its flag and
  // otherwise keeps the default from SizeHints.
  if (!XGetWMNormalHints(display, window, &raw, &supplied)) return hints;
  if (raw.flags & PMinSize) {
    hints.minWidth = raw.min_width;
    hints.minHeight = raw.min_height;
  }
  if (raw.flags & PMaxSize) {
    hints.maxWidth = raw.max_width;
    hints.maxHeight = raw.max_height;
  }
  if (raw.flags & PBaseSize) {
    hints.baseWidth = raw.base_width;
    hints.baseHeight = raw.base_height;
  }
  if (raw.flags & PResizeInc) {
    // An increment below 1 becomes 1, which constrain treats as no stepping.
    hints.widthIncrement = std::max(1, raw.width_inc);
    hints.heightIncrement = std::max(1, raw.height_inc);
  }
  return hints;
}

std::pair<std::string, std::string> windowClass(Display* display, Window window) {
  XClassHint hint{};
  std::pair<std::string, std::string> result;
  if (XGetClassHint(display, window, &hint)) {
    if (hint.res_name) result.first = hint.res_name;
    if (hint.res_class) result.second = hint.res_class;
    // Xlib allocates the two strings separately; they are freed after being copied.
    if (hint.res_name) XFree(hint.res_name);
    if (hint.res_class) XFree(hint.res_class);
  }
  return result;
}

// The message carries the source, a time and the window active now, which the window manager may
// weigh when deciding whether to move the focus.
void activate(X11Session& session, Display* display, Window window) {
  clientMessage(session, display, window, "_NET_ACTIVE_WINDOW",
                {sourcePager, CurrentTime, static_cast<long>(activeWindow(session, display))});
  // No reply is awaited, so without the flush the request could stay in Xlib's output buffer.
  XFlush(display);
}

void close(X11Session& session, Display* display, Window window) {
  clientMessage(session, display, window, "_NET_CLOSE_WINDOW", {CurrentTime, sourcePager});
  XFlush(display);
}

void moveResize(X11Session& session, Display* display, Window window, std::optional<std::pair<int, int>> origin,
                std::optional<std::pair<int, int>> clientSize) {
  constexpr long northWest = 1;
  // The low byte is the gravity, bits 8 to 11 say which of x, y, width and height count, and the
  // source starts at bit 12. Neither part given makes 1 + 8192 = 8193; an origin adds 768, giving
  // 8961. Values whose bit is clear are sent as 0 and ignored.
  long flags = northWest | (sourcePager << 12);
  if (origin) flags |= (1L << 8) | (1L << 9);
  if (clientSize) flags |= (1L << 10) | (1L << 11);
  clientMessage(session, display, window, "_NET_MOVERESIZE_WINDOW",
                {flags, origin ? origin->first : 0, origin ? origin->second : 0, clientSize ? clientSize->first : 0,
                 clientSize ? clientSize->second : 0});
  XFlush(display);
}

}  // namespace ambrix::x11::ewmh
