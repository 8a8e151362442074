#include "core/model_weights.hpp"

#include "core/large_pages.hpp"
#include "core/log.hpp"
#include "core/weights.hpp"
#include "ggml-alloc.h"

namespace transcribe::gguf {

transcribe_status load_model_weights(const ModelFile& file, const transcribe_model_load_params* params,
                                     const char* who, transcribe_model& model, WeightSlots slots,
                                     const std::function<transcribe_status()>& bind) {
  gguf_init_params gp{};
  gp.no_alloc = true;
  gp.ctx = &slots.ctx;
  gguf_context* data = gguf_init_from_file(file.path.c_str(), gp);
  if (data == nullptr) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  struct Guard {
    gguf_context* g;
    ~Guard() { gguf_free(g); }
  } guard{data};
  if (transcribe_status st = bind(); st != TRANSCRIBE_STATUS_OK) return st;
  const uint32_t request = params != nullptr ? params->backend : 0;
  ggml_backend_dev_t device = params != nullptr ? params->device : nullptr;
  if (transcribe_status st = backend::select_model_backend(request, device, who, slots.selection);
      st != TRANSCRIBE_STATUS_OK)
    return st;
  model.backend_name = ggml_backend_name(slots.selection.primary);
  model.primary_backend = slots.selection.primary;
  slots.buffer = ggml_backend_alloc_ctx_tensors(slots.ctx, slots.selection.primary);
  if (slots.buffer == nullptr) {
    log_printf(TRANSCRIBE_LOG_LEVEL_ERROR, "%s: ggml_backend_alloc_ctx_tensors failed", who);
    return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  }
  backend::hold_weights(slots.buffer);
  return load_tensor_data(file, data, slots.ctx, who);
}

}  // namespace transcribe::gguf
