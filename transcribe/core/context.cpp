#include "core/context.hpp"

#include <cstdlib>

#include "core/log.hpp"
#include "transcribe.h"

namespace transcribe {

ggml_context* new_context(size_t mem_size, bool no_alloc, const char* who, void*& memory) {
    // ggml's own rounding, so the context it makes covers exactly this memory.
    const size_t size = GGML_PAD(mem_size == 0 ? GGML_MEM_ALIGN : mem_size, 64);
    void* mem = std::aligned_alloc(64, size);
    if (mem == nullptr) {
        log_printf(TRANSCRIBE_LOG_LEVEL_ERROR, "%s: cannot allocate %zu bytes for a ggml context", who, size);
        return nullptr;
    }
    ggml_init_params p{size, mem, no_alloc};
    ggml_context* ctx = ggml_init(p);
    if (ctx == nullptr) {
        std::free(mem);
        return nullptr;
    }
    memory = mem;
    return ctx;
}

void free_context(ggml_context*& ctx, void*& memory) {
    if (ctx != nullptr) ggml_free(ctx);
    std::free(memory);
    ctx = nullptr;
    memory = nullptr;
}

}  // namespace transcribe
