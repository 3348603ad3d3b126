/*
 * Creates, places and paints the black cover windows and keeps the shown ones on top. Window
 * changes go out on the request connection, while Expose events arrive and painting happens on the
 * event connection. State joins the two: each window registers its note there,
 * orderFrontRegardless and orderOut update the shown set, and the event listener uses both to
 * repaint or raise. A window holds State by shared pointer, so it can outlive the X11CoverWindows
 * that made it, though its listener is then gone. The state mutex is released before either
 * connection is taken.
 */
#include "AmbrixHelper/platform/x11/X11CoverWindows.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/shape.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <set>

namespace ambrix::x11 {

struct X11CoverWindows::State {
  std::shared_ptr<X11Session> session;
  std::shared_ptr<Screens> screens;

  std::mutex mutex;
  std::map<Window, CoverNote> windows;  // every cover window, with what it shows
  // The subset of `windows` that has been ordered front; these are the ones raised again when
  // something covers them.
  std::set<Window> shown;

  // Drawing happens on the event connection, where the windows' Expose events arrive.
  GC gc = nullptr;
  XFontStruct* font = nullptr;
  // Scale the font was loaded for. Zero matches no real scale, so the first draw loads one.
  double fontScale = 0;
  unsigned long grey = 0;

  // Works on a copy so that the mutex isn't held while waiting for the request connection.
  void raiseShown() {
    std::vector<Window> raise;
    {
      std::lock_guard lock(mutex);
      raise.assign(shown.begin(), shown.end());
    }
    if (raise.empty()) return;
    LockedDisplay display = session->requests();
    for (Window w : raise) XRaiseWindow(display, w);
    XFlush(display);
  }

  // Paints the whole note, centred as one block. The graphics context and colour are made on the
  // first draw and the font on a scale change; they belong to the event connection, so this must
  // run there.
  void draw(Display* display, Window window, const CoverNote& note) {
    const double scale = session->geometry().scale;
    if (!gc) {
      gc = XCreateGC(display, window, 0, nullptr);
      XColor colour{};
      // X colour channels have 16 bits: an opacity of 0.6 becomes 39321 in red, green and blue
      // alike.
      const auto level = static_cast<unsigned short>(std::lround(std::clamp(note.whiteOpacity, 0.0, 1.0) * 65535));
      colour.red = colour.green = colour.blue = level;  // white at that opacity over black
      const Colormap map = DefaultColormap(display, DefaultScreen(display));
      grey = XAllocColor(display, map, &colour) ? colour.pixel : WhitePixel(display, DefaultScreen(display));
    }
    if (fontScale != scale) {
      if (font) XFreeFont(display, font);
      // The font is asked for by pixel size, so points are scaled first: the default 13 points at
      // scale 2 asks for 26 pixels.
      const int pixels = static_cast<int>(std::lround((note.textPointSize > 0 ? note.textPointSize : 13) * scale));
      const std::string weight = note.mediumWeight ? "medium" : "bold";
      const std::string name = "-*-helvetica-" + weight + "-r-normal--" + std::to_string(pixels) + "-*-*-*-p-*-iso8859-1";
      font = XLoadQueryFont(display, name.c_str());
      // A server without scalable Helvetica still gets a font; if even this one is missing, the
      // lock is drawn without text.
      if (!font) font = XLoadQueryFont(display, "fixed");
      fontScale = scale;
    }
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(display, window, &attributes)) return;
    XSetForeground(display, gc, grey);

    const int symbol = static_cast<int>(std::lround((note.symbolPointSize > 0 ? note.symbolPointSize : 15) * scale));
    const int spacing = static_cast<int>(std::lround(note.spacing * scale));
    const int ascent = font ? font->ascent : 0, descent = font ? font->descent : 0;
    const int textWidth = font ? XTextWidth(font, note.text.c_str(), static_cast<int>(note.text.size())) : 0;
    // The block is the lock, the gap and one line of text. With 15, 8, 12 and 3 pixels it is 38
    // high, so in a 1080 pixel window it starts at 521.
    const int total = symbol + spacing + ascent + descent;
    const int top = (attributes.height - total) / 2;
    const int middle = attributes.width / 2;

    // The lock: a shackle over a body.
    const int bodyWidth = symbol * 3 / 4, bodyHeight = symbol * 11 / 20;
    const int bodyTop = top + symbol - bodyHeight;
    const int shackleWidth = bodyWidth * 3 / 5;
    const int line = std::max(1, symbol / 7);
    XSetLineAttributes(display, gc, static_cast<unsigned>(line), LineSolid, CapButt, JoinMiter);
    // Arc angles are in 64ths of a degree, so 180 * 64 from zero draws the upper half of the
    // circle. The two lines below carry its ends down to the body.
    XDrawArc(display, window, gc, middle - shackleWidth / 2, top + line / 2, static_cast<unsigned>(shackleWidth),
             static_cast<unsigned>(shackleWidth), 0, 180 * 64);
    const int legTop = top + line / 2 + shackleWidth / 2;
    XDrawLine(display, window, gc, middle - shackleWidth / 2, legTop, middle - shackleWidth / 2, bodyTop);
    XDrawLine(display, window, gc, middle + shackleWidth / 2, legTop, middle + shackleWidth / 2, bodyTop);
    XFillRectangle(display, window, gc, middle - bodyWidth / 2, bodyTop, static_cast<unsigned>(bodyWidth),
                   static_cast<unsigned>(bodyHeight));

    if (font) {
      XSetFont(display, gc, font->fid);
      XDrawString(display, window, gc, middle - textWidth / 2, top + symbol + spacing + ascent, note.text.c_str(),
                  static_cast<int>(note.text.size()));
    }
  }

  void onEvent(const XEvent& event) {
    // The count tells how many Expose events still follow; drawing waits for the last, since draw
    // repaints the whole note anyway.
    if (event.type == Expose && event.xexpose.count == 0) {
      CoverNote note;
      {
        std::lock_guard lock(mutex);
        auto it = windows.find(event.xexpose.window);
        if (it == windows.end()) return;
        note = it->second;
      }
      session->withEventConnection([&](Display* display) { draw(display, event.xexpose.window, note); });
      return;
    }
    // Another window mapped, or raised straight above a cover window: cover it again.
    bool above = false;
    {
      std::lock_guard lock(mutex);
      if (shown.empty()) return;
      // Cover windows are left out here and below, or raising one would set off another raise
      // without end.
      if (event.type == MapNotify) above = !windows.count(event.xmap.window);
      // The event's `above` field names the sibling directly below the configured window, so this
      // matches a window placed right on top of a shown cover.
      if (event.type == ConfigureNotify)
        above = !windows.count(event.xconfigure.window) && shown.count(event.xconfigure.above);
    }
    if (above) raiseShown();
  }
};

namespace {

class X11CoverWindow final : public CoverWindow {
 public:
  X11CoverWindow(std::shared_ptr<X11CoverWindows::State> state, Window window)
      : state_(std::move(state)), window_(window) {}
  ~X11CoverWindow() override { close(); }

  void setFrame(const Rect& frame, bool display) override {
    if (!window_) return;
    // Toolkit frames are measured up from the bottom of the first screen.
    const std::vector<ScreenInfo> screens = state_->screens->screens();
    const double firstHeight = screens.empty() ? frame.maxY() : screens.front().frame.height();
    LockedDisplay x = state_->session->requests();
    const DesktopGeometry g = state_->session->geometry(x);
    // Flips the upward axis to X's downward one. With a first screen 1080 high, a frame whose top
    // edge is at 1000 starts 80 points below the top. The scale and root origin are then applied
    // by the geometry.
    const int left = g.toPixelsX(frame.minX()), top = g.toPixelsY(firstHeight - frame.maxY());
    // X refuses a window with a zero side, so an empty frame becomes one pixel.
    const int width = std::max(1, g.toPixels(frame.width())), height = std::max(1, g.toPixels(frame.height()));
    XMoveResizeWindow(x, window_, left, top, static_cast<unsigned>(width), static_cast<unsigned>(height));
    // Zero width and height reach to the window's edges, and True asks for Expose events, which
    // make onEvent paint the note again at the new size.
    if (display) XClearArea(x, window_, 0, 0, 0, 0, True);
    XFlush(x);
  }

  void orderFrontRegardless() override {
    if (!window_) return;
    {
      std::lock_guard lock(state_->mutex);
      state_->shown.insert(window_);
    }
    LockedDisplay x = state_->session->requests();
    XMapRaised(x, window_);
    XFlush(x);
  }

  void orderOut() override {
    if (!window_) return;
    {
      std::lock_guard lock(state_->mutex);
      state_->shown.erase(window_);
    }
    LockedDisplay x = state_->session->requests();
    XUnmapWindow(x, window_);
    XFlush(x);
  }

  void close() override {
    // Makes closing repeatable: an explicit close leaves window_ at zero, and the destructor's
    // call then does nothing.
    if (!window_) return;
    {
      std::lock_guard lock(state_->mutex);
      state_->shown.erase(window_);
      state_->windows.erase(window_);
    }
    LockedDisplay x = state_->session->requests();
    XDestroyWindow(x, window_);
    XFlush(x);
    window_ = 0;
  }

 private:
  std::shared_ptr<X11CoverWindows::State> state_;
  Window window_;
};

}  // namespace

X11CoverWindows::X11CoverWindows(std::shared_ptr<X11Session> session, std::shared_ptr<Screens> screens)
    : state_(std::make_shared<State>()) {
  state_->session = std::move(session);
  state_->screens = std::move(screens);
  // State owns the session, which keeps the listener. A strong pointer in the listener would form
  // a ring that is never released.
  std::weak_ptr<State> weak = state_;
  listener_ = state_->session->addListener([weak](const XEvent& event) {
    if (auto state = weak.lock()) state->onEvent(event);
  });
}

X11CoverWindows::~X11CoverWindows() {
  state_->session->removeListener(listener_);
  // The context and font were made on the event connection and are freed on the same one, after
  // the listener can no longer start a draw.
  state_->session->withEventConnection([&](Display* display) {
    if (state_->gc) XFreeGC(display, state_->gc);
    if (state_->font) XFreeFont(display, state_->font);
    state_->gc = nullptr;
    state_->font = nullptr;
  });
}

std::unique_ptr<CoverWindow> X11CoverWindows::makeCoverWindow(const CoverWindowStyle& style) {
  CoverNote note = style.note;
  // The style's sentence is replaced; sizes, weight and opacity are kept.
  note.text = noteText;
  Window window = 0;
  {
    LockedDisplay x = state_->session->requests();
    const int screen = DefaultScreen(*x);
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    attributes.background_pixel = BlackPixel(*x, screen);
    attributes.border_pixel = BlackPixel(*x, screen);
    // Starts as an unmapped single pixel; setFrame gives it its place and orderFrontRegardless
    // shows it.
    window = XCreateWindow(x, state_->session->root(), 0, 0, 1, 1, 0, CopyFromParent, InputOutput, CopyFromParent,
                           CWOverrideRedirect | CWBackPixel | CWBorderPixel, &attributes);
    XStoreName(x, window, "Ambrix Helper curtain");
    // Clicks go to whatever lies below.
    XserverRegion empty = XFixesCreateRegion(x, nullptr, 0);
    // A region without rectangles lets no pointer input in, whereas None would restore the default
    // shape. The server has taken its contents by the time the region is destroyed.
    XFixesSetWindowShapeRegion(x, window, ShapeInput, 0, 0, empty);
    XFixesDestroyRegion(x, empty);
    // The event connection selects input on this window next. Requests on two connections have no
    // order between them, so the window must exist on the server first.
    XSync(x, False);
  }
  {
    std::lock_guard lock(state_->mutex);
    // Stored before Expose is selected, so that the first event already finds its note.
    state_->windows.emplace(window, note);
  }
  state_->session->withEventConnection([&](Display* events) {
    XSelectInput(events, window, ExposureMask);
    XSync(events, False);
  });
  return std::make_unique<X11CoverWindow>(state_, window);
}

}  // namespace ambrix::x11
