#pragma once
// Skill and subagent requests run on the capability state under the host-state lock, and turn a
// store result into an answer or its error.
#include "rpc/dispatch.hpp"
#include "state/host_state.hpp"

namespace host::rpc::capability_calls {

template <typename Run>
Reply locked(Call& call, Run run) {
  auto guard = call.ctx.lock_state();
  if (!guard) return std::unexpected(guard.error());
  return run((*guard)->capabilities);
}

template <typename T, typename F>
Reply answer(Result<T> r, F shape) {
  if (!r) return std::unexpected(r.error());
  return shape(*r);
}

}  // namespace host::rpc::capability_calls
