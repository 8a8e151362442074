// The tensor set of a FunASR-Nano file, checked by name, type and extents.
#include <cstdio>
#include <string>

#include "cohere/weights.hpp"
#include "core/log.hpp"
#include "funasr_nano/model.hpp"

namespace transcribe::funasr_nano {

namespace {

constexpr const char* kWho = "funasr_nano";
using cohere::Types;

std::string numbered(const char* pattern, int32_t i) {
  char buf[64];
  std::snprintf(buf, sizeof buf, pattern, i);
  return buf;
}

}  // namespace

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
  cohere::Binder b{ctx, kWho};
  const int64_t E = hp.adaptor_encoder_dim, P = hp.adaptor_pre_ffn_dim, L = hp.adaptor_llm_dim;
  const int64_t B = hp.adaptor_block_ffn_dim;
  w.linear1_w = b.bind("adaptor.linear1.weight", Types::matrix, {E, P});
  w.linear1_b = b.bind("adaptor.linear1.bias", Types::f32, {P});
  w.linear2_w = b.bind("adaptor.linear2.weight", Types::matrix, {P, L});
  w.linear2_b = b.bind("adaptor.linear2.bias", Types::f32, {L});
  w.adaptor_blocks.assign(static_cast<size_t>(hp.adaptor_n_blocks), {});
  for (int32_t i = 0; i < hp.adaptor_n_blocks && b.ok; ++i) {
    FunAsrNanoAdaptorBlock& a = w.adaptor_blocks[static_cast<size_t>(i)];
    const std::string p = numbered("adaptor.blocks.%d", i);
    a.norm_attn_w = b.bind(p + ".norm_attn.weight", Types::f32, {L});
    a.norm_attn_b = b.bind(p + ".norm_attn.bias", Types::f32, {L});
    a.q_w = b.bind(p + ".attn.q.weight", Types::matrix, {L, L});
    a.q_b = b.bind(p + ".attn.q.bias", Types::f32, {L});
    a.k_w = b.bind(p + ".attn.k.weight", Types::matrix, {L, L});
    a.k_b = b.bind(p + ".attn.k.bias", Types::f32, {L});
    a.v_w = b.bind(p + ".attn.v.weight", Types::matrix, {L, L});
    a.v_b = b.bind(p + ".attn.v.bias", Types::f32, {L});
    a.out_w = b.bind(p + ".attn.out.weight", Types::matrix, {L, L});
    a.out_b = b.bind(p + ".attn.out.bias", Types::f32, {L});
    a.norm_ffn_w = b.bind(p + ".norm_ffn.weight", Types::f32, {L});
    a.norm_ffn_b = b.bind(p + ".norm_ffn.bias", Types::f32, {L});
    a.fc1_w = b.bind(p + ".ffn.fc1.weight", Types::matrix, {L, B});
    a.fc1_b = b.bind(p + ".ffn.fc1.bias", Types::f32, {B});
    a.fc2_w = b.bind(p + ".ffn.fc2.weight", Types::matrix, {B, L});
    a.fc2_b = b.bind(p + ".ffn.fc2.bias", Types::f32, {L});
  }
  if (!b.ok) return kFail;
  const int64_t H = hp.dec_hidden, V = hp.dec_vocab_size, hd = hp.dec_head_dim;
  const int64_t Q = static_cast<int64_t>(hp.dec_n_heads) * hd, kv = static_cast<int64_t>(hp.dec_n_kv_heads) * hd;
  const int64_t N = hp.dec_intermediate;
  ggml_tensor* t = ggml_get_tensor(ctx, "dec.token_embd.weight");
  const auto err = TRANSCRIBE_LOG_LEVEL_ERROR;
  if (t == nullptr) {
    log_printf(err, "funasr_nano: missing tensor \"dec.token_embd.weight\"");
    return kFail;
  }
  if (t->ne[0] != H) {
    log_printf(err, "funasr_nano: dec.token_embd.weight ne[0]=%lld, expected %lld", static_cast<long long>(t->ne[0]),
               static_cast<long long>(H));
    return kFail;
  }
  if (t->ne[1] != V) {
    log_printf(err, "funasr_nano: dec.token_embd.weight ne[1]=%lld, expected %lld", static_cast<long long>(t->ne[1]),
               static_cast<long long>(V));
    return kFail;
  }
  // Rows are gathered by id and the table is the head: a type neither reads would abort in ggml.
  w.lm.token_embd = b.bind("dec.token_embd.weight", Types::matrix, {H, V});
  w.lm.dec_layers.assign(static_cast<size_t>(hp.dec_n_layers), {});
  for (int32_t l = 0; l < hp.dec_n_layers && b.ok; ++l) {
    qwen3_asr::QwenAsrDecoderLayer& L2 = w.lm.dec_layers[static_cast<size_t>(l)];
    char buf[128];
    std::snprintf(buf, sizeof buf, "dec.layers.%d.", l);
    const std::string p = buf;
    qwen3_asr::bind_decoder_layer(b, p, H, Q, kv, N, hd, L2);
    if (b.ok && L2.ffn_gate->type != L2.ffn_up->type) {
      log_printf(err, "funasr_nano: ffn gate/up dtype mismatch at layer %d", l);
      return kFail;
    }
  }
  w.lm.output_norm = b.bind("dec.output_norm.weight", Types::f32, {H});
  return b.ok ? TRANSCRIBE_STATUS_OK : kFail;
}

}  // namespace transcribe::funasr_nano
