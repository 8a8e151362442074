// Random models of real size: SenseVoice small, GigaAM, MedASR and Granite Speech NAR.
#pragma once

#include <filesystem>
#include <string>
#include <vector>
#include "support/gigaam_tiny.hpp"
#include "support/granite_nar_tiny.hpp"
#include "support/medasr_tiny.hpp"
#include "support/random_gguf.hpp"
#include "support/sensevoice_tiny.hpp"

namespace transcribe::bench::ctc_models {

namespace ct = transcribe::cohere::test;
using transcribe::whisper::test::WeightMap;

constexpr int32_t kSeconds = 20;
// 16000 samples a second for 20 seconds makes 320000 samples.
constexpr int32_t kSamples = 16000 * kSeconds;

// The numeric value ends up in the file name, so kSenseVoice writes bench_ctc_0.gguf and
// kGraniteNar bench_ctc_3.gguf. Reordering the entries renames the files.
enum Family { kSenseVoice, kGigaam, kMedAsr, kGraniteNar };

// Converts one map type to the other that write_random_f16 takes, keeping names and dimensions and
// leaving the values empty.
inline transcribe::parakeet::test::WeightMap shapes(const WeightMap& w) {
  transcribe::parakeet::test::WeightMap out;
  for (const auto& [name, t] : w) out[name] = {t.ne, {}};
  return out;
}

// The named pieces, then fillers up to n.
inline std::vector<std::string> padded(std::vector<std::string> v, int64_t n) {
  // The index keeps the fillers distinct from one another: 25 named pieces padded to 1025 gain t25
  // to t1024. A list already n long or longer comes back unchanged, never cut. The hex escape ends
  // at the t because t is no hex digit.
  for (auto i = static_cast<int64_t>(v.size()); i < n; ++i) v.push_back("\xE2\x96\x81t" + std::to_string(i));
  return v;
}

// Sets `dim` of each named tensor to n.
inline void resize(transcribe::parakeet::test::WeightMap& w, std::initializer_list<const char*> names, size_t dim, int64_t n) {
  // Each name must already be in the map with more than `dim` dimensions, since operator[] would
  // insert an empty entry for an unknown one.
  for (const char* name : names) w[name].ne[dim] = n;
}

// Front-end and embedding tables the loaders take in F32 only, or not quantised.
inline bool is_table(const std::string& name) {
  // rfind at position 0 is a prefix test, so the whole frontend group matches, while the other
  // names must match exactly.
  return name.rfind("frontend.", 0) == 0 || name == "enc.embed.weight" || name == "prj.query" ||
         name == "prj.window_positions";
}

inline std::string write_model(Family f) {
  // Must be raised before make_weights runs, so that models of this size are described by shapes
  // alone.
  ct::g_shapes_only = true;
  transcribe::parakeet::test::WeightMap w;
  std::function<void(gguf_context*)> keys;
  ggml_type matrices = GGML_TYPE_F16;
  const std::string path = ct::temp_path("bench_ctc_" + std::to_string(f) + ".gguf");
  if (f == kSenseVoice) {
    namespace sv = transcribe::sensevoice::test;
    sv::Spec s;
    s.M = 80, s.lfr_m = 7, s.lfr_n = 6, s.D = 512, s.heads = 4, s.F = 2048, s.K = 11, s.blocks = 50, s.tp = 20;
    const int64_t V = 25055;
    w = shapes(sv::make_weights(s));
    // make_weights sizes the head for the short test vocabulary, so both head tensors are
    // stretched to the V tokens that the padded list will hold.
    resize(w, {"ctc.head.weight"}, 1, V);
    resize(w, {"ctc.head.bias"}, 0, V);
    // Captures by value, because the function is called after this branch and its locals are gone.
    keys = [s, V](gguf_context* g) {
      sv::set_keys(g, s);
      transcribe::whisper::test::set_str_array(g, "tokenizer.ggml.tokens", padded(sv::vocab(), V));
      // A token type array holds one entry per token, so one made for the short vocabulary would
      // not fit the padded list.
      gguf_remove_key(g, "tokenizer.ggml.token_type");
    };
  } else if (f == kGigaam) {
    namespace gg = transcribe::gigaam::test;
    gg::Spec s;
    s.M = 64, s.n_fft = 512, s.d = 768, s.heads = 16, s.ff = 3072, s.K = 5, s.k_sub = 5, s.layers = 16;
    s.H = 320, s.J = 320;
    const int64_t V = 1025;
    w = shapes(gg::make_weights(s));
    resize(w, {"pred.embed.weight", "joint.out.weight"}, 1, V);
    resize(w, {"joint.out.bias"}, 0, V);
    keys = [s, V](gguf_context* g) {
      gg::set_keys(g, s);
      // Set after set_keys, so these counts replace the ones for the short vocabulary and agree
      // with the resized tensors.
      gguf_set_val_u32(g, "stt.gigaam.predictor.vocab", static_cast<uint32_t>(V));
      gguf_set_val_u32(g, "stt.gigaam.joint.num_classes", static_cast<uint32_t>(V));
      transcribe::whisper::test::set_str_array(g, "tokenizer.ggml.tokens", padded(gg::vocab(), V));
    };
  } else if (f == kMedAsr) {
    namespace ma = transcribe::medasr::test;
    ma::Spec s;
    // The vocabulary size is part of this Spec, so make_weights already uses 512 and no tensor
    // needs resizing.
    s.M = 128, s.h = 512, s.heads = 8, s.I = 2048, s.K = 33, s.C = 512, s.layers = 17, s.V = 512;
    w = shapes(ma::make_weights(s));
    keys = [s](gguf_context* g) {
      ma::set_keys(g, s);
      transcribe::whisper::test::set_str_array(g, "tokenizer.ggml.tokens", padded(ma::vocab(), s.V));
    };
  } else {
    namespace gn = transcribe::granite_nar::test;
    gn::Spec s;
    s.M = 80, s.H = 1024, s.heads = 8, s.hd = 128, s.O = 348, s.bpe = 4097, s.pool = 4, s.ffm = 4, s.K = 15, s.exp = 2;
    s.max_pos = 512, s.C = 200, s.L = 16, s.layer_indices = {4, 8, 12, -1};
    s.P = 2048, s.ratio = 2, s.p_heads = 32, s.p_layers = 2, s.B = 15, s.D = 5;
    s.Hd = 2048, s.I = 4096, s.n_heads = 16, s.n_kv = 4, s.dhd = 128, s.Ld = 40, s.max_ctx = 4096;
    const int64_t V = 49160;
    w = shapes(gn::make_weights(s));
    resize(w, {"dec.token_embd.weight"}, 1, V);
    keys = [s, V](gguf_context* g) {
      gn::set_keys(g, s);
      gguf_set_val_u32(g, "stt.granite_nar.text.vocab_size", static_cast<uint32_t>(V));
      transcribe::whisper::test::set_str_array(g, "tokenizer.ggml.tokens", padded(gn::vocab(), V));
    };
    // Q8_0 packs 32 values into 34 bytes where F16 takes 64, which nearly halves the largest of
    // these files.
    matrices = GGML_TYPE_Q8_0;
  }
  // The flag is global: lowered here so that later make_weights calls in the same process produce
  // values again.
  ct::g_shapes_only = false;
  transcribe::bench::write_random_f16(path, w, keys, matrices, is_table);
  return path;
}

}  // namespace transcribe::bench::ctc_models
