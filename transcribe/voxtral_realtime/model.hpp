// Real-time Voxtral: a causal convolution stem and a sliding-window encoder
// turn log-mel frames into one audio token per 80 ms; a causal language model
// emits one text or pad token per audio token, the audio row added to the
// embedding of the token fed at the same position, and a time-conditioned
// gain on every feed-forward norm telling it how many tokens of delay it runs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "blocks/causal_lm.hpp"
#include "blocks/encdec.hpp"
#include "blocks/graph_family.hpp"
#include "core/backend.hpp"
#include "core/ggml_owner.hpp"
#include "core/model.hpp"
#include "core/session.hpp"
#include "frontend/mel.hpp"
#include "frontend/mel_keys.hpp"
#include "tokenizer/tokenizer.hpp"

namespace transcribe::voxtral_realtime {

struct HParams : MelKeys {
  int32_t enc_n_layers = 0, enc_d_model = 0, enc_n_heads = 0, enc_n_kv_heads = 0, enc_head_dim = 0, enc_ffn_dim = 0,
          enc_num_mel_bins = 0, enc_max_positions = 0, enc_window = 0;
  float enc_rope_theta = 0.0f, enc_rms_eps = 0.0f;
  std::string enc_activation;
  int32_t proj_downsample = 0, proj_input_dim = 0;
  std::string proj_activation;
  int32_t frames_per_token = 0;
  int32_t dec_n_layers = 0, dec_hidden = 0, dec_intermediate = 0, dec_n_heads = 0, dec_n_kv_heads = 0,
          dec_head_dim = 0;
  std::string dec_activation;
  float dec_rms_eps = 0.0f, dec_rope_theta = 0.0f;
  int32_t dec_window = 0, dec_max_positions = 0;
  bool tie_word_embeddings = true;
  int32_t dec_vocab_size = 0;
  int32_t default_delay = 0;
  float time_theta = 0.0f;
  int32_t time_dim = 0, ada_hidden = 0;
  int32_t pad_id = 32;
  int32_t bos_id = -1, eos_id = -1, spare_id = -1, tokenizer_vocab = 0;
  float global_log_mel_max = 0.0f;

  int64_t samples_per_token() const { return static_cast<int64_t>(frames_per_token) * hop_length; }
};

struct TokenConfig {
  int32_t bos_id = -1, pad_id = -1, eos_id = -1, n_left_pad = 32;
};

struct EncoderLayerWeights {
  ggml_tensor *attn_norm = nullptr, *wq = nullptr, *bq = nullptr, *wk = nullptr, *wv = nullptr, *bv = nullptr,
              *wo = nullptr, *bo = nullptr, *ffn_norm = nullptr, *ffn_gate = nullptr, *ffn_up = nullptr,
              *ffn_down = nullptr, *ffn_down_b = nullptr, *unused = nullptr;
};

struct DecoderLayerWeights {
  ggml_tensor *attn_norm = nullptr, *ffn_norm = nullptr, *wq = nullptr, *wk = nullptr, *wv = nullptr, *wo = nullptr,
              *ffn_gate = nullptr, *ffn_up = nullptr, *ffn_down = nullptr, *ffn_gate_up = nullptr, *ada1 = nullptr,
              *ada2 = nullptr;
};

struct Weights {
  ggml_tensor *conv0_w = nullptr, *conv0_b = nullptr, *conv1_w = nullptr, *conv1_b = nullptr;
  ggml_tensor* enc_final_norm = nullptr;
  std::vector<EncoderLayerWeights> enc_layers;
  ggml_tensor *proj1 = nullptr, *proj2 = nullptr;
  ggml_tensor* token_embd = nullptr;
  std::vector<DecoderLayerWeights> dec_layers;
  ggml_tensor* output_norm = nullptr;
  ggml_tensor* time_inv_freq = nullptr;
};

class Model : public GraphModel {
 public:
  const Tokenizer* tokenizer() const override { return &tokenizer_; }

  Tokenizer tokenizer_;
  HParams hparams;
  Weights weights;
  causal_lm::PackedGateUp packed_gate_up;
  std::optional<MelFrontend> frontend;
  TokenConfig tokens;
};

// What a live stream keeps between feeds.
struct StreamState {
  std::vector<float> pcm;  // retained samples
  uint64_t discarded = 0;  // samples dropped from the front since begin
  uint64_t size_after_pass = 0;
  int32_t delay = -1;
  int32_t interval_ms = 1000;
  std::vector<float> mel;  // last front-end output, bin-major
  int32_t mel_consumed = 0;
  std::vector<float> conv0_cache, conv1_cache;
  int32_t enc_write = 0, enc_base = 0, enc_pos = 0;
  int32_t first_row = 0, rows_produced = 0;
  bool prefilled = false;
  int32_t dec_pos = 0, last_token = 0;
  bool eos_seen = false;
  std::vector<int32_t> generated;
  int32_t final_tokens = -1;
  std::vector<float> prefill_logits, gen8_logits;
  int64_t mel_us = 0, conv_us = 0, enc_us = 0, enc_compute_us = 0, dec_us = 0;
  bool truncation_warned = false;
};

struct Session : GraphSession {
  causal_lm::KvCache kv;          // decoder
  causal_lm::KvCache kv_enc;      // streaming encoder
  causal_lm::KvCache kv_batched;  // batched decoder
  int32_t kv_batched_n_seq = 0, kv_batched_n_ctx = 0;
  std::vector<float> mel;
  std::vector<float> audio_embeds;
  ContextPtr ada_ctx;
  BufferPtr ada_buffer;
  ggml_tensor* ada_scale = nullptr;
  int32_t ada_delay = -1;
  bool flash_enc = true;
  bool flash_dec = true;
  StreamState stream;
};

// Loading and sessions.
void set_capability_defaults(transcribe_model& model);
transcribe_status read_hparams(const gguf_context* ctx, HParams& hp);
transcribe_status bind_weights(ggml_context* ctx, const HParams& hp, Weights& w);
transcribe_status load(const ModelFile& file, const transcribe_model_load_params* params, transcribe_model** out);
transcribe_status session_init(transcribe_model* model, const transcribe_session_params* params,
                               transcribe_session** out);
transcribe_status ensure_scheduler(Session& s, const Model& m);
// A fresh graph context of `mib` MiB; 7 after the out-of-memory line.
transcribe_status fresh_graph_ctx(Session& s, size_t mib);
// Resets the scheduler (made on first use) and allocates gf on it: 4 without
// a scheduler, 7 after the line `alloc_failed`.
transcribe_status alloc_graph(Session& s, const Model& m, ggml_cgraph* gf, const char* alloc_failed);
// Computes an allocated graph with the session's threads: 4 after the line
// `failed` (none when null). `compute_us` receives the compute's wall time.
transcribe_status compute_graph(Session& s, ggml_cgraph* gf, const char* failed, int64_t* compute_us = nullptr);
// Uploads `n` values into a graph input.
template <class T>
void upload(ggml_tensor* t, const T* data, size_t n) {
  ggml_backend_tensor_set(t, data, 0, n * sizeof(T));
}

// Time conditioning: "ada.scale_all" holds every layer's feed-forward norm
// weight scaled for `delay` tokens.
transcribe_status compute_ada_scales(Session& s, const Model& m, int32_t delay);
// The time embedding of `delay`: cosines then sines of inv_freq × delay.
std::vector<float> time_embedding(const std::vector<float>& inv_freq, int32_t delay, int32_t width);

// Audio side over a whole clip.
struct EncoderGraph {
  ggml_tensor *mel_in = nullptr, *positions = nullptr, *mask = nullptr, *out = nullptr;
  ggml_tensor *stem_out = nullptr, *enc_out = nullptr, *proj_out = nullptr;
  std::vector<ggml_tensor*> blocks;
  ggml_cgraph* graph = nullptr;
  int32_t T_conv = 0, n_audio = 0;
};
struct EmbedderGraph {
  ggml_tensor *mel_in = nullptr, *out = nullptr;
  ggml_cgraph* graph = nullptr;
  int32_t T_conv = 0;
};
void build_encoder_graph(EncoderGraph& g, ggml_context* ctx, const Weights& w, const HParams& hp, int32_t n_frames,
                         bool flash);
void build_embedder_graph(EmbedderGraph& g, ggml_context* ctx, const Weights& w, const HParams& hp, int32_t n_frames);
// Frames after the stem for n mel frames.
inline int32_t stem_frames(int32_t n) { return (n - 2) / 2 + 1; }

// Decoder.
struct DecoderGraph {
  ggml_tensor *input_ids = nullptr, *audio_in = nullptr, *positions = nullptr, *mask = nullptr, *logits = nullptr;
  ggml_tensor *token_emb = nullptr, *audio_injected = nullptr, *block0 = nullptr, *block_mid = nullptr,
              *block_last = nullptr, *before_head = nullptr, *logits_all = nullptr;
  ggml_cgraph* graph = nullptr;
  int32_t T = 0;
};
struct StepGraph {
  ggml_tensor *input_ids = nullptr, *audio_in = nullptr, *positions = nullptr, *rows = nullptr, *mask = nullptr,
              *argmax = nullptr, *logits = nullptr;
  ggml_cgraph* graph = nullptr;
  int32_t T_verify = 1, max_n_kv = 0;
};
void build_decoder_graph(DecoderGraph& g, ggml_context* ctx, const Weights& w, const HParams& hp,
                         const causal_lm::KvCache& cache, ggml_tensor* ada, int32_t T, bool flash, bool all_logits);
void build_step_graph(StepGraph& g, ggml_context* ctx, const Weights& w, const HParams& hp,
                      const causal_lm::KvCache& cache, ggml_tensor* ada, int32_t max_n_kv, bool flash);
void build_verify_graph(StepGraph& g, ggml_context* ctx, const Weights& w, const HParams& hp,
                        const causal_lm::KvCache& cache, ggml_tensor* ada, int32_t T_verify, int32_t max_n_kv,
                        bool flash);
// The shared layer's view of decoder layer l (its norm from `ada` when given).
causal_lm::LayerWeights dec_layer(ggml_context* ctx, const Weights& w, const HParams& hp, ggml_tensor* ada, int32_t l);
causal_lm::Hparams dec_hparams(const HParams& hp);

// Runs.
transcribe_status run(transcribe_session* s, const float* pcm, int32_t n_samples, const transcribe_run_params* params);
transcribe_status run_offline(Session& s, const Model& m, const float* pcm, int32_t n_samples, int32_t delay, bool dump,
                              int32_t K, std::string& text);
transcribe_status run_batch(transcribe_session* s, const float* const* pcm, const int32_t* n_samples, int32_t n,
                            const transcribe_run_params* params);
// Speculative guesses per verify from `family_option`: 0 … 8, 1 by default.
int32_t speculative_count(const transcribe_run_params* params);
// The clip padded as the model streams it: n_left_pad tokens of zeros before,
// the audio rounded up to whole tokens, then delay + 11 tokens of zeros.
std::vector<float> padded_signal(const Model& m, const float* pcm, int64_t n, int32_t delay);
// Non-control tokens decoded, white space cut from both ends.
std::string tokens_to_text(const Model& m, const std::vector<int32_t>& tokens);
// Greedy argmax, the first on ties.
int32_t argmax(const float* v, int32_t n);

// Fills the F16 masks the graphs read.
void fill_causal_mask(std::vector<ggml_fp16_t>& out, int32_t T);
void fill_window_mask(std::vector<ggml_fp16_t>& out, int32_t T, int32_t window);
// Uploads positions 0..T-1 and the window mask of a graph over T rows.
void upload_window_inputs(ggml_tensor* positions, ggml_tensor* mask, int32_t T, int32_t window);

}  // namespace transcribe::voxtral_realtime
