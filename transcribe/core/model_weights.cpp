/*
 * Gives a model its weights: load_model_weights obtains the tensor descriptions, lets the family
 * bind them and selects a backend, then give_data supplies the bytes and adopt_stored_groups
 * handles tensors stored in grouped rows. WeightSlots is passed by value but holds references, so
 * the context, selection and buffer set here land in the family's own objects. The first failing
 * step ends the load and leaves the slots filled as far as it got.
 */
#include "core/model_weights.hpp"

#include "core/gguf_read.hpp"
#include "core/large_pages.hpp"
#include "core/log.hpp"
#include "core/mapped_file.hpp"
#include "core/weights.hpp"
#include "ggml-alloc.h"

#include <string>
#include <utility>
#include <vector>

namespace transcribe::gguf {

namespace {

transcribe_status adopt_stored_groups(const gguf_context* meta, const WeightSlots& slots, const char* who) {
  std::vector<std::string> names;
  const int found = find_str_array(meta, "stt.q8_grouped_rows", names);
  // 0 lets the load go on without grouped rows and 1 means the names were read; any other value
  // fails the load.
  if (found == 0) return TRANSCRIBE_STATUS_OK;
  if (found != 1) {
    log_printf(TRANSCRIBE_LOG_LEVEL_ERROR, "%s: 'stt.q8_grouped_rows' is not a list of names", who);
    return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  }
  for (const std::string& name : names) {
    ggml_tensor* t = ggml_get_tensor(slots.ctx.get(), name.c_str());
    // An unknown name, a missing callback and a refusal all fail the load, because a tensor left
    // unadopted would have its grouped bytes read as plain rows.
    if (t == nullptr || !slots.adopt_grouped || !slots.adopt_grouped(t)) {
      log_printf(TRANSCRIBE_LOG_LEVEL_ERROR,
                 "%s: '%s' is stored in grouped rows, which only Q8_0 weights of products this model reads so may be",
                 who, name.c_str());
      return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    }
  }
  return TRANSCRIBE_STATUS_OK;
}

transcribe_status give_data(const ModelFile& file, const gguf_context* meta, const transcribe_model_load_params* params,
                            const char* who, transcribe_model& model, WeightSlots& slots) {
  // On the CPU the weights are used where the file's mapping holds them: no copy, and no fresh memory
  // to fault in and clear (the page cache's large pages serve the products as ours would).
  const bool no_mmap = params != nullptr && params->no_mmap;
  if (slots.selection.primary_kind == 1 && !no_mmap) {
    if (std::unique_ptr<MappedFile> map = MappedFile::open(file.path)) {
      const transcribe_status st = map_tensor_data(*map, meta, slots.ctx.get(), who, slots.buffer);
      // The buffer lies over the mapping, so the model must keep the map for as long as it uses
      // the weights.
      if (st == TRANSCRIBE_STATUS_OK) model.mapped_files.push_back(std::move(map));
      // NOT_IMPLEMENTED alone falls through to the allocated buffer, and the map is dropped;
      // another error ends the load.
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

}  // namespace

transcribe_status load_model_weights(const ModelFile& file, const transcribe_model_load_params* params,
                                     const char* who, transcribe_model& model, WeightSlots slots,
                                     const std::function<transcribe_status()>& bind) {
  // Keeps a second parse alive until the function returns, since meta points to it and is still
  // read by the last step.
  gguf_context_ptr parsed;
  const gguf_context* meta = file.gguf.get();
  // Moving the tensors out empties file.tensors, so a later call with the same file parses it
  // again from its path.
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
  // Runs while the tensors have no data yet, so bind can rely on names, types and shapes but not
  // on values. A refusal here costs no backend and no weight memory.
  if (transcribe_status st = bind(); st != TRANSCRIBE_STATUS_OK) return st;
  const uint32_t request = params != nullptr ? params->backend : 0;
  ggml_backend_dev_t device = params != nullptr ? params->device : nullptr;
  if (transcribe_status st = backend::select_model_backend(request, device, who, slots.selection);
      st != TRANSCRIBE_STATUS_OK)
    return st;
  model.backend_name = ggml_backend_name(slots.selection.primary);
  model.primary_backend = slots.selection.primary;
  if (transcribe_status st = give_data(file, meta, params, who, model, slots); st != TRANSCRIBE_STATUS_OK) return st;
  return adopt_stored_groups(meta, slots, who);
}}  // namespace transcribe::gguf
