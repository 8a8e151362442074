#include <algorithm>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "domain/agent_capabilities/ids.hpp"
#include "core/fs/temporary.hpp"
#include "domain/agent_capabilities/transfer.hpp"
#include "core/base/case.hpp"
#include "core/base/utf8.hpp"
#include "domain/mcp_servers/mcp_servers.hpp"
#include "core/records/pretty_text.hpp"

namespace host::mcp_servers {
namespace {

using agent_capabilities::level_text;
using agent_capabilities::path_to_slash_string;
using records::McpConfig;
using records::McpServer;

constexpr std::string_view kMcpKind = agent_capabilities::kMcpKind;

std::unexpected<Error> invalid(std::string message) {
  return std::unexpected(Error(ErrorCode::mcp_invalid, "MCP_INVALID: " + message));
}


void sort_by_label(std::vector<McpServer>& servers, bool by_id) {
  std::stable_sort(servers.begin(), servers.end(), [&](const McpServer& a, const McpServer& b) {
    auto la = base::lower_full(a.label), lb = base::lower_full(b.label);
    if (la != lb || !by_id) return la < lb;
    return a.id < b.id;
  });
}

// A file written whole through a temporary sibling, readable by its owner only: env and
// header values hold tokens.
Status write_private(fs::Filesystem& fs, const std::string& path, std::string_view data) {
  std::string tmp;
  auto written = [&]() -> Status {
    auto file = fs::create_temporary(fs, path);
    if (!file) return std::unexpected(file.error());
    tmp = std::move(file->path);
    if (auto st = fs.set_mode(tmp, 0600); !st) return st;
    if (auto st = file->file->append(data); !st) return st;
    return fs::replace_with_temporary(fs, *file->file, tmp, path);
  }();
  if (!written) {
    if (!tmp.empty()) (void)fs.unlink(tmp);
    return std::unexpected(std::move(written.error()).context("write " + path));
  }
  return {};
}

}  // namespace

Status write_server_config(fs::Filesystem& fs, const std::string& path, const McpConfig& config) {
  return write_private(fs, path, write_server_file(config));
}

// A server file as written: every member in file order, the texts it lacks as null.
struct ServerFile : McpConfig {};

}  // namespace host::mcp_servers

namespace host::records {

template <>
struct RecordTraits<mcp_servers::ServerFile> {
  using R = McpConfig;
  static constexpr std::string_view name = "ServerFile";
  static inline const auto fields = std::tuple{
      required("id", &R::id),
      required("label", &R::label),
      nullable("description", &R::description),
      required("transport", &R::transport),
      nullable("command", &R::command),
      required("args", &R::args),
      required("env", &R::env),
      nullable("url", &R::url),
      required("headers", &R::headers),
      optional("timeoutSeconds", &R::timeoutSeconds),
  };
};

}  // namespace host::records

namespace host::mcp_servers {

namespace {

Result<std::string> servers_dir(CapabilityLevel level, const ProjectPath& project) {
  return agent_capabilities::resolve_capability_dir(level, project, "servers");
}

}  // namespace

bool is_valid_server_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!alpha(id.front())) return false;
  return std::all_of(id.begin(), id.end(),
                     [&](char c) { return alpha(c) || (c >= '0' && c <= '9') || c == '_' || c == '-'; });
}

std::string write_server_file(const McpConfig& c) { return records::pretty_text(ServerFile{c}); }

Result<std::vector<McpServer>> list_servers(agent_capabilities::EnabledState& state, CapabilityLevel level,
                                            const ProjectPath& project, fs::Filesystem& fs) {
  auto dir = servers_dir(level, project);
  if (!dir) return std::unexpected(dir.error());
  ProjectPath record_project;
  if (level == CapabilityLevel::project) record_project = path_to_slash_string(*project);
  auto listing = agent_capabilities::list_dir_sorted(*dir, "json", fs);
  bool complete = listing.complete;
  std::vector<McpServer> out;
  std::set<std::string> ids;
  for (const auto& path : listing.paths) {
    auto text = fs.read_file(path);
    if (!text || !base::is_valid_utf8(*text)) {
      complete = false;
      continue;
    }
    auto config = records::parse_mcp_config(*text);
    if (!config) {
      complete = false;
      continue;
    }
    if (!is_valid_server_id(config->id) || !ids.insert(config->id).second) continue;
    McpServer s;
    s.id = config->id;
    s.label = config->label;
    s.level = std::string(level_text(level));
    s.projectPath = record_project;
    s.path = base::path_text(path);
    s.description = config->description;
    s.transport = config->transport;
    s.command = config->command;
    s.args = config->args;
    s.env = config->env;
    s.url = config->url;
    s.headers = config->headers;
    s.timeoutSeconds = config->timeoutSeconds;
    s.enabled = agent_capabilities::is_enabled(state, kMcpKind, level, s.id, project);
    s.scope.mode = level == CapabilityLevel::global ? records::ActivationMode::global : records::ActivationMode::projects;
    if (record_project) s.scope.projects.push_back(*record_project);
    s.createdAt = agent_capabilities::file_modified_at(path, fs);
    s.updatedAt = s.createdAt;
    out.push_back(std::move(s));
  }
  if (complete) {
    if (auto st = agent_capabilities::prune_state_entries(state, kMcpKind, level, project, ids, fs); !st)
      return std::unexpected(st.error());
  }
  sort_by_label(out, true);
  return out;
}

Result<std::vector<McpServer>> list_active_servers(agent_capabilities::EnabledState& state, const ProjectPath& project,
                                                   fs::Filesystem& fs) {
  auto result = list_servers(state, CapabilityLevel::global, project, fs);
  if (!result) return result;
  if (project) {
    auto local = list_servers(state, CapabilityLevel::project, project, fs);
    if (!local) return local;
    for (auto& p : *local) {
      std::erase_if(*result, [&](const McpServer& g) { return g.id == p.id || base::ascii_iequal(g.label, p.label); });
      if (p.enabled) result->push_back(std::move(p));
    }
  }
  std::erase_if(*result, [](const McpServer& s) { return !s.enabled; });
  sort_by_label(*result, false);
  return result;
}

Result<std::optional<McpServer>> find_server(agent_capabilities::EnabledState& state, std::string_view id,
                                             LevelChoice level, const ProjectPath& project, fs::Filesystem& fs) {
  auto find_in = [&](CapabilityLevel l) -> Result<std::optional<McpServer>> {
    auto listed = list_servers(state, l, project, fs);
    if (!listed) return std::unexpected(listed.error());
    for (auto& s : *listed)
      if (s.id == id) return std::move(s);
    return std::nullopt;
  };
  if (level) return find_in(*level);
  if (project) {
    auto local = find_in(CapabilityLevel::project);
    if (!local || *local) return local;
  }
  return find_in(CapabilityLevel::global);
}

Result<bool> remove_server(agent_capabilities::EnabledState& state, std::string_view id, CapabilityLevel level,
                           const ProjectPath& project, fs::Filesystem& fs) {
  auto found = find_server(state, id, level, project, fs);
  if (!found) return std::unexpected(found.error());
  if (!*found) return false;
  if (auto st = fs.unlink(*(*found)->path); !st && !fs::is_not_found(st.error()))
    return fail(fs::os_error_text(st.error()));
  if (auto again = list_servers(state, level, project, fs); !again) return std::unexpected(again.error());
  return true;
}

Result<std::optional<McpServer>> set_server_enabled(agent_capabilities::EnabledState& state, std::string_view id,
                                                    bool enabled, CapabilityLevel level, const ProjectPath& project,
                                                    fs::Filesystem& fs) {
  auto found = find_server(state, id, level, project, fs);
  if (!found || !*found) return found;
  auto record_level = agent_capabilities::parse_level((*found)->level.value_or(""));
  if (!record_level) return std::unexpected(record_level.error());
  const ProjectPath path = project ? project : (*found)->projectPath;
  if (auto st = agent_capabilities::set_enabled_state(state, kMcpKind, *record_level, (*found)->id, path, enabled, fs); !st)
    return std::unexpected(st.error());
  return find_server(state, id, level, project, fs);
}

Result<McpServer> transfer_server(agent_capabilities::EnabledState& state, std::string_view id, const Target& from,
                                  const Target& to, fs::Filesystem& fs) {
  auto found = find_server(state, id, from.level, from.project, fs);
  if (!found) return std::unexpected(found.error());
  if (!*found) return invalid(fmt::format("unknown MCP server \"{}\"", id));
  const McpServer server = std::move(**found);
  if (from.level == to.level &&
      (from.level == CapabilityLevel::global ||
       (from.project && to.project && agent_capabilities::same_project_path(*from.project, *to.project))))
    return server;
  if (!server.path) return invalid("server has no configuration file");
  auto dest = list_servers(state, to.level, to.project, fs);
  if (!dest) return std::unexpected(dest.error());
  if (dest->size() >= kMaxServersPerLevel) return invalid(fmt::format("at most {} MCP servers", kMaxServersPerLevel));
  std::set<std::string> ids, labels;
  for (const auto& s : *dest) {
    ids.insert(base::lower_full(s.id));
    labels.insert(base::lower_full(s.label));
  }
  auto new_id = agent_capabilities::unique_id_among(server.id, ids, agent_capabilities::kMaxIdLength);
  if (!new_id) return invalid("no free id at the destination");
  const std::string new_label =
      agent_capabilities::free_destination_name(server.label, labels, agent_capabilities::kMaxServerLabelChars);
  auto text = fs.read_file(*server.path);
  if (!text) return std::unexpected(std::move(text.error()).context("read " + *server.path));
  auto config = records::parse_mcp_config(*text);
  if (!config) return std::unexpected(Error(config.error()).context("parse " + *server.path));
  auto dest_dir = servers_dir(to.level, to.project);
  if (!dest_dir) return std::unexpected(dest_dir.error());
  const std::string dest_path = *dest_dir + "/" + new_id->first + ".json";
  if (new_id->first != config->id || new_label != config->label) {
    config->id = new_id->first;
    config->label = new_label;
    if (config->label.size() > 4096) return invalid("label is too long");
    if (fs.stat(dest_path).exists) return invalid("destination already exists: " + dest_path);
    if (auto st = fs::create_dirs(fs, *dest_dir); !st) return std::unexpected(st.error());
    if (auto st = write_server_config(fs, dest_path, *config); !st) return std::unexpected(st.error());
    (void)fs.unlink(*server.path);
  } else if (auto st = agent_capabilities::move_capability_path(*server.path, dest_path, fs); !st) {
    return std::unexpected(st.error());
  }
  if (auto st = agent_capabilities::move_state_entry(state, kMcpKind, from.level, server.id, server.projectPath, to.level,
                                                     to.project, new_id->first, server.enabled, fs);
      !st)
    return std::unexpected(st.error());
  auto moved = find_server(state, new_id->first, to.level, to.project, fs);
  if (!moved) return std::unexpected(moved.error());
  if (!*moved) return invalid("moved server was not found");
  return std::move(**moved);
}

}  // namespace host::mcp_servers
