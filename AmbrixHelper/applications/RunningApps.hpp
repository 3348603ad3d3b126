#pragma once
// The running apps a device shows as its dock: listing them, their icons (drawn once as 64 × 64
// PNG images and kept), and bringing an app to the front, hiding it or quitting it. Main thread
// only.

#include <asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "AmbrixHelper/windows/AccessibilityAccess.hpp"
#include "AmbrixHelper/platform/Workspace.hpp"
#include "link/records/AppRecords.hpp"

namespace ambrix {

class RunningApps {
 public:
  static constexpr std::size_t maxIconKeys = 24;
  static constexpr std::size_t maxIconBytes = 512'000;
  static constexpr int iconPixels = 64;

  // Draws one icon as PNG data; none when it cannot be drawn. The default draws it 64 × 64.
  using IconDrawer = std::function<std::optional<std::vector<std::uint8_t>>(const RGBAImage&)>;
  static std::optional<std::vector<std::uint8_t>> drawIcon(const RGBAImage& image);

  RunningApps(Workspace& workspace, AccessibilityAccess& accessibility, IconDrawer drawer = &RunningApps::drawIcon);

  // The regular apps (not the helper itself, not terminated), Finder first.
  std::vector<MacApp> listApps();
  // Icons of the first 24 keys, less than 512,000 bytes in all.
  std::vector<AppIcon> iconsFor(const std::vector<std::string>& keys);
  // Throws LinkError(noSuchApp "That app is no longer open on the Mac.").
  RunningApplication findApp(std::int32_t pid, const std::optional<std::string>& bundleID);
  // Unhides, activates, raises through Accessibility, pauses 150 ms and reopens the app when
  // another one is still in front.
  asio::awaitable<void> activate(const RunningApplication& app);
  // Throw LinkError as the requests report it.
  void hide(const RunningApplication& app);
  void quit(const RunningApplication& app);

  // The key under which an app's icon is served.
  static std::string iconKeyOf(const RunningApplication& app);
  // The drawn icons so far, by key.
  const std::map<std::string, std::vector<std::uint8_t>>& icons() const { return icons_; }

 private:
  std::vector<RunningApplication> userApps();
  std::shared_ptr<const RGBAImage> imageOf(const RunningApplication& app);

  Workspace& workspace_;
  AccessibilityAccess& accessibility_;
  IconDrawer drawer_;
  std::map<std::string, std::vector<std::uint8_t>> icons_;
};

}  // namespace ambrix
