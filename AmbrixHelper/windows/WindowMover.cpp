/*
 * Moves app windows to a chosen display through the accessibility interface, and puts them back
 * later. The bring functions pick a window and hand it to moveWindow, which checks it, places it
 * by a remembered layout or by default, and records its first frame in moved_; restore uses those
 * records and then drops them. Moves and restores save moved_ before they report the change.
 * Placements on device displays also feed layout memory, right after a move, just before a
 * restore, and from settleCheck once a window has stopped moving.
 */
#include "AmbrixHelper/windows/WindowMover.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "AmbrixHelper/displays/DisplayShape.hpp"
#include "AmbrixHelper/windows/RelativeFrame.hpp"
#include "link/records/LinkError.hpp"

namespace ambrix {
namespace {

constexpr const char* displayGoneText = "That display is gone.";
constexpr const char* notMovableText = "This window cannot be moved.";
constexpr const char* noFrontmostText = "No window is in front on the Mac.";
constexpr Size layoutMinimum{200, 150};

LinkError displayGone() { return LinkError(LinkError::Code::noSuchDisplay, displayGoneText); }

std::string appNameOf(const RunningApplication& app) {
  if (app.localizedName) return *app.localizedName;
  if (app.bundleIdentifier) return *app.bundleIdentifier;
  return "App";
}

// A comparison with NaN is false, so a frame with such a value never counts as matching.
bool within(double a, double b, double tolerance) { return std::abs(a - b) <= tolerance; }

// One point of slack on each value: x at 100 and 101 is the same frame, 100 and 102 is not.
bool sameFrame(const Rect& a, const Rect& b) {
  return within(a.origin.x, b.origin.x, 1) && within(a.origin.y, b.origin.y, 1) &&
         within(a.size.width, b.size.width, 1) && within(a.size.height, b.size.height, 1);
}

}  // namespace

// Until deviceDisplays is replaced it names no display, so no layout is looked up for a move or
// learnt. Loading moved_ here lets windows moved in an earlier run still be restored.
WindowMover::WindowMover(Workspace& workspace, AccessibilityAccess& accessibility, DisplayCatalogue& catalogue,
                         MovedWindowStore& store, LayoutStore& layouts)
    : deviceDisplays([] { return std::set<DisplayID>{}; }),
      workspace_(workspace),
      accessibility_(accessibility),
      catalogue_(catalogue),
      store_(store),
      layouts_(layouts),
      moved_(store.load()) {}

// --- Small queries ---

void WindowMover::requireTrust() const {
  // Callers that must report the problem use this; restore and settleCheck test the trust
  // themselves and return quietly.
  if (!accessibility_.isProcessTrusted())
    throw LinkError(LinkError::Code::accessibilityDenied, accessibilityDeniedText);
}

std::set<DisplayID> WindowMover::currentDeviceDisplays() const {
  // Calling an empty std::function throws, so an unset callback is taken as no device displays.
  return deviceDisplays ? deviceDisplays() : std::set<DisplayID>{};
}

// Nullopt means the display is not among those the catalogue describes now. The frame found here
// is the full one, used for the display's shape; placement uses the usable frame instead.
std::optional<Rect> WindowMover::activeBounds(DisplayID displayID) const {
  for (const auto& info : catalogue_.describeDisplays({}))
    if (info.id == displayID) return info.frame;
  return std::nullopt;
}

std::vector<RunningApplication> WindowMover::regularApps() const {
  const pid_t self = workspace_.currentProcessIdentifier();
  std::vector<RunningApplication> apps = workspace_.runningApplications();
  std::erase_if(apps, [self](const RunningApplication& app) {
    return app.activationPolicy != ActivationPolicy::regular || app.processIdentifier == self || app.isTerminated;
  });
  return apps;
}

// Gives a number only for a standard window that is not minimized. An unreadable subrole rules the
// window out, while an unreadable minimized state counts as not minimized.
std::optional<std::uint32_t> WindowMover::ordinaryWindowNumber(const AXUIElement& window) const {
  auto subrole = accessibility_.text(window, AXAttribute::subrole);
  if (!subrole || *subrole != AXSubroleValue::standardWindow) return std::nullopt;
  if (accessibility_.boolean(window, AXAttribute::minimized).value_or(false)) return std::nullopt;
  return accessibility_.windowNumber(window);
}

std::optional<WindowInfo> WindowMover::describe(const AXWindow& window, const RunningApplication& app) const {
  auto number = ordinaryWindowNumber(window.element);
  if (!number) return std::nullopt;
  auto frame = accessibility_.frame(window.element);
  if (!frame) return std::nullopt;
  return info(*number, app, window.element, *frame);
}

WindowInfo WindowMover::info(std::uint32_t number, const RunningApplication& app, const AXUIElement& window,
                             const Rect& frame) const {
  WindowInfo result;
  result.id = number;
  result.appName = appNameOf(app);
  result.bundleID = app.bundleIdentifier;
  result.title = accessibility_.text(window, AXAttribute::title).value_or("");
  result.frame = frame;
  result.displayID = catalogue_.displayContaining(frame);
  return result;
}

// Prefers the focused window, but that may be a dialog or minimized; then the first ordinary
// window in the order windowsOf gives is taken.
std::optional<AXWindow> WindowMover::mainWindowOf(const RunningApplication& app) const {
  if (auto focused = accessibility_.focusedWindowOf(app.processIdentifier); focused && ordinaryWindowNumber(focused->element))
    return focused;
  for (auto& window : accessibility_.windowsOf(app.processIdentifier))
    if (ordinaryWindowNumber(window.element)) return window;
  return std::nullopt;
}

// --- Listing and finding ---

std::vector<WindowInfo> WindowMover::listWindows() {
  requireTrust();
  std::vector<WindowInfo> windows;
  for (const auto& app : regularApps())
    for (const auto& window : accessibility_.windowsOf(app.processIdentifier))
      if (auto described = describe(window, app)) windows.push_back(std::move(*described));
  return windows;
}

// The pid narrows the search to one app. If no such app is running, all regular apps are searched;
// if it is running but lacks the window, the search ends there. Only the number is compared, so a
// minimized window is found too.
std::optional<WindowMover::Found> WindowMover::findWindow(std::uint32_t windowID, std::optional<pid_t> pid) {
  std::vector<RunningApplication> apps;
  if (pid)
    if (auto app = workspace_.runningApplication(*pid); app && !app->isTerminated) apps.push_back(std::move(*app));
  if (apps.empty()) apps = regularApps();
  for (auto& app : apps)
    for (auto& window : accessibility_.windowsOf(app.processIdentifier))
      if (accessibility_.windowNumber(window.element) == windowID) {
        // Read before the window is moved into the result, as the braces are evaluated from left
        // to right.
        pid_t owner = window.pid;
        return Found{std::move(window), owner, std::move(app)};
      }
  return std::nullopt;
}

// --- Moving ---

bool WindowMover::switchOffEnhancedInterface(const AXUIElement& appElement) const {
  // Returns true only when the attribute was on, and the caller must then switch it back on after
  // placing the window. An unreadable attribute counts as off and is left alone.
  if (!accessibility_.boolean(appElement, AXAttribute::enhancedUserInterface).value_or(false)) return false;
  accessibility_.setBool(appElement, AXAttribute::enhancedUserInterface, false);
  return true;
}

// Centres by the width the window really has: 800 wide in an area 1200 wide starting at x = 100
// goes to x = 300. A window wider than the area, or one whose frame cannot be read, starts at the
// left edge.
void WindowMover::centreAtTop(const AXUIElement& window, const Rect& usable) const {
  auto frame = accessibility_.frame(window);
  const double width = frame ? frame->size.width : usable.width();
  accessibility_.setPosition(window, {usable.minX() + std::max((usable.width() - width) * 0.5, 0.0), usable.minY()});
}

// The window goes to the area's corner before it is resized, so that the full size fits from
// there, and is centred last because the app may have settled on another width.
void WindowMover::placeByDefault(const AXUIElement& window, bool fit, const Rect& usable) const {
  accessibility_.setPosition(window, usable.origin);
  if (fit) accessibility_.setSize(window, usable.size);
  centreAtTop(window, usable);
  if (!fit) return;
  // Some apps take a size only partly the first time (or round it to their cell grid); a second
  // request usually gets them to fill the area.
  auto frame = accessibility_.frame(window);
  if (!frame) return;
  if (frame->size.width < usable.width() - 1 || frame->size.height < usable.height() - 1) {
    accessibility_.setSize(window, usable.size);
    centreAtTop(window, usable);
  }
}

// Position, size, then position again, since the app may not take the size asked for. With an area
// from 0 to 1200 and a target 900 wide at x = 300, an app that insists on 1000 ends at x = 200,
// still inside.
void WindowMover::placeAt(const AXUIElement& window, const Rect& target, const Rect& usable) const {
  accessibility_.setPosition(window, target.origin);
  if (accessibility_.isSettable(window, AXAttribute::size)) {
    accessibility_.setSize(window, target.size);
    if (auto frame = accessibility_.frame(window);
        frame && (!within(frame->size.width, target.size.width, 1) ||
                  !within(frame->size.height, target.size.height, 1)))
      accessibility_.setSize(window, target.size);
  }
  auto frame = accessibility_.frame(window);
  const Size size = frame ? frame->size : target.size;
  accessibility_.setPosition(window, clampedOrigin(size, target.origin, usable));
}

// Skips apps without a bundle identifier, which is the key of the memory, and displays that are
// not device displays.
void WindowMover::rememberLayout(const AXWindow& window, const RunningApplication& app, DisplayID displayID) {
  if (!app.bundleIdentifier || !currentDeviceDisplays().contains(displayID)) return;
  auto frame = accessibility_.frame(window.element);
  // A window that has since gone to another display must not be stored as a placement on this one.
  if (!frame || catalogue_.displayContaining(*frame) != displayID) return;
  auto bounds = activeBounds(displayID);
  if (!bounds) return;
  layouts_.rememberWindow(*app.bundleIdentifier, appNameOf(app), DisplayShape::of(bounds->size), *frame,
                          catalogue_.usableFrame(displayID));
}

void WindowMover::changed() {
  if (onChange) onChange();
}

WindowInfo WindowMover::moveWindow(const AXWindow& window, const RunningApplication& app, DisplayID displayID,
                                   bool fit, std::optional<Uuid> sessionID) {
  // Every check that can throw comes before the window is touched, so a refused move leaves the
  // window and the records as they were.
  const auto bounds = activeBounds(displayID);
  if (!bounds) throw displayGone();

  const AXUIElement& element = window.element;
  const auto number = accessibility_.windowNumber(element);
  // Has to be read before placing: for a window not moved before, this becomes the frame that
  // restore returns it to.
  const auto before = number ? accessibility_.frame(element) : std::nullopt;
  if (!number || !before || !accessibility_.isSettable(element, AXAttribute::position))
    throw LinkError(LinkError::Code::windowNotMovable, notMovableText);

  const Rect usable = catalogue_.usableFrame(displayID);
  const DisplayShape shape = DisplayShape::of(bounds->size);

  std::optional<RememberedLayout> layout;
  // A layout sets the size as well as the place, so it is used only when fitting was asked for.
  if (fit && app.bundleIdentifier && currentDeviceDisplays().contains(displayID))
    layout = layouts_.lookup(*app.bundleIdentifier, shape);

  const AXUIElement appElement = accessibility_.applicationElement(app.processIdentifier);
  const bool enhancedWasOn = switchOffEnhancedInterface(appElement);

  if (layout)
    placeAt(element, targetFrame(layout->frame, usable, layoutMinimum), usable);
  else
    placeByDefault(element, fit && accessibility_.isSettable(element, AXAttribute::size), usable);

  if (enhancedWasOn) accessibility_.setBool(appElement, AXAttribute::enhancedUserInterface, true);

  // Stores the frame the app actually took, which may differ from the target.
  rememberLayout(window, app, displayID);

  MovedWindow record;
  if (auto existing = std::find_if(moved_.begin(), moved_.end(),
                                   [&](const MovedWindow& m) { return m.windowID == *number; });
      existing != moved_.end()) {
    // A second move keeps the first original frame: a window taken from display A to B and then to
    // C still goes back to its place on A.
    record = *existing;
  } else {
    record.windowID = *number;
    record.pid = app.processIdentifier;
    record.appName = appNameOf(app);
    record.originalFrame = *before;
  }
  record.displayID = displayID;
  record.fit = fit;
  record.sessionID = sessionID;
  // The old record goes and the new one (at the end, as the latest move) comes in one save: a
  // crash can never leave a moved window without the record of where it came from, nor the
  // file with two records for one window.
  std::erase_if(moved_, [&](const MovedWindow& m) { return m.windowID == *number; });
  moved_.push_back(std::move(record));
  store_.save(moved_);
  changed();

  // Read afresh so that the caller gets the real result; the usable area stands in if the frame
  // can no longer be read.
  const Rect after = accessibility_.frame(element).value_or(usable);
  return info(*number, app, element, after);
}

WindowInfo WindowMover::bringFrontmostHere(DisplayID displayID, bool fit, std::optional<Uuid> sessionID) {
  requireTrust();
  auto front = workspace_.frontmostApplication();
  // The helper itself being in front counts as no window in front.
  if (!front || front->processIdentifier == workspace_.currentProcessIdentifier())
    throw LinkError(LinkError::Code::noFrontmostWindow, noFrontmostText);
  auto window = accessibility_.focusedWindowOf(front->processIdentifier);
  if (!window) throw LinkError(LinkError::Code::noFrontmostWindow, noFrontmostText);
  return moveWindow(*window, *front, displayID, fit, sessionID);
}

// Brings at most one window for each app, and only for apps with a layout remembered for this
// display's shape. If the display goes away midway, moveWindow throws for the remaining apps, and
// the windows already brought are still returned.
std::vector<WindowInfo> WindowMover::bringUsualWindows(DisplayID displayID, std::optional<Uuid> sessionID) {
  requireTrust();
  const auto bounds = activeBounds(displayID);
  if (!bounds) throw displayGone();
  const DisplayShape shape = DisplayShape::of(bounds->size);
  std::vector<WindowInfo> moved;
  for (const auto& app : regularApps()) {
    if (!app.bundleIdentifier || !layouts_.lookup(*app.bundleIdentifier, shape)) continue;
    auto window = mainWindowOf(app);
    if (!window) continue;
    try {
      moved.push_back(moveWindow(*window, app, displayID, true, sessionID));
    } catch (const LinkError&) {
      // A window that cannot be moved stays where it is; the others still come.
    }
  }
  return moved;
}

// With onlyRemembered, an app without a matching layout or an ordinary window gives nullopt.
// Otherwise the move needs no layout, and a missing window is an error. A display that is gone
// throws in both modes, as does a window that moveWindow refuses.
std::optional<WindowInfo> WindowMover::bringAppHere(const RunningApplication& app, DisplayID displayID,
                                                    bool onlyRemembered, std::optional<Uuid> sessionID) {
  requireTrust();
  const auto bounds = activeBounds(displayID);
  if (!bounds) throw displayGone();
  if (onlyRemembered) {
    if (!app.bundleIdentifier || !layouts_.lookup(*app.bundleIdentifier, DisplayShape::of(bounds->size)))
      return std::nullopt;
    auto window = mainWindowOf(app);
    if (!window) return std::nullopt;
    return moveWindow(*window, app, displayID, true, sessionID);
  }
  auto window = mainWindowOf(app);
  if (!window) throw LinkError(LinkError::Code::noSuchWindow, appNameOf(app) + " has no open window to bring here.");
  return moveWindow(*window, app, displayID, true, sessionID);
}

// --- Putting back ---

std::vector<MovedWindow> WindowMover::movedOn(DisplayID displayID) const {
  // The records are copies, so the caller may restore windows while going through them.
  std::vector<MovedWindow> records;
  for (const auto& record : moved_)
    if (record.displayID == displayID) records.push_back(record);
  return records;
}

void WindowMover::restore(const std::function<bool(const MovedWindow&)>& test) {
  // Copies are taken because moved_ is edited only after the loop, in one pass and with one save.
  std::vector<MovedWindow> matching;
  for (const auto& record : moved_)
    if (test(record)) matching.push_back(record);
  // Without trust nothing can be put back, so the records stay for a later try.
  if (matching.empty() || !accessibility_.isProcessTrusted()) return;

  std::set<std::uint32_t> numbers;
  for (const auto& record : matching) {
    // Entered before the search, so a window that can no longer be found loses its record as well.
    numbers.insert(record.windowID);
    auto found = findWindow(record.windowID, record.pid);
    if (!found) continue;
    // Must come before the window goes back, while it still sits where the user left it on that
    // display.
    rememberLayout(found->window, found->app, record.displayID);
    const AXUIElement appElement = accessibility_.applicationElement(found->app.processIdentifier);
    const bool enhancedWasOn = switchOffEnhancedInterface(appElement);
    const AXUIElement& element = found->window.element;
    // The position goes first so that the size is asked for at the old place, not within the
    // limits of the display it is leaving.
    accessibility_.setPosition(element, record.originalFrame.origin);
    accessibility_.setSize(element, record.originalFrame.size);
    // Again, since a size the app refused or clamped at the new place may have shifted it.
    accessibility_.setPosition(element, record.originalFrame.origin);
    if (enhancedWasOn) accessibility_.setBool(appElement, AXAttribute::enhancedUserInterface, true);
  }

  std::erase_if(moved_, [&](const MovedWindow& m) { return numbers.contains(m.windowID); });
  store_.save(moved_);
  changed();
}

// --- Layout memory ---

void WindowMover::settleCheck() {
  // Learns a placement once two checks in a row see the same frame, so a window caught in mid-drag
  // is not stored. The first check puts the frame in settling_, and the second finds it unchanged
  // and remembers it. The entry is then left out of `next`, so a window that stays still is
  // remembered at every second check.
  const std::set<DisplayID> devices = currentDeviceDisplays();
  std::vector<MovedWindow> candidates;
  for (const auto& record : moved_)
    if (devices.contains(record.displayID)) candidates.push_back(record);
  if (candidates.empty() || !accessibility_.isProcessTrusted()) {
    // Old frames are dropped so that a later check cannot match one seen before the gap.
    settling_.clear();
    return;
  }

  std::map<std::uint32_t, Rect> next;
  for (const auto& record : candidates) {
    auto found = findWindow(record.windowID, record.pid);
    if (!found) continue;
    auto frame = accessibility_.frame(found->window.element);
    // A window dragged off its recorded display is not followed; it starts afresh if it comes
    // back.
    if (!frame || catalogue_.displayContaining(*frame) != record.displayID) continue;
    if (auto seen = settling_.find(record.windowID); seen != settling_.end() && sameFrame(seen->second, *frame))
      rememberLayout(found->window, found->app, record.displayID);
    else
      next[record.windowID] = *frame;
  }
  // Replacing the whole map also forgets windows that have closed, left the display or been
  // restored.
  settling_ = std::move(next);
}

std::vector<LayoutSummary> WindowMover::listLayouts(std::optional<DisplayID> displayID) {
  // Apps without a bundle identifier cannot be matched to a layout, so they are left out.
  std::set<std::string> running;
  for (const auto& app : regularApps())
    if (app.bundleIdentifier) running.insert(*app.bundleIdentifier);
  if (!displayID) return layouts_.listLayouts(running, std::nullopt);
  auto bounds = activeBounds(*displayID);
  if (!bounds) {
    // A display that is gone has no shape, so no layout fits it.
    auto layouts = layouts_.listLayouts(running, std::nullopt);
    for (auto& layout : layouts) layout.fitsDisplay = false;
    return layouts;
  }
  return layouts_.listLayouts(running, DisplayShape::of(bounds->size));
}

}  // namespace ambrix
