#pragma once
// The simulated Mac's displays: one state object behind the four display ports (display
// services, the virtual-display driver, screens and cover windows). Deterministic and safe from
// any thread; notifications (screen changes, termination of a virtual display) are posted to the
// queue their registrant named, never called under the lock.
//
// Scenario section "displays" (every key optional):
//
//   "displays": {
//     "main": 1,                        // ID of the main display; default the first connected one
//     "connected": [                    // the active displays, in the system's order
//       { "id": 1,                      // required, non-zero, unique
//         "name": "Built-in Retina Display",   // the screen's localized name
//         "frame": [[0, 0], [1512, 982]],      // required: global coordinates, points, y down;
//                                              // the main display must be at (0, 0)
//         "pixelSize": [3024, 1964],    // pixels of the current mode; default the frame's size;
//                                       // null: the display has no current mode
//         "modes": [ { "size": [1920, 1080], "pixelSize": [1920, 1080],
//                      "usable": true, "refreshRate": 60 } ],  // further modes
//         "vendor": 1552, "model": 41012,  // maker and model numbers (default 0)
//         "mirrors": 2,                 // the display whose picture this one shows
//         "screen": true,               // the toolkit lists a screen for it (default true;
//                                       // a mirroring display never has its own screen)
//         "visibleInsets": { "top": 25, "left": 0, "bottom": 0, "right": 0 },
//                                       // menu bar and Dock, taken off the visible frame
//         "setModeResult": 0 }          // error code that switching its mode returns
//     ],
//     "virtualDisplays": {
//       "available": true,              // false: none of the four classes is offered
//       "missingClasses": ["CGVirtualDisplayMode"],
//       "twoXModeAfterChecks": 2,       // mode queries that do not list the 2x mode yet;
//                                       // null: the 2x mode never appears
//       "switchesModeItself": false,    // the display takes the 2x mode once it appears
//       "lingeringListings": 1,         // active-display listings that still show a display
//                                       // after its handle was released
//       "firstDisplayID": 256,          // IDs of made displays count up from here
//       "withScreens": true,            // made displays get a screen named after them
//       "setModeResult": 0
//     }
//   }
//
// Without a "connected" list the Mac has one built-in display: ID 1, 1512 x 982 points at 2x,
// "Built-in Retina Display". Bad values throw std::invalid_argument naming the key.

#include "AmbrixHelper/platform/CoverWindows.hpp"
#include "AmbrixHelper/platform/DisplayServices.hpp"
#include "AmbrixHelper/platform/Screens.hpp"
#include "AmbrixHelper/platform/VirtualDisplayDriver.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ambrix {

struct ScreenInsets {
  double top = 25;  // the menu bar
  double left = 0;
  double bottom = 0;
  double right = 0;
  friend bool operator==(const ScreenInsets&, const ScreenInsets&) = default;
};

// A display of the simulated Mac.
struct SimulatedDisplay {
  DisplayID id = 0;
  std::string name = "Simulated Display";
  Rect frame;                           // global coordinates
  bool hasMode = true;                  // false: no current mode
  std::uint32_t pixelWidth = 0;         // of the current mode; 0: the frame's width
  std::uint32_t pixelHeight = 0;        // of the current mode; 0: the frame's height
  std::vector<DisplayMode> otherModes;  // offered besides the current one
  std::uint32_t vendor = 0;
  std::uint32_t model = 0;
  DisplayID mirrors = 0;
  bool hasScreen = true;
  ScreenInsets visibleInsets;
  DisplayError setModeResult = DisplayResult::success;

  // The usual built-in display: 1512 x 982 points, 3024 x 1964 pixels.
  static SimulatedDisplay builtIn(DisplayID id = 1, Rect frame = Rect(0, 0, 1512, 982));
  // A 1x external screen.
  static SimulatedDisplay external(DisplayID id, Rect frame, std::string name = "External Display");
};

struct VirtualDisplayOptions {
  std::vector<std::string> missingClasses;
  std::optional<int> twoXModeAfterChecks = 2;  // none: never
  bool switchesModeItself = false;
  int lingeringListings = 1;
  DisplayID firstDisplayID = 256;
  bool withScreens = true;
  DisplayError setModeResult = DisplayResult::success;
  // Failures to simulate.
  bool failDescriptor = false;
  bool failSettings = false;
  bool refuseDisplay = false;  // makeDisplay gives null
  bool zeroDisplayID = false;  // the display comes with ID 0
  bool refuseSettings = false; // applySettings fails
};

// What the simulated Mac saw of one made virtual display.
struct VirtualDisplayRecord {
  DisplayID id = 0;
  VirtualDisplayDescriptor descriptor;  // as given (the handler included)
  std::optional<VirtualDisplaySettings> settings;  // the settings applied, if any
  bool released = false;          // the handle is gone
  bool endedBySystem = false;
  int modeChecks = 0;             // mode queries so far
};

struct ConfigurationRecord {
  struct Origin {
    DisplayID display = 0;
    std::int32_t x = 0;
    std::int32_t y = 0;
  };
  std::vector<Origin> origins;
  std::optional<ConfigureOption> completedWith;  // none: cancelled or still open
  bool cancelled = false;
};

struct CoverWindowRecord {
  int serial = 0;  // 1 for the first window made, and so on
  CoverWindowStyle style;
  Rect frame;            // toolkit coordinates; empty until set
  bool onScreen = false; // ordered front and not ordered out since
  bool closed = false;
  int orderFrontCount = 0;
};

class SimulatedDisplays final : public DisplayServices,
                                public VirtualDisplayDriver,
                                public Screens,
                                public CoverWindows {
 public:
  // The built-in display alone, default options.
  SimulatedDisplays();
  explicit SimulatedDisplays(std::vector<SimulatedDisplay> displays, std::optional<DisplayID> main = {},
                             VirtualDisplayOptions options = {});
  // Reads the "displays" section of a scenario (see above); null gives the built-in display.
  static std::unique_ptr<SimulatedDisplays> fromJson(const nlohmann::json& section);
  ~SimulatedDisplays() override;
  SimulatedDisplays(const SimulatedDisplays&) = delete;
  SimulatedDisplays& operator=(const SimulatedDisplays&) = delete;

  // DisplayServices
  DisplayError getActiveDisplayList(std::span<DisplayID> buffer, std::uint32_t& count) override;
  Rect displayBounds(DisplayID display) override;
  bool displayIsMain(DisplayID display) override;
  DisplayID mainDisplayID() override;
  std::optional<DisplayMode> copyDisplayMode(DisplayID display) override;
  std::vector<DisplayMode> copyAllDisplayModes(DisplayID display,
                                               bool showDuplicateLowResolutionModes) override;
  DisplayError setDisplayMode(DisplayID display, const DisplayMode& mode) override;
  DisplayError beginConfiguration(DisplayConfiguration& configuration) override;
  DisplayError configureDisplayOrigin(DisplayConfiguration configuration, DisplayID display,
                                      std::int32_t x, std::int32_t y) override;
  DisplayError completeConfiguration(DisplayConfiguration configuration,
                                     ConfigureOption option) override;
  DisplayError cancelConfiguration(DisplayConfiguration configuration) override;
  std::uint32_t displayVendorNumber(DisplayID display) override;
  std::uint32_t displayModelNumber(DisplayID display) override;
  DisplayID displayMirrorsDisplay(DisplayID display) override;

  // VirtualDisplayDriver
  bool classAvailable(std::string_view className) override;
  std::optional<VirtualDisplayDescriptor> makeDescriptor() override;
  std::optional<VirtualDisplaySettings> makeSettings() override;
  std::unique_ptr<VirtualDisplay> makeDisplay(const VirtualDisplayDescriptor& descriptor) override;
  double pixelsPerPoint() override { return 2; }

  // Screens
  std::vector<ScreenInfo> screens() override;
  std::unique_ptr<ScreenChangeObservation> observeScreenChanges(asio::any_io_executor queue,
                                                                std::function<void()> handler) override;

  // CoverWindows
  std::unique_ptr<CoverWindow> makeCoverWindow(const CoverWindowStyle& style) override;

  // --- Changing the simulated Mac (each change notifies screen observers) ---
  // Plugs a display in (appended to the active list); replaces one with the same ID.
  void connect(SimulatedDisplay display);
  // Unplugs a display at once (no lingering).
  void disconnect(DisplayID display);
  void setMirroring(DisplayID display, DisplayID source);
  void setMain(DisplayID display);
  VirtualDisplayOptions virtualDisplayOptions() const;
  void setVirtualDisplayOptions(VirtualDisplayOptions options);
  // The system ends a made display on its own: it leaves the active list and its descriptor's
  // termination handler is posted. False when there is no such live display.
  bool endVirtualDisplay(DisplayID display);
  // Arrangement changes fail from now on (begin, or complete).
  void setConfigurationFailures(bool failBegin, bool failComplete);

  // --- Inspection (does not count as listings or mode checks) ---
  std::vector<DisplayID> listedDisplayIDs() const;
  std::optional<SimulatedDisplay> display(DisplayID display) const;
  std::vector<VirtualDisplayRecord> virtualDisplayRecords() const;
  std::vector<ConfigurationRecord> configurations() const;
  std::vector<CoverWindowRecord> coverWindowRecords() const;
  // Records of the windows now shown (ordered front, not ordered out or closed).
  std::vector<CoverWindowRecord> shownCoverWindows() const;
  int screenChangeNotifications() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace ambrix
