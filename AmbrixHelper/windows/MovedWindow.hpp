#pragma once
// The record of one window the helper moved: enough to put it back where it was.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

#include "common/Geometry.hpp"
#include "common/Uuid.hpp"

namespace ambrix {

struct MovedWindow {
  // The window number.
  std::uint32_t windowID = 0;
  // The process ID of the window's app.
  std::int32_t pid = 0;
  // The app's name at the first move (localized name, else bundle identifier, else "App").
  std::string appName;
  // Where the window was before the helper first moved it.
  Rect originalFrame;
  // The display the window was last moved to.
  std::uint32_t displayID = 0;
  // Whether the last move asked for fitting.
  bool fit = false;
  // The control-link session that asked for the last move.
  std::optional<Uuid> sessionID;

  friend bool operator==(const MovedWindow&, const MovedWindow&) = default;
};

}  // namespace ambrix
