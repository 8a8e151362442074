// Loading a Canary-Qwen file: keys, tokenizer and prompt, front end,
// encoder and decoder tensors, and the rewrites made once the data is in.
#include <memory>
#include <string>

#include "blocks/audio_lm/driver.hpp"
#include "blocks/binder.hpp"
#include "blocks/fastconformer/weights.hpp"
#include "blocks/lm_family.hpp"
#include "canary_qwen/arch.hpp"
#include "canary_qwen/model.hpp"
#include "core/gguf_read.hpp"
#include "core/load_model.hpp"
#include "core/log.hpp"
#include "core/weights.hpp"
#include "frontend/mel_file.hpp"

namespace transcribe::canary_qwen {

namespace {

constexpr const char* kWho = "canary_qwen";
constexpr auto kErr = TRANSCRIBE_LOG_LEVEL_ERROR;

// Only the front-end and encoder texts are set. A shared path that logs any of the others must
// have its text added here first.
const conformer_encdec::Wording kWording{
    .no_frontend = "canary_qwen run: model has no MelFrontend",
    .encoder_ctx = "canary_qwen run: ggml_init failed (encoder)",
    .encoder_compute = "canary_qwen run: encoder compute failed (%d)",
    .kv_alloc = nullptr,
    .cross_ctx = nullptr,
    .cross_alloc = nullptr,
    .prompt_ctx = nullptr,
    .prompt_alloc = nullptr,
    .truncated = nullptr,
    .cache_full = nullptr,
    .step_ctx = nullptr,
    .view_full = nullptr,
    .step_compute = nullptr,
    .batch_kv_alloc = nullptr,
    .batch_cross_ctx = nullptr,
    .batch_cross_alloc = nullptr,
    .encode_ctx = nullptr,
};
// Two nodes are tapped: the encoder's own result and its projection to the decoder width, which is
// the output. The record is static because each loaded model points to it.
const conformer_encdec::Family kFamily{.who = "canary_qwen",
                             .mid_block_offset = 0,
                             .dw_direct_everywhere = true,
                             .front_dw_follows = false,
                             .say = &kWording,
                             .native_node = "enc.final",
                             .native_dump = "encoder.final",
                             .out_node = "perception.proj.out",
                             .out_dump = "perception.proj.out",
                             .block_stages = {"encoder.block0", "encoder.block_mid", "encoder.block_last"},
                             .mel_stage = "frontend.mel.norm"};

// Runs inside load_weights, after load_into has filled the geometry and hyperparameters. The
// projection is required here, and its output width equals the decoder's, as read_hparams has
// checked.
transcribe_status bind(conformer_encdec::EncDecModel& base) {
  auto& m = static_cast<CanaryQwenModel&>(base);
  const CanaryQwenHParams& hp = m.hparams;
  if (m.weights_ctx == nullptr) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  if (transcribe_status st = fastconformer::bind_encoder_weights(m.weights_ctx.get(), m.encoder, m.encoder_weights, "", kWho);
      st != TRANSCRIBE_STATUS_OK)
    return st;
  using blocks::Types;
  blocks::Binder b{m.weights_ctx.get(), kWho};
  const int64_t D = hp.enc_d_model, H = hp.dec_hidden, O = hp.perception_output_dim, I = hp.dec_intermediate;
  // Key and value projections span only the key/value heads: 8 heads of 128 give 1024 where the
  // hidden size may be 2048. The product is formed in 64 bits.
  const int64_t hd = hp.dec_head_dim, kv = static_cast<int64_t>(hp.dec_head_dim) * hp.dec_n_kv_heads;
  m.proj_w = b.bind("enc.proj.weight", Types::matrix, {D, O});
  m.proj_b = b.bind("enc.proj.bias", Types::f32, {O});
  m.lm.token_embd = b.bind("dec.token_embd.weight", Types::matrix, {H, hp.dec_vocab_size});
  m.lm.output_norm = b.bind("dec.output_norm.weight", Types::f32, {H});
  // Sized once, before binding. The promotion steps later hold addresses of pointers inside these
  // layers, so the vector must not be resized while they work.
  m.lm.dec_layers.assign(static_cast<size_t>(hp.dec_n_layers), {});
  // Stops after the first layer that fails to bind, so one bad file does not log an error for each
  // remaining layer. Names start with "dec.blocks.0.".
  for (int32_t l = 0; l < hp.dec_n_layers && b.ok; ++l) {
    audio_lm::DecoderLayer& L = m.lm.dec_layers[static_cast<size_t>(l)];
    const std::string p = "dec.blocks." + std::to_string(l) + ".";
    audio_lm::bind_decoder_layer(b, p, H, H, kv, I, hd, L);
  }
  return b.ok ? TRANSCRIBE_STATUS_OK : TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
}

// Needs the hyperparameters read. The audio limit is set in either case and may be 0; the context
// limit is skipped when a factor or the divisor is not positive.
void set_limits(CanaryQwenModel& m) {
  const CanaryQwenHParams& hp = m.hparams;
  m.capabilities.max_audio_ms = static_cast<int64_t>(compute_max_audio_ms(hp));
  if (hp.dec_max_position_embeddings <= 0 || hp.enc_subsampling_factor <= 0 || hp.frontend.hop_length <= 0 ||
      hp.frontend.sample_rate <= 0)
    return;
  // The last argument is the audio time per encoder output frame: hop 160, factor 8 and 16000 Hz
  // give 160 * 8 * 1000 / 16000 = 80 ms.
  causal_lm::limit_context(
      m, hp, 32,
      static_cast<double>(hp.frontend.hop_length) * hp.enc_subsampling_factor * 1000.0 / hp.frontend.sample_rate);
}

// Tokenizes the fixed chat text once at load, giving a prefix and a suffix. The chat markers are
// put in as ids already looked up, so find_chat_ids must have run; only the plain text between
// them goes through the BPE encoder.
transcribe_status prepare_prompt(CanaryQwenModel& m) {
  const Tokenizer& tok = m.tokenizer_;
  if (!tok.can_encode()) {
    log_printf(kErr, "canary_qwen: tokenizer has no BPE encoder — cannot tokenize chat template at load time");
    return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  }
  std::vector<int32_t> ids;
  m.prompt_prefix = {m.chat_ids[0]};
  if (transcribe_status st = tok.encode("user\nTranscribe the following: ", ids); st != TRANSCRIBE_STATUS_OK) {
    log_printf(kErr, "canary_qwen: prefix BPE encode failed");
    return st;
  }
  m.prompt_prefix.insert(m.prompt_prefix.end(), ids.begin(), ids.end());
  // The suffix closes the user turn and opens the reply: end marker, newline, start marker, then
  // "assistant" with its newline.
  m.prompt_suffix = {m.chat_ids[1]};
  if (transcribe_status st = tok.encode("\n", ids); st != TRANSCRIBE_STATUS_OK) return st;
  m.prompt_suffix.insert(m.prompt_suffix.end(), ids.begin(), ids.end());
  m.prompt_suffix.push_back(m.chat_ids[0]);
  if (transcribe_status st = tok.encode("assistant\n", ids); st != TRANSCRIBE_STATUS_OK) return st;
  m.prompt_suffix.insert(m.prompt_suffix.end(), ids.begin(), ids.end());
  // Every id of the prompt is a row of the embedding.
  for (const auto* list : {&m.prompt_prefix, &m.prompt_suffix})
    for (int32_t id : *list)
      if (id < 0 || id >= m.hparams.dec_vocab_size) {
        log_printf(kErr, "canary_qwen: prompt token %d outside the decoder vocabulary (%d)", id,
                   m.hparams.dec_vocab_size);
        return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
      }
  return TRANSCRIBE_STATUS_OK;
}

transcribe_status build_frontend(CanaryQwenModel& m, const ModelFile& file) {
  const CanaryQwenHParams& hp = m.hparams;
  MelFrontendConfig cfg = mel_config(hp.frontend);
  // The file's window key is not read, so the window type is fixed here, after mel_config has
  // built the rest from the hyperparameters.
  cfg.window = "hann_symmetric";
  return load_mel_frontend(file, kWho, std::move(cfg), m.frontend);
}

// Collects the F16 pointwise and depthwise kernels of each encoder block and converts them to F32
// on any primary backend. An entry pairs the tensor with the address of the model's pointer to it,
// so that the pointer can be redirected to the new copy. Absent tensors and other types are passed
// over.
transcribe_status promote_conv_weights(CanaryQwenModel& m) {
  std::vector<PromoteEntry> entries;
  for (auto& b : m.encoder_weights.blocks)
    for (ggml_tensor** slot : {&b.pointwise1_w, &b.depthwise_w, &b.pointwise2_w})
      if (*slot != nullptr && (*slot)->type == GGML_TYPE_F16) entries.push_back({slot, *slot});
  static const PromoteLines lines{"%s: conv F16->F32 promotion buffer alloc failed",
                                  "%s: no f16 to_float trait — skipping conv promotion",
                                  "%s: promoted %zu F16 conv weights to F32"};
  return promote_to_f32(m.selection.primary, GGML_TYPE_F16, entries, lines, kWho, m.pw_ctx, m.pw_buffer);
}

// Applies only when the primary backend is the CPU; on others, or with no primary, it succeeds
// without touching the weights, which stay BF16.
transcribe_status promote_linear_weights(CanaryQwenModel& m) {
  if (m.selection.primary == nullptr || m.selection.primary_kind != TRANSCRIBE_BACKEND_KIND_CPU)
    return TRANSCRIBE_STATUS_OK;
  // Gathers addresses of pointers, not tensors, covering the encoder's linear layers, the
  // projection, the token table and the decoder's attention and feed-forward weights. Norms and
  // biases are left out. A new linear weight has to be listed here to be promoted.
  std::vector<ggml_tensor**> slots{&m.encoder_weights.out_w};
  for (auto& b : m.encoder_weights.blocks)
    for (ggml_tensor** s : {&b.ff1_linear1_w, &b.ff1_linear2_w, &b.linear_q_w, &b.linear_k_w, &b.linear_v_w,
                            &b.linear_out_w, &b.linear_pos_w, &b.ff2_linear1_w, &b.ff2_linear2_w})
      slots.push_back(s);
  slots.push_back(&m.proj_w);
  slots.push_back(&m.lm.token_embd);
  for (auto& l : m.lm.dec_layers)
    for (ggml_tensor** s : {&l.wq, &l.wk, &l.wv, &l.wo, &l.ffn_gate, &l.ffn_up, &l.ffn_down}) slots.push_back(s);
  std::vector<PromoteEntry> entries;
  // Only BF16 qualifies; F16, F32 and quantised weights keep their type.
  for (ggml_tensor** s : slots)
    if (*s != nullptr && (*s)->type == GGML_TYPE_BF16) entries.push_back({s, *s});
  static const PromoteLines lines{"%s: BF16→F32 linear promotion buffer alloc failed",
                                  "%s: no bf16 to_float trait — skipping linear promotion",
                                  "%s: promoted %zu BF16 linear weights to F32 for CPU backend"};
  return promote_to_f32(m.selection.primary, GGML_TYPE_BF16, entries, lines, kWho, m.linear_f32_ctx,
                        m.linear_f32_buffer);
}

// The order carries dependencies: limits need the hyperparameters, the prompt needs the tokenizer
// and chat ids, binding needs the geometry. Most checks come before the tensor data is loaded, so
// a bad file fails early.
transcribe_status load_into(CanaryQwenModel& m, const ModelFile& file, const transcribe_model_load_params* params) {
  if (transcribe_status st = read_model_header(m, file, "canary-qwen-2.5b", &audio_lm::set_capability_defaults);
      st != TRANSCRIBE_STATUS_OK)
    return st;
  if (transcribe_status st = m.tokenizer_.load(file.gguf.get()); st != TRANSCRIBE_STATUS_OK) return st;
  CanaryQwenHParams& hp = m.hparams;
  if (transcribe_status st = read_hparams(file.gguf.get(), hp); st != TRANSCRIBE_STATUS_OK) return st;
  set_limits(m);
  if (transcribe_status st = causal_lm::take_tokenizer_ids(m, hp, kWho); st != TRANSCRIBE_STATUS_OK) return st;
  // Valid ids run from 0 to the vocabulary size minus one; read_hparams has already refused
  // negative ones.
  if (hp.audio_locator_id >= hp.dec_vocab_size) {
    log_printf(kErr, "canary_qwen: audio_locator_id (%d) outside the decoder vocabulary (%d)", hp.audio_locator_id,
               hp.dec_vocab_size);
    return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  }
  // Positions matter: prepare_prompt uses entry 0 as the start marker and entry 1 as the end
  // marker.
  const char* const pieces[] = {"<|im_start|>", "<|im_end|>", "user", "assistant"};
  if (transcribe_status st = causal_lm::find_chat_ids(m.tokenizer_, pieces, m.chat_ids, kWho);
      st != TRANSCRIBE_STATUS_OK)
    return st;
  if (transcribe_status st = prepare_prompt(m); st != TRANSCRIBE_STATUS_OK) return st;
  if (transcribe_status st = build_frontend(m, file); st != TRANSCRIBE_STATUS_OK) return st;
  conformer_encdec::fill_encoder_geometry(m.encoder, hp.enc_n_layers, hp.enc_d_model, hp.enc_n_heads, hp.enc_d_ff,
                                hp.enc_conv_kernel, hp.enc_subsampling_factor, hp.enc_subsampling_channels,
                                hp.enc_pos_emb_max_len, hp.frontend);
  // The shared decoder graphs read the decoder's fields of a Qwen3-ASR record.
  causal_lm::copy_decoder_fields(hp, hp.perception_output_dim, m.lm_hp);
  // The rewrites below work on bound tensors with their data in place, so they follow this call.
  // Packing comes last because promotion may still replace the decoder's feed-forward weights, and
  // a pack made earlier would be built from the old ones.
  if (transcribe_status st = conformer_encdec::load_weights(m, file, params, &bind); st != TRANSCRIBE_STATUS_OK) return st;
  if (transcribe_status st = promote_conv_weights(m); st != TRANSCRIBE_STATUS_OK) return st;
  if (transcribe_status st = promote_linear_weights(m); st != TRANSCRIBE_STATUS_OK) return st;
  return causal_lm::pack_layers_gate_up(m.selection.primary, hp.dec_hidden, hp.dec_intermediate, m.lm.dec_layers,
                                        m.packed_gate_up, kWho);
}

}  // namespace

transcribe_status load(const ModelFile& file, const transcribe_model_load_params* params, transcribe_model** out) {
  return load_model<CanaryQwenModel>(file, arch_ops(), out, [&](CanaryQwenModel& m) {
    // Set before load_into, because the shared loading code receives the model and may consult its
    // family.
    m.family = &kFamily;
    return load_into(m, file, params);
  });
}

transcribe_status session_init(transcribe_model* model, const transcribe_session_params* params,
                               transcribe_session** out) {
  if (out == nullptr) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  // Comparing the address of the architecture record proves the model's type, which makes the
  // static_cast below valid.
  if (model == nullptr || model->arch != &arch_ops()) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  const auto& m = *static_cast<const CanaryQwenModel*>(model);
  auto s = std::make_unique<CanaryQwenSession>();
  take_session_params(*s, model, params);
  // Defaults for this family: flash attention off in the encoder and on in the decoder. The
  // environment overrides follow, as the defaults would otherwise erase them.
  s->encoder_flash = false;
  s->decoder_flash = true;
  env::apply_flash_overrides(s->encoder_flash, s->decoder_flash);
  const CanaryQwenHParams& hp = m.hparams;
  // The decoder cache is allocated up front for 2048 positions and sized by the key/value heads,
  // not the query heads. On failure the unique_ptr frees the session and `*out` stays untouched;
  // ownership passes to the caller only at the release below.
  if (!causal_lm::kv_init(s->lm.kv, m.selection.primary, 2048, hp.dec_n_kv_heads, hp.dec_head_dim, hp.dec_n_layers,
                          s->kv_type == 1 ? 0 : 1)) {
    causal_lm::log_cache_failed(kWho, 2048, hp);
    return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
  }
  *out = s.release();
  return TRANSCRIBE_STATUS_OK;
}

}  // namespace transcribe::canary_qwen
