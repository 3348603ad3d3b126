/*
 * Answers accessibility calls about apps and their windows by translating them into window manager
 * properties and requests. An element holds just a process id or a window id and a timeout, so
 * each answer is read afresh from the X server. Calls on elements that the menu source owns are
 * passed on to it before anything else is tried. Reads rely on a vanished window failing by
 * itself, whereas writes first check that the window manager still lists the window. Moves and
 * resizes then wait, with the connection unlocked, for the window manager to act, so that a
 * following read sees the result.
 */
#include "AmbrixHelper/platform/x11/X11Windows.hpp"

#include "AmbrixHelper/platform/x11/Ewmh.hpp"

#include <X11/Xlib.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <thread>

namespace ambrix::x11 {

namespace {

using Clock = std::chrono::steady_clock;

// Shared by copies of one reference, like the framework's element objects.
class Element : public AXElementObject {
 public:
  explicit Element(pid_t pid, float timeout) : pid(pid), timeout(timeout) {}
  const pid_t pid;
  // Atomic because one thread may set it while another, holding a copy of the same reference,
  // starts a wait with it.
  std::atomic<float> timeout;
};

class AppElement final : public Element {
 public:
  using Element::Element;
  // Elements are made anew for each answer, so sameness goes by process id and not by object. An
  // element of another kind fails the cast and is never the same.
  bool sameElement(const AXElementObject& other) const override {
    auto* app = dynamic_cast<const AppElement*>(&other);
    return app && app->pid == pid;
  }
};

class WindowElement final : public Element {
 public:
  WindowElement(pid_t pid, Window window, float timeout) : Element(pid, timeout), window(window) {}
  const Window window;
  // The window id alone decides; the process id is not compared.
  bool sameElement(const AXElementObject& other) const override {
    auto* w = dynamic_cast<const WindowElement*>(&other);
    return w && w->window == window;
  }
};

// Signal 0 delivers nothing and only checks that the process exists. EPERM means it exists but
// belongs to another user. Zero and negative ids are excluded because kill would take them for
// process groups.
bool processRuns(pid_t pid) { return pid > 0 && (kill(pid, 0) == 0 || errno == EPERM); }

std::string subroleOf(X11Session& session, Display* display, Window window) {
  const std::vector<Atom> types = ewmh::atoms(session, display, window, "_NET_WM_WINDOW_TYPE");
  Window transientFor = 0;
  // The hint is set on a window that belongs to another one, which is how a dialog without a
  // window type is told from a standard window.
  const bool transient = XGetTransientForHint(display, window, &transientFor) && transientFor;
  if (types.empty()) return transient ? "AXDialog" : std::string(AXSubroleValue::standardWindow);
  // The list runs from the client's most preferred type to its least, and the first one known here
  // decides: an unknown type followed by DIALOG gives "AXDialog". If none is known the result is
  // "AXUnknown".
  for (Atom type : types) {
    if (type == session.atom(display, "_NET_WM_WINDOW_TYPE_NORMAL")) return std::string(AXSubroleValue::standardWindow);
    if (type == session.atom(display, "_NET_WM_WINDOW_TYPE_DIALOG")) return "AXDialog";
    if (type == session.atom(display, "_NET_WM_WINDOW_TYPE_UTILITY")) return "AXFloatingWindow";
  }
  return "AXUnknown";
}

bool allows(X11Session& session, Display* display, Window window, const char* action) {
  // Moves, resizes and minimizing are carried out by the window manager, so without one nothing is
  // allowed.
  if (!ewmh::hasWindowManager(session, display)) return false;
  const std::vector<Atom> allowed = ewmh::atoms(session, display, window, "_NET_WM_ALLOWED_ACTIONS");
  // A window manager that does not say what it allows is taken to allow it.
  if (allowed.empty()) return true;
  return std::find(allowed.begin(), allowed.end(), session.atom(display, action)) != allowed.end();
}

// Keeps the top-first order of the client list; focusedOf and the frontmost setter take the first
// match as the topmost window.
std::vector<Window> windowsOf(X11Session& session, Display* display, pid_t pid) {
  std::vector<Window> result;
  for (Window w : ewmh::clientsTopFirst(session, display))
    if (ewmh::pidOf(session, display, w) == pid) result.push_back(w);
  return result;
}

// The app's focused window: the active one if it is the app's, else its topmost shown window.
Window focusedOf(X11Session& session, Display* display, pid_t pid) {
  const Window active = ewmh::activeWindow(session, display);
  const std::vector<Window> windows = windowsOf(session, display, pid);
  if (active && std::find(windows.begin(), windows.end(), active) != windows.end()) return active;
  for (Window w : windows)
    if (!ewmh::hasState(session, display, w, "_NET_WM_STATE_HIDDEN")) return w;
  // Zero stands for no window: the app has none, or all of its windows are hidden.
  return 0;
}

// Tells a window that is still managed from one that has closed, so that a request is not sent for
// a stale id.
bool isClient(X11Session& session, Display* display, Window window) {
  const std::vector<Window> clients = ewmh::clientsInMapOrder(session, display);
  return std::find(clients.begin(), clients.end(), window) != clients.end();
}

}  // namespace

X11Windows::X11Windows(std::shared_ptr<X11Session> session) : session_(std::move(session)) {}

// The source is read without a lock, so it must be set before other threads use this object.
void X11Windows::useMenus(MenuSource source) { menus_ = std::move(source); }

// Null unless a source is set, its ownership test is set and that test claims the element; the
// methods below then handle the element themselves. The pointer stays owned by the source.
Accessibility* X11Windows::menusFor(const AXUIElement& element) const {
  return menus_.menus && menus_.owns && menus_.owns(element) ? menus_.menus.get() : nullptr;
}

bool X11Windows::isProcessTrusted() { return true; }

bool X11Windows::isProcessTrustedWithOptions(bool prompt) {
  // Windows need no permission; menus need the accessibility bus on, which the prompt turns on.
  if (prompt && menus_.menus) menus_.menus->isProcessTrustedWithOptions(true);
  return true;
}

// The process is not looked up here; one that does not run is reported by the later calls on the
// element.
AXUIElement X11Windows::createApplication(pid_t pid) {
  return AXUIElement(std::make_shared<AppElement>(pid, defaultTimeout));
}

AXError X11Windows::setMessagingTimeout(const AXUIElement& element, float seconds) {
  if (Accessibility* menus = menusFor(element)) return menus->setMessagingTimeout(element, seconds);
  auto* e = element.as<Element>();
  if (!e) return AXError::illegalArgument;
  // Written as a negation so that NaN is refused along with negative numbers.
  if (!(seconds >= 0)) return AXError::illegalArgument;
  // Zero restores the default. Every copy of the reference sees the change, as they share one
  // element, but window elements handed out earlier keep the timeout they were made with.
  e->timeout = seconds == 0 ? defaultTimeout : seconds;
  return AXError::success;
}

AXAttributeResult X11Windows::copyAttributeValue(const AXUIElement& element, std::string_view attribute) {
  if (Accessibility* menus = menusFor(element)) return menus->copyAttributeValue(element, attribute);
  if (auto* app = element.as<AppElement>()) {
    // An app that has ended reports cannotComplete for every attribute, which also ends a multiple
    // read at once.
    if (!processRuns(app->pid)) return {AXError::cannotComplete, std::nullopt};
    LockedDisplay display = session_->requests();
    X11Session& s = *session_;
    if (attribute == AXAttribute::role) return {AXError::success, AXValue(std::string("AXApplication"))};
    // Both names give the app's windows, topmost first; an app without windows gives an empty
    // list, not an error. Each window element starts with the timeout the app element has at this
    // moment.
    if (attribute == AXAttribute::windows || attribute == AXAttribute::children) {
      std::vector<AXUIElement> windows;
      for (Window w : windowsOf(s, display, app->pid))
        windows.emplace_back(std::make_shared<WindowElement>(app->pid, w, app->timeout.load()));
      return {AXError::success, AXValue(std::move(windows))};
    }
    if (attribute == AXAttribute::focusedWindow) {
      const Window w = focusedOf(s, display, app->pid);
      if (!w) return {AXError::noValue, std::nullopt};
      return {AXError::success, AXValue(AXUIElement(std::make_shared<WindowElement>(app->pid, w, app->timeout.load())))};
    }
    if (attribute == AXAttribute::frontmost) {
      const Window active = ewmh::activeWindow(s, display);
      // With no active window the owner is not asked for and the answer is false.
      return {AXError::success, AXValue(active != 0 && ewmh::pidOf(s, display, active) == app->pid)};
    }
    // Menus come from the menu source, whose own app element has the bar; it is given this
    // element's timeout, since the app is asked through it.
    if (attribute == AXAttribute::menuBar) {
      // The request connection stays locked through this branch, so a menu source must not lock it
      // again on this thread.
      if (!menus_.menus) return {AXError::noValue, std::nullopt};
      const AXUIElement menuApp = menus_.menus->createApplication(app->pid);
      menus_.menus->setMessagingTimeout(menuApp, app->timeout.load());
      return menus_.menus->copyAttributeValue(menuApp, attribute);
    }
    return {AXError::attributeUnsupported, std::nullopt};
  }
  // A null reference and an element of a foreign kind both end here as an illegal argument.
  auto* window = element.as<WindowElement>();
  if (!window) return {AXError::illegalArgument, std::nullopt};
  LockedDisplay display = session_->requests();
  X11Session& s = *session_;
  // Reads need no look at the client list: a window that is gone fails its geometry and has no
  // properties left.
  if (attribute == AXAttribute::role) return {AXError::success, AXValue(std::string("AXWindow"))};
  if (attribute == AXAttribute::subrole) return {AXError::success, AXValue(subroleOf(s, display, window->window))};
  if (attribute == AXAttribute::title) {
    auto title = ewmh::title(s, display, window->window);
    if (!title) return {AXError::noValue, std::nullopt};
    return {AXError::success, AXValue(std::move(*title))};
  }
  // Minimized is read from the hidden state, the same one that makes focusedOf pass over a window.
  if (attribute == AXAttribute::minimized)
    return {AXError::success, AXValue(ewmh::hasState(s, display, window->window, "_NET_WM_STATE_HIDDEN"))};
  if (attribute == AXAttribute::position || attribute == AXAttribute::size) {
    auto g = ewmh::geometry(s, display, window->window);
    // A window that has gone is recognised here, and only for position and size; its role is
    // answered without asking the server.
    if (!g) return {AXError::invalidUIElement, std::nullopt};
    // The overload that takes the held connection is needed, as the other one may lock the
    // requests again and block. With origin 1920 and scale 2, a frame at pixel 2120 is reported at
    // (2120 - 1920) / 2 = 100 points.
    const DesktopGeometry desk = s.geometry(display);
    if (attribute == AXAttribute::position)
      return {AXError::success, AXValue(Point{desk.toPointsX(g->x), desk.toPointsY(g->y)})};
    return {AXError::success, AXValue(Size{desk.toPoints(g->width), desk.toPoints(g->height)})};
  }
  if (attribute == "AXMain" || attribute == "AXFocused")
    return {AXError::success, AXValue(ewmh::activeWindow(s, display) == window->window)};
  return {AXError::attributeUnsupported, std::nullopt};
}

// Returns one value per attribute in the order asked. Each attribute takes the connection anew, so
// a window may change between two of them.
AXMultipleResult X11Windows::copyMultipleAttributeValues(const AXUIElement& element,
                                                         const std::vector<std::string>& attributes) {
  if (Accessibility* menus = menusFor(element)) return menus->copyMultipleAttributeValues(element, attributes);
  // Needed for an empty attribute list, which would otherwise succeed on a null element because
  // the loop never runs.
  if (!element) return {AXError::illegalArgument, {}};
  AXMultipleResult result;
  for (const auto& attribute : attributes) {
    AXAttributeResult one = copyAttributeValue(element, attribute);
    // These two errors concern the element as a whole, so the values read so far are discarded.
    // Other errors fill only their own slot: role, title and size of an untitled window give a
    // role, a noValue entry and a size.
    if (one.error == AXError::invalidUIElement || one.error == AXError::cannotComplete) return {one.error, {}};
    if (one.error == AXError::success && one.value) result.values.push_back(std::move(*one.value));
    else result.values.push_back(AXErrorValue{one.error == AXError::success ? AXError::noValue : one.error});
  }
  return result;
}

AXSettableResult X11Windows::isAttributeSettable(const AXUIElement& element, std::string_view attribute) {
  if (Accessibility* menus = menusFor(element)) return menus->isAttributeSettable(element, attribute);
  if (auto* app = element.as<AppElement>()) {
    if (!processRuns(app->pid)) return {AXError::cannotComplete, false};
    if (attribute == AXAttribute::frontmost) return {AXError::success, true};
    if (attribute == AXAttribute::windows || attribute == AXAttribute::focusedWindow) return {AXError::success, false};
    return {AXError::attributeUnsupported, false};
  }
  auto* window = element.as<WindowElement>();
  if (!window) return {AXError::illegalArgument, false};
  LockedDisplay display = session_->requests();
  X11Session& s = *session_;
  // Unlike the reads, this needs the client list: a vanished window has no list of allowed
  // actions, which would be taken to allow everything.
  if (!isClient(s, display, window->window)) return {AXError::invalidUIElement, false};
  if (attribute == AXAttribute::position) return {AXError::success, allows(s, display, window->window, "_NET_WM_ACTION_MOVE")};
  // Two separate limits: the window manager's permission, and the client's own size hints, which
  // may leave a single size.
  if (attribute == AXAttribute::size)
    return {AXError::success, allows(s, display, window->window, "_NET_WM_ACTION_RESIZE") &&
                                  !ewmh::sizeHints(display, window->window).fixed()};
  if (attribute == AXAttribute::minimized)
    return {AXError::success, allows(s, display, window->window, "_NET_WM_ACTION_MINIMIZE")};
  if (attribute == AXAttribute::title || attribute == AXAttribute::subrole || attribute == AXAttribute::role)
    return {AXError::success, false};
  return {AXError::attributeUnsupported, false};
}

namespace {

// Waits until the window's frame matches `done`, or has changed and then stayed as it is for a
// moment (the window manager gave another geometry than asked), or the timeout passes.
template <class Done>
void awaitGeometry(X11Session& session, Window window, ewmh::Geometry before, float timeout, Done done) {
  // The timeout is in seconds as a float and is turned into clock ticks, so 0.25 becomes a quarter
  // of a second.
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<float>(timeout));
  // How long a changed frame must hold still before it is taken as the window manager's final
  // answer.
  constexpr auto settled = std::chrono::milliseconds(20);
  std::optional<ewmh::Geometry> last;
  Clock::time_point lastChange = Clock::now();
  for (;;) {
    std::optional<ewmh::Geometry> now;
    {
      // Locked for just one read, so that other threads can use the connection while this one
      // sleeps.
      LockedDisplay display = session.requests();
      now = ewmh::geometry(session, display, window);
    }
    // A window that has gone ends the wait too, as nothing more will change.
    if (!now || done(*now)) return;
    // Every change restarts the settling time. If a window 800 wide is asked to be 1000 and
    // becomes 960 after 5 ms, the wait ends about 20 ms later. A frame still equal to `before`
    // does not count as settled, since the window manager may not have acted yet.
    if (!last || !(*now == *last)) {
      last = now;
      lastChange = Clock::now();
    } else if (!(*now == before) && Clock::now() - lastChange >= settled) {
      return;
    }
    // Checked after a read, so even a timeout of 0 looks at the window once.
    if (Clock::now() >= deadline) return;
    std::this_thread::sleep_for(std::chrono::microseconds(250));
  }
}

}  // namespace

AXError X11Windows::setAttributeValue(const AXUIElement& element, std::string_view attribute, const AXValue& value) {
  if (Accessibility* menus = menusFor(element)) return menus->setAttributeValue(element, attribute, value);
  if (auto* app = element.as<AppElement>()) {
    if (!processRuns(app->pid)) return AXError::cannotComplete;
    if (attribute == AXAttribute::frontmost) {
      const bool* front = std::get_if<bool>(&value);
      if (!front) return AXError::illegalArgument;
      // Asking for the app not to be in front is accepted and changes nothing.
      if (!*front) return AXError::success;
      LockedDisplay display = session_->requests();
      const Window w = focusedOf(*session_, display, app->pid);
      if (!w) {
        // Reached when no window is shown: the topmost hidden one is activated instead, and an app
        // without windows cannot be brought to the front.
        const std::vector<Window> windows = windowsOf(*session_, display, app->pid);
        if (windows.empty()) return AXError::cannotComplete;
        ewmh::activate(*session_, display, windows.front());
      } else {
        ewmh::activate(*session_, display, w);
      }
      return AXError::success;
    }
    return AXError::attributeUnsupported;
  }
  auto* window = element.as<WindowElement>();
  if (!window) return AXError::illegalArgument;
  X11Session& s = *session_;

  if (attribute == AXAttribute::position || attribute == AXAttribute::size) {
    // Declared outside the block because the wait needs them after the lock is gone; awaitGeometry
    // locks the requests itself and would block if this thread still held them.
    std::optional<ewmh::Geometry> before;
    ewmh::Geometry wanted;
    std::optional<std::pair<int, int>> clientSize;
    {
      LockedDisplay display = session_->requests();
      if (!isClient(s, display, window->window)) return AXError::invalidUIElement;
      if (!allows(s, display, window->window,
                  attribute == AXAttribute::position ? "_NET_WM_ACTION_MOVE" : "_NET_WM_ACTION_RESIZE"))
        return AXError::cannotComplete;
      before = ewmh::geometry(s, display, window->window);
      if (!before) return AXError::invalidUIElement;
      // Starts from the present frame, so the part that is not being set keeps its value.
      wanted = *before;
      const DesktopGeometry desk = s.geometry(display);
      if (attribute == AXAttribute::position) {
        const Point* p = std::get_if<Point>(&value);
        if (!p) return AXError::illegalArgument;
        wanted.x = desk.toPixelsX(p->x);
        wanted.y = desk.toPixelsY(p->y);
        // Already there, so no request is sent and nothing is waited for.
        if (wanted.x == before->x && wanted.y == before->y) return AXError::success;
        ewmh::moveResize(s, display, window->window, std::pair{wanted.x, wanted.y}, std::nullopt);
      } else {
        const Size* size = std::get_if<Size>(&value);
        if (!size) return AXError::illegalArgument;
        // The hints speak of the client's area without the frame, so the borders are taken off
        // before constraining and put back afterwards. A size of 800 by 600 points at scale 1.5 is
        // 1200 by 900 pixels; with borders of 2, 2, 30 and 2 (left, right, top, bottom) the client
        // is offered 1196 by 868.
        const ewmh::SizeHints hints = ewmh::sizeHints(display, window->window);
        if (hints.fixed()) return AXError::cannotComplete;
        // The size the client will accept, so the wait below knows what to expect.
        auto [w, h] = hints.constrain(desk.toPixels(size->width) - before->left - before->right,
                                      desk.toPixels(size->height) - before->top - before->bottom);
        wanted.width = w + before->left + before->right;
        wanted.height = h + before->top + before->bottom;
        // Compared after constraining: a small change that the hints round back to the present
        // size needs no request.
        if (wanted.width == before->width && wanted.height == before->height) return AXError::success;
        clientSize = std::pair{w, h};
        ewmh::moveResize(s, display, window->window, std::nullopt, clientSize);
      }
    }
    const bool moving = attribute == AXAttribute::position;
    // Compares only the part that was asked for, in pixels, so a move is not held up by a size
    // that changes meanwhile.
    awaitGeometry(s, window->window, *before, window->timeout.load(), [&](const ewmh::Geometry& g) {
      return moving ? g.x == wanted.x && g.y == wanted.y : g.width == wanted.width && g.height == wanted.height;
    });
    // Success means the request was made, not that it was followed: the wait may also have ended
    // on another geometry or on the timeout, so a caller that needs the real frame must read it.
    return AXError::success;
  }

  if (attribute == AXAttribute::minimized) {
    const bool* minimize = std::get_if<bool>(&value);
    if (!minimize) return AXError::illegalArgument;
    LockedDisplay display = session_->requests();
    if (!isClient(s, display, window->window)) return AXError::invalidUIElement;
    if (*minimize) {
      // Asks the window manager to iconify the window and returns without waiting, so a read
      // straight afterwards may still find it shown.
      XIconifyWindow(display, window->window, DefaultScreen(*display));
      // Without the flush the request could sit in Xlib's buffer until some later call sends it.
      XFlush(display);
    } else {
      // Mapping an iconified window is how a client asks for it to be shown again.
      XMapWindow(display, window->window);
      XFlush(display);
    }
    return AXError::success;
  }
  if (attribute == "AXMain" || attribute == "AXFocused") {
    LockedDisplay display = session_->requests();
    if (!isClient(s, display, window->window)) return AXError::invalidUIElement;
    // Whatever value is passed, the window is activated; the value is not looked at.
    ewmh::activate(s, display, window->window);
    return AXError::success;
  }
  if (attribute == AXAttribute::enhancedUserInterface) return AXError::attributeUnsupported;
  return AXError::attributeUnsupported;
}

AXError X11Windows::performAction(const AXUIElement& element, std::string_view action) {
  if (Accessibility* menus = menusFor(element)) return menus->performAction(element, action);
  auto* window = element.as<WindowElement>();
  // App elements have no actions here, while a null reference is a wrong argument.
  if (!window) return element ? AXError::actionUnsupported : AXError::illegalArgument;
  if (action != "AXRaise") return AXError::actionUnsupported;
  LockedDisplay display = session_->requests();
  if (!isClient(*session_, display, window->window)) return AXError::invalidUIElement;
  // Raising goes through activation, the same request the frontmost and focus setters make, and
  // does not merely restack the window.
  ewmh::activate(*session_, display, window->window);
  return AXError::success;
}

AXWindowNumberResult X11Windows::getWindow(const AXUIElement& element) {
  if (Accessibility* menus = menusFor(element)) return menus->getWindow(element);
  auto* window = element.as<WindowElement>();
  if (!window) return {AXError::illegalArgument, 0};
  // X ids fit in 32 bits although Xlib keeps them in a C long, so the cast loses nothing. The
  // server is not asked, so the number of a closed window is returned as well.
  return {AXError::success, static_cast<std::uint32_t>(window->window)};
}

}  // namespace ambrix::x11
