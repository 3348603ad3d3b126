#pragma once
// Which screens the curtain covers: every physical display that shows its own picture, except
// one whose picture a device display mirrors (covering it would blank the device too). Device
// displays are those the helper made in this run or any display carrying the helper's display
// identity (one left by another run of the helper).

#include "AmbrixHelper/platform/DisplayServices.hpp"

#include <optional>
#include <set>
#include <vector>

namespace ambrix {

class CurtainPlan {
 public:
  struct Display {
    DisplayID id = 0;
    bool isAmbrix = false;
    std::optional<DisplayID> mirrors;
    friend bool operator==(const Display&, const Display&) = default;
  };

  // The active displays, in the system's order; `own` are the helper's displays.
  static std::vector<Display> displays(DisplayServices& services, const std::set<DisplayID>& own);
  // The IDs to cover, in list order.
  static std::vector<DisplayID> toCover(const std::vector<Display>& displays);
};

}  // namespace ambrix
