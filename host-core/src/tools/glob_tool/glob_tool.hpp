#pragma once
// Glob: the files of the workspace whose paths or names match a glob pattern, newest first;
// and the search root that Glob and Grep both take from the `path` argument.
// Read-only and lock-free, on the calling thread; denied files are never listed.
#include <string>

#include <nlohmann/json.hpp>

#include "tools/file_tools/file_tools.hpp"

namespace host::tools {

struct SearchRoot {
  std::string path;  // canonical, or the workspace root as the session holds it
  PathLocation location = PathLocation::workspace;
  bool explicit_path = false;  // the call named a path: ignore rules give way
  // The root the guard approved the search root in (the search root itself when the call
  // named none): every folder and file of the search is opened beneath it.
  std::string anchor;
};

// The `path` argument checked by the path guard; a blank or missing one is the workspace
// root. It must be a folder, or (accept_files) a file.
ToolResult<SearchRoot> check_search_path(const FileToolContext& ctx, const std::string& workspace_root,
                                         const nlohmann::json& args, bool accept_files);

// Where the workspace ignore file is looked up and the search program runs: the workspace
// root for a root inside it, else the search root itself.
const std::string& ignore_root_of(const SearchRoot& root, const std::string& workspace_root);

ToolResult<nlohmann::json> run_glob_tool(const FileToolContext& ctx, const nlohmann::json& args);

}  // namespace host::tools
