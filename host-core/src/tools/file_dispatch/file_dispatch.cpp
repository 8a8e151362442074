#include "tools/file_dispatch/file_dispatch.hpp"

#include <array>
#include <string>
#include <utility>

#include "tools/glob_tool/glob_tool.hpp"
#include "tools/grep_tool/grep_tool.hpp"

namespace host::tools {
namespace {

using Runner = ToolResult<nlohmann::json> (*)(const FileToolContext&, const nlohmann::json&);

struct FileRunner {
  ToolOperation operation;
  Runner run;
  bool keeps_details;  // only the edit format puts members into a failure's details
};

constexpr std::array<FileRunner, 5> kRunners{{
    {ToolOperation::read, run_read_tool, false},
    {ToolOperation::glob, run_glob_tool, false},
    {ToolOperation::grep, run_grep_tool, false},
    {ToolOperation::write, run_write_tool, false},
    {ToolOperation::edit, run_edit_tool, true},
}};

}  // namespace

ToolResult<nlohmann::json> run_file_tool(const FileToolRequest& request) {
  return run_file_tool(*request.tool, request.tool_name, request.context, request.args);
}

ToolResult<nlohmann::json> run_file_tool(const ToolEntry& tool, std::string_view tool_name,
                                         const FileToolContext& context, const nlohmann::json& args) {
  for (const auto& runner : kRunners) {
    if (tool.operation != runner.operation) continue;
    ToolResult<nlohmann::json> out = runner.run(context, args);
    if (!out && !runner.keeps_details) out.error().details = nlohmann::json::object();
    return out;
  }
  // A name this entry does not serve never runs as another tool: a Write must not become an Edit.
  return std::unexpected(make_tool_error("TOOL_NOT_FOUND", "unknown tool: " + std::string(tool_name)));
}

}  // namespace host::tools
