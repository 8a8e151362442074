#include "services/state/host_state.hpp"

#include <ctime>

#include "core/base/home.hpp"
#include "stores/db/database.hpp"
#include "stores/db/kv.hpp"
#include "core/logging/logging.hpp"
#include "core/network_proxy/network_proxy.hpp"
#include "domain/providers/plugin_providers.hpp"
#include "domain/scheduled/automation.hpp"
#include "domain/sessions/recovery.hpp"
#include "domain/settings/app_settings.hpp"
#include "services/startup_services/startup_services.hpp"
#include "services/state/leftover_temporaries.hpp"
#include "tools/shell/command_shells.hpp"

namespace host::state {

std::optional<std::string> home_folder() { return base::home_folder(); }

namespace {

// The stored document as it is (no defaults, no normalisation); an unreadable one counts as none.
void apply_stored_settings(db::DbConnection& db) {
  auto stored = db::repositories::get_app_document(db, "app");
  const nlohmann::json* doc = stored && *stored ? &**stored : nullptr;
  network_proxy::apply_proxy_settings(doc);
  settings::apply_network_policy(doc);
}

// A failure only warns: the host starts with the rows as they are.
void reconcile_plugin_providers(HostState& state) REQUIRES(host_state_lock) {
  plugins::install::RegistryView view(state.plugins);
  auto rows = plugins::providers::sync_all_plugin_providers(state.db, state.secrets, view);
  auto log = logging::get(logging::kStateTarget);
  if (!rows)
    log->warn("plugin provider reconciliation failed: {}", rows.error().chain());
  else
    log->info("reconciled plugin provider rows: {}", *rows);
}

}  // namespace

// Not analysed: nothing else reaches the state before it is returned, so it needs no lock.
Result<std::unique_ptr<HostState>> build_host_state(const std::string& data_dir) NO_THREAD_SAFETY_ANALYSIS {
  // Before anything below writes: what a host killed in the middle of a rewrite left.
  if (!data_dir.empty()) {
    const std::size_t swept = sweep_leftover_temporaries(fs::real(), data_dir);
    if (swept > 0) logging::get(logging::kStateTarget)->info("removed leftover temporaries: {}", swept);
  }
  auto state = std::make_unique<HostState>();
  db::OpenOptions options = startup_services::owner_open_options();
  options.services.command_shell_ids = [] { return tools::shell::command_shell_choice_ids(tools::shell::real_shell_host()); };
  const std::string db_path = data_dir.empty() ? "kiv.sqlite" : data_dir + "/kiv.sqlite";
  auto db = db::repositories::open_database(db_path, options);
  if (!db) return std::unexpected(db.error());
  state->db = std::move(*db);
  state->reads = db::ReadPool::create(db_path, state->db.folder());
  state->data_dir = data_dir;
  // Step 2: every scheduled task gets its next run time; a failure stops the start. Calendar
  // slots are local times, so the zone is read once before anything converts one.
  ::tzset();
  if (auto filled = scheduled::automation::fill_missing_next_runs(state->db); !filled)
    return std::unexpected(std::move(filled.error()).context("fill next runs of scheduled tasks"));
  // Steps 3 and 4: restore orphaned session rows, then recover in-flight replies.
  sessions::StoreContext sessions{state->db, data_dir};
  sessions::run_startup_recovery(sessions);
  auto store = secrets::load_or_create_machine_key(data_dir);
  if (!store) return std::unexpected(store.error());
  state->secrets = std::move(*store);
  apply_stored_settings(state->db);
  // The first catalog fetch runs beside the requests (main starts it), not here.
  state->plugins = plugins::install::init_plugins(data_dir);
  reconcile_plugin_providers(*state);
  state->capabilities = agent_capabilities::load_capability_state(data_dir);
  if (auto home = home_folder()) state->default_workspace_dir = *home + "/YorlVode";
  state->started_at = monotonic_now();
  return state;
}

}  // namespace host::state
