// The "instructions" step (the global AGENTS.md, each group's stored instructions, each
// project folder's AGENTS.md) and the "memory" step (each project's and group's memory).
#include "core/base/utf8.hpp"
#include "services/config_sync/domains_capture/instruction_files.hpp"
#include "services/config_sync/domains/digest.hpp"
#include "services/config_sync/domains_capture/steps.hpp"
#include "stores/db/project_groups/project_groups.hpp"
#include "stores/db/projects.hpp"

namespace host::config_sync::domains_capture {
namespace {

bool is_blank(std::string_view text) { return base::trim(text).empty(); }

// Memory with blank content and no list of entries is no memory at all.
bool holds_memory(const records::ProjectMemory& memory) { return !is_blank(memory.content) || memory.entries; }

}  // namespace

// Gathers the global file, then the groups, then the project folders. Missing or blank text yields
// no entity, but a file or row that cannot be read fails the whole step, so a read error is never
// mistaken for instructions that are not there.
Result<Entities> capture_instructions(CaptureRun& run) REQUIRES(host_state_lock) {
  Entities out;
  // Without a home folder there is no global file to capture, which is not an error here.
  if (auto path = global_instruction_path()) {
    auto text = read_instruction_file(*path, run.fs);
    if (!text) return std::unexpected(text.error());
    if (*text) {
      records::InstructionsPayload payload;
      payload.scope = std::string(records::kInstructionScopeGlobal);
      payload.content = std::move(**text);
      out.push_back(domains::portable_entity_from_strs("instructions", "instructions:global", "Global instructions",
                                                       records::encode(payload), true, true, false, {}));
    }
  }

  auto groups = db::project_groups::list_project_groups(run.host.db);
  if (!groups) return std::unexpected(groups.error());
  for (const auto& group : *groups) {
    if (group.legacy) continue;  // its folder's AGENTS.md stands for it
    // Comes before the text is read, so a group without instructions still gets its logical id
    // stored. The memory step does it the other way round and asks for the id only once there is
    // memory to carry.
    auto logical = domains::ensure_group_identities(run.host.db, group);
    if (!logical) return std::unexpected(logical.error());
    auto text = db::project_groups::get_project_group_instructions(run.host.db, group.id);
    if (!text) return std::unexpected(text.error());
    if (is_blank(*text)) continue;
    records::InstructionsPayload payload;
    payload.projectGroupLogicalId = std::move(*logical);
    payload.projectGroupName = group.name;
    payload.content = std::move(*text);
    out.push_back(domains::portable_entity_from_owned("instructions", "project-group:" + group.id, group.name,
                                                      records::encode(payload), false, true, true, {}));
  }

  // The pointer leads to the list the run keeps, which the memory step uses as well. Looking up
  // identities inside the loop leaves that list alone, so `project` stays valid throughout.
  auto projects = run.projects();
  if (!projects) return std::unexpected(projects.error());
  for (const auto& project : **projects) {
    auto text = read_instruction_file(project.path + "/" + std::string(kInstructionFileName), run.fs);
    if (!text) return std::unexpected(text.error());
    if (!*text) continue;
    // Asked for only when the folder has instructions, so this step stores no id for a project
    // that has none. The run remembers the answer, and the memory step gets the same one for this
    // folder.
    auto identity = run.identity(project.path);
    if (!identity) return std::unexpected(identity.error());
    records::InstructionsPayload payload;
    payload.scope = std::string(records::kInstructionScopeProject);
    put_project_refs(**identity, payload);
    payload.content = std::move(**text);
    // The logical id brings its own prefix: a project known as "project:1234" becomes
    // "instructions:project:project:1234". The local path is not part of the entity id.
    out.push_back(domains::portable_entity_from_owned("instructions", "instructions:project:" + (*identity)->projectId,
                                                      project.name, records::encode(payload), true, true, true, {}));
  }
  return out;
}

// Gathers the memory of every listed project, then of every group that is not legacy, and leaves
// out those that hold none. Blank content alone does not rule memory out: with a list of entries
// present, even an empty list, holds_memory lets it through.
Result<Entities> capture_memory(CaptureRun& run) REQUIRES(host_state_lock) {
  Entities out;
  auto projects = run.projects();
  if (!projects) return std::unexpected(projects.error());
  for (const auto& project : **projects) {
    auto memory = db::repositories::get_project_memory(run.host.db, project.path);
    if (!memory) return std::unexpected(memory.error());
    if (!holds_memory(*memory)) continue;
    auto identity = run.identity(project.path);
    if (!identity) return std::unexpected(identity.error());
    records::MemoryPayload payload;
    put_project_refs(**identity, payload);
    payload.memory = records::serialize_project_memory(*memory);
    // Named after the project's logical id, as in "memory:project:1234", so the id follows a
    // mapping or a place in a group when the folder has one.
    out.push_back(domains::portable_entity_from_owned("memory", "memory:" + (*identity)->projectId, project.name,
                                                      records::encode(payload), false, true, true, {}));
  }

  auto groups = db::project_groups::list_project_groups(run.host.db);
  if (!groups) return std::unexpected(groups.error());
  for (const auto& group : *groups) {
    // A legacy group gets no memory entity of its own; only the project loop above can carry
    // memory for its folder.
    if (group.legacy) continue;
    auto memory = db::project_groups::get_project_group_memory(run.host.db, group.id);
    if (!memory) return std::unexpected(memory.error());
    if (!holds_memory(*memory)) continue;
    auto logical = domains::ensure_group_identities(run.host.db, group);
    if (!logical) return std::unexpected(logical.error());
    records::MemoryPayload payload;
    // Copied and not moved as in the instructions step, because the same id is needed again for
    // the entity id below.
    payload.projectGroupLogicalId = *logical;
    payload.projectGroupName = group.name;
    payload.memory = records::serialize_project_memory(*memory);
    out.push_back(domains::portable_entity_from_owned("memory", "memory:" + *logical, group.name,
                                                      records::encode(payload), false, true, true, {}));
  }
  return out;
}

}  // namespace host::config_sync::domains_capture
