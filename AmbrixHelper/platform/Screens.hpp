#pragma once
// The window system's screens, as the application toolkit sees them. Frames are in the
// toolkit's screen coordinates: points, origin at the bottom-left corner of the first screen,
// y growing upwards. The first screen is the one with the menu bar.

#include "common/Geometry.hpp"

#include <asio/any_io_executor.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ambrix {

struct ScreenInfo {
  // The display the screen shows ("NSScreenNumber" of its device description), if it says.
  std::optional<std::uint32_t> screenNumber;
  Rect frame;
  // The frame without the menu bar and the Dock.
  Rect visibleFrame;
  std::string localizedName;
  friend bool operator==(const ScreenInfo&, const ScreenInfo&) = default;
};

// A registration for screen-change notifications; destroying it unregisters (no call starts
// after the destructor returns on the notification's queue).
class ScreenChangeObservation {
 public:
  virtual ~ScreenChangeObservation() = default;
};

class Screens {
 public:
  virtual ~Screens() = default;
  // Safe from any thread.
  virtual std::vector<ScreenInfo> screens() = 0;
  // Calls `handler` on `queue` whenever the screens' parameters change (screens added or
  // removed, frames or modes changed), for as long as the returned registration lives.
  virtual std::unique_ptr<ScreenChangeObservation> observeScreenChanges(
      asio::any_io_executor queue, std::function<void()> handler) = 0;
};

}  // namespace ambrix
