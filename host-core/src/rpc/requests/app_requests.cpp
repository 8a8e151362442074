/*
 * Answers the app.* requests from build constants, the database and the host's live state. The
 * handshake compares protocol versions, then marks the handshake done and restores the saved
 * workspace under the lock; the health and checklist requests only read. Handlers fill a plain
 * struct and encode it, and the RecordTraits in the middle of the file fix the member names sent.
 * Handshake and version are registered without the lock: the first takes it itself, the second
 * touches no state.
 */
#include "rpc/requests/app_requests.hpp"

#include <algorithm>
#include <chrono>

#include "stores/db/kv.hpp"
#include "stores/db/project_groups/project_groups.hpp"
#include "stores/db/projects.hpp"
#include "core/fs/fs.hpp"
#include "domain/providers/repository.hpp"
#include "core/records/codec.hpp"
#include "core/records/encoded_record.hpp"
#include "rpc/transport/params.hpp"
#include "rpc/transport/results.hpp"
#include "rpc/requests/workspace_requests.hpp"
#include "domain/sessions/rows.hpp"
#include "domain/tool_budget/tool_budget.hpp"

namespace host::rpc::app_rpc {
namespace {

// The version is read as a JSON value: its own rules decide what counts as a number.
struct HandshakeParams {
  // A missing version is not a decoding error: app_handshake receives a null pointer and counts it
  // as version 0.
  std::optional<nlohmann::json> protocol_version;
};

// The defaults already hold the host's own versions, so app_handshake adds only the capabilities.
struct HandshakeAnswer {
  std::int64_t protocolVersion = kProtocolVersion;
  std::string version{kHostVersion};
  std::vector<std::string> capabilities;
};

// `ok` is not computed from anything: it stays true, and getting a reply at all is the sign of
// health. Only the uptime and the tool budget are filled in per request.
struct HealthAnswer {
  bool ok = true;
  std::int64_t protocolVersion = kProtocolVersion;
  std::string version{kHostVersion};
  std::int64_t uptimeMs = 0;
  tool_budget::Usage toolBudget;
};

// The defaults are the whole answer, so it is encoded straight from an empty initialiser.
struct VersionAnswer {
  std::string name{kHostName};
  std::string version{kHostVersion};
  std::int64_t protocolVersion = kProtocolVersion;
};

// One step of the first-run checklist; `action` names what the shell opens for it.
struct OnboardingStep {
  std::string id;
  std::string title;
  bool done = false;
  std::string action;
  friend bool operator==(const OnboardingStep&, const OnboardingStep&) = default;
};

// The steps are sent even when showChecklist is false, so the shell can still show progress.
struct OnboardingAnswer {
  bool showChecklist = false;
  std::vector<OnboardingStep> steps;
};

}  // namespace
}  // namespace host::rpc::app_rpc

namespace host::records {

template <>
struct RecordTraits<rpc::app_rpc::HandshakeParams> {
  using R = rpc::app_rpc::HandshakeParams;
  static constexpr std::string_view name = "HandshakeParams";
  static inline const auto fields = std::tuple{optional("protocolVersion", &R::protocol_version)};
};

template <>
struct RecordTraits<rpc::app_rpc::HandshakeAnswer> {
  using R = rpc::app_rpc::HandshakeAnswer;
  static constexpr std::string_view name = "HandshakeAnswer";
  static inline const auto fields = std::tuple{
      required("protocolVersion", &R::protocolVersion),
      required("version", &R::version),
      required("capabilities", &R::capabilities),
  };
};

// HealthAnswer nests this type, so its traits are needed before a health answer can be encoded.
template <>
struct RecordTraits<tool_budget::Usage> {
  using R = tool_budget::Usage;
  static constexpr std::string_view name = "ToolBudgetUsage";
  static inline const auto fields = std::tuple{
      required("active", &R::active),     required("queued", &R::queued),       required("total", &R::total),
      required("shell", &R::shell),       required("reads", &R::reads),         required("mutations", &R::mutations),
      required("plugins", &R::plugins),
  };
};

template <>
struct RecordTraits<rpc::app_rpc::HealthAnswer> {
  using R = rpc::app_rpc::HealthAnswer;
  static constexpr std::string_view name = "HealthAnswer";
  static inline const auto fields = std::tuple{
      required("ok", &R::ok),
      required("protocolVersion", &R::protocolVersion),
      required("version", &R::version),
      required("uptimeMs", &R::uptimeMs),
      required("toolBudget", &R::toolBudget),
  };
};

template <>
struct RecordTraits<rpc::app_rpc::VersionAnswer> {
  using R = rpc::app_rpc::VersionAnswer;
  static constexpr std::string_view name = "VersionAnswer";
  static inline const auto fields = std::tuple{
      required("name", &R::name),
      required("version", &R::version),
      required("protocolVersion", &R::protocolVersion),
  };
};

template <>
struct RecordTraits<rpc::app_rpc::OnboardingStep> {
  using R = rpc::app_rpc::OnboardingStep;
  static constexpr std::string_view name = "OnboardingStep";
  static inline const auto fields = std::tuple{
      required("id", &R::id),
      required("title", &R::title),
      required("done", &R::done),
      required("action", &R::action),
  };
};

template <>
struct RecordTraits<rpc::app_rpc::OnboardingAnswer> {
  using R = rpc::app_rpc::OnboardingAnswer;
  static constexpr std::string_view name = "OnboardingAnswer";
  static inline const auto fields = std::tuple{
      required("showChecklist", &R::showChecklist),
      required("steps", &R::steps),
  };
};

}  // namespace host::records

namespace host::rpc::app_rpc {
namespace {

// Sent whole and in this order to every client whose version matches; nothing here depends on the
// host's state or on the client.
constexpr const char* kCapabilities[] = {"tools",     "sessions", "providers", "secrets", "plugins",
                                         "permissions", "scheduled", "artifacts", "plans",   "search",
                                         "turns",     "notifications", "terminal"};

// Best effort: any failure leaves the current workspace as it was.
void restore_current_workspace(state::HostState& host) REQUIRES(host_state_lock) {
  // The result has two layers: a failed read and a key that was never stored both end the restore.
  auto stored = db::repositories::kv_get(host.db, "app", "currentProjectId");
  if (!stored || !*stored) return;
  // A stored value that does not yield an integer id ends the restore as well.
  auto id = json_int_or_text_int(&**stored);
  if (!id) return;
  auto folder = db::repositories::get_project_path(host.db, *id);
  // Three cases leave no folder to open: the query failed, the project has no path on record, or
  // the path is empty.
  if (!folder || !*folder || (*folder)->empty()) return;
  state::CurrentWorkspace workspace = workspace_rpc::resolve_workspace_folder(**folder);
  // The group is an extra and cannot stop the restore. It is kept only when it is stored as a text
  // and still contains this folder; if the stored group no longer lists the folder, the workspace
  // comes back without a group.
  auto group = db::repositories::kv_get(host.db, "app", "currentProjectGroupId");
  if (group && *group && (*group)->is_string()) {
    const std::string group_id = (*group)->get<std::string>();
    auto listed = db::project_groups::group_contains_path(host.db, group_id, **folder);
    if (listed && *listed) workspace.project_group_id = group_id;
  }
  // The only write to the host in this function. All early returns come before it, which is what
  // keeps the old workspace intact on failure.
  host.current_workspace = std::move(workspace);
}

}  // namespace

// A mismatch returns before the lock is taken, so it changes no state. An earlier handshake is not
// looked for: a repeated one runs the restore again and may replace the current workspace with the
// stored one.
Reply app_handshake(RequestContext& ctx, const nlohmann::json* protocol_version) {
  // Anything but a non-negative JSON integer counts as version 0.
  std::uint64_t client = 0;
  // is_number_integer is true for signed and unsigned integers and false for floats, so 3.0, "3"
  // and null all leave the version at 0.
  if (const nlohmann::json* v = protocol_version; v && v->is_number_integer()) {
    // The unsigned form is read first because a value above the signed 64-bit maximum would not
    // survive being read as signed. In the signed branch, -1 fails the test and stays 0 instead of
    // wrapping to a huge number.
    if (v->is_number_unsigned()) {
      client = v->get<std::uint64_t>();
    } else if (v->get<std::int64_t>() >= 0) {
      client = static_cast<std::uint64_t>(v->get<std::int64_t>());
    }
  }
  // Versions must be equal; a newer client is refused just like an older one.
  if (client != static_cast<std::uint64_t>(kProtocolVersion)) {
    return std::unexpected(Error::protocol_mismatch("protocol mismatch: client=" + std::to_string(client) +
                                                    " host=" + std::to_string(kProtocolVersion)));
  }
  // The guard lives until the function returns, so the restore below runs with the lock it
  // requires.
  auto guard = ctx.lock_state();
  if (!guard) return std::unexpected(guard.error());
  (*guard)->handshake_done.store(true);
  // Returns nothing, so a workspace that cannot be restored does not fail the handshake.
  restore_current_workspace(**guard);
  HandshakeAnswer answer;
  for (const char* c : kCapabilities) answer.capabilities.emplace_back(c);
  return records::encode(answer);
}

Reply app_health(state::HostState& host) REQUIRES(host_state_lock) {
  using std::chrono::duration_cast;
  using std::chrono::milliseconds;
  // The cast drops fractions: 2.5 seconds gives 2500, and 1999.9 milliseconds give 1999.
  const auto uptime = duration_cast<milliseconds>(state::monotonic_now() - host.started_at).count();
  HealthAnswer answer;
  answer.uptimeMs = uptime;
  answer.toolBudget = tool_budget::snapshot_usage(*host.tool_budget);
  // A shell polls this: written as text, it costs no value tree.
  return records::encode_as_text(answer);
}

Reply app_get_version() {
  return records::encode_as_text(VersionAnswer{});
}

// Reads settings, then sessions, then providers, and the first read that fails ends the request
// with its error. No partial checklist is sent.
Reply app_get_onboarding(state::HostState& host) REQUIRES(host_state_lock) {
  auto settings = db::repositories::get_app_document(host.db, "app");
  if (!settings) return std::unexpected(settings.error());
  // A missing settings document and a missing flag both give a null pointer, which counts as not
  // dismissed.
  const nlohmann::json* flag = *settings ? member(**settings, "onboardingDismissed") : nullptr;
  // Only a JSON true dismisses the checklist; the text "true" or the number 1 does not.
  const bool dismissed = flag && flag->is_boolean() && flag->get<bool>();
  auto sessions = sessions::count_sessions(host.db);
  if (!sessions) return std::unexpected(sessions.error());
  auto providers = providers::repository::list_providers(host.db, host.secrets, false);
  // Unlike the two errors above, a provider error goes through as_internal before it is passed on.
  if (!providers) return std::unexpected(std::move(providers.error()).as_internal());
  const bool has_provider = !providers->empty();
  // One provider with a secret is enough. An empty list gives false, so without providers both of
  // the first two steps are open.
  const bool has_secret = std::any_of(providers->begin(), providers->end(), [](const auto& p) { return p.hasSecret; });
  const bool has_workspace = clone_current_workspace(host.current_workspace).has_value();
  const bool has_session = *sessions > 0;
  const bool has_plugin = !host.plugins.registry.empty();
  // The project and plugin steps do not count here. With a provider, a saved key and 0 sessions
  // the list is shown; after the first session it is hidden, even if no folder was ever opened.
  const bool show = !dismissed && (!has_provider || !has_secret || !has_session);
  return records::encode(OnboardingAnswer{
      show,
      {
          {"provider", "Add a model provider", has_provider, "settings.providers"},
          {"secret", "Save your API key", has_secret, "settings.providers"},
          {"project", "Open a project folder", has_workspace, "project.open"},
          {"prompt", "Send your first prompt", has_session, "chat.focus"},
          {"plugin", "Load a development plugin (optional)", has_plugin, "plugins.open"},
      },
  });
}

void register_app_methods(MethodTable& table) {
  // The handshake checks the version before it waits for the lock.
  table.add<HandshakeParams, HandshakeAnswer>("app.handshake", {.lock = Lock::not_taken}, [](Call& call, const HandshakeParams& p) {
    // The pointer refers into the decoded parameters, which outlive this call.
    return app_handshake(call.ctx, p.protocol_version ? &*p.protocol_version : nullptr);
  });
  table.answers("app.handshake", {ErrorCode::protocol_mismatch});
  // No lock rule is named here or for app.getOnboarding, so both rely on the default one; their
  // functions are marked as requiring the lock.
  table.add<NoParams, HealthAnswer>("app.health", {.cheap = true}, [](Call& call, const NoParams&) { return app_health(call.host()); });
  table.answers("app.health", {});
  table.add<NoParams, VersionAnswer>("app.getVersion", {.lock = Lock::not_taken, .cheap = true},
                      [](Call&, const NoParams&) { return app_get_version(); });
  table.answers("app.getVersion", {});
  table.add<NoParams, OnboardingAnswer>("app.getOnboarding", {},
                      [](Call& call, const NoParams&) { return app_get_onboarding(call.host()); });
  table.answers("app.getOnboarding", {});
}

}  // namespace host::rpc::app_rpc
