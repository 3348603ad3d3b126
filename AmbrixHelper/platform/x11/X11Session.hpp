#pragma once
// One X display as the adapters share it: a connection for requests, used by any thread under
// its lock, and a second connection read by the session's event thread, which hands RandR and
// window-stacking events to listeners. Also what every adapter needs to turn X pixels into the
// helper's global coordinates: the desktop's scale (one for the whole desktop, from Xft.dpi;
// 96 dpi is 1) and the primary output's origin.
//
// Neither connection selects events it does not read: the request connection selects none.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sys/types.h>
#include <string>
#include <thread>
#include <vector>

// Xlib's types, declared as Xlib does, so that this header brings none of Xlib's macros (None,
// Bool, Status…) to its includers.
typedef struct _XDisplay Display;
typedef unsigned long XID;
typedef XID Window;
typedef unsigned long Atom;
typedef union _XEvent XEvent;

namespace ambrix::x11 {

// A locked X connection. Requests go out on it only while the lock is held.
class LockedDisplay {
 public:
  LockedDisplay(Display* display, std::mutex& mutex) : display_(display), lock_(mutex) {}
  Display* operator*() const { return display_; }
  operator Display*() const { return display_; }

 private:
  Display* display_;
  std::unique_lock<std::mutex> lock_;
};

// Collects the X errors of the requests made while it lives (the connection's lock held), so
// that a window that vanished or a refused mode is an error value, never the end of the process.
class ErrorTrap {
 public:
  explicit ErrorTrap(Display* display);
  ~ErrorTrap();
  ErrorTrap(const ErrorTrap&) = delete;
  ErrorTrap& operator=(const ErrorTrap&) = delete;
  // Waits for the requests made so far and returns the first error code among them (0: none);
  // the trap goes on collecting.
  int check();

 private:
  Display* display_;
  int outer_ = 0;
};

// Pixels of the root window and points of the helper's global coordinates.
struct DesktopGeometry {
  double scale = 1;        // pixels per point
  int originX = 0;         // the primary output's top-left corner, in root pixels
  int originY = 0;
  double toPointsX(double x) const { return (x - originX) / scale; }
  double toPointsY(double y) const { return (y - originY) / scale; }
  int toPixelsX(double x) const;
  int toPixelsY(double y) const;
  double toPoints(double length) const { return length / scale; }
  int toPixels(double length) const;
};

class X11Session {
 public:
  // Opens the display (the name as in $DISPLAY); none, with `why` set to the reason, when it
  // cannot be opened.
  static std::shared_ptr<X11Session> open(const std::string& name, std::string& why);
  ~X11Session();
  X11Session(const X11Session&) = delete;
  X11Session& operator=(const X11Session&) = delete;

  const std::string& displayName() const { return name_; }
  LockedDisplay requests() { return LockedDisplay(requests_, requestMutex_); }
  Window root() const { return root_; }
  // Atoms are looked up once (the request connection must not be locked by the caller).
  Atom atom(const char* name);
  // The same, for a caller that holds the request connection.
  Atom atom(Display* locked, const char* name);

  bool hasRandR() const { return randrEventBase_ >= 0; }
  int randrEventBase() const { return randrEventBase_; }
  int randrMajor() const { return randrMajor_; }
  int randrMinor() const { return randrMinor_; }

  // The scale and the primary output's origin; read again after every screen change.
  DesktopGeometry geometry();
  DesktopGeometry geometry(Display* locked);

  // The owners of managed windows, remembered since a window's process never changes. Only the
  // windows of the latest client list are kept, so that a reused XID is asked again.
  std::optional<pid_t> knownPid(Window window);
  void rememberPid(Window window, pid_t pid);
  void keepPidsOf(const std::vector<Window>& clients);

  // Events of the event connection: RandR screen, CRTC and output changes, and the root's
  // children mapping and restacking. Listeners run on the event thread; removing one waits
  // until a call in progress has returned.
  using Listener = std::function<void(const XEvent& event)>;
  int addListener(Listener listener);
  void removeListener(int id);
  // Runs `work` with the event connection (held while it runs), e.g. to select events on a
  // window that the event thread should read.
  void withEventConnection(const std::function<void(Display*)>& work);

 private:
  X11Session() = default;
  void eventLoop();
  DesktopGeometry readGeometry(Display* locked);

  std::string name_;
  Display* requests_ = nullptr;
  Display* events_ = nullptr;
  Window root_ = 0;
  std::mutex requestMutex_;
  std::mutex eventMutex_;
  int randrEventBase_ = -1;
  int randrMajor_ = 0;
  int randrMinor_ = 0;

  std::mutex atomMutex_;
  std::map<std::string, Atom> atoms_;

  std::mutex geometryMutex_;
  std::optional<DesktopGeometry> geometry_;
  std::atomic<bool> geometryStale_{true};

  std::mutex pidMutex_;
  std::map<Window, pid_t> pids_;

  std::mutex listenerMutex_;
  std::map<int, std::shared_ptr<Listener>> listeners_;
  int nextListener_ = 1;
  std::mutex dispatchMutex_;  // held while listeners run, so removal can wait for them

  int wakePipe_[2] = {-1, -1};
  std::thread thread_;
};

// Property readers; the caller holds the connection. 32-bit properties arrive as C longs, of
// which only the low 32 bits count.
std::vector<unsigned long> cardinals(Display* display, Window window, Atom property);
std::optional<std::string> textProperty(Display* display, Window window, Atom property);
std::vector<unsigned long> longProperty(Display* display, Window window, Atom property, long maxLongs);

}  // namespace ambrix::x11
