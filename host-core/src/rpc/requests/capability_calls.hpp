#pragma once
// Skill and subagent requests run on the capability state under the host-state lock, and turn a
// store result into an answer or its error.
#include "rpc/transport/dispatch.hpp"
#include "services/state/host_state.hpp"

namespace host::rpc::capability_calls {

// The capability state of a method registered with the lock.
inline agent_capabilities::CapabilityState& on_capabilities(Call& call) { return call.host().capabilities; }

// Runs `run` on the capability state under the lock, for a method registered without it.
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
