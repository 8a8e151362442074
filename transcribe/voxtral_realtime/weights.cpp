// The tensor set of a real-time Voxtral file, checked by name, type and extents.
#include "core/log.hpp"
#include "core/weights.hpp"
#include "voxtral_realtime/model.hpp"

namespace transcribe::voxtral_realtime {

namespace {

using gguf::TensorKind;

// Packing and the shared feed-forward need one type for both projections.
bool same_type(const gguf::TensorBinder& b, const ggml_tensor* gate, const ggml_tensor* up, const char* side,
               int32_t l) {
  // Once a lookup has failed, the types are not read and the check passes, leaving the failure to
  // be reported through b.ok.
  if (!b.ok || gate->type == up->type) return true;
  log_printf(TRANSCRIBE_LOG_LEVEL_ERROR, "voxtral_realtime: %s ffn gate/up dtype mismatch at layer %d", side, l);
  return false;
}

}  // namespace

// Fills w as it goes, so after an error it may be partly bound and must not be used.
transcribe_status bind_weights(ggml_context* ctx, const HParams& hp, Weights& w) {
  if (ctx == nullptr) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  constexpr auto kFail = TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  constexpr auto F32 = TensorKind::f32, Any = TensorKind::matrix;
  gguf::TensorBinder b{ctx, "voxtral_realtime"};
  // Q is the joint width of all attention heads and need not equal D, which is why the attention
  // matrices are checked as D to Q and back.
  const int64_t D = hp.enc_d_model, M = hp.enc_num_mel_bins, Q = static_cast<int64_t>(hp.enc_n_heads) * hp.enc_head_dim,
                Fe = hp.enc_ffn_dim;
  // Extents follow ggml order, innermost first: kernel width 3, input channels, output channels.
  // The first convolution takes mel bins to D and the second keeps D.
  w.conv0_w = b.get("enc.conv.0.weight", TensorKind::f32_f16, {3, M, D});
  w.conv0_b = b.get("enc.conv.0.bias", F32, {D});
  w.conv1_w = b.get("enc.conv.1.weight", TensorKind::f32_f16, {3, D, D});
  w.conv1_b = b.get("enc.conv.1.bias", F32, {D});
  w.enc_final_norm = b.get("enc.final_norm.weight", F32, {D});
  w.enc_layers.assign(static_cast<size_t>(hp.enc_n_layers), {});
  // Stops at the first layer with a failed lookup; later entries stay empty.
  for (int32_t l = 0; l < hp.enc_n_layers && b.ok; ++l) {
    EncoderLayerWeights& L = w.enc_layers[static_cast<size_t>(l)];
    L.attn_norm = b.layer("enc.blocks.%d.norm_attn.weight", l, F32, {D});
    L.wq = b.layer("enc.blocks.%d.attn.q.weight", l, Any, {D, Q});
    L.bq = b.layer("enc.blocks.%d.attn.q.bias", l, F32, {Q});
    // The key projection has no bias, unlike query, value and output.
    L.wk = b.layer("enc.blocks.%d.attn.k.weight", l, Any, {D, Q});
    L.wv = b.layer("enc.blocks.%d.attn.v.weight", l, Any, {D, Q});
    L.bv = b.layer("enc.blocks.%d.attn.v.bias", l, F32, {Q});
    L.wo = b.layer("enc.blocks.%d.attn.out.weight", l, Any, {Q, D});
    L.bo = b.layer("enc.blocks.%d.attn.out.bias", l, F32, {D});
    L.ffn_norm = b.layer("enc.blocks.%d.norm_ffn.weight", l, F32, {D});
    L.ffn_gate = b.layer("enc.blocks.%d.ffn.gate.weight", l, Any, {D, Fe});
    L.ffn_up = b.layer("enc.blocks.%d.ffn.up.weight", l, Any, {D, Fe});
    L.ffn_down = b.layer("enc.blocks.%d.ffn.down.weight", l, Any, {Fe, D});
    L.ffn_down_b = b.layer("enc.blocks.%d.ffn.down.bias", l, F32, {D});
    if (!same_type(b, L.ffn_gate, L.ffn_up, "enc", l)) return kFail;
  }
  const int64_t Hd = hp.dec_hidden, V = hp.dec_vocab_size, hd = hp.dec_head_dim;
  // Queries and keys can have different head counts. With 32 heads, 8 key-value heads and a head
  // size of 128, Qd is 4096 and Kd is 1024.
  const int64_t Qd = static_cast<int64_t>(hp.dec_n_heads) * hd, Kd = static_cast<int64_t>(hp.dec_n_kv_heads) * hd,
                Fd = hp.dec_intermediate, A = hp.ada_hidden;
  // The first projection brings the encoder side to the decoder width, and the second keeps that
  // width.
  w.proj1 = b.get("proj.linear_1.weight", Any, {hp.proj_input_dim, Hd});
  w.proj2 = b.get("proj.linear_2.weight", Any, {Hd, Hd});
  // One row of width Hd for each vocabulary entry; no separate output matrix is bound.
  w.token_embd = b.get("dec.token_embd.weight", Any, {Hd, V});
  w.dec_layers.assign(static_cast<size_t>(hp.dec_n_layers), {});
  for (int32_t l = 0; l < hp.dec_n_layers && b.ok; ++l) {
    DecoderLayerWeights& L = w.dec_layers[static_cast<size_t>(l)];
    L.attn_norm = b.layer("dec.blocks.%d.norm_attn.weight", l, F32, {Hd});
    L.ffn_norm = b.layer("dec.blocks.%d.norm_ffn.weight", l, F32, {Hd});
    L.wq = b.layer("dec.blocks.%d.attn.q.weight", l, Any, {Hd, Qd});
    L.wk = b.layer("dec.blocks.%d.attn.k.weight", l, Any, {Hd, Kd});
    L.wv = b.layer("dec.blocks.%d.attn.v.weight", l, Any, {Hd, Kd});
    L.wo = b.layer("dec.blocks.%d.attn.o.weight", l, Any, {Qd, Hd});
    L.ffn_gate = b.layer("dec.blocks.%d.ffn.gate.weight", l, Any, {Hd, Fd});
    L.ffn_up = b.layer("dec.blocks.%d.ffn.up.weight", l, Any, {Hd, Fd});
    L.ffn_down = b.layer("dec.blocks.%d.ffn.down.weight", l, Any, {Fd, Hd});
    // The pair goes from the decoder width to A and back, so its result matches the hidden size.
    L.ada1 = b.layer("dec.blocks.%d.ada.linear_1.weight", l, Any, {Hd, A});
    L.ada2 = b.layer("dec.blocks.%d.ada.linear_2.weight", l, Any, {A, Hd});
    // A mismatch returns at once, since b.ok covers only the lookups and would not show it.
    if (!same_type(b, L.ffn_gate, L.ffn_up, "dec", l)) return kFail;
  }
  w.output_norm = b.get("dec.output_norm.weight", F32, {Hd});
  w.time_inv_freq = b.get("dec.time_embed.inv_freq", F32, {hp.time_dim / 2});
  // The lookups outside the loops are not tested one by one; b.ok answers for them here.
  return b.ok ? TRANSCRIBE_STATUS_OK : kFail;
}

}  // namespace transcribe::voxtral_realtime
