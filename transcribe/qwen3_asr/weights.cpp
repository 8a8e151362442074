// The tensor set of a Qwen3-ASR file, checked by name, type and extents.
#include <cstdio>
#include <string>

#include "blocks/binder.hpp"
#include "core/log.hpp"
#include "qwen3_asr/model.hpp"

namespace transcribe::qwen3_asr {

namespace {

using blocks::Types;

// Three ceiling halvings: the mel extent after the three stride-2 convolutions.
int64_t after_convs(int64_t n) {
  // An extent of 100 goes to 50, 25 and then 13, where a single division by 8 would give 12.
  for (int i = 0; i < 3; ++i) n = (n + 1) / 2;
  return n;
}

}  // namespace

// Fills w by tensor name from ctx. The binds are not tested one by one; a failure shows in b.ok,
// and w may then be left partly filled.
transcribe_status bind_weights(ggml_context* ctx, const audio_lm::HParams& hp, audio_lm::Weights& w) {
  if (ctx == nullptr) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  blocks::Binder b{ctx, "qwen3_asr"};
  const int64_t D = hp.enc_d_model, F = hp.enc_ffn_dim, C = hp.enc_downsample_hidden;
  const int64_t M3 = after_convs(hp.enc_num_mel_bins), O = hp.enc_output_dim, H = hp.dec_hidden;
  // One factor is widened before the multiply, so heads times head size is formed in 64 bits. K is
  // smaller than Q when there are fewer key/value heads than query heads.
  const int64_t I = hp.dec_intermediate, hd = hp.dec_head_dim, Q = static_cast<int64_t>(hp.dec_n_heads) * hd;
  const int64_t K = static_cast<int64_t>(hp.dec_n_kv_heads) * hd, V = hp.dec_vocab_size;
  w.conv0_w = b.bind("enc.conv.0.weight", Types::f32_f16, {3, 3, 1, C});
  w.conv0_b = b.bind("enc.conv.0.bias", Types::f32, {C});
  w.conv1_w = b.bind("enc.conv.1.weight", Types::f32_f16, {3, 3, C, C});
  w.conv1_b = b.bind("enc.conv.1.bias", Types::f32, {C});
  w.conv2_w = b.bind("enc.conv.2.weight", Types::f32_f16, {3, 3, C, C});
  w.conv2_b = b.bind("enc.conv.2.bias", Types::f32, {C});
  // The input extent is the channels times the mel rows that remain: C = 32 with 128 mel bins (M3
  // = 16) gives 512.
  w.conv_out_w = b.bind("enc.conv_out.weight", Types::matrix, {C * M3, D});
  // The elements must exist before the loop, which binds into them by reference.
  w.enc_layers.assign(static_cast<size_t>(hp.enc_n_layers), {});
  for (int32_t l = 0; l < hp.enc_n_layers && b.ok; ++l)
    audio_lm::bind_encoder_layer(b, blocks::numbered("enc.blocks.%d.", l), D, F, w.enc_layers[static_cast<size_t>(l)]);
  w.ln_post_w = b.bind("enc.ln_post.weight", Types::f32, {D});
  w.ln_post_b = b.bind("enc.ln_post.bias", Types::f32, {D});
  w.proj1_w = b.bind("enc.proj1.weight", Types::matrix, {D, D});
  w.proj1_b = b.bind("enc.proj1.bias", Types::f32, {D});
  w.proj2_w = b.bind("enc.proj2.weight", Types::matrix, {D, O});
  w.proj2_b = b.bind("enc.proj2.bias", Types::f32, {O});
  // Returns before the decoder part, so dec_layers is not sized when an encoder tensor fails to
  // bind.
  if (!b.ok) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  w.token_embd = audio_lm::bind_token_embd(b, H, V);
  w.dec_layers.assign(static_cast<size_t>(hp.dec_n_layers), {});
  audio_lm::bind_decoder_layers(b, "dec.blocks.%d.", H, Q, K, I, hd,
                                "qwen3_asr: ffn gate/up dtype mismatch at layer %d (%d vs %d)", w.dec_layers);
  w.output_norm = b.bind("dec.output_norm.weight", Types::f32, {H});
  return b.ok ? TRANSCRIBE_STATUS_OK : TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
}

}  // namespace transcribe::qwen3_asr
