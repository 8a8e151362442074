#pragma once
// Arguments that Glob and Grep read the same way.
#include <cstddef>
#include <string_view>

#include <nlohmann/json.hpp>

#include "tools/glob/glob.hpp"
#include "tools/hashline/tool_error.hpp"

namespace host::tools {

inline constexpr std::size_t kGlobDefaultLimit = 100;
inline constexpr std::size_t kGlobMaxLimit = 1000;
inline constexpr std::size_t kGlobResultBudget = 131072;  // bytes of listed paths, 8 more each

// A count argument: a non-negative integer capped at `largest`; 0, a missing member and
// every other value give `fallback`.
std::size_t read_limit(const nlohmann::json& args, std::string_view key, std::size_t fallback, std::size_t largest);

// The filter of one glob pattern (Glob's `pattern`, Grep's `include`); a pattern that does
// not parse is INVALID_ARGUMENT with the matcher's own text.
hashline::ToolResult<GlobMatcher> compile_glob_filter(std::string_view pattern);

}  // namespace host::tools
