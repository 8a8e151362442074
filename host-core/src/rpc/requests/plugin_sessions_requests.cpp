#include "rpc/requests/plugin_sessions_requests.hpp"

#include "core/records/plugin_session_answers.hpp"
#include "core/records/session_replies.hpp"
#include "domain/agent_import/agent_import.hpp"
#include "core/logging/logging.hpp"
#include "domain/plugin_sessions/plugin_sessions.hpp"
#include "domain/plugin_usage/plugin_usage.hpp"
#include "services/state/tool_calls.hpp"

namespace host::rpc::plugin_sessions_rpc {

// The calling plug-in, and the whole params for the operation, which reads its own members.
struct PluginCallParams {
  std::string pluginId;
  WholeParams params;
};

}  // namespace host::rpc::plugin_sessions_rpc

namespace host::records {

template <>
struct RecordTraits<rpc::plugin_sessions_rpc::PluginCallParams> {
  using R = rpc::plugin_sessions_rpc::PluginCallParams;
  static constexpr std::string_view name = "PluginCallParams";
  static inline const auto fields = std::tuple{required("pluginId", &R::pluginId), required("params", &R::params)};
};

}  // namespace host::records

namespace host::rpc::plugin_sessions_rpc {
namespace {

using Json = nlohmann::json;
namespace ps = plugin_sessions;

// The code in front of the failure text decides the answer; the message is the whole text.
Error family_error(const Error& e) {
  const std::string text = e.chain();
  const auto code = [&]() {
    if (text.starts_with("INVALID_PARAMS: ")) return ErrorCode::invalid_params;
    if (text.starts_with("LIMIT_EXCEEDED: ")) return ErrorCode::limit_exceeded;
    if (text.starts_with("NOT_FOUND: ")) return ErrorCode::not_found;
    if (text.starts_with("CONFLICT: ")) return ErrorCode::conflict;
    if (text.starts_with("RATE_LIMITED: ")) return ErrorCode::rate_limited;
    return ErrorCode::internal;
  }();
  return Error(code, text);
}

// Only an enabled plug-in of the registry, or the host's own agent import, works on sessions.
bool known_plugin(const state::HostState& host, std::string_view id) REQUIRES(host_state_lock) {
  if (id == agent_import::kAgentImportPluginId) return true;
  for (const auto& entry : host.plugins.registry)
    if (entry.id == id) return entry.enabled;
  return false;
}

struct Window {
  state::RateWindow state::HostState::* window;
  std::size_t limit;
  std::string_view refusal;
};

using Operation = Result<Json> (*)(ps::DataArea&, std::string_view, const Json&);

Reply run(Call& call, const PluginCallParams& p, Operation op, std::optional<Window> window) {
  state::HostState& host = call.host();
  if (!known_plugin(host, p.pluginId))
    return std::unexpected(Error::unauthorized("UNAUTHORIZED: plugin not installed or disabled"));
  if (window && !state::check_rate_limit(host.*(window->window), p.pluginId, window->limit))
    return std::unexpected(Error::rate_limited(std::string(window->refusal)));
  ps::DataArea area{host.db, host.data_dir};
  auto out = op(area, p.pluginId, p.params.value);
  if (!out) return std::unexpected(family_error(out.error()));
  return std::move(*out);
}

// The usage listing does not depend on the caller; the caller is only logged.
Result<Json> list_usage_turns(ps::DataArea& area, std::string_view plugin_id, const Json& params) {
  auto out = plugin_usage::list_turns(area.db, params);
  if (out)
    logging::get(logging::kRpcTarget)
        ->debug("plugin usage rpc served method=plugin.usage.listTurns plugin_id={} count={}", plugin_id,
                (*out)["turns"].size());
  return out;
}

constexpr MethodRules kLocked{.lock = Lock::taken};

// R is the record the operation answers.
template <typename R>
void add(MethodTable& table, std::string name, Operation op, std::optional<Window> window = std::nullopt) {
  table.add<PluginCallParams, R>(std::move(name), kLocked, [op, window](Call& call, const PluginCallParams& p) {
    return run(call, p, op, window);
  });
}

}  // namespace

void register_plugin_session_methods(MethodTable& table) {
  using C = ErrorCode;
  // Every call first checks its caller (UNAUTHORIZED); the windowed ones then the rate.
  add<records::PluginImportAnswer>(table, "plugin.session.import", ps::import_session,
                                   Window{&state::HostState::plugin_import_window, 10, "plugin import rate exceeded"});
  table.answers("plugin.session.import",
                {C::unauthorized, C::rate_limited, C::invalid_params, C::limit_exceeded, C::not_found});
  // A conversation of the batch that fails is an item of the answer, not an error.
  add<records::PluginBatchAnswer>(
      table, "plugin.session.importBatch", ps::import_batch,
      Window{&state::HostState::plugin_batch_import_window, 5, "plugin batch import rate exceeded"});
  table.answers("plugin.session.importBatch", {C::unauthorized, C::rate_limited, C::invalid_params, C::limit_exceeded});
  add<records::PluginSessionPage>(table, "plugin.session.list", ps::list_sessions);
  table.answers("plugin.session.list", {C::unauthorized, C::invalid_params, C::limit_exceeded});
  add<records::PluginSessionView>(table, "plugin.session.get", ps::get_session);
  table.answers("plugin.session.get", {C::unauthorized, C::invalid_params, C::limit_exceeded, C::not_found});
  add<records::PluginMessagePage>(table, "plugin.session.listMessages", ps::list_messages);
  table.answers("plugin.session.listMessages", {C::unauthorized, C::invalid_params, C::limit_exceeded, C::not_found});
  add<records::PluginUpdatedAnswer>(table, "plugin.session.rename", ps::rename_session);
  table.answers("plugin.session.rename", {C::unauthorized, C::invalid_params, C::limit_exceeded, C::not_found});
  add<records::PluginUpdatedAnswer>(table, "plugin.session.setAutoTitle", ps::set_auto_title);
  table.answers("plugin.session.setAutoTitle", {C::unauthorized, C::invalid_params, C::limit_exceeded});
  // The context, or null while the session has no default title or no first prompt.
  add<records::TitleContext>(table, "plugin.session.autoTitleContext", ps::auto_title_context);
  table.answers("plugin.session.autoTitleContext", {C::unauthorized, C::invalid_params, C::limit_exceeded});
  add<records::PluginDeletedAnswer>(table, "plugin.session.delete", ps::delete_session,
                                    Window{&state::HostState::plugin_delete_window, 20, "plugin delete rate exceeded"});
  table.answers("plugin.session.delete",
                {C::unauthorized, C::rate_limited, C::invalid_params, C::limit_exceeded, C::not_found});
  add<records::PluginUsagePage>(table, "plugin.usage.listTurns", list_usage_turns);
  table.answers("plugin.usage.listTurns", {C::unauthorized, C::invalid_params});
}

}  // namespace host::rpc::plugin_sessions_rpc
