#pragma once
// One capture while it runs: its inputs, the resources gathered so far, and the steps that
// each turn one domain's items into entities.
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "services/config_sync/crypto/primitives.hpp"
#include "services/config_sync/domains/domains.hpp"
#include "services/config_sync/domains/logical_ids.hpp"
#include "services/config_sync/domains_capture/resource_ids.hpp"
#include "core/error/error.hpp"
#include "core/fs/fs.hpp"
#include "core/records/config_sync_engine.hpp"
#include "core/records/config_sync_payloads.hpp"
#include "core/records/projects.hpp"
#include "core/records/scheduled.hpp"
#include "services/state/host_state.hpp"

namespace host::config_sync::domains_capture {

using Entities = std::vector<records::PortableEntity>;

class CaptureRun {
 public:
  CaptureRun(state::HostState& host, const crypto::Key& vault_key, const domains::CategoryMap& categories,
             bool include_secrets, const std::map<std::string, nlohmann::json>& plugin_intents,
             const domains::LocalPathMappings& mappings, fs::Filesystem& fs) REQUIRES(host_state_lock)
      : host(host), categories(categories), include_secrets(include_secrets), plugin_intents(plugin_intents), fs(fs),
        vault_key_(vault_key), mappings_(mappings) {}

  state::HostState& host;
  const domains::CategoryMap& categories;
  const bool include_secrets;
  const std::map<std::string, nlohmann::json>& plugin_intents;
  fs::Filesystem& fs;  // every file the capture reads, through the stores or itself

  // Keeps each content once under its resource id and gives the ids, in the contents' order.
  // The contents are hashed together, so a step reads everything first and then adds it.
  std::vector<std::string> add_resources(std::span<const std::string_view> contents);
  // The same for a batch a step hashed while it read.
  std::vector<std::string> keep_resources(std::vector<HashedContent> hashed);
  // One content a step hashed itself.
  void keep_resource(HashedContent hashed) { resources_.try_emplace(std::move(hashed.id), std::move(hashed.bytes)); }
  const crypto::Key& vault_key() const { return vault_key_; }
  // A folder's identity, asked of the identity store once per capture; it lasts as long as
  // the run.
  Result<const domains::ProjectIdentity*> identity(const std::string& folder) REQUIRES(host_state_lock);
  // The projects, listed once per capture.
  Result<const std::vector<records::ProjectRecord>*> projects() REQUIRES(host_state_lock);
  // Whether a selected later step takes rows that read_rows_ahead would read.
  bool has_rows_ahead() const;
  // The rows later steps take, read now on this thread by a step whose own work meanwhile is
  // reading files on others; a failure waits for the step that takes the rows.
  void read_rows_ahead() REQUIRES(host_state_lock);
  // The scheduled tasks, as read ahead or else read now.
  Result<std::vector<records::ScheduledTaskRecord>> task_rows() REQUIRES(host_state_lock);

  records::ResourceMap take_resources() { return std::move(resources_); }

 private:
  const crypto::Key& vault_key_;
  const domains::LocalPathMappings& mappings_;
  records::ResourceMap resources_;
  std::map<std::string, domains::ProjectIdentity> identities_;
  std::optional<std::vector<records::ProjectRecord>> projects_;
  std::optional<Result<std::vector<records::ScheduledTaskRecord>>> task_rows_;
};

// The identity of each item's folder, none where it names no folder. They are asked here, in
// the items' order, since the identity store is the capturing thread's alone.
template <typename Items, typename FolderOf>
Result<std::vector<const domains::ProjectIdentity*>> identities_in_order(CaptureRun& run, const Items& items,
                                                                         FolderOf folder_of) REQUIRES(host_state_lock) {
  std::vector<const domains::ProjectIdentity*> out(items.size(), nullptr);
  for (std::size_t i = 0; i < items.size(); ++i) {
    const std::optional<std::string>& folder = folder_of(items[i]);
    if (!folder) continue;
    auto found = run.identity(*folder);
    if (!found) return std::unexpected(found.error());
    out[i] = *found;
  }
  return out;
}

// Writes the identity's members into a payload that names a project; `logical_id` is the
// payload's member for the project's own id.
template <typename Payload>
void put_project_refs(const domains::ProjectIdentity& identity, Payload& payload,
                      std::optional<std::string> Payload::*logical_id = &Payload::projectLogicalId) {
  payload.*logical_id = identity.projectId;
  payload.projectGroupLogicalId = identity.groupId;
  payload.projectRootPosition.reset();
  if (identity.rootPosition) payload.projectRootPosition = records::Usize{*identity.rootPosition};
}

// The members of a store's JSON form, moved out of it (the forms are always objects).
inline records::PayloadMembers members_of(nlohmann::json form) {
  if (!form.is_object()) return {};
  return std::move(form.get_ref<nlohmann::json::object_t&>());
}

// A payload's JSON form with its store members moved in rather than copied; as in the codec,
// a member the payload declares itself wins over a store member of the same name.
template <typename Payload>
nlohmann::json encode_payload(Payload&& payload) {
  records::PayloadMembers kept = std::move(payload.definition);
  payload.definition.clear();
  // The payload's few members go into the many store members, not the other way round.
  nlohmann::json own = records::encode(payload);
  for (auto& [name, value] : own.get_ref<nlohmann::json::object_t&>()) kept.insert_or_assign(name, std::move(value));
  return nlohmann::json(std::move(kept));
}

Result<Entities> capture_application(CaptureRun& run) REQUIRES(host_state_lock);
Result<Entities> capture_providers(CaptureRun& run) REQUIRES(host_state_lock);
Result<Entities> capture_mcp_servers(CaptureRun& run) REQUIRES(host_state_lock);
Result<Entities> capture_skills(CaptureRun& run) REQUIRES(host_state_lock);
Result<Entities> capture_subagents(CaptureRun& run) REQUIRES(host_state_lock);
Result<Entities> capture_instructions(CaptureRun& run) REQUIRES(host_state_lock);
Result<Entities> capture_plugins(CaptureRun& run) REQUIRES(host_state_lock);
Result<Entities> capture_scheduled_tasks(CaptureRun& run) REQUIRES(host_state_lock);
Result<Entities> capture_memory(CaptureRun& run) REQUIRES(host_state_lock);

}  // namespace host::config_sync::domains_capture
