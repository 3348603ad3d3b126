/*
 * Decides what to cover in two steps: one asks the system for each active display's identity and
 * mirror source, the other filters that list without asking the system again.
 */
#include "AmbrixHelper/curtain/CurtainPlan.hpp"

#include "AmbrixHelper/displays/DisplayCatalogue.hpp"
#include "AmbrixHelper/displays/VirtualDisplays.hpp"

namespace ambrix {

std::vector<CurtainPlan::Display> CurtainPlan::displays(DisplayServices& services, const std::set<DisplayID>& own) {
  std::vector<Display> result;
  for (DisplayID id : DisplayCatalogue::activeDisplayIDs(services)) {
    Display d;
    d.id = id;
    d.isAmbrix = own.count(id) != 0 || (services.displayVendorNumber(id) == VirtualDisplays::vendorID &&
                                        services.displayModelNumber(id) == VirtualDisplays::productID);
    // A source of 0 means the display mirrors nothing, so `mirrors` stays empty.
    if (DisplayID source = services.displayMirrorsDisplay(id); source != 0) d.mirrors = source;
    result.push_back(d);
  }
  return result;
}

std::vector<DisplayID> CurtainPlan::toCover(const std::vector<Display>& displays) {
  // Collected in a pass of its own, since a device display may come after the one it mirrors. With
  // physical displays 1 and 2 and device display 5 mirroring 1, only 2 is covered.
  std::set<DisplayID> mirroredByDevice;
  for (const auto& d : displays)
    if (d.isAmbrix && d.mirrors) mirroredByDevice.insert(*d.mirrors);
  std::vector<DisplayID> cover;
  for (const auto& d : displays)
    if (!d.isAmbrix && !d.mirrors && !mirroredByDevice.count(d.id)) cover.push_back(d.id);
  return cover;
}

}  // namespace ambrix
