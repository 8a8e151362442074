#include "tools/file_dispatch/file_dispatch.hpp"

namespace host::tools {

bool is_file_tool(std::string_view tool_name) {
  return tool_name == "Read" || tool_name == "Write" || tool_name == "Edit";
}

ToolResult<nlohmann::json> run_file_tool(const FileToolRequest& request) {
  const auto& name = request.tool_name;
  ToolResult<nlohmann::json> out;
  if (name == "Read") {
    out = run_read_tool(request.context, request.args);
  } else if (name == "Write") {
    out = run_write_tool(request.context, request.args);
  } else {
    return run_edit_tool(request.context, request.args);
  }
  if (!out) out.error().details = nlohmann::json::object();
  return out;
}

}  // namespace host::tools
