#pragma once
// The application settings document: its defaults, the checks of a settings.set patch, the
// shallow merge, the normalisation, the pruning of image-generation bindings whose provider is
// gone, the network-policy flag, the idle guard of a command-shell change, and the recap
// preferences. The document is open: members named nowhere here pass through untouched.
// The checks and the merge are pure; the few calls that take a connection (providers, turns)
// expect the HostState lock.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "stores/db/connection.hpp"
#include "core/error/error.hpp"
#include "core/records/settings_documents.hpp"
#include "tools/shell/command_shells.hpp"

namespace host::settings {

// The built-in document handed out when nothing is stored.
nlohmann::json default_settings();

// The first refusal of a patch; a patch that is not an object passes.
Status validate_settings_patch(const nlohmann::json& patch,
                               const tools::shell::ShellHost& shells = tools::shell::real_shell_host());
// Nothing, or the refusal's text.
std::optional<std::string> check_prompt_enhancement_template(const nlohmann::json& value);

// The stored object with every member of an object patch replaced whole; any other patch
// replaces the document.
nlohmann::json merge_settings_patch(const std::optional<nlohmann::json>& stored, const nlohmann::json& patch);
nlohmann::json normalize_app_settings(nlohmann::json document);
// Nulls or drops bindings whose provider does not exist; whether anything changed.
Result<bool> prune_image_generation_bindings(db::DbConnection& db, nlohmann::json& document);

// Whether plain-HTTP user endpoints may be reached; true until start-up applies the stored document.
bool insecure_user_endpoints_allowed();
bool apply_network_policy(const nlohmann::json* document);

// 1008 PLAN_CONFIGURATION_BLOCKED while a turn runs or a plan waits or executes.
Status ensure_sessions_idle(db::DbConnection& db);

bool is_known_command_shell_id(std::string_view id);
// The id of the effective shell the document selects, or none.
std::optional<std::string> resolve_command_shell_setting(const nlohmann::json* document,
                                                         const tools::shell::ShellHost& shells =
                                                             tools::shell::real_shell_host());

// {enabled, modelKey} of a stored value, with the defaults for whatever is missing or bad.
records::RecapPreferences recap_preferences_of(const std::optional<nlohmann::json>& stored);
nlohmann::json normalize_recap_preferences(const std::optional<nlohmann::json>& stored);

}  // namespace host::settings
