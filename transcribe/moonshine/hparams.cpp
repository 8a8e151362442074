/*
 * Fills HParams from a GGUF header and refuses values the Moonshine graphs cannot be built from.
 * read_hparams runs all reads through one KeyReader, looks at the status it carries once at the
 * end, and only then calls validate. The checks in validate are ordered: positive counts come
 * before the remainders that divide by them, and the three-entry test comes before the stem lists
 * are indexed. check_sizes comes last because its products need positive factors, equal encoder
 * and decoder widths and a full stem. The first check that fails decides the returned status.
 */
#include <cmath>
#include <cstdio>
#include <tuple>

#include "blocks/encdec.hpp"
#include "blocks/encdec_records.hpp"
#include "core/checked.hpp"
#include "core/gguf_read.hpp"
#include "core/hparam_reader.hpp"
#include "core/log.hpp"
#include "moonshine/model.hpp"

namespace transcribe::moonshine {
namespace {

constexpr const char* kWho = "moonshine";
// Stem kernels and strides beyond a second of audio are no real model; a zero stride would divide by zero.
constexpr int32_t kMaxStem = 16000;
constexpr int32_t kMaxHeadPad = 1024;

// Both ends of the range are accepted. An empty list passes, since the loop has nothing to look
// at, so the caller has to settle the count first. Strides of {64, 0, 2}, for example, are refused
// at entry 1 with value 0.
transcribe_status check_stem(const char* key, const std::vector<int32_t>& v) {
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i] < 1 || v[i] > kMaxStem)
      return gguf::refuse("moonshine: %s entry %zu (%d) outside [1, %d]", key, i, v[i], kMaxStem);
  }
  return TRANSCRIBE_STATUS_OK;
}

// Sizes the weights and caches will need, in 64 bits, before any of them is made.
transcribe_status check_sizes(const HParams& hp) {
  // The encoder's layer count appears in none of the products below, so this cap is its only upper
  // bound here. The decoder's count is a factor in one of them.
  if (hp.enc_n_layers > checked::kMaxLayers || hp.dec_n_layers > checked::kMaxLayers)
    return gguf::refuse("moonshine: layer counts (enc=%d, dec=%d) exceed %d", hp.enc_n_layers, hp.dec_n_layers,
                static_cast<int>(checked::kMaxLayers));
  // One width serves for both halves because validate has already refused a file whose encoder and
  // decoder widths differ.
  const int64_t D = hp.enc_d_model;
  // Entries 1 and 2 of the stem lists are read without a size test, which relies on validate
  // having required three of each. The product with 250 is the one max_audio_ms_for later computes
  // from the same field. A new weight or cache whose size grows with an hparam needs its own
  // product here.
  const bool fits = checked::product(D, D, 4) && checked::product(D, hp.enc_ffn_dim, 4) &&
                    checked::product(D, hp.dec_ffn_dim, 2, 4) && checked::product(D, hp.vocab_size, 4) &&
                    checked::product(D, hp.max_position_embeddings, hp.dec_n_layers, 4, 64) &&
                    checked::product(hp.max_position_embeddings, 250) &&
                    checked::product(hp.conv_kernel_sizes[1], hp.conv_channels[0], hp.conv_channels[1], 4) &&
                    checked::product(hp.conv_kernel_sizes[2], hp.conv_channels[1], hp.conv_channels[2], 4);
  if (!fits) return gguf::refuse("moonshine: hparams give tensor sizes that overflow");
  return TRANSCRIBE_STATUS_OK;
}

// Later checks lean on earlier ones, so moving one up can divide by zero or index an empty list. A
// new check belongs after those that establish what it reads.
transcribe_status validate(const HParams& hp) {
  if (hp.enc_n_layers <= 0 || hp.enc_d_model <= 0 || hp.enc_n_heads <= 0 || hp.enc_ffn_dim <= 0)
    return gguf::refuse("moonshine: encoder hparams must be positive");
  // The head count is known to be positive here, so the remainder is defined. A width of 288 with
  // 8 heads gives heads of 36; a width of 290 leaves 2 over and is refused.
  if (hp.enc_d_model % hp.enc_n_heads != 0)
    return gguf::refuse("moonshine: enc d_model (%d) not divisible by n_heads (%d)", hp.enc_d_model, hp.enc_n_heads);
  if (hp.dec_n_layers <= 0 || hp.dec_d_model <= 0 || hp.dec_n_heads <= 0 || hp.dec_ffn_dim <= 0 ||
      hp.max_position_embeddings <= 0 || hp.vocab_size <= 0)
    return gguf::refuse("moonshine: decoder hparams must be positive");
  if (hp.dec_d_model % hp.dec_n_heads != 0)
    return gguf::refuse("moonshine: dec d_model (%d) not divisible by n_heads (%d)", hp.dec_d_model, hp.dec_n_heads);
  if (hp.enc_d_model != hp.dec_d_model)
    return gguf::refuse("moonshine: encoder d_model (%d) != decoder d_model (%d); cross-attn would mismatch", hp.enc_d_model,
                hp.dec_d_model);
  if (hp.enc_activation != "gelu")
    return gguf::refuse("moonshine: only \"gelu\" encoder activation is supported (got \"%s\")", hp.enc_activation.c_str());
  if (hp.dec_activation != "silu")
    return gguf::refuse("moonshine: only \"silu\" decoder activation is supported (got \"%s\")", hp.dec_activation.c_str());
  // The step graphs get their scores by multiplying with the token embedding, so a model with a
  // head of its own would be decoded with the wrong matrix.
  if (!hp.tie_word_embeddings)
    return gguf::refuse("moonshine: stt.moonshine.decoder.tie_word_embeddings=false is not supported (no separate lm_head tensor)");
  if (hp.attention_bias)
    return gguf::refuse("moonshine: stt.moonshine.attention_bias=true is not supported (catalog has no attn bias slots)");
  // Written as a negated range so that NaN, which fails both comparisons, is refused along with
  // values outside it.
  if (!(hp.partial_rotary_factor > 0.0f && hp.partial_rotary_factor <= 1.0f))
    return gguf::refuse("moonshine: invalid partial_rotary_factor=%g (expected (0, 1])",
                static_cast<double>(hp.partial_rotary_factor));
  // Positions reach attention only through the rotation: a head must rotate at least one pair.
  for (const auto& [part, d, h] : {std::tuple{"encoder", hp.enc_d_model, hp.enc_n_heads},
                                   std::tuple{"decoder", hp.dec_d_model, hp.dec_n_heads}}) {
    // The division is exact, as both remainders were checked above. The loop tests each half on
    // its own because the two may have different head counts and so different head widths.
    const int32_t n_rot = encdec::rotary_dims(d / h, hp.partial_rotary_factor);
    if (n_rot < 2)
      return gguf::refuse("moonshine: %s heads of width %d rotate %d dimensions at partial_rotary_factor %g; at least 2 are "
                  "needed (stt.moonshine.%s.n_heads, stt.moonshine.partial_rotary_factor)",
                  part, d / h, n_rot, static_cast<double>(hp.partial_rotary_factor), part);
  }
  if (hp.frontend_type != "raw")
    return gguf::refuse("moonshine: unsupported frontend type \"%s\" (only \"raw\")", hp.frontend_type.c_str());
  if (hp.sample_rate != 16000) return gguf::refuse("moonshine: unsupported sample_rate=%d (only 16000 Hz)", hp.sample_rate);
  // The counts must be settled before c[0] to c[2] are read below and before check_stem, which
  // would let an empty list through.
  if (hp.conv_channels.size() != 3 || hp.conv_kernel_sizes.size() != 3 || hp.conv_strides.size() != 3)
    return gguf::refuse("moonshine: conv stem expected 3 entries each (channels=%zu, kernel_sizes=%zu, strides=%zu)",
                hp.conv_channels.size(), hp.conv_kernel_sizes.size(), hp.conv_strides.size());
  const auto& c = hp.conv_channels;
  // The first and last channel counts are tied to the model width, while the middle one is free
  // and only has to be positive. With a width of 288, channels [288, 576, 288] pass and [288, 576,
  // 576] do not.
  if (c[0] != hp.enc_d_model || c[2] != c[0])
    return gguf::refuse("moonshine: conv stem channels [%d, %d, %d] disagree with enc_d_model=%d", c[0], c[1], c[2],
                hp.enc_d_model);
  if (hp.groupnorm_num_groups != 1)
    return gguf::refuse("moonshine: only num_groups=1 GroupNorm is supported (got %d)", hp.groupnorm_num_groups);
  // ggml's norm aborts on a negative epsilon; a NaN or infinite one spoils every value after the stem.
  if (!(std::isfinite(hp.groupnorm_eps) && hp.groupnorm_eps >= 0.0f))
    return gguf::refuse("moonshine: \"stt.moonshine.conv_stem.groupnorm_eps\" = %g is not a finite epsilon of at least 0",
                static_cast<double>(hp.groupnorm_eps));
  // A negative end id could never equal a chosen token, so decoding would run on to the position
  // cap. The start id is fed to the decoder as its first token.
  if (hp.bos_token_id < 0 || hp.eos_token_id < 0 || hp.pad_token_id < 0 || hp.decoder_start_token_id < 0)
    return gguf::refuse("moonshine: special token IDs must be set");
  if (transcribe_status st = encdec::check_token_ids(hp, "stt.moonshine", kWho); st != TRANSCRIBE_STATUS_OK) return st;
  if (c[1] < 1) return gguf::refuse("moonshine: stt.moonshine.conv_stem.channels entry 1 (%d) must be positive", c[1]);
  if (transcribe_status st = check_stem("stt.moonshine.conv_stem.kernel_sizes", hp.conv_kernel_sizes);
      st != TRANSCRIBE_STATUS_OK)
    return st;
  if (transcribe_status st = check_stem("stt.moonshine.conv_stem.strides", hp.conv_strides); st != TRANSCRIBE_STATUS_OK)
    return st;
  if (hp.pad_head_dim_to_multiple_of < 0 || hp.pad_head_dim_to_multiple_of > kMaxHeadPad)
    return gguf::refuse("moonshine: stt.moonshine.pad_head_dim_to_multiple_of=%d outside [0, %d]",
                hp.pad_head_dim_to_multiple_of, kMaxHeadPad);
  return check_sizes(hp);
}

}  // namespace

// The fields of hp are written before they are judged, so after an error its contents must not be
// used. A null context is an invalid argument and leaves hp untouched.
transcribe_status read_hparams(const gguf_context* ctx, HParams& hp) {
  if (ctx == nullptr) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  encdec::KeyReader r{ctx, "stt.moonshine", kWho};
  encdec::read_encoder(r, hp, nullptr);
  encdec::read_decoder(r, hp, nullptr, true, 0.9f);
  r.ints("conv_stem.channels", hp.conv_channels);
  r.ints("conv_stem.kernel_sizes", hp.conv_kernel_sizes);
  r.ints("conv_stem.strides", hp.conv_strides);
  // Both defaults match the initialisers in HParams and pass validate, so a file without these two
  // keys still loads.
  r.opt_u32("conv_stem.groupnorm_num_groups", 1, hp.groupnorm_num_groups);
  r.opt_f32("conv_stem.groupnorm_eps", 1e-5f, hp.groupnorm_eps);
  encdec::read_frontend(r, hp);
  // None of the reads above is checked by itself; a failure is held in the reader. Without this
  // test validate would judge half-read fields and report a misleading cause.
  if (r.st != TRANSCRIBE_STATUS_OK) return r.st;
  return validate(hp);
}

}  // namespace transcribe::moonshine
