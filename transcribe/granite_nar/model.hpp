// Granite Speech NAR: a block-local conformer with a character CTC head at
// half depth and a BPE CTC head at its end, a windowed query projector, and
// one non-autoregressive pass of a Granite language model that corrects the
// pooled BPE hypothesis.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "blocks/causal_lm.hpp"
#include "blocks/encdec.hpp"
#include "blocks/granite_block.hpp"
#include "blocks/graph_family.hpp"
#include "core/backend.hpp"
#include "core/ggml_owner.hpp"
#include "core/model.hpp"
#include "core/session.hpp"
#include "frontend/mel.hpp"
#include "frontend/mel_keys.hpp"
#include "tokenizer/tokenizer.hpp"

namespace transcribe::granite_nar {

// The front end in MelKeys; its band norm defaults to "htk".
struct GraniteNarHParams : MelKeys {
  // Assigned in the constructor because mel_norm belongs to the MelKeys base. read_hparams gives
  // the key reader the same default, so the two must stay equal.
  GraniteNarHParams() { mel_norm = "htk"; }

  // 0 means not read yet. Both the tensor shapes in bind_weights and the graph sizes are computed
  // from these values.
  int32_t enc_n_layers = 0, enc_hidden = 0, enc_n_heads = 0, enc_head_dim = 0, enc_input_dim = 0,
          enc_output_dim = 0, enc_bpe_output_dim = 0, enc_bpe_pool_window = 0, enc_bpe_blank_id = 0,
          enc_self_cond_layer = 0, enc_feedforward_mult = 0, enc_conv_kernel_size = 0, enc_conv_expansion = 0,
          enc_max_pos_emb = 0, enc_context_size = 0;
  // Blocks to capture, in the order they are concatenated. The default {-1} is the last block.
  std::vector<int32_t> enc_layer_indices{-1};
  int32_t prj_n_layers = 0, prj_hidden = 0, prj_mlp_ratio = 0, prj_n_heads = 0, prj_encoder_dim = 0,
          prj_num_encoder_layers = 0, prj_block_size = 0, prj_downsample_rate = 0, prj_llm_dim = 0;
  float prj_layernorm_eps = 0;
  bool prj_attn_bias = true, prj_mlp_bias = true, scale_projected_embeddings = true;
  int32_t dec_n_layers = 0, dec_hidden = 0, dec_intermediate = 0, dec_n_heads = 0, dec_n_kv_heads = 0,
          dec_head_dim = 0;
  std::string dec_hidden_act;
  float dec_rms_norm_eps = 0, dec_rope_theta = 0;
  // Bounds the decoder's sequence; both the longest audio and the context limit are derived from
  // it.
  int32_t dec_max_position_embeddings = 0;
  bool dec_tie_word_embeddings = true;
  int32_t dec_vocab_size = 0;
  float dec_embedding_multiplier = 0, dec_logits_scaling = 0, dec_attention_multiplier = 0,
        dec_residual_multiplier = 0;
  // -1 means not set; load_into refuses a model whose tokenizer leaves eos_id negative.
  int32_t bos_id = -1, eos_id = -1, pad_id = -1;
  std::vector<std::string> ctc_chars;
};

// Tensors of one cross-attention block, null until bind_projector_block has run. The pointers are
// borrowed from the ggml context they were looked up in.
struct ProjectorBlockWeights {
  ggml_tensor *norm_attn_w = nullptr, *norm_attn_b = nullptr;
  ggml_tensor *q_w = nullptr, *q_b = nullptr, *k_w = nullptr, *k_b = nullptr, *v_w = nullptr, *v_b = nullptr,
              *o_w = nullptr, *o_b = nullptr;
  ggml_tensor *norm_ffn_w = nullptr, *norm_ffn_b = nullptr, *fc1_w = nullptr, *fc1_b = nullptr, *fc2_w = nullptr,
              *fc2_b = nullptr;
};

// Null or empty until bind_weights has run. The tensors belong to the ggml context, so these
// pointers must not be used after it is freed. ctc_bpe_w and ctc_bpe_b stay null when there is no
// BPE head.
struct GraniteNarWeights {
  ggml_tensor *input_linear_w = nullptr, *input_linear_b = nullptr, *ctc_proj_w = nullptr, *ctc_proj_b = nullptr,
              *ctc_bypass_w = nullptr, *ctc_bypass_b = nullptr, *ctc_bpe_w = nullptr, *ctc_bpe_b = nullptr;
  std::vector<granite_conformer::EncoderBlock> enc_blocks;
  // Both have prj_num_encoder_layers entries, one norm of width prj_encoder_dim for each captured
  // layer.
  std::vector<ggml_tensor*> prj_norm_w, prj_norm_b;
  ggml_tensor *layer_projector_w = nullptr, *layer_projector_b = nullptr, *out_norm_w = nullptr,
              *out_norm_b = nullptr, *out_linear_w = nullptr, *out_linear_b = nullptr, *query = nullptr,
              *window_positions = nullptr;
  std::vector<ProjectorBlockWeights> prj_blocks;
  ggml_tensor* token_embd = nullptr;
  std::vector<causal_lm::LayerWeights> dec_blocks;
  ggml_tensor* output_norm = nullptr;
};

// What the sessions on one model share: tokenizer, sizes, tensors and front end, all filled in by
// load_into.
class GraniteNarModel : public GraphModel {
 public:
  const Tokenizer* tokenizer() const override { return &tokenizer_; }

  Tokenizer tokenizer_;
  GraniteNarHParams hparams;
  GraniteNarWeights weights;
  // Handed to fuse_batch_norm for the folded batch norms. Members are destroyed in reverse order
  // of declaration, so the buffer goes before the context.
  ContextPtr bn_ctx;
  BufferPtr bn_buffer;
  // Empty until build_frontend has put its configuration together and constructs the front end in
  // place.
  std::optional<MelFrontend> mel;
};

// Buffers and flags are held per session and not on the model, so sessions on one model do not
// overwrite each other's data.
struct GraniteNarSession : GraphSession {
  std::vector<float> features, captured, ctc_logits, bpe_logits, audio_embeddings;
  int32_t n_frames = 0, n_audio = 0;
  bool flash_enc = false, flash_dec = false;
};

transcribe_status read_hparams(const gguf_context* ctx, GraniteNarHParams& hp);
// Returns 0 when the hyperparameters give no limit, for example with 256 positions or fewer.
uint64_t compute_max_audio_ms(const GraniteNarHParams& hp);
transcribe_status bind_weights(ggml_context* ctx, const GraniteNarHParams& hp, GraniteNarWeights& w);
// This, session_init and run are placed in the ArchOps table, so their signatures must match its
// members.
transcribe_status load(const ModelFile& file, const transcribe_model_load_params* params, transcribe_model** out);
transcribe_status session_init(transcribe_model* model, const transcribe_session_params* params,
                               transcribe_session** out);

// Encoder.
struct EncoderGraph {
  // Inputs to be filled before computing: mel_in takes enc_input_dim x T values and
  // last_block_mask C x C x n_blocks. zero_pad is null when T is a multiple of C, so test it
  // before writing.
  ggml_tensor *mel_in = nullptr, *attention_dists = nullptr, *last_block_mask = nullptr, *zero_pad = nullptr;
  // Marked as outputs, so ggml does not reuse their memory while the graph runs. bpe_logits is
  // null without a BPE head.
  ggml_tensor *cat_out = nullptr, *ctc_logits = nullptr, *bpe_logits = nullptr, *mid_blank_probs = nullptr;
  ggml_cgraph* graph = nullptr;
  // Intermediate tensors kept for inspection. They are expanded into the graph as well, so they
  // are computed along with the outputs.
  std::vector<ggml_tensor*> dumps;
  // last_block_len counts the real frames in the last block, without padding.
  int32_t n_blocks = 0, last_block_len = 0;
};
EncoderGraph build_encoder_graph(ggml_context* ctx, const GraniteNarWeights& w, const GraniteNarHParams& hp, int32_t T);
std::vector<int32_t> build_attention_dists(int32_t C, int32_t M);
std::vector<float> build_last_block_mask(int32_t C, int32_t rem);
// importance needs at least T entries; with fewer, an error is logged and the result is empty. An
// empty result can also mean that blank won in each window.
std::vector<int32_t> bpe_ctc_pooled_decode(const std::vector<float>& importance, const float* logits, int32_t V,
                                           int32_t T, int32_t W, int32_t blank_id);

// Projector and decoder pass.
struct ProjectorGraph {
  ggml_tensor *enc_in = nullptr, *t_pad_zero = nullptr, *out = nullptr, *qformer_out = nullptr;
  ggml_cgraph* graph = nullptr;
  int32_t n_windows = 0, n_tokens = 0, n_pad = 0;
};
ProjectorGraph build_projector_graph(ggml_context* ctx, const GraniteNarWeights& w, const GraniteNarHParams& hp,
                                     int32_t T);
struct DecoderGraph {
  ggml_tensor *audio_in = nullptr, *text_ids = nullptr, *positions = nullptr, *logits = nullptr, *flat = nullptr;
  ggml_cgraph* graph = nullptr;
  int32_t n_audio = 0, n_text = 0, n_total = 0;
};
DecoderGraph build_decoder_graph(ggml_context* ctx, const GraniteNarWeights& w, const GraniteNarHParams& hp,
                                 int32_t n_audio, int32_t n_text);

// Run.
std::vector<int32_t> interleave_text_slots(const std::vector<int32_t>& hypothesis, int32_t eos);
std::vector<int32_t> ctc_greedy_collapse(const float* logits, int32_t V, int32_t rows, int32_t blank);
transcribe_status run(transcribe_session* s, const float* pcm, int32_t n_samples, const transcribe_run_params* params);

}  // namespace transcribe::granite_nar
