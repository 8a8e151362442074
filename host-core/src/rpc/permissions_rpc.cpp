#include "rpc/permissions_rpc.hpp"

#include "audit/audit.hpp"
#include "rpc/params.hpp"

namespace host::rpc {
namespace {

using Json = nlohmann::json;

Reply audit_append(Call& call, const Json& params) {
  const std::string kind = clone_optional_text(params, "kind").value_or("custom");
  const std::optional<std::string> session_id = clone_optional_text(params, "sessionId");
  const Json* given = member(params, "payload");
  const Json payload = given ? *given : Json::object();
  if (auto st = audit::append_audit_entry(call.host().db, kind, session_id, payload); !st)
    return std::unexpected(Error::internal(st.error().message));
  return Json{{"ok", true}};
}

}  // namespace

void register_permission_methods(MethodTable& table) {
  table.add<RawParams>("audit.append", {}, [](Call& call, const RawParams& p) { return audit_append(call, p.value); });
}

}  // namespace host::rpc
