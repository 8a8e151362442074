/*
 * Holds the shared wording of the families' run errors and warnings, and hands the weight loader
 * the model's own context, device and buffer slots to fill.
 */
#include "blocks/graph_family.hpp"

#include "core/log.hpp"
#include "core/model_weights.hpp"
#include "ggml.h"

namespace transcribe {

transcribe_status out_of_memory(const char* who, const char* what) {
  return log_error(TRANSCRIBE_STATUS_OUT_OF_MEMORY,
                   "%s run: %s — out of memory. Split long audio into shorter segments (see "
                   "transcribe_capabilities.max_audio_ms).",
                   who, what);
}

void warn_run(const char* who, int32_t utterance, const char* text) {
  // Zero counts as a real utterance and is printed; a negative number leaves the utterance out of
  // the line.
  if (utterance < 0)
    log_printf(TRANSCRIBE_LOG_LEVEL_WARN, "%s run: %s", who, text);
  else
    log_printf(TRANSCRIBE_LOG_LEVEL_WARN, "%s run: utterance %d: %s", who, utterance, text);
}

transcribe_status load_weights(GraphModel& m, const ModelFile& file, const transcribe_model_load_params* params,
                               const char* who, const std::function<transcribe_status()>& bind) {
  // bind is passed on, not called here, since it may look tensors up through m.weights_ctx, which
  // the loader fills.
  return gguf::load_model_weights(file, params, who, m, {m.weights_ctx, m.backend_selection, m.weights_buffer}, bind);
}

}  // namespace transcribe
