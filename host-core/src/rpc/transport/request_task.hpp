#pragma once
// One admitted request: its budget, the dispatch inside a transcript scope, the commit
// of the staged writes, and its one answer line.
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/error/error.hpp"
#include "core/records/json_rpc_request.hpp"
#include "rpc/transport/channel.hpp"
#include "rpc/transport/dispatch.hpp"
#include "rpc/transport/lines.hpp"

namespace host::rpc {

struct BudgetRun {
  RpcResult result;
  Status commit;
  bool would_wait = false;  // the lock was not free for a run that may not wait
};

// Runs the dispatcher, stopping its waits when the budget runs out, then commits the
// writes it staged. A request that ends past its deadline answers HOST_RPC_TIMEOUT;
// one that is ready exactly at the deadline keeps its own answer; a handler that throws
// answers 1000 INTERNAL "internal error".
BudgetRun run_with_budget(const MethodTable& table, const state::StateHandle& state,
                          const OutboundLineSender& outbound, const std::string& method, nlohmann::json params,
                          const RequestBudget& budget, bool may_wait = true);

// The answer of a request from its dispatch and commit results.
RpcResult build_response(RpcResult result, const Status& commit);

// A cheap request run on the calling thread: `ran` is false when it would have waited for
// the lock, and then nothing ran and nothing was staged; else `line` is its answer, as
// handle_request_task gives it.
struct InlineRun {
  bool ran = false;
  std::optional<std::string> line;
};
InlineRun try_request_inline(const MethodTable& table, const state::StateHandle& state,
                             const OutboundLineSender& outbound, const records::RequestId& id,
                             const std::string& method, const nlohmann::json& params);

// The whole task up to its answer line (in pieces: see response_line_pieces), which the caller
// queues once it has given the request's permit back; nothing when the answer cannot be written.
std::optional<LinePieces> handle_request_task(const MethodTable& table, const state::StateHandle& state,
                                               const OutboundLineSender& outbound, const records::RequestId& id,
                                               const std::string& method, nlohmann::json params);

}  // namespace host::rpc
