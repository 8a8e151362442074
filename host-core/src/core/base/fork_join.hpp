#pragma once
// Short-lived threads for one batch of work; no pool is kept between batches.
#include <functional>

namespace host::base {

// Runs part(k) once for every k in [0, parts) and returns when all have finished. Part 0 runs
// on the caller, the others on threads of their own; a part whose thread cannot be started
// runs on the caller as well, so a batch never fails for want of threads.
void run_parts(unsigned parts, const std::function<void(unsigned)>& part);

}  // namespace host::base
