/*
 * Asks the binder for the Moonshine tensors by name, each with the element kind and shape that the
 * hyperparameters imply, and stores the results in the weights record.
 */
#include <initializer_list>

#include "core/weights.hpp"
#include "moonshine/model.hpp"

namespace transcribe::moonshine {

transcribe_status bind_weights(ggml_context* ctx, const HParams& hp, Weights& w) {
  if (ctx == nullptr) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  const int64_t D = hp.enc_d_model, F = hp.enc_ffn_dim, Fd = hp.dec_ffn_dim, V = hp.vocab_size;
  const auto& c = hp.conv_channels;
  const auto& k = hp.conv_kernel_sizes;
  using Kind = gguf::TensorKind;
  const Kind vec = Kind::f32, mat = Kind::matrix, conv = Kind::f32_f16;
  gguf::TensorBinder b{ctx, "moonshine"};
  // Shapes are in ggml order: kernel width, input channels, output channels. The first convolution
  // reads the waveform as a single channel and has no bias to bind.
  w.conv0_w = b.get("enc.conv.0.weight", conv, {k[0], 1, c[0]});
  w.conv1_w = b.get("enc.conv.1.weight", conv, {k[1], c[0], c[1]});
  w.conv1_b = b.get("enc.conv.1.bias", vec, {c[1]});
  w.conv2_w = b.get("enc.conv.2.weight", conv, {k[2], c[1], c[2]});
  w.conv2_b = b.get("enc.conv.2.bias", vec, {c[2]});
  w.conv_norm_w = b.get("enc.conv.norm.weight", vec, {D});
  w.conv_norm_b = b.get("enc.conv.norm.bias", vec, {D});
  w.enc_final_norm = b.get("enc.final_norm.weight", vec, {D});
  encdec::bind_encoder_layers(b, w.enc_layers, hp.enc_n_layers, D, D, F);
  w.token_embd = b.get("dec.token_embd.weight", mat, {D, V});
  w.dec_final_norm = b.get("dec.final_norm.weight", vec, {D});
  encdec::bind_decoder_layers(b, w.dec_layers, hp.dec_n_layers, D, Fd);
  // Lookups are not tested one by one: the binder's flag is read once after the last, so w is
  // usable only when this returns OK.
  return b.ok ? TRANSCRIBE_STATUS_OK : TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
}

}  // namespace transcribe::moonshine
