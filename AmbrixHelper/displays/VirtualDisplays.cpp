/*
 * Makes virtual displays through a driver and keeps their handles in one map, `entries_`; holding
 * a handle is what keeps its display alive. Creating one stores the handle, polls for the 2x mode,
 * places the display, lets it settle and only then announces it. Removing one drops the handle
 * first and then polls the system's list until the ID is gone. The public coroutines only wrap
 * private step coroutines, so that a cancelled caller still runs the whole sequence. Between
 * pauses other main-loop work can change the map, so an entry must be looked up again after each
 * wait.
 */
#include "AmbrixHelper/displays/VirtualDisplays.hpp"

#include "AmbrixHelper/displays/DisplayCatalogue.hpp"
#include "link/records/LinkError.hpp"
#include "link/concurrency/Pause.hpp"

#include <asio/post.hpp>
#include <asio/this_coro.hpp>

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>

namespace ambrix {

namespace {

constexpr const char* setupText = "Could not set up the virtual display.";

LinkError displayFailed(const std::string& message) { return LinkError(LinkError::Code::displayFailed, message); }

long long millisecondsOf(std::chrono::steady_clock::duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// Whole seconds are written in seconds, everything else in milliseconds: 5000 ms becomes "5 s",
// 250 ms stays "250 ms".
std::string durationText(std::chrono::steady_clock::duration d) {
  const long long ms = millisecondsOf(d);
  return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

// A task that was cancelled keeps going: its later co_awaits must not throw, and the caller's
// own setting comes back afterwards.
template <class T>
asio::awaitable<T> keepGoingWhenCancelled(asio::awaitable<T> steps) {
  const bool throwing = co_await asio::this_coro::throw_if_cancelled();
  co_await asio::this_coro::throw_if_cancelled(false);
  std::exception_ptr error;
  std::optional<T> result;
  try {
    result = co_await std::move(steps);
  } catch (...) {
    error = std::current_exception();
  }
  // An exception is carried out of the catch block because `co_await` is not allowed inside a
  // handler, and the caller's setting has to be restored on the failing path too.
  co_await asio::this_coro::throw_if_cancelled(throwing);
  if (error) std::rethrow_exception(error);
  co_return std::move(*result);
}

// `std::optional<void>` does not exist, so steps without a result need this overload.
asio::awaitable<void> keepGoingWhenCancelled(asio::awaitable<void> steps) {
  const bool throwing = co_await asio::this_coro::throw_if_cancelled();
  co_await asio::this_coro::throw_if_cancelled(false);
  std::exception_ptr error;
  try {
    co_await std::move(steps);
  } catch (...) {
    error = std::current_exception();
  }
  co_await asio::this_coro::throw_if_cancelled(throwing);
  if (error) std::rethrow_exception(error);
}

}  // namespace

VirtualDisplays::VirtualDisplays(VirtualDisplayDriver& driver, DisplayServices& services,
                                 asio::any_io_executor mainQueue, Timing timing)
    : driver_(driver),
      services_(services),
      mainQueue_(std::move(mainQueue)),
      timing_(timing),
      self_(std::make_shared<VirtualDisplays*>(this)) {}

// `self_` is declared last and therefore destroyed first. By the time `entries_` releases the
// displays, termination handlers can no longer reach this object.
VirtualDisplays::~VirtualDisplays() = default;

bool VirtualDisplays::isAvailable() const {
  return driver_.classAvailable(VirtualDisplayClass::descriptor) &&
         driver_.classAvailable(VirtualDisplayClass::settings) && driver_.classAvailable(VirtualDisplayClass::mode) &&
         driver_.classAvailable(VirtualDisplayClass::display);
}

// Not a coroutine itself: the steps start only when the returned awaitable is awaited.
asio::awaitable<DisplayID> VirtualDisplays::create(double width, double height, double scale) {
  return keepGoingWhenCancelled(createSteps(width, height, scale));
}

asio::awaitable<void> VirtualDisplays::remove(DisplayID displayID) {
  return keepGoingWhenCancelled(removeSteps(displayID));
}

asio::awaitable<void> VirtualDisplays::waitUntilGone(std::vector<DisplayID> ids) {
  return keepGoingWhenCancelled(goneSteps(std::move(ids)));
}

asio::awaitable<DisplayID> VirtualDisplays::createSteps(double width, double height, double scale) {
  // For example, a 390 x 844 screen at scale 3 gives 585 x 1266 after halving, then 640 x 1385
  // points once enlarged to the minimum width. The descriptor below then allows 1280 x 2770
  // pixels.
  if (!isAvailable()) throw displayFailed(driver_.unavailableText());
  const DisplaySizing sizing(width, height, scale);
  const auto pw = static_cast<std::uint32_t>(sizing.points.width);
  const auto ph = static_cast<std::uint32_t>(sizing.points.height);

  std::optional<VirtualDisplayDescriptor> descriptor = driver_.makeDescriptor();
  std::optional<VirtualDisplaySettings> settings = driver_.makeSettings();
  if (!descriptor || !settings) throw displayFailed(setupText);
  settings->hiDPI = 1;
  settings->modes = {VirtualDisplayMode{pw, ph, 60.0}};

  descriptor->dispatchQueue = mainQueue_;
  descriptor->name = displayName;
  descriptor->maxPixelsWide = 2 * pw;
  descriptor->maxPixelsHigh = 2 * ph;
  // As if the panel had 220 pixels per inch.
  descriptor->sizeInMillimeters = Size{2.0 * pw / 220 * 25.4, 2.0 * ph / 220 * 25.4};
  descriptor->vendorID = vendorID;
  descriptor->productID = productID;
  // The number is used up even if the display is refused further down, so a retry gets a new one.
  descriptor->serialNum = nextSerial_++;
  // The ending is posted, never handled inside the driver's call. As nothing suspends between
  // making the display and storing its entry, `endedBySystem` cannot run before the entry is there
  // to erase.
  descriptor->terminationHandler = [weak = std::weak_ptr<VirtualDisplays*>(self_),
                                    queue = mainQueue_](DisplayID ended) {
    asio::post(queue, [weak, ended] {
      if (auto owner = weak.lock()) (*owner)->endedBySystem(ended);
    });
  };

  std::unique_ptr<VirtualDisplay> display = driver_.makeDisplay(*descriptor);
  // An ID of 0 counts as a refusal. The handle is released before the throw, and no entry has been
  // made yet, so a failed attempt leaves nothing to undo.
  if (!display || display->displayID() == 0 || !display->applySettings(*settings)) {
    display.reset();
    throw displayFailed(driver_.refusedText());
  }
  const DisplayID id = display->displayID();
  // Must come before the first pause: the map now owns the handle, and `displayIDs` already
  // reports the display while it settles.
  entries_.insert_or_assign(id, Entry{std::move(display), sizing});

  // Running out of attempts is not an error; the display is then placed and returned in whatever
  // mode it has.
  for (int attempt = 1; attempt <= modeCheckAttempts; ++attempt) {
    co_await pauseFor(timing_.modeCheckPause);
    if (modeCheck(id, sizing)) break;
  }
  // Placed after the mode checks because the position depends on the display's width, which a mode
  // change can alter.
  place(id);
  co_await pauseFor(timing_.settlePause);

  // The system may have ended the display (or the helper dropped it) while it settled; its ID
  // would name nothing.
  if (!entries_.count(id)) throw displayFailed(driver_.refusedText());
  if (onChange) onChange();
  co_return id;
}

// One attempt, true once the 2x mode is current or was set successfully. With 2 pixels per point,
// a width of 1024 points looks for 2048 pixels. A failed switch returns false, so the caller tries
// again after the next pause.
bool VirtualDisplays::modeCheck(DisplayID display, const DisplaySizing& sizing) {
  const auto pw = static_cast<std::uint32_t>(sizing.points.width);
  const auto ph = static_cast<std::uint32_t>(sizing.points.height);
  // The system's own pixels per point: a desktop of scale 1 never offers a 2x mode, so waiting
  // for one would only cost the 3 s of checks.
  const auto pixelWidth = static_cast<std::uint32_t>(std::lround(driver_.pixelsPerPoint() * pw));
  const std::vector<DisplayMode> modes = services_.copyAllDisplayModes(display, true);
  auto twoX = std::find_if(modes.begin(), modes.end(), [&](const DisplayMode& m) {
    return m.width == pw && m.height == ph && m.pixelWidth == pixelWidth && m.usableForDesktopGUI;
  });
  if (twoX == modes.end()) {
    note("  no usable 2x mode yet (" + std::to_string(modes.size()) + " modes listed)");
    return false;
  }
  if (auto current = services_.copyDisplayMode(display);
      current && current->width == twoX->width && current->pixelWidth == twoX->pixelWidth)
    return true;
  const DisplayError code = services_.setDisplayMode(display, *twoX);
  note("  set 2x mode: " + std::to_string(code));
  return code == DisplayResult::success;
}

// Puts the display's right edge at the left edge of the leftmost display that is not the helper's,
// with its top at 0. With others starting at 0 and -1920, a display 1024 wide goes to x = -2944.
// Without any others it ends at 0. If no configuration can be begun, it stays where the system put
// it.
void VirtualDisplays::place(DisplayID display) {
  std::optional<double> left;
  for (DisplayID other : DisplayCatalogue::activeDisplayIDs(services_)) {
    if (other == display || entries_.count(other)) continue;
    const double x = services_.displayBounds(other).minX();
    left = left ? std::min(*left, x) : x;
  }
  DisplayConfiguration configuration = 0;
  if (services_.beginConfiguration(configuration) != DisplayResult::success) return;
  const double x = left.value_or(0) - services_.displayBounds(display).width();
  services_.configureDisplayOrigin(configuration, display, static_cast<std::int32_t>(x), 0);
  if (services_.completeConfiguration(configuration, ConfigureOption::forSession) != DisplayResult::success)
    services_.cancelConfiguration(configuration);
}

asio::awaitable<void> VirtualDisplays::removeSteps(DisplayID displayID) {
  // Dropping the handle is what makes the display go away, so it precedes the wait. It also means
  // a late termination report finds no entry and cannot call `onChange` a second time.
  if (!dropEntry(displayID)) co_return;
  std::vector<DisplayID> ids{displayID};
  co_await goneSteps(std::move(ids));
  if (onChange) onChange();
}

asio::awaitable<void> VirtualDisplays::goneSteps(std::vector<DisplayID> ids) {
  auto anyListed = [&] {
    const std::vector<DisplayID> active = DisplayCatalogue::activeDisplayIDs(services_);
    return std::any_of(ids.begin(), ids.end(),
                       [&](DisplayID id) { return std::find(active.begin(), active.end(), id) != active.end(); });
  };
  if (!anyListed()) {
    note("  gone after 0 ms");
    co_return;
  }
  // The times reported are pause counts, not measurements: a cancelled task runs through these
  // checks without waiting and still reports k times the pause.
  for (int k = 1; k <= goneChecks; ++k) {
    co_await pauseFor(timing_.gonePause);
    if (k < goneChecks && !anyListed()) {
      note("  gone after " + std::to_string(millisecondsOf(timing_.gonePause * k)) + " ms");
      co_return;
    }
  }
  note("  still listed after " + durationText(timing_.gonePause * goneChecks));
}

asio::awaitable<void> VirtualDisplays::pauseFor(std::chrono::steady_clock::duration duration) {
  // The cancelled state persists, so after a cancellation every further pause returns here
  // immediately.
  auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) co_return;
  co_await pause(duration);
}

std::optional<DisplaySizing> VirtualDisplays::sizingOf(DisplayID displayID) const {
  auto it = entries_.find(displayID);
  if (it == entries_.end()) return std::nullopt;
  return it->second.sizing;
}

std::set<DisplayID> VirtualDisplays::displayIDs() const {
  std::set<DisplayID> ids;
  for (const auto& [id, entry] : entries_) ids.insert(id);
  return ids;
}

bool VirtualDisplays::dropEntry(DisplayID displayID) { return entries_.erase(displayID) != 0; }

void VirtualDisplays::dropAll() { entries_.clear(); }

// Does nothing for a display the helper has already dropped itself.
void VirtualDisplays::endedBySystem(DisplayID display) {
  if (entries_.erase(display) && onChange) onChange();
}

void VirtualDisplays::note(const std::string& line) const {
  if (trace) trace(line);
}

}  // namespace ambrix
