#include "tools/file_dispatch/file_dispatch.hpp"

#include <array>
#include <utility>

#include "tools/catalog/catalog.hpp"
#include "tools/glob_tool/glob_tool.hpp"
#include "tools/grep_tool/grep_tool.hpp"

namespace host::tools {
namespace {

using Runner = ToolResult<nlohmann::json> (*)(const FileToolContext&, const nlohmann::json&);

// Edit is the fallback below, and the one whose failure keeps its details.
constexpr std::array<std::pair<std::string_view, Runner>, 4> kRunners{{
    {"Read", run_read_tool},
    {"Glob", run_glob_tool},
    {"Grep", run_grep_tool},
    {"Write", run_write_tool},
}};

}  // namespace

bool is_file_tool(std::string_view tool_name) { return find_tool(tool_name).kind == ToolKind::file; }

ToolResult<nlohmann::json> run_file_tool(const FileToolRequest& request) {
  for (const auto& [name, run] : kRunners) {
    if (request.tool_name != name) continue;
    ToolResult<nlohmann::json> out = run(request.context, request.args);
    if (!out) out.error().details = nlohmann::json::object();
    return out;
  }
  return run_edit_tool(request.context, request.args);
}

}  // namespace host::tools
