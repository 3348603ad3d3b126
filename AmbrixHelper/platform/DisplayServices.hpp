#pragma once
// The window system's display services: which displays are active, where they lie, their modes,
// and the arrangement changes the helper makes (placing a new display). Every rectangle is in
// global display coordinates: points, origin at the top-left corner of the main display, y down.
//
// Calls are safe from any thread; an adapter answers from the window system's current state.

#include "common/Geometry.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace ambrix {

using DisplayID = std::uint32_t;

// Result codes of the display calls, with the window system's values.
using DisplayError = std::int32_t;
namespace DisplayResult {
inline constexpr DisplayError success = 0;
inline constexpr DisplayError failure = 1000;
inline constexpr DisplayError illegalArgument = 1001;
inline constexpr DisplayError cannotComplete = 1004;
}  // namespace DisplayResult

// One display mode. `modeID` names the mode to the adapter (for `setDisplayMode`); the sizes are
// the mode's size in points and in pixels.
struct DisplayMode {
  std::uint64_t modeID = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t pixelWidth = 0;
  std::uint32_t pixelHeight = 0;
  double refreshRate = 0;
  bool usableForDesktopGUI = true;
  friend bool operator==(const DisplayMode&, const DisplayMode&) = default;
};

// How long a configuration change lasts.
enum class ConfigureOption : std::uint32_t {
  forAppOnly = 0,
  forSession = 1,  // for the current login session only
  permanently = 2,
};

// A display configuration being prepared (between begin and complete or cancel).
using DisplayConfiguration = std::uint64_t;

class DisplayServices {
 public:
  virtual ~DisplayServices() = default;

  // The active displays in the system's order. With an empty `buffer` only `count` is set (the
  // number of active displays); otherwise up to buffer.size() IDs are written and `count` is the
  // number written.
  virtual DisplayError getActiveDisplayList(std::span<DisplayID> buffer, std::uint32_t& count) = 0;

  // The display's bounds; the zero rectangle for a display that is not there.
  virtual Rect displayBounds(DisplayID display) = 0;
  virtual bool displayIsMain(DisplayID display) = 0;
  virtual DisplayID mainDisplayID() = 0;

  // The current mode, or none (also for a display that is not there).
  virtual std::optional<DisplayMode> copyDisplayMode(DisplayID display) = 0;
  // Every mode the display offers; with `showDuplicateLowResolutionModes` also the 1x modes that
  // have the same point size as a 2x mode.
  virtual std::vector<DisplayMode> copyAllDisplayModes(DisplayID display,
                                                       bool showDuplicateLowResolutionModes) = 0;
  // Switches the display to one of its modes (as returned by `copyAllDisplayModes`).
  virtual DisplayError setDisplayMode(DisplayID display, const DisplayMode& mode) = 0;

  // Arrangement changes: begin, set origins (global coordinates, whole points), then complete
  // (all at once) or cancel (nothing changes).
  virtual DisplayError beginConfiguration(DisplayConfiguration& configuration) = 0;
  virtual DisplayError configureDisplayOrigin(DisplayConfiguration configuration, DisplayID display,
                                              std::int32_t x, std::int32_t y) = 0;
  virtual DisplayError completeConfiguration(DisplayConfiguration configuration,
                                             ConfigureOption option) = 0;
  virtual DisplayError cancelConfiguration(DisplayConfiguration configuration) = 0;

  // The maker and model numbers the display reports (0 when unknown).
  virtual std::uint32_t displayVendorNumber(DisplayID display) = 0;
  virtual std::uint32_t displayModelNumber(DisplayID display) = 0;
  // The display this one mirrors, or 0 when it shows its own picture.
  virtual DisplayID displayMirrorsDisplay(DisplayID display) = 0;
};

}  // namespace ambrix
