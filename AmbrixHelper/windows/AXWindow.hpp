#pragma once
// A window of another app, as the helper handles it: its Accessibility element and the process
// ID of the app that owns it.

#include <sys/types.h>

#include "AmbrixHelper/platform/Accessibility.hpp"

namespace ambrix {

struct AXWindow {
  AXUIElement element;
  pid_t pid = 0;

  friend bool operator==(const AXWindow&, const AXWindow&) = default;
};

}  // namespace ambrix
