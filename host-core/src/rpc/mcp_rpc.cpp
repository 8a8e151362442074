#include "rpc/mcp_rpc.hpp"

#include "mcp_servers/mcp_servers.hpp"
#include "records/capabilities.hpp"
#include "rpc/params.hpp"
#include "rpc/request_params.hpp"

namespace host::rpc::mcp_rpc {
namespace {

using Json = nlohmann::json;

Json server_list(const std::vector<records::McpServer>& servers) {
  Json list = Json::array();
  for (const auto& s : servers) list.push_back(records::serialize_mcp_server(s));
  return Json{{"servers", std::move(list)}, {"statuses", Json::array()}};
}

Json server_or_null(const std::optional<records::McpServer>& s) {
  return Json{{"server", s ? records::serialize_mcp_server(*s) : Json(nullptr)}};
}

bool enabled_flag(const Json& params) {
  const Json* v = member(params, "enabled");
  return v && v->is_boolean() && v->get<bool>();
}

std::optional<std::string> project_text(const Json& params) {
  const Json* v = member(params, "projectPath");
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

// Parameters are read before the lock, so a bad request never waits for it.
template <typename Checked, typename Run>
Reply locked(Call& call, Checked checked, Run run) {
  if (!checked) return std::unexpected(checked.error());
  auto guard = call.ctx.lock_state();
  if (!guard) return std::unexpected(guard.error());
  return run((*guard)->capabilities.mcp, *checked);
}

Reply handle(Call& call, const Json& p) {
  const std::string& m = call.method;
  if (m == "mcp.list") {
    return locked(call, parse_capability_level(p), [](auto& st, const CapabilityQuery& q) -> Reply {
      auto listed = mcp_servers::list_servers(st, q.level, q.projectPath);
      if (!listed) return std::unexpected(listed.error());
      return server_list(*listed);
    });
  }
  if (m == "mcp.active") {
    return locked(call, Result<std::optional<std::string>>(project_text(p)), [](auto& st, const auto& project) -> Reply {
      auto listed = mcp_servers::list_active_servers(st, project);
      if (!listed) return std::unexpected(listed.error());
      return server_list(*listed);
    });
  }
  if (m == "mcp.upsert") {
    return locked(call, parse_mcp_server_input_param(p), [](auto& st, const records::McpServerInput& in) -> Reply {
      auto saved = mcp_servers::upsert_server(st, in);
      if (!saved) return std::unexpected(saved.error());
      return Json{{"server", records::serialize_mcp_server(*saved)}};
    });
  }
  if (m == "mcp.remove" || m == "mcp.setEnabled") {
    auto id = require_id_param(p);
    if (!id) return std::unexpected(id.error());
    const bool enabled = enabled_flag(p);
    const bool remove = m == "mcp.remove";
    return locked(call, parse_capability_level(p), [&](auto& st, const CapabilityQuery& q) -> Reply {
      if (remove) {
        auto removed = mcp_servers::remove_server(st, *id, q.level, q.projectPath);
        if (!removed) return std::unexpected(removed.error());
        return Json{{"ok", *removed}};
      }
      auto changed = mcp_servers::set_server_enabled(st, *id, enabled, q.level, q.projectPath);
      if (!changed) return std::unexpected(changed.error());
      return server_or_null(*changed);
    });
  }
  if (m == "mcp.setScope") {
    auto id = require_id_param(p);
    if (!id) return std::unexpected(id.error());
    // The scope is checked but not stored: a server's scope follows its level.
    return locked(call, parse_activation_scope_param(p), [&](auto& st, const records::ActivationScope&) -> Reply {
      auto found = mcp_servers::find_server(st, *id, std::nullopt, std::nullopt);
      if (!found) return std::unexpected(found.error());
      return server_or_null(*found);
    });
  }
  if (m == "mcp.transfer") {
    auto id = require_id_param(p);
    if (!id) return std::unexpected(id.error());
    auto from = parse_capability_target_param(p, "from");
    if (!from) return std::unexpected(from.error());
    auto to = parse_capability_target_param(p, "to");
    return locked(call, to, [&](auto& st, const CapabilityTarget& dest) -> Reply {
      auto moved = mcp_servers::transfer_server(st, *id, {from->level, from->projectPath},
                                                {dest.level, dest.projectPath});
      if (!moved) return std::unexpected(moved.error());
      return Json{{"server", records::serialize_mcp_server(*moved)}};
    });
  }
  return std::unexpected(Error::method_not_found("method not found: " + m));
}

}  // namespace

void register_mcp_methods(MethodTable& table) {
  for (const char* name :
       {"mcp.list", "mcp.active", "mcp.upsert", "mcp.remove", "mcp.setEnabled", "mcp.setScope", "mcp.transfer"})
    table.add<RawParams>(name, {.lock = Lock::not_taken},
                         [](Call& call, const RawParams& p) { return handle(call, p.value); });
}

}  // namespace host::rpc::mcp_rpc
