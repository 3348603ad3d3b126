#pragma once
// The curtain: one black, click-through window over each physical screen that should be covered
// (see CurtainPlan), following the displays as they come and go, with a marker file that exists
// exactly while the curtain is up so that the next start can tell a run ended with it up.
// Main thread only.

#include "AmbrixHelper/displays/DisplayCatalogue.hpp"
#include "AmbrixHelper/platform/CoverWindows.hpp"
#include "AmbrixHelper/platform/DisplayServices.hpp"
#include "AmbrixHelper/platform/Screens.hpp"
#include "AmbrixHelper/platform/SystemLog.hpp"
#include "link/records/WindowRecords.hpp"

#include <asio/any_io_executor.hpp>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>

namespace ambrix {

class ApplicationSupport;

class Curtain {
 public:
  static constexpr const char* markerName = "curtain-up";
  static constexpr const char* note = "This Mac is being used remotely";

  // The marker's place in the helper's state folder.
  static std::filesystem::path markerIn(const ApplicationSupport& support);
  // How every cover window looks and behaves.
  static CoverWindowStyle coverWindowStyle();

  // Starts off. A marker left by an earlier run is logged and deleted. Screen changes are
  // delivered on `mainQueue`.
  Curtain(DisplayServices& services, Screens& screens, CoverWindows& windows, SystemLog& log,
          std::filesystem::path markerURL, asio::any_io_executor mainQueue);
  ~Curtain();
  Curtain(const Curtain&) = delete;
  Curtain& operator=(const Curtain&) = delete;

  // The helper's own displays; until set, none.
  std::function<std::set<DisplayID>()> ambrixDisplays;
  // Called after every refresh and after turning off.
  std::function<void()> onChange;

  bool isOn() const { return isOn_; }
  int coveredScreens() const { return static_cast<int>(windows_.size()); }
  CurtainStatus status() const { return CurtainStatus{isOn_, coveredScreens()}; }
  const std::filesystem::path& markerURL() const { return markerURL_; }

  // Raises the curtain; when it is up already, only refreshes.
  void turnOn();
  // Lowers it; nothing happens when it is down.
  void turnOff();
  // Brings the cover windows in line with the displays; nothing happens while down.
  void refresh();

 private:
  void dismiss(CoverWindow& window);

  DisplayServices& services_;
  Screens& screens_;
  CoverWindows& coverWindows_;
  SystemLog& log_;
  DisplayCatalogue catalogue_;
  std::filesystem::path markerURL_;
  asio::any_io_executor mainQueue_;
  bool isOn_ = false;
  std::map<DisplayID, std::unique_ptr<CoverWindow>> windows_;
  std::unique_ptr<ScreenChangeObservation> observer_;
  // Notification handlers hold this weakly.
  std::shared_ptr<Curtain*> self_;
};

}  // namespace ambrix
