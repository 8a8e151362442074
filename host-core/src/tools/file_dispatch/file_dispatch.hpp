#pragma once
// The one entry of the file tools (Read, Glob, Grep, Write, Edit): picks the tool by the
// operation of the call's entry in the tool table and runs it to the end on the calling thread.
// It owns nothing and expects no lock: callers drop the HostState lock before they call it,
// so a long Read or Grep never holds back other requests.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/base/thread_safety.hpp"
#include "tools/catalog/catalog.hpp"
#include "tools/file_tools/file_tools.hpp"

namespace host::tools {

struct FileToolRequest {
  const ToolEntry* tool;  // the call's entry in the tool table
  std::string tool_name;  // as the call named it
  FileToolContext context;
  nlohmann::json args;
};

// Read, Glob, Grep, Write or Edit; any other entry fails with TOOL_NOT_FOUND "unknown tool: {}"
// (the name as the call gave it) and touches nothing. A failure of any but Edit leaves with empty details.
ToolResult<nlohmann::json> run_file_tool(const FileToolRequest& request) EXCLUDES(host_state_lock);
// The same with the arguments where the caller holds them: a Write's content is not copied.
ToolResult<nlohmann::json> run_file_tool(const ToolEntry& tool, std::string_view tool_name,
                                         const FileToolContext& context, const nlohmann::json& args)
    EXCLUDES(host_state_lock);

}  // namespace host::tools
