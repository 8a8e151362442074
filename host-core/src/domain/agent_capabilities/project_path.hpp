#pragma once
// Capability levels and the one text form of a project path that capability keys, scopes and
// records use.
#include <string>
#include <string_view>

namespace host::agent_capabilities {

enum class CapabilityLevel { global, project };

// Trimmed, backslashes made slashes, trailing slashes dropped except after a drive colon
// ("C:/") and for "/" itself.
std::string path_to_slash_string(std::string_view path);

// Both texts in slash form and lower-cased compare equal; "." parts count as written.
bool same_project_path(std::string_view a, std::string_view b);

}  // namespace host::agent_capabilities
