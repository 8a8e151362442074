// Random F16 audio-language models of real size: Qwen3-ASR 0.6B, Canary-Qwen 2.5B, FunASR-Nano, Granite Speech 2B.
#pragma once

#include <filesystem>
#include <string>
#include <vector>
#include "support/canary_qwen_tiny.hpp"
#include "support/funasr_nano_tiny.hpp"
#include "support/granite_tiny.hpp"
#include "support/qwen3_asr_tiny.hpp"
#include "support/random_gguf.hpp"

namespace transcribe::bench::alm_models {

namespace ct = transcribe::cohere::test;
using transcribe::whisper::test::WeightMap;

// Thirty seconds at 16 kHz, 480000 samples.
constexpr int32_t kSamples = 16000 * 30;

// The numeric value also goes into the model's file name, which keeps the families' files apart.
enum Family { kQwen, kCanaryQwen, kFunAsr, kGranite };

// Named tokens keep their ids and each remaining id gets a filler: 5 names with n = 7 add "t5" and
// "t6". A list already n long or longer is returned unchanged.
inline std::vector<std::string> padded(std::vector<std::string> named, int64_t n) {
  for (auto i = static_cast<int64_t>(named.size()); i < n; ++i) named.push_back("t" + std::to_string(i));
  return named;
}

// Keeps only the dimensions and converts to the map type that the random writer takes; the data
// vectors stay empty.
inline transcribe::parakeet::test::WeightMap shapes(const WeightMap& w) {
  transcribe::parakeet::test::WeightMap out;
  for (const auto& [name, t] : w) out[name] = {t.ne, {}};
  return out;
}

// The family's tiny writer at full size, with the vocabulary grown to V.
inline std::string write_model(Family f) {
  // This flag is global, so it is raised only while the weight maps are built and lowered before
  // the file is written. A return added in between would leave it set for later callers.
  ct::g_shapes_only = true;
  WeightMap w;
  std::function<void(gguf_context*)> keys;
  int64_t V = 0, H = 0;
  const char* vocab_key = "";
  std::vector<std::string> named;
  if (f == kQwen) {
    namespace q = transcribe::qwen3_asr::test;
    q::Spec s;
    // Width and head count must divide evenly: 896 / 14 gives 64 per head.
    s.D = 896, s.heads = 14, s.F = 3584, s.M = 128, s.C = 480, s.layers = 18, s.window = 50;
    s.H = 1024, s.n_heads = 16, s.n_kv = 8, s.hd = 128, s.I = 3072, s.Ld = 28, s.max_pos = 65536;
    w = q::make_weights(s), keys = q::keys(s), V = 151936, H = s.H, vocab_key = "stt.qwen3_asr.decoder.vocab_size";
    named = q::vocab();
  } else if (f == kCanaryQwen) {
    namespace c = transcribe::canary_qwen::test;
    c::Spec s;
    s.enc.D = 1024, s.enc.Hd = 8, s.enc.F = 4096, s.enc.K = 9, s.enc.C = 256, s.enc.layers = 32, s.enc.pos_max = 5000;
    s.H = 2048, s.n_heads = 16, s.n_kv = 8, s.hd = 128, s.I = 6144, s.Ld = 28, s.max_pos = 40960;
    w = c::make_weights(s), keys = c::keys(s), V = 151936, H = s.H, vocab_key = "stt.canary_qwen.decoder.vocab_size";
    named = c::vocab();
  } else if (f == kFunAsr) {
    namespace n = transcribe::funasr_nano::test;
    n::Spec s;
    s.M = 80, s.lfr_m = 7, s.lfr_n = 6, s.D = 512, s.heads = 4, s.F = 2048, s.K = 11, s.blocks = 50, s.tp = 20;
    s.E = 512, s.P = 2048, s.L = 1024, s.B = 2048, s.a_heads = 8, s.a_dhead = 128, s.a_blocks = 2;
    s.H = 1024, s.n_heads = 16, s.n_kv = 8, s.hd = 128, s.I = 3072, s.Ld = 28, s.max_pos = 40960;
    w = n::make_weights(s), keys = n::keys(s), V = 151936, H = s.H, vocab_key = "stt.funasr_nano.decoder.vocab_size";
    named = n::vocab();
  } else {
    namespace g = transcribe::granite::test;
    g::Spec s;
    s.M = 80, s.H = 1024, s.heads = 8, s.hd = 128, s.O = 348, s.mult = 4, s.K = 15, s.exp = 2, s.maxpos = 512;
    s.ctx = 200, s.layers = 16, s.cat = {};
    s.P = 1024, s.PI = 4096, s.Pheads = 16, s.Players = 2, s.window = 15, s.down = 5;
    s.D = 2048, s.Dh = 32, s.Dkv = 8, s.Dhd = 64, s.I = 8192, s.Ld = 40, s.max_pos = 131072;
    s.emb = 12.0f, s.logits = 8.0f, s.attn = 0.015625f, s.residual = 0.22f;
    w = g::make_weights(s), keys = g::keys(s), V = 100352, H = s.D, vocab_key = "stt.granite.decoder.vocab_size";
    named = g::vocab();
    // Granite's output matrix has a row per token too, so it must grow to V along with the
    // embedding.
    w["dec.output.weight"] = {{H, V}, {}};
  }
  // Replaces the tiny embedding with V rows of width H. V must agree in three places: this shape,
  // the vocab_size key and the length of the token list.
  w["dec.token_embd.weight"] = {{H, V}, {}};
  ct::g_shapes_only = false;
  const std::string path = ct::temp_path("alm_bench_" + std::to_string(f) + ".gguf");
  // The family's keys go in first so that the full-size values replace the tiny ones. The
  // token_type array has an entry per token, so one made for the tiny vocabulary would not fit V
  // tokens and is dropped.
  transcribe::bench::write_random_f16(path, shapes(w), [&](gguf_context* g) {
    keys(g);
    gguf_set_val_u32(g, vocab_key, static_cast<uint32_t>(V));
    transcribe::whisper::test::set_str_array(g, "tokenizer.ggml.tokens", padded(named, V));
    gguf_remove_key(g, "tokenizer.ggml.token_type");
  });
  // The file stays on disk; deleting it is left to the caller.
  return path;
}

}  // namespace transcribe::bench::alm_models
