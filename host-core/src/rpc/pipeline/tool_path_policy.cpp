/*
 * Works out which folder a tool call's path is judged against, and what kind of place that path
 * points to. The root comes first: it is the working folder, unless an absolute path falls inside
 * a folder of the same project group. The outside check and the memory check then take that root
 * as a plain argument, while the memory write guard starts from the call and its cached working
 * folder. A missing folder is an ordinary outcome here, kept apart from an error.
 */
#include "rpc/pipeline/tool_path_policy.hpp"

#include "stores/db/project_groups/project_groups.hpp"
#include "rpc/pipeline/session_lookups.hpp"
#include "rpc/pipeline/tool_pipeline.hpp"
#include "tools/catalog/catalog.hpp"
#include "tools/file_dispatch/file_dispatch.hpp"
#include "tools/path_guard/path_guard.hpp"
#include "domain/user_memory/scopes.hpp"
#include "domain/user_memory/settings.hpp"

namespace host::rpc {
namespace {

using Json = nlohmann::json;
using MemoryKind = user_memory::MemoryPathClass::Kind;

// An unreadable settings file never blocks memory: both scopes count as enabled.
records::UserMemorySettings memory_settings(const std::string& data_dir) {
  auto loaded = user_memory::load_settings(data_dir);
  return loaded ? *loaded : records::UserMemorySettings{};
}

}  // namespace

// The pointer refers into `args`, so it is usable only while that JSON value lives unchanged. Null
// covers arguments that are no object, a missing member and a member that is not text.
const std::string* path_argument(const Json& args) {
  if (!args.is_object()) return nullptr;
  auto it = args.find("path");
  if (it == args.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

Result<std::optional<std::string>> resolve_call_path(state::HostState& host, const std::string& session_id,
                                                     const Json& args) REQUIRES(host_state_lock) {
  auto working_dir = resolve_session_working_dir(host, session_id);
  if (!working_dir) return std::unexpected(working_dir.error());
  return resolve_call_root(host.db, *working_dir, args);
}

Result<std::optional<std::string>> resolve_call_root(db::DbConnection& db, const std::optional<std::string>& working_dir,
                                                     const Json& args) {
  if (!working_dir) return std::optional<std::string>();
  const std::string& wd = *working_dir;
  const std::string* path = path_argument(args);
  // A relative path belongs to the working folder, so the project-group lookup is needed only for
  // an absolute one.
  if (!path || !tools::is_absolute_path(*path)) return wd;
  auto group = db::project_groups::find_group_for_path(db, wd);
  if (!group) return std::unexpected(std::move(group.error()));
  if (!*group) return wd;
  auto resolved = tools::resolve_under_root(fs::real(), wd, *path);
  // If resolving fails, the path is compared as it was given.
  const std::string target = resolved ? *resolved : *path;
  // The first matching root wins. With working folder /a and group roots /a and /b, the path
  // /b/x.txt gives /b, while /c/x.txt matches neither and falls back to /a, against which it is
  // then judged.
  for (const auto& root : (*group)->roots)
    if (tools::is_path_within(root.path, target)) return root.path;
  return wd;
}

bool is_memory_file_path(const std::string& data_dir, const std::optional<std::string>& workspace_root,
                         const std::string& path) {
  std::string absolute = path;
  if (!tools::is_absolute_path(path)) {
    if (!workspace_root) return false;
    absolute = tools::join_path(*workspace_root, path);
  }
  const auto where = user_memory::classify_memory_path(data_dir, absolute);
  if (where.kind == MemoryKind::none) return false;
  const auto settings = memory_settings(data_dir);
  if (where.kind == MemoryKind::global) return settings.globalEnabled;
  if (!workspace_root || !settings.projectEnabled) return false;
  // Another project's memory is not this call's memory.
  return user_memory::project_key_for_path(*workspace_root) == where.key;
}

// False means "not found to be outside", which is weaker than "inside": a call of another tool
// kind, a missing path or a missing workspace gives false too.
bool check_file_tool_path(const std::string& data_dir, const std::optional<std::string>& workspace_root,
                          const std::optional<std::string>& scratch_dir, const tools::ToolEntry& tool,
                          const Json& args) {
  if (tool.kind != tools::ToolKind::file) return false;
  const std::string* path = path_argument(args);
  if (!path) return false;
  if (scratch_dir && tools::is_path_within(*scratch_dir, *path)) return false;
  if (!workspace_root) return false;
  if (is_memory_file_path(data_dir, workspace_root, *path)) return false;
  auto resolved = tools::resolve_workspace_path(fs::real(), *workspace_root, scratch_dir, *path);
  // Only this one error counts as leaving the workspace; a path that fails to resolve for another
  // reason gives false.
  return !resolved && resolved.error() == tools::kPathOutsideWorkspace;
}

Result<std::optional<Json>> guard_memory_write(state::HostState& host, ToolCall& call) REQUIRES(host_state_lock) {
  const records::ToolsExecuteParams& params = call.params;
  if (!call.tool->writes_files) return std::optional<Json>();
  const std::string* path = path_argument(params.args);
  if (!path) return std::optional<Json>();
  std::string absolute = *path;
  if (!tools::is_absolute_path(*path)) {
    const auto& wd = call.working_dir(host);
    if (!wd) return std::unexpected(wd.error());
    if (!*wd) return std::optional<Json>();
    absolute = tools::join_path(**wd, *path);
  }
  const auto where = user_memory::classify_memory_path(host.data_dir, absolute);
  if (where.kind == MemoryKind::none) return std::optional<Json>();
  const auto settings = memory_settings(host.data_dir);
  const bool project = where.kind == MemoryKind::project;
  // Unlike is_memory_file_path, this does not compare project keys: with project memory off, a
  // write into any project's memory is refused.
  if (project ? settings.projectEnabled : settings.globalEnabled) return std::optional<Json>();
  const char* scope = project ? "project" : "global";
  return std::optional<Json>(Json{
      {"toolCallId", params.toolCallId},
      {"ok", false},
      {"isError", true},
      {"content", {{"error", "Memory is disabled in Settings."}, {"code", "MEMORY_WRITE_DISABLED"}, {"scope", scope}}},
      {"durationMs", 0},
      {"denied", false},
      {"errorCode", "MEMORY_WRITE_DISABLED"},
      {"scope", scope}});
}

}  // namespace host::rpc
