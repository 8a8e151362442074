#include "rpc/requests/tools_list_requests.hpp"

#include "core/records/tool_answers.hpp"
#include "rpc/requests/scheduled_tools.hpp"
#include "tools/definitions/definitions.hpp"

namespace host::rpc::tools_list_rpc {

void register_tools_list_method(MethodTable& table) {
  // Built anew for every request; no state is read, so the lock is never taken.
  table.add<NoParams, records::ToolListAnswer>("tools.list", {.lock = Lock::not_taken}, [](Call&, const NoParams&) -> Reply {
    nlohmann::json tools = tools::build_tool_definitions();
    for (auto& d : scheduled_tools::build_scheduled_tool_definitions()) tools.push_back(std::move(d));
    return records::encode(records::ToolListAnswer{std::move(tools)});
  });
  table.answers("tools.list", {});
}

}  // namespace host::rpc::tools_list_rpc
