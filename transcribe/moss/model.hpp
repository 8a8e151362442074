// MOSS: a Whisper-style audio encoder, an adaptor merging groups of frames
// into the width of a causal language model, and that model writing a
// transcript with speaker tags and time markers in one pass.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "blocks/audio_lm/decoder.hpp"
#include "blocks/audio_lm/records.hpp"
#include "blocks/causal_lm.hpp"
#include "blocks/encdec.hpp"
#include "blocks/graph_family.hpp"
#include "blocks/whisper_encoder/types.hpp"
#include "core/backend.hpp"
#include "core/model.hpp"
#include "core/session.hpp"
#include "frontend/mel.hpp"
#include "moss/hparams.hpp"
#include "tokenizer/tokenizer.hpp"

namespace transcribe::moss {

struct AdaptorWeights {
  ggml_tensor *fc1_w = nullptr, *fc1_b = nullptr, *fc2_w = nullptr, *fc2_b = nullptr, *norm_w = nullptr,
              *norm_b = nullptr;
};

struct MossWeights {
  whisper_encoder::WhisperWeights enc;  // the encoder's tables, read by the Whisper encoder graph
  AdaptorWeights adaptor;
  audio_lm::Weights lm;  // the decoder, read by the shared decoder graphs
};

class MossModel : public GraphModel {
 public:
  const Tokenizer* tokenizer() const override { return &tokenizer_; }

  Tokenizer tokenizer_;
  MossHParams hparams;
  whisper_encoder::WhisperHParams enc_hp;  // the encoder's fields
  audio_lm::HParams lm_hp;  // the decoder's fields
  MossWeights weights;
  causal_lm::PackedGateUp packed_gate_up;
  std::optional<MelFrontend> frontend;
  std::string chat_template;
};

struct MossSession : GraphSession {
  causal_lm::KvCache kv;
  causal_lm::KvCache kv_batched;
  int32_t kv_batched_n_seq = 0, kv_batched_n_ctx = 0;
  std::vector<float> mel;
  std::vector<float> audio;  // T_enc rows of decoder width
  bool flash_enc = true;
  bool flash_dec = true;
};

void set_capability_defaults(transcribe_model& model);
transcribe_status read_hparams(const gguf_context* ctx, MossHParams& hp);
transcribe_status bind_weights(ggml_context* ctx, const MossHParams& hp, MossWeights& w);
transcribe_status load(const ModelFile& file, const transcribe_model_load_params* params, transcribe_model** out);
transcribe_status session_init(transcribe_model* model, const transcribe_session_params* params,
                               transcribe_session** out);
transcribe_status ensure_scheduler(MossSession& s, const MossModel& m);
transcribe_status run(transcribe_session* s, const float* pcm, int32_t n_samples, const transcribe_run_params* params);
transcribe_status run_batch(transcribe_session* s, const float* const* pcm, const int32_t* n_samples, int32_t n,
                            const transcribe_run_params* params);

// PCM to T_enc audio rows of decoder width.
transcribe_status encode(MossSession& s, const MossModel& m, const float* pcm, int32_t n_samples,
                         std::vector<float>& audio, int32_t& T_enc, int64_t* mel_us, int64_t* encode_us,
                         bool dump = false);

struct AdaptorGraph {
  ggml_tensor *input = nullptr, *output = nullptr, *merged = nullptr;
  ggml_cgraph* graph = nullptr;
  int32_t T_out = 0;
};
// T_trim encoder rows, merged by the merge size, to decoder width.
AdaptorGraph build_adaptor_graph(ggml_context* ctx, const MossWeights& w, const MossHParams& hp, int32_t T_trim);

using ChunkGraph = audio_lm::ChunkGraph;
// The shared chunk graph over MOSS's decoder.
ChunkGraph build_decoder_chunk_graph(ggml_context* ctx, const MossModel& m, const causal_lm::KvCache& cache,
                                     int32_t T_chunk, int32_t max_n_kv, bool use_flash, bool last, bool keep = false);

}  // namespace transcribe::moss
