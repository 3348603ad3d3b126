/*
 * Presents RandR outputs as displays and lights spare outputs as virtual ones. Queries work on a
 * Layout snapshot cached in State, which RandR events and the changes made here mark stale;
 * changes grab the server, read a fresh layout and work from that. makeDisplay only reserves an
 * output, applySettings lights and marks it, and destroying the handle turns it off. The ownership
 * property lets a later run find outputs left lit by a process that has ended. When the connection
 * and a State mutex are both needed, the connection is taken first, and the opposite order could
 * deadlock.
 */
#include "AmbrixHelper/platform/x11/X11Displays.hpp"

#include "AmbrixHelper/platform/x11/Edid.hpp"

#include <X11/Xlib.h>
#include <X11/Xatom.h>
#include <X11/extensions/Xrandr.h>
#include <asio/post.hpp>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <fstream>
#include <map>
#include <optional>
#include <set>

namespace ambrix::x11 {

namespace {

struct ModeState {
  RRMode id = 0;
  std::string name;
  unsigned width = 0, height = 0;
  // Stays 0 when the server gives no totals to divide by.
  double refresh = 0;
};

struct CrtcState {
  RRCrtc id = 0;
  int x = 0, y = 0;
  unsigned width = 0, height = 0;
  // Zero means that the CRTC is off; its position and size then say nothing.
  RRMode mode = 0;
  Rotation rotation = RR_Rotate_0;
  std::vector<RROutput> outputs;
};

struct OutputState {
  RROutput id = 0;
  std::string name;
  RRCrtc crtc = 0;
  std::vector<RRCrtc> possibleCrtcs;
  std::vector<RRMode> modes;
  // This and the owner are filled in for outputs with a CRTC. A dark output has neither, even if a
  // monitor is attached.
  std::optional<EdidIdentity> edid;
  pid_t owner = 0;  // the helper that lit it, from the ownership property
};

// The RandR configuration at one moment.
struct Layout {
  std::vector<OutputState> outputs;  // in the server's order
  std::map<RRCrtc, CrtcState> crtcs;
  std::map<RRMode, ModeState> modes;
  RROutput primary = 0;
  int screenWidth = 0, screenHeight = 0;
  // The largest framebuffer the server allows; fitScreen takes a zero width as no limit.
  int maxWidth = 0, maxHeight = 0;

  // The pointer leads into this Layout, as do those from crtcOf, active and main, so the Layout
  // must be kept alive while they are used. That is why callers store their copy in a local first.
  const OutputState* output(RROutput id) const {
    for (const auto& o : outputs)
      if (o.id == id) return &o;
    return nullptr;
  }
  const CrtcState* crtcOf(const OutputState& output) const {
    auto it = crtcs.find(output.crtc);
    // A CRTC without a mode counts as none, so a non-null result means that the output is lit.
    return it == crtcs.end() || it->second.mode == 0 ? nullptr : &it->second;
  }
  // Lit outputs: the main one first, then the others in the server's order.
  std::vector<const OutputState*> active() const {
    std::vector<const OutputState*> lit;
    for (const auto& o : outputs)
      if (crtcOf(o)) lit.push_back(&o);
    auto main = std::find_if(lit.begin(), lit.end(), [&](const OutputState* o) { return o->id == primary; });
    // Moves the primary to the front and keeps the others in order: A, B, C with C primary becomes
    // C, A, B. If the primary is unset or dark, the first lit output serves as the main one.
    if (main != lit.end()) std::rotate(lit.begin(), main, main + 1);
    return lit;
  }
  const OutputState* main() const {
    auto lit = active();
    return lit.empty() ? nullptr : lit.front();
  }
};

std::vector<std::uint8_t> byteProperty(Display* display, RROutput output, Atom property) {
  unsigned char* data = nullptr;
  int format = 0;
  unsigned long count = 0, after = 0;
  Atom type = None;
  std::vector<std::uint8_t> bytes;
  // The length is counted in 32-bit units, so 256 reads up to 1024 bytes, enough for the base
  // block and several extensions.
  if (XRRGetOutputProperty(display, output, property, 0, 256, False, False, AnyPropertyType, &type, &format, &count,
                           &after, &data) == Success &&
      data && format == 8)
    bytes.assign(data, data + count);
  if (data) XFree(data);
  return bytes;
}

pid_t ownerOf(Display* display, RROutput output, Atom property) {
  unsigned char* data = nullptr;
  int format = 0;
  unsigned long count = 0, after = 0;
  Atom type = None;
  pid_t owner = 0;
  if (XRRGetOutputProperty(display, output, property, 0, 1, False, False, XA_CARDINAL, &type, &format, &count, &after,
                           &data) == Success &&
      data && format == 32 && count == 1)
    owner = static_cast<pid_t>(*reinterpret_cast<const unsigned long*>(data) & 0xffffffffUL);
  if (data) XFree(data);
  return owner;
}

// Takes a full snapshot without making the server probe the monitors again. If the resources can't
// be had, the result is an empty Layout, which callers see as a system without outputs. Library
// structures are copied and freed here, so nothing in the snapshot depends on them.
Layout readLayout(Display* display, Window root, Atom edidAtom, Atom ownerAtom) {
  Layout layout;
  XRRScreenResources* resources = XRRGetScreenResourcesCurrent(display, root);
  if (!resources) return layout;
  layout.primary = XRRGetOutputPrimary(display, root);
  int minW = 0, minH = 0;
  XRRGetScreenSizeRange(display, root, &minW, &minH, &layout.maxWidth, &layout.maxHeight);
  // Xlib's own idea of the screen size follows only events this connection reads (none).
  layout.screenWidth = DisplayWidth(display, DefaultScreen(display));
  layout.screenHeight = DisplayHeight(display, DefaultScreen(display));
  {
    Window rootReturn = 0;
    int x = 0, y = 0;
    unsigned width = 0, height = 0, border = 0, depth = 0;
    // Asks the server for the root's real size, replacing the values above when it answers.
    if (XGetGeometry(display, root, &rootReturn, &x, &y, &width, &height, &border, &depth)) {
      layout.screenWidth = static_cast<int>(width);
      layout.screenHeight = static_cast<int>(height);
    }
  }
  for (int i = 0; i < resources->nmode; ++i) {
    const XRRModeInfo& m = resources->modes[i];
    ModeState mode;
    mode.id = m.id;
    mode.name.assign(m.name, m.nameLength);
    mode.width = m.width;
    mode.height = m.height;
    // Pixels per second divided by pixels per frame: 138528000 over 2080 * 1110 gives 60.
    if (m.hTotal && m.vTotal) mode.refresh = double(m.dotClock) / (double(m.hTotal) * m.vTotal);
    layout.modes.emplace(m.id, mode);
  }
  for (int i = 0; i < resources->ncrtc; ++i) {
    XRRCrtcInfo* info = XRRGetCrtcInfo(display, resources, resources->crtcs[i]);
    if (!info) continue;
    CrtcState crtc;
    crtc.id = resources->crtcs[i];
    crtc.x = info->x;
    crtc.y = info->y;
    crtc.width = info->width;
    crtc.height = info->height;
    crtc.mode = info->mode;
    crtc.rotation = info->rotation;
    crtc.outputs.assign(info->outputs, info->outputs + info->noutput);
    layout.crtcs.emplace(crtc.id, crtc);
    XRRFreeCrtcInfo(info);
  }
  for (int i = 0; i < resources->noutput; ++i) {
    XRROutputInfo* info = XRRGetOutputInfo(display, resources, resources->outputs[i]);
    if (!info) continue;
    OutputState output;
    output.id = resources->outputs[i];
    output.name.assign(info->name, info->nameLen);
    output.crtc = info->crtc;
    output.possibleCrtcs.assign(info->crtcs, info->crtcs + info->ncrtc);
    output.modes.assign(info->modes, info->modes + info->nmode);
    XRRFreeOutputInfo(info);
    // Only lit outputs are described or may be left over from a run; the others' properties
    // would cost two round trips each for nothing.
    if (output.crtc) {
      const std::vector<std::uint8_t> edid = byteProperty(display, output.id, edidAtom);
      output.edid = readEdid(edid);
      output.owner = ownerOf(display, output.id, ownerAtom);
    }
    layout.outputs.push_back(std::move(output));
  }
  XRRFreeScreenResources(resources);
  return layout;
}

// The program a process runs, as /proc names it; none when it cannot be read.
std::optional<std::string> programOf(const std::string& process) {
  std::ifstream file("/proc/" + process + "/comm");
  std::string name;
  if (!file || !std::getline(file, name)) return std::nullopt;
  return name;
}

// Whether the helper that marked an output still runs. After a crash its pid may have gone to
// another program, which counts as ended; a process whose program cannot be read (another
// user's, under hidepid) counts as running.
bool ownerRuns(pid_t pid) {
  // Signal 0 sends nothing and merely tests for existence. EPERM also proves that the process
  // exists, under another user.
  if (pid <= 0 || (kill(pid, 0) != 0 && errno != EPERM)) return false;
  const std::optional<std::string> theirs = programOf(std::to_string(pid));
  return !theirs || theirs == programOf("self");
}

// Holds the server while one change is made of several requests.
class ServerGrab {
 public:
  // Keeps other clients from changing the configuration between reading it and acting on it. Users
  // declare the grab before their ErrorTrap, so the trap is finished first and the server is still
  // held while it does so.
  explicit ServerGrab(Display* display) : display_(display) { XGrabServer(display_); }
  ~ServerGrab() {
    XUngrabServer(display_);
    // Sends the release at once; a grab left waiting in the output buffer would stall every other
    // client.
    XSync(display_, False);
  }

 private:
  Display* display_;
};

constexpr const char* spareText = "This system does not offer virtual displays: no spare video output (see README).";
constexpr const char* refusedX11Text = "The X server refused to light a spare video output for the display.";

// The physical size that corresponds to 96 dots per inch: 1920 pixels are 508 mm.
int millimetres(int pixels) { return static_cast<int>(std::lround(pixels * 25.4 / 96)); }

}  // namespace

// Shared by the adapter, its handles and its event listener, so that a handle may outlive the
// adapter.
struct X11Displays::State {
  std::shared_ptr<X11Session> session;
  Atom edidAtom = None;
  Atom ownerAtom = None;

  // Guards the cached layout. The stale flag is atomic so that the event listener can set it
  // without waiting for a read in progress.
  std::mutex layoutMutex;
  std::optional<Layout> layout;
  std::atomic<bool> stale{true};

  // Guards the counter and the open configurations, which hold requested origins in points until
  // they are completed or cancelled.
  std::mutex configurationMutex;
  DisplayConfiguration nextConfiguration = 1;
  std::map<DisplayConfiguration, std::map<DisplayID, std::pair<int, int>>> configurations;

  // Outputs taken by live handles (lit or about to be).
  struct Handle {
    // The output is reserved from makeDisplay on. The CRTC and mode stay zero until light
    // succeeds, which is how the destructor tells a handle that was never lit.
    RROutput output = 0;
    RRCrtc crtc = 0;
    RRMode mode = 0;
    bool lit = false;
    // Set when the system has taken the output away or the owner has let go; after that no
    // termination is reported.
    bool ended = false;
    asio::any_io_executor queue;
    std::function<void(DisplayID)> terminationHandler;
  };
  // Guards the map and changes to the lit and ended flags. applySettings takes it while holding
  // the request connection, so code that holds it must not wait for that connection.
  std::mutex handleMutex;
  std::map<RROutput, std::shared_ptr<Handle>> handles;

  // The layout, read again after a change. The caller holds the request connection.
  Layout current(Display* display) {
    std::lock_guard lock(layoutMutex);
    // The flag is cleared before the read, not after, so a change that arrives during the read
    // marks the result stale again instead of being lost.
    if (!layout || stale.exchange(false)) layout = readLayout(display, session->root(), edidAtom, ownerAtom);
    return *layout;
  }
  Layout current() {
    {
      std::lock_guard lock(layoutMutex);
      // Answers from the cache without touching the connection. The mutex is dropped before the
      // connection is requested, because the overload above is called with the connection held and
      // then takes this mutex.
      if (layout && !stale) return *layout;
    }
    LockedDisplay display = session->requests();
    return current(display);
  }

  std::optional<Rect> boundsOf(const Layout& layout, const DesktopGeometry& g, DisplayID id) {
    const OutputState* output = layout.output(id);
    const CrtcState* crtc = output ? layout.crtcOf(*output) : nullptr;
    // An output that is unknown or dark has no bounds; displayBounds turns that into an empty
    // Rect.
    if (!crtc) return std::nullopt;
    return Rect(g.toPointsX(crtc->x), g.toPointsY(crtc->y), g.toPoints(crtc->width), g.toPoints(crtc->height));
  }

  // Grows or shrinks the framebuffer to the box around `rects` (root pixels from 0, 0).
  static bool fitScreen(Display* display, Window root, const Layout& layout, int width, int height, bool growOnly,
                        ErrorTrap& trap) {
    width = std::max(width, 1);
    height = std::max(height, 1);
    // growOnly is for the step before a CRTC changes, when the old arrangement is still lit and
    // must keep fitting. A need of 3200x900 on a 1920x1080 screen gives 3200x1080. The exact fit
    // follows once the CRTCs have changed.
    if (growOnly && width <= layout.screenWidth && height <= layout.screenHeight) return true;
    if (growOnly) {
      width = std::max(width, layout.screenWidth);
      height = std::max(height, layout.screenHeight);
    }
    if (width == layout.screenWidth && height == layout.screenHeight) return true;
    if (layout.maxWidth && (width > layout.maxWidth || height > layout.maxHeight)) return false;
    XRRSetScreenSize(display, root, width, height, millimetres(width), millimetres(height));
    // The request has no reply, so a refusal shows only as a trapped error.
    return trap.check() == 0;
  }

  // The box of the lit CRTCs, optionally without one.
  static std::pair<int, int> extent(const Layout& layout, RRCrtc without) {
    int w = 0, h = 0;
    for (const auto& [id, crtc] : layout.crtcs) {
      // No CRTC has id 0, so passing 0 for `without` leaves none out. A 1920x1080 CRTC at 0, 0 and
      // a 1280x1024 one at 1920, 0 give 3200x1080.
      if (!crtc.mode || id == without) continue;
      w = std::max(w, crtc.x + static_cast<int>(crtc.width));
      h = std::max(h, crtc.y + static_cast<int>(crtc.height));
    }
    return {w, h};
  }

  // Turns an output the helper lit off again and forgets its mode; the caller holds the
  // connection.
  void turnOff(Display* display, RROutput output, RRCrtc crtc, RRMode mode) {
    ServerGrab grab(display);
    ErrorTrap trap(display);
    // Read afresh under the grab, not taken from the cache, since another client may have changed
    // the output since it was lit.
    Layout layout = readLayout(display, session->root(), edidAtom, ownerAtom);
    XRRScreenResources* resources = XRRGetScreenResourcesCurrent(display, session->root());
    const OutputState* state = layout.output(output);
    // Switches the CRTC off only if this output still uses it; otherwise it may now be driving
    // something else.
    if (resources && state && crtc && state->crtc == crtc) {
      XRRSetCrtcConfig(display, resources, crtc, CurrentTime, 0, 0, None, RR_Rotate_0, nullptr, 0);
      trap.check();
    }
    // The mode has to leave the output before it can be destroyed, because the server refuses to
    // destroy one that is in use.
    if (state && mode && std::find(state->modes.begin(), state->modes.end(), mode) != state->modes.end()) {
      XRRDeleteOutputMode(display, output, mode);
      trap.check();
    }
    // The mode goes too unless another output still offers it.
    bool shared = false;
    for (const auto& other : layout.outputs)
      if (other.id != output && std::find(other.modes.begin(), other.modes.end(), mode) != other.modes.end())
        shared = true;
    // Destroying needs the mode to be known to the server still. This also makes a repeated call
    // for the same output harmless.
    if (mode && !shared && layout.modes.count(mode)) {
      XRRDestroyMode(display, mode);
      trap.check();
    }
    if (state) {
      // With the owner mark gone, a later start won't take this output for a leftover.
      XRRDeleteOutputProperty(display, output, ownerAtom);
      XRRDeleteOutputProperty(display, output, edidAtom);
      trap.check();
    }
    // The layout predates the switch-off, so the CRTC is left out by id. Shrinking comes last, as
    // the server rejects a screen that a lit CRTC would reach beyond.
    auto [w, h] = extent(layout, crtc);
    fitScreen(display, session->root(), layout, w, h, false, trap);
    if (resources) XRRFreeScreenResources(resources);
    stale = true;
  }

  // Lights `handle`'s output with a w x h pixel mode right of the lit outputs. Everything it
  // changed is undone when a step fails.
  bool light(Display* display, Handle& handle, unsigned width, unsigned height, double refresh) {
    ServerGrab grab(display);
    ErrorTrap trap(display);
    const Window root = session->root();
    Layout layout = readLayout(display, root, edidAtom, ownerAtom);
    const OutputState* output = layout.output(handle.output);
    // The output was free when makeDisplay reserved it, but the reservation binds only this
    // process, so another client may have lit it meanwhile.
    if (!output || output->crtc) return false;
    RRCrtc crtc = 0;
    for (RRCrtc candidate : output->possibleCrtcs) {
      auto it = layout.crtcs.find(candidate);
      // Free means no mode and no outputs. Taking a CRTC already in use would change the picture
      // of another monitor.
      if (it != layout.crtcs.end() && it->second.mode == 0 && it->second.outputs.empty()) {
        crtc = candidate;
        break;
      }
    }
    if (!crtc) return false;
    XRRScreenResources* resources = XRRGetScreenResourcesCurrent(display, root);
    if (!resources) return false;
    // Frees the resources on each of the returns that follow.
    struct Free {
      XRRScreenResources* r;
      ~Free() { XRRFreeScreenResources(r); }
    } freeResources{resources};

    // A mode of this name made earlier (by this or a crashed run) is used again: the server
    // refuses a second one.
    const std::string name = "Ambrix" + std::to_string(width) + "x" + std::to_string(height);
    RRMode mode = 0;
    bool madeMode = false;
    for (const auto& [id, m] : layout.modes)
      if (m.name == name && m.width == width && m.height == height) mode = id;
    if (!mode) {
      const ModeTiming t = modeTiming(width, height, refresh);
      XRRModeInfo* info = XRRAllocModeInfo(name.c_str(), static_cast<int>(name.size()));
      info->width = t.width;
      info->hSyncStart = t.hSyncStart;
      info->hSyncEnd = t.hSyncEnd;
      info->hTotal = t.hTotal;
      info->height = t.height;
      info->vSyncStart = t.vSyncStart;
      info->vSyncEnd = t.vSyncEnd;
      info->vTotal = t.vTotal;
      info->dotClock = t.dotClock;
      mode = XRRCreateMode(display, root, info);
      XRRFreeModeInfo(info);
      // The mode is created on the server at this point, so from here each failure has to go
      // through the undo steps below.
      if (trap.check() != 0 || !mode) return false;
      madeMode = true;
    }
    // The undo steps form a chain: undoScreen calls undoOutputMode, which calls undoMode. A
    // failing step calls the one matching how far it got, and the work is taken back in reverse
    // order. A mode that existed before is left alone.
    auto undoMode = [&] {
      if (madeMode) XRRDestroyMode(display, mode);
      trap.check();
    };
    // An output that already offers the mode isn't given it again, and a failure then doesn't take
    // it away.
    const bool offered = std::find(output->modes.begin(), output->modes.end(), mode) != output->modes.end();
    if (!offered) {
      XRRAddOutputMode(display, handle.output, mode);
      if (trap.check() != 0) {
        undoMode();
        return false;
      }
    }
    auto undoOutputMode = [&] {
      if (!offered) XRRDeleteOutputMode(display, handle.output, mode);
      trap.check();
      undoMode();
    };

    // Right of everything lit, top edge level with the primary output.
    const DesktopGeometry g = session->geometry(display);
    // With one 1920x1080 output lit, a new 1280x720 display lands at x = 1920 and the screen has
    // to grow to 3200x1080.
    auto [right, bottom] = extent(layout, 0);
    const int x = right;
    const int y = g.originY;
    (void)bottom;
    auto [w, h] = extent(layout, 0);
    const int oldWidth = layout.screenWidth, oldHeight = layout.screenHeight;
    // The screen grows first because the server rejects a CRTC that reaches beyond it.
    if (!fitScreen(display, root, layout, std::max(w, x + int(width)), std::max(h, y + int(height)), true, trap)) {
      undoOutputMode();
      return false;
    }
    auto undoScreen = [&] {
      // Asks for the size now in force, so the screen is set back only if it did change.
      const Layout now = readLayout(display, root, edidAtom, ownerAtom);
      if (now.screenWidth != oldWidth || now.screenHeight != oldHeight)
        XRRSetScreenSize(display, root, oldWidth, oldHeight, millimetres(oldWidth), millimetres(oldHeight));
      trap.check();
      undoOutputMode();
    };
    RROutput outputs[1] = {handle.output};
    const Status status = XRRSetCrtcConfig(display, resources, crtc, CurrentTime, x, y, mode, RR_Rotate_0, outputs, 1);
    // Failure comes in two forms, a protocol error caught by the trap or a status in the reply,
    // and both count.
    if (trap.check() != 0 || status != RRSetConfigSuccess) {
      // The CRTC goes off before undoScreen, since the old size may be too small to hold it.
      XRRSetCrtcConfig(display, resources, crtc, CurrentTime, 0, 0, None, RR_Rotate_0, nullptr, 0);
      undoScreen();
      return false;
    }
    // Written only on success: turnOff, checkEnded and the destructor rely on these to know what
    // was lit.
    handle.crtc = crtc;
    handle.mode = mode;
    stale = true;
    return true;
  }

  // Gives the lit output its identity and this process's mark. Without the mark, an output left
  // lit after a crash would not be recognised by the next start.
  void mark(Display* display, Handle& handle, const EdidIdentity& identity, int widthMm, int heightMm) {
    ErrorTrap trap(display);
    const std::vector<std::uint8_t> edid = makeEdid(identity, widthMm, heightMm);
    XRRChangeOutputProperty(display, handle.output, edidAtom, XA_INTEGER, 8, PropModeReplace, edid.data(),
                            static_cast<int>(edid.size()));
    // Xlib expects format 32 data as an array of longs, so the pid is widened and not passed as an
    // int.
    const unsigned long owner = static_cast<unsigned long>(getpid());
    XRRChangeOutputProperty(display, handle.output, ownerAtom, XA_CARDINAL, 32, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(&owner), 1);
    trap.check();
    stale = true;
  }

  // Called on the event thread after every RandR change: a lit output that lost its CRTC or
  // mode, or vanished, ends its display.
  void checkEnded() {
    std::vector<std::shared_ptr<Handle>> live;
    {
      std::lock_guard lock(handleMutex);
      for (auto& [output, handle] : handles)
        if (handle->lit && !handle->ended) live.push_back(handle);
    }
    if (live.empty()) return;
    // Read after the mutex is released, because this may wait for the request connection.
    Layout layout = current();
    for (auto& handle : live) {
      const OutputState* output = layout.output(handle->output);
      const CrtcState* crtc = output ? layout.crtcOf(*output) : nullptr;
      // The display counts as alive only on the same CRTC with the same mode that light recorded.
      // An output moved to another CRTC, or given another mode, has ended too.
      if (output && crtc && crtc->id == handle->crtc && crtc->mode == handle->mode) continue;
      std::function<void(DisplayID)> handler;
      {
        std::lock_guard lock(handleMutex);
        // Looked at again because the handle may have been released or relit while the layout was
        // being read. Setting `ended` under the same lock makes sure of a single report.
        if (handle->ended || !handle->lit) continue;
        handle->ended = true;
        handler = handle->terminationHandler;
      }
      if (handler && handle->queue)
        asio::post(handle->queue, [handler, id = static_cast<DisplayID>(handle->output)] { handler(id); });
    }
  }
};

namespace {

// One virtual display from reservation to release. It holds State by shared pointer, so it can
// turn its output off even after the X11Displays that made it is gone.
class X11VirtualDisplay final : public VirtualDisplay {
 public:
  X11VirtualDisplay(std::shared_ptr<X11Displays::State> state, std::shared_ptr<X11Displays::State::Handle> handle,
                    VirtualDisplayDescriptor descriptor)
      : state_(std::move(state)), handle_(std::move(handle)), descriptor_(std::move(descriptor)) {}

  ~X11VirtualDisplay() override {
    {
      std::lock_guard lock(state_->handleMutex);
      // Gives up the reservation and silences checkEnded before the output goes dark, because
      // turning it off causes RandR events of its own.
      state_->handles.erase(handle_->output);
      // Released by its owner: the system's end is never reported for it.
      handle_->ended = true;
    }
    if (!handle_->crtc && !handle_->mode) return;  // never lit
    LockedDisplay display = state_->session->requests();
    state_->turnOff(display, handle_->output, handle_->crtc, handle_->mode);
  }

  DisplayID displayID() const override { return static_cast<DisplayID>(handle_->output); }

  bool applySettings(const VirtualDisplaySettings& settings) override {
    if (settings.modes.empty()) return false;
    // The first mode is the one lit; others in the settings are not used.
    const VirtualDisplayMode& wanted = settings.modes.front();
    LockedDisplay display = state_->session->requests();
    const double scale = state_->session->geometry(display).scale;
    // Sizes arrive in points and RandR wants pixels: 1280 points at scale 1.5 are 1920 pixels.
    const auto width = static_cast<unsigned>(std::lround(wanted.width * scale));
    const auto height = static_cast<unsigned>(std::lround(wanted.height * scale));
    if (width == 0 || height == 0) return false;
    if (handle_->lit) {
      // New modes for a lit display: light it again at the new size.
      state_->turnOff(display, handle_->output, handle_->crtc, handle_->mode);
      std::lock_guard lock(state_->handleMutex);
      // Cleared so that checkEnded passes over the handle while its output is dark, also when
      // lighting it again fails below.
      handle_->lit = false;
    }
    if (!state_->light(display, *handle_, width, height, wanted.refreshRate)) return false;
    EdidIdentity identity{descriptor_.vendorID, descriptor_.productID, descriptor_.serialNum, descriptor_.name};
    state_->mark(display, *handle_, identity, static_cast<int>(descriptor_.sizeInMillimeters.width),
                 static_cast<int>(descriptor_.sizeInMillimeters.height));
    std::lock_guard lock(state_->handleMutex);
    // Set last, once the CRTC, mode and properties are in place, so checkEnded doesn't compare a
    // half-made display.
    handle_->lit = true;
    return true;
  }

 private:
  std::shared_ptr<X11Displays::State> state_;
  std::shared_ptr<X11Displays::State::Handle> handle_;
  VirtualDisplayDescriptor descriptor_;
};

// Turns RandR events into handler calls on the given queue. Posted calls share alive_ with the
// object, so one still queued when the observation is destroyed finds it false and does nothing.
class X11ScreenObservation final : public ScreenChangeObservation {
 public:
  X11ScreenObservation(std::shared_ptr<X11Session> session, asio::any_io_executor queue,
                       std::function<void()> handler)
      : session_(std::move(session)), alive_(std::make_shared<bool>(true)) {
    const int base = session_->randrEventBase();
    auto pending = std::make_shared<std::atomic<bool>>(false);
    listener_ = session_->addListener([base, queue, handler = std::move(handler), alive = alive_,
                                       pending](const XEvent& event) {
      if (base < 0 || (event.type != base + RRScreenChangeNotify && event.type != base + RRNotify)) return;
      // One call for the burst of events one change makes.
      if (pending->exchange(true)) return;
      asio::post(queue, [handler, alive, pending] {
        // Cleared before the handler runs, so a change that comes while it is working posts
        // another call.
        pending->store(false);
        if (*alive) handler();
      });
    });
  }
  // Runs on the notification's queue, as do the posted calls: none starts after this.
  ~X11ScreenObservation() override {
    *alive_ = false;
    session_->removeListener(listener_);
  }

 private:
  std::shared_ptr<X11Session> session_;
  std::shared_ptr<bool> alive_;
  int listener_ = 0;
};

}  // namespace

X11Displays::X11Displays(std::shared_ptr<X11Session> session) : state_(std::make_shared<State>()) {
  state_->session = std::move(session);
  state_->edidAtom = state_->session->atom(RR_PROPERTY_RANDR_EDID);
  state_->ownerAtom = state_->session->atom(ownerProperty);
  // Without RandR no listener is added, and listener_ keeps the value that the destructor checks.
  if (!state_->session->hasRandR()) return;
  {
    LockedDisplay display = state_->session->requests();
    Layout layout = state_->current(display);
    for (const auto& output : layout.outputs) {
      // Dark outputs report no owner, so this selects lit ones whose marking process has ended.
      // One that still runs keeps its display.
      if (!output.owner || ownerRuns(output.owner)) continue;
      const CrtcState* crtc = layout.crtcOf(output);
      RRMode mode = crtc ? crtc->mode : 0;
      // turnOff reads its own layout, so the copy being walked here stays valid while outputs
      // change.
      state_->turnOff(display, output.id, output.crtc, mode);
      ++leftovers_;
    }
  }
  // A weak pointer, since State owns the session that keeps this listener.
  std::weak_ptr<State> weak = state_;
  const int base = state_->session->randrEventBase();
  listener_ = state_->session->addListener([weak, base](const XEvent& event) {
    if (event.type != base + RRScreenChangeNotify && event.type != base + RRNotify) return;
    if (auto state = weak.lock()) {
      // Must come before checkEnded, which would otherwise compare against the cached layout from
      // before the change.
      state->stale = true;
      state->checkEnded();
    }
  });
}

X11Displays::~X11Displays() {
  if (listener_) state_->session->removeListener(listener_);
}

bool X11Displays::hasSpareOutput() {
  if (!state_->session->hasRandR()) return false;
  // Fetched before handleMutex is locked, because it may wait for the request connection.
  Layout layout = state_->current();
  std::lock_guard lock(state_->handleMutex);
  for (const auto& output : layout.outputs) {
    // Spare means dark, not reserved by a live handle and reachable by a CRTC that is free.
    // Reserved outputs are skipped even while still dark.
    if (output.crtc || state_->handles.count(output.id)) continue;
    for (RRCrtc candidate : output.possibleCrtcs) {
      auto it = layout.crtcs.find(candidate);
      if (it != layout.crtcs.end() && it->second.mode == 0 && it->second.outputs.empty()) return true;
    }
  }
  return false;
}

DisplayError X11Displays::getActiveDisplayList(std::span<DisplayID> buffer, std::uint32_t& count) {
  const Layout layout = state_->current();
  const auto lit = layout.active();
  // An empty buffer asks for the number of lit outputs. Otherwise the count is how many ids were
  // written: three lit outputs and room for two give 2, the main one first.
  if (buffer.empty()) {
    count = static_cast<std::uint32_t>(lit.size());
    return DisplayResult::success;
  }
  count = 0;
  for (const OutputState* output : lit) {
    if (count == buffer.size()) break;
    buffer[count++] = static_cast<DisplayID>(output->id);
  }
  return DisplayResult::success;
}

Rect X11Displays::displayBounds(DisplayID display) {
  const Layout layout = state_->current();
  return state_->boundsOf(layout, state_->session->geometry(), display).value_or(Rect());
}

bool X11Displays::displayIsMain(DisplayID display) {
  const Layout layout = state_->current();
  const OutputState* main = layout.main();
  return main && main->id == display;
}

DisplayID X11Displays::mainDisplayID() {
  const Layout layout = state_->current();
  const OutputState* main = layout.main();
  return main ? static_cast<DisplayID>(main->id) : 0;
}

namespace {
DisplayMode modeOf(const ModeState& m, double scale) {
  DisplayMode mode;
  mode.modeID = m.id;
  // The size in points, rounded: 3840 pixels at scale 2 are 1920. The pixel size is passed on
  // beside it, and the RandR mode id comes back through setDisplayMode.
  mode.width = static_cast<std::uint32_t>(std::lround(m.width / scale));
  mode.height = static_cast<std::uint32_t>(std::lround(m.height / scale));
  mode.pixelWidth = m.width;
  mode.pixelHeight = m.height;
  mode.refreshRate = m.refresh;
  return mode;
}
}  // namespace

std::optional<DisplayMode> X11Displays::copyDisplayMode(DisplayID display) {
  const Layout layout = state_->current();
  const OutputState* output = layout.output(display);
  const CrtcState* crtc = output ? layout.crtcOf(*output) : nullptr;
  if (!crtc) return std::nullopt;
  auto mode = layout.modes.find(crtc->mode);
  if (mode == layout.modes.end()) return std::nullopt;
  return modeOf(mode->second, state_->session->geometry().scale);
}

std::vector<DisplayMode> X11Displays::copyAllDisplayModes(DisplayID display, bool) {
  const Layout layout = state_->current();
  const OutputState* output = layout.output(display);
  std::vector<DisplayMode> modes;
  if (!output) return modes;
  const double scale = state_->session->geometry().scale;
  for (RRMode id : output->modes)
    if (auto mode = layout.modes.find(id); mode != layout.modes.end()) modes.push_back(modeOf(mode->second, scale));
  return modes;
}

DisplayError X11Displays::setDisplayMode(DisplayID display, const DisplayMode& mode) {
  LockedDisplay x = state_->session->requests();
  ServerGrab grab(x);
  ErrorTrap trap(x);
  Layout layout = readLayout(x, state_->session->root(), state_->edidAtom, state_->ownerAtom);
  const OutputState* output = layout.output(display);
  const CrtcState* crtc = output ? layout.crtcOf(*output) : nullptr;
  auto wanted = layout.modes.find(static_cast<RRMode>(mode.modeID));
  // The display must be lit and must itself offer the mode; the server knowing it for another
  // output isn't enough.
  if (!crtc || wanted == layout.modes.end() ||
      std::find(output->modes.begin(), output->modes.end(), wanted->first) == output->modes.end())
    return DisplayResult::illegalArgument;
  if (crtc->mode == wanted->first) return DisplayResult::success;
  // Measures the other CRTCs, then adds this one at its new size. If a 1920x1080 CRTC alone at 0,
  // 0 goes to 2560x1440, the screen must be at least 2560x1440 before the switch.
  auto [w, h] = State::extent(layout, crtc->id);
  const int width = std::max(w, crtc->x + static_cast<int>(wanted->second.width));
  const int height = std::max(h, crtc->y + static_cast<int>(wanted->second.height));
  if (!State::fitScreen(x, state_->session->root(), layout, width, height, true, trap)) return DisplayResult::failure;
  XRRScreenResources* resources = XRRGetScreenResourcesCurrent(x, state_->session->root());
  if (!resources) return DisplayResult::failure;
  // Position, rotation and the full output list are passed on unchanged, because the request
  // replaces the whole CRTC state and an omitted output would go dark.
  const Status status = XRRSetCrtcConfig(x, resources, crtc->id, CurrentTime, crtc->x, crtc->y, wanted->first,
                                         crtc->rotation, const_cast<RROutput*>(crtc->outputs.data()),
                                         static_cast<int>(crtc->outputs.size()));
  XRRFreeScreenResources(resources);
  const bool ok = trap.check() == 0 && status == RRSetConfigSuccess;
  if (ok) {
    Layout now = readLayout(x, state_->session->root(), state_->edidAtom, state_->ownerAtom);
    auto [nw, nh] = State::extent(now, 0);
    // Now that the old mode is gone, the screen can shrink to the exact box.
    State::fitScreen(x, state_->session->root(), now, nw, nh, false, trap);
  }
  state_->stale = true;
  return ok ? DisplayResult::success : DisplayResult::cannotComplete;
}

DisplayError X11Displays::beginConfiguration(DisplayConfiguration& configuration) {
  std::lock_guard lock(state_->configurationMutex);
  configuration = state_->nextConfiguration++;
  // Indexing creates an empty entry. That is what tells an open configuration without changes from
  // an unknown number.
  state_->configurations[configuration];
  return DisplayResult::success;
}

DisplayError X11Displays::configureDisplayOrigin(DisplayConfiguration configuration, DisplayID display,
                                                 std::int32_t x, std::int32_t y) {
  // X11 keeps the root's origin at the top-left of all outputs: a display left of or above the
  // primary one would shift every window's place.
  if (x < 0 || y < 0) return DisplayResult::illegalArgument;
  // Checked before configurationMutex is locked, as reading the layout may wait for the
  // connection.
  if (!state_->current().output(display)) return DisplayResult::illegalArgument;
  std::lock_guard lock(state_->configurationMutex);
  auto it = state_->configurations.find(configuration);
  if (it == state_->configurations.end()) return DisplayResult::illegalArgument;
  // A second origin for the same display replaces the first.
  it->second[display] = {x, y};
  return DisplayResult::success;
}

DisplayError X11Displays::completeConfiguration(DisplayConfiguration configuration, ConfigureOption) {
  std::map<DisplayID, std::pair<int, int>> origins;
  {
    std::lock_guard lock(state_->configurationMutex);
    auto it = state_->configurations.find(configuration);
    if (it == state_->configurations.end()) return DisplayResult::illegalArgument;
    origins = std::move(it->second);
    // The entry goes before any change is tried, so a configuration can be completed once, whether
    // or not that succeeds.
    state_->configurations.erase(it);
  }
  if (origins.empty()) return DisplayResult::success;
  LockedDisplay x = state_->session->requests();
  ServerGrab grab(x);
  ErrorTrap trap(x);
  const Window root = state_->session->root();
  Layout layout = readLayout(x, root, state_->edidAtom, state_->ownerAtom);
  const DesktopGeometry g = state_->session->geometry(x);
  // Keyed by CRTC, since that is what has a position. Outputs sharing one move together, and the
  // highest display id decides if they were given different origins.
  std::map<RRCrtc, std::pair<int, int>> moves;
  // A copy with the new positions, used to measure the target box; `layout` keeps the old ones for
  // the rollback.
  Layout planned = layout;
  for (const auto& [display, origin] : origins) {
    const OutputState* output = layout.output(display);
    const CrtcState* crtc = output ? layout.crtcOf(*output) : nullptr;
    if (!crtc) return DisplayResult::illegalArgument;
    moves[crtc->id] = {g.toPixelsX(origin.first), g.toPixelsY(origin.second)};
    planned.crtcs[crtc->id].x = moves[crtc->id].first;
    planned.crtcs[crtc->id].y = moves[crtc->id].second;
  }
  auto [w, h] = State::extent(planned, 0);
  // The larger of old and new is set first, because CRTCs move one at a time and each state in
  // between has to fit.
  if (!State::fitScreen(x, root, layout, w, h, true, trap)) return DisplayResult::failure;
  XRRScreenResources* resources = XRRGetScreenResourcesCurrent(x, root);
  if (!resources) return DisplayResult::failure;
  bool ok = true;
  std::vector<RRCrtc> done;
  for (const auto& [id, to] : moves) {
    // Only the position changes, so mode, rotation and outputs are repeated from the snapshot.
    const CrtcState& crtc = layout.crtcs.at(id);
    const Status status = XRRSetCrtcConfig(x, resources, id, CurrentTime, to.first, to.second, crtc.mode,
                                           crtc.rotation, const_cast<RROutput*>(crtc.outputs.data()),
                                           static_cast<int>(crtc.outputs.size()));
    if (trap.check() != 0 || status != RRSetConfigSuccess) {
      ok = false;
      break;
    }
    done.push_back(id);
  }
  if (!ok) {
    // Puts back the CRTCs already moved, so that a refusal halfway doesn't leave a mixed
    // arrangement. The refused one isn't in the list.
    for (RRCrtc id : done) {
      const CrtcState& crtc = layout.crtcs.at(id);
      XRRSetCrtcConfig(x, resources, id, CurrentTime, crtc.x, crtc.y, crtc.mode, crtc.rotation,
                       const_cast<RROutput*>(crtc.outputs.data()), static_cast<int>(crtc.outputs.size()));
    }
    trap.check();
  }
  XRRFreeScreenResources(resources);
  Layout now = readLayout(x, root, state_->edidAtom, state_->ownerAtom);
  // Fits the screen to what is lit now, which covers both outcomes: the new arrangement, or the
  // old one after a rollback.
  auto [nw, nh] = State::extent(now, 0);
  State::fitScreen(x, root, now, nw, nh, false, trap);
  state_->stale = true;
  return ok ? DisplayResult::success : DisplayResult::cannotComplete;
}

DisplayError X11Displays::cancelConfiguration(DisplayConfiguration configuration) {
  std::lock_guard lock(state_->configurationMutex);
  return state_->configurations.erase(configuration) ? DisplayResult::success : DisplayResult::illegalArgument;
}

std::uint32_t X11Displays::displayVendorNumber(DisplayID display) {
  const Layout layout = state_->current();
  const OutputState* output = layout.output(display);
  // Zero stands for unknown: no such output, a dark one, or one without a readable EDID.
  return output && output->edid ? output->edid->vendor : 0;
}

std::uint32_t X11Displays::displayModelNumber(DisplayID display) {
  const Layout layout = state_->current();
  const OutputState* output = layout.output(display);
  return output && output->edid ? output->edid->product : 0;
}

// Tells which display this one repeats, or 0 if none. With A as main and B showing the same area,
// B answers A, and A answers 0 because it is the source.
DisplayID X11Displays::displayMirrorsDisplay(DisplayID display) {
  const Layout layout = state_->current();
  const OutputState* output = layout.output(display);
  const CrtcState* crtc = output ? layout.crtcOf(*output) : nullptr;
  if (!crtc) return 0;
  const OutputState* main = layout.main();
  // The source of a picture shown twice: the main display if it is one of them, else the
  // first in the server's order.
  auto source = [&](const std::vector<RROutput>& sharing) -> RROutput {
    if (main && std::find(sharing.begin(), sharing.end(), main->id) != sharing.end()) return main->id;
    for (const auto& o : layout.outputs)
      if (std::find(sharing.begin(), sharing.end(), o.id) != sharing.end()) return o.id;
    return 0;
  };
  std::vector<RROutput> sharing;
  for (const OutputState* other : layout.active()) {
    const CrtcState* c = layout.crtcOf(*other);
    // A picture is shared either by two outputs on one CRTC or by two CRTCs covering exactly the
    // same rectangle. A partial overlap doesn't count.
    if (c->id == crtc->id ||
        (c->x == crtc->x && c->y == crtc->y && c->width == crtc->width && c->height == crtc->height))
      sharing.push_back(other->id);
  }
  // The display asked about matches itself, so a single entry means that it isn't mirrored.
  if (sharing.size() < 2) return 0;
  const RROutput from = source(sharing);
  return from == display ? 0 : static_cast<DisplayID>(from);
}

std::vector<ScreenInfo> X11Displays::screens() {
  const Layout layout = state_->current();
  std::vector<ScreenInfo> result;
  const auto lit = layout.active();
  if (lit.empty()) return result;
  const DesktopGeometry g = state_->session->geometry();
  // The work area the window manager leaves free of panels, if it says.
  std::optional<Rect> workArea;
  {
    LockedDisplay x = state_->session->requests();
    const Window root = state_->session->root();
    const std::vector<unsigned long> desktop = cardinals(x, root, state_->session->atom(x, "_NET_CURRENT_DESKTOP"));
    const std::vector<unsigned long> areas = cardinals(x, root, state_->session->atom(x, "_NET_WORKAREA"));
    const std::size_t index = desktop.empty() ? 0 : desktop.front();
    // The property holds x, y, width and height for each desktop in turn. Desktop 2 uses entries 8
    // to 11, so 12 are needed; a shorter list leaves the work area unset.
    if (areas.size() >= 4 * (index + 1)) {
      const auto* a = &areas[4 * index];
      workArea = Rect(g.toPointsX(static_cast<int>(a[0])), g.toPointsY(static_cast<int>(a[1])), g.toPoints(a[2]),
                      g.toPoints(a[3]));
    }
  }
  // Can't be empty here: active returns only outputs with a lit CRTC, and boundsOf has a value for
  // those.
  const double mainHeight = state_->boundsOf(layout, g, lit.front()->id)->height();
  // Converts to coordinates measured up from the bottom of the main screen. With a main height of
  // 1080, a screen 800 high at y = 0 gets 1080 - 800 = 280.
  auto toolkit = [&](const Rect& r) { return Rect(r.minX(), mainHeight - r.maxY(), r.width(), r.height()); };
  for (const OutputState* output : lit) {
    const Rect bounds = *state_->boundsOf(layout, g, output->id);
    ScreenInfo screen;
    screen.screenNumber = static_cast<std::uint32_t>(output->id);
    screen.frame = toolkit(bounds);
    Rect visible = bounds;
    // One work area spans the whole desktop, so each screen takes its share. A screen it doesn't
    // touch counts as wholly visible.
    if (workArea) {
      const Rect overlap = bounds.intersection(*workArea);
      if (!overlap.isNull() && overlap.width() > 0 && overlap.height() > 0) visible = overlap;
    }
    screen.visibleFrame = toolkit(visible);
    // The monitor's own name if the EDID has one, else the RandR output name.
    screen.localizedName = output->edid && !output->edid->name.empty() ? output->edid->name : output->name;
    result.push_back(std::move(screen));
  }
  return result;
}

std::unique_ptr<ScreenChangeObservation> X11Displays::observeScreenChanges(asio::any_io_executor queue,
                                                                           std::function<void()> handler) {
  return std::make_unique<X11ScreenObservation>(state_->session, std::move(queue), std::move(handler));
}

bool X11Displays::classAvailable(std::string_view className) {
  const bool known = className == VirtualDisplayClass::descriptor || className == VirtualDisplayClass::settings ||
                     className == VirtualDisplayClass::mode || className == VirtualDisplayClass::display;
  // The known classes are reported as available only while an output could be lit, so the answer
  // changes as outputs are taken and released.
  return known && hasSpareOutput();
}

std::optional<VirtualDisplayDescriptor> X11Displays::makeDescriptor() { return VirtualDisplayDescriptor{}; }

std::optional<VirtualDisplaySettings> X11Displays::makeSettings() { return VirtualDisplaySettings{}; }

// Reserves the first suitable output and returns its handle; nothing is lit until applySettings.
// Null means no RandR or no output to spare.
std::unique_ptr<VirtualDisplay> X11Displays::makeDisplay(const VirtualDisplayDescriptor& descriptor) {
  if (!state_->session->hasRandR()) return nullptr;
  const Layout layout = state_->current();
  std::lock_guard lock(state_->handleMutex);
  for (const auto& output : layout.outputs) {
    if (output.crtc || state_->handles.count(output.id)) continue;
    // The same test for a free CRTC as in hasSpareOutput and light. It doesn't reserve the CRTC,
    // so light has to look for one again.
    const bool drivable = std::any_of(output.possibleCrtcs.begin(), output.possibleCrtcs.end(), [&](RRCrtc c) {
      auto it = layout.crtcs.find(c);
      return it != layout.crtcs.end() && it->second.mode == 0 && it->second.outputs.empty();
    });
    if (!drivable) continue;
    auto handle = std::make_shared<State::Handle>();
    handle->output = output.id;
    handle->queue = descriptor.dispatchQueue;
    handle->terminationHandler = descriptor.terminationHandler;
    // Added under the lock that covered the check, so two calls at once can't get the same output.
    state_->handles.emplace(output.id, handle);
    return std::make_unique<X11VirtualDisplay>(state_, handle, descriptor);
  }
  return nullptr;
}

double X11Displays::pixelsPerPoint() { return state_->session->geometry().scale; }

std::string X11Displays::unavailableText() { return spareText; }

std::string X11Displays::refusedText() { return refusedX11Text; }

}  // namespace ambrix::x11
