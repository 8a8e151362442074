// The tensors the audio-LM families share, checked by name, type and extents:
// the token table, encoder and decoder layers, a Whisper-style encoder.
#include <cstdio>
#include <string>

#include "blocks/audio_lm/graph_hparams.hpp"
#include "blocks/audio_lm/records.hpp"
#include "blocks/binder.hpp"
#include "core/log.hpp"

namespace transcribe::audio_lm {

namespace {

using blocks::Types;

}  // namespace

// Looks up each weight by its name in the file, through one blocks::Binder, and stores the tensors
// in the layer records the graph builders read. A failure sets b.ok to false, and nothing here
// sets it back, so a caller can bind a whole model and test the flag once at the end. The layer
// loops stop on it. This table is checked by hand before the normal bind, so that a wrong extent
// is logged with both the found and the expected value.
ggml_tensor* bind_token_embd(blocks::Binder& b, int64_t H, int64_t V) {
  ggml_tensor* t = gguf::take_tensor(b.ctx, "dec.token_embd.weight");
  const auto err = TRANSCRIBE_LOG_LEVEL_ERROR;
  if (t == nullptr) {
    // ggml puts the row width in ne[0], so a table of 1000 tokens with H = 64 has ne = {64, 1000}.
    // A transposed table is caught by the width test below, before the row count is looked at.
    log_printf(err, "%s: missing tensor \"dec.token_embd.weight\"", b.who);
  } else if (t->ne[0] != H) {
    log_printf(err, "%s: dec.token_embd.weight ne[0]=%lld, expected %lld", b.who, static_cast<long long>(t->ne[0]),
               static_cast<long long>(H));
    t = nullptr;
  } else if (t->ne[1] != V) {
    log_printf(err, "%s: dec.token_embd.weight ne[1]=%lld, expected %lld", b.who, static_cast<long long>(t->ne[1]),
               static_cast<long long>(V));
    t = nullptr;
  }
  // All three failures meet here. Clearing b.ok matters as much as the null result, because the
  // later binders look only at the flag.
  if (t == nullptr) {
    b.ok = false;
    return nullptr;
  }
  // Rows are gathered by id and the table is the head: a type neither reads would abort in ggml.
  return b.bind("dec.token_embd.weight", Types::matrix, {H, V});
}

// Matrix extents are {input width, output width}, the order ggml_mul_mat expects: fc1 widens D to
// F and fc2 brings F back to D. Every projection here has a bias, the key included.
void bind_encoder_layer(blocks::Binder& b, const std::string& p, int64_t D, int64_t F, EncoderLayer& L) {
  L.norm_attn_w = b.bind(p + "norm_attn.weight", Types::f32, {D});
  L.norm_attn_b = b.bind(p + "norm_attn.bias", Types::f32, {D});
  L.q_w = b.bind(p + "attn.q.weight", Types::matrix, {D, D});
  L.q_b = b.bind(p + "attn.q.bias", Types::f32, {D});
  L.k_w = b.bind(p + "attn.k.weight", Types::matrix, {D, D});
  L.k_b = b.bind(p + "attn.k.bias", Types::f32, {D});
  L.v_w = b.bind(p + "attn.v.weight", Types::matrix, {D, D});
  L.v_b = b.bind(p + "attn.v.bias", Types::f32, {D});
  L.out_w = b.bind(p + "attn.out.weight", Types::matrix, {D, D});
  L.out_b = b.bind(p + "attn.out.bias", Types::f32, {D});
  L.norm_ffn_w = b.bind(p + "norm_ffn.weight", Types::f32, {D});
  L.norm_ffn_b = b.bind(p + "norm_ffn.bias", Types::f32, {D});
  L.fc1_w = b.bind(p + "ffn.fc1.weight", Types::matrix, {D, F});
  L.fc1_b = b.bind(p + "ffn.fc1.bias", Types::f32, {F});
  L.fc2_w = b.bind(p + "ffn.fc2.weight", Types::matrix, {F, D});
  L.fc2_b = b.bind(p + "ffn.fc2.bias", Types::f32, {D});
}

// Q and KV are the total query and key/value widths over all heads, and they may differ from each
// other and from H. With H = 1024, 16 query heads and 8 key/value heads of 64 values, Q is 1024
// and KV is 512. No biases are bound.
void bind_decoder_layer(blocks::Binder& b, const std::string& p, int64_t H, int64_t Q, int64_t KV, int64_t I,
                        int64_t hd, DecoderLayer& L) {
  L.attn_norm = b.bind(p + "norm_attn.weight", Types::f32, {H});
  L.ffn_norm = b.bind(p + "norm_ffn.weight", Types::f32, {H});
  L.wq = b.bind(p + "attn.q.weight", Types::matrix, {H, Q});
  L.wk = b.bind(p + "attn.k.weight", Types::matrix, {H, KV});
  L.wv = b.bind(p + "attn.v.weight", Types::matrix, {H, KV});
  L.wo = b.bind(p + "attn.o.weight", Types::matrix, {Q, H});
  // A head width of 0 stands for a decoder without query and key norms; both pointers then keep
  // the value they had. The norms are hd long, not Q or KV, so one weight serves all heads.
  if (hd > 0) {
    L.q_norm = b.bind(p + "attn.q_norm.weight", Types::f32, {hd});
    L.k_norm = b.bind(p + "attn.k_norm.weight", Types::f32, {hd});
  }
  L.ffn_gate = b.bind(p + "ffn.gate.weight", Types::matrix, {H, I});
  L.ffn_up = b.bind(p + "ffn.up.weight", Types::matrix, {H, I});
  L.ffn_down = b.bind(p + "ffn.down.weight", Types::matrix, {I, H});
}

// The caller sizes `out` first, since its length is the layer count. `names` is a pattern that
// takes the layer number, and `mismatch` is a printf format that must take three ints: the layer,
// the gate type and the up type.
void bind_decoder_layers(blocks::Binder& b, const char* names, int64_t H, int64_t Q, int64_t KV, int64_t I, int64_t hd,
                         const char* mismatch, std::vector<DecoderLayer>& out) {
  for (size_t l = 0; l < out.size() && b.ok; ++l) {
    DecoderLayer& L = out[l];
    bind_decoder_layer(b, blocks::numbered(names, static_cast<int32_t>(l)), H, Q, KV, I, hd, L);
    // b.ok is tested first, so the two types are read only if no bind has reported a failure.
    if (b.ok && L.ffn_gate->type != L.ffn_up->type) {
      log_printf(TRANSCRIBE_LOG_LEVEL_ERROR, mismatch, static_cast<int>(l), static_cast<int>(L.ffn_gate->type),
                 static_cast<int>(L.ffn_up->type));
      b.ok = false;
    }
  }
}

// `final_norm` is the tensor name without its ".weight" or ".bias" ending, which lets callers with
// different names for that norm share this code.
void bind_whisper_encoder(blocks::Binder& b, int64_t D, int64_t M, int64_t F, int64_t P, int32_t layers,
                          const char* final_norm, whisper_encoder::WhisperWeights& w) {
  const std::string norm = final_norm;
  // Convolution kernels are {kernel width, input channels, output channels}: the first takes M
  // channels to D, the second keeps D.
  w.conv0_w = b.bind("enc.conv.0.weight", Types::f32_f16, {3, M, D});
  w.conv0_b = b.bind("enc.conv.0.bias", Types::f32, {D});
  w.conv1_w = b.bind("enc.conv.1.weight", Types::f32_f16, {3, D, D});
  w.conv1_b = b.bind("enc.conv.1.bias", Types::f32, {D});
  w.enc_pos_emb = b.bind("enc.pos_emb.weight", Types::f32, {D, P});
  w.enc_final_norm_w = b.bind(norm + ".weight", Types::f32, {D});
  w.enc_final_norm_b = b.bind(norm + ".bias", Types::f32, {D});
  // The old records are replaced by empty ones, so no pointer from an earlier bind survives. If a
  // layer fails, the vector still has its full length, with the later records left empty.
  w.enc_layers.assign(static_cast<size_t>(layers), {});
  for (int32_t l = 0; l < layers && b.ok; ++l) {
    whisper_encoder::EncoderLayer& L = w.enc_layers[static_cast<size_t>(l)];
    const std::string p = blocks::numbered("enc.blocks.%d.", l);
    L.attn_norm_w = b.bind(p + "norm_attn.weight", Types::f32, {D});
    L.attn_norm_b = b.bind(p + "norm_attn.bias", Types::f32, {D});
    L.q_w = b.bind(p + "attn.q.weight", Types::matrix, {D, D});
    L.q_b = b.bind(p + "attn.q.bias", Types::f32, {D});
    // The key projection has no bias in Whisper, so none is asked for; bind_encoder_layer does ask
    // for one.
    L.k_w = b.bind(p + "attn.k.weight", Types::matrix, {D, D});
    L.v_w = b.bind(p + "attn.v.weight", Types::matrix, {D, D});
    L.v_b = b.bind(p + "attn.v.bias", Types::f32, {D});
    L.out_w = b.bind(p + "attn.out.weight", Types::matrix, {D, D});
    L.out_b = b.bind(p + "attn.out.bias", Types::f32, {D});
    L.ffn_norm_w = b.bind(p + "norm_ffn.weight", Types::f32, {D});
    L.ffn_norm_b = b.bind(p + "norm_ffn.bias", Types::f32, {D});
    L.fc1_w = b.bind(p + "ffn.fc1.weight", Types::matrix, {D, F});
    L.fc1_b = b.bind(p + "ffn.fc1.bias", Types::f32, {F});
    L.fc2_w = b.bind(p + "ffn.fc2.weight", Types::matrix, {F, D});
    L.fc2_b = b.bind(p + "ffn.fc2.bias", Types::f32, {D});
  }
}

}  // namespace transcribe::audio_lm
