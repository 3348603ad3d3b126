/*
 * Answers questions about the active displays by joining two sources: the display services, which
 * give bounds, modes and the active list, and the window system's screens, which give names and
 * usable areas. The two are matched by screen number. Nothing is cached, so an answer reflects the
 * state at the time of the call.
 */
#include "AmbrixHelper/displays/DisplayCatalogue.hpp"

#include <cmath>
#include <string>

namespace ambrix {

std::vector<DisplayID> DisplayCatalogue::activeDisplayIDs(DisplayServices& services) {
  std::uint32_t count = 0;
  // The first call, with no buffer, only asks for the count, and the second fills the list. A
  // display may leave in between, so the list is cut to what was really written.
  if (services.getActiveDisplayList({}, count) != DisplayResult::success || count == 0) return {};
  std::vector<DisplayID> ids(count);
  std::uint32_t listed = 0;
  if (services.getActiveDisplayList(ids, listed) != DisplayResult::success) return {};
  ids.resize(std::min<std::size_t>(listed, ids.size()));
  return ids;
}

std::optional<ScreenInfo> DisplayCatalogue::screenFor(DisplayID id) const {
  for (auto& screen : screens_.screens())
    if (screen.screenNumber && *screen.screenNumber == id) return screen;
  return std::nullopt;
}

// Turns a rectangle measured upwards from the bottom of the first screen into one measured
// downwards from its top. With a first screen 900 high, a rectangle at y 100 and 200 high has its
// top edge at 300 and lands at y 600.
Rect DisplayCatalogue::toGlobal(const Rect& r, double firstScreenHeight) {
  return Rect(r.minX(), firstScreenHeight - r.maxY(), r.width(), r.height());
}

Rect DisplayCatalogue::usableFrame(DisplayID id) const {
  const std::vector<ScreenInfo> all = screens_.screens();
  for (const auto& screen : all) {
    if (!screen.screenNumber || *screen.screenNumber != id) continue;
    // The screen found is in the list, so there is a first screen to measure from.
    return toGlobal(screen.visibleFrame, all.front().frame.height());
  }
  // With no matching screen, the display's bounds stand in, less 25 at the top: y 0 and height 900
  // become y 25 and height 875. They are global already, so they are not flipped.
  Rect b = services_.displayBounds(id);
  return Rect(b.origin.x, b.origin.y + 25, b.size.width, b.size.height - 25);
}

std::optional<DisplayID> DisplayCatalogue::displayContaining(const Rect& rect) const {
  // The midpoint decides for a rectangle that spans two displays; one whose midpoint lies on no
  // display gives none.
  const Point mid{rect.midX(), rect.midY()};
  for (DisplayID id : activeDisplayIDs())
    if (services_.displayBounds(id).contains(mid)) return id;
  return std::nullopt;
}

std::vector<DisplayInfo> DisplayCatalogue::describeDisplays(const std::set<DisplayID>& own) const {
  const std::vector<DisplayID> ids = activeDisplayIDs();
  if (ids.empty()) return {};
  Rect all = Rect::null();
  for (DisplayID id : ids) all = all.unionWith(services_.displayBounds(id));
  const std::vector<ScreenInfo> screens = screens_.screens();

  std::vector<DisplayInfo> result;
  result.reserve(ids.size());
  for (DisplayID id : ids) {
    DisplayInfo info;
    info.id = id;
    const bool isOwn = own.count(id) != 0;
    const ScreenInfo* screen = nullptr;
    for (const auto& s : screens)
      if (s.screenNumber && *s.screenNumber == id) {
        screen = &s;
        break;
      }
    info.name = screen ? screen->localizedName : isOwn ? std::string(ownDisplayName) : "Display " + std::to_string(id);
    info.isMain = services_.displayIsMain(id);
    info.isVirtual = isOwn;
    const Rect bounds = services_.displayBounds(id);
    info.frame = bounds;
    if (auto mode = services_.copyDisplayMode(id))
      info.pixelSize = Size{double(mode->pixelWidth), double(mode->pixelHeight)};
    else
      info.pixelSize = Size{std::trunc(bounds.size.width), std::trunc(bounds.size.height)};
    // A mode 2880 pixels wide on bounds 1440 wide gives 2; a zero width gives 1 instead of a
    // division by zero.
    info.scale = bounds.size.width > 0 ? info.pixelSize.width / bounds.size.width : 1;
    // Shifted so that the corner of the union of all displays is the origin: displays at x -1440
    // and 0 get 0 and 1440.
    info.framebufferRect = Rect(bounds.origin.x - all.minX(), bounds.origin.y - all.minY(), bounds.size.width,
                                bounds.size.height);
    result.push_back(std::move(info));
  }
  return result;
}

}  // namespace ambrix
