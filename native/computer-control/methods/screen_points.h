// Normalised request points and the displays they fall on.
#pragma once

#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/platform.h"

namespace computer_control::methods {

platform::Rect virtualScreenBounds(platform::Platform &p, const std::vector<platform::Display> &displays);
std::optional<platform::Display> displayContaining(platform::Point at, const std::vector<platform::Display> &displays);
// A point object {"x", "y"} in 0…1 of the virtual screen, as a root-window point.
std::optional<platform::Point> screenPoint(platform::Platform &p, const nlohmann::json &point);
nlohmann::json normalizedPoint(platform::Platform &p, platform::Point at);
std::optional<nlohmann::json> displayInfo(platform::Platform &p, platform::Point at);

}  // namespace computer_control::methods
