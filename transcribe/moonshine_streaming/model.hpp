// Streaming Moonshine: a frame embedder and sliding-window encoder over raw
// audio, an adapter with learned positions, and a cached decoder. The model,
// its session (with the live stream's state) and the key/value cache.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "blocks/encdec.hpp"
#include "blocks/decoder_kv_cache.hpp"
#include "blocks/encdec_batch.hpp"
#include "blocks/encdec_decoder.hpp"
#include "blocks/encdec_model.hpp"
#include "blocks/encdec_records.hpp"
#include "core/backend.hpp"
#include "core/model.hpp"
#include "core/session.hpp"
#include "core/thread_pool.hpp"
#include "ggml-backend.h"
#include "ggml.h"
#include "tokenizer/tokenizer.hpp"
#include "transcribe.h"

namespace transcribe::moonshine_streaming {

using encdec::DecoderLayer;
using encdec::GraphCtx;

using encdec::EncoderLayer;

// The frame embedder, the sliding windows and the adapter; the heads have a width of their own.
struct HParams : encdec::EncDecHParams {
  HParams() {
    tie_word_embeddings = false;
    partial_rotary_factor = 0.8f;
  }
  int32_t enc_head_dim = 0;
  float frame_ms = 0.0f;
  int32_t frame_len = 0;
  std::vector<int32_t> sliding_windows;  // left, right per encoder layer
  int32_t dec_head_dim = 0;
  float cmvn_eps = 1e-6f;
  int32_t encoder_hidden_size = 0;
  bool adapter_has_proj = false;
  bool streaming = true;
};

struct Weights {
  ggml_tensor *log_k = nullptr, *linear = nullptr, *conv1_w = nullptr, *conv1_b = nullptr, *conv2_w = nullptr,
              *conv2_b = nullptr, *enc_final_norm = nullptr;
  std::vector<EncoderLayer> enc_layers;
  ggml_tensor *pos_emb = nullptr, *adapter_proj = nullptr, *token_embd = nullptr, *dec_final_norm = nullptr,
              *lm_head = nullptr;
  std::vector<DecoderLayer> dec_layers;
};

struct KvCache : encdec::DecoderKvCache {
  KvCache() { who = "moonshine_streaming"; }
};

class MoonshineStreamingModel : public encdec::EncDecModel {
 public:
  const Tokenizer* tokenizer() const override { return &tokenizer_; }

  Tokenizer tokenizer_;
  HParams hparams;
  Weights weights;
};

struct MoonshineStreamingSession : encdec::EncDecSession {
  KvCache kv_cache;

  // The live stream.
  std::vector<float> pcm_buffer;
  int64_t pcm_start = 0;  // absolute index of pcm_buffer[0]
  std::vector<std::vector<float>> cross_k_host, cross_v_host;  // per decoder layer, D_dec per finished frame
  int32_t frames_done = 0;
  int32_t frames_decoded = 0;
  std::deque<std::vector<int32_t>> hypotheses;
  // Window sums in 64 bits: the windows come from the file.
  int64_t left_context_frames = 0;
  int64_t right_context_frames = 0;
  int64_t preroll_frames = 4;
  int64_t samples_per_frame = 0;
  int64_t decode_interval_frames = 1;
};

transcribe_status load(const ModelFile& file, const transcribe_model_load_params* params, transcribe_model** out);
transcribe_status session_init(transcribe_model* model, const transcribe_session_params* params,
                               transcribe_session** out);
bool accepts_ext_kind(const transcribe_model* model, int32_t where, uint32_t kind);
void set_capability_defaults(transcribe_model& model);
transcribe_status read_hparams(const gguf_context* ctx, HParams& hp);
transcribe_status bind_weights(ggml_context* ctx, const HParams& hp, Weights& w);
int64_t max_audio_ms_for(const HParams& hp);

// Offline runs.
transcribe_status run(transcribe_session* s, const float* pcm, int32_t n_samples, const transcribe_run_params* params);
transcribe_status run_batch(transcribe_session* s, const float* const* pcm, const int32_t* n_samples, int32_t n,
                            const transcribe_run_params* params);

// Stream operations.
transcribe_status stream_prepare(transcribe_session* s, const transcribe_run_params* run,
                                 const transcribe_stream_params* stream);
transcribe_status stream_begin(transcribe_session* s, const transcribe_run_params* run,
                               const transcribe_stream_params* stream);
transcribe_status stream_feed(transcribe_session* s, const float* pcm, int32_t n_samples,
                              transcribe_stream_update* update);
transcribe_status stream_finalize(transcribe_session* s, transcribe_stream_update* update);
void stream_reset(transcribe_session* s);

// Compute steps shared by runs and streams.
std::vector<float> copy_padded(const float* pcm, int64_t n, int32_t F);
inline transcribe_status ensure_sched(MoonshineStreamingSession& s, const MoonshineStreamingModel& m) {
  return encdec::ensure_sched(s, m, "moonshine_streaming");
}
transcribe_status encode_window(MoonshineStreamingSession& s, const MoonshineStreamingModel& m, const float* samples,
                                int64_t n, bool dump, std::vector<float>& out, int32_t& T);
transcribe_status run_adapter(MoonshineStreamingSession& s, const MoonshineStreamingModel& m, const float* rows,
                              int32_t T, int64_t offset, bool dump, std::vector<float>& out);
transcribe_status ensure_kv_cache(MoonshineStreamingSession& s, const MoonshineStreamingModel& m, int32_t T);
transcribe_status decode(MoonshineStreamingSession& s, const MoonshineStreamingModel& m, int32_t T, bool dump);

// Agreement of the stream's last hypotheses.
std::vector<int32_t> hypothesis_token_ids(const transcribe_session& s);
size_t agreed_prefix_length(MoonshineStreamingSession& s, const std::vector<int32_t>& h);

using encdec::abort_requested;
using encdec::kv_element_type;

}  // namespace transcribe::moonshine_streaming
