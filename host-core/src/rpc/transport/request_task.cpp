#include "rpc/transport/request_task.hpp"

#include <chrono>
#include <exception>
#include <memory>

#include "core/logging/logging.hpp"
#include "core/logging/stage_times.hpp"
#include "rpc/transport/budget.hpp"
#include "rpc/transport/lines.hpp"
#include "stores/transcripts/write_scope.hpp"

namespace host::rpc {
namespace {

// A handler that throws still gets an answer: a shell waits for every id it sent.
RpcResult dispatch_guarded(const MethodTable& table, RequestContext& ctx, const std::string& method,
                           nlohmann::json params) {
  std::string failure;
  try {
    return dispatch_request(table, ctx, method, std::move(params));
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown exception";
  }
  logging::get(logging::kRpcTarget)->warn("RPC request task failed error={}", failure);
  return std::unexpected(internal_error("internal error"));
}

}  // namespace

BudgetRun run_with_budget(const MethodTable& table, const state::StateHandle& state,
                          const OutboundLineSender& outbound, const std::string& method, nlohmann::json params,
                          const RequestBudget& budget, bool may_wait) {
  const std::optional<std::uint64_t>& budget_ms = budget.ms;
  using Clock = std::chrono::steady_clock;
  transcripts::RequestTranscriptScope scope;
  // A run that may not wait has nothing a stop could cut short: it needs no timer, and
  // its lateness is judged when it ends like any other's.
  std::stop_source stop = may_wait ? std::stop_source() : std::stop_source(std::nostopstate);
  std::optional<Clock::time_point> deadline;
  std::unique_ptr<DeadlineTimer> timer;
  if (budget_ms) {
    deadline = deadline_after(Clock::now(), *budget_ms);
    if (deadline && may_wait) timer = std::make_unique<DeadlineTimer>(*deadline, stop);
  }

  RpcResult result = nlohmann::json();  // always the dispatch's own below
  bool would_wait = false;
  {
    transcripts::TranscriptScopeBinding bind(scope);
    RequestContext ctx{state, outbound, stop.get_token(), may_wait, false, budget.tool};
    result = dispatch_guarded(table, ctx, method, std::move(params));
    would_wait = ctx.would_wait;
  }
  timer.reset();
  if (would_wait) return BudgetRun{std::move(result), {}, true};
  // A handler that gave up its wait because the budget ran out counts as late too.
  const bool gave_up = !result && result.error().code == kRpcTimeout && stop.stop_requested();
  if (deadline && (Clock::now() > *deadline || gave_up)) {
    logging::get(logging::kRpcTarget)
        ->warn("rpc request exceeded its wall-clock budget; slot released budget_ms={}", *budget_ms);
    result = std::unexpected(rpc_timeout(*budget_ms));
  }
  // Writes staged before an expiry are committed all the same.
  Status commit = transcripts::commit_transcript_writes(scope.take());
  return BudgetRun{std::move(result), std::move(commit)};
}

RpcResult build_response(RpcResult result, const Status& commit) {
  if (commit) return result;
  if (result) return std::unexpected(internal_error(commit.error().message));
  logging::get(logging::kRpcTarget)
      ->error("transcript device flush failed behind a request that failed anyway error={}", commit.error().chain());
  return result;
}

InlineRun try_request_inline(const MethodTable& table, const state::StateHandle& state,
                             const OutboundLineSender& outbound, const records::RequestId& id,
                             const std::string& method, const nlohmann::json& params) {
  // This runs on the reader thread: nothing may escape it.
  try {
    const auto budget = table.budget_ms(method, params);
    BudgetRun run = run_with_budget(table, state, outbound, method, params, budget, false);
    if (run.would_wait) return {};
    return InlineRun{true, response_line(id, build_response(std::move(run.result), run.commit))};
  } catch (const std::exception& e) {
    logging::get(logging::kRpcTarget)->warn("RPC request task failed error={}", e.what());
  } catch (...) {
    logging::get(logging::kRpcTarget)->warn("RPC request task failed error=unknown failure");
  }
  return InlineRun{true, response_line(id, std::unexpected(internal_error("internal error")))};
}

std::optional<LinePieces> handle_request_task(const MethodTable& table, const state::StateHandle& state,
                                               const OutboundLineSender& outbound, const records::RequestId& id,
                                               const std::string& method, nlohmann::json params) {
  const auto budget = table.budget_ms(method, params);
  BudgetRun run = run_with_budget(table, state, outbound, method, std::move(params), budget);
  logging::stage_times::mark("commit");
  std::optional<LinePieces> line = response_line_pieces(id, build_response(std::move(run.result), run.commit));
  logging::stage_times::mark("reply");
  return line;
}

}  // namespace host::rpc
