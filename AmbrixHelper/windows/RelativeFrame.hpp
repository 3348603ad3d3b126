#pragma once
// A window frame as fractions of a display's usable area, and the arithmetic between the two:
// what layout memory stores, so that a placement carries over to displays of other sizes.

#include "common/Geometry.hpp"

namespace ambrix {

struct RelativeFrame {
  // The top-left corner measured from the usable area's top-left corner, over its width and
  // height; the size likewise.
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;

  // All four values are finite numbers (a frame read from a misbehaving app may not be).
  bool isFinite() const;

  friend bool operator==(const RelativeFrame&, const RelativeFrame&) = default;
};

// The origin nearest to `wanted` at which a window of `size` lies inside `usable`; a side that
// does not fit starts at the usable area's edge.
Point clampedOrigin(Size size, Point wanted, const Rect& usable);

// Where `frame` sits in `usable`, after shrinking it to fit and moving it inside. An empty
// usable area gives the whole area, (0, 0, 1, 1).
RelativeFrame relativeFrame(const Rect& frame, const Rect& usable);

// The frame that `relative` names in `usable`, at least `minimum` large where the area allows,
// inside the area, with whole-number edges.
Rect targetFrame(const RelativeFrame& relative, const Rect& usable, Size minimum = {200, 150});

}  // namespace ambrix
