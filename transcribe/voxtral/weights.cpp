// The tensor set of a Voxtral file, checked by name, type and extents.
#include <cstdio>
#include <string>

#include "cohere/weights.hpp"
#include "core/log.hpp"
#include "voxtral/model.hpp"

namespace transcribe::voxtral {

namespace {

using cohere::Types;

std::string numbered(const char* pattern, int32_t i) {
  char buf[128];
  std::snprintf(buf, sizeof buf, pattern, i);
  return buf;
}

}  // namespace

transcribe_status bind_weights(ggml_context* ctx, const VoxtralHParams& hp, VoxtralWeights& w) {
  if (ctx == nullptr) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  constexpr auto kFail = TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  cohere::Binder b{ctx, "voxtral"};
  const int64_t D = hp.enc_d_model, M = hp.enc_num_mel_bins, Fe = hp.enc_ffn_dim, P = hp.enc_max_source_positions;
  whisper::WhisperWeights& e = w.enc;
  e.conv0_w = b.bind("enc.conv.0.weight", Types::f32_f16, {3, M, D});
  e.conv0_b = b.bind("enc.conv.0.bias", Types::f32, {D});
  e.conv1_w = b.bind("enc.conv.1.weight", Types::f32_f16, {3, D, D});
  e.conv1_b = b.bind("enc.conv.1.bias", Types::f32, {D});
  e.enc_pos_emb = b.bind("enc.pos_emb.weight", Types::f32, {D, P});
  e.enc_final_norm_w = b.bind("enc.ln_post.weight", Types::f32, {D});
  e.enc_final_norm_b = b.bind("enc.ln_post.bias", Types::f32, {D});
  e.enc_layers.assign(static_cast<size_t>(hp.enc_n_layers), {});
  for (int32_t l = 0; l < hp.enc_n_layers && b.ok; ++l) {
    whisper::EncoderLayer& L = e.enc_layers[static_cast<size_t>(l)];
    const std::string p = numbered("enc.blocks.%d.", l);
    L.attn_norm_w = b.bind(p + "norm_attn.weight", Types::f32, {D});
    L.attn_norm_b = b.bind(p + "norm_attn.bias", Types::f32, {D});
    L.q_w = b.bind(p + "attn.q.weight", Types::matrix, {D, D});
    L.q_b = b.bind(p + "attn.q.bias", Types::f32, {D});
    L.k_w = b.bind(p + "attn.k.weight", Types::matrix, {D, D});
    L.v_w = b.bind(p + "attn.v.weight", Types::matrix, {D, D});
    L.v_b = b.bind(p + "attn.v.bias", Types::f32, {D});
    L.out_w = b.bind(p + "attn.out.weight", Types::matrix, {D, D});
    L.out_b = b.bind(p + "attn.out.bias", Types::f32, {D});
    L.ffn_norm_w = b.bind(p + "norm_ffn.weight", Types::f32, {D});
    L.ffn_norm_b = b.bind(p + "norm_ffn.bias", Types::f32, {D});
    L.fc1_w = b.bind(p + "ffn.fc1.weight", Types::matrix, {D, Fe});
    L.fc1_b = b.bind(p + "ffn.fc1.bias", Types::f32, {Fe});
    L.fc2_w = b.bind(p + "ffn.fc2.weight", Types::matrix, {Fe, D});
    L.fc2_b = b.bind(p + "ffn.fc2.bias", Types::f32, {D});
  }
  const int64_t H = hp.dec_hidden, V = hp.dec_vocab_size, hd = hp.dec_head_dim;
  w.proj1 = b.bind("proj.linear_1.weight", Types::matrix, {hp.proj_input_dim, H});
  w.proj2 = b.bind("proj.linear_2.weight", Types::matrix, {H, H});
  w.lm.token_embd = b.bind("dec.token_embd.weight", Types::matrix, {H, V});
  w.lm.output = b.bind("dec.output.weight", Types::matrix, {H, V});
  const int64_t Q = static_cast<int64_t>(hp.dec_n_heads) * hd, K = static_cast<int64_t>(hp.dec_n_kv_heads) * hd;
  const int64_t Fd = hp.dec_intermediate;
  w.lm.dec_layers.assign(static_cast<size_t>(hp.dec_n_layers), {});
  for (int32_t l = 0; l < hp.dec_n_layers && b.ok; ++l) {
    qwen3_asr::QwenAsrDecoderLayer& L = w.lm.dec_layers[static_cast<size_t>(l)];
    const std::string p = numbered("dec.blocks.%d.", l);
    qwen3_asr::bind_decoder_layer(b, p, H, Q, K, Fd, 0, L);
    if (b.ok && L.ffn_gate->type != L.ffn_up->type) {
      log_printf(TRANSCRIBE_LOG_LEVEL_ERROR, "voxtral: ffn gate/up dtype mismatch at layer %d (%d vs %d)", l,
                 static_cast<int>(L.ffn_gate->type), static_cast<int>(L.ffn_up->type));
      return kFail;
    }
  }
  w.lm.output_norm = b.bind("dec.output_norm.weight", Types::f32, {H});
  return b.ok ? TRANSCRIBE_STATUS_OK : kFail;
}

}  // namespace transcribe::voxtral
