// Loading a Granite Speech NAR file: keys, limits, front end, tensors and
// folded batch norms; sessions and teardown.
#include <cstdio>
#include <memory>

#include "blocks/audio_lm/records.hpp"
#include "core/gguf_read.hpp"
#include "core/hparam_reader.hpp"
#include "core/load_model.hpp"
#include "core/log.hpp"
#include "core/model_weights.hpp"
#include "core/weights.hpp"
#include "frontend/mel_file.hpp"
#include "granite_nar/arch.hpp"
#include "granite_nar/model.hpp"

namespace transcribe::granite_nar {

namespace {

constexpr const char* kWho = "granite_nar";
using gguf::refuse;
using gguf::TensorKind;

// Records the context limits on the model. It counts queries the way queries_per_window does, and
// returns early with the model's fields untouched when the sizes give no usable window.
void set_limits(GraniteNarModel& m) {
  const GraniteNarHParams& hp = m.hparams;
  const int32_t B = hp.prj_block_size, D = hp.prj_downsample_rate;
  if (B < 1 || D > B) return;
  const int32_t q = D < 1 ? 3 : B / D;
  if (hp.hop_length <= 0 || hp.sample_rate <= 0 || hp.dec_max_position_embeddings <= 0) return;
  m.ctx_limited = true;
  m.ctx_max = hp.dec_max_position_embeddings;
  m.fixed_prompt_tokens = 0;
  // The same 256 positions that compute_max_audio_ms leaves out of its window count, so the two
  // must change together.
  m.reserved_gen_tokens = 256;
  // Audio time behind one projected token. Hop 160, B = 15, q = 3 and 16000 Hz give 160 x 2 x 5 x
  // 1000 / 16000 = 100 ms; the 2 is the pair of mel frames in an encoder frame. The cast keeps B /
  // q from being rounded down.
  m.ms_per_ctx_token = hp.hop_length * 2.0 * (static_cast<double>(B) / q) * 1000.0 / hp.sample_rate;
  // One key and one value element per layer, head and head dimension: 40 layers with 4 heads of
  // 128 give 40 x 4 x 128 x 2 = 40960.
  m.kv_elems_per_pos = static_cast<uint64_t>(hp.dec_n_layers) * static_cast<uint64_t>(hp.dec_n_kv_heads) *
                       static_cast<uint64_t>(hp.dec_head_dim) * 2ull;
}

// A stored table, or the front end's own when the file has none.
transcribe_status optional_table(const ModelFile& file, const char* name, size_t count, std::vector<float>& out) {
  // Absence is not an error: out stays untouched, and build_frontend takes an empty filterbank as
  // not stored. A table that is present but cannot be read as count floats fails the load.
  if (gguf_find_tensor(file.gguf.get(), name) < 0) return TRANSCRIBE_STATUS_OK;
  if (gguf::read_f32_tensor(file.gguf.get(), file, name, count, kWho, out) != TRANSCRIBE_STATUS_OK)
    return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  return TRANSCRIBE_STATUS_OK;
}

// Relies on the sizes read_hparams has checked. A stored filterbank wins over mel_norm, whose
// value is then not looked at.
transcribe_status build_frontend(GraniteNarModel& m, const ModelFile& file) {
  const GraniteNarHParams& hp = m.hparams;
  // No pre-emphasis, and the band from 0 to the Nyquist frequency.
  MelFrontendConfig cfg = mel_config(hp);
  cfg.pre_emphasis = 0.0f;
  cfg.f_min = 0.0f;
  cfg.f_max = static_cast<float>(hp.sample_rate) * 0.5f;
  // A real transform of n_fft samples has n_fft / 2 + 1 bins: 512 gives 257, so a bank of 80 bands
  // holds 257 x 80 = 20560 values.
  const size_t bins = static_cast<size_t>(hp.n_fft / 2 + 1);
  if (optional_table(file, "frontend.mel_filterbank", bins * static_cast<size_t>(hp.num_mels), cfg.filterbank) !=
          TRANSCRIBE_STATUS_OK ||
      optional_table(file, "frontend.window", static_cast<size_t>(hp.win_length), cfg.window_table) !=
          TRANSCRIBE_STATUS_OK)
    return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  // Without a stored bank, build the one mel_norm names.
  if (cfg.filterbank.empty() && hp.mel_norm == "htk") {
    // Only the "htk" bank is made here. For "slaney" the vector stays empty and the front end
    // supplies its own; other names are refused.
    cfg.filterbank = htk_filterbank(cfg);
  } else if (cfg.filterbank.empty() && hp.mel_norm != "slaney") {
    return refuse("granite_nar: unsupported frontend mel_norm \"%s\" (only \"htk\" or \"slaney\")",
                  hp.mel_norm.c_str());
  }
  m.mel.emplace(std::move(cfg));
  return TRANSCRIBE_STATUS_OK;
}

// The order matters: the hyperparameters feed the vocabulary checks, the limits, the front end and
// the tensor shapes, and the batch norms can be folded only once weights.enc_blocks is filled. The
// first failing step ends the load with its status.
transcribe_status load_into(GraniteNarModel& m, const ModelFile& file, const transcribe_model_load_params* params) {
  if (transcribe_status st = read_model_header(m, file, "granite-speech-nar", &audio_lm::set_capability_defaults);
      st != TRANSCRIBE_STATUS_OK)
    return st;
  if (transcribe_status st = m.tokenizer_.load(file.gguf.get()); st != TRANSCRIBE_STATUS_OK) return st;
  GraniteNarHParams& hp = m.hparams;
  if (transcribe_status st = read_hparams(file.gguf.get(), hp); st != TRANSCRIBE_STATUS_OK) return st;
  // The tokenizer's ids override those from the text keys, so the checks below and later users of
  // hp see the tokenizer's.
  hp.bos_id = m.tokenizer_.bos_id;
  hp.eos_id = m.tokenizer_.eos_id;
  if (hp.eos_id < 0) return refuse("granite_nar: tokenizer has no eos_token_id");
  if (hp.eos_id >= static_cast<int32_t>(m.tokenizer_.pieces.size()))
    return refuse("granite_nar: tokenizer.ggml.eos_token_id (%d) outside the vocabulary (%zu)", hp.eos_id,
                  m.tokenizer_.pieces.size());
  const auto vocab = static_cast<int32_t>(m.tokenizer_.pieces.size());
  // Token ids index the rows of token_embd, which has dec_vocab_size of them, so both sizes must
  // agree.
  if (vocab != hp.dec_vocab_size)
    return refuse("granite_nar: tokenizer vocab (%d) != dec_vocab_size (%d)", vocab, hp.dec_vocab_size);
  // Pooled BPE classes become tokenizer ids (shifted down by one with blank 0).
  const int32_t largest = hp.enc_bpe_blank_id == 0 ? hp.enc_bpe_output_dim - 2 : hp.enc_bpe_output_dim - 1;
  // With 101 classes and blank 0, classes 1..100 become ids 0..99; largest is 101 - 2 = 99, and a
  // vocabulary of 100 is just enough.
  if (largest >= vocab)
    return refuse("granite_nar: BPE head classes (%d, blank %d) reach beyond the vocabulary (%d)",
                  hp.enc_bpe_output_dim, hp.enc_bpe_blank_id, vocab);
  m.capabilities.max_audio_ms = static_cast<int64_t>(compute_max_audio_ms(hp));
  set_limits(m);
  if (transcribe_status st = build_frontend(m, file); st != TRANSCRIBE_STATUS_OK) return st;
  if (transcribe_status st = load_family_weights(m, file, params, kWho); st != TRANSCRIBE_STATUS_OK)
    return st;
  // Inner width of the convolution, which is also the length of the batch norm vectors in
  // bind_encoder_block. The context and buffer for the folded norms are kept on the model.
  const int64_t I = static_cast<int64_t>(hp.enc_hidden) * hp.enc_conv_expansion;
  return granite_conformer::fuse_batch_norm(m.weights.enc_blocks, I, m.backend_selection.backends.back(), kWho,
                                            m.bn_ctx, m.bn_buffer);
}

// Looks up one block's tensors by name and expected shape. Shapes are in ggml order with the input
// width first, so {H, F} maps H to F. The widths must agree with the BlockShape that
// build_encoder_graph passes on. A failed lookup shows in b.ok, which the caller tests.
void bind_encoder_block(gguf::TensorBinder& b, int l, const GraniteNarHParams& hp, granite_conformer::EncoderBlock& e) {
  // F is the feed-forward width and A the width of all heads together: 8 heads of 128 give 1024.
  const int64_t H = hp.enc_hidden, F = H * hp.enc_feedforward_mult, A = static_cast<int64_t>(hp.enc_n_heads) * hp.enc_head_dim;
  const int64_t I = H * hp.enc_conv_expansion, K = hp.enc_conv_kernel_size, M = hp.enc_max_pos_emb;
  auto get = [&](const char* suffix, TensorKind kind, std::initializer_list<int64_t> shape) {
    char name[128];
    // For l = 3 and the suffix ff1_up.weight the name is enc.blocks.3.ff1_up.weight.
    std::snprintf(name, sizeof name, "enc.blocks.%d.%s", l, suffix);
    return b.get(name, kind, shape);
  };
  auto vec = [&](const char* s, int64_t n) { return get(s, TensorKind::f32, {n}); };
  e.norm_ff1_w = vec("norm_ff1.weight", H), e.norm_ff1_b = vec("norm_ff1.bias", H);
  e.ff1_up_w = get("ff1_up.weight", TensorKind::matrix, {H, F}), e.ff1_up_b = vec("ff1_up.bias", F);
  e.ff1_down_w = get("ff1_down.weight", TensorKind::matrix, {F, H}), e.ff1_down_b = vec("ff1_down.bias", H);
  e.norm_attn_w = vec("norm_attn.weight", H), e.norm_attn_b = vec("norm_attn.bias", H);
  e.attn_q_w = get("attn_q.weight", TensorKind::matrix, {H, A});
  // Keys and values share one matrix, hence 2 * A outputs. Neither this nor the query matrix has a
  // bias, but the output projection does.
  e.attn_kv_w = get("attn_kv.weight", TensorKind::matrix, {H, 2 * A});
  e.attn_out_w = get("attn_out.weight", TensorKind::matrix, {A, H}), e.attn_out_b = vec("attn_out.bias", H);
  // One row per signed distance from -M to M: M = 512 gives 1025. Frames of one block are at most
  // C - 1 apart, and checks keeps C - 1 within M.
  e.rel_pos_emb = get("attn_rel_pos_emb.weight", TensorKind::matrix, {hp.enc_head_dim, 2 * M + 1});
  e.norm_conv_w = vec("norm_conv.weight", H), e.norm_conv_b = vec("norm_conv.bias", H);
  e.pw1_w = get("conv_pointwise1.weight", TensorKind::f32_f16, {1, H, 2 * I});
  e.pw1_b = vec("conv_pointwise1.bias", 2 * I);
  e.dw_w = get("conv_depthwise.weight", TensorKind::f32_f16, {K, 1, I});
  // The running mean and variance are needed beside scale and shift, as inference normalises with
  // them instead of with batch statistics.
  e.bn_w = vec("conv_bn.weight", I), e.bn_b = vec("conv_bn.bias", I);
  e.bn_mean = vec("conv_bn.running_mean", I), e.bn_var = vec("conv_bn.running_var", I);
  e.pw2_w = get("conv_pointwise2.weight", TensorKind::f32_f16, {1, I, H});
  e.pw2_b = vec("conv_pointwise2.bias", H);
  e.norm_ff2_w = vec("norm_ff2.weight", H), e.norm_ff2_b = vec("norm_ff2.bias", H);
  e.ff2_up_w = get("ff2_up.weight", TensorKind::matrix, {H, F}), e.ff2_up_b = vec("ff2_up.bias", F);
  e.ff2_down_w = get("ff2_down.weight", TensorKind::matrix, {F, H}), e.ff2_down_b = vec("ff2_down.bias", H);
  e.norm_post_w = vec("norm_post.weight", H), e.norm_post_b = vec("norm_post.bias", H);
}

// P is the projector's width and Q the hidden width of its feed-forward part. Query, key, value
// and output matrices all map P to P, so the encoder frames must have been brought to P by
// layer_projector_w first.
void bind_projector_block(gguf::TensorBinder& b, int l, int64_t P, int64_t Q, ProjectorBlockWeights& p) {
  auto get = [&](const char* suffix, TensorKind kind, std::initializer_list<int64_t> shape) {
    char name[128];
    std::snprintf(name, sizeof name, "prj.blocks.%d.%s", l, suffix);
    return b.get(name, kind, shape);
  };
  p.norm_attn_w = get("norm_attn.weight", TensorKind::f32, {P});
  p.norm_attn_b = get("norm_attn.bias", TensorKind::f32, {P});
  p.q_w = get("cross_attn_q.weight", TensorKind::matrix, {P, P}), p.q_b = get("cross_attn_q.bias", TensorKind::f32, {P});
  p.k_w = get("cross_attn_k.weight", TensorKind::matrix, {P, P}), p.k_b = get("cross_attn_k.bias", TensorKind::f32, {P});
  p.v_w = get("cross_attn_v.weight", TensorKind::matrix, {P, P}), p.v_b = get("cross_attn_v.bias", TensorKind::f32, {P});
  p.o_w = get("cross_attn_o.weight", TensorKind::matrix, {P, P}), p.o_b = get("cross_attn_o.bias", TensorKind::f32, {P});
  p.norm_ffn_w = get("norm_ffn.weight", TensorKind::f32, {P});
  p.norm_ffn_b = get("norm_ffn.bias", TensorKind::f32, {P});
  p.fc1_w = get("ffn_fc1.weight", TensorKind::matrix, {P, Q}), p.fc1_b = get("ffn_fc1.bias", TensorKind::f32, {Q});
  p.fc2_w = get("ffn_fc2.weight", TensorKind::matrix, {Q, P}), p.fc2_b = get("ffn_fc2.bias", TensorKind::f32, {P});
}

}  // namespace

// Fills w with tensors found in ctx; w borrows them and owns none. The shapes come from hp, so a
// file whose tensors disagree with its keys is refused here and not in the middle of a graph. On
// failure w may be partly filled and must not be used.
transcribe_status bind_weights(ggml_context* ctx, const GraniteNarHParams& hp, GraniteNarWeights& w) {
  if (ctx == nullptr) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  gguf::TensorBinder b{ctx, kWho};
  const int64_t H = hp.enc_hidden, O = hp.enc_output_dim;
  w.input_linear_w = b.get("enc.input_linear.weight", TensorKind::matrix, {hp.enc_input_dim, H});
  w.input_linear_b = b.get("enc.input_linear.bias", TensorKind::f32, {H});
  w.ctc_proj_w = b.get("enc.ctc_proj.weight", TensorKind::matrix, {H, O});
  w.ctc_proj_b = b.get("enc.ctc_proj.bias", TensorKind::f32, {O});
  // The reverse mapping of ctc_proj: it takes the O class probabilities back to H so that they can
  // be added to the encoder state.
  w.ctc_bypass_w = b.get("enc.ctc_bypass.weight", TensorKind::matrix, {O, H});
  w.ctc_bypass_b = b.get("enc.ctc_bypass.bias", TensorKind::f32, {H});
  // Without a BPE head both pointers stay null, and build_encoder_graph then makes no bpe_logits.
  if (hp.enc_bpe_output_dim > 0) {
    w.ctc_bpe_w = b.get("enc.ctc_bpe.weight", TensorKind::matrix, {H, hp.enc_bpe_output_dim});
    w.ctc_bpe_b = b.get("enc.ctc_bpe.bias", TensorKind::f32, {hp.enc_bpe_output_dim});
  }
  w.enc_blocks.assign(static_cast<size_t>(hp.enc_n_layers), {});
  // Testing b.ok ends the loop at the first block with a failure, so one bad tensor does not set
  // off lookups for all the blocks after it.
  for (int l = 0; l < hp.enc_n_layers && b.ok; ++l) bind_encoder_block(b, l, hp, w.enc_blocks[static_cast<size_t>(l)]);
  const int64_t P = hp.prj_hidden, E = hp.prj_encoder_dim, Ne = hp.prj_num_encoder_layers;
  // Guards the division for hyperparameters that have not been through checks. With B = 15 and
  // rate 5, q = 3.
  const int64_t B = hp.prj_block_size, q = hp.prj_downsample_rate > 0 ? B / hp.prj_downsample_rate : 0;
  // Takes the captured layers side by side, as cat_out holds them: four layers of width 1024 give
  // 4096 inputs.
  w.layer_projector_w = b.get("prj.layer_projector.weight", TensorKind::matrix, {E * Ne, P});
  w.layer_projector_b = b.get("prj.layer_projector.bias", TensorKind::f32, {P});
  w.out_norm_w = b.get("prj.out_norm.weight", TensorKind::f32, {P});
  w.out_norm_b = b.get("prj.out_norm.bias", TensorKind::f32, {P});
  w.out_linear_w = b.get("prj.out_linear.weight", TensorKind::matrix, {P, hp.prj_llm_dim});
  w.out_linear_b = b.get("prj.out_linear.bias", TensorKind::f32, {hp.prj_llm_dim});
  // One query vector per output token of a window, and below it one position vector per frame of a
  // window. Both sets are stored once, not per window, so their lengths fix q and B for the whole
  // model.
  w.query = b.get("prj.query", TensorKind::embedding, {P, q, 1});
  w.window_positions = b.get("prj.window_positions", TensorKind::embedding, {P, B, 1});
  w.prj_norm_w.assign(static_cast<size_t>(Ne), nullptr);
  w.prj_norm_b.assign(static_cast<size_t>(Ne), nullptr);
  for (int j = 0; j < Ne && b.ok; ++j) {
    w.prj_norm_w[static_cast<size_t>(j)] = b.layer("prj.layer_norms.%d.weight", j, TensorKind::f32, {E});
    w.prj_norm_b[static_cast<size_t>(j)] = b.layer("prj.layer_norms.%d.bias", j, TensorKind::f32, {E});
  }
  w.prj_blocks.assign(static_cast<size_t>(hp.prj_n_layers), {});
  const int64_t Q = P * hp.prj_mlp_ratio;
  for (int l = 0; l < hp.prj_n_layers && b.ok; ++l) bind_projector_block(b, l, P, Q, w.prj_blocks[static_cast<size_t>(l)]);
  // Queries use dec_n_heads heads, keys and values dec_n_kv_heads: 16 and 4 heads of 128 give
  // widths of 2048 and 512.
  const int64_t Hd = hp.dec_hidden, Aq = static_cast<int64_t>(hp.dec_n_heads) * hp.dec_head_dim;
  const int64_t Akv = static_cast<int64_t>(hp.dec_n_kv_heads) * hp.dec_head_dim, N = hp.dec_intermediate;
  w.token_embd = b.get("dec.token_embd.weight", TensorKind::matrix, {Hd, hp.dec_vocab_size});
  w.dec_blocks.assign(static_cast<size_t>(hp.dec_n_layers), {});
  for (int l = 0; l < hp.dec_n_layers && b.ok; ++l) {
    causal_lm::LayerWeights& d = w.dec_blocks[static_cast<size_t>(l)];
    d.attn_norm = b.layer("dec.blocks.%d.norm_attn.weight", l, TensorKind::f32, {Hd});
    d.ffn_norm = b.layer("dec.blocks.%d.norm_ffn.weight", l, TensorKind::f32, {Hd});
    d.wq = b.layer("dec.blocks.%d.attn.q.weight", l, TensorKind::matrix, {Hd, Aq});
    d.wk = b.layer("dec.blocks.%d.attn.k.weight", l, TensorKind::matrix, {Hd, Akv});
    d.wv = b.layer("dec.blocks.%d.attn.v.weight", l, TensorKind::matrix, {Hd, Akv});
    d.wo = b.layer("dec.blocks.%d.attn.o.weight", l, TensorKind::matrix, {Aq, Hd});
    // A gated feed-forward part: gate and up both widen Hd to N, and down brings their product
    // back to Hd.
    d.ffn_gate = b.layer("dec.blocks.%d.ffn.gate.weight", l, TensorKind::matrix, {Hd, N});
    d.ffn_up = b.layer("dec.blocks.%d.ffn.up.weight", l, TensorKind::matrix, {Hd, N});
    d.ffn_down = b.layer("dec.blocks.%d.ffn.down.weight", l, TensorKind::matrix, {N, Hd});
  }
  w.output_norm = b.get("dec.output_norm.weight", TensorKind::f32, {Hd});
  // The binder gathers failures in ok, which is why the single lookups above are not checked one
  // by one.
  return b.ok ? TRANSCRIBE_STATUS_OK : TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
}

transcribe_status load(const ModelFile& file, const transcribe_model_load_params* params, transcribe_model** out) {
  return load_model<GraniteNarModel>(file, arch_ops(), out,
                                     [&](GraniteNarModel& m) { return load_into(m, file, params); });
}

// The flash flags start out false, and apply_flash_overrides may change them while the session is
// being set up.
transcribe_status session_init(transcribe_model* model, const transcribe_session_params* params,
                               transcribe_session** out) {
  return new_session<GraniteNarSession>(arch_ops(), model, params, out, [](GraniteNarSession& s) {
    env::apply_flash_overrides(s.flash_enc, s.flash_dec);
    return TRANSCRIBE_STATUS_OK;
  });
}

}  // namespace transcribe::granite_nar
