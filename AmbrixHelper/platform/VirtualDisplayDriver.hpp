#pragma once
// The system's virtual-display facility. A display is described by a descriptor (identity,
// largest size, physical size, where termination is reported) and by settings (its modes), and
// made as a `VirtualDisplay` handle: the display exists exactly as long as the handle lives.

#include "AmbrixHelper/platform/DisplayServices.hpp"
#include "common/Geometry.hpp"

#include <asio/any_io_executor.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ambrix {

// The four system classes that together make up the facility; it is usable only when all are
// offered.
namespace VirtualDisplayClass {
inline constexpr std::string_view descriptor = "CGVirtualDisplayDescriptor";
inline constexpr std::string_view settings = "CGVirtualDisplaySettings";
inline constexpr std::string_view mode = "CGVirtualDisplayMode";
inline constexpr std::string_view display = "CGVirtualDisplay";
}  // namespace VirtualDisplayClass

struct VirtualDisplayDescriptor {
  // Where the termination handler is called.
  asio::any_io_executor dispatchQueue;
  std::string name;
  std::uint32_t maxPixelsWide = 0;
  std::uint32_t maxPixelsHigh = 0;
  Size sizeInMillimeters;
  std::uint32_t vendorID = 0;
  std::uint32_t productID = 0;
  std::uint32_t serialNum = 0;
  // Called on `dispatchQueue` with the display's ID when the system ends the display on its own
  // (never for a display whose handle was released first).
  std::function<void(DisplayID)> terminationHandler;
};

struct VirtualDisplayMode {
  std::uint32_t width = 0;   // points
  std::uint32_t height = 0;  // points
  double refreshRate = 0;
  friend bool operator==(const VirtualDisplayMode&, const VirtualDisplayMode&) = default;
};

struct VirtualDisplaySettings {
  std::uint32_t hiDPI = 0;  // 1: the modes are offered at 2 pixels per point
  std::vector<VirtualDisplayMode> modes;
};

// A virtual display. Destroying the handle removes the display.
class VirtualDisplay {
 public:
  virtual ~VirtualDisplay() = default;
  // The system's ID for the display; 0 when the system gave it none.
  virtual DisplayID displayID() const = 0;
  // Applies modes to the display; false when the system refuses them.
  virtual bool applySettings(const VirtualDisplaySettings& settings) = 0;
};

class VirtualDisplayDriver {
 public:
  virtual ~VirtualDisplayDriver() = default;

  // Whether the system offers the class of this name (see `VirtualDisplayClass`).
  virtual bool classAvailable(std::string_view className) = 0;
  // A fresh descriptor or settings object, or none when the system cannot make one.
  virtual std::optional<VirtualDisplayDescriptor> makeDescriptor() = 0;
  virtual std::optional<VirtualDisplaySettings> makeSettings() = 0;
  // Makes a display from a filled descriptor; null when the system refuses.
  virtual std::unique_ptr<VirtualDisplay> makeDisplay(const VirtualDisplayDescriptor& descriptor) = 0;

  // How many pixels a point has on the displays the system makes: a mode of w x h points is
  // offered at w x h times this many pixels (2 on a Mac; on X11 the whole desktop's scale).
  virtual double pixelsPerPoint() = 0;

  // What a device is told when the facility is missing or refuses a display. The defaults are
  // the Mac's; another system says what is true there.
  virtual std::string unavailableText() { return "This macOS version does not offer virtual displays."; }
  virtual std::string refusedText() { return "macOS refused to add a virtual display."; }
};

}  // namespace ambrix
