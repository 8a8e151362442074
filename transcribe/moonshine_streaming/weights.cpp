#include <cstdio>
#include <initializer_list>
#include <iterator>

#include "core/weights.hpp"
#include "moonshine_streaming/model.hpp"

namespace transcribe::moonshine_streaming {
namespace {

using Kind = gguf::TensorKind;
using Binder = gguf::TensorBinder;

}  // namespace

transcribe_status bind_weights(ggml_context* ctx, const HParams& hp, Weights& w) {
  if (ctx == nullptr) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  w.enc_layers.assign(static_cast<size_t>(hp.enc_n_layers), EncoderLayer{});
  w.dec_layers.assign(static_cast<size_t>(hp.dec_n_layers), DecoderLayer{});
  const int64_t De = hp.enc_d_model, Dd = hp.dec_d_model, A = int64_t{hp.enc_n_heads} * hp.enc_head_dim;
  const int64_t Fe = hp.enc_ffn_dim, Fd = hp.dec_ffn_dim, V = hp.vocab_size, P = hp.max_position_embeddings;
  const Kind f32 = Kind::f32, mat = Kind::matrix, conv = Kind::f32_f16;
  Binder b{ctx, "moonshine_streaming"};
  w.log_k = b.get("enc.embedder.comp.log_k", f32, {1});
  w.linear = b.get("enc.embedder.linear.weight", mat, {hp.frame_len, De});
  w.conv1_w = b.get("enc.embedder.conv1.weight", conv, {5, De, 2 * De});
  w.conv1_b = b.get("enc.embedder.conv1.bias", f32, {2 * De});
  w.conv2_w = b.get("enc.embedder.conv2.weight", conv, {5, 2 * De, De});
  w.conv2_b = b.get("enc.embedder.conv2.bias", f32, {De});
  w.enc_final_norm = b.get("enc.final_norm.weight", f32, {De});
  for (int l = 0; l < hp.enc_n_layers && b.ok; ++l) {
    EncoderLayer& L = w.enc_layers[static_cast<size_t>(l)];
    L.norm_attn = b.layer("enc.blocks.%d.norm_attn.weight", l, f32, {De});
    L.q = b.layer("enc.blocks.%d.attn.q.weight", l, mat, {De, A});
    L.k = b.layer("enc.blocks.%d.attn.k.weight", l, mat, {De, A});
    L.v = b.layer("enc.blocks.%d.attn.v.weight", l, mat, {De, A});
    L.out = b.layer("enc.blocks.%d.attn.out.weight", l, mat, {A, De});
    L.norm_ffn = b.layer("enc.blocks.%d.norm_ffn.weight", l, f32, {De});
    L.fc1_w = b.layer("enc.blocks.%d.ffn.fc1.weight", l, mat, {De, Fe});
    L.fc1_b = b.layer("enc.blocks.%d.ffn.fc1.bias", l, f32, {Fe});
    L.fc2_w = b.layer("enc.blocks.%d.ffn.fc2.weight", l, mat, {Fe, De});
    L.fc2_b = b.layer("enc.blocks.%d.ffn.fc2.bias", l, f32, {De});
  }
  w.pos_emb = b.get("adapter.pos_emb.weight", mat, {De, P});
  if (hp.adapter_has_proj) w.adapter_proj = b.get("adapter.proj.weight", mat, {De, Dd});
  w.token_embd = b.get("dec.token_embd.weight", mat, {Dd, V});
  w.dec_final_norm = b.get("dec.final_norm.weight", f32, {Dd});
  w.lm_head = b.get("dec.lm_head.weight", mat, {Dd, V});
  for (int l = 0; l < hp.dec_n_layers && b.ok; ++l) {
    DecoderLayer& L = w.dec_layers[static_cast<size_t>(l)];
    L.norm_self = b.layer("dec.blocks.%d.norm_self.weight", l, f32, {Dd});
    L.self_q = b.layer("dec.blocks.%d.self_attn.q.weight", l, mat, {Dd, Dd});
    L.self_k = b.layer("dec.blocks.%d.self_attn.k.weight", l, mat, {Dd, Dd});
    L.self_v = b.layer("dec.blocks.%d.self_attn.v.weight", l, mat, {Dd, Dd});
    L.self_out = b.layer("dec.blocks.%d.self_attn.out.weight", l, mat, {Dd, Dd});
    L.norm_cross = b.layer("dec.blocks.%d.norm_cross.weight", l, f32, {Dd});
    L.cross_q = b.layer("dec.blocks.%d.cross_attn.q.weight", l, mat, {Dd, Dd});
    L.cross_k = b.layer("dec.blocks.%d.cross_attn.k.weight", l, mat, {Dd, Dd});
    L.cross_v = b.layer("dec.blocks.%d.cross_attn.v.weight", l, mat, {Dd, Dd});
    L.cross_out = b.layer("dec.blocks.%d.cross_attn.out.weight", l, mat, {Dd, Dd});
    L.norm_ffn = b.layer("dec.blocks.%d.norm_ffn.weight", l, f32, {Dd});
    L.fc1_w = b.layer("dec.blocks.%d.ffn.fc1.weight", l, mat, {Dd, 2 * Fd});
    L.fc1_b = b.layer("dec.blocks.%d.ffn.fc1.bias", l, f32, {2 * Fd});
    L.fc2_w = b.layer("dec.blocks.%d.ffn.fc2.weight", l, mat, {Fd, Dd});
    L.fc2_b = b.layer("dec.blocks.%d.ffn.fc2.bias", l, f32, {Dd});
  }
  return b.ok ? TRANSCRIBE_STATUS_OK : TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
}

}  // namespace transcribe::moonshine_streaming
