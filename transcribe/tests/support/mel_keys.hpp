// The stt.frontend.* keys of the tiny test models' front ends. A mel front
// end: 16 kHz, no dither, 0 to 8 kHz; the rest per family.
#pragma once

#include <cstdint>

#include "gguf.h"

namespace transcribe::test {

struct MelKeySpec {
  const char* type = "mel";
  int32_t num_mels = 8, n_fft = 400, win_length = 400, hop_length = 160;
  const char* window = "hann_periodic";
  const char* normalize = "global";
  float pre_emphasis = 0.0f;
};

inline void set_mel_keys(gguf_context* g, const MelKeySpec& s) {
  auto u32 = [&](const char* k, int32_t v) { gguf_set_val_u32(g, k, static_cast<uint32_t>(v)); };
  gguf_set_val_str(g, "stt.frontend.type", s.type);
  u32("stt.frontend.num_mels", s.num_mels);
  u32("stt.frontend.sample_rate", 16000);
  u32("stt.frontend.n_fft", s.n_fft);
  u32("stt.frontend.win_length", s.win_length);
  u32("stt.frontend.hop_length", s.hop_length);
  gguf_set_val_str(g, "stt.frontend.window", s.window);
  gguf_set_val_str(g, "stt.frontend.normalize", s.normalize);
  gguf_set_val_f32(g, "stt.frontend.dither", 0.0f);
  gguf_set_val_f32(g, "stt.frontend.pre_emphasis", s.pre_emphasis);
  gguf_set_val_f32(g, "stt.frontend.f_min", 0.0f);
  gguf_set_val_f32(g, "stt.frontend.f_max", 8000.0f);
}

// The keys of a Kaldi-style filter-bank front end that stacks lfr_m frames
// every lfr_n: 16 kHz, 25 ms Hamming windows every 10 ms, no dither.
inline void set_fbank_keys(gguf_context* g, int32_t num_mels, int32_t lfr_m, int32_t lfr_n, const char* normalize) {
  auto u32 = [&](const char* k, int32_t v) { gguf_set_val_u32(g, k, static_cast<uint32_t>(v)); };
  gguf_set_val_str(g, "stt.frontend.type", "kaldi_fbank_lfr");
  u32("stt.frontend.num_mels", num_mels);
  u32("stt.frontend.sample_rate", 16000);
  u32("stt.frontend.n_fft", 512);
  u32("stt.frontend.win_length", 400);
  u32("stt.frontend.hop_length", 160);
  gguf_set_val_str(g, "stt.frontend.window", "hamming");
  gguf_set_val_str(g, "stt.frontend.normalize", normalize);
  gguf_set_val_str(g, "stt.frontend.fbank_style", "kaldi_htk");
  gguf_set_val_f32(g, "stt.frontend.dither", 0.0f);
  u32("stt.frontend.lfr_m", lfr_m);
  u32("stt.frontend.lfr_n", lfr_n);
}

}  // namespace transcribe::test
