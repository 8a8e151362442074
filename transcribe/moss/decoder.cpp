// The prefill graph of a MOSS prompt, whole or in chunks: the shared one.
#include "moss/model.hpp"

namespace transcribe::moss {

ChunkGraph build_decoder_chunk_graph(ggml_context* ctx, const MossModel& m, const causal_lm::KvCache& cache,
                                     int32_t T_chunk, int32_t max_n_kv, bool use_flash, bool last, bool keep) {
  return audio_lm::build_prefill_chunk_graph(ctx, m.weights.lm, m.lm_hp, cache, T_chunk, max_n_kv, use_flash, last,
                                              keep, "moss");
}

}  // namespace transcribe::moss
