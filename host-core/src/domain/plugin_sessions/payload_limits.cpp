// The bounds of a whole request: its encoded size and its nesting depth.
#include <algorithm>

#include "domain/plugin_sessions/plugin_sessions.hpp"

namespace host::plugin_sessions {
namespace {

constexpr std::size_t kMaxPayloadBytes = 32u * 1024 * 1024;
constexpr std::size_t kMaxDepth = 8;

// Depth of a value, stopping early once it passes the bound.
std::size_t depth_of(const Json& v, std::size_t bound) {
  if (!(v.is_array() || v.is_object()) || v.empty()) return 1;
  std::size_t deepest = 0;
  for (const auto& child : v) {
    deepest = std::max(deepest, depth_of(child, bound));
    if (deepest >= bound) break;
  }
  return 1 + deepest;
}

}  // namespace

Status check_payload_limits(const Json& params) {
  if (params.dump().size() > kMaxPayloadBytes)
    return std::unexpected(limit("payload exceeds " + std::to_string(kMaxPayloadBytes / (1024 * 1024)) + " MiB"));
  if (depth_of(params, kMaxDepth + 1) > kMaxDepth)
    return std::unexpected(limit("JSON depth exceeds " + std::to_string(kMaxDepth)));
  return {};
}

}  // namespace host::plugin_sessions
