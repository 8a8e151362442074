// Random-weight models at a real model's size, written to a temp folder.
#pragma once

#include <cmath>
#include <string>

#include "support/moonshine_tiny.hpp"
#include "support/whisper_files.hpp"

namespace transcribe::bench {

// Whisper base: 6 + 6 layers at 512, 8 heads, 80 bands, 51865 tokens.
inline std::string write_whisper_base() {
  whisper::test::TinySpec s;
  s.D = 512;
  s.H = 8;
  s.F = 2048;
  s.M = 80;
  s.S = 1500;
  s.T = 448;
  s.V = 51865;
  s.n_enc = 6;
  s.n_dec = 6;
  auto w = whisper::test::make_weights(s);
  // Random weights would decode to the whole context; the end-of-text token's own
  // embedding added at one position ends every window near there, at about the
  // tokens 30 s of speech give.
  constexpr int32_t kEot = 50257, kEndAt = 100;
  const auto& tok = w["dec.token_embd.weight"].data;
  auto& pos = w["dec.pos_emb.weight"].data;
  for (int32_t d = 0; d < s.D; ++d)
    pos[static_cast<size_t>(kEndAt) * s.D + d] += 50.0f * tok[static_cast<size_t>(kEot) * s.D + d];
  const std::string p = whisper::test::temp_path("bench_whisper_base.gguf");
  const bool ok = whisper::test::write_gguf(p, s, w, [](gguf_context* g) {
    gguf_set_val_u32(g, "stt.whisper.decoder_start_token_id", 50258);
    gguf_set_val_u32(g, "stt.whisper.no_timestamps_token_id", 50363);
    gguf_set_val_u32(g, "tokenizer.ggml.eos_token_id", 50257);
    gguf_set_val_bool(g, "stt.capability.lang_detect", false);
    gguf_set_val_bool(g, "stt.capability.translate", false);
  });
  return ok ? p : std::string();
}

// Moonshine tiny at its real size.
inline std::string write_moonshine_tiny() {
  namespace mt = moonshine::test;
  const mt::Spec s = mt::tiny_spec();
  auto w = mt::make_weights(s);
  // Weights at about 1/sqrt(fan-in), so activations stay in range.
  for (auto& [name, t] : w) {
    if (t.ne.size() < 2) continue;
    const double scale = 3.0 / std::sqrt(static_cast<double>(t.ne[0] * (t.ne.size() > 2 ? t.ne[1] : 1)));
    for (float& v : t.data) v = static_cast<float>(v * scale);
  }
  const std::string p = whisper::test::temp_path("bench_moonshine_tiny.gguf");
  return mt::write_gguf(p, s, w) ? p : std::string();
}

}  // namespace transcribe::bench
