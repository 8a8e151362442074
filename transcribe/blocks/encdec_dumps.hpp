// The dumps of the Moonshine families' stages: the outputs of chosen layers
// and the stages of the first decoder step.
#pragma once

#include <cstdint>
#include <vector>

#include "blocks/encdec_decoder_graphs.hpp"
#include "ggml.h"

namespace transcribe::encdec {

// Which of n layers a dump writes; a null pick writes every one.
using LayerPick = bool (*)(int32_t i, int32_t n);

// Layer i's output under the names name_pattern and stage_pattern filled with i.
void dump_layers(const std::vector<ggml_tensor*>& layers, const char* name_pattern, const char* stage_pattern,
                 LayerPick pick);

// The embedding, the picked layers, the final norm and both logits of the first step.
void dump_decoder_step(const DecoderGraph& g, LayerPick pick);

}  // namespace transcribe::encdec
