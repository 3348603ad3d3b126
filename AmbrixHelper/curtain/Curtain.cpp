/*
 * Keeps one window over each display that the plan says to cover, and a marker file on disk while
 * the curtain is up. Turning on writes the marker, subscribes to screen changes and leaves the
 * window work to refresh, which also runs on each screen change. That step compares the plan with
 * the windows already held, so it can be repeated at any time. Turning off drops the subscription,
 * the windows and the marker, in that order.
 */
#include "AmbrixHelper/curtain/Curtain.hpp"

#include "AmbrixHelper/curtain/CurtainPlan.hpp"
#include "AmbrixHelper/platform/ApplicationSupport.hpp"
#include "common/AtomicFile.hpp"
#include "common/PrivateFolder.hpp"

#include <exception>
#include <string>
#include <system_error>

namespace ambrix {

std::filesystem::path Curtain::markerIn(const ApplicationSupport& support) {
  return support.stateFolder() / markerName;
}

CoverWindowStyle Curtain::coverWindowStyle() {
  CoverWindowStyle style;
  style.styleMask = 0;
  style.buffered = true;
  style.deferred = false;
  style.level = 1000;                // the screen-saver level
  style.collectionBehavior = 0x151;  // all spaces, stationary, not cycled, beside full-screen windows
  style.blackBackground = true;
  style.opaque = true;
  style.hasShadow = false;
  style.ignoresMouseEvents = true;
  // The map of windows owns each one through a unique_ptr, and dismiss closes a window before that
  // owner lets go, so closing must not release it too.
  style.releasedWhenClosed = false;
  style.hidesOnDeactivate = false;
  style.canHide = false;
  style.animates = false;
  style.note = CoverNote{"lock.fill", 15, note, 13, 8, 0.55, true, true};
  return style;
}

Curtain::Curtain(DisplayServices& services, Screens& screens, CoverWindows& windows, SystemLog& log,
                 std::filesystem::path markerURL, asio::any_io_executor mainQueue)
    : services_(services),
      screens_(screens),
      coverWindows_(windows),
      log_(log),
      catalogue_(services, screens),
      markerURL_(std::move(markerURL)),
      mainQueue_(std::move(mainQueue)),
      self_(std::make_shared<Curtain*>(this)) {
  // With an error code these calls do not throw on a file system error; a marker that cannot be
  // checked counts as absent.
  std::error_code error;
  if (std::filesystem::exists(markerURL_, error)) {
    log_.write("Ambrix Helper: the curtain was up when the last run ended; it is down now.");
    std::filesystem::remove(markerURL_, error);
  }
  removeLeftoverTemporaries(markerURL_);
}

Curtain::~Curtain() {
  // Windows and registration go with the object; the marker stays, as it does when the process
  // dies with the curtain up.
  observer_.reset();
}

void Curtain::turnOn() {
  if (isOn_) {
    refresh();
    return;
  }
  // Set before the refresh below, which does nothing while this is false.
  isOn_ = true;
  // The marker goes down before any window goes up, so a crash from here on is noticed.
  try {
    createPrivateFolder(markerURL_.parent_path());
    writeFileAtomically(markerURL_, "");
  } catch (const std::exception& e) {
    // A marker that cannot be written is only logged; the curtain still goes up.
    log_.write(std::string("Ambrix Helper: could not write the curtain marker: ") + e.what());
  }
  // The handler can arrive after the curtain is gone, and then the weak pointer no longer locks.
  // One that arrives after turning off reaches refresh and ends there.
  observer_ = screens_.observeScreenChanges(mainQueue_, [weak = std::weak_ptr<Curtain*>(self_)] {
    if (auto self = weak.lock()) (*self)->refresh();
  });
  refresh();
}

void Curtain::refresh() {
  if (!isOn_) return;
  const std::set<DisplayID> own = ambrixDisplays ? ambrixDisplays() : std::set<DisplayID>{};
  const std::vector<DisplayID> order = CurtainPlan::toCover(CurtainPlan::displays(services_, own));
  const std::set<DisplayID> cover(order.begin(), order.end());

  // Windows whose display is gone or no longer in the plan go first; erase returns the next entry,
  // so the walk stays valid.
  for (auto it = windows_.begin(); it != windows_.end();) {
    if (cover.count(it->first)) {
      ++it;
      continue;
    }
    dismiss(*it->second);
    it = windows_.erase(it);
  }
  for (DisplayID id : order) {
    std::optional<ScreenInfo> screen = catalogue_.screenFor(id);
    if (!screen) {
      // A screen the window system does not know is not covered, nor counted.
      if (auto it = windows_.find(id); it != windows_.end()) {
        dismiss(*it->second);
        windows_.erase(it);
      }
      continue;
    }
    // A new display gets an empty entry that is filled at once, while a known one keeps its window
    // and only takes the current frame. The screen check above comes first, so no empty entry is
    // ever counted as covered.
    auto& window = windows_[id];
    if (!window) window = coverWindows_.makeCoverWindow(coverWindowStyle());
    window->setFrame(screen->frame, true);
    window->orderFrontRegardless();
  }
  if (onChange) onChange();
}

void Curtain::turnOff() {
  if (!isOn_) return;
  isOn_ = false;
  observer_.reset();
  for (auto& [id, window] : windows_) dismiss(*window);
  windows_.clear();
  std::error_code error;
  // The marker goes last, so a crash while the windows come down still leaves it for the next
  // start.
  std::filesystem::remove(markerURL_, error);
  if (onChange) onChange();
}

void Curtain::dismiss(CoverWindow& window) {
  window.orderOut();
  window.close();
}

}  // namespace ambrix
