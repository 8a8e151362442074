#include "tools/file_dispatch/file_dispatch.hpp"

#include "tools/glob_tool/glob_tool.hpp"
#include "tools/grep_tool/grep_tool.hpp"

namespace host::tools {

bool is_file_tool(std::string_view tool_name) {
  return tool_name == "Read" || tool_name == "Glob" || tool_name == "Grep" || tool_name == "Write" ||
         tool_name == "Edit";
}

ToolResult<nlohmann::json> run_file_tool(const FileToolRequest& request) {
  const auto& name = request.tool_name;
  ToolResult<nlohmann::json> out;
  if (name == "Read") {
    out = run_read_tool(request.context, request.args);
  } else if (name == "Glob") {
    out = run_glob_tool(request.context, request.args);
  } else if (name == "Grep") {
    out = run_grep_tool(request.context, request.args);
  } else if (name == "Write") {
    out = run_write_tool(request.context, request.args);
  } else {
    return run_edit_tool(request.context, request.args);
  }
  if (!out) out.error().details = nlohmann::json::object();
  return out;
}

}  // namespace host::tools
