#include <cstdio>
#include <initializer_list>
#include <iterator>

#include "core/weights.hpp"
#include "moonshine/model.hpp"

namespace transcribe::moonshine {
namespace {

using Kind = gguf::TensorKind;
using Binder = gguf::TensorBinder;

}  // namespace

transcribe_status bind_weights(ggml_context* ctx, const HParams& hp, Weights& w) {
  if (ctx == nullptr) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  w.enc_layers.assign(static_cast<size_t>(hp.enc_n_layers), EncoderLayer{});
  w.dec_layers.assign(static_cast<size_t>(hp.dec_n_layers), DecoderLayer{});
  const int64_t D = hp.enc_d_model, F = hp.enc_ffn_dim, Fd = hp.dec_ffn_dim, V = hp.vocab_size;
  const auto& c = hp.conv_channels;
  const auto& k = hp.conv_kernel_sizes;
  const Kind vec = Kind::f32, mat = Kind::matrix, conv = Kind::f32_f16;
  Binder b{ctx, "moonshine"};
  w.conv0_w = b.get("enc.conv.0.weight", conv, {k[0], 1, c[0]});
  w.conv1_w = b.get("enc.conv.1.weight", conv, {k[1], c[0], c[1]});
  w.conv1_b = b.get("enc.conv.1.bias", vec, {c[1]});
  w.conv2_w = b.get("enc.conv.2.weight", conv, {k[2], c[1], c[2]});
  w.conv2_b = b.get("enc.conv.2.bias", vec, {c[2]});
  w.conv_norm_w = b.get("enc.conv.norm.weight", vec, {D});
  w.conv_norm_b = b.get("enc.conv.norm.bias", vec, {D});
  w.enc_final_norm = b.get("enc.final_norm.weight", vec, {D});
  for (int l = 0; l < hp.enc_n_layers && b.ok; ++l) {
    EncoderLayer& L = w.enc_layers[static_cast<size_t>(l)];
    L.norm_attn = b.layer("enc.blocks.%d.norm_attn.weight", l, vec, {D});
    L.q = b.layer("enc.blocks.%d.attn.q.weight", l, mat, {D, D});
    L.k = b.layer("enc.blocks.%d.attn.k.weight", l, mat, {D, D});
    L.v = b.layer("enc.blocks.%d.attn.v.weight", l, mat, {D, D});
    L.out = b.layer("enc.blocks.%d.attn.out.weight", l, mat, {D, D});
    L.norm_ffn = b.layer("enc.blocks.%d.norm_ffn.weight", l, vec, {D});
    L.fc1_w = b.layer("enc.blocks.%d.ffn.fc1.weight", l, mat, {D, F});
    L.fc1_b = b.layer("enc.blocks.%d.ffn.fc1.bias", l, vec, {F});
    L.fc2_w = b.layer("enc.blocks.%d.ffn.fc2.weight", l, mat, {F, D});
    L.fc2_b = b.layer("enc.blocks.%d.ffn.fc2.bias", l, vec, {D});
  }
  w.token_embd = b.get("dec.token_embd.weight", mat, {D, V});
  w.dec_final_norm = b.get("dec.final_norm.weight", vec, {D});
  for (int l = 0; l < hp.dec_n_layers && b.ok; ++l) {
    DecoderLayer& L = w.dec_layers[static_cast<size_t>(l)];
    L.norm_self = b.layer("dec.blocks.%d.norm_self.weight", l, vec, {D});
    L.self_q = b.layer("dec.blocks.%d.self_attn.q.weight", l, mat, {D, D});
    L.self_k = b.layer("dec.blocks.%d.self_attn.k.weight", l, mat, {D, D});
    L.self_v = b.layer("dec.blocks.%d.self_attn.v.weight", l, mat, {D, D});
    L.self_out = b.layer("dec.blocks.%d.self_attn.out.weight", l, mat, {D, D});
    L.norm_cross = b.layer("dec.blocks.%d.norm_cross.weight", l, vec, {D});
    L.cross_q = b.layer("dec.blocks.%d.cross_attn.q.weight", l, mat, {D, D});
    L.cross_k = b.layer("dec.blocks.%d.cross_attn.k.weight", l, mat, {D, D});
    L.cross_v = b.layer("dec.blocks.%d.cross_attn.v.weight", l, mat, {D, D});
    L.cross_out = b.layer("dec.blocks.%d.cross_attn.out.weight", l, mat, {D, D});
    L.norm_ffn = b.layer("dec.blocks.%d.norm_ffn.weight", l, vec, {D});
    L.fc1_w = b.layer("dec.blocks.%d.ffn.fc1.weight", l, mat, {D, 2 * Fd});
    L.fc1_b = b.layer("dec.blocks.%d.ffn.fc1.bias", l, vec, {2 * Fd});
    L.fc2_w = b.layer("dec.blocks.%d.ffn.fc2.weight", l, mat, {Fd, D});
    L.fc2_b = b.layer("dec.blocks.%d.ffn.fc2.bias", l, vec, {D});
  }
  return b.ok ? TRANSCRIBE_STATUS_OK : TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
}

}  // namespace transcribe::moonshine
