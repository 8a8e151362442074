// The "providers" and "mcp" steps: the two domains whose items hold credentials. A provider's
// key travels only with secrets included; an MCP server's environment and header values
// travel only when the "credentials" category is on as well, and otherwise only their names.
#include <algorithm>

#include "services/config_sync/domains/digest.hpp"
#include "services/config_sync/domains_capture/steps.hpp"
#include "domain/mcp_servers/mcp_servers.hpp"
#include "domain/providers/repository.hpp"

namespace host::config_sync::domains_capture {
namespace {

using Json = nlohmann::json;

constexpr std::string_view kOfficialProvider = "yorlai-official";

// Sorted so that the list depends only on the names, not on the map's iteration order; the values
// are left behind.
std::vector<std::string> names_of(const records::StringMap& values) {
  std::vector<std::string> out;
  for (const auto& [name, value] : values) out.push_back(name);
  std::sort(out.begin(), out.end());
  return out;
}

// A credentials entry that is missing counts as off here, unlike the domain test.
bool credentials_travel(const CaptureRun& run) REQUIRES(host_state_lock) {
  if (!run.include_secrets) return false;
  auto it = run.categories.find("credentials");
  return it != run.categories.end() && it->second;
}

// Appends one entity per server of the given level to `out`. An error may leave `out` partly
// filled, so the caller has to drop it, as capture_mcp_servers does by returning the error alone.
Status capture_level(CaptureRun& run, agent_capabilities::CapabilityLevel level,
                     const agent_capabilities::ProjectPath& project, Entities& out) REQUIRES(host_state_lock) {
  auto servers = mcp_servers::list_servers(run.host.capabilities.mcp, level, project, run.fs);
  if (!servers) return std::unexpected(servers.error());
  for (const auto& server : *servers) {
    records::McpServerPayload payload;
    payload.definition = members_of(records::encode(server));
    records::erase_members(payload.definition, records::kMcpServerLocalMembers);
    // Read from the server record rather than the payload, so the entity stays marked as
    // secret-bearing even when the values are erased below.
    const bool secret_bearing = !server.env.empty() || !server.headers.empty();
    std::string scope = "global";
    // The scope becomes the project's logical id instead of its local path, so the entity id does
    // not depend on where the folder lies here.
    if (server.projectPath) {
      auto identity = run.identity(*server.projectPath);
      if (!identity) return std::unexpected(identity.error());
      put_project_refs(**identity, payload);
      scope = (*identity)->projectId;
    }
    // Name lists are written only when the values stay behind, and an empty map leaves its list
    // unset. An env of B=2 and A=1 becomes envKeys A, B.
    if (!credentials_travel(run)) {
      records::erase_members(payload.definition, records::kMcpServerCredentialMembers);
      if (!server.env.empty()) payload.envKeys = names_of(server.env);
      if (!server.headers.empty()) payload.headerKeys = names_of(server.headers);
    }
    // The scope keeps equal server ids apart: a global server "fs" is derived from "global:fs",
    // while the same id in a project is derived from that project's id followed by ":fs".
    std::string id = "mcp:" + server.level.value_or("global") + ":" +
                     domains::derive_logical_id("id", scope + ":" + server.id);
    out.push_back(domains::portable_entity_from_owned("mcp", std::move(id), server.label,
                                                      encode_payload(std::move(payload)), true, secret_bearing,
                                                      server.projectPath.has_value(), {}));
  }
  return {};
}

}  // namespace

Result<Entities> capture_providers(CaptureRun& run) REQUIRES(host_state_lock) {
  auto providers = providers::repository::list_providers(run.host.db, run.host.secrets, true);
  if (!providers) return std::unexpected(providers.error());
  // Runs before the loop, so no key is looked up for the providers dropped here: those owned by a
  // plug-in and the one named above.
  std::erase_if(*providers, [](const records::ProviderRecord& p) { return p.ownerPluginId || p.id == kOfficialProvider; });
  Entities out;
  for (const auto& provider : *providers) {
    records::ProviderPayload payload;
    payload.definition = members_of(records::encode(provider));
    records::erase_members(payload.definition, records::kProviderLocalMembers);
    // A failed read of one key fails the whole step, so no provider is passed on as if it had no
    // key. Without secrets the store is not asked here and portableApiKey stays unset.
    if (run.include_secrets) {
      auto key = secrets::read_secret(run.host.secrets, providers::repository::api_key_ref(provider.id));
      if (!key) return std::unexpected(key.error());
      payload.portableApiKey = std::move(*key);
    }
    // Both flags follow the record's hasSecret, not whether a key was put into the payload, so a
    // capture without secrets still shows that the provider has one.
    out.push_back(domains::portable_entity_from_owned("providers", "provider:" + provider.id, provider.name,
                                                      encode_payload(std::move(payload)), provider.hasSecret,
                                                      provider.hasSecret, false, {}));
  }
  return out;
}

// Global servers come first, then each project's in the order the run lists them; the first
// failure ends the step and discards what was gathered.
Result<Entities> capture_mcp_servers(CaptureRun& run) REQUIRES(host_state_lock) {
  auto projects = run.projects();
  if (!projects) return std::unexpected(projects.error());
  Entities out;
  if (auto ok = capture_level(run, agent_capabilities::CapabilityLevel::global, std::nullopt, out); !ok)
    return std::unexpected(ok.error());
  for (const auto& project : **projects)
    if (auto ok = capture_level(run, agent_capabilities::CapabilityLevel::project, project.path, out); !ok)
      return std::unexpected(ok.error());
  return out;
}

}  // namespace host::config_sync::domains_capture
