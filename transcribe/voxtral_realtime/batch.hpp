// Batches: every utterance padded like a finished stream, one encoder graph,
// one prefill and one step graph for all of them.
#pragma once

#include "voxtral_realtime/model.hpp"

namespace transcribe::voxtral_realtime {

// Each builder records one graph in ctx and returns the input tensors to fill, the output tensors
// to read and the sizes it was built for. When building fails, graph stays null, so callers test
// it before allocating. The tensors belong to ctx and must not be touched once it is renewed.
struct BatchedEncoderGraph {
  ggml_tensor *mel_in = nullptr, *positions = nullptr, *mask = nullptr, *proj_out = nullptr;
  ggml_cgraph* graph = nullptr;
  int32_t T_enc = 0, N_tok = 0, B = 0;
};
// T is the prompt length shared by all B sequences. rows names the cache rows of each sequence,
// and last_idx the position whose logits are wanted.
struct BatchedPrefillGraph {
  ggml_tensor *input_ids = nullptr, *audio_in = nullptr, *positions = nullptr, *mask = nullptr, *rows = nullptr,
              *last_idx = nullptr, *argmax = nullptr, *logits = nullptr;
  ggml_cgraph* graph = nullptr;
  int32_t T = 0, B = 0;
};
// Built once and computed once per token, so the mask has the fixed width max_n_kv and only its
// contents change from step to step.
struct BatchedStepGraph {
  ggml_tensor *input_ids = nullptr, *audio_in = nullptr, *positions = nullptr, *rows = nullptr, *mask = nullptr,
              *argmax = nullptr, *logits = nullptr;
  ggml_cgraph* graph = nullptr;
  int32_t max_n_kv = 0, B = 0;
};

BatchedEncoderGraph build_batched_encoder_graph(ggml_context* ctx, const Weights& w, const HParams& hp, int32_t F,
                                                int32_t B, bool flash);
BatchedPrefillGraph build_batched_prefill_graph(ggml_context* ctx, const Weights& w, const HParams& hp,
                                                const causal_lm::KvCache& cache, ggml_tensor* ada, int32_t T,
                                                int32_t B, bool flash);
BatchedStepGraph build_batched_step_graph(ggml_context* ctx, const Weights& w, const HParams& hp,
                                          const causal_lm::KvCache& cache, ggml_tensor* ada, int32_t max_n_kv,
                                          int32_t B, bool flash);

}  // namespace transcribe::voxtral_realtime
