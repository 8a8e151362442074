#pragma once
// What the agent runtime learns of the built-in tools: for each its name, a description for
// the model, its risk class and the JSON Schema of its arguments. The numbers in the texts
// come from the limits the tools enforce.
// Built from constants on each call; no state, no lock.
#include <nlohmann/json.hpp>

namespace host::tools {

// Read, Glob, Grep, TodoWrite, Write, Edit, Bash, in this order; a new array on every call.
nlohmann::json build_tool_definitions();

}  // namespace host::tools
