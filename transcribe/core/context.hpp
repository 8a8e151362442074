// ggml contexts over memory the engine allocates itself: ggml_init ends the
// process when its own allocation fails, and a run must answer instead.
#pragma once

#include <cstddef>

#include "core/ggml_owner.hpp"
#include "ggml.h"

namespace transcribe {

// A context of `mem_size` bytes in fresh memory it owns; empty (after a log line
// naming `who`) when the memory cannot be had.
ComputeContext new_context(size_t mem_size, bool no_alloc, const char* who);

}  // namespace transcribe
