/*
 * Passes the tensors kept by a first decoder run to the dump helper, each under a tensor name and
 * a stage name.
 */
#include "blocks/encdec_dumps.hpp"

#include <cstdio>

#include "blocks/dump.hpp"

namespace transcribe::encdec {

void dump_layers(const std::vector<ggml_tensor*>& layers, const char* name_pattern, const char* stage_pattern,
                 LayerPick pick) {
  const auto n = static_cast<int32_t>(layers.size());
  for (int32_t i = 0; i < n; ++i) {
    if (pick != nullptr && !pick(i, n)) continue;
    char name[64], stage[64];
    // Each pattern needs exactly one %zu, since the index is passed as size_t: layer 3 gives
    // dec.block.3.out. Names over 63 characters are cut.
    std::snprintf(name, sizeof(name), name_pattern, static_cast<size_t>(i));
    std::snprintf(stage, sizeof(stage), stage_pattern, static_cast<size_t>(i));
    debug::dump_tensor(name, layers[static_cast<size_t>(i)], stage);
  }
}

// Call it after computing a graph built with n_past 0. In argmax mode the last two calls dump the
// same tensor.
void dump_decoder_step(const DecoderGraph& g, LayerPick pick) {
  debug::dump_tensor("dec.token_emb", g.token_emb, "decoder.embedding");
  debug::dump_tensor("dec.embed_sum", g.embed_sum, "decoder.embed_sum");
  dump_layers(g.layers, "dec.block.%zu.out", "decoder.block%zu.out", pick);
  debug::dump_tensor("dec.out_before_head", g.before_head, "decoder.output_before_head");
  debug::dump_tensor("dec.logits_raw", g.logits_raw, "decoder.logits_raw");
  debug::dump_tensor("dec.logits", g.logits, "decoder.logits");
}

}  // namespace transcribe::encdec
