// The runner of a call on this machine: the file tools, Bash and GenerateImages.
#include <thread>

#include "core/fs/fs.hpp"
#include "rpc/transport/lines.hpp"
#include "rpc/pipeline/tool_path_policy.hpp"
#include "rpc/pipeline/tool_pipeline.hpp"
#include "rpc/pipeline/workspace_tool_dispatch.hpp"
#include "tools/catalog/catalog.hpp"
#include "tools/shell/run.hpp"

namespace host::rpc {
namespace {

using Json = nlohmann::json;

// The shell run; the slot's abort stops it as aborted, the request's budget drops it.
tools::ToolResult<Json> run_bash(ToolCall& ctx) {
  const records::ToolsExecuteParams& p = ctx.params;
  tools::shell::ShellRunRequest request;
  request.timeout_ms = ctx.effective_timeout_ms;
  request.session_id = p.sessionId;
  request.tool_call_id = p.toolCallId;
  request.command_shell_id = ctx.command_shell_id.value_or("");
  request.notify = [out = ctx.req.outbound](std::string_view method, const Json& params) {
    send_notification(out, method, params);
  };
  request.arguments = p.args;
  request.workspace = ctx.workspace_root;
  request.scratch_dir = ctx.scratch_dir;
  std::stop_source abort;
  request.abort = abort.get_token();
  std::jthread on_abort;
  if (ctx.slot) {
    on_abort = std::jthread([&abort, signal = *ctx.slot](std::stop_token st) {
      if (wait_for_tool_abort(&signal, st)) abort.request_stop();
    });
  }
  return tools::shell::run_shell_command(request, ctx.req.stop);
}

// A Bash run is ok exactly when its exit code is the integer 0; another number or null fails
// it; a missing or other exit code leaves it ok.
void judge_exit_code(records::ToolCallResult& r) {
  if (!r.ok || !r.content.is_object()) return;
  auto it = r.content.find("exitCode");
  if (it == r.content.end()) return;
  if (it->is_number_integer() && *it == 0) return;
  if (!it->is_number() && !it->is_null()) return;
  r.ok = false;
  r.isError = true;
  r.errorCode = "TOOL_FAILED";
}

}  // namespace

records::ToolCallResult run_local_tool(ToolCall& ctx) {
  const records::ToolsExecuteParams& p = ctx.params;
  const state::Instant start = state::monotonic_now();
  const std::string& name = p.toolName;
  const tools::ToolEntry& tool = *ctx.tool;
  if ((tool.writes_files || tool.runner == tools::ToolRunner::shell) && ctx.scratch_dir)
    (void)fs::create_dirs(fs::real(), *ctx.scratch_dir);

  if (tool.runner == tools::ToolRunner::file_tools) {
    const tools::FileToolContext context{&fs::real(), ctx.workspace_root, ctx.scratch_dir,
                                         ctx.outside_workspace || ctx.memory_file_write,
                                         tools::hashline::ViewContext{p.sessionId, ctx.view_state}, ctx.data_dir,
                                         ctx.req.stop};
    // The tool runs on this thread: its arguments, a Write's whole content among them, are
    // read where the call holds them.
    records::ToolCallResult r = tool_outcome_to_result(p, run_file_tool_guarded(tool, name, context, p.args), start);
    if (r.content.is_object() && r.content.contains("suggestedArgs")) {
      const std::string* path = path_argument(p.args);
      r.content["suggestedArgs"]["path"] = path ? *path : std::string();
    }
    return r;
  }
  if (tool.runner == tools::ToolRunner::shell) {
    records::ToolCallResult r = tool_outcome_to_result(p, run_bash(ctx), start);
    judge_exit_code(r);
    r.commandShellId = ctx.command_shell_id;
    return r;
  }
  if (tool.runner == tools::ToolRunner::authorize) {
    records::ToolCallResult r;
    r.toolCallId = p.toolCallId;
    r.ok = true;
    r.content = Json{{"authorized", true}};
    r.durationMs = records::elapsed_ms(start);
    return r;
  }
  return tool_outcome_to_result(
      p, tools::ToolResult<Json>(std::unexpected(tools::make_tool_error("TOOL_NOT_FOUND", "unknown tool: " + name))),
      start);
}

}  // namespace host::rpc
