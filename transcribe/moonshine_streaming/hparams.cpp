#include <cmath>
#include <utility>

#include "core/checked.hpp"
#include "core/gguf_read.hpp"
#include "core/log.hpp"
#include "moonshine_streaming/model.hpp"

namespace transcribe::moonshine_streaming {
namespace {

constexpr const char* kWho = "moonshine_streaming";
// A frame beyond a second of audio is no real model.
constexpr int32_t kMaxFrameLen = 16000;
constexpr int32_t kMaxHeadPad = 1024;

transcribe_status fail(const char* format, auto... args) {
  log_printf(TRANSCRIBE_LOG_LEVEL_ERROR, format, args...);
  return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
}

transcribe_status fail(const char* text) {
  log_printf(TRANSCRIBE_LOG_LEVEL_ERROR, "%s", text);
  return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
}

// Ids feed ggml's row gather, which aborts on a row past the table.
transcribe_status check_token_ids(const HParams& hp) {
  const std::pair<const char*, int32_t> ids[] = {
      {"stt.moonshine_streaming.bos_token_id", hp.bos_token_id},
      {"stt.moonshine_streaming.eos_token_id", hp.eos_token_id},
      {"stt.moonshine_streaming.pad_token_id", hp.pad_token_id},
      {"stt.moonshine_streaming.decoder_start_token_id", hp.decoder_start_token_id},
  };
  for (const auto& [key, id] : ids) {
    if (id >= hp.vocab_size)
      return fail("moonshine_streaming: %s=%d is outside the vocabulary [0, %d)", key, id, hp.vocab_size);
  }
  return TRANSCRIBE_STATUS_OK;
}

transcribe_status check_sizes(const HParams& hp) {
  if (hp.enc_n_layers > checked::kMaxLayers || hp.dec_n_layers > checked::kMaxLayers)
    return fail("moonshine_streaming: layer counts (enc=%d, dec=%d) exceed %d", hp.enc_n_layers, hp.dec_n_layers,
                static_cast<int>(checked::kMaxLayers));
  const int64_t De = hp.enc_d_model, Dd = hp.dec_d_model;
  const bool fits = checked::product(De, hp.frame_len, 4) && checked::product(De, De, 10, 4) &&
                    checked::product(De, hp.enc_n_heads, hp.enc_head_dim, 4) &&
                    checked::product(De, hp.enc_ffn_dim, 4) && checked::product(De, hp.max_position_embeddings, 4) &&
                    checked::product(De, Dd, 4) && checked::product(Dd, hp.vocab_size, 4) &&
                    checked::product(Dd, Dd, 4) && checked::product(Dd, hp.dec_ffn_dim, 2, 4) &&
                    checked::product(Dd, hp.max_position_embeddings, hp.dec_n_layers, 4, 64) &&
                    checked::product(hp.max_position_embeddings, 250);
  if (!fits) return fail("moonshine_streaming: hparams give tensor sizes that overflow");
  return TRANSCRIBE_STATUS_OK;
}

transcribe_status validate(const HParams& hp) {
  if (hp.enc_n_layers <= 0 || hp.enc_d_model <= 0 || hp.enc_n_heads <= 0 || hp.enc_head_dim <= 0 || hp.enc_ffn_dim <= 0)
    return fail("moonshine_streaming: encoder hparams must be positive");
  if (static_cast<uint64_t>(hp.enc_d_model) < static_cast<uint64_t>(hp.enc_n_heads) * static_cast<uint64_t>(hp.enc_head_dim))
    return fail("moonshine_streaming: encoder d_model (%d) < n_heads (%d) * head_dim (%d)", hp.enc_d_model,
                hp.enc_n_heads, hp.enc_head_dim);
  if (hp.dec_n_layers <= 0 || hp.dec_d_model <= 0 || hp.dec_n_heads <= 0 || hp.dec_head_dim <= 0 ||
      hp.dec_ffn_dim <= 0 || hp.max_position_embeddings <= 0 || hp.vocab_size <= 0)
    return fail("moonshine_streaming: decoder hparams must be positive");
  if (int64_t{hp.dec_d_model} != int64_t{hp.dec_n_heads} * hp.dec_head_dim)
    return fail("moonshine_streaming: decoder d_model (%d) != n_heads (%d) * head_dim (%d)", hp.dec_d_model,
                hp.dec_n_heads, hp.dec_head_dim);
  if (hp.enc_activation != "gelu")
    return fail("moonshine_streaming: only \"gelu\" encoder activation supported (got \"%s\")", hp.enc_activation.c_str());
  if (hp.dec_activation != "silu")
    return fail("moonshine_streaming: only \"silu\" decoder activation supported (got \"%s\")", hp.dec_activation.c_str());
  if (hp.tie_word_embeddings)
    return fail("moonshine_streaming: tie_word_embeddings=true is not supported (reference always carries a separate "
                "proj_out.weight)");
  if (hp.attention_bias) return fail("moonshine_streaming: attention_bias=true is not supported");
  if (!(hp.partial_rotary_factor > 0.0f && hp.partial_rotary_factor <= 1.0f))
    return fail("moonshine_streaming: invalid partial_rotary_factor=%g (expected (0, 1])",
                static_cast<double>(hp.partial_rotary_factor));
  // ggml's norm aborts on a negative epsilon; a NaN or infinite one spoils every frame.
  if (!(std::isfinite(hp.cmvn_eps) && hp.cmvn_eps >= 0.0f))
    return fail("moonshine_streaming: \"stt.moonshine_streaming.cmvn_eps\" = %g is not a finite epsilon of at least 0",
                static_cast<double>(hp.cmvn_eps));
  if (hp.frontend_type != "raw")
    return fail("moonshine_streaming: unsupported frontend type \"%s\" (only \"raw\")", hp.frontend_type.c_str());
  if (hp.sample_rate != 16000)
    return fail("moonshine_streaming: unsupported sample_rate=%d (only 16000 Hz)", hp.sample_rate);
  if (hp.frame_len < 1) return fail("moonshine_streaming: invalid encoder frame_len=%d", hp.frame_len);
  if (hp.sliding_windows.size() != 2 * static_cast<size_t>(hp.enc_n_layers))
    return fail("moonshine_streaming: encoder.sliding_windows length %zu != 2 * n_layers (%d)",
                hp.sliding_windows.size(), hp.enc_n_layers);
  if (hp.encoder_hidden_size != hp.enc_d_model)
    return fail("moonshine_streaming: encoder_hidden_size (%d) disagrees with encoder.d_model (%d)",
                hp.encoder_hidden_size, hp.enc_d_model);
  if (hp.bos_token_id < 0 || hp.eos_token_id < 0 || hp.pad_token_id < 0 || hp.decoder_start_token_id < 0)
    return fail("moonshine_streaming: special token IDs must be set");
  if (transcribe_status st = check_token_ids(hp); st != TRANSCRIBE_STATUS_OK) return st;
  if (hp.frame_len > kMaxFrameLen)
    return fail("moonshine_streaming: stt.moonshine_streaming.encoder.frame_len=%d outside [1, %d]", hp.frame_len,
                kMaxFrameLen);
  if (hp.pad_head_dim_to_multiple_of < 0 || hp.pad_head_dim_to_multiple_of > kMaxHeadPad)
    return fail("moonshine_streaming: stt.moonshine_streaming.pad_head_dim_to_multiple_of=%d outside [0, %d]",
                hp.pad_head_dim_to_multiple_of, kMaxHeadPad);
  return check_sizes(hp);
}

}  // namespace

transcribe_status find_u32_or_default(const gguf_context* ctx, const char* key, int32_t def, int32_t& out) {
  uint32_t v = 0;
  const int r = gguf::find_u32(ctx, key, v);
  if (r == 2) return fail("%s: KV %s has wrong type", kWho, key);
  out = r == 1 ? static_cast<int32_t>(v) : def;
  return TRANSCRIBE_STATUS_OK;
}

transcribe_status find_f32_or_default(const gguf_context* ctx, const char* key, float& out, float def) {
  float v = def;
  const int r = gguf::find_f32(ctx, key, v);
  if (r == 2) return fail("%s: KV %s has wrong type", kWho, key);
  out = r == 1 ? v : def;
  return TRANSCRIBE_STATUS_OK;
}

transcribe_status read_sliding_windows(const gguf_context* ctx, std::vector<int32_t>& out) {
  const char* key = "stt.moonshine_streaming.encoder.sliding_windows";
  const int64_t id = gguf_find_key(ctx, key);
  if (id < 0) return fail("%s: missing required KV %s", kWho, key);
  if (gguf_get_kv_type(ctx, id) != GGUF_TYPE_ARRAY) return fail("%s: KV %s is not an array", kWho, key);
  const gguf_type t = gguf_get_arr_type(ctx, id);
  if (t != GGUF_TYPE_UINT32 && t != GGUF_TYPE_INT32)
    return fail("%s: KV %s array element type is not u32/i32 (got %d)", kWho, key, static_cast<int>(t));
  const size_t n = gguf_get_arr_n(ctx, id);
  const auto* data = static_cast<const int32_t*>(gguf_get_arr_data(ctx, id));
  out.assign(data, data + n);
  return TRANSCRIBE_STATUS_OK;
}

int64_t max_audio_ms_for(const HParams& hp) {
  return hp.max_position_embeddings > 0 ? int64_t{hp.max_position_embeddings} * 250 : 0;
}

transcribe_status read_hparams(const gguf_context* ctx, HParams& hp) {
  if (ctx == nullptr) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  transcribe_status st = TRANSCRIBE_STATUS_OK;
  auto step = [&](auto&& read) {
    if (st == TRANSCRIBE_STATUS_OK) st = read();
  };
  auto u32 = [&](const char* key, int32_t& out) {
    step([&] {
      uint32_t v = 0;
      transcribe_status r = gguf::require_u32(ctx, key, kWho, v);
      if (r == TRANSCRIBE_STATUS_OK) out = static_cast<int32_t>(v);
      return r;
    });
  };
  auto f32 = [&](const char* key, float& out) { step([&] { return gguf::require_f32(ctx, key, kWho, out); }); };
  auto str = [&](const char* key, std::string& out) { step([&] { return gguf::require_str(ctx, key, kWho, out); }); };
  auto boolean = [&](const char* key, bool def, bool& out) {
    step([&] { return gguf::optional_bool(ctx, key, kWho, def, out); });
  };
  auto ou32 = [&](const char* key, const int32_t& def, int32_t& out) {
    step([&] { return find_u32_or_default(ctx, key, def, out); });
  };
  auto of32 = [&](const char* key, float def, float& out) {
    step([&] { return find_f32_or_default(ctx, key, out, def); });
  };

  u32("stt.moonshine_streaming.encoder.n_layers", hp.enc_n_layers);
  u32("stt.moonshine_streaming.encoder.d_model", hp.enc_d_model);
  u32("stt.moonshine_streaming.encoder.n_heads", hp.enc_n_heads);
  ou32("stt.moonshine_streaming.encoder.n_kv_heads", hp.enc_n_heads, hp.enc_n_kv_heads);
  u32("stt.moonshine_streaming.encoder.head_dim", hp.enc_head_dim);
  u32("stt.moonshine_streaming.encoder.ffn_dim", hp.enc_ffn_dim);
  str("stt.moonshine_streaming.encoder.activation", hp.enc_activation);
  f32("stt.moonshine_streaming.encoder.frame_ms", hp.frame_ms);
  u32("stt.moonshine_streaming.encoder.frame_len", hp.frame_len);
  step([&] { return read_sliding_windows(ctx, hp.sliding_windows); });
  u32("stt.moonshine_streaming.decoder.n_layers", hp.dec_n_layers);
  u32("stt.moonshine_streaming.decoder.d_model", hp.dec_d_model);
  u32("stt.moonshine_streaming.decoder.n_heads", hp.dec_n_heads);
  ou32("stt.moonshine_streaming.decoder.n_kv_heads", hp.dec_n_heads, hp.dec_n_kv_heads);
  u32("stt.moonshine_streaming.decoder.head_dim", hp.dec_head_dim);
  u32("stt.moonshine_streaming.decoder.ffn_dim", hp.dec_ffn_dim);
  str("stt.moonshine_streaming.decoder.activation", hp.dec_activation);
  u32("stt.moonshine_streaming.decoder.vocab_size", hp.vocab_size);
  u32("stt.moonshine_streaming.decoder.max_position_embeddings", hp.max_position_embeddings);
  boolean("stt.moonshine_streaming.decoder.tie_word_embeddings", false, hp.tie_word_embeddings);
  u32("stt.moonshine_streaming.bos_token_id", hp.bos_token_id);
  u32("stt.moonshine_streaming.eos_token_id", hp.eos_token_id);
  u32("stt.moonshine_streaming.pad_token_id", hp.pad_token_id);
  u32("stt.moonshine_streaming.decoder_start_token_id", hp.decoder_start_token_id);
  of32("stt.moonshine_streaming.partial_rotary_factor", 0.8f, hp.partial_rotary_factor);
  of32("stt.moonshine_streaming.rope_theta", 10000.0f, hp.rope_theta);
  boolean("stt.moonshine_streaming.attention_bias", false, hp.attention_bias);
  ou32("stt.moonshine_streaming.pad_head_dim_to_multiple_of", 0, hp.pad_head_dim_to_multiple_of);
  of32("stt.moonshine_streaming.cmvn_eps", 1e-6f, hp.cmvn_eps);
  ou32("stt.moonshine_streaming.encoder_hidden_size", hp.enc_d_model, hp.encoder_hidden_size);
  boolean("stt.moonshine_streaming.adapter_has_proj", false, hp.adapter_has_proj);
  str("stt.frontend.type", hp.frontend_type);
  u32("stt.frontend.sample_rate", hp.sample_rate);
  boolean("stt.capability.lang_detect", false, hp.lang_detect);
  boolean("stt.capability.translate", false, hp.translate);
  boolean("stt.capability.timestamps", false, hp.timestamps);
  boolean("stt.capability.streaming", true, hp.streaming);
  if (st != TRANSCRIBE_STATUS_OK) return st;
  return validate(hp);
}

}  // namespace transcribe::moonshine_streaming
