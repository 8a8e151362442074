#pragma once
// The weight-loading steps every ggml family takes in the same order.

#include <functional>

#include "core/backend.hpp"
#include "core/ggml_owner.hpp"
#include "core/model.hpp"
#include "ggml.h"

namespace transcribe::gguf {

// Where a family keeps its weights. A file may store some Q8_0 weights in
// groups of eight rows ("stt.q8_grouped_rows" names them): `adopt_grouped`
// takes each such tensor as grouped where the family reads it so, and says
// whether it did; without one, a file that names any fails to load.
struct WeightSlots {
  ContextPtr& ctx;
  backend::BackendSelection& selection;
  BufferPtr& buffer;
  std::function<bool(ggml_tensor*)> adopt_grouped = {};
};

// Opens the file's tensors without data into slots.ctx, lets `bind` take the
// family's weights from them, selects the backend the load asks for (the
// model's backend name and primary backend follow it) and gives the tensors
// their data: on a CPU primary, a buffer over a mapping of the file that the
// model keeps; elsewhere, where the file cannot be mapped, or when the load
// asks for no mapping (no_mmap), one weights buffer on the primary that the
// data is read into; then the grouped weights are adopted. Log lines start
// with `who`.
transcribe_status load_model_weights(const ModelFile& file, const transcribe_model_load_params* params,
                                     const char* who, transcribe_model& model, WeightSlots slots,
                                     const std::function<transcribe_status()>& bind);

}  // namespace transcribe::gguf
