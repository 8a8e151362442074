#include <fmt/format.h>

#include "core/base/case.hpp"
#include "core/base/utf8.hpp"
#include "domain/mcp_servers/mcp_servers.hpp"

namespace host::mcp_servers {
namespace {

using records::McpConfig;
using records::McpServer;
using records::McpServerInput;

constexpr std::size_t kMaxText = 4096;

std::unexpected<Error> invalid(std::string message) {
  return std::unexpected(Error(ErrorCode::mcp_invalid, "MCP_INVALID: " + message));
}


std::optional<std::string> trimmed_nonempty(const std::optional<std::string>& v) {
  if (!v) return std::nullopt;
  std::string t(base::trim(*v));
  if (t.empty()) return std::nullopt;
  return t;
}

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool valid_env_name(std::string_view n) {
  if (n.empty() || !(is_alpha(n[0]) || n[0] == '_')) return false;
  return std::all_of(n.begin(), n.end(), [](char c) { return is_alpha(c) || is_digit(c) || c == '_'; });
}

bool valid_header_name(std::string_view n) {
  if (n.empty() || !(is_alpha(n[0]) || is_digit(n[0]))) return false;
  return std::all_of(n.begin(), n.end(), [](char c) { return is_alpha(c) || is_digit(c) || c == '-'; });
}

Status check_url(std::string_view url) {
  const std::string lower = base::lower_full(base::trim(url));
  const auto sep = lower.find("://");
  if (sep == std::string::npos) return invalid("url must be absolute");
  const std::string scheme = lower.substr(0, sep);
  const std::string rest = lower.substr(sep + 3);
  const std::string authority = rest.substr(0, rest.find_first_of("/?#"));
  const auto at = authority.rfind('@');
  const std::string host_part = at == std::string::npos ? authority : authority.substr(at + 1);
  if (host_part.find(']') == std::string::npos && host_part.substr(0, host_part.find(':')).empty())
    return invalid("url must include a host");
  if (scheme != "http" && scheme != "https") return invalid("url must use http or https");
  return {};
}

Status check_config(const McpConfig& c, const McpServerInput& in) {
  if (!is_valid_server_id(c.id)) return invalid("id must match [a-zA-Z][a-zA-Z0-9_-]{0,63}");
  if (base::trim(c.label).empty()) return invalid("label is required");
  if (c.label.size() > kMaxText) return invalid("label is too long");
  if (c.description && c.description->size() > kMaxText) return invalid("description is too long");
  if (c.timeoutSeconds && (*c.timeoutSeconds < 1 || *c.timeoutSeconds > 600))
    return invalid("timeoutSeconds must be between 1 and 600");
  if (c.transport == "stdio") {
    if (!c.command) return invalid("a stdio server requires command");
    if (c.command->find("..") != std::string::npos) return invalid("command must not contain \"..\"");
    if (c.command->size() > kMaxText) return invalid("command is too long");
    if (c.args.size() > 64) return invalid("at most 64 args");
    for (const auto& a : c.args)
      if (a.size() > kMaxText) return invalid("args is too long");
    if (c.env.size() > 64) return invalid("at most 64 env entries");
    for (const auto& [k, v] : c.env) {
      if (!valid_env_name(k)) return invalid(fmt::format("env key \"{}\" is not allowed", k));
      if (v.size() > kMaxText) return invalid("env is too long");
    }
    if (in.url || in.headers) return invalid("a stdio server must not set url or headers");
    return {};
  }
  if (c.transport == "http") {
    if (!c.url) return invalid("an http server requires url");
    if (c.url->size() > kMaxText) return invalid("url is too long");
    if (auto st = check_url(*c.url); !st) return st;
    if (in.command || in.args || in.env) return invalid("an http server must not set command, args or env");
    if (c.headers.size() > 32) return invalid("at most 32 headers");
    for (const auto& [k, v] : c.headers) {
      if (!valid_header_name(k)) return invalid(fmt::format("header key \"{}\" is not allowed", k));
      if (v.size() > kMaxText) return invalid("headers is too long");
    }
    return {};
  }
  return invalid("transport must be \"stdio\" or \"http\"");
}

}  // namespace

Status write_server_config(fs::Filesystem& fs, const std::string& path, const McpConfig& config);

Result<McpServer> upsert_server(agent_capabilities::EnabledState& state, const McpServerInput& in, fs::Filesystem& fs) {
  auto level = agent_capabilities::parse_level(in.level.value_or("global"));
  if (!level) return std::unexpected(level.error());
  ProjectPath project;
  if (in.projectPath) {
    std::string p = agent_capabilities::path_to_slash_string(*in.projectPath);
    if (!p.empty()) project = std::move(p);
  }
  if (*level == CapabilityLevel::project && !project)
    return fail(ErrorCode::capability_invalid, "CAPABILITY_INVALID: projectPath is required for project MCP servers");
  const std::string id(base::trim(in.id));
  auto existing = find_server(state, id, *level, project, fs);
  if (!existing) return std::unexpected(existing.error());
  auto listed = list_servers(state, *level, project, fs);
  if (!listed) return std::unexpected(listed.error());
  const McpServer* old = *existing ? &**existing : nullptr;

  McpConfig c;
  c.id = id;
  c.transport = in.transport ? *in.transport : old ? old->transport : std::string();
  const bool same_transport = old && old->transport == c.transport;
  c.label = trimmed_nonempty(in.label).value_or(old ? old->label : id);
  for (const auto& s : *listed)
    if (s.id != id && base::ascii_iequal(s.label, c.label)) return invalid("a server with this name already exists at this level");
  c.description = trimmed_nonempty(in.description);
  if (!c.description && old) c.description = old->description;
  c.timeoutSeconds = in.timeoutSeconds.given ? in.timeoutSeconds.value : (old ? old->timeoutSeconds : std::nullopt);
  if (c.transport == "http") {
    if (in.command || in.args || in.env) return invalid("an http server must not set command, args or env");
    c.url = trimmed_nonempty(in.url);
    if (!c.url && same_transport) c.url = old->url;
    if (in.headers) c.headers = *in.headers;
    else if (same_transport) c.headers = old->headers;
  } else if (c.transport == "stdio") {
    if (in.url || in.headers) return invalid("a stdio server must not set url or headers");
    c.command = trimmed_nonempty(in.command);
    if (!c.command && same_transport) c.command = old->command;
    if (in.args) c.args = *in.args;
    else if (same_transport) c.args = old->args;
    if (in.env) c.env = *in.env;
    else if (same_transport) c.env = old->env;
  }
  if (auto st = check_config(c, in); !st) return std::unexpected(st.error());
  if (!old && listed->size() >= kMaxServersPerLevel)
    return invalid(fmt::format("at most {} MCP servers", kMaxServersPerLevel));
  auto dir = agent_capabilities::resolve_capability_dir(*level, project, "servers");
  if (!dir) return std::unexpected(dir.error());
  if (auto st = fs::create_dirs(fs, *dir); !st) return std::unexpected(st.error());
  if (auto st = write_server_config(fs, *dir + "/" + id + ".json", c); !st) return std::unexpected(st.error());
  if (in.enabled) {
    if (auto st = agent_capabilities::set_enabled_state(state, agent_capabilities::kMcpKind, *level, id, project,
                                                        *in.enabled, fs);
        !st)
      return std::unexpected(st.error());
  }
  auto saved = find_server(state, id, *level, project, fs);
  if (!saved) return std::unexpected(saved.error());
  if (!*saved) return invalid("saved server was not found");
  return std::move(**saved);
}

}  // namespace host::mcp_servers
