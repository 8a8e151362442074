// The application in front, its JSON form, and screenshots of one of its windows.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/platform.h"

namespace computer_control::methods {

struct CaptureTarget {
  std::optional<std::string> bundleIdentifier;
  std::optional<std::string> name;
  std::optional<std::string> windowTitle;
  std::optional<int64_t> pid;
  std::optional<std::string> executablePath;
  std::optional<std::string> signingIdentity;
};

CaptureTarget frontmostTarget(platform::Platform &p);
nlohmann::json targetDictionary(const CaptureTarget &t);
// "data:image/png;base64,…" of a window of the application in front, else of any window.
std::optional<std::string> screenshotDataURL(platform::Platform &p);

}  // namespace computer_control::methods
