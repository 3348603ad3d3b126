#pragma once
// The remembered layouts, at most one per app and display shape, in the order they were first
// made. Nothing is evicted except by forget.

#include <optional>
#include <string_view>
#include <vector>

#include "AmbrixHelper/windows/RememberedLayout.hpp"

namespace ambrix {

struct LayoutBook {
  std::vector<RememberedLayout> entries;

  // Puts `entry` in place of the app's entry for the same shape, or appends it. An entry whose
  // frame moved by less than 0.002 in every value and whose app name is the same is kept as it
  // was (with its old date). True when the book changed.
  bool remember(RememberedLayout entry);

  // The app's entry for exactly this shape, else the one of the same orientation whose aspect
  // ratio is closest (the earlier on a tie), else none.
  std::optional<RememberedLayout> lookup(std::string_view bundleID, const DisplayShape& shape) const;

  // Removes every entry of the app; true when there was any.
  bool forget(std::string_view bundleID);

  // One pair per app, named as in its latest entry (the later in the book on equal dates),
  // ordered by name with a case-insensitive comparison in the user's locale.
  std::vector<RememberedApp> summaries() const;

  friend bool operator==(const LayoutBook&, const LayoutBook&) = default;
};

}  // namespace ambrix
