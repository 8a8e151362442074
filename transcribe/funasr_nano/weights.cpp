// The tensor set of a FunASR-Nano file, checked by name, type and extents.
#include <cstdio>
#include <string>

#include "blocks/binder.hpp"
#include "core/log.hpp"
#include "funasr_nano/model.hpp"

namespace transcribe::funasr_nano {

namespace {

constexpr const char* kWho = "funasr_nano";
using blocks::Types;

}  // namespace

// The encoder, the adaptor and the decoder are bound in that order, and a failure in one ends the
// call before the next is tried. Fields bound before the failure stay set, so w is complete only
// when the result is TRANSCRIBE_STATUS_OK.
transcribe_status bind_weights(ggml_context* ctx, const FunAsrNanoHParams& hp, FunAsrNanoWeights& w) {
  if (ctx == nullptr) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  constexpr auto kFail = TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  const sanm::EncoderShape shape{.d_input = hp.enc_d_input,
                                 .d_model = hp.enc_d_model,
                                 .d_ff = hp.enc_d_ff,
                                 .kernel = hp.enc_kernel_size,
                                 .n_blocks = hp.enc_n_blocks,
                                 .tp_blocks = hp.enc_tp_blocks};
  gguf::TensorBinder eb{ctx, kWho};
  if (!sanm::bind_encoder(eb, shape, w.enc)) return kFail;
  blocks::Binder b{ctx, kWho};
  const int64_t E = hp.adaptor_encoder_dim, P = hp.adaptor_pre_ffn_dim, L = hp.adaptor_llm_dim;
  const int64_t B = hp.adaptor_block_ffn_dim;
  // Extents go in ggml's order, input width first: {E, P} maps E to P, so its bias has length P,
  // and the second layer takes P on to L.
  w.linear1_w = b.bind("adaptor.linear1.weight", Types::matrix, {E, P});
  w.linear1_b = b.bind("adaptor.linear1.bias", Types::f32, {P});
  w.linear2_w = b.bind("adaptor.linear2.weight", Types::matrix, {P, L});
  w.linear2_b = b.bind("adaptor.linear2.bias", Types::f32, {L});
  // The blocks are sized before binding because each layer is filled in place through its slot.
  w.adaptor_blocks.assign(static_cast<size_t>(hp.adaptor_n_blocks), {});
  for (int32_t i = 0; i < hp.adaptor_n_blocks && b.ok; ++i)
    audio_lm::bind_encoder_layer(b, blocks::numbered("adaptor.blocks.%d.", i), L, B,
                                 w.adaptor_blocks[static_cast<size_t>(i)]);
  if (!b.ok) return kFail;
  const int64_t H = hp.dec_hidden, V = hp.dec_vocab_size, hd = hp.dec_head_dim;
  // The head counts are widened first, so the products are formed in 64 bits. With 16 heads, 8
  // key/value heads and a head size of 64, Q is 1024 and kv is 512.
  const int64_t Q = static_cast<int64_t>(hp.dec_n_heads) * hd, kv = static_cast<int64_t>(hp.dec_n_kv_heads) * hd;
  const int64_t N = hp.dec_intermediate;
  w.lm.token_embd = audio_lm::bind_token_embd(b, H, V);
  if (!b.ok) return kFail;
  w.lm.dec_layers.assign(static_cast<size_t>(hp.dec_n_layers), {});
  audio_lm::bind_decoder_layers(b, "dec.layers.%d.", H, Q, kv, N, hd,
                                "funasr_nano: ffn gate/up dtype mismatch at layer %d", w.lm.dec_layers);
  w.lm.output_norm = b.bind("dec.output_norm.weight", Types::f32, {H});
  return b.ok ? TRANSCRIBE_STATUS_OK : kFail;
}

}  // namespace transcribe::funasr_nano
