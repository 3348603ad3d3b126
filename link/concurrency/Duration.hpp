#pragma once
// The one type the link's interfaces take for spans of time, and the bridge from settings kept
// as seconds in a double.

#include <chrono>
#include <cmath>
#include <stdexcept>

namespace ambrix {

using Duration = std::chrono::steady_clock::duration;

// `seconds` as a Duration. Throws std::invalid_argument for a negative or not-a-number value;
// a longer span than a clock can hold (infinity) becomes 10^9 s, as good as forever.
inline Duration durationOfSeconds(double seconds) {
  if (std::isnan(seconds) || seconds < 0) {
    throw std::invalid_argument("a duration must be a non-negative number of seconds");
  }
  return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(std::fmin(seconds, 1e9)));
}

}  // namespace ambrix
