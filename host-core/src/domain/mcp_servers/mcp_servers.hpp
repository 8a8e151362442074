#pragma once
// The user's MCP server configurations: one JSON file per server in the "servers" folder of
// a capability level. The host stores and lists them; the shell runs them.
// Callers hold the HostState lock. A file is replaced through a temporary; the host never
// starts a server or connects to one.
#include <optional>
#include <string>
#include <vector>

#include "domain/agent_capabilities/levels.hpp"
#include "domain/agent_capabilities/state_files.hpp"
#include "core/error/error.hpp"
#include "core/fs/fs.hpp"
#include "core/records/capabilities.hpp"

namespace host::mcp_servers {

using agent_capabilities::CapabilityLevel;
using agent_capabilities::ProjectPath;

inline constexpr std::size_t kMaxServersPerLevel = 128;

// The level or either level (none).
using LevelChoice = std::optional<CapabilityLevel>;

struct Target {
  CapabilityLevel level;
  ProjectPath project;
};

Result<std::vector<records::McpServer>> list_servers(agent_capabilities::EnabledState& state, CapabilityLevel level,
                                                     const ProjectPath& project, fs::Filesystem& fs = fs::real());
Result<std::vector<records::McpServer>> list_active_servers(agent_capabilities::EnabledState& state,
                                                            const ProjectPath& project, fs::Filesystem& fs = fs::real());
Result<std::optional<records::McpServer>> find_server(agent_capabilities::EnabledState& state, std::string_view id,
                                                      LevelChoice level, const ProjectPath& project,
                                                      fs::Filesystem& fs = fs::real());
Result<records::McpServer> upsert_server(agent_capabilities::EnabledState& state, const records::McpServerInput& input,
                                         fs::Filesystem& fs = fs::real());
Result<bool> remove_server(agent_capabilities::EnabledState& state, std::string_view id, CapabilityLevel level,
                           const ProjectPath& project, fs::Filesystem& fs = fs::real());
Result<std::optional<records::McpServer>> set_server_enabled(agent_capabilities::EnabledState& state,
                                                             std::string_view id, bool enabled, CapabilityLevel level,
                                                             const ProjectPath& project,
                                                             fs::Filesystem& fs = fs::real());
Result<records::McpServer> transfer_server(agent_capabilities::EnabledState& state, std::string_view id,
                                           const Target& from, const Target& to, fs::Filesystem& fs = fs::real());

// The file text: members in file order, two-blank indentation, no final line break.
std::string write_server_file(const records::McpConfig& config);

// Writes the file through a temporary sibling, created 0600 (env and header values hold tokens).
Status write_server_config(fs::Filesystem& fs, const std::string& path, const records::McpConfig& config);

// 1 to 64 of [A-Za-z0-9_-], starting with a letter.
bool is_valid_server_id(std::string_view id);

}  // namespace host::mcp_servers
