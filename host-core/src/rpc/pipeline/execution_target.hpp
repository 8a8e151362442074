#pragma once
// Sessions whose workspace lives on another host: the member that names it in session
// records, and the lexical test of whether a file tool's path leaves it.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "tools/catalog/catalog.hpp"

namespace host::rpc {

namespace remote_tools {
// The record with "remoteWorkspace" {hostKey, path} added when it runs on another host.
nlohmann::json parse_execution_target(nlohmann::json session);
}  // namespace remote_tools

// True for a Read, Glob, Grep, Edit or Write call (by its entry in the tool table) whose text "path" lies outside the
// workspace folder; the file system is not consulted, the folder may be on another machine.
bool read_file_tool_path(const std::optional<std::string>& workspace, const tools::ToolEntry& tool,
                         const nlohmann::json& args);

}  // namespace host::rpc
