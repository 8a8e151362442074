// What the settings document drives beyond itself: the network-policy flag, the provider
// pruning of image-generation bindings, the idle guard and the command-shell choice.
#include <atomic>

#include "domain/settings/app_settings.hpp"

namespace host::settings {
namespace {

using Json = nlohmann::json;

// Read by the sync's S3 client builder without the HostState lock.
std::atomic<bool> g_insecure_allowed{true};

const Json* find(const Json& object, std::string_view name) {
  auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

// A binding without a string providerId counts as naming no provider, so pruning drops malformed
// bindings too. A failed query is an error, not a false.
Result<bool> provider_named(db::DbConnection& db, const Json& binding) {
  const Json* id = binding.is_object() ? find(binding, "providerId") : nullptr;
  if (!id || !id->is_string()) return false;
  return db.query_row("SELECT EXISTS(SELECT 1 FROM providers WHERE id = ?1)", [](const db::Row& r) { return r.boolean(0); },
                      id->get<std::string>());
}

}  // namespace

// The match is exact and case-sensitive, and says nothing about whether the shell is installed.
bool is_known_command_shell_id(std::string_view id) {
  return id == "cmd" || id == "bash" || id == "git-bash" || id == "windows-pwsh" || id == "windows-powershell";
}

// The configured ID is a view into the document, which must therefore stay unchanged while the
// shells are listed. No result means that the listing found no effective shell.
std::optional<std::string> resolve_command_shell_setting(const Json* document, const tools::shell::ShellHost& shells) {
  std::optional<std::string_view> configured;
  if (document && document->is_object()) {
    if (const Json* id = find(*document, "defaultCommandShell"); id && id->is_string())
      configured = id->get_ref<const std::string&>();
  }
  auto selection = tools::shell::list_command_shells(shells, configured);
  if (!selection.effective) return std::nullopt;
  return selection.effective->id;
}

// The result tells whether doc was altered. A single binding whose provider is gone becomes null,
// while a list loses just the affected entries. A database error ends the call instead of being
// taken for a missing provider.
Result<bool> prune_image_generation_bindings(db::DbConnection& db, Json& doc) {
  if (!doc.is_object()) return false;
  bool changed = false;
  if (auto it = doc.find("imageGeneration"); it != doc.end() && !it->is_null()) {
    auto exists = provider_named(db, *it);
    if (!exists) return std::unexpected(exists.error());
    if (!*exists) {
      *it = nullptr;
      changed = true;
    }
  }
  if (auto it = doc.find("imageGenerationModels"); it != doc.end() && it->is_array()) {
    Json kept = Json::array();
    for (const auto& entry : *it) {
      auto exists = provider_named(db, entry);
      if (!exists) return std::unexpected(exists.error());
      if (*exists) kept.push_back(entry);
    }
    // Entries are only ever left out, so comparing sizes is enough: three entries with one
    // provider gone give 2 against 3.
    if (kept.size() != it->size()) {
      *it = std::move(kept);
      changed = true;
    }
  }
  return changed;
}

bool insecure_user_endpoints_allowed() { return g_insecure_allowed.load(); }

// This is the one place that writes the flag, so a changed document takes effect only once it is
// passed here. The precedence matches normalized_network_policy: a valid mode, then the old
// boolean, then allowed. A missing document sets the flag back to true instead of keeping its last
// value.
bool apply_network_policy(const Json* document) {
  bool allowed = true;
  const Json* policy = document && document->is_object() ? find(*document, "networkPolicy") : nullptr;
  if (policy && policy->is_object()) {
    const Json* mode = find(*policy, "mode");
    if (mode && *mode == "relaxed") {
      allowed = true;
    } else if (mode && *mode == "strict") {
      allowed = false;
    } else if (const Json* old = find(*policy, "allowInsecureUserEndpoints"); old && old->is_boolean()) {
      allowed = old->get<bool>();
    }
  }
  g_insecure_allowed.store(allowed);
  return allowed;
}

// Idle means no running turn, no plan approval awaiting an answer and no approved plan queued or
// running. A failed query is passed on as its own error, so it can't be mistaken for the blocked
// state.
Status ensure_sessions_idle(db::DbConnection& db) {
  auto busy = db.query_row(
      "SELECT EXISTS(SELECT 1 FROM turns WHERE status = 'running') "
      "OR EXISTS(SELECT 1 FROM plan_approvals WHERE status = 'pending') "
      "OR EXISTS(SELECT 1 FROM plan_approvals WHERE execution_state IN ('queued', 'running'))",
      [](const db::Row& r) { return r.boolean(0); });
  if (!busy) return std::unexpected(std::move(busy.error()));
  if (*busy)
    return std::unexpected(Error(ErrorCode::plan_configuration_blocked,
                                 "defaultCommandShell can only change while all sessions are idle"));
  return {};
}

}  // namespace host::settings
