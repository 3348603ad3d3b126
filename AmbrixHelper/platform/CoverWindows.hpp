#pragma once
// Borderless windows that cover a whole screen (the curtain). A window is made with its look
// and behaviour fixed, then framed, ordered to the front and finally ordered out and closed.
// Frames are in the toolkit's screen coordinates (see Screens.hpp). Main thread only.

#include "common/Geometry.hpp"

#include <cstdint>
#include <memory>
#include <string>

namespace ambrix {

// What the window shows: a centred stack of a symbol and one line of text.
struct CoverNote {
  std::string symbolName;
  double symbolPointSize = 0;
  std::string text;
  double textPointSize = 0;
  double spacing = 0;
  double whiteOpacity = 0;  // of symbol and text, over the background
  bool mediumWeight = true;
  bool accessibilityCombined = true;  // symbol and text read as one element
  friend bool operator==(const CoverNote&, const CoverNote&) = default;
};

struct CoverWindowStyle {
  std::uint64_t styleMask = 0;  // 0: borderless
  bool buffered = true;
  bool deferred = false;
  std::int64_t level = 0;
  std::uint64_t collectionBehavior = 0;
  bool blackBackground = true;
  bool opaque = true;
  bool hasShadow = false;
  bool ignoresMouseEvents = true;
  bool releasedWhenClosed = false;
  bool hidesOnDeactivate = false;
  bool canHide = false;
  bool animates = false;  // open and close animation
  CoverNote note;
  friend bool operator==(const CoverWindowStyle&, const CoverWindowStyle&) = default;
};

class CoverWindow {
 public:
  virtual ~CoverWindow() = default;
  virtual void setFrame(const Rect& frame, bool display) = 0;
  // Puts the window in front of every other, whichever app is active.
  virtual void orderFrontRegardless() = 0;
  virtual void orderOut() = 0;
  virtual void close() = 0;
};

class CoverWindows {
 public:
  virtual ~CoverWindows() = default;
  // A new window with an empty content rectangle, not yet shown.
  virtual std::unique_ptr<CoverWindow> makeCoverWindow(const CoverWindowStyle& style) = 0;
};

}  // namespace ambrix
