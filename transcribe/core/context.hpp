// ggml contexts over memory the engine allocates itself: ggml_init ends the
// process when its own allocation fails, and a run must answer instead.
#pragma once

#include <cstddef>

#include "ggml.h"

namespace transcribe {

// A context of `mem_size` bytes in fresh memory that `memory` then owns; null
// (after a log line naming `who`) when the memory cannot be had.
ggml_context* new_context(size_t mem_size, bool no_alloc, const char* who, void*& memory);

// Frees the context and then its memory; both become null.
void free_context(ggml_context*& ctx, void*& memory);

}  // namespace transcribe
