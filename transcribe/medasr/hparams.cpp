// The stt.medasr.* keys, the front end's through MelKeys, and their checks.
#include "core/hparam_reader.hpp"
#include "medasr/model.hpp"

namespace transcribe::medasr {

using gguf::refuse;

// Reads the keys in two rounds, encoder then CTC and front end, and checks each round before its
// values are used. Later code leans on these checks: tensor shapes, head splits and frame counts
// are computed from hp without testing again.
transcribe_status read_hparams(const gguf_context* ctx, HParams& hp) {
  gguf::HparamReader r = gguf::bounded_reader(ctx, "medasr");
  r.positive("stt.medasr.encoder.n_layers", hp.n_layers);
  r.u32("stt.medasr.encoder.hidden", hp.hidden);
  r.u32("stt.medasr.encoder.n_heads", hp.n_heads);
  r.u32("stt.medasr.encoder.n_kv_heads", hp.n_kv_heads);
  r.u32("stt.medasr.encoder.head_dim", hp.head_dim);
  r.u32("stt.medasr.encoder.intermediate", hp.intermediate);
  r.str("stt.medasr.encoder.hidden_act", hp.hidden_act);
  r.u32("stt.medasr.encoder.conv_kernel", hp.conv_kernel);
  r.f32("stt.medasr.encoder.conv_residual_w0", hp.conv_residual_w0);
  r.f32("stt.medasr.encoder.conv_residual_w1", hp.conv_residual_w1);
  r.f32("stt.medasr.encoder.ff_residual_w0", hp.ff_residual_w0);
  r.f32("stt.medasr.encoder.ff_residual_w1", hp.ff_residual_w1);
  r.eps("stt.medasr.encoder.layer_norm_eps", hp.layer_norm_eps);
  r.u32("stt.medasr.encoder.max_pos_emb", hp.max_pos_emb);
  r.f32("stt.medasr.encoder.batch_norm_momentum", hp.batch_norm_momentum);
  r.f32("stt.medasr.encoder.rope_theta", hp.rope_theta);
  r.str("stt.medasr.encoder.rope_type", hp.rope_type);
  r.u32("stt.medasr.encoder.num_mel_bins", hp.num_mel_bins);
  r.u32("stt.medasr.encoder.sub_kernel", hp.sub_kernel);
  r.u32("stt.medasr.encoder.sub_stride", hp.sub_stride);
  r.u32("stt.medasr.encoder.sub_channels", hp.sub_channels);
  r.u32("stt.medasr.encoder.sub_n_layers", hp.sub_n_layers);
  // Read errors are collected in r.st, so this must come before the checks that calculate with the
  // values.
  if (r.st != TRANSCRIBE_STATUS_OK) return r.st;
  // The sign test comes first, since a remainder by zero is undefined. 512 features over 8 heads
  // pass, with 64 each.
  if (hp.n_heads <= 0 || hp.hidden % hp.n_heads != 0)
    return refuse("medasr: invariant hidden %% n_heads != 0 (hidden=%d, n_heads=%d)", hp.hidden, hp.n_heads);
  // build_encoder_graph writes out exactly two convolutions, so another count would leave tensors
  // unused or missing.
  if (hp.sub_stride != 2 || hp.sub_n_layers != 2)
    return refuse("medasr: unsupported subsampling shape (n_layers=%d, stride=%d) — only 2 stride-2 convs implemented",
                  hp.sub_n_layers, hp.sub_stride);
  if (hp.rope_type != "default") return refuse("medasr: unsupported rope_type=%s (expected default)", hp.rope_type.c_str());
  // The encoder splits hidden evenly over n_heads for queries, keys and values alike, and gates with SiLU.
  if (hp.head_dim != hp.hidden / hp.n_heads)
    return refuse("medasr: stt.medasr.encoder.head_dim (%d) != hidden / n_heads (%d)", hp.head_dim,
                  hp.hidden / hp.n_heads);
  // attn_k and attn_v are bound as [h, h] matrices and reshaped to n_heads, which leaves no room
  // for fewer key heads.
  if (hp.n_kv_heads != hp.n_heads)
    return refuse("medasr: stt.medasr.encoder.n_kv_heads (%d) != n_heads (%d): grouped keys and values are not "
                  "supported",
                  hp.n_kv_heads, hp.n_heads);
  if (hp.hidden_act != "silu" && hp.hidden_act != "swish")
    return refuse("medasr: unsupported stt.medasr.encoder.hidden_act \"%s\" (only silu)", hp.hidden_act.c_str());
  r.u32("stt.medasr.ctc.vocab_size", hp.vocab_size);
  r.u32("stt.medasr.ctc.blank_id", hp.blank_id);
  MelKeyRules mel;
  // Keys marked unread are not taken from the file; load_into sets pre_emphasis itself and takes
  // the band's edges from mel_lower_hz and mel_upper_hz.
  mel.dither = mel.pre_emphasis = mel.f_min = mel.f_max = mel.center = MelKey::unread;
  mel.pad_mode = mel.mel_norm = mel.log_clamp_min = MelKey::required;
  mel.band_hz = true;
  read_mel_keys(r, hp, mel);
  if (r.st != TRANSCRIBE_STATUS_OK) return r.st;
  if (transcribe_status st =
          gguf::check_frontend_sizes("medasr", hp.num_mels, hp.n_fft, hp.win_length, hp.hop_length, hp.sample_rate);
      st != TRANSCRIBE_STATUS_OK)
    return st;
  // The first dense layer multiplies the mel frames; the kernels divide and pad.
  if (hp.num_mel_bins != hp.num_mels)
    return refuse("medasr: encoder.num_mel_bins (%d) != frontend.num_mels (%d)", hp.num_mel_bins, hp.num_mels);
  if (hp.conv_kernel < 1 || hp.sub_kernel < 1)
    return refuse("medasr: conv_kernel (%d) and sub_kernel (%d) must be at least 1", hp.conv_kernel, hp.sub_kernel);
  return TRANSCRIBE_STATUS_OK;
}

// Duration of one encoder frame, rounded down: a hop of 160 at 16000 Hz with two stride-2 layers
// gives 160 * 4 * 1000 / 16000 = 40 ms. Returns 0 where hop or rate is not positive.
int64_t ms_per_encoder_frame(const HParams& hp) {
  if (hp.hop_length < 1 || hp.sample_rate < 1) return 0;
  int64_t f = 4;
  if (hp.sub_stride > 0 && hp.sub_n_layers > 0) {
    f = 1;
    for (int32_t i = 0; i < hp.sub_n_layers; ++i) f *= hp.sub_stride;
  }
  // Widening the first factor keeps the whole product in 64 bits.
  return static_cast<int64_t>(hp.hop_length) * f * 1000 / hp.sample_rate;
}

// The audio that max_pos_emb encoder frames span: 1024 positions of 40 ms give 40960 ms. Returns 0
// if either factor is below 1.
int64_t max_audio_ms(const HParams& hp) {
  const int64_t ms = ms_per_encoder_frame(hp);
  return ms < 1 || hp.max_pos_emb < 1 ? 0 : ms * hp.max_pos_emb;
}

// Frames left after the two unpadded convolutions of build_encoder_graph; the two must agree.
int32_t encoder_frames(const HParams& hp, int32_t T) {
  if (hp.sub_stride < 1) return 0;
  // The comparison is needed because C++ division rounds towards zero: 4 frames under a kernel of
  // 5 would give -1 / 2 + 1 = 1 instead of 0.
  const int32_t T1 = T >= hp.sub_kernel ? (T - hp.sub_kernel) / hp.sub_stride + 1 : 0;
  return T1 >= hp.sub_kernel ? (T1 - hp.sub_kernel) / hp.sub_stride + 1 : 0;
}

int64_t min_mel_frames(const HParams& hp) {
  // Each stage needs sub_kernel frames out of the one before it.
  const int64_t k = hp.sub_kernel, st = hp.sub_stride;
  // The least T for which encoder_frames gives 1. Kernel 5 and stride 2 need 5 + 4 * 2 = 13: 13
  // frames become 5, then 1, while 12 become 4, then 0.
  return k + (k - 1) * st;
}

}  // namespace transcribe::medasr
