/*
 * Finds what a run has left changed on the simulated Mac. The constructor records the window
 * frames and the default speakers, so it must run before the helper changes them; leftovers
 * compares the present state with that record, and report joins the findings into one line.
 * Virtual displays and curtain windows need no record, as those still there count as left behind.
 */
#include "AmbrixHelper/app/SimulatedMacAtExit.hpp"

#include <sstream>

namespace ambrix {

namespace {

// Origin 10, 20 with size 300 by 200 gives "(10, 20, 300 × 200)".
std::string frameText(const Rect& frame) {
  std::ostringstream text;
  text << "(" << frame.origin.x << ", " << frame.origin.y << ", " << frame.size.width << " × " << frame.size.height
       << ")";
  return text.str();
}

}  // namespace

SimulatedMacAtExit::SimulatedMacAtExit(const SimulatedMac& mac) : mac_(mac) {
  for (const auto& running : mac.platform().workspace->runningApplications()) {
    auto app = mac.apps().app(running.processIdentifier);
    if (!app) continue;
    for (const auto& window : app->windows) windowFrames_[{app->pid, window.number}] = window.frame;
  }
  // The device's ID is kept, so the same speakers are compared later even if another output has
  // become the default.
  speakers_ = mac.audio().defaultOutputDevice();
  speakersAsFound_ = mac.audio().device(speakers_);
}

std::vector<std::string> SimulatedMacAtExit::leftovers() const {
  std::vector<std::string> left;
  for (const auto& record : mac_.displays().virtualDisplayRecords())
    if (!record.released && !record.endedBySystem)
      left.push_back("virtual display " + std::to_string(record.id) + " still made");
  if (auto shown = mac_.displays().shownCoverWindows().size(); shown > 0)
    left.push_back(std::to_string(shown) + " curtain window" + (shown == 1 ? "" : "s") + " still shown");

  if (speakersAsFound_) {
    auto now = mac_.audio().device(speakers_);
    const std::string name = "the speakers (" + speakersAsFound_->name + ")";
    if (!now) {
      left.push_back(name + " gone");
    } else {
      if (now->mute && speakersAsFound_->mute && now->mute->value != speakersAsFound_->mute->value)
        left.push_back(name + (now->mute->value != 0 ? " muted" : " unmuted"));
      // Only elements present both then and now are compared; one that has since vanished isn't
      // reported.
      for (const auto& [element, control] : speakersAsFound_->volumes) {
        auto found = now->volumes.find(element);
        if (found != now->volumes.end() && found->second.value != control.value)
          left.push_back(name + " at volume " + std::to_string(found->second.value) + " on element " +
                         std::to_string(element) + " instead of " + std::to_string(control.value));
      }
    }
  }

  // Windows closed since the start are passed over, and windows opened later have no recorded
  // frame to compare.
  for (const auto& [key, frame] : windowFrames_) {
    auto window = mac_.apps().window(key.first, key.second);
    if (window && window->frame != frame)
      left.push_back("window " + std::to_string(key.second) + " at " + frameText(window->frame) + " instead of " +
                     frameText(frame));
  }
  return left;
}

std::string SimulatedMacAtExit::report() const {
  auto left = leftovers();
  if (left.empty()) return "the simulated Mac is as it was found";
  std::string text = "the simulated Mac is left with ";
  // The separator goes before each item but the first, so two findings read "a; b".
  for (std::size_t i = 0; i < left.size(); ++i) text += (i ? "; " : "") + left[i];
  return text;
}

}  // namespace ambrix
