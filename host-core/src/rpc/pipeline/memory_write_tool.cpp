// The agent's MemoryWrite tool: one note in the global memory folder or in the memory folder
// of the session's project. Every problem is a failed tool result, never a request error.
#include "core/base/utf8.hpp"
#include "domain/memory_tool/errors.hpp"
#include "domain/memory_tool/limits.hpp"
#include "domain/memory_tool/note_name.hpp"
#include "domain/memory_tool/note_writer.hpp"
#include "rpc/pipeline/tool_pipeline.hpp"
#include "domain/sessions/rows.hpp"
#include "domain/user_memory/scopes.hpp"
#include "domain/user_memory/settings.hpp"

namespace host::rpc {
namespace {

using Json = nlohmann::json;
using memory_tool::MemoryToolError;
using Target = std::expected<memory_tool::WrittenNote, MemoryToolError>;

MemoryToolError invalid(std::string message) {
  return {std::move(message), std::string(memory_tool::kInvalidArgument)};
}

const std::string* text_member(const Json& args, const char* name) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(name);
  return it != args.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

// The settings check and the folder of the scope, then the note file.
Target resolve_memory_target(const std::string& data_dir, const std::string& scope,
                             const std::optional<std::string>& project_folder, const std::string& file_name,
                             std::string_view content, memory_tool::WriteMode mode) {
  auto settings = user_memory::load_settings(data_dir);
  if (!settings)
    return std::unexpected(MemoryToolError{"read memory settings: " + settings.error().chain(),
                                           std::string(memory_tool::kWriteFailed)});
  const MemoryToolError disabled{"Memory is disabled in Settings.", std::string(memory_tool::kWriteDisabled)};
  std::string folder;
  if (scope == "project") {
    if (!settings->projectEnabled) return std::unexpected(disabled);
    const std::string_view trimmed = project_folder ? base::trim(*project_folder) : std::string_view();
    if (trimmed.empty())
      return std::unexpected(MemoryToolError{"project memory needs a session bound to a project",
                                             std::string(memory_tool::kProjectRequired)});
    folder = user_memory::memory_dir(data_dir, user_memory::project_key_for_path(std::string(trimmed)));
  } else if (scope == "global" && settings->globalEnabled) {
    folder = user_memory::join(data_dir, "memory");
  } else {
    return std::unexpected(disabled);
  }
  // Nothing is written through a linked scope folder.
  if (auto st = user_memory::check_scope_links(data_dir, folder); !st)
    return std::unexpected(MemoryToolError{st.error().chain(), std::string(memory_tool::kWriteFailed)});
  return memory_tool::write_note_file(folder, scope, project_folder, file_name, content, mode);
}

Target write_from_args(state::HostState& host, const records::ToolsExecuteParams& params) REQUIRES(host_state_lock) {
  const Json& args = params.args;
  const std::string* scope = text_member(args, "scope");
  if (!scope || (*scope != "global" && *scope != "project"))
    return std::unexpected(invalid("scope must be \"global\" or \"project\""));
  memory_tool::WriteMode mode = memory_tool::WriteMode::replace;
  if (const std::string* m = text_member(args, "mode")) {
    if (*m == "append")
      mode = memory_tool::WriteMode::append;
    else if (*m != "replace")
      return std::unexpected(invalid("mode must be \"replace\" or \"append\""));
  }
  const std::string* name = text_member(args, "name");
  if (!name) return std::unexpected(invalid("name is required"));
  auto file_name = memory_tool::validate_note_name(*name);
  if (!file_name) return std::unexpected(file_name.error());
  const std::string* content = text_member(args, "content");
  if (!content) return std::unexpected(invalid("content is required"));
  const std::string_view trimmed = base::trim(*content);
  if (trimmed.empty()) return std::unexpected(MemoryToolError{"content is empty", std::string(memory_tool::kContentEmpty)});
  if (trimmed.size() > memory_tool::kMaxNoteBytes)
    return std::unexpected(MemoryToolError{memory_tool::content_exceeds_error(memory_tool::kMaxNoteBytes).message,
                                           std::string(memory_tool::kContentTooLarge)});
  auto summary = sessions::get_session_summary(host.db, params.sessionId);
  if (!summary) return std::unexpected(MemoryToolError{summary.error().message, std::string(memory_tool::kWriteFailed)});
  if (!*summary)
    return std::unexpected(MemoryToolError{"session not found", std::string(memory_tool::kSessionNotFound)});
  return resolve_memory_target(host.data_dir, *scope, (*summary)->projectPath, *file_name, trimmed, mode);
}

std::string last_component(const std::string& path) {
  const auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

records::ToolCallResult run_memory_write(state::HostState& host, const records::ToolsExecuteParams& params,
                                         state::Instant started) REQUIRES(host_state_lock) {
  records::ToolCallResult r;
  r.toolCallId = params.toolCallId;
  auto written = write_from_args(host, params);
  r.durationMs = records::elapsed_ms(started);
  if (!written) {
    r.isError = true;
    r.errorCode = written.error().code;
    r.content = Json{{"error", written.error().message}, {"code", written.error().code}};
    return r;
  }
  r.ok = true;
  r.content = Json{{"scope", written->scope},
                   {"path", written->path},
                   {"fileName", last_component(written->path)},
                   {"bytes", written->bytes},
                   {"created", written->created}};
  return r;
}

}  // namespace host::rpc
