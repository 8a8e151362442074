#include "rpc/requests/mcp_requests.hpp"

#include "domain/mcp_servers/mcp_servers.hpp"
#include "core/records/capabilities.hpp"
#include "core/records/capability_answers.hpp"
#include "core/records/ok_answer.hpp"
#include "rpc/requests/capability_params.hpp"

namespace host::rpc::mcp_rpc {

struct UpsertParams {
  MemberOrParams<records::McpServerInput> server;
};

}  // namespace host::rpc::mcp_rpc

namespace host::records {

template <>
struct RecordTraits<rpc::mcp_rpc::UpsertParams> {
  using R = rpc::mcp_rpc::UpsertParams;
  static constexpr std::string_view name = "UpsertParams";
  static inline const auto fields = std::tuple{required("server", &R::server)};
};

}  // namespace host::records

namespace host::rpc::mcp_rpc {
namespace {

using Json = nlohmann::json;
using State = agent_capabilities::EnabledState;

Reply server_list(Result<std::vector<records::McpServer>> listed) {
  if (!listed) return std::unexpected(listed.error());
  return records::encode(records::McpServerListAnswer{std::move(*listed), {}});
}

Reply server_or_null(Result<std::optional<records::McpServer>> found) {
  if (!found) return std::unexpected(found.error());
  return records::encode(records::McpServerAnswer{std::move(*found)});
}

// Parameters are checked before the lock, so a bad request never waits for it.
template <typename Run>
Reply locked(Call& call, Run run) {
  auto guard = call.ctx.lock_state();
  if (!guard) return std::unexpected(guard.error());
  return run((*guard)->capabilities.mcp);
}

}  // namespace

void register_mcp_methods(MethodTable& table) {
  constexpr MethodRules kUnlocked{.lock = Lock::not_taken};
  table.add<LevelParams, records::McpServerListAnswer>("mcp.list", kUnlocked, [](Call& call, const LevelParams& p) -> Reply {
    auto q = capability_query(p.level, p.projectPath);
    if (!q) return std::unexpected(q.error());
    return locked(call, [&](State& st) { return server_list(mcp_servers::list_servers(st, q->level, q->projectPath)); });
  });
  table.answers("mcp.list", {ErrorCode::capability_invalid});
  table.add<ProjectParams, records::McpServerListAnswer>("mcp.active", kUnlocked, [](Call& call, const ProjectParams& p) {
    return locked(call, [&](State& st) { return server_list(mcp_servers::list_active_servers(st, p.projectPath)); });
  });
  table.answers("mcp.active", {ErrorCode::capability_invalid});
  table.add<UpsertParams, records::McpServerAnswer>("mcp.upsert", kUnlocked, [](Call& call, const UpsertParams& p) {
    return locked(call, [&](State& st) -> Reply {
      auto saved = mcp_servers::upsert_server(st, p.server.value);
      if (!saved) return std::unexpected(saved.error());
      return records::encode(records::McpServerAnswer{std::move(*saved)});
    });
  });
  table.answers("mcp.upsert", {ErrorCode::mcp_invalid, ErrorCode::capability_invalid});
  table.add<IdLevelParams, records::OkAnswer>("mcp.remove", kUnlocked, [](Call& call, const IdLevelParams& p) -> Reply {
    auto q = capability_query(p.level, p.projectPath);
    if (!q) return std::unexpected(q.error());
    return locked(call, [&](State& st) -> Reply {
      auto removed = mcp_servers::remove_server(st, p.id, q->level, q->projectPath);
      if (!removed) return std::unexpected(removed.error());
      return records::encode(records::OkAnswer{*removed});
    });
  });
  table.answers("mcp.remove", {ErrorCode::capability_invalid});
  table.add<IdEnabledLevelParams, records::McpServerAnswer>("mcp.setEnabled", kUnlocked, [](Call& call, const IdEnabledLevelParams& p) -> Reply {
    auto q = capability_query(p.level, p.projectPath);
    if (!q) return std::unexpected(q.error());
    return locked(call, [&](State& st) {
      return server_or_null(mcp_servers::set_server_enabled(st, p.id, p.enabled, q->level, q->projectPath));
    });
  });
  table.answers("mcp.setEnabled", {ErrorCode::capability_invalid});
  // The scope is checked but not stored: a server's scope follows its level.
  table.add<IdScopeParams, records::McpServerAnswer>("mcp.setScope", kUnlocked, [](Call& call, const IdScopeParams& p) -> Reply {
    auto scope = activation_scope(p.scope, p.mode, p.projects);
    if (!scope) return std::unexpected(scope.error());
    return locked(call,
                  [&](State& st) { return server_or_null(mcp_servers::find_server(st, p.id, std::nullopt, std::nullopt)); });
  });
  table.answers("mcp.setScope", {ErrorCode::invalid_params});
  table.add<TransferParams, records::McpServerAnswer>("mcp.transfer", kUnlocked, [](Call& call, const TransferParams& p) {
    return locked(call, [&](State& st) -> Reply {
      auto moved = mcp_servers::transfer_server(st, p.id, {p.from.target.level, p.from.target.projectPath},
                                                {p.to.target.level, p.to.target.projectPath});
      if (!moved) return std::unexpected(moved.error());
      return records::encode(records::McpServerAnswer{std::move(*moved)});
    });
  });
  table.answers("mcp.transfer", {ErrorCode::mcp_invalid, ErrorCode::capability_invalid});
}

}  // namespace host::rpc::mcp_rpc
