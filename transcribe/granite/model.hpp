// Granite Speech: stacked log-mel frames through a block-local conformer, a
// windowed Q-former projecting into a causal language model, and that model
// answering a chat prompt with the transcript, word end times, speaker turns
// or a translation.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "blocks/audio_lm/records.hpp"
#include "blocks/causal_lm.hpp"
#include "blocks/encdec.hpp"
#include "blocks/granite_block.hpp"
#include "blocks/graph_family.hpp"
#include "blocks/shaw_attention.hpp"
#include "core/backend.hpp"
#include "core/ggml_owner.hpp"
#include "core/model.hpp"
#include "core/session.hpp"
#include "frontend/mel.hpp"
#include "tokenizer/tokenizer.hpp"

namespace transcribe::granite {

// Mostly filled and checked by read_hparams. The bos, eos and pad ids and tokenizer_vocab come
// from the tokenizer instead, and load_into sets them later.
struct GraniteHParams {
  std::string variant;
  int32_t enc_n_layers = 0, enc_hidden = 0, enc_n_heads = 0, enc_head_dim = 0, enc_input_dim = 0, enc_output_dim = 0,
          enc_feedforward_mult = 0, enc_conv_kernel_size = 0, enc_conv_expansion = 0, enc_max_pos_emb = 0,
          enc_context_size = 0;
  // Block numbers counted from 1, each below enc_n_layers and without repeats; may be empty. Every
  // entry widens the encoder output by enc_hidden.
  std::vector<int32_t> enc_cat_hidden_layers;
  // prj_encoder_hidden_size must equal enc_hidden * (1 + captured blocks), since it is the row
  // width of the projector's input.
  int32_t prj_n_layers = 0, prj_hidden = 0, prj_intermediate = 0, prj_n_heads = 0, prj_encoder_hidden_size = 0,
          prj_cross_attn_frequency = 0;
  std::string prj_hidden_act;
  float prj_layer_norm_eps = 0.0f;
  int32_t prj_max_pos_emb = 0;
  std::string prj_position_embedding_type;
  int32_t dec_n_layers = 0, dec_hidden_size = 0, dec_intermediate_size = 0, dec_n_heads = 0, dec_n_kv_heads = 0,
          dec_head_dim = 0;
  std::string dec_hidden_act;
  float dec_rms_norm_eps = 0.0f, dec_rope_theta = 0.0f;
  int32_t dec_max_position_embeddings = 0;
  bool dec_tie_word_embeddings = false;
  int32_t dec_vocab_size = 0;
  // dec_logits_scaling is a divisor, unlike the other three; the shared decoder record receives
  // its reciprocal.
  float dec_embedding_multiplier = 0.0f, dec_logits_scaling = 0.0f, dec_attention_multiplier = 0.0f,
        dec_residual_multiplier = 0.0f;
  // window_size counts encoder frames, and window_size / downsample_rate must be exactly 3, one
  // row per learned query.
  int32_t audio_token_id = 0, downsample_rate = 0, window_size = 0;
  // Token ids start at -1 because 0 can be a real id; a negative value means the token is absent.
  int32_t bos_id = -1, eos_id = -1, pad_id = -1, tokenizer_vocab = 0;
  MelKeys frontend{.mel_norm = "htk"};
};

using GraniteEncoderBlock = granite_conformer::EncoderBlock;

// Weights for one projector layer, applied as self-attention among the queries, cross-attention to
// the encoder frames, then the feed-forward pair. Each stage adds its residual and then applies
// its own norm. A norm bias may be null, in which case the shift is skipped.
struct GraniteQFormerBlock {
  ggml_tensor *sa_q_w = nullptr, *sa_q_b = nullptr, *sa_k_w = nullptr, *sa_k_b = nullptr, *sa_v_w = nullptr,
              *sa_v_b = nullptr, *sa_out_w = nullptr, *sa_out_b = nullptr, *norm_sa_w = nullptr, *norm_sa_b = nullptr;
  // The query projection reads rows of prj_hidden, while key and value read encoder rows of
  // prj_encoder_hidden_size, so their input widths differ.
  ggml_tensor *ca_q_w = nullptr, *ca_q_b = nullptr, *ca_k_w = nullptr, *ca_k_b = nullptr, *ca_v_w = nullptr,
              *ca_v_b = nullptr, *ca_out_w = nullptr, *ca_out_b = nullptr, *norm_ca_w = nullptr, *norm_ca_b = nullptr;
  ggml_tensor *ffn_up_w = nullptr, *ffn_up_b = nullptr, *ffn_down_w = nullptr, *ffn_down_b = nullptr,
              *norm_ffn_w = nullptr, *norm_ffn_b = nullptr;
};

// Holds plain pointers and frees nothing itself, so the storage behind the tensors has to outlive
// any graph built from them.
struct GraniteWeights {
  // The ctc_* tensors are used once, between the two halves of the encoder, to feed the softmax
  // output back into the hidden state.
  ggml_tensor *input_linear_w = nullptr, *input_linear_b = nullptr, *ctc_proj_w = nullptr, *ctc_proj_b = nullptr,
              *ctc_bypass_w = nullptr, *ctc_bypass_b = nullptr;
  std::vector<GraniteEncoderBlock> enc_blocks;
  // query holds three learned rows of prj_hidden. It is normalized with query_norm_* once and then
  // repeated for each window.
  ggml_tensor *query = nullptr, *proj_linear_w = nullptr, *proj_linear_b = nullptr, *query_norm_w = nullptr,
              *query_norm_b = nullptr;
  std::vector<GraniteQFormerBlock> qformer;
  // The decoder in the shape the shared decoder graphs read (output: null when tied).
  audio_lm::Weights lm;
};

// audio_id, end_of_text_id, pad_id, start_of_role_id, end_of_role_id.
enum Piece { kAudio, kEndOfText, kPad, kStartOfRole, kEndOfRole };

class GraniteModel : public GraphModel {
 public:
  // std::array leaves its integers uninitialized here, and 0 could pass for a valid token, so
  // every slot begins as missing.
  GraniteModel() { piece_ids.fill(-1); }
  const Tokenizer* tokenizer() const override { return &tokenizer_; }

  Tokenizer tokenizer_;
  GraniteHParams hparams;
  audio_lm::HParams lm_hp;  // the decoder's fields, as the shared graphs read them
  GraniteWeights weights;
  // Members are destroyed in reverse order, so bn_buffer is released before this context.
  ContextPtr bn_ctx;
  BufferPtr bn_buffer;
  causal_lm::PackedGateUp packed_gate_up;
  // Empty until build_frontend succeeds during loading.
  std::optional<MelFrontend> mel_frontend;
  std::string chat_template;
  // Indexed by Piece. After a successful load the first three are valid ids, while the two role
  // markers may still be negative.
  std::array<int32_t, 5> piece_ids;
};

struct GraniteSession : GraphSession {
  std::vector<float> features, audio_embeddings;
  int32_t n_audio = 0;
  // The default is replaced in session_init, where environment overrides may switch it off.
  bool flash_dec = true;
  causal_lm::KvCache kv;
  causal_lm::KvCache kv_batched;
  int32_t kv_batched_n_seq = 0, kv_batched_n_ctx = 0;
};

// Loader and session.
void set_capability_defaults(transcribe_model& model);
// Returns 0 when the hparams give no usable length.
uint64_t compute_max_audio_ms(const GraniteHParams& hp);
transcribe_status read_hparams(const gguf_context* ctx, GraniteHParams& hp);
transcribe_status bind_weights(ggml_context* ctx, const GraniteHParams& hp, GraniteWeights& w);
transcribe_status load(const ModelFile& file, const transcribe_model_load_params* params, transcribe_model** out);
transcribe_status session_init(transcribe_model* model, const transcribe_session_params* params,
                               transcribe_session** out);
transcribe_status validate_run_ext(transcribe_session* s, const transcribe_run_params* params);
bool diarize_requested(const transcribe_model* model, const transcribe_run_params* params);
transcribe_status run(transcribe_session* s, const float* pcm, int32_t n_samples, const transcribe_run_params* params);
transcribe_status run_batch(transcribe_session* s, const float* const* pcm, const int32_t* n_samples, int32_t n,
                            const transcribe_run_params* params);

// Encoder.
using granite_conformer::attention_distances;
using granite_conformer::last_block_mask;
// Handles into the ggml context passed to the builder, which must outlive them. Check graph before
// use: null means the build failed.
struct GraniteEncoderGraph {
  // Inputs whose data the caller supplies after the build. zero_pad is null when the frames fill
  // the blocks exactly.
  ggml_tensor *mel_in = nullptr, *attention_dists = nullptr, *block_mask = nullptr, *zero_pad = nullptr;
  ggml_tensor* output = nullptr;
  ggml_cgraph* graph = nullptr;
  // Intermediate results kept for inspection. In short encoders several may point to the same
  // tensor: with one block, the last three do.
  ggml_tensor *input_linear_out = nullptr, *block0_out = nullptr, *block_mid_out = nullptr, *block_last_out = nullptr;
  // last_block_len runs from 1 to enc_context_size and is never 0 for a non-empty input.
  uint32_t n_blocks = 0, last_block_len = 0;
};
GraniteEncoderGraph build_encoder_graph(ggml_context* ctx, const GraniteWeights& w, const GraniteHParams& hp,
                                        int32_t T);

// Projector.
struct GraniteProjectorGraph {
  // enc_pad is null when the frame count is a multiple of window_size, so test it before filling.
  ggml_tensor *enc_in = nullptr, *enc_pad = nullptr, *output = nullptr, *qformer_out = nullptr;
  ggml_cgraph* graph = nullptr;
  // n_audio_tokens is the number of rows in output, three per window, and includes the rows of a
  // padded last window.
  uint32_t n_windows = 0, n_audio_tokens = 0, n_pad_frames = 0;
};
GraniteProjectorGraph build_projector_graph(ggml_context* ctx, const GraniteWeights& w, const GraniteHParams& hp,
                                            int32_t T);
using granite_conformer::qformer_attention;

// Prompt and results.
transcribe_status build_prompt(const GraniteModel& m, const transcribe_run_params* params, std::vector<int32_t>& prefix,
                               std::vector<int32_t>& suffix);
std::string parse_word_timestamps(const std::string& text, int64_t audio_ms, std::vector<WordRecord>& words,
                                  std::vector<SegmentRecord>& segments);
bool parse_speaker_turns(const std::string& text, std::vector<SegmentRecord>& segments,
                         std::vector<SpeakerSegmentRecord>& speakers, std::string& full_text);
void fill_utterance_result(const GraniteModel& m, const transcribe_run_params* params, const std::string& text,
                           int64_t audio_ms, UtteranceResult& r);

}  // namespace transcribe::granite
