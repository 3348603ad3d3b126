#pragma once
// Every active display described for the device (`DisplayInfo`), and the small display queries
// the window mover, layout memory and curtain share.
//
// Two coordinate systems meet here. Global display coordinates (display bounds, Accessibility,
// every record on the link): points, origin at the top-left corner of the main display, y down.
// Screen coordinates of the toolkit: origin at the bottom-left corner of the first screen, y up;
// a rectangle r converts to global coordinates as (r.minX, H - r.maxY, r.width, r.height), H the
// height of the first screen's frame.

#include "AmbrixHelper/platform/DisplayServices.hpp"
#include "AmbrixHelper/platform/Screens.hpp"
#include "link/records/DisplayRecords.hpp"
#include "common/Geometry.hpp"

#include <optional>
#include <set>
#include <vector>

namespace ambrix {

class DisplayCatalogue {
 public:
  // The name of a helper display that has no screen yet.
  static constexpr const char* ownDisplayName = "Ambrix";

  DisplayCatalogue(DisplayServices& services, Screens& screens) : services_(services), screens_(screens) {}

  // The active displays in the system's order; empty when the system reports an error or none.
  std::vector<DisplayID> activeDisplayIDs() const { return activeDisplayIDs(services_); }
  static std::vector<DisplayID> activeDisplayIDs(DisplayServices& services);

  // The first screen that shows display `id`.
  std::optional<ScreenInfo> screenFor(DisplayID id) const;
  // The display's area without menu bar and Dock, in global coordinates; without a screen, its
  // bounds less 25 points at the top.
  Rect usableFrame(DisplayID id) const;
  // The first active display whose bounds contain the midpoint of `rect`.
  std::optional<DisplayID> displayContaining(const Rect& rect) const;
  // One record per active display, in the system's order; `own` are the helper's displays.
  std::vector<DisplayInfo> describeDisplays(const std::set<DisplayID>& own) const;

  // Toolkit screen coordinates to global ones, H being the first screen's frame height.
  static Rect toGlobal(const Rect& screenRect, double firstScreenHeight);

 private:
  DisplayServices& services_;
  Screens& screens_;
};

}  // namespace ambrix
