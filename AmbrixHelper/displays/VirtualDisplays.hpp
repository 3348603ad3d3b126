#pragma once
// The helper's own virtual displays, one per device display: made at the size `DisplaySizing`
// gives, settled into their 2x mode, placed left of the Mac's other displays, and removed on
// request, when the system ends them, or when the helper quits.
//
// Main thread only: `create`, `remove` and `waitUntilGone` are coroutines that give up the main
// loop while they pause. A cancelled task's pauses end at once and the steps go on as if the
// pauses had elapsed. The owner outlives every task it started (the helper keeps it for the
// whole run and releases the displays with `dropAll` when it quits).

#include "AmbrixHelper/displays/DisplaySizing.hpp"
#include "AmbrixHelper/platform/DisplayServices.hpp"
#include "AmbrixHelper/platform/VirtualDisplayDriver.hpp"

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace ambrix {

// The pauses of `VirtualDisplays`; tests shorten them.
struct VirtualDisplaysTiming {
  std::chrono::steady_clock::duration modeCheckPause = std::chrono::milliseconds(100);
  std::chrono::steady_clock::duration settlePause = std::chrono::milliseconds(300);
  std::chrono::steady_clock::duration gonePause = std::chrono::milliseconds(100);
};

class VirtualDisplays {
 public:
  // The identity every helper display carries; the curtain recognises displays by it.
  static constexpr std::uint32_t vendorID = 0xF0F0;
  static constexpr std::uint32_t productID = 0x5054;
  static constexpr const char* displayName = "Ambrix";
  static constexpr int modeCheckAttempts = 30;
  static constexpr int goneChecks = 50;

  using Timing = VirtualDisplaysTiming;

  struct Entry {
    // The display exists exactly as long as this handle is held.
    std::unique_ptr<VirtualDisplay> display;
    DisplaySizing sizing;
  };

  // `mainQueue` is the main loop's executor: the system reports terminations there.
  VirtualDisplays(VirtualDisplayDriver& driver, DisplayServices& services, asio::any_io_executor mainQueue,
                  Timing timing = {});
  ~VirtualDisplays();
  VirtualDisplays(const VirtualDisplays&) = delete;
  VirtualDisplays& operator=(const VirtualDisplays&) = delete;

  // Called whenever the set of displays changed.
  std::function<void()> onChange;
  // Receives diagnostic lines.
  std::function<void(const std::string&)> trace;

  // Whether the system offers all four virtual-display classes.
  bool isAvailable() const;

  // Makes a display for a device screen (points and scale); returns its ID once it is settled
  // and placed. Throws LinkError(displayFailed) when no display could be made; nothing is left
  // behind then.
  asio::awaitable<DisplayID> create(double width, double height, double scale);
  // Releases one of the helper's displays and waits until the system no longer lists it; does
  // nothing for any other ID.
  asio::awaitable<void> remove(DisplayID displayID);
  // Returns once none of `ids` is an active display, or after 5 s.
  asio::awaitable<void> waitUntilGone(std::vector<DisplayID> ids);

  std::optional<DisplaySizing> sizingOf(DisplayID displayID) const;
  std::set<DisplayID> displayIDs() const;

  // Releases one display at once, without waiting or calling `onChange`; false when it is not
  // one of the helper's. (The request layer does its own waiting at session end.)
  bool dropEntry(DisplayID displayID);
  // Releases every display at once (when the helper quits).
  void dropAll();

  std::uint32_t nextSerial() const { return nextSerial_; }

 private:
  asio::awaitable<DisplayID> createSteps(double width, double height, double scale);
  asio::awaitable<void> removeSteps(DisplayID displayID);
  asio::awaitable<void> goneSteps(std::vector<DisplayID> ids);
  asio::awaitable<void> pauseFor(std::chrono::steady_clock::duration duration);
  bool modeCheck(DisplayID display, const DisplaySizing& sizing);
  void place(DisplayID display);
  void endedBySystem(DisplayID display);
  void note(const std::string& line) const;

  VirtualDisplayDriver& driver_;
  DisplayServices& services_;
  asio::any_io_executor mainQueue_;
  Timing timing_;
  std::map<DisplayID, Entry> entries_;
  std::uint32_t nextSerial_ = 1;
  // Termination handlers hold this weakly: they do nothing once the owner is gone.
  std::shared_ptr<VirtualDisplays*> self_;
};

}  // namespace ambrix
