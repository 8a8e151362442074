#pragma once
// Grep: the lines of the workspace's files that match a regular expression, newest file
// first, through the system's rg when it can be used and the in-process searcher otherwise;
// every reported file gets its edit tag.
// Read-only and lock-free, on the calling thread; denied files are never searched.
#include <nlohmann/json.hpp>

#include "tools/file_tools/file_tools.hpp"
#include "tools/glob_tool/glob_tool.hpp"
#include "tools/search/grep_results.hpp"

namespace host::tools {

ToolResult<nlohmann::json> run_grep_tool(const FileToolContext& ctx, const nlohmann::json& args);

// Adds "tags" (display path to tag) to the result for the files the answer names, recording
// the matched lines as seen by the call's session.
void collect_grep_results(const FileToolContext& ctx, const std::string& workspace_root, const SearchRoot& root,
                          GrepAnswer& answer);

}  // namespace host::tools
