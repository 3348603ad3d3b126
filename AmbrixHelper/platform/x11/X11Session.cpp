/*
 * Keeps two connections to one X server: requests go out on the first under its lock, while a
 * thread of the session's own drains the second and passes events to listeners. That thread also
 * marks the cached scale and origin stale, and the next caller to ask for them reads them again
 * over the request connection. X errors, which Xlib hands to a single process-wide handler, are
 * sorted by connection into the innermost live trap. Where two locks are needed, the request lock
 * is taken before the atom or geometry lock, and new code must keep that order.
 */
#include "AmbrixHelper/platform/x11/X11Session.hpp"

#include <X11/Xlib.h>

#include <X11/Xatom.h>
#include <X11/extensions/Xrandr.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <sstream>

namespace ambrix::x11 {

namespace {

// Xlib reports errors to one handler for the whole process; each trap collects those of its
// own connection. Traps nest: an inner one starts from no error, and what it saw counts for the
// outer one too.
struct Trapped {
  // The first error code since the newest trap on this connection began; 0 means none.
  int error = 0;
  // How many traps are alive on the connection; the entry is erased when this returns to 0.
  int depth = 0;
};
// Guards the map for all connections. It must not be held across XSync, since Xlib can call
// collectError from inside it, which takes this mutex.
std::mutex trapMutex;
std::map<Display*, Trapped>& trappedErrors() {
  static std::map<Display*, Trapped> errors;
  return errors;
}

// Replaces Xlib's default handler, which ends the process. Only the first error is kept, as later
// ones are often its consequences; an error on a connection without a trap is dropped. Xlib
// ignores the return value.
int collectError(Display* display, XErrorEvent* error) {
  std::lock_guard lock(trapMutex);
  auto& errors = trappedErrors();
  if (auto it = errors.find(display); it != errors.end() && it->second.error == 0) it->second.error = error->error_code;
  return 0;
}

void installErrorHandler() {
  static std::once_flag once;
  std::call_once(once, [] { XSetErrorHandler(collectError); });
}

// Turns the Xft.dpi resource into a scale in steps of a quarter: 120 dpi gives 1.25, while 100 dpi
// gives 1.04 and rounds to 1. A missing resource also gives 1.
double dpiScale(Display* display, Window root) {
  std::optional<std::string> resources = textProperty(display, root, XA_RESOURCE_MANAGER);
  if (!resources) return 1;
  std::istringstream lines(*resources);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind("Xft.dpi:", 0) != 0) continue;
    // atof skips the blanks after the colon and yields 0 for text that is no number, which the
    // range test below rejects; the search then goes on with the next line.
    const double dpi = std::atof(line.c_str() + std::strlen("Xft.dpi:"));
    if (dpi >= 48 && dpi <= 960) return std::round(dpi / 96 * 4) / 4;  // whole quarters
  }
  return 1;
}

}  // namespace

ErrorTrap::ErrorTrap(Display* display) : display_(display) {
  // Errors arrive late, so earlier requests are settled first; otherwise their errors would be
  // blamed on this trap.
  XSync(display_, False);
  std::lock_guard lock(trapMutex);
  Trapped& trapped = trappedErrors()[display_];
  outer_ = trapped.error;
  trapped.error = 0;
  ++trapped.depth;
}

ErrorTrap::~ErrorTrap() {
  // Brings in the last errors while the entry still exists to take them.
  XSync(display_, False);
  std::lock_guard lock(trapMutex);
  auto it = trappedErrors().find(display_);
  // The outer trap gets its own earlier error back, if it had one: with 3 before and 8 inside, it
  // sees 3 again. With none before, the 8 stays in place and counts for it.
  if (--it->second.depth == 0) {
    trappedErrors().erase(it);
  } else if (outer_ != 0) {
    it->second.error = outer_;
  }
}

int ErrorTrap::check() {
  XSync(display_, False);
  std::lock_guard lock(trapMutex);
  // The entry exists for as long as the trap lives, so the lookup does not create one.
  return trappedErrors()[display_].error;
}

// Rounds to the nearest pixel before adding the origin: 100.3 points at scale 1.5 with origin 1920
// are 150.45, so 150, so 2070. Thus a pixel turned into points and back lands on the same pixel.
int DesktopGeometry::toPixelsX(double x) const { return static_cast<int>(std::lround(x * scale)) + originX; }
int DesktopGeometry::toPixelsY(double y) const { return static_cast<int>(std::lround(y * scale)) + originY; }
int DesktopGeometry::toPixels(double length) const { return static_cast<int>(std::lround(length * scale)); }

std::shared_ptr<X11Session> X11Session::open(const std::string& name, std::string& why) {
  // Each connection is used by one thread at a time (under its lock), but Xlib keeps state of
  // its own across connections; libX11 1.8 does this by itself, older ones need it first.
  static std::once_flag threads;
  std::call_once(threads, [] { XInitThreads(); });
  installErrorHandler();
  // The early returns below need no cleanup of their own: the destructor closes whatever was
  // opened and skips what was not.
  std::shared_ptr<X11Session> session(new X11Session());
  session->name_ = name;
  session->requests_ = XOpenDisplay(name.c_str());
  if (!session->requests_) {
    why = "the X server does not accept this user's connection or is not running";
    return nullptr;
  }
  session->events_ = XOpenDisplay(name.c_str());
  if (!session->events_) {
    why = "the X server accepted only one connection";
    return nullptr;
  }
  session->root_ = DefaultRootWindow(session->requests_);
  int eventBase = 0, errorBase = 0;
  // RandR older than 1.2 leaves the event base at -1, which is what hasRandR() tests, so it is
  // treated as absent.
  if (XRRQueryExtension(session->requests_, &eventBase, &errorBase) &&
      XRRQueryVersion(session->requests_, &session->randrMajor_, &session->randrMinor_) &&
      (session->randrMajor_ > 1 || (session->randrMajor_ == 1 && session->randrMinor_ >= 2)))
    session->randrEventBase_ = eventBase;

  Display* events = session->events_;
  if (session->hasRandR())
    XRRSelectInput(events, DefaultRootWindow(events),
                   RRScreenChangeNotifyMask | RRCrtcChangeNotifyMask | RROutputChangeNotifyMask);
  // Property changes on the root are needed to notice a new Xft.dpi; the substructure mask reports
  // its children mapping and restacking.
  XSelectInput(events, DefaultRootWindow(events), SubstructureNotifyMask | PropertyChangeMask);
  XFlush(events);
  if (pipe(session->wakePipe_) != 0) {
    why = "no pipe for the X event thread";
    return nullptr;
  }
  // The thread gets a raw pointer, since a shared one would keep the session alive for ever. It
  // starts last, when the fields it reads are set, and the destructor joins it before they go.
  session->thread_ = std::thread([raw = session.get()] { raw->eventLoop(); });
  return session;
}

// The byte in the pipe wakes the thread from poll, and only after the join are the pipe and
// connections closed, since the thread uses both. The last reference must not be dropped on the
// event thread, as a thread cannot join itself.
X11Session::~X11Session() {
  if (thread_.joinable()) {
    const char stop = 1;
    (void)!write(wakePipe_[1], &stop, 1);
    thread_.join();
  }
  for (int fd : wakePipe_)
    if (fd >= 0) close(fd);
  if (events_) XCloseDisplay(events_);
  if (requests_) XCloseDisplay(requests_);
}

Atom X11Session::atom(const char* name) {
  {
    // The atom lock is released before the request lock is taken. Holding it would reverse the
    // order of the overload below, whose caller already has the request lock, and the two could
    // deadlock.
    std::lock_guard lock(atomMutex_);
    if (auto it = atoms_.find(name); it != atoms_.end()) return it->second;
  }
  LockedDisplay display = requests();
  return atom(display, name);
}

Atom X11Session::atom(Display* locked, const char* name) {
  std::lock_guard lock(atomMutex_);
  // Looked up again, since another thread may have added the name between the caller's own lookup
  // and this lock.
  if (auto it = atoms_.find(name); it != atoms_.end()) return it->second;
  const Atom value = XInternAtom(locked, name, False);
  atoms_.emplace(name, value);
  return value;
}

DesktopGeometry X11Session::geometry() {
  {
    std::lock_guard lock(geometryMutex_);
    if (geometry_ && !geometryStale_) return *geometry_;
  }
  LockedDisplay display = requests();
  return geometry(display);
}

DesktopGeometry X11Session::geometry(Display* locked) {
  std::lock_guard lock(geometryMutex_);
  // The flag is cleared before the read, not after it, so a change that arrives during the read
  // marks the result stale again.
  if (!geometry_ || geometryStale_.exchange(false)) geometry_ = readGeometry(locked);
  return *geometry_;
}

// Falls back to origin 0,0 when RandR is absent or no output is lit; the scale does not depend on
// RandR.
DesktopGeometry X11Session::readGeometry(Display* display) {
  DesktopGeometry geometry;
  geometry.scale = dpiScale(display, root_);
  if (!hasRandR()) return geometry;
  XRRScreenResources* resources = XRRGetScreenResourcesCurrent(display, root_);
  if (!resources) return geometry;
  const RROutput primary = XRRGetOutputPrimary(display, root_);
  bool found = false;
  // Sets the origin only from an output that has a CRTC with a mode, that is, one that is lit; for
  // others `found` stays false.
  auto originOf = [&](RROutput output) {
    XRROutputInfo* info = XRRGetOutputInfo(display, resources, output);
    if (!info) return;
    if (info->crtc) {
      if (XRRCrtcInfo* crtc = XRRGetCrtcInfo(display, resources, info->crtc)) {
        if (crtc->mode) {
          geometry.originX = crtc->x;
          geometry.originY = crtc->y;
          found = true;
        }
        XRRFreeCrtcInfo(crtc);
      }
    }
    XRRFreeOutputInfo(info);
  };
  // No primary may be set, or it may be switched off; then the first lit output in the server's
  // order gives the origin.
  if (primary) originOf(primary);
  for (int i = 0; !found && i < resources->noutput; ++i) originOf(resources->outputs[i]);
  XRRFreeScreenResources(resources);
  return geometry;
}

std::optional<pid_t> X11Session::knownPid(Window window) {
  std::lock_guard lock(pidMutex_);
  auto it = pids_.find(window);
  if (it == pids_.end()) return std::nullopt;
  return it->second;
}

void X11Session::rememberPid(Window window, pid_t pid) {
  std::lock_guard lock(pidMutex_);
  pids_[window] = pid;
}

void X11Session::keepPidsOf(const std::vector<Window>& clients) {
  std::lock_guard lock(pidMutex_);
  // With owners known for windows 5 and 7 and a client list of 7 and 9, only 7 is kept; 9 is added
  // when someone asks for its owner.
  std::erase_if(pids_, [&](const auto& item) {
    return std::find(clients.begin(), clients.end(), item.first) == clients.end();
  });
}

int X11Session::addListener(Listener listener) {
  std::lock_guard lock(listenerMutex_);
  const int id = nextListener_++;
  // Held by shared_ptr so that the event thread's snapshot keeps a listener alive while it is
  // being called, even if it is removed meanwhile.
  listeners_.emplace(id, std::make_shared<Listener>(std::move(listener)));
  return id;
}

// On the event thread there is no wait, since that thread holds the dispatch lock itself while
// listeners run. On other threads the caller must not hold a lock that a listener takes, or both
// would wait for ever.
void X11Session::removeListener(int id) {
  {
    std::lock_guard lock(listenerMutex_);
    listeners_.erase(id);
  }
  // A call that is running now finishes before the listener's owner goes away.
  if (std::this_thread::get_id() != thread_.get_id()) std::lock_guard wait(dispatchMutex_);
}

void X11Session::withEventConnection(const std::function<void(Display*)>& work) {
  std::lock_guard lock(eventMutex_);
  work(events_);
  // The event thread may be asleep in poll and would not send these requests, so they are flushed
  // here.
  XFlush(events_);
}

void X11Session::eventLoop() {
  const int xfd = ConnectionNumber(events_);
  for (;;) {
    std::vector<XEvent> batch;
    {
      std::lock_guard lock(eventMutex_);
      // Events are only collected under the connection's lock and are handed out after it is
      // released, so listeners may call withEventConnection.
      while (XPending(events_) > 0) {
        XEvent event;
        XNextEvent(events_, &event);
        if (hasRandR() && (event.type == randrEventBase_ + RRScreenChangeNotify ||
                           event.type == randrEventBase_ + RRNotify)) {
          // Xlib caches the screen's size and learns of a change only through this call.
          XRRUpdateConfiguration(&event);
          // Set before the listeners run, so one that asks for the geometry gets the new one.
          geometryStale_ = true;
        }
        if (event.type == PropertyNotify && event.xproperty.atom == XA_RESOURCE_MANAGER) geometryStale_ = true;
        batch.push_back(event);
      }
    }
    if (!batch.empty()) {
      std::lock_guard dispatching(dispatchMutex_);
      std::vector<std::shared_ptr<Listener>> current;
      {
        std::lock_guard lock(listenerMutex_);
        // Copied so that listeners can be added or removed during the dispatch without disturbing
        // the loop; an added one gets its first event with the next batch.
        for (auto& [id, listener] : listeners_) current.push_back(listener);
      }
      for (const XEvent& event : batch)
        for (auto& listener : current) (*listener)(event);
    }
    pollfd fds[2] = {{xfd, POLLIN, 0}, {wakePipe_[0], POLLIN, 0}};
    {
      std::lock_guard lock(eventMutex_);
      // Another thread may have pulled events into Xlib's queue during the dispatch. poll watches
      // only the socket and would sleep on them.
      if (XPending(events_) > 0) continue;
    }
    // No timeout; a failed poll, such as one interrupted by a signal, simply starts the loop
    // again.
    if (poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents) return;
    if (fds[0].revents & (POLLERR | POLLHUP)) return;
  }
}

// A failed read, a missing property and one that is not 32-bit all give an empty vector, so
// callers cannot tell them apart. At most `maxLongs` values are read.
std::vector<unsigned long> longProperty(Display* display, Window window, Atom property, long maxLongs) {
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::vector<unsigned long> values;
  if (XGetWindowProperty(display, window, property, 0, maxLongs, False, AnyPropertyType, &type, &format, &count,
                         &after, &data) != Success)
    return values;
  if (data && format == 32) {
    const auto* longs = reinterpret_cast<const unsigned long*>(data);
    values.reserve(count);
    // Where a C long has 64 bits, a value of -1 can arrive with all of them set; the mask makes it
    // 0xffffffff.
    for (unsigned long i = 0; i < count; ++i) values.push_back(longs[i] & 0xffffffffUL);
  }
  if (data) XFree(data);
  return values;
}

std::vector<unsigned long> cardinals(Display* display, Window window, Atom property) {
  // Up to 65536 values.
  return longProperty(display, window, property, 1 << 16);
}

// None for a missing property or one that is not 8-bit, while a property that exists but is empty
// gives an empty string. The limit counts 4-byte units, so up to 4 MiB are read.
std::optional<std::string> textProperty(Display* display, Window window, Atom property) {
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(display, window, property, 0, 1 << 20, False, AnyPropertyType, &type, &format, &count,
                         &after, &data) != Success)
    return std::nullopt;
  std::optional<std::string> text;
  if (data && format == 8) text = std::string(reinterpret_cast<const char*>(data), count);
  if (data) XFree(data);
  return text;
}

}  // namespace ambrix::x11
