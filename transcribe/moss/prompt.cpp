/*
 * Lays out one utterance's token prompt and places its audio rows in it. build_prompt sets a span
 * of placeholder ids and time marker digits between the fixed prefix and suffix, and reports where
 * the placeholders are. build_audio_injection takes those positions to spread the encoder's rows
 * over the prompt.
 */
#include "moss/prompt.hpp"

#include <algorithm>
#include <string>

namespace transcribe::moss {

void append_audio_tokens(AudioSpan& span, int32_t n) {
  for (int32_t i = 0; i < n; ++i) {
    span.positions.push_back(static_cast<int32_t>(span.ids.size()));
    span.ids.push_back(span.placeholder);
  }
}

void build_audio_span(const MossHParams& hp, int32_t T_enc, std::vector<int32_t>& ids,
                      std::vector<int32_t>& positions) {
  AudioSpan span;
  span.placeholder = hp.audio_token_id;
  const int32_t N = T_enc;
  const float r = hp.audio_tokens_per_second;
  const int32_t I = hp.time_marker_every_seconds;
  if (N >= 1) {
    // k is cut to whole tokens and S to whole seconds. With N = 125, r = 12.5 and I = 5, k is 62
    // and S is 10, so the span is 62 audio tokens, the digit 5, 62 more, the digits 1 and 0, then
    // the last audio token.
    const auto k = static_cast<int64_t>(static_cast<float>(I) * r);
    const auto S = static_cast<int64_t>(static_cast<float>(N) / r);
    if (!hp.enable_time_marker || I < 1 || k < 1 || I > S) {
      append_audio_tokens(span, N);
    } else {
      int64_t consumed = 0;
      for (int64_t t = I; t <= S; t += I) {
        const int64_t target = std::min<int64_t>((t / I) * k, N);
        if (target > consumed) {
          append_audio_tokens(span, static_cast<int32_t>(target - consumed));
          consumed = target;
        }
        for (char c : std::to_string(t)) span.ids.push_back(hp.digit_ids[static_cast<size_t>(c - '0')]);
      }
      if (N > consumed) append_audio_tokens(span, static_cast<int32_t>(N - consumed));
    }
  }
  ids = std::move(span.ids);
  positions = std::move(span.positions);
}

void build_prompt(const MossHParams& hp, int32_t T_enc, std::vector<int32_t>& prompt,
                  std::vector<int32_t>& audio_positions) {
  prompt = hp.prompt_prefix;
  const auto P = static_cast<int32_t>(prompt.size());
  std::vector<int32_t> ids, positions;
  build_audio_span(hp, T_enc, ids, positions);
  prompt.insert(prompt.end(), ids.begin(), ids.end());
  audio_positions.clear();
  // Positions count from the start of the span; adding the prefix length makes them prompt
  // positions.
  for (int32_t p : positions) audio_positions.push_back(p + P);
  prompt.insert(prompt.end(), hp.prompt_suffix.begin(), hp.prompt_suffix.end());
}

void build_audio_injection(int32_t width, int32_t T_prompt, const std::vector<float>& audio,
                           const std::vector<int32_t>& audio_positions, std::vector<float>& dense,
                           std::vector<float>& keep) {
  const auto H = static_cast<size_t>(width);
  dense.assign(static_cast<size_t>(T_prompt) * H, 0.0f);
  // Text positions keep 1 and a zero row; audio positions get 0 and their encoder row.
  keep.assign(static_cast<size_t>(T_prompt), 1.0f);
  for (size_t i = 0; i < audio_positions.size(); ++i) {
    const auto p = static_cast<size_t>(audio_positions[i]);
    std::copy_n(audio.begin() + static_cast<std::ptrdiff_t>(i * H), H, dense.begin() + static_cast<std::ptrdiff_t>(p * H));
    keep[p] = 0.0f;
  }
}

int32_t audio_token_count(int32_t n, const MossHParams& hp) {
  const int64_t s = 2LL * hp.hop_length * hp.audio_merge_size;
  if (n < 1 || s < 1) return 0;
  // Rounds up, so a started stretch counts as a token: with s = 1280, 1280 samples give 1 and 1281
  // give 2.
  return static_cast<int32_t>((n - 1) / s + 1);
}

}  // namespace transcribe::moss
