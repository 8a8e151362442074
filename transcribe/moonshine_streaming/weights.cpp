/*
 * Looks up the model's tensors by name, with the type and shape the hyperparameters call for, and
 * stores them in the weights that the graph builders read. Single lookups are not checked; the
 * binder's ok flag decides the status once at the end.
 */
#include <initializer_list>

#include "core/weights.hpp"
#include "moonshine_streaming/model.hpp"

namespace transcribe::moonshine_streaming {

transcribe_status bind_weights(ggml_context* ctx, const HParams& hp, Weights& w) {
  if (ctx == nullptr) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  gguf::TensorBinder b{ctx, "moonshine_streaming"};
  // A is the total attention width, heads times head size, and is kept apart from De because the
  // two need not be equal.
  const int64_t De = hp.enc_d_model, Dd = hp.dec_d_model, A = int64_t{hp.enc_n_heads} * hp.enc_head_dim;
  const int64_t Fe = hp.enc_ffn_dim, Fd = hp.dec_ffn_dim, V = hp.vocab_size, P = hp.max_position_embeddings;
  using Kind = gguf::TensorKind;
  const Kind f32 = Kind::f32, mat = Kind::matrix, conv = Kind::f32_f16;
  w.log_k = b.get("enc.embedder.comp.log_k", f32, {1});
  w.linear = b.get("enc.embedder.linear.weight", mat, {hp.frame_len, De});
  // Kernel width 5, then input and output channels: the first convolution doubles the width and
  // the second brings it back to De.
  w.conv1_w = b.get("enc.embedder.conv1.weight", conv, {5, De, 2 * De});
  w.conv1_b = b.get("enc.embedder.conv1.bias", f32, {2 * De});
  w.conv2_w = b.get("enc.embedder.conv2.weight", conv, {5, 2 * De, De});
  w.conv2_b = b.get("enc.embedder.conv2.bias", f32, {De});
  w.enc_final_norm = b.get("enc.final_norm.weight", f32, {De});
  encdec::bind_encoder_layers(b, w.enc_layers, hp.enc_n_layers, De, A, Fe);
  w.pos_emb = b.get("adapter.pos_emb.weight", mat, {De, P});
  // Looked up only when the model has a projection; otherwise adapter_proj is not touched.
  if (hp.adapter_has_proj) w.adapter_proj = b.get("adapter.proj.weight", mat, {De, Dd});
  w.token_embd = b.get("dec.token_embd.weight", mat, {Dd, V});
  w.dec_final_norm = b.get("dec.final_norm.weight", f32, {Dd});
  w.lm_head = b.get("dec.lm_head.weight", mat, {Dd, V});
  encdec::bind_decoder_layers(b, w.dec_layers, hp.dec_n_layers, Dd, Fd);
  return b.ok ? TRANSCRIBE_STATUS_OK : TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
}

}  // namespace transcribe::moonshine_streaming
