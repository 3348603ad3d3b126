#pragma once
// Points, sizes and rectangles in global display coordinates (points, origin top-left, y down).
// The rectangle follows the usual graphics conventions: a null rectangle is the neutral element
// of union, and edges are computed from a standardized (non-negative) size.

#include <algorithm>
#include <cmath>
#include <limits>

namespace ambrix {

struct Point {
  double x = 0;
  double y = 0;
  friend bool operator==(const Point&, const Point&) = default;
};

struct Size {
  double width = 0;
  double height = 0;
  friend bool operator==(const Size&, const Size&) = default;
};

struct Rect {
  Point origin;
  Size size;

  constexpr Rect() = default;
  constexpr Rect(Point o, Size s) : origin(o), size(s) {}
  constexpr Rect(double x, double y, double w, double h) : origin{x, y}, size{w, h} {}

  static constexpr Rect null() {
    constexpr double inf = std::numeric_limits<double>::infinity();
    return Rect(inf, inf, 0, 0);
  }

  bool isNull() const { return std::isinf(origin.x) || std::isinf(origin.y); }
  bool isEmpty() const { return isNull() || size.width == 0 || size.height == 0; }

  double minX() const { return std::min(origin.x, origin.x + size.width); }
  double maxX() const { return std::max(origin.x, origin.x + size.width); }
  double minY() const { return std::min(origin.y, origin.y + size.height); }
  double maxY() const { return std::max(origin.y, origin.y + size.height); }
  double midX() const { return (minX() + maxX()) * 0.5; }
  double midY() const { return (minY() + maxY()) * 0.5; }
  double width() const { return std::abs(size.width); }
  double height() const { return std::abs(size.height); }

  Rect standardized() const {
    if (isNull()) return *this;
    return Rect(minX(), minY(), width(), height());
  }

  Rect unionWith(const Rect& other) const {
    if (isNull()) return other.standardized();
    if (other.isNull()) return standardized();
    double x0 = std::min(minX(), other.minX()), y0 = std::min(minY(), other.minY());
    double x1 = std::max(maxX(), other.maxX()), y1 = std::max(maxY(), other.maxY());
    return Rect(x0, y0, x1 - x0, y1 - y0);
  }

  // The overlap of two rectangles; null when they do not overlap.
  Rect intersection(const Rect& other) const {
    if (isNull() || other.isNull()) return null();
    double x0 = std::max(minX(), other.minX()), y0 = std::max(minY(), other.minY());
    double x1 = std::min(maxX(), other.maxX()), y1 = std::min(maxY(), other.maxY());
    if (x1 < x0 || y1 < y0) return null();
    return Rect(x0, y0, x1 - x0, y1 - y0);
  }

  bool intersects(const Rect& other) const {
    Rect r = intersection(other);
    return !r.isNull() && r.size.width > 0 && r.size.height > 0;
  }

  // Half-open containment: the minimum edges belong to the rectangle, the maximum edges do not.
  bool contains(Point p) const {
    return !isNull() && p.x >= minX() && p.x < maxX() && p.y >= minY() && p.y < maxY();
  }

  // The smallest rectangle with whole-number edges that contains this one.
  Rect integral() const {
    if (isNull()) return *this;
    double x0 = std::floor(minX()), y0 = std::floor(minY());
    double x1 = std::ceil(maxX()), y1 = std::ceil(maxY());
    return Rect(x0, y0, x1 - x0, y1 - y0);
  }

  friend bool operator==(const Rect& a, const Rect& b) {
    if (a.isNull() || b.isNull()) return a.isNull() && b.isNull();
    return a.origin == b.origin && a.size == b.size;
  }
};

}  // namespace ambrix
