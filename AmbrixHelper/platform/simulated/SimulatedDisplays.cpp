/*
 * Keeps a set of pretend displays in memory and answers display, virtual display, screen and cover
 * window calls from it. All data sits in one State behind one mutex. The handles given out hold
 * weak pointers to that State and an index or key into it, so they can outlive the
 * SimulatedDisplays object. A method that changes the displays does so under the lock, collects
 * the observers with changed(), releases the lock and passes them to deliver(), which posts their
 * handlers. The last part builds the same setup from JSON, reporting bad input as
 * std::invalid_argument.
 */
#include "AmbrixHelper/platform/simulated/SimulatedDisplays.hpp"

#include <asio/post.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <utility>

namespace ambrix {

// The pixel size is twice the point size in each direction: a frame of 1440 by 900 gives 2880 by
// 1800 pixels.
SimulatedDisplay SimulatedDisplay::builtIn(DisplayID id, Rect frame) {
  SimulatedDisplay d;
  d.id = id;
  d.name = "Built-in Retina Display";
  d.frame = frame;
  d.pixelWidth = static_cast<std::uint32_t>(frame.width() * 2);
  d.pixelHeight = static_cast<std::uint32_t>(frame.height() * 2);
  d.vendor = 0x610;
  d.model = 0xA050;
  return d;
}

SimulatedDisplay SimulatedDisplay::external(DisplayID id, Rect frame, std::string name) {
  SimulatedDisplay d;
  d.id = id;
  d.name = std::move(name);
  d.frame = frame;
  d.vendor = 0x10AC;
  // Adding the ID gives displays with different IDs different model numbers: ID 2 gives 0x4202.
  d.model = 0x4200 + id;
  return d;
}

namespace {

// Negative values become 0 before the cast to unsigned. The rest round to the nearest whole
// number, so 1079.6 gives 1080.
std::uint32_t whole(double v) { return static_cast<std::uint32_t>(std::llround(std::max(v, 0.0))); }

}  // namespace

// The methods below do not lock. Callers must hold the mutex, and since std::mutex is not
// recursive, a helper that locked again would hang or worse.
struct SimulatedDisplays::State {
  struct Entry {
    SimulatedDisplay config;  // frame is kept current; pixel sizes come from `modes`
    std::vector<DisplayMode> modes;
    // An ID and not a pointer, because adding to the mode list can move its elements.
    std::optional<std::uint64_t> currentModeID;
    // Keeps counting when applySettings clears the modes, so an ID from the old list cannot match
    // a mode in the new one.
    std::uint64_t nextModeID = 1;
    // Made displays only.
    std::optional<std::size_t> record;
    std::optional<DisplayMode> pendingTwoXMode;  // listed once enough checks were made
    // Empty means the pending mode is not listed, however often the modes are read.
    std::optional<int> twoXAfterChecks;
    bool switchesModeItself = false;
    int lingering = -1;  // >= 0: released; listings it still shows up in
  };

  struct Observer {
    asio::any_io_executor queue;
    std::function<void()> handler;
    // Shared with the observation handle and with tasks already posted, so ending the observation
    // also silences those tasks.
    std::shared_ptr<std::atomic<bool>> active;
  };

  mutable std::mutex mutex;
  // The order in which displays were added. It sets the order of listings and decides which
  // display becomes main when the main one goes.
  std::vector<DisplayID> order;
  std::map<DisplayID, Entry> entries;
  // 0 while there are no displays.
  DisplayID main = 0;
  VirtualDisplayOptions options;
  DisplayID nextVirtualID = 0;
  // Grows only, because handles and entries refer to records by index. Records therefore stay
  // readable after their display is gone.
  std::vector<VirtualDisplayRecord> records;
  // Maps each open configuration to its index in the history below. Completing or cancelling
  // removes the mapping but keeps the record.
  std::map<DisplayConfiguration, std::size_t> openConfigurations;
  std::vector<ConfigurationRecord> configurations;
  DisplayConfiguration nextConfiguration = 1;
  bool failBegin = false;
  bool failComplete = false;
  std::vector<CoverWindowRecord> coverWindows;
  std::map<std::uint64_t, Observer> observers;
  std::uint64_t nextObserver = 1;
  int notifications = 0;

  // --- under the lock ---

  Entry* find(DisplayID id) {
    auto it = entries.find(id);
    return it == entries.end() ? nullptr : &it->second;
  }
  // Leaves out released displays that are still lingering. Methods that change a display or list
  // its modes use this, while simple queries such as bounds or vendor use find() and still answer
  // for a lingering one.
  Entry* findLive(DisplayID id) {
    Entry* e = find(id);
    return e && e->lingering < 0 ? e : nullptr;
  }

  // The pointer leads into the mode list, so it is good only until that list changes.
  const DisplayMode* currentMode(const Entry& e) const {
    if (!e.currentModeID) return nullptr;
    for (const auto& m : e.modes)
      if (m.modeID == *e.currentModeID) return &m;
    return nullptr;
  }

  // Overwrites whatever ID the caller's mode carries. The ID is set on the stored copy, not on the
  // caller's object, so use the return value or modes.back() afterwards.
  std::uint64_t addMode(Entry& e, DisplayMode mode) {
    mode.modeID = e.nextModeID++;
    e.modes.push_back(mode);
    return mode.modeID;
  }

  // The frame takes the mode's size in points, not pixels, and its origin stays. A mode of 1920 by
  // 1080 points with 3840 by 2160 pixels gives a frame of 1920 by 1080.
  void makeCurrent(Entry& e, const DisplayMode& mode) {
    e.currentModeID = mode.modeID;
    e.config.frame.size = Size{static_cast<double>(mode.width), static_cast<double>(mode.height)};
  }

  // Turns a description into an entry whose mode list is the one source for sizes. The frame and
  // pixel size become mode 1, made current, and the other modes follow as 2, 3 and so on. Without
  // a mode, the others start at 1 and none is current.
  Entry entryFor(SimulatedDisplay d) {
    Entry e;
    e.config = std::move(d);
    e.config.frame = e.config.frame.standardized();
    if (e.config.hasMode) {
      DisplayMode current;
      current.width = whole(e.config.frame.width());
      current.height = whole(e.config.frame.height());
      // A pixel size of 0 means one pixel per point.
      current.pixelWidth = e.config.pixelWidth ? e.config.pixelWidth : current.width;
      current.pixelHeight = e.config.pixelHeight ? e.config.pixelHeight : current.height;
      current.refreshRate = 60;
      e.currentModeID = addMode(e, current);
    }
    for (const auto& m : e.config.otherModes) addMode(e, m);
    // snapshot() fills this list again from the modes, so leftovers here would show up twice.
    e.config.otherModes.clear();
    return e;
  }

  // An ID already present gets a fresh entry but keeps its place in the order. The fresh entry has
  // no record, so a virtual display handle for that ID no longer controls it. The first display
  // added becomes main.
  void add(SimulatedDisplay d) {
    DisplayID id = d.id;
    bool known = entries.count(id) != 0;
    entries.insert_or_assign(id, entryFor(std::move(d)));
    if (!known) order.push_back(id);
    if (main == 0) main = id;
  }

  // If the main display goes, the oldest remaining one takes over. Frames are not shifted here;
  // callers that want the new main at the origin call keepMainAtOrigin() afterwards.
  void erase(DisplayID id) {
    entries.erase(id);
    order.erase(std::remove(order.begin(), order.end(), id), order.end());
    if (main == id) main = order.empty() ? 0 : order.front();
  }

  // The main display stays at the origin of global coordinates.
  void keepMainAtOrigin() {
    Entry* m = find(main);
    if (!m) return;
    // A copy is needed, because the loop also shifts the main display's own frame. If the new main
    // sits at (1440, 0), it moves to (0, 0) and a display at (0, 0) moves to (-1440, 0).
    Point o = m->config.frame.origin;
    if (o.x == 0 && o.y == 0) return;
    for (auto& [id, e] : entries) {
      e.config.frame.origin.x -= o.x;
      e.config.frame.origin.y -= o.y;
    }
  }

  std::vector<DisplayID> listed() const {
    std::vector<DisplayID> ids;
    for (DisplayID id : order) {
      const Entry& e = entries.at(id);
      // Live displays hold -1 and lingering ones a positive count, so both are listed.
      if (e.lingering != 0) ids.push_back(id);
    }
    return ids;
  }

  // Rebuilds the public description from the entry: pixel sizes come from the current mode, and
  // the remaining modes become the other modes. With no current mode the pixel sizes are 0 and all
  // modes count as others.
  SimulatedDisplay snapshot(const Entry& e) const {
    SimulatedDisplay d = e.config;
    const DisplayMode* m = currentMode(e);
    d.hasMode = m != nullptr;
    d.pixelWidth = m ? m->pixelWidth : 0;
    d.pixelHeight = m ? m->pixelHeight : 0;
    for (const auto& mode : e.modes)
      if (!m || mode.modeID != m->modeID) d.otherModes.push_back(mode);
    return d;
  }

  // The main display comes first, because its frame sets the origin for the conversion; the rest
  // follow in the order they were added. Mirroring, lingering and screenless displays are left
  // out. If the main display is one of those, the first one shown takes its role.
  std::vector<ScreenInfo> screenList() const {
    std::vector<const Entry*> shown;
    auto shows = [](const Entry& e) { return e.lingering < 0 && e.config.hasScreen && e.config.mirrors == 0; };
    if (auto it = entries.find(main); it != entries.end() && shows(it->second)) shown.push_back(&it->second);
    for (DisplayID id : order) {
      const Entry& e = entries.at(id);
      if (id != main && shows(e)) shown.push_back(&e);
    }
    std::vector<ScreenInfo> result;
    if (shown.empty()) return result;
    // The toolkit's origin is the bottom-left corner of the first screen.
    const double top = shown.front()->config.frame.maxY();
    // Global y grows downwards and the toolkit's grows upwards, so the rectangle's bottom edge is
    // measured from the top line. With a first screen 900 high, a display at y 0 and 1080 high
    // gets y = 900 - 1080 = -180.
    auto toToolkit = [top](const Rect& r) { return Rect(r.minX(), top - r.maxY(), r.width(), r.height()); };
    for (const Entry* e : shown) {
      const Rect& f = e->config.frame;
      const ScreenInsets& in = e->config.visibleInsets;
      // Insets are applied in global coordinates, before the flip. A 1440 by 900 main screen with
      // a top inset of 25 has a visible height of 875 and a toolkit y of 0. Insets larger than the
      // frame give a size of 0, not a negative one.
      Rect visible(f.minX() + in.left, f.minY() + in.top, std::max(f.width() - in.left - in.right, 0.0),
                   std::max(f.height() - in.top - in.bottom, 0.0));
      result.push_back(ScreenInfo{e->config.id, toToolkit(f), toToolkit(visible), e->config.name});
    }
    return result;
  }

  // Observers to call once the lock is released.
  std::vector<Observer> changed() {
    ++notifications;
    std::vector<Observer> due;
    for (const auto& [key, o] : observers) due.push_back(o);
    return due;
  }
};

namespace {

// Call this without the lock. Posting means a handler does not run inside the call that made the
// change, and it can call back into the simulation from its own queue.
void deliver(std::vector<SimulatedDisplays::State::Observer> due) {
  for (auto& o : due) {
    // asio throws when asked to post to an empty executor, so such observers are skipped.
    if (!o.queue) continue;
    asio::post(o.queue, [handler = o.handler, active = o.active] {
      // Tested when the task runs, not when it is posted: an observation ended in between gets no
      // late call.
      if (active->load() && handler) handler();
    });
  }
}

class SimulatedVirtualDisplay final : public VirtualDisplay {
 public:
  SimulatedVirtualDisplay(std::weak_ptr<SimulatedDisplays::State> state, DisplayID id, std::size_t record)
      : state_(std::move(state)), id_(id), record_(record) {}

  // Releases the display. The record is marked released even if the display has already gone, but
  // observers are told only if there was still a live display to take away.
  ~SimulatedVirtualDisplay() override {
    auto state = state_.lock();
    if (!state) return;
    std::vector<SimulatedDisplays::State::Observer> due;
    {
      std::lock_guard lock(state->mutex);
      state->records[record_].released = true;
      auto* e = state->findLive(id_);
      // The ID may now belong to another display, for instance one connected in its place. Only an
      // entry carrying this handle's record is touched.
      if (!e || e->record != record_) return;
      // The count is read at release, so changed options also affect displays made earlier. With 0
      // the display goes at once; with 2 it stays for two more filled listings.
      int linger = std::max(state->options.lingeringListings, 0);
      if (linger == 0)
        state->erase(id_);
      else
        e->lingering = linger;
      due = state->changed();
    }
    deliver(std::move(due));
  }

  DisplayID displayID() const override { return id_; }

  // Checks everything before changing anything, so a refusal leaves the display as it was. All
  // modes must have a size, but only the first is turned into display modes; the others are just
  // kept in the record.
  bool applySettings(const VirtualDisplaySettings& settings) override {
    auto state = state_.lock();
    if (!state) return false;
    std::vector<SimulatedDisplays::State::Observer> due;
    {
      std::lock_guard lock(state->mutex);
      auto* e = state->findLive(id_);
      if (!e || e->record != record_ || state->options.refuseSettings || settings.modes.empty()) return false;
      for (const auto& m : settings.modes)
        if (m.width == 0 || m.height == 0) return false;
      state->records[record_].settings = settings;
      const VirtualDisplayMode& first = settings.modes.front();
      // With hiDPI, a first mode of 1920 by 1080 is listed at once as 3840 by 2160 points and
      // pixels. The mode of 1920 by 1080 points with 3840 by 2160 pixels waits in pendingTwoXMode
      // until copyAllDisplayModes() lists it.
      const std::uint32_t k = settings.hiDPI ? 2 : 1;
      e->modes.clear();
      e->pendingTwoXMode.reset();
      DisplayMode plain{0, first.width * k, first.height * k, first.width * k, first.height * k,
                        first.refreshRate, true};
      state->addMode(*e, plain);
      // Uses the stored copy, since the local one still has mode ID 0.
      state->makeCurrent(*e, e->modes.back());
      if (settings.hiDPI) {
        e->pendingTwoXMode = DisplayMode{0, first.width, first.height, first.width * 2, first.height * 2,
                                         first.refreshRate, true};
      }
      due = state->changed();
    }
    deliver(std::move(due));
    return true;
  }

 private:
  std::weak_ptr<SimulatedDisplays::State> state_;
  DisplayID id_;
  std::size_t record_;
};

class SimulatedCoverWindow final : public CoverWindow {
 public:
  SimulatedCoverWindow(std::weak_ptr<SimulatedDisplays::State> state, std::size_t index)
      : state_(std::move(state)), index_(index) {}
  // Takes the window off screen but leaves closed as it is, so the record shows whether close()
  // was called.
  ~SimulatedCoverWindow() override {
    change([](CoverWindowRecord& r) { r.onScreen = false; });
  }
  // The frame is recorded even when the window is hidden or closed. The second argument has no
  // effect.
  void setFrame(const Rect& frame, bool) override {
    change([&](CoverWindowRecord& r) { r.frame = frame; });
  }
  // Counts repeated calls too, even when the window is already on screen. After close() the call
  // does nothing.
  void orderFrontRegardless() override {
    change([](CoverWindowRecord& r) {
      if (r.closed) return;
      r.onScreen = true;
      ++r.orderFrontCount;
    });
  }
  void orderOut() override {
    change([](CoverWindowRecord& r) { r.onScreen = false; });
  }
  void close() override {
    change([](CoverWindowRecord& r) {
      r.onScreen = false;
      r.closed = true;
    });
  }

 private:
  template <class F>
  void change(F f) {
    // Does nothing once the simulation is gone. The function runs under the lock, so it must not
    // call back into the simulation.
    if (auto state = state_.lock()) {
      std::lock_guard lock(state->mutex);
      f(state->coverWindows[index_]);
    }
  }
  std::weak_ptr<SimulatedDisplays::State> state_;
  std::size_t index_;
};

class SimulatedObservation final : public ScreenChangeObservation {
 public:
  SimulatedObservation(std::weak_ptr<SimulatedDisplays::State> state, std::uint64_t key,
                       std::shared_ptr<std::atomic<bool>> active)
      : state_(std::move(state)), key_(key), active_(std::move(active)) {}
  ~SimulatedObservation() override {
    // Cleared before the lock is taken, so tasks already posted are silenced even if the State is
    // gone. A handler that is already running is not waited for.
    active_->store(false);
    if (auto state = state_.lock()) {
      std::lock_guard lock(state->mutex);
      state->observers.erase(key_);
    }
  }

 private:
  std::weak_ptr<SimulatedDisplays::State> state_;
  std::uint64_t key_;
  std::shared_ptr<std::atomic<bool>> active_;
};

}  // namespace

SimulatedDisplays::SimulatedDisplays()
    : SimulatedDisplays(std::vector<SimulatedDisplay>{SimulatedDisplay::builtIn()}) {}

// Without a main ID, the first display becomes main. Frames are taken as given, without shifting,
// so the main display should already start at the origin. A main ID that is not in the list
// throws.
SimulatedDisplays::SimulatedDisplays(std::vector<SimulatedDisplay> displays, std::optional<DisplayID> main,
                                     VirtualDisplayOptions options)
    : state_(std::make_shared<State>()) {
  for (auto& d : displays) state_->add(std::move(d));
  if (main) {
    if (!state_->find(*main)) throw std::invalid_argument("the main display is not among the displays");
    state_->main = *main;
  }
  state_->options = std::move(options);
  // Must follow the line above, which puts the caller's options in place.
  state_->nextVirtualID = state_->options.firstDisplayID;
}

// Drops this object's hold on the State. Handles still around then fail to lock their weak
// pointers and their calls turn into no-ops or return false.
SimulatedDisplays::~SimulatedDisplays() = default;

// --- DisplayServices ---

DisplayError SimulatedDisplays::getActiveDisplayList(std::span<DisplayID> buffer, std::uint32_t& count) {
  std::lock_guard lock(state_->mutex);
  std::vector<DisplayID> ids = state_->listed();
  // An empty buffer asks only for the number of displays, and does not use up any lingering
  // listings.
  if (buffer.empty()) {
    count = static_cast<std::uint32_t>(ids.size());
    return DisplayResult::success;
  }
  // A short buffer gets as many IDs as fit, and count tells how many were written, not how many
  // exist.
  std::size_t n = std::min(ids.size(), buffer.size());
  std::copy_n(ids.begin(), n, buffer.begin());
  count = static_cast<std::uint32_t>(n);
  // Released displays fade from the listings one listing at a time.
  std::vector<DisplayID> gone;
  // The IDs were copied out first, so a display with a count of 1 is still in this listing and is
  // removed afterwards. Live displays at -1 are untouched. Removal waits for a second loop because
  // erasing would disturb this one.
  for (auto& [id, e] : state_->entries) {
    if (e.lingering > 0) --e.lingering;
    if (e.lingering == 0) gone.push_back(id);
  }
  for (DisplayID id : gone) state_->erase(id);
  return DisplayResult::success;
}

Rect SimulatedDisplays::displayBounds(DisplayID display) {
  std::lock_guard lock(state_->mutex);
  auto* e = state_->find(display);
  return e ? e->config.frame : Rect();
}

bool SimulatedDisplays::displayIsMain(DisplayID display) {
  std::lock_guard lock(state_->mutex);
  // With no displays the main ID is 0, so without the first test the ID 0 would count as main.
  return display != 0 && display == state_->main;
}

DisplayID SimulatedDisplays::mainDisplayID() {
  std::lock_guard lock(state_->mutex);
  return state_->main;
}

std::optional<DisplayMode> SimulatedDisplays::copyDisplayMode(DisplayID display) {
  std::lock_guard lock(state_->mutex);
  auto* e = state_->find(display);
  if (!e) return std::nullopt;
  const DisplayMode* m = state_->currentMode(*e);
  return m ? std::optional<DisplayMode>(*m) : std::nullopt;
}

// Reading the modes is itself what makes the pending mode appear. Calls are counted per display
// over its whole life, including those made before applySettings().
std::vector<DisplayMode> SimulatedDisplays::copyAllDisplayModes(DisplayID display, bool) {
  std::vector<State::Observer> due;
  std::vector<DisplayMode> modes;
  {
    std::lock_guard lock(state_->mutex);
    auto* e = state_->findLive(display);
    if (!e) return {};
    if (e->record) {
      int checks = ++state_->records[*e->record].modeChecks;
      // With a limit of 2, the third call lists the mode; with 0, the first one does. The call
      // that passes the limit already returns the new mode, because the list is copied afterwards.
      if (e->pendingTwoXMode && e->twoXAfterChecks && checks > *e->twoXAfterChecks) {
        state_->addMode(*e, *e->pendingTwoXMode);
        e->pendingTwoXMode.reset();
        // Here the display changes mode without being asked, so its frame shrinks to the new point
        // size and observers are told.
        if (e->switchesModeItself) {
          state_->makeCurrent(*e, e->modes.back());
          due = state_->changed();
        }
      }
    }
    modes = e->modes;
  }
  deliver(std::move(due));
  return modes;
}

// The display's chosen result is returned before the mode is looked up, so a failing display fails
// for unknown modes in the same way. Only the mode ID is compared; the caller's other fields are
// ignored.
DisplayError SimulatedDisplays::setDisplayMode(DisplayID display, const DisplayMode& mode) {
  std::vector<State::Observer> due;
  {
    std::lock_guard lock(state_->mutex);
    auto* e = state_->findLive(display);
    if (!e) return DisplayResult::illegalArgument;
    if (e->config.setModeResult != DisplayResult::success) return e->config.setModeResult;
    auto it = std::find_if(e->modes.begin(), e->modes.end(),
                           [&](const DisplayMode& m) { return m.modeID == mode.modeID; });
    if (it == e->modes.end()) return DisplayResult::illegalArgument;
    state_->makeCurrent(*e, *it);
    due = state_->changed();
  }
  deliver(std::move(due));
  return DisplayResult::success;
}

// The record is added to the history right away, so configurations that are neither completed nor
// cancelled can be seen there too. On failure the caller's handle is not written.
DisplayError SimulatedDisplays::beginConfiguration(DisplayConfiguration& configuration) {
  std::lock_guard lock(state_->mutex);
  if (state_->failBegin) return DisplayResult::failure;
  configuration = state_->nextConfiguration++;
  state_->openConfigurations[configuration] = state_->configurations.size();
  state_->configurations.emplace_back();
  return DisplayResult::success;
}

// Only notes the wish; no frame moves until the configuration is completed. Origins are applied in
// the order given, so the last one for a display wins.
DisplayError SimulatedDisplays::configureDisplayOrigin(DisplayConfiguration configuration, DisplayID display,
                                                       std::int32_t x, std::int32_t y) {
  std::lock_guard lock(state_->mutex);
  auto it = state_->openConfigurations.find(configuration);
  if (it == state_->openConfigurations.end() || !state_->findLive(display)) return DisplayResult::illegalArgument;
  state_->configurations[it->second].origins.push_back({display, x, y});
  return DisplayResult::success;
}

DisplayError SimulatedDisplays::completeConfiguration(DisplayConfiguration configuration, ConfigureOption option) {
  std::vector<State::Observer> due;
  {
    std::lock_guard lock(state_->mutex);
    auto it = state_->openConfigurations.find(configuration);
    if (it == state_->openConfigurations.end()) return DisplayResult::illegalArgument;
    // The configuration stays open after this failure, so the caller can still cancel it or try
    // again.
    if (state_->failComplete) return DisplayResult::cannotComplete;
    ConfigurationRecord& record = state_->configurations[it->second];
    record.completedWith = option;
    for (const auto& o : record.origins) {
      // Looked up again, because a display may have gone since its origin was noted; it is then
      // skipped.
      if (auto* e = state_->findLive(o.display)) e->config.frame.origin = Point{double(o.x), double(o.y)};
    }
    state_->openConfigurations.erase(it);
    // Runs after all origins are set, so the arrangement moves as a whole. Main at (100, 0) and
    // another at (1540, 0) end up at (0, 0) and (1440, 0), with one notification for both.
    state_->keepMainAtOrigin();
    due = state_->changed();
  }
  deliver(std::move(due));
  return DisplayResult::success;
}

// Leaves the frames alone, so there is nothing to notify. The noted origins stay in the record.
DisplayError SimulatedDisplays::cancelConfiguration(DisplayConfiguration configuration) {
  std::lock_guard lock(state_->mutex);
  auto it = state_->openConfigurations.find(configuration);
  if (it == state_->openConfigurations.end()) return DisplayResult::illegalArgument;
  state_->configurations[it->second].cancelled = true;
  state_->openConfigurations.erase(it);
  return DisplayResult::success;
}

std::uint32_t SimulatedDisplays::displayVendorNumber(DisplayID display) {
  std::lock_guard lock(state_->mutex);
  auto* e = state_->find(display);
  return e ? e->config.vendor : 0;
}

std::uint32_t SimulatedDisplays::displayModelNumber(DisplayID display) {
  std::lock_guard lock(state_->mutex);
  auto* e = state_->find(display);
  return e ? e->config.model : 0;
}

DisplayID SimulatedDisplays::displayMirrorsDisplay(DisplayID display) {
  std::lock_guard lock(state_->mutex);
  auto* e = state_->find(display);
  return e ? e->config.mirrors : 0;
}

// --- VirtualDisplayDriver ---

bool SimulatedDisplays::classAvailable(std::string_view className) {
  std::lock_guard lock(state_->mutex);
  const auto& missing = state_->options.missingClasses;
  if (std::find(missing.begin(), missing.end(), className) != missing.end()) return false;
  return className == VirtualDisplayClass::descriptor || className == VirtualDisplayClass::settings ||
         className == VirtualDisplayClass::mode || className == VirtualDisplayClass::display;
}

std::optional<VirtualDisplayDescriptor> SimulatedDisplays::makeDescriptor() {
  std::lock_guard lock(state_->mutex);
  if (state_->options.failDescriptor) return std::nullopt;
  return VirtualDisplayDescriptor{};
}

std::optional<VirtualDisplaySettings> SimulatedDisplays::makeSettings() {
  std::lock_guard lock(state_->mutex);
  if (state_->options.failSettings) return std::nullopt;
  return VirtualDisplaySettings{};
}

// Refusal returns null and leaves no record. Otherwise the display is added with its maximum size
// as its frame, and stays so until applySettings() replaces its modes.
std::unique_ptr<VirtualDisplay> SimulatedDisplays::makeDisplay(const VirtualDisplayDescriptor& descriptor) {
  std::vector<State::Observer> due;
  std::unique_ptr<VirtualDisplay> handle;
  {
    std::lock_guard lock(state_->mutex);
    const VirtualDisplayOptions& opt = state_->options;
    if (opt.refuseDisplay || descriptor.maxPixelsWide == 0 || descriptor.maxPixelsHigh == 0) return nullptr;
    VirtualDisplayRecord record;
    record.descriptor = descriptor;
    std::size_t index = state_->records.size();
    // Imitates a driver that hands out an object without a display: a record and a handle exist,
    // but no entry is added and nobody is notified.
    if (opt.zeroDisplayID) {
      state_->records.push_back(std::move(record));
      return std::make_unique<SimulatedVirtualDisplay>(state_, 0, index);
    }
    // Skips 0 and IDs in use, lingering ones included. If 5 is next but already connected, the new
    // display gets 6 and the search for the next one starts at 7. A freed ID is thus not handed
    // out again straight away.
    DisplayID id = state_->nextVirtualID;
    while (id == 0 || state_->entries.count(id)) ++id;
    state_->nextVirtualID = id + 1;
    record.id = id;
    state_->records.push_back(std::move(record));

    // A new display appears to the right of the others until it is placed.
    double right = 0;
    // With one display 1440 wide at the origin, the new one starts at x = 1440.
    for (DisplayID other : state_->listed()) right = std::max(right, state_->entries.at(other).config.frame.maxX());
    SimulatedDisplay d;
    d.id = id;
    d.name = descriptor.name;
    d.frame = Rect(right, 0, descriptor.maxPixelsWide, descriptor.maxPixelsHigh);
    d.vendor = descriptor.vendorID;
    d.model = descriptor.productID;
    d.hasScreen = opt.withScreens;
    d.setModeResult = opt.setModeResult;
    state_->add(std::move(d));
    // These fields are set after add(), which builds a fresh entry. The values are copied, so
    // later option changes do not alter this display.
    State::Entry& e = state_->entries.at(id);
    e.record = index;
    e.twoXAfterChecks = opt.twoXModeAfterChecks;
    e.switchesModeItself = opt.switchesModeItself;
    handle = std::make_unique<SimulatedVirtualDisplay>(state_, id, index);
    due = state_->changed();
  }
  deliver(std::move(due));
  return handle;
}

// --- Screens ---

std::vector<ScreenInfo> SimulatedDisplays::screens() {
  std::lock_guard lock(state_->mutex);
  return state_->screenList();
}

std::unique_ptr<ScreenChangeObservation> SimulatedDisplays::observeScreenChanges(asio::any_io_executor queue,
                                                                                 std::function<void()> handler) {
  std::lock_guard lock(state_->mutex);
  // One flag is shared by the stored observer and the returned handle. Destroying the handle ends
  // the observation, so the caller must keep it.
  auto active = std::make_shared<std::atomic<bool>>(true);
  std::uint64_t key = state_->nextObserver++;
  state_->observers[key] = State::Observer{std::move(queue), std::move(handler), active};
  return std::make_unique<SimulatedObservation>(state_, key, active);
}

// --- CoverWindows ---

std::unique_ptr<CoverWindow> SimulatedDisplays::makeCoverWindow(const CoverWindowStyle& style) {
  std::lock_guard lock(state_->mutex);
  CoverWindowRecord record;
  // Serials start at 1 and are one more than the index the handle uses. Window records are not
  // removed, so both stay valid.
  record.serial = static_cast<int>(state_->coverWindows.size()) + 1;
  record.style = style;
  record.frame = Rect();
  state_->coverWindows.push_back(record);
  return std::make_unique<SimulatedCoverWindow>(state_, state_->coverWindows.size() - 1);
}

// --- Changes ---

void SimulatedDisplays::connect(SimulatedDisplay display) {
  if (display.id == 0) throw std::invalid_argument("a display needs a non-zero ID");
  std::vector<State::Observer> due;
  {
    std::lock_guard lock(state_->mutex);
    state_->add(std::move(display));
    due = state_->changed();
  }
  deliver(std::move(due));
}

// Works on made displays as well, but without calling their termination handler or marking the
// record. An unknown ID does nothing and notifies nobody.
void SimulatedDisplays::disconnect(DisplayID display) {
  std::vector<State::Observer> due;
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->find(display)) return;
    state_->erase(display);
    state_->keepMainAtOrigin();
    due = state_->changed();
  }
  deliver(std::move(due));
}

void SimulatedDisplays::setMirroring(DisplayID display, DisplayID source) {
  std::vector<State::Observer> due;
  {
    std::lock_guard lock(state_->mutex);
    auto* e = state_->find(display);
    if (!e || display == source) throw std::invalid_argument("no such display to mirror");
    e->config.mirrors = source;
    // The mirror takes its source's position but keeps its own size. A source of 0 ends the
    // mirroring and leaves the frame in place.
    if (auto* s = state_->find(source)) e->config.frame.origin = s->config.frame.origin;
    due = state_->changed();
  }
  deliver(std::move(due));
}

void SimulatedDisplays::setMain(DisplayID display) {
  std::vector<State::Observer> due;
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->find(display)) throw std::invalid_argument("no such display to make main");
    state_->main = display;
    // Shifts all displays, not just the new main one, so their positions relative to each other
    // stay the same.
    state_->keepMainAtOrigin();
    due = state_->changed();
  }
  deliver(std::move(due));
}

VirtualDisplayOptions SimulatedDisplays::virtualDisplayOptions() const {
  std::lock_guard lock(state_->mutex);
  return state_->options;
}

void SimulatedDisplays::setVirtualDisplayOptions(VirtualDisplayOptions options) {
  std::lock_guard lock(state_->mutex);
  // The counter only moves forward. If 12 is next, a new first ID of 20 makes it 20, while a new
  // first ID of 5 leaves it at 12.
  if (options.firstDisplayID != state_->options.firstDisplayID)
    state_->nextVirtualID = std::max(state_->nextVirtualID, options.firstDisplayID);
  state_->options = std::move(options);
}

// Imitates the system taking a virtual display away while its owner still holds the handle. The
// entry goes at once, without lingering, and the handle then refuses settings. Returns false for
// connected displays and for those already released.
bool SimulatedDisplays::endVirtualDisplay(DisplayID display) {
  std::vector<State::Observer> due;
  VirtualDisplayDescriptor descriptor;
  {
    std::lock_guard lock(state_->mutex);
    auto* e = state_->findLive(display);
    if (!e || !e->record) return false;
    VirtualDisplayRecord& record = state_->records[*e->record];
    if (record.released) return false;
    record.endedBySystem = true;
    // Copied so that the handler can be posted after the lock is released, when the record may no
    // longer be read.
    descriptor = record.descriptor;
    state_->erase(display);
    due = state_->changed();
  }
  // Posted before the observers' handlers, so on a shared queue that runs tasks in order the owner
  // hears of the end first.
  if (descriptor.dispatchQueue && descriptor.terminationHandler)
    asio::post(descriptor.dispatchQueue, [handler = descriptor.terminationHandler, display] { handler(display); });
  deliver(std::move(due));
  return true;
}

void SimulatedDisplays::setConfigurationFailures(bool failBegin, bool failComplete) {
  std::lock_guard lock(state_->mutex);
  state_->failBegin = failBegin;
  state_->failComplete = failComplete;
}

// --- Inspection ---

std::vector<DisplayID> SimulatedDisplays::listedDisplayIDs() const {
  std::lock_guard lock(state_->mutex);
  return state_->listed();
}

std::optional<SimulatedDisplay> SimulatedDisplays::display(DisplayID display) const {
  std::lock_guard lock(state_->mutex);
  auto it = state_->entries.find(display);
  if (it == state_->entries.end()) return std::nullopt;
  return state_->snapshot(it->second);
}

std::vector<VirtualDisplayRecord> SimulatedDisplays::virtualDisplayRecords() const {
  std::lock_guard lock(state_->mutex);
  return state_->records;
}

std::vector<ConfigurationRecord> SimulatedDisplays::configurations() const {
  std::lock_guard lock(state_->mutex);
  return state_->configurations;
}

std::vector<CoverWindowRecord> SimulatedDisplays::coverWindowRecords() const {
  std::lock_guard lock(state_->mutex);
  return state_->coverWindows;
}

// Copies the records of windows on screen in the order they were made, not in the order they were
// brought to the front.
std::vector<CoverWindowRecord> SimulatedDisplays::shownCoverWindows() const {
  std::lock_guard lock(state_->mutex);
  std::vector<CoverWindowRecord> shown;
  for (const auto& r : state_->coverWindows)
    if (r.onScreen && !r.closed) shown.push_back(r);
  return shown;
}

int SimulatedDisplays::screenChangeNotifications() const {
  std::lock_guard lock(state_->mutex);
  return state_->notifications;
}

// --- Scenario ---

namespace {

using nlohmann::json;

// Puts the path of the value in front of the message, as in "displays.connected[0].frame: must be
// finite".
[[noreturn]] void bad(const std::string& where, const std::string& what) {
  throw std::invalid_argument("displays." + where + ": " + what);
}

// Refusing unknown keys makes a misspelt one an error instead of a silently used default. It also
// makes sure that the value is an object before callers look up keys in it.
void onlyKeys(const json& object, const std::string& where, std::initializer_list<const char*> keys) {
  if (!object.is_object()) bad(where, "must be an object");
  for (const auto& [key, value] : object.items()) {
    if (std::none_of(keys.begin(), keys.end(), [&](const char* k) { return key == k; }))
      bad(where, "unknown key \"" + key + "\"");
  }
}

double number(const json& v, const std::string& where) {
  if (!v.is_number()) bad(where, "must be a number");
  double d = v.get<double>();
  if (!std::isfinite(d)) bad(where, "must be finite");
  return d;
}

std::uint32_t unsigned32(const json& v, const std::string& where) {
  // The sign is tested before the unsigned read, which would turn -1 into a huge number. Numbers
  // written with a fraction, even 3.0, are refused.
  if (!v.is_number_integer() || (!v.is_number_unsigned() && v.get<std::int64_t>() < 0) ||
      v.get<std::uint64_t>() > 0xFFFFFFFFull)
    bad(where, "must be a whole number from 0 to 4294967295");
  return static_cast<std::uint32_t>(v.get<std::uint64_t>());
}

bool flag(const json& v, const std::string& where) {
  if (!v.is_boolean()) bad(where, "must be true or false");
  return v.get<bool>();
}

Size size(const json& v, const std::string& where) {
  if (!v.is_array() || v.size() != 2) bad(where, "must be [width, height]");
  Size s{number(v[0], where), number(v[1], where)};
  if (s.width <= 0 || s.height <= 0) bad(where, "width and height must be greater than 0");
  return s;
}

// Expects a value that size() has passed, since it does not test for negative numbers itself.
std::uint32_t pixels(double v, const std::string& where) {
  if (v != std::floor(v) || v > 65535) bad(where, "pixel sizes must be whole numbers up to 65535");
  return static_cast<std::uint32_t>(v);
}

// The origin may be negative or fractional; only the size must be positive.
Rect rect(const json& v, const std::string& where) {
  if (!v.is_array() || v.size() != 2 || !v[0].is_array() || v[0].size() != 2)
    bad(where, "must be [[x, y], [width, height]]");
  Size s = size(v[1], where);
  return Rect(number(v[0][0], where), number(v[0][1], where), s.width, s.height);
}

SimulatedDisplay displayFrom(const json& v, const std::string& where) {
  onlyKeys(v, where,
           {"id", "name", "frame", "pixelSize", "modes", "vendor", "model", "mirrors", "screen", "visibleInsets",
            "setModeResult"});
  SimulatedDisplay d;
  // Tested first because operator[] on a const json object requires the key to exist.
  if (!v.contains("id")) bad(where, "\"id\" is required");
  d.id = unsigned32(v["id"], where + ".id");
  if (d.id == 0) bad(where + ".id", "must not be 0");
  d.name = "Display " + std::to_string(d.id);
  if (v.contains("name")) {
    if (!v["name"].is_string()) bad(where + ".name", "must be text");
    d.name = v["name"].get<std::string>();
  }
  if (!v.contains("frame")) bad(where, "\"frame\" is required");
  d.frame = rect(v["frame"], where + ".frame");
  // The display's mode is made from the frame and has whole sizes. A width of 1440.5 would give a
  // mode 1441 wide that does not match its frame.
  if (d.frame.width() != std::floor(d.frame.width()) || d.frame.height() != std::floor(d.frame.height()))
    bad(where + ".frame", "width and height must be whole points");
  if (v.contains("pixelSize")) {
    if (v["pixelSize"].is_null()) {
      // An explicit null means a display without a current mode, which differs from leaving the
      // key out.
      d.hasMode = false;
    } else {
      Size p = size(v["pixelSize"], where + ".pixelSize");
      d.pixelWidth = pixels(p.width, where + ".pixelSize");
      d.pixelHeight = pixels(p.height, where + ".pixelSize");
    }
  }
  if (v.contains("modes")) {
    if (!v["modes"].is_array()) bad(where + ".modes", "must be a list");
    for (std::size_t i = 0; i < v["modes"].size(); ++i) {
      const json& m = v["modes"][i];
      std::string at = where + ".modes[" + std::to_string(i) + "]";
      onlyKeys(m, at, {"size", "pixelSize", "usable", "refreshRate"});
      if (!m.contains("size")) bad(at, "\"size\" is required");
      DisplayMode mode;
      Size s = size(m["size"], at + ".size");
      mode.width = pixels(s.width, at + ".size");
      mode.height = pixels(s.height, at + ".size");
      // Without a pixel size the mode has one pixel per point. Its ID is left alone here, since
      // addMode() assigns it.
      Size p = m.contains("pixelSize") ? size(m["pixelSize"], at + ".pixelSize") : s;
      mode.pixelWidth = pixels(p.width, at + ".pixelSize");
      mode.pixelHeight = pixels(p.height, at + ".pixelSize");
      mode.usableForDesktopGUI = m.contains("usable") ? flag(m["usable"], at + ".usable") : true;
      mode.refreshRate = m.contains("refreshRate") ? number(m["refreshRate"], at + ".refreshRate") : 60;
      d.otherModes.push_back(mode);
    }
  }
  if (v.contains("vendor")) d.vendor = unsigned32(v["vendor"], where + ".vendor");
  if (v.contains("model")) d.model = unsigned32(v["model"], where + ".model");
  // Only the form is checked here. fromJson() checks the target once all displays are read, so a
  // display may mirror one that comes later in the list.
  if (v.contains("mirrors") && !v["mirrors"].is_null()) d.mirrors = unsigned32(v["mirrors"], where + ".mirrors");
  if (v.contains("screen")) d.hasScreen = flag(v["screen"], where + ".screen");
  if (v.contains("visibleInsets")) {
    const json& in = v["visibleInsets"];
    std::string at = where + ".visibleInsets";
    onlyKeys(in, at, {"top", "left", "bottom", "right"});
    auto inset = [&](const char* key, double fallback) {
      if (!in.contains(key)) return fallback;
      double x = number(in[key], at + "." + key);
      if (x < 0) bad(at + "." + key, "must not be negative");
      return x;
    };
    // The fallbacks apply per key once the object is present: {"left": 80} gives a top inset of 25
    // and a left inset of 80.
    d.visibleInsets = ScreenInsets{inset("top", 25), inset("left", 0), inset("bottom", 0), inset("right", 0)};
  }
  if (v.contains("setModeResult")) {
    if (!v["setModeResult"].is_number_integer()) bad(where + ".setModeResult", "must be a whole number");
    d.setModeResult = v["setModeResult"].get<std::int32_t>();
  }
  return d;
}

VirtualDisplayOptions optionsFrom(const json& v) {
  const std::string where = "virtualDisplays";
  onlyKeys(v, where,
           {"available", "missingClasses", "twoXModeAfterChecks", "switchesModeItself", "lingeringListings",
            "firstDisplayID", "withScreens", "setModeResult"});
  VirtualDisplayOptions o;
  // Marks all four classes as missing. Names from missingClasses are added to these, and repeats
  // do no harm because classAvailable() only searches the list.
  if (v.contains("available") && !flag(v["available"], where + ".available"))
    o.missingClasses = {std::string(VirtualDisplayClass::descriptor), std::string(VirtualDisplayClass::settings),
                        std::string(VirtualDisplayClass::mode), std::string(VirtualDisplayClass::display)};
  if (v.contains("missingClasses")) {
    const json& m = v["missingClasses"];
    if (!m.is_array()) bad(where + ".missingClasses", "must be a list of class names");
    for (const auto& name : m) {
      if (!name.is_string()) bad(where + ".missingClasses", "must be a list of class names");
      o.missingClasses.push_back(name.get<std::string>());
    }
  }
  // The key must be present. The upper limit keeps the value well within an int.
  auto count = [&](const char* key) {
    const json& c = v[key];
    if (!c.is_number_integer() || c.get<std::int64_t>() < 0 || c.get<std::int64_t>() > 1000000)
      bad(where + "." + key, "must be a whole number from 0 to 1000000");
    return static_cast<int>(c.get<std::int64_t>());
  };
  if (v.contains("twoXModeAfterChecks")) {
    // Null means the 2x mode is not listed at all, while a missing key keeps the default.
    if (v["twoXModeAfterChecks"].is_null())
      o.twoXModeAfterChecks.reset();
    else
      o.twoXModeAfterChecks = count("twoXModeAfterChecks");
  }
  if (v.contains("switchesModeItself")) o.switchesModeItself = flag(v["switchesModeItself"], where + ".switchesModeItself");
  if (v.contains("lingeringListings")) o.lingeringListings = count("lingeringListings");
  if (v.contains("firstDisplayID")) {
    o.firstDisplayID = unsigned32(v["firstDisplayID"], where + ".firstDisplayID");
    if (o.firstDisplayID == 0) bad(where + ".firstDisplayID", "must not be 0");
  }
  if (v.contains("withScreens")) o.withScreens = flag(v["withScreens"], where + ".withScreens");
  if (v.contains("setModeResult")) {
    if (!v["setModeResult"].is_number_integer()) bad(where + ".setModeResult", "must be a whole number");
    o.setModeResult = v["setModeResult"].get<std::int32_t>();
  }
  return o;
}

}  // namespace

// A null section gives the default setup. A missing "connected" key gives the built-in display,
// but an empty list gives no displays at all.
std::unique_ptr<SimulatedDisplays> SimulatedDisplays::fromJson(const nlohmann::json& section) {
  if (section.is_null()) return std::make_unique<SimulatedDisplays>();
  try {
    onlyKeys(section, "", {"main", "connected", "virtualDisplays"});
    std::vector<SimulatedDisplay> displays;
    if (section.contains("connected")) {
      const json& list = section["connected"];
      if (!list.is_array()) bad("connected", "must be a list of displays");
      std::set<DisplayID> seen;
      for (std::size_t i = 0; i < list.size(); ++i) {
        SimulatedDisplay d = displayFrom(list[i], "connected[" + std::to_string(i) + "]");
        // The constructor would let the second display replace the first, so repeats are caught
        // here.
        if (!seen.insert(d.id).second) bad("connected[" + std::to_string(i) + "].id", "is used twice");
        displays.push_back(std::move(d));
      }
      for (std::size_t i = 0; i < displays.size(); ++i) {
        DisplayID m = displays[i].mirrors;
        if (m != 0 && (m == displays[i].id || !seen.count(m)))
          bad("connected[" + std::to_string(i) + "].mirrors", "must name another connected display");
      }
    } else {
      displays.push_back(SimulatedDisplay::builtIn());
    }
    std::optional<DisplayID> main;
    if (section.contains("main")) {
      main = unsigned32(section["main"], "main");
      if (std::none_of(displays.begin(), displays.end(), [&](const auto& d) { return d.id == *main; }))
        bad("main", "must name a connected display");
    }
    // Picks the main display the same way the constructor does, so that the check below tests the
    // right frame. The constructor does not move frames, hence the demand that this one starts at
    // [0, 0].
    DisplayID mainID = main ? *main : (displays.empty() ? 0 : displays.front().id);
    for (const auto& d : displays)
      if (d.id == mainID && (d.frame.minX() != 0 || d.frame.minY() != 0))
        bad("main", "the main display's frame must start at [0, 0]");
    VirtualDisplayOptions options;
    if (section.contains("virtualDisplays")) options = optionsFrom(section["virtualDisplays"]);
    return std::make_unique<SimulatedDisplays>(std::move(displays), main, std::move(options));
  } catch (const json::exception& e) {
    throw std::invalid_argument(std::string("displays: ") + e.what());
  }
}

}  // namespace ambrix
