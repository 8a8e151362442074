#include "core/model_weights.hpp"

#include "core/large_pages.hpp"
#include "core/log.hpp"
#include "core/mapped_file.hpp"
#include "core/weights.hpp"
#include "ggml-alloc.h"

#include <utility>

namespace transcribe::gguf {

transcribe_status load_model_weights(const ModelFile& file, const transcribe_model_load_params* params,
                                     const char* who, transcribe_model& model, WeightSlots slots,
                                     const std::function<transcribe_status()>& bind) {
  gguf_context_ptr parsed;
  const gguf_context* meta = file.gguf.get();
  if (file.tensors != nullptr) {
    slots.ctx = std::move(file.tensors);
  } else {
    gguf_init_params gp{};
    gp.no_alloc = true;
    ggml_context* tensors = nullptr;
    gp.ctx = &tensors;
    parsed.reset(gguf_init_from_file(file.path.c_str(), gp));
    slots.ctx.reset(tensors);
    if (parsed == nullptr) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    meta = parsed.get();
  }
  if (transcribe_status st = bind(); st != TRANSCRIBE_STATUS_OK) return st;
  const uint32_t request = params != nullptr ? params->backend : 0;
  ggml_backend_dev_t device = params != nullptr ? params->device : nullptr;
  if (transcribe_status st = backend::select_model_backend(request, device, who, slots.selection);
      st != TRANSCRIBE_STATUS_OK)
    return st;
  model.backend_name = ggml_backend_name(slots.selection.primary);
  model.primary_backend = slots.selection.primary;
  // On the CPU the weights are used where the file's mapping holds them: no copy, and no fresh memory
  // to fault in and clear (the page cache's large pages serve the products as ours would).
  const bool no_mmap = params != nullptr && params->no_mmap;
  if (slots.selection.primary_kind == 1 && !no_mmap) {
    if (std::unique_ptr<MappedFile> map = MappedFile::open(file.path)) {
      const transcribe_status st = map_tensor_data(*map, meta, slots.ctx.get(), who, slots.buffer);
      if (st == TRANSCRIBE_STATUS_OK) model.mapped_files.push_back(std::move(map));
      if (st != TRANSCRIBE_STATUS_NOT_IMPLEMENTED) return st;
    }
  }
  slots.buffer.reset(ggml_backend_alloc_ctx_tensors(slots.ctx.get(), slots.selection.primary));
  if (slots.buffer == nullptr) {
    log_printf(TRANSCRIBE_LOG_LEVEL_ERROR, "%s: ggml_backend_alloc_ctx_tensors failed", who);
    return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  }
  backend::hold_weights(slots.buffer.get());
  return load_tensor_data(file, meta, slots.ctx.get(), who);
}

}  // namespace transcribe::gguf
