#include "methods/screen_points.h"

#include <algorithm>

namespace computer_control::methods {

using platform::Display;
using platform::Point;
using platform::Rect;

platform::Rect virtualScreenBounds(platform::Platform &p, const std::vector<Display> &displays) {
  if (displays.empty()) return p.mainDisplayBounds();
  Rect r = displays.front().bounds;
  for (size_t i = 1; i < displays.size(); i++) {
    const Rect &b = displays[i].bounds;
    double x0 = std::min(r.x, b.x), y0 = std::min(r.y, b.y);
    double x1 = std::max(r.x + r.width, b.x + b.width), y1 = std::max(r.y + r.height, b.y + b.height);
    r = {x0, y0, x1 - x0, y1 - y0};
  }
  return r;
}

std::optional<Display> displayContaining(Point at, const std::vector<Display> &displays) {
  for (const Display &d : displays) {
    const Rect &b = d.bounds;
    // Left and top edges are inside, right and bottom edges outside.
    if (at.x >= b.x && at.x < b.x + b.width && at.y >= b.y && at.y < b.y + b.height) return d;
  }
  if (displays.empty()) return std::nullopt;
  return displays.front();
}

std::optional<Point> screenPoint(platform::Platform &p, const nlohmann::json &point) {
  if (!point.is_object()) return std::nullopt;
  auto x = point.find("x"), y = point.find("y");
  if (x == point.end() || y == point.end() || !x->is_number() || !y->is_number()) return std::nullopt;
  double fx = x->get<double>(), fy = y->get<double>();
  if (!(fx >= 0 && fx <= 1 && fy >= 0 && fy <= 1)) return std::nullopt;
  Rect screen = virtualScreenBounds(p, p.activeDisplays());
  if (!(screen.width > 0) || !(screen.height > 0)) return std::nullopt;
  return Point{screen.x + fx * screen.width, screen.y + fy * screen.height};
}

nlohmann::json normalizedPoint(platform::Platform &p, Point at) {
  Rect screen = virtualScreenBounds(p, p.activeDisplays());
  if (!(screen.width > 0) || !(screen.height > 0)) return {{"x", 0.0}, {"y", 0.0}};
  auto clamp = [](double v) { return v <= 0 ? 0.0 : v > 1 ? 1.0 : v; };
  return {{"x", clamp((at.x - screen.x) / screen.width)}, {"y", clamp((at.y - screen.y) / screen.height)}};
}

std::optional<nlohmann::json> displayInfo(platform::Platform &p, Point at) {
  std::optional<Display> d = displayContaining(at, p.activeDisplays());
  if (!d) return std::nullopt;
  return nlohmann::json{{"id", d->id},
                        {"name", d->name},
                        {"bounds",
                         {{"x", d->bounds.x}, {"y", d->bounds.y}, {"width", d->bounds.width}, {"height", d->bounds.height}}}};
}

}  // namespace computer_control::methods
