#include "core/context.hpp"

#include <cstdlib>

#include "core/log.hpp"
#include "transcribe.h"

namespace transcribe {

ComputeContext new_context(size_t mem_size, bool no_alloc, const char* who) {
    // ggml's own rounding, so the context it makes covers exactly this memory.
    const size_t size = GGML_PAD(mem_size == 0 ? GGML_MEM_ALIGN : mem_size, 64);
    void* mem = std::aligned_alloc(64, size);
    if (mem == nullptr) {
        log_printf(TRANSCRIBE_LOG_LEVEL_ERROR, "%s: cannot allocate %zu bytes for a ggml context", who, size);
        return {};
    }
    ggml_init_params p{size, mem, no_alloc};
    ggml_context* ctx = ggml_init(p);
    if (ctx == nullptr) {
        std::free(mem);
        return {};
    }
    return {ctx, mem};
}

}  // namespace transcribe
