// A random-weight streaming Moonshine of real size (6 + 6 layers at 320).
#pragma once

#include <cmath>
#include <string>

#include "support/moonshine_streaming_tiny.hpp"

namespace transcribe::bench::streaming_models {

// Weights of a width-d network drawn at about 1/sqrt(d), so activations stay in range.
inline void scale_all(transcribe::moonshine_streaming::test::WeightMap& w) {
  for (auto& [name, t] : w) {
    if (t.ne.size() < 2) continue;
    const double s = 1.0 / std::sqrt(static_cast<double>(t.ne[0] * (t.ne.size() > 2 ? t.ne[1] : 1)));
    for (float& v : t.data) v = static_cast<float>(v * s * 3.0);
  }
}

inline std::string write_model() {
  namespace st = transcribe::moonshine_streaming::test;
  st::Spec s;
  s.De = s.Dd = 320;
  s.He = s.Hd = 8;
  s.hde = 40;
  s.Fe = 1280;
  s.Fd = 1280;
  s.Le = s.Ld = 6;
  s.V = 32768;
  s.P = 4096;
  s.F = 80;
  s.windows = {16, 4, 16, 4, 16, 1, 16, 1, 16, 1, 16, 1};
  auto w = st::make_weights(s);
  scale_all(w);
  const std::string p = transcribe::whisper::test::temp_path("bench_streaming.gguf");
  st::write_gguf(p, s, w);
  return p;
}

}  // namespace transcribe::bench::streaming_models
