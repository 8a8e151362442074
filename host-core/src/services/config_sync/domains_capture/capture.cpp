/*
 * Builds a revision by running the steps of the selected domains in turn over one CaptureRun,
 * joining their entities, sorting them and listing the resources they left behind. The CaptureRun
 * carries what the steps share: the resources gathered so far, the project list, the identities by
 * folder and the scheduled task rows, so that work done for one step serves the next. The
 * resources are taken out only after the last step, since any step may add some. The first step to
 * fail ends the capture with its error.
 */
#include "services/config_sync/domains_capture/capture.hpp"

#include <algorithm>
#include <iterator>

#include "core/base/clock.hpp"
#include "core/base/ids.hpp"
#include "services/config_sync/crypto/sealed.hpp"
#include "services/config_sync/domains_capture/resource_ids.hpp"
#include "services/config_sync/domains_capture/steps.hpp"
#include "services/config_sync/engine/settings.hpp"
#include "services/config_sync/engine/times.hpp"
#include "stores/db/projects.hpp"
#include "domain/scheduled/store.hpp"

namespace host::config_sync::domains_capture {
namespace {

using Step = Result<Entities> (*)(CaptureRun&);

struct DomainStep {
  std::string_view domain;
  Step step;
};

// The order the steps run in; the entities are sorted afterwards all the same.
constexpr DomainStep kSteps[] = {
    {"application", capture_application}, {"providers", capture_providers},
    {"mcp", capture_mcp_servers},         {"skills", capture_skills},
    {"subagents", capture_subagents},     {"instructions", capture_instructions},
    {"plugins", capture_plugins},         {"automation", capture_scheduled_tasks},
    {"memory", capture_memory},
};

// By domain, then entity id, stably. The keys are sorted apart from the entities, as views
// side by side, and each entity then moves once, along the cycles of the order, in place.
void sort_entities(std::vector<records::PortableEntity>& entities) {
  // domain and id are views into the entities' own strings, so they hold only until the first
  // entity moves. All comparing is done before that; the loop below reads nothing but `at`.
  struct Key {
    std::string_view domain, id;
    std::size_t at;
  };
  std::vector<Key> keys;
  keys.reserve(entities.size());
  for (std::size_t i = 0; i < entities.size(); ++i) keys.push_back({entities[i].domain, entities[i].entityId, i});
  const auto before = [](const Key& x, const Key& y) {
    if (x.domain != y.domain) return x.domain < y.domain;
    return x.id < y.id;
  };
  if (std::is_sorted(keys.begin(), keys.end(), before)) return;
  std::stable_sort(keys.begin(), keys.end(), before);
  // Place i takes the entity at keys[i].at; a place filled is marked by pointing at itself.
  for (std::size_t i = 0; i < keys.size(); ++i) {
    // Also skips places that an earlier cycle has already filled.
    if (keys[i].at == i) continue;
    // Lifting out the first entity leaves a gap that the cycle fills step by step. With ids c, a,
    // b the sorted keys point at 1, 2, 0: c is set aside, a moves to place 0, b to place 1, and
    // the next source is 0, where the cycle began, so c goes to place 2.
    records::PortableEntity first = std::move(entities[i]);
    std::size_t place = i;
    for (std::size_t from = keys[place].at; from != i; from = keys[place].at) {
      entities[place] = std::move(entities[from]);
      keys[place].at = place;
      place = from;
    }
    entities[place] = std::move(first);
    keys[place].at = place;
  }
}

}  // namespace

std::vector<std::string> CaptureRun::add_resources(std::span<const std::string_view> contents) {
  return keep_resources(hash_contents(vault_key_, contents));
}

// Returns one id per content in the order of the batch, repeats included, so a caller can match
// ids to contents by position. Equal ids share one resource: the first bytes kept stay and later
// ones are dropped.
std::vector<std::string> CaptureRun::keep_resources(std::vector<HashedContent> batch) {
  std::vector<std::string> ids;
  ids.reserve(batch.size());
  for (auto& hashed : batch) {
    // The id is copied as the key here and moved out only on the next line; the other way round,
    // the resource would be filed under an emptied string.
    resources_.try_emplace(hashed.id, std::move(hashed.bytes));
    ids.push_back(std::move(hashed.id));
  }
  return ids;
}

// Each folder is resolved once per run and later calls get the kept identity. A failure is not
// kept, so a further call would try again.
Result<const domains::ProjectIdentity*> CaptureRun::identity(const std::string& folder) {
  if (auto it = identities_.find(folder); it != identities_.end()) return &it->second;
  auto got = domains::ensure_project_identities(host.db, folder, mappings_);
  if (!got) return std::unexpected(got.error());
  return &identities_.emplace(folder, std::move(*got)).first->second;
}

// The list is read on the first call and shared by the later ones; the pointer leads into this run
// and must not outlive it.
Result<const std::vector<records::ProjectRecord>*> CaptureRun::projects() {
  if (!projects_) {
    auto listed = db::repositories::list_projects(host.db);
    if (!listed) return std::unexpected(listed.error());
    projects_ = std::move(*listed);
  }
  return &*projects_;
}

bool CaptureRun::has_rows_ahead() const { return !task_rows_ && domains::domain_selected(categories, "automation"); }

// Keeps whatever the read gave, an error included, for task_rows to hand over. It does nothing
// when "automation" is not selected or rows are already waiting.
void CaptureRun::read_rows_ahead() {
  if (has_rows_ahead()) task_rows_ = scheduled::list_task_definitions(host.db);
}

// Rows read ahead are handed over once: the reset makes a second call read the store again, as
// does a call with nothing read ahead.
Result<std::vector<records::ScheduledTaskRecord>> CaptureRun::task_rows() {
  if (!task_rows_) return scheduled::list_task_definitions(host.db);
  auto rows = std::move(*task_rows_);
  task_rows_.reset();
  return rows;
}

Result<records::RevisionContent> capture_local_snapshot(state::HostState& host, const crypto::Key& vault_key,
                                                        const domains::CategoryMap& categories, bool include_secrets,
                                                        const std::map<std::string, nlohmann::json>& plugin_intents,
                                                        const domains::LocalPathMappings& mappings,
                                                        fs::Filesystem& fs) REQUIRES(host_state_lock) {
  records::RevisionContent out;
  out.manifest.format = "yorl-work-config-revision";
  out.manifest.version = 1;
  out.manifest.revisionId = base::new_random_uuid();
  out.manifest.createdAt = engine::sync_time_text(base::now_ms());

  CaptureRun run(host, vault_key, categories, include_secrets, plugin_intents, mappings, fs);
  for (const auto& [domain, step] : kSteps) {
    if (!domains::domain_selected(categories, domain)) continue;
    auto entities = step(run);
    if (!entities) return std::unexpected(entities.error());
    // The first step's entities are taken whole; the room for a later step's is made once.
    auto& all = out.manifest.entities;
    if (all.empty())
      all = std::move(*entities);
    else
      all.insert(all.end(), std::make_move_iterator(entities->begin()), std::make_move_iterator(entities->end()));
  }
  sort_entities(out.manifest.entities);
  out.resources = run.take_resources();
  // Follows the order of the resource container, so the manifest lists exactly the ids of the
  // resources that go with it.
  for (const auto& [id, bytes] : out.resources) out.manifest.resourceIds.push_back(id);
  return out;
}

Result<records::RevisionContent> capture_for_settings(state::HostState& host, const records::StoredConfig& settings,
                                                      const crypto::Key& vault_key) REQUIRES(host_state_lock) {
  return capture_local_snapshot(host, vault_key, domains::effective_categories(settings), settings.includeSecrets,
                                settings.pluginIntents, engine::collect_path_mappings(settings));
}

}  // namespace host::config_sync::domains_capture
