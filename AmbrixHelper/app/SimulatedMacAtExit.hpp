#pragma once
// What a run of the helper leaves on the simulated Mac. Nothing of the simulated Mac outlives
// the process, so the program looks at it once the helper has cleaned up and says whether
// everything is as it was found: the virtual displays released, the curtain's windows gone, the
// speakers' mute switch and volumes as they were, every window back in its frame. Someone trying
// a device against the simulated Mac (or a test) sees on standard error what a real desktop
// would have been left with.

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "AmbrixHelper/platform/simulated/SimulatedMac.hpp"

namespace ambrix {

class SimulatedMacAtExit {
 public:
  // Notes the Mac as it is now, before the helper starts.
  explicit SimulatedMacAtExit(const SimulatedMac& mac);

  // One phrase for each thing that differs from what was noted; none when nothing does.
  std::vector<std::string> leftovers() const;
  // "the simulated Mac is as it was found" or "the simulated Mac is left with " and the
  // leftovers, joined by "; ".
  std::string report() const;

 private:
  const SimulatedMac& mac_;
  std::map<std::pair<pid_t, std::uint32_t>, Rect> windowFrames_;
  AudioObjectID speakers_ = 0;
  std::optional<SimulatedOutputDevice> speakersAsFound_;
};

}  // namespace ambrix
