#pragma once
// The one table of the tools a tools.execute call can name: what kind of tool each is, who
// runs it, its budget class and risk, and the rules that hang on the name (voice sessions,
// plan mode, prompts, refusals). Every other module asks this table instead of comparing
// tool names. Plug-in and MCP tools are matched by their name's prefix.
// Constant data built once; any thread may read it without a lock. It never runs a tool.
#include <cstdint>
#include <string_view>

namespace host::tools {

enum class ToolKind : std::uint8_t { file, shell, plugin, remote, memory, scheduled, checklist, unknown };

// Who carries the call out once it is allowed.
enum class ToolRunner : std::uint8_t {
  file_tools,    // this machine's file tools
  shell,         // this machine's shell
  authorize,     // the shell does the work; the host only grants it
  desktop,       // the shell's desktop runner (plugins.execute)
  memory_write,  // the user-memory note writer
  scheduled,     // the scheduled-task store
  todo,          // the session's checklist
  none,          // nothing here runs it: TOOL_NOT_FOUND
};

// The admission queue a run waits in.
enum class ToolClass : std::uint8_t { reads, mutations, shell, plugins };

enum class ToolRisk { low, medium, high };

// What a call of the tool does, for the modules that carry out a kind with several tools
// (the file tools, the scheduled-task tools): they pick their work by this, never by the name.
enum class ToolOperation : std::uint8_t {
  none,
  read,
  glob,
  grep,
  write,
  edit,
  task_list,
  task_create,
  task_update,
  task_delete,
  task_run,
  task_set_enabled,
};

struct ToolEntry {
  std::string_view name;  // exact; a prefix for plug-in and MCP tools
  ToolKind kind = ToolKind::unknown;
  ToolRunner runner = ToolRunner::none;
  ToolClass budget = ToolClass::plugins;
  ToolRisk risk = ToolRisk::medium;
  ToolOperation operation = ToolOperation::none;
  bool voice_read_only = false;  // allowed in a "voice-read-only" call
  bool plan_mode = false;        // runs in plan and goal sessions
  bool writes_files = false;     // changes the file its "path" names
  bool registered = false;       // holds a key in the in-flight registry, so it can be aborted
  bool declared_risk = false;    // the call's declaredRisk and planSafeActions count
  std::string_view prompt_reason = "High-risk tool requires approval";
  std::string_view plan_refusal = "TOOL_DISABLED_IN_PLAN";
};

// The entry of a name; a name nobody knows gets an entry of kind `unknown`.
const ToolEntry& find_tool(std::string_view name);

}  // namespace host::tools
