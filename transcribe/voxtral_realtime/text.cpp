// Host-side helpers of the runs: the padded clip, masks, argmax and text.
#include <cctype>
#include <cmath>

#include "voxtral_realtime/model.hpp"

namespace transcribe::voxtral_realtime {

// Prepares the host-side inputs of a run and turns its output back into text. The clip is laid out
// as left padding, audio rounded up to whole tokens and a tail of delay + 11 tokens, all zeros but
// the audio. The mask helpers build T by T matrices, and argmax and tokens_to_text handle the
// results.
std::vector<float> padded_signal(const Model& m, const float* pcm, int64_t n, int32_t delay) {
  const int64_t spt = m.hparams.samples_per_token(), left = int64_t{m.tokens.n_left_pad} * spt;
  const int64_t audio = (n + spt - 1) / spt * spt;
  std::vector<float> out(static_cast<size_t>(left + audio + (int64_t{delay} + 11) * spt), 0.0f);
  for (int64_t i = 0; i < n; ++i) out[static_cast<size_t>(left + i)] = pcm[i];
  return out;
}

// Control tokens are removed before decoding, and white space is trimmed only at the two ends.
std::string tokens_to_text(const Model& m, const std::vector<int32_t>& tokens) {
  std::vector<int32_t> kept;
  for (int32_t t : tokens)
    if (!m.tokenizer_.is_control(t)) kept.push_back(t);
  std::string s = m.tokenizer_.decode(kept.data(), static_cast<int32_t>(kept.size()));
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

// A tie goes to the lowest index.
int32_t argmax(const float* v, int32_t n) {
  int32_t best = 0;
  for (int32_t i = 1; i < n; ++i)
    if (v[i] > v[best]) best = i;
  return best;
}

// A window as long as the sequence hides only later positions.
void fill_causal_mask(std::vector<ggml_fp16_t>& out, int32_t T) { fill_window_mask(out, T, T); }

void fill_window_mask(std::vector<ggml_fp16_t>& out, int32_t T, int32_t window) {
  const ggml_fp16_t zero = ggml_fp32_to_fp16(0.0f), hidden = ggml_fp32_to_fp16(-INFINITY);
  out.assign(static_cast<size_t>(T) * T, hidden);
  // Row i sees itself and the window - 1 positions before it: with a window of 3, row 5 sees 3, 4
  // and 5.
  for (int32_t i = 0; i < T; ++i)
    for (int32_t j = 0; j <= i; ++j)
      if (i - j < window) out[static_cast<size_t>(i) * T + j] = zero;
}

void upload_window_inputs(ggml_tensor* positions, ggml_tensor* mask, int32_t T, int32_t window) {
  std::vector<int32_t> pos(static_cast<size_t>(T));
  for (int32_t i = 0; i < T; ++i) pos[static_cast<size_t>(i)] = i;
  upload(positions, pos.data(), pos.size());
  std::vector<ggml_fp16_t> m;
  fill_window_mask(m, T, window);
  upload(mask, m.data(), m.size());
}

int32_t speculative_count(const transcribe_run_params* params) {
  // A null or shorter struct gives 1 before the option is read.
  if (params == nullptr || params->struct_size < 68) return 1;
  const int32_t k = params->family_option;
  return k < 0 ? 1 : k > 8 ? 8 : k;
}

}  // namespace transcribe::voxtral_realtime
