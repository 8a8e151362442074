#include "rpc/pipeline/execution_target.hpp"

#include "domain/sessions/summary.hpp"
#include "tools/path_guard/path_guard.hpp"

namespace host::rpc {

nlohmann::json remote_tools::parse_execution_target(nlohmann::json session) {
  sessions::add_remote_workspace(session);
  return session;
}

bool read_file_tool_path(const std::optional<std::string>& workspace, const tools::ToolEntry& tool,
                         const nlohmann::json& args) {
  if (tool.kind != tools::ToolKind::file) return false;
  if (!workspace || !args.is_object()) return false;
  auto path = args.find("path");
  if (path == args.end() || !path->is_string()) return false;
  return !tools::is_path_within(*workspace, tools::join_path(*workspace, path->get<std::string>()));
}

}  // namespace host::rpc
