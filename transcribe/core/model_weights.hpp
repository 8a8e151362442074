#pragma once
// The weight-loading steps every ggml family takes in the same order.

#include <functional>

#include "core/backend.hpp"
#include "core/ggml_owner.hpp"
#include "core/model.hpp"
#include "ggml.h"

namespace transcribe::gguf {

// Where a family keeps its weights.
struct WeightSlots {
  ContextPtr& ctx;
  backend::BackendSelection& selection;
  BufferPtr& buffer;
};

// Opens the file's tensors without data into slots.ctx, lets `bind` take the
// family's weights from them, selects the backend the load asks for (the
// model's backend name and primary backend follow it) and gives the tensors
// their data: on a CPU primary, a buffer over a mapping of the file that the
// model keeps; elsewhere, where the file cannot be mapped, or when the load
// asks for no mapping (no_mmap), one weights buffer on the primary that the
// data is read into. Log lines start with `who`.
transcribe_status load_model_weights(const ModelFile& file, const transcribe_model_load_params* params,
                                     const char* who, transcribe_model& model, WeightSlots slots,
                                     const std::function<transcribe_status()>& bind);

}  // namespace transcribe::gguf
