// Observations of an accessibility tree: nodes named by path tokens, a text outline, and a
// revision that changes whenever anything read changes.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/platform.h"

namespace computer_control::methods {

struct AxSnapshot {
  std::string revision;
  std::vector<nlohmann::json> nodes;
  std::map<std::string, std::shared_ptr<platform::AxElement>> elements;
  bool truncated = false;
  std::string axText;
};

// Walks from root; a null root is an application that answers nothing.
AxSnapshot walkSnapshot(std::shared_ptr<platform::AxElement> root, int64_t maximumNodes = 4000,
                        int64_t maximumChars = 100000);
std::string walkText(std::shared_ptr<platform::AxElement> root, int64_t maximumNodes = 4000,
                     int64_t maximumChars = 100000);

// The outline of the application's focused window (else of the application); keeps nothing.
std::string axText(platform::Platform &p, int32_t pid, int64_t maximumNodes = 4000, int64_t maximumChars = 100000);

std::optional<std::vector<nlohmann::json>> axSubtreeNodes(const std::vector<nlohmann::json> &nodes,
                                                          const std::string &rootToken);
std::string fnv1a(std::string_view text);

}  // namespace computer_control::methods
