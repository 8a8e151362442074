// Load-time work spread over a few threads: weights converted, copied or laid
// out anew at load are many independent tensors, and one thread alone pays
// every page fault and every byte of memory bandwidth of them in turn.
#pragma once

#include <cstddef>
#include <functional>

namespace transcribe {

// Calls f(i) for every i in [0, n), each once, from up to min(usable cores, 8)
// threads (the caller's among them), and returns when all are done.
void parallel_for(size_t n, const std::function<void(size_t)>& f);

}  // namespace transcribe
