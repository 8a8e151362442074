// Tiny SenseVoice models written with ggml's GGUF writer.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "support/cohere_tiny.hpp"
#include "support/funasr_nano_tiny.hpp"
#include "support/mel_keys.hpp"

namespace transcribe::sensevoice::test {

using cohere::test::put;
using whisper::test::Lcg;
using whisper::test::Weight;
using whisper::test::WeightMap;

// in() is the width of lfr_m stacked mel frames, 8 * 3 = 24 by default. It differs from D = 16, so
// only the first encoder layer changes the width. sanm() hands on four sizes and leaves the other
// Spec's remaining fields at their defaults.
struct Spec {
  int M = 8, lfr_m = 3, lfr_n = 2, D = 16, heads = 2, F = 32, K = 5, blocks = 3, tp = 1;
  int in() const { return M * lfr_m; }
  funasr_nano::test::Spec sanm() const {
    funasr_nano::test::Spec s;
    s.D = D, s.heads = heads, s.F = F, s.K = K;
    return s;
  }
};

// The values are positions in vocab(), from kBlank = 0 to kAngle = 12 for "<|de|>", so both lists
// must change together.
enum Tok : int32_t { kBlank, kBos, kEos, kZh, kEn, kNospeech, kHappy, kSpeech, kWithItn, kHe, kLlo, kX, kAngle };
inline std::vector<std::string> vocab() {
  return {"<blank>", "<s>", "</s>", "<|zh|>", "<|en|>", "<|nospeech|>", "<|HAPPY|>", "<|Speech|>", "<|withitn|>",
          "\xE2\x96\x81he", "llo", "\xE2\x96\x81x", "<|de|>", "<pad13>", "<pad14>", "<pad15>"};
}
// Rows of the prefix table for lang_auto, zh, en, yue, ja, ko, nospeech, withitn, woitn.
constexpr int kRows[] = {0, 3, 4, 7, 8, 9, 13, 14, 15};

// One generator is passed through the calls in turn, so a tensor added in the middle changes the
// values drawn after it.
inline WeightMap make_weights(const Spec& s, uint32_t seed = 29) {
  WeightMap m;
  Lcg rng{seed};
  const auto sp = s.sanm();
  funasr_nano::test::put_sanm(m, rng, "enc.encoders0.0", s.in(), sp);
  // `blocks` counts encoders0.0 too: 3 blocks give encoders.0 and encoders.1 here.
  for (int i = 0; i < s.blocks - 1; ++i) funasr_nano::test::put_sanm(m, rng, "enc.encoders." + std::to_string(i), s.D, sp);
  for (int i = 0; i < s.tp; ++i) funasr_nano::test::put_sanm(m, rng, "enc.tp_encoders." + std::to_string(i), s.D, sp);
  for (const char* n : {"enc.after_norm", "enc.tp_norm"}) {
    put(m, rng, std::string(n) + ".weight", {s.D}, 0.1, 1.0);
    put(m, rng, std::string(n) + ".bias", {s.D}, 0.1);
  }
  put(m, rng, "frontend.cmvn.shift", {s.in()}, 0.5, -8.0);
  put(m, rng, "frontend.cmvn.scale", {s.in()}, 0.05, 0.3);
  // The 16 rows are those of the prefix table, and must reach past the largest entry of kRows, 15.
  // They are not tied to the vocabulary's size.
  put(m, rng, "enc.embed.weight", {s.in(), 16}, 0.5);
  const auto V = static_cast<int64_t>(vocab().size());
  put(m, rng, "ctc.head.weight", {s.D, V}, 0.4);
  put(m, rng, "ctc.head.bias", {V}, 0.2);
  return m;
}

// Every weight zero but one entry of the CTC bias: every frame reads `cls`.
inline WeightMap constant_weights(const Spec& s, int32_t cls) {
  WeightMap m = make_weights(s);
  for (auto& [name, w] : m) std::fill(w.data.begin(), w.data.end(), 0.0f);
  // With the head's matrix zero, the encoder cannot reach the logits: `cls` gets 5 and the other
  // 15 pieces get 0, a softmax share of about 0.91. `cls` must be a valid index into vocab().
  m["ctc.head.bias"].data[static_cast<size_t>(cls)] = 5.0f;
  return m;
}

inline void set_keys(gguf_context* g, const Spec& s) {
  auto u32 = [&](const char* k, int v) { gguf_set_val_u32(g, k, static_cast<uint32_t>(v)); };
  auto str = [&](const char* k, const char* v) { gguf_set_val_str(g, k, v); };
  str("general.architecture", "sensevoice");
  u32("stt.sensevoice.encoder.n_blocks", s.blocks);
  u32("stt.sensevoice.encoder.tp_blocks", s.tp);
  u32("stt.sensevoice.encoder.d_model", s.D);
  u32("stt.sensevoice.encoder.d_input", s.in());
  u32("stt.sensevoice.encoder.n_heads", s.heads);
  u32("stt.sensevoice.encoder.d_ff", s.F);
  u32("stt.sensevoice.encoder.kernel_size", s.K);
  u32("stt.sensevoice.encoder.sanm_shift", 0);
  str("stt.sensevoice.encoder.attention_type", "sanm");
  const char* rows[] = {"lang_auto", "lang_zh", "lang_en", "lang_yue", "lang_ja",
                        "lang_ko",   "lang_nospeech", "withitn", "woitn"};
  // Names and rows pair up by position, so "withitn" at index 7 gets row 14. Reordering one list
  // alone would mix up the prefixes.
  for (size_t i = 0; i < std::size(rows); ++i)
    u32(("stt.sensevoice.special." + std::string(rows[i])).c_str(), kRows[i]);
  transcribe::test::set_fbank_keys(g, s.M, s.lfr_m, s.lfr_n, "per_feature");
  str("tokenizer.ggml.model", "unigram");
  whisper::test::set_str_array(g, "tokenizer.ggml.tokens", vocab());
  std::vector<int32_t> types(vocab().size(), 1);
  // Type 3 marks control pieces and 1 normal text. kAngle lies behind the text pieces, outside
  // this range, so it is set on its own.
  for (int32_t t = kBlank; t <= kWithItn; ++t) types[static_cast<size_t>(t)] = 3;
  types[kAngle] = 3;
  gguf_set_arr_data(g, "tokenizer.ggml.token_type", GGUF_TYPE_INT32, types.data(), types.size());
}

// The Spec is captured by value, so the returned function may outlive the caller's.
inline std::function<void(gguf_context*)> keys(const Spec& s, std::function<void(gguf_context*)> edit = {}) {
  return cohere::test::then_edit([s](gguf_context* g) { set_keys(g, s); }, std::move(edit));
}

}  // namespace transcribe::sensevoice::test
