/*
 * Reads the streaming Moonshine hyperparameters from GGUF metadata and refuses sets that the
 * graphs can't run. read_hparams collects the keys and carries one status through its readers;
 * only a clean read reaches validate. That checks signs, relations between fields and supported
 * options, and ends with check_sizes, whose products rely on the factors already being known to be
 * positive. max_audio_ms_for in turn relies on a product bounded there.
 */
#include <cmath>
#include <utility>

#include "core/checked.hpp"
#include "core/gguf_read.hpp"
#include "core/hparam_reader.hpp"
#include "core/log.hpp"
#include "moonshine_streaming/model.hpp"

namespace transcribe::moonshine_streaming {
namespace {

constexpr const char* kWho = "moonshine_streaming";
// A frame beyond a second of audio is no real model.
constexpr int32_t kMaxFrameLen = 16000;
constexpr int32_t kMaxHeadPad = 1024;

// Bounds the layer counts and the tensor sizes they lead to, so that later size arithmetic can't
// overflow on values from the file. Call it last: it expects positive fields.
transcribe_status check_sizes(const HParams& hp) {
  if (hp.enc_n_layers > checked::kMaxLayers || hp.dec_n_layers > checked::kMaxLayers)
    return gguf::refuse("moonshine_streaming: layer counts (enc=%d, dec=%d) exceed %d", hp.enc_n_layers, hp.dec_n_layers,
                static_cast<int>(checked::kMaxLayers));
  const int64_t De = hp.enc_d_model, Dd = hp.dec_d_model;
  // The factors follow tensor dimensions, such as Dd by vocab_size for the token table. The last
  // product covers the multiplication in max_audio_ms_for.
  const bool fits = checked::product(De, hp.frame_len, 4) && checked::product(De, De, 10, 4) &&
                    checked::product(De, hp.enc_n_heads, hp.enc_head_dim, 4) &&
                    checked::product(De, hp.enc_ffn_dim, 4) && checked::product(De, hp.max_position_embeddings, 4) &&
                    checked::product(De, Dd, 4) && checked::product(Dd, hp.vocab_size, 4) &&
                    checked::product(Dd, Dd, 4) && checked::product(Dd, hp.dec_ffn_dim, 2, 4) &&
                    checked::product(Dd, hp.max_position_embeddings, hp.dec_n_layers, 4, 64) &&
                    checked::product(hp.max_position_embeddings, 250);
  if (!fits) return gguf::refuse("moonshine_streaming: hparams give tensor sizes that overflow");
  return TRANSCRIBE_STATUS_OK;
}

// Returns at the first failed test, so each test may rely on the ones above it. Keep the
// positivity tests first.
transcribe_status validate(const HParams& hp) {
  if (hp.enc_n_layers <= 0 || hp.enc_d_model <= 0 || hp.enc_n_heads <= 0 || hp.enc_head_dim <= 0 || hp.enc_ffn_dim <= 0)
    return gguf::refuse("moonshine_streaming: encoder hparams must be positive");
  // The encoder's heads may be narrower in total than the model: 8 heads of 32 make 256, which
  // passes with a width of 320 as the attention output matrix maps back. Widening before the
  // product avoids 32-bit overflow.
  if (static_cast<uint64_t>(hp.enc_d_model) < static_cast<uint64_t>(hp.enc_n_heads) * static_cast<uint64_t>(hp.enc_head_dim))
    return gguf::refuse("moonshine_streaming: encoder d_model (%d) < n_heads (%d) * head_dim (%d)", hp.enc_d_model,
                hp.enc_n_heads, hp.enc_head_dim);
  if (hp.dec_n_layers <= 0 || hp.dec_d_model <= 0 || hp.dec_n_heads <= 0 || hp.dec_head_dim <= 0 ||
      hp.dec_ffn_dim <= 0 || hp.max_position_embeddings <= 0 || hp.vocab_size <= 0)
    return gguf::refuse("moonshine_streaming: decoder hparams must be positive");
  // The decoder needs equality, unlike the encoder: 8 heads of 32 require a width of exactly 256.
  if (int64_t{hp.dec_d_model} != int64_t{hp.dec_n_heads} * hp.dec_head_dim)
    return gguf::refuse("moonshine_streaming: decoder d_model (%d) != n_heads (%d) * head_dim (%d)", hp.dec_d_model,
                hp.dec_n_heads, hp.dec_head_dim);
  if (hp.enc_activation != "gelu")
    return gguf::refuse("moonshine_streaming: only \"gelu\" encoder activation supported (got \"%s\")", hp.enc_activation.c_str());
  if (hp.dec_activation != "silu")
    return gguf::refuse("moonshine_streaming: only \"silu\" decoder activation supported (got \"%s\")", hp.dec_activation.c_str());
  // decoder_stack always passes lm_head as the output table, so a tied model would have none to
  // offer.
  if (hp.tie_word_embeddings)
    return gguf::refuse("moonshine_streaming: tie_word_embeddings=true is not supported (reference always carries a separate "
                "proj_out.weight)");
  if (hp.attention_bias) return gguf::refuse("moonshine_streaming: attention_bias=true is not supported");
  // Written as a negated range so that NaN, which fails every comparison, is refused too.
  if (!(hp.partial_rotary_factor > 0.0f && hp.partial_rotary_factor <= 1.0f))
    return gguf::refuse("moonshine_streaming: invalid partial_rotary_factor=%g (expected (0, 1])",
                static_cast<double>(hp.partial_rotary_factor));
  // ggml's norm aborts on a negative epsilon; a NaN or infinite one spoils every frame.
  if (!(std::isfinite(hp.cmvn_eps) && hp.cmvn_eps >= 0.0f))
    return gguf::refuse("moonshine_streaming: \"stt.moonshine_streaming.cmvn_eps\" = %g is not a finite epsilon of at least 0",
                static_cast<double>(hp.cmvn_eps));
  if (hp.frontend_type != "raw")
    return gguf::refuse("moonshine_streaming: unsupported frontend type \"%s\" (only \"raw\")", hp.frontend_type.c_str());
  if (hp.sample_rate != 16000)
    return gguf::refuse("moonshine_streaming: unsupported sample_rate=%d (only 16000 Hz)", hp.sample_rate);
  if (hp.frame_len < 1) return gguf::refuse("moonshine_streaming: invalid encoder frame_len=%d", hp.frame_len);
  // Two entries, left then right, for each layer: 6 layers need exactly 12. Without this check,
  // looking up a layer's pair could run past the end.
  if (hp.sliding_windows.size() != 2 * static_cast<size_t>(hp.enc_n_layers))
    return gguf::refuse("moonshine_streaming: encoder.sliding_windows length %zu != 2 * n_layers (%d)",
                hp.sliding_windows.size(), hp.enc_n_layers);
  // An absent key defaults to enc_d_model, so this can only fail when the file states a different
  // width.
  if (hp.encoder_hidden_size != hp.enc_d_model)
    return gguf::refuse("moonshine_streaming: encoder_hidden_size (%d) disagrees with encoder.d_model (%d)",
                hp.encoder_hidden_size, hp.enc_d_model);
  if (hp.bos_token_id < 0 || hp.eos_token_id < 0 || hp.pad_token_id < 0 || hp.decoder_start_token_id < 0)
    return gguf::refuse("moonshine_streaming: special token IDs must be set");
  if (transcribe_status st = encdec::check_token_ids(hp, "stt.moonshine_streaming", kWho); st != TRANSCRIBE_STATUS_OK)
    return st;
  if (hp.frame_len > kMaxFrameLen)
    return gguf::refuse("moonshine_streaming: stt.moonshine_streaming.encoder.frame_len=%d outside [1, %d]", hp.frame_len,
                kMaxFrameLen);
  // Zero is allowed here, unlike for frame_len.
  if (hp.pad_head_dim_to_multiple_of < 0 || hp.pad_head_dim_to_multiple_of > kMaxHeadPad)
    return gguf::refuse("moonshine_streaming: stt.moonshine_streaming.pad_head_dim_to_multiple_of=%d outside [0, %d]",
                hp.pad_head_dim_to_multiple_of, kMaxHeadPad);
  return check_sizes(hp);
}

}  // namespace

// Counts 250 ms per position, so 4096 positions give 1,024,000 ms. The product is taken in 64
// bits; a count that is zero or negative gives 0.
int64_t max_audio_ms_for(const HParams& hp) {
  return hp.max_position_embeddings > 0 ? int64_t{hp.max_position_embeddings} * 250 : 0;
}

transcribe_status read_hparams(const gguf_context* ctx, HParams& hp) {
  if (ctx == nullptr) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  encdec::KeyReader r{ctx, "stt.moonshine_streaming", kWho};
  // The head width is passed by address so the reader fills it as a field of its own, independent
  // of d_model / n_heads.
  encdec::read_encoder(r, hp, &hp.enc_head_dim);
  r.f32("encoder.frame_ms", hp.frame_ms);
  r.u32("encoder.frame_len", hp.frame_len);
  r.ints("encoder.sliding_windows", hp.sliding_windows);
  encdec::read_decoder(r, hp, &hp.dec_head_dim, false, 0.8f);
  r.opt_f32("cmvn_eps", 1e-6f, hp.cmvn_eps);
  // The default is the encoder width read above, so read_encoder has to run before this line.
  r.opt_u32("encoder_hidden_size", hp.enc_d_model, hp.encoder_hidden_size);
  r.opt_bool("adapter_has_proj", false, hp.adapter_has_proj);
  encdec::read_frontend(r, hp);
  // Starts from the first reader's status, so the single test below covers both key prefixes.
  encdec::KeyReader top{ctx, "stt", kWho, r.st};
  top.opt_bool("capability.streaming", true, hp.streaming);
  if (top.st != TRANSCRIBE_STATUS_OK) return top.st;
  return validate(hp);
}

}  // namespace transcribe::moonshine_streaming
