/*
 * Builds the tool table at compile time from small constexpr helpers and answers name lookups from
 * it. Each helper starts from the defaults of ToolEntry or from a more general helper and sets
 * only what differs, so a default changed in the struct reaches the entries that leave that field
 * alone. A lookup tries the exact names, then the prefixes, then falls back to one shared unknown
 * entry, so it has no failure case.
 */
#include "tools/catalog/catalog.hpp"

#include <array>

namespace host::tools {
namespace {

using K = ToolKind;
using R = ToolRunner;
using C = ToolClass;
using Risk = ToolRisk;
using Op = ToolOperation;

constexpr ToolEntry file(std::string_view name, Op op, C budget, Risk risk, bool voice, bool plan) {
  return ToolEntry{.name = name, .kind = K::file, .runner = R::file_tools, .budget = budget, .risk = risk,
                   .operation = op, .voice_read_only = voice, .plan_mode = plan};
}

constexpr ToolEntry writer(std::string_view name, Op op, std::string_view plan_refusal) {
  ToolEntry e = file(name, op, C::mutations, Risk::high, false, false);
  e.writes_files = true;
  e.prompt_reason = "Modifies files in your workspace";
  e.plan_refusal = plan_refusal;
  return e;
}

// Budget stays at the default `plugins` and operation at `none`; a tool that waits in another
// queue has to set its budget afterwards, as bash() does.
constexpr ToolEntry other(std::string_view name, K kind, R runner, Risk risk = Risk::medium) {
  return ToolEntry{.name = name, .kind = kind, .runner = runner, .risk = risk};
}

// Runner `none` means the host carries out nothing under this name; the entry still gives the
// voice rule its answer.
constexpr ToolEntry voice_remote(std::string_view name) {
  ToolEntry e = other(name, K::remote, R::none);
  e.voice_read_only = true;
  return e;
}

constexpr ToolEntry plan_remote(std::string_view name) {
  ToolEntry e = other(name, K::remote, R::none);
  e.plan_mode = true;
  return e;
}

constexpr ToolEntry bash() {
  ToolEntry e = other("Bash", K::shell, R::shell, Risk::high);
  e.budget = C::shell;
  e.plan_mode = true;
  e.registered = true;
  e.prompt_reason = "Runs a shell command in your workspace";
  return e;
}

constexpr ToolEntry generate_images() {
  ToolEntry e = other("GenerateImages", K::remote, R::authorize, Risk::high);
  e.registered = true;
  return e;
}

constexpr ToolEntry scheduled(std::string_view name, Op op, Risk risk = Risk::medium) {
  ToolEntry e = other(name, K::scheduled, R::scheduled, risk);
  e.operation = op;
  return e;
}

constexpr std::array kExact{
    file("Read", Op::read, C::reads, Risk::low, true, true),
    file("Glob", Op::glob, C::reads, Risk::low, true, true),
    file("Grep", Op::grep, C::reads, Risk::low, true, true),
    writer("Write", Op::write, "WRITE_DISABLED_IN_PLAN"),
    writer("Edit", Op::edit, "EDIT_DISABLED_IN_PLAN"),
    bash(),
    other("TodoWrite", K::checklist, R::todo, Risk::low),
    other("MemoryWrite", K::memory, R::memory_write),
    generate_images(),
    voice_remote("WebFetch"),
    voice_remote("WebSearch"),
    voice_remote("ToolSearch"),
    plan_remote("new_context"),
    plan_remote("BrowserPreview"),
    scheduled("ScheduledTaskCreate", Op::task_create),
    scheduled("ScheduledTaskUpdate", Op::task_update),
    scheduled("ScheduledTaskDelete", Op::task_delete),
    scheduled("ScheduledTaskRun", Op::task_run),
    scheduled("ScheduledTaskSetEnabled", Op::task_set_enabled),
    scheduled("ScheduledTaskList", Op::task_list, Risk::low),
};

constexpr ToolEntry plugin_prefix() {
  ToolEntry e = other("plugin_", K::plugin, R::desktop);
  e.declared_risk = true;
  e.prompt_reason = "Plugin-provided tool requires approval";
  e.plan_refusal = "PLUGIN_DISABLED_IN_PLAN";
  return e;
}

// declared_risk stays false, unlike for plug-ins, so the risk remains medium whatever the call
// declares, and the plan refusal remains the default code.
constexpr ToolEntry mcp_prefix() {
  ToolEntry e = other("mcp_", K::plugin, R::desktop);
  e.prompt_reason = "MCP server tool requires approval";
  return e;
}

constexpr std::array kPrefixed{plugin_prefix(), mcp_prefix()};

constexpr ToolEntry kUnknown{};

}  // namespace

// Case counts: `read` gets the unknown entry. The reference points at static data and stays valid
// for the whole run.
const ToolEntry& find_tool(std::string_view name) {
  for (const ToolEntry& e : kExact)
    if (e.name == name) return e;
  // The entry found holds the prefix, not the full name: `mcp_x` yields an entry named `mcp_`, so
  // a caller that needs the called name must keep it.
  for (const ToolEntry& e : kPrefixed)
    if (name.starts_with(e.name)) return e;
  return kUnknown;
}

}  // namespace host::tools
