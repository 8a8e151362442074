#include "rpc/tools_list_rpc.hpp"

#include "tools/definitions/definitions.hpp"

namespace host::rpc {

void register_tools_list_method(MethodTable& table) {
  // Built anew for every request; no state is read, so the lock is never taken.
  table.add<RawParams>("tools.list", {.lock = Lock::not_taken}, [](Call&, const RawParams&) -> Reply {
    return nlohmann::json{{"tools", tools::build_tool_definitions()}};
  });
}

}  // namespace host::rpc
