#include "shell/core/icon_art.h"

#include <algorithm>
#include <cmath>

#include "shell/core/icon_mark.h"

namespace orv::shell {
namespace {

struct Point {
  double x, y;
};

double distanceToSegment(Point p, Point a, Point b) {
  const double dx = b.x - a.x, dy = b.y - a.y;
  double t = ((p.x - a.x) * dx + (p.y - a.y) * dy) / (dx * dx + dy * dy);
  t = std::clamp(t, 0.0, 1.0);
  return std::hypot(p.x - (a.x + t * dx), p.y - (a.y + t * dy));
}

// Signed distance (negative inside) from `p` to the mark drawn in the square
// [origin, origin + side).
double markDistance(Point p, Point origin, double side) {
  const Point c{origin.x + side / 2, origin.y + side / 2};
  double ring = std::abs(std::hypot(p.x - c.x, p.y - c.y) - side * mark::kRingRadius) - side * mark::kRingWidth / 2;
  const Point top{c.x + side * mark::kChevronBackX, c.y - side * mark::kChevronHalfHeight};
  const Point tip{c.x + side * mark::kChevronTipX, c.y};
  const Point bottom{c.x + side * mark::kChevronBackX, c.y + side * mark::kChevronHalfHeight};
  double chevron = std::min(distanceToSegment(p, top, tip), distanceToSegment(p, tip, bottom)) -
                   side * mark::kChevronWidth / 2;
  return std::min(ring, chevron);
}

double roundedSquareDistance(Point p, double side, double radius) {
  const double half = side / 2;
  const double qx = std::abs(p.x - half) - (half - radius);
  const double qy = std::abs(p.y - half) - (half - radius);
  return std::hypot(std::max(qx, 0.0), std::max(qy, 0.0)) + std::min(std::max(qx, qy), 0.0) - radius;
}

// Share of a pixel covered by a shape whose edge lies `distance` from its centre.
double coverage(double distance) { return std::clamp(0.5 - distance, 0.0, 1.0); }

std::uint8_t byte(double v) { return static_cast<std::uint8_t>(std::lround(std::clamp(v, 0.0, 1.0) * 255)); }

// `top` (colour, coverage) over `bottom` (colour, coverage), straight alpha.
void put(std::uint8_t* px, mark::Colour top, double a_top, mark::Colour bottom, double a_bottom) {
  const double a = a_top + a_bottom * (1 - a_top);
  auto mix = [&](double t, double b) { return a > 0 ? (t * a_top + b * a_bottom * (1 - a_top)) / a : 0.0; };
  px[0] = byte(mix(top.r, bottom.r));
  px[1] = byte(mix(top.g, bottom.g));
  px[2] = byte(mix(top.b, bottom.b));
  px[3] = byte(a);
}

template <class Paint>
IconPixels draw(int size, Paint paint) {
  IconPixels out;
  out.size = size;
  out.rgba.resize(static_cast<std::size_t>(size) * size * 4);
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      paint(Point{x + 0.5, y + 0.5}, &out.rgba[(static_cast<std::size_t>(y) * size + x) * 4]);
    }
  }
  return out;
}

}  // namespace

IconPixels DrawTrayIcon(int size, bool connected) {
  const mark::Colour colour = connected ? mark::kAmber : mark::kGrey;
  return draw(size, [&](Point p, std::uint8_t* px) {
    put(px, colour, coverage(markDistance(p, {0, 0}, size)), colour, 0);
  });
}

IconPixels DrawAppIcon(int size) {
  const double inset = size * mark::kAppMarkInset;
  return draw(size, [&](Point p, std::uint8_t* px) {
    double square = coverage(roundedSquareDistance(p, size, size * mark::kAppCornerRadius));
    double ring = coverage(markDistance(p, {inset, inset}, size - 2 * inset));
    put(px, mark::kAmber, ring, mark::kPageBlue, square);
  });
}

}  // namespace orv::shell
