#pragma once
// Displays on X11 through RandR 1.2: a display is an output that has a CRTC, its ID the
// output's XID. Bounds are in the helper's global coordinates (points, origin at the primary
// output's top-left corner); screens are the same outputs in toolkit coordinates.
//
// Virtual displays are spare outputs (no CRTC, with a free CRTC to drive them) lit with a custom
// mode of the asked size, to the right of the lit outputs, and marked as the helper's with an
// EDID of the device-display identity and an ownership property (the helper's pid). All changes
// of one step happen inside one server grab and are undone when a step fails. Outputs that an
// ended run left marked (its pid gone, or running another program now) are turned off when the
// adapter starts. An output that the system turns
// off or takes away ends its display: the descriptor's termination handler is called.
//
// Placing a display at a negative origin is refused: X11 keeps the root's top-left corner at
// the top-left of all outputs, so an output left of the primary one would move every window.

#include "AmbrixHelper/platform/DisplayServices.hpp"
#include "AmbrixHelper/platform/Screens.hpp"
#include "AmbrixHelper/platform/VirtualDisplayDriver.hpp"
#include "AmbrixHelper/platform/x11/X11Session.hpp"

#include <memory>
#include <string>

namespace ambrix::x11 {

class X11Displays final : public DisplayServices, public Screens, public VirtualDisplayDriver {
 public:
  // The property that marks an output lit by a helper; its value is that helper's pid.
  static constexpr const char* ownerProperty = "AMBRIX_VIRTUAL_DISPLAY";

  explicit X11Displays(std::shared_ptr<X11Session> session);
  ~X11Displays() override;

  // Whether an output is free to be lit as a virtual display (for the start-up log line).
  bool hasSpareOutput();
  // How many outputs a crashed run had left lit, turned off by the constructor.
  int leftoverOutputsTurnedOff() const { return leftovers_; }

  // DisplayServices
  DisplayError getActiveDisplayList(std::span<DisplayID> buffer, std::uint32_t& count) override;
  Rect displayBounds(DisplayID display) override;
  bool displayIsMain(DisplayID display) override;
  DisplayID mainDisplayID() override;
  std::optional<DisplayMode> copyDisplayMode(DisplayID display) override;
  std::vector<DisplayMode> copyAllDisplayModes(DisplayID display, bool showDuplicateLowResolutionModes) override;
  DisplayError setDisplayMode(DisplayID display, const DisplayMode& mode) override;
  DisplayError beginConfiguration(DisplayConfiguration& configuration) override;
  DisplayError configureDisplayOrigin(DisplayConfiguration configuration, DisplayID display, std::int32_t x,
                                      std::int32_t y) override;
  DisplayError completeConfiguration(DisplayConfiguration configuration, ConfigureOption option) override;
  DisplayError cancelConfiguration(DisplayConfiguration configuration) override;
  std::uint32_t displayVendorNumber(DisplayID display) override;
  std::uint32_t displayModelNumber(DisplayID display) override;
  DisplayID displayMirrorsDisplay(DisplayID display) override;

  // Screens
  std::vector<ScreenInfo> screens() override;
  std::unique_ptr<ScreenChangeObservation> observeScreenChanges(asio::any_io_executor queue,
                                                                std::function<void()> handler) override;

  // VirtualDisplayDriver
  bool classAvailable(std::string_view className) override;
  std::optional<VirtualDisplayDescriptor> makeDescriptor() override;
  std::optional<VirtualDisplaySettings> makeSettings() override;
  std::unique_ptr<VirtualDisplay> makeDisplay(const VirtualDisplayDescriptor& descriptor) override;
  double pixelsPerPoint() override;
  std::string unavailableText() override;
  std::string refusedText() override;

  struct State;

 private:
  std::shared_ptr<State> state_;
  int listener_ = 0;
  int leftovers_ = 0;
};

}  // namespace ambrix::x11
