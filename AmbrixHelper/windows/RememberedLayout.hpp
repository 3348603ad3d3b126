#pragma once
// One remembered placement: where an app's window sat on displays of one shape.

#include <chrono>
#include <string>

#include "AmbrixHelper/displays/DisplayShape.hpp"
#include "AmbrixHelper/windows/RelativeFrame.hpp"

namespace ambrix {

struct RememberedLayout {
  std::string bundleID;
  std::string appName;
  DisplayShape shape;
  RelativeFrame frame;
  // When the entry last changed.
  std::chrono::system_clock::time_point updated;

  friend bool operator==(const RememberedLayout&, const RememberedLayout&) = default;
};

// An app that layout memory knows, under the name of its most recent entry.
struct RememberedApp {
  std::string bundleID;
  std::string appName;

  friend bool operator==(const RememberedApp&, const RememberedApp&) = default;
};

}  // namespace ambrix
