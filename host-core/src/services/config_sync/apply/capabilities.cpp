// MCP servers, skills and subagents: the payload becomes the request record the capability
// store takes from the shell, adjusted for this device (folder, secrets, document text).
#include "domain/agent_capabilities/ids.hpp"
#include "domain/agent_capabilities/levels.hpp"
#include "services/config_sync/apply/entity.hpp"
#include "services/config_sync/apply/handlers.hpp"
#include "services/config_sync/apply/mapping.hpp"
#include "domain/mcp_servers/mcp_servers.hpp"
#include "core/records/config_sync_payloads.hpp"
#include "domain/subagents/subagents.hpp"
#include "domain/user_skills/package.hpp"
#include "domain/user_skills/user_skills.hpp"

namespace host::config_sync::apply {
namespace {

using Json = nlohmann::json;
using agent_capabilities::CapabilityLevel;

// An absent level and one that does not parse look the same to the callers, which either pass the
// nothing on or choose a default.
std::optional<CapabilityLevel> level_of(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto level = agent_capabilities::parse_level(*text);
  if (!level) return std::nullopt;
  return *level;
}

// The two failures differ in kind: INVALID is for an element that lacks a member, REMOTE for a
// resource id that the bundle does not hold. The bytes are copied, so the file does not depend on
// the resource map afterwards.
Result<user_skills::SkillPackageFile> read_skill_package_file(const Json& element,
                                                              const records::ResourceMap& resources) {
  auto path = text_member(element, "path");
  if (!path) return sync_fail("CONFIG_SYNC_INVALID: skill package path is missing");
  auto resource = text_member(element, "resourceId");
  if (!resource) return sync_fail("CONFIG_SYNC_INVALID: skill package resource is missing");
  auto it = resources.find(*resource);
  if (it == resources.end()) return sync_fail("CONFIG_SYNC_REMOTE: skill package resource is missing");
  return user_skills::SkillPackageFile{*path, std::string(it->second.begin(), it->second.end())};
}

// What a skill was before the apply touched it, so that a failed package import can put it back.
struct SkillBefore {
  // Empty when no such skill was found; the undo is then a removal and not a rewrite.
  std::optional<records::UserSkill> skill;
  std::string document;
};

// Has to run before update_skill, while the old document is still on disk. An unreadable document
// fails the apply at a point where apply_skill has written nothing.
Result<SkillBefore> remember_skill(user_skills::State& state, const std::string& id,
                                   const std::optional<CapabilityLevel>& level,
                                   const std::optional<std::string>& folder) {
  SkillBefore before;
  if (id.empty()) return before;
  auto found = user_skills::find_skill(state, id, level, folder);
  if (!found) return std::unexpected(found.error());
  if (!*found) return before;
  auto text = fs::real().read_file((*found)->path);
  if (!text) return std::unexpected(text.error());
  // The move comes after the read above, which still needs the skill's path.
  before.skill = std::move(**found);
  before.document = std::move(*text);
  return before;
}

// Best effort: the failure that made the undo necessary is the one reported.
void restore_skill(user_skills::State& state, const SkillBefore& before, const records::UserSkill& written) {
  // With nothing to put back, the skill just written is removed. The id is taken from `written`
  // because the payload may have had none.
  if (!before.skill) {
    (void)user_skills::remove_skill(state, written.id, level_of(written.level), written.projectPath);
    return;
  }
  const auto& s = *before.skill;
  // The setters below need a definite level, so a remembered skill without a readable one is
  // treated as global. The document goes back first, then the enabled flag and the group, where no
  // group is passed as "".
  const CapabilityLevel level = level_of(s.level).value_or(CapabilityLevel::global);
  (void)fs::atomic_write(fs::real(), s.path, before.document);
  (void)user_skills::set_skill_enabled(state, s.id, s.enabled, level, s.projectPath);
  (void)user_skills::set_skill_group(state, s.id, s.group.value_or(""), level, s.projectPath);
}

}  // namespace

// The definition is edited as JSON and only then decoded into McpServerInput, so that the record
// is built from this device's folder and without credentials the settings exclude. Deleting takes
// the same path, since it needs the id, level and project path from the finished record.
Status apply_mcp_server(const EntityContext& c) REQUIRES(host_state_lock) {
  const auto& e = c.entity;
  auto payload = decode_payload<records::McpServerPayload>(e.payload);
  if (!payload) return std::unexpected(payload.error());
  Json p = std::move(payload->definition);
  if (!c.settings.includeSecrets)
    records::erase_members(p.get_ref<Json::object_t&>(), records::kMcpServerCredentialMembers);
  auto folder = resolve_project_root(c.settings, e.payload);
  if (!folder) return std::unexpected(folder.error());
  // An error, no folder and a folder are three separate results. A folder found here overrides
  // both the path and the level that the payload brought, and the two must change together.
  if (*folder) {
    p["projectPath"] = **folder;
    p["level"] = "project";
  }
  auto input = decode_payload<records::McpServerInput>(p);
  if (!input) return std::unexpected(input.error());
  // A server that needs values it did not bring must not start with empty ones.
  if (!input->env && !input->headers && e.secretBearing) input->enabled = false;
  auto& state = c.host.capabilities.mcp;
  if (e.deleted) {
    // Without a readable level the project path decides: set means project, unset means global.
    const auto level =
        level_of(input->level).value_or(input->projectPath ? CapabilityLevel::project : CapabilityLevel::global);
    auto gone = mcp_servers::remove_server(state, input->id, level, input->projectPath);
    // Only an error matters here; the value of a successful removal is not looked at.
    if (!gone) return std::unexpected(gone.error());
    return {};
  }
  auto saved = mcp_servers::upsert_server(state, *input);
  if (!saved) return std::unexpected(saved.error());
  return {};
}

// Everything that can be refused from the payload is checked, and the old state is collected,
// before the first write. After that the skill is updated or created, and its package files are
// imported as the last step, whose failure undoes the others.
Status apply_skill(const EntityContext& c) REQUIRES(host_state_lock) {
  const auto& e = c.entity;
  const Json& p = e.payload;
  auto input = decode_payload<records::UserSkillInput>(p);
  if (!input) return std::unexpected(input.error());
  // The raw payload is asked as well because presence matters: a "group" that is null or any other
  // non-string becomes "", while an absent one leaves the decoded value alone.
  if (p.is_object())
    if (auto it = p.find("group"); it != p.end()) input->group = it->is_string() ? it->get<std::string>() : "";
  auto folder = resolve_project_root(c.settings, p);
  if (!folder) return std::unexpected(folder.error());
  if (*folder) {
    input->projectPath = **folder;
    input->level = "project";
  }
  std::vector<user_skills::SkillPackageFile> wanted;
  // A deletion needs neither document nor package, so missing resources cannot stop it.
  if (!e.deleted) {
    auto body = portable_resource_text(c.bundle.resources, e.resourceIds);
    if (!body) return std::unexpected(body.error());
    input->body = std::move(*body);
    if (auto it = p.find("packageFiles"); p.is_object() && it != p.end() && it->is_array()) {
      for (const auto& element : *it) {
        auto file = read_skill_package_file(element, c.bundle.resources);
        if (!file) return std::unexpected(file.error());
        wanted.push_back(std::move(*file));
      }
      // Only a list with at least one file forces the folder shape; an empty or absent one leaves
      // the shape the payload gave.
      if (!wanted.empty()) input->shape = "dir";
    }
  }
  const std::string id = input->id.value_or("");
  // The store would make another id of it; a remote id names this skill exactly or nothing.
  if (!id.empty() && !agent_capabilities::is_valid_capability_id(id, agent_capabilities::kMaxIdLength))
    return sync_fail("CONFIG_SYNC_INVALID: skill id is invalid");
  const auto level = level_of(input->level);
  const auto& project = input->projectPath;
  auto& state = c.host.capabilities;
  if (e.deleted) {
    // Without an id there is nothing to delete, and the entity counts as applied.
    if (id.empty()) return {};
    auto gone = user_skills::remove_skill(state, id, level, project);
    if (!gone) return std::unexpected(gone.error());
    return {};
  }

  // The package calls take a definite level, while the find, update and remove calls get the
  // optional one or the input itself.
  const CapabilityLevel package_level = level.value_or(CapabilityLevel::global);
  // Collected before update_skill changes anything, then handed to the import as the state it
  // starts from.
  auto expected = user_skills::collect_skill_package(state, id, package_level, project);
  if (!expected) return std::unexpected(expected.error());
  auto before = remember_skill(state, id, level, project);
  if (!before) return std::unexpected(before.error());
  auto updated = user_skills::update_skill(state, id, *input);
  if (!updated) return std::unexpected(updated.error());
  records::UserSkill written;
  // An empty result is not a failure: the store has no such skill yet, so it is created. `written`
  // then holds what the store made of it, whichever branch ran.
  if (*updated) {
    written = std::move(**updated);
  } else {
    auto created = user_skills::create_skill(state, *input);
    if (!created) return std::unexpected(created.error());
    written = std::move(*created);
  }
  // The import runs even when `wanted` is empty, so a skill without package files goes through it
  // too.
  if (auto st = user_skills::import_skill_package(state, id, package_level, project, *expected, wanted); !st) {
    restore_skill(state, *before, written);
    return st;
  }
  return {};
}

// Unlike servers and skills, a subagent gets no project folder or level here. The body is loaded
// only for one that stays, and the id is checked before the store is touched.
Status apply_subagent(const EntityContext& c) REQUIRES(host_state_lock) {
  const auto& e = c.entity;
  auto payload = decode_payload<records::SubagentPayload>(e.payload);
  if (!payload) return std::unexpected(payload.error());
  auto input = decode_payload<records::UserSubagentInput>(Json(std::move(payload->definition)));
  if (!input) return std::unexpected(input.error());
  if (!e.deleted) {
    auto body = portable_resource_text(c.bundle.resources, e.resourceIds);
    if (!body) return std::unexpected(body.error());
    input->body = std::move(*body);
  }
  const std::string id = input->id.value_or("");
  // An id must already be its own slug. If slugify_id would alter it in any way, the remote id and
  // the stored one would no longer match, so it is refused.
  if (!id.empty() && agent_capabilities::slugify_id(id, subagents::kMaxIdChars) != id)
    return sync_fail("CONFIG_SYNC_INVALID: subagent id is invalid");
  auto& state = c.host.capabilities;
  if (e.deleted) {
    auto gone = subagents::remove_subagent(state, id);
    if (!gone) return std::unexpected(gone.error());
    return {};
  }
  auto updated = subagents::update_subagent(state, id, *input);
  if (!updated) return std::unexpected(updated.error());
  // An empty result means that no subagent has this id, which leads on to the create below.
  if (*updated) return {};
  auto created = subagents::create_subagent(state, *input);
  if (!created) return std::unexpected(created.error());
  return {};
}

}  // namespace host::config_sync::apply
