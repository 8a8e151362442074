// Tiny Cohere ASR models written with ggml's GGUF writer: a seeded
// FastConformer encoder over 128 mel bins and a decoder whose layers can be
// silenced, so that its output follows the position table alone.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "ggml-backend.h"
#include "gguf.h"
#include "support/log_capture.hpp"
#include "support/mel_keys.hpp"
#include "support/moonshine_tiny.hpp"
#include "support/whisper_files.hpp"
#include "transcribe.h"

namespace transcribe::cohere::test {

using whisper::test::Lcg;
using whisper::test::Weight;
using whisper::test::WeightMap;

struct Spec {
  int D = 8, Hd = 2, F = 16, K = 3, C = 2, layers = 1;  // encoder
  int H = 16, heads = 2, I = 24, Ld = 1, S = 64;       // decoder
  int pos_max = 100;
  std::string activation = "relu";
};

// The vocabulary: the prompt's pieces, then what the spelling decoder writes.
enum Tok : int32_t {
  kMark, kCtx, kSot, kEmo, kEn, kDe, kPnc, kNoItn, kNoTs, kNoDiar, kEot, kH, kI, kX, kPad14, kPad15
};
inline std::vector<std::string> vocab() {
  return {"\xE2\x96\x81", "<|startofcontext|>", "<|startoftranscript|>", "<|emo:undefined|>", "<|en|>", "<|de|>",
          "<|pnc|>", "<|noitn|>", "<|notimestamp|>", "<|nodiarize|>", "<|endoftext|>", "\xE2\x96\x81h", "i", "x",
          "<pad14>", "<pad15>"};
}

// Benchmarks set this to make shapes only: they fill the data as they write.
inline bool g_shapes_only = false;

inline void put(WeightMap& m, Lcg& rng, const std::string& name, std::vector<int64_t> ne, double scale,
                double offset = 0) {
  size_t n = 1;
  for (int64_t d : ne) n *= static_cast<size_t>(d);
  Weight w{std::move(ne), std::vector<float>(g_shapes_only ? 0 : n)};
  for (float& v : w.data) v = static_cast<float>(offset + scale * rng.next());
  m[name] = std::move(w);
}

inline void put_encoder(WeightMap& m, Lcg& rng, const Spec& s) {
  const int64_t D = s.D, C = s.C, F = s.F;
  put(m, rng, "enc.pre_encode.conv.0.weight", {3, 3, 1, C}, 0.4);
  for (const char* k : {"2", "5"}) put(m, rng, std::string("enc.pre_encode.conv.") + k + ".weight", {3, 3, 1, C}, 0.4);
  for (const char* k : {"3", "6"}) put(m, rng, std::string("enc.pre_encode.conv.") + k + ".weight", {1, 1, C, C}, 0.4);
  for (const char* k : {"0", "2", "3", "5", "6"}) put(m, rng, std::string("enc.pre_encode.conv.") + k + ".bias", {C}, 0.1);
  put(m, rng, "enc.pre_encode.out.weight", {C * 16, D}, 0.3);
  put(m, rng, "enc.pre_encode.out.bias", {D}, 0.1);
  for (int i = 0; i < s.layers; ++i) {
    const std::string p = "enc.blocks." + std::to_string(i) + ".";
    for (const char* n : {"norm_ff1", "norm_attn", "norm_conv", "norm_ff2", "norm_out"}) {
      put(m, rng, p + n + ".weight", {D}, 0.1, 1.0);
      put(m, rng, p + n + ".bias", {D}, 0.1);
    }
    for (const char* f : {"ff1", "ff2"}) {
      put(m, rng, p + f + ".linear1.weight", {D, F}, 0.3);
      put(m, rng, p + f + ".linear1.bias", {F}, 0.1);
      put(m, rng, p + f + ".linear2.weight", {F, D}, 0.2);
      put(m, rng, p + f + ".linear2.bias", {D}, 0.1);
    }
    for (const char* a : {"q", "k", "v", "out"}) {
      put(m, rng, p + "attn.linear_" + a + ".weight", {D, D}, 0.3);
      put(m, rng, p + "attn.linear_" + a + ".bias", {D}, 0.1);
    }
    put(m, rng, p + "attn.linear_pos.weight", {D, D}, 0.3);
    put(m, rng, p + "attn.pos_bias_u", {D / s.Hd, s.Hd}, 0.2);
    put(m, rng, p + "attn.pos_bias_v", {D / s.Hd, s.Hd}, 0.2);
    put(m, rng, p + "conv.pointwise1.weight", {1, D, 2 * D}, 0.3);
    put(m, rng, p + "conv.pointwise1.bias", {2 * D}, 0.1);
    put(m, rng, p + "conv.depthwise.weight", {s.K, 1, D}, 0.4);
    put(m, rng, p + "conv.depthwise.bias", {D}, 0.1);
    put(m, rng, p + "conv.pointwise2.weight", {1, D, D}, 0.3);
    put(m, rng, p + "conv.pointwise2.bias", {D}, 0.1);
    put(m, rng, p + "conv.bn.weight", {D}, 0.2, 1.0);
    put(m, rng, p + "conv.bn.bias", {D}, 0.1);
    put(m, rng, p + "conv.bn.running_mean", {D}, 0.1);
    put(m, rng, p + "conv.bn.running_var", {D}, 0.2, 1.0);
  }
}

// Decoder layers under `layer` ("dec.blocks." / "dec.layer."), with the
// family's names of the norms, the output projections and the feed-forward.
struct DecoderNames {
  const char *layer, *norm_self, *norm_cross, *norm_ff, *out, *ff_in, *ff_out;
};
inline constexpr DecoderNames kCohereNames{"dec.blocks.", "norm_self", "norm_cross", "norm_ff", "out", "ff.dense_in",
                                           "ff.dense_out"};

inline void put_decoder_layers(WeightMap& m, Lcg& rng, int64_t H, int64_t I, int layers, const DecoderNames& n) {
  for (int l = 0; l < layers; ++l) {
    const std::string p = n.layer + std::to_string(l) + ".";
    for (const char* norm : {n.norm_self, n.norm_cross, n.norm_ff}) {
      put(m, rng, p + norm + ".weight", {H}, 0.1, 1.0);
      put(m, rng, p + norm + ".bias", {H}, 0.1);
    }
    for (const char* a : {"self_attn.", "cross_attn."})
      for (const std::string& w : {std::string("q"), std::string("k"), std::string("v"), std::string(n.out)}) {
        put(m, rng, p + a + w + ".weight", {H, H}, 0.3);
        put(m, rng, p + a + w + ".bias", {H}, 0.1);
      }
    put(m, rng, p + n.ff_in + ".weight", {H, I}, 0.3);
    put(m, rng, p + n.ff_in + ".bias", {I}, 0.1);
    put(m, rng, p + n.ff_out + ".weight", {I, H}, 0.2);
    put(m, rng, p + n.ff_out + ".bias", {H}, 0.1);
  }
}

// A one-layer Whisper-style encoder of width D over M mel bands, F-wide
// feed-forward and P positions, its final norm under `final_norm`.
inline void put_whisper_encoder(WeightMap& m, Lcg& rng, int64_t D, int64_t M, int64_t F, int64_t P,
                                const std::string& final_norm) {
  put(m, rng, "enc.conv.0.weight", {3, M, D}, 0.3);
  put(m, rng, "enc.conv.0.bias", {D}, 0.1);
  put(m, rng, "enc.conv.1.weight", {3, D, D}, 0.3);
  put(m, rng, "enc.conv.1.bias", {D}, 0.1);
  put(m, rng, "enc.pos_emb.weight", {D, P}, 0.1);
  put(m, rng, final_norm + ".weight", {D}, 0.1, 1.0);
  put(m, rng, final_norm + ".bias", {D}, 0.1);
  const std::string p = "enc.blocks.0.";
  for (const char* n : {"norm_attn", "norm_ffn"}) {
    put(m, rng, p + n + ".weight", {D}, 0.1, 1.0);
    put(m, rng, p + n + ".bias", {D}, 0.1);
  }
  for (const char* a : {"q", "k", "v", "out"}) put(m, rng, p + "attn." + a + ".weight", {D, D}, 0.3);
  for (const char* a : {"q", "v", "out"}) put(m, rng, p + "attn." + a + ".bias", {D}, 0.1);
  put(m, rng, p + "ffn.fc1.weight", {D, F}, 0.3);
  put(m, rng, p + "ffn.fc1.bias", {F}, 0.1);
  put(m, rng, p + "ffn.fc2.weight", {F, D}, 0.2);
  put(m, rng, p + "ffn.fc2.bias", {D}, 0.1);
}

// One causal-LM decoder layer under `p`: both norms, attention with Q-wide
// queries, KV-wide keys and values and, when hd > 0, hd-wide query and key
// norms, then the I-wide gated feed-forward.
inline void put_lm_layer(WeightMap& m, Lcg& rng, const std::string& p, int64_t H, int64_t Q, int64_t KV, int64_t I,
                         int64_t hd = 0) {
  put(m, rng, p + "norm_attn.weight", {H}, 0.1, 1.0);
  put(m, rng, p + "norm_ffn.weight", {H}, 0.1, 1.0);
  put(m, rng, p + "attn.q.weight", {H, Q}, 0.3);
  put(m, rng, p + "attn.k.weight", {H, KV}, 0.3);
  put(m, rng, p + "attn.v.weight", {H, KV}, 0.3);
  put(m, rng, p + "attn.o.weight", {Q, H}, 0.3);
  if (hd > 0) {
    put(m, rng, p + "attn.q_norm.weight", {hd}, 0.1, 1.0);
    put(m, rng, p + "attn.k_norm.weight", {hd}, 0.1, 1.0);
  }
  put(m, rng, p + "ffn.gate.weight", {H, I}, 0.3);
  put(m, rng, p + "ffn.up.weight", {H, I}, 0.3);
  put(m, rng, p + "ffn.down.weight", {I, H}, 0.2);
}

// A causal-LM decoder of `layers` layers under "dec.blocks." made to answer
// token t (of V) with next[t] (`end` elsewhere): the embedding rows, and the
// head's when it has its own, are one-hot, attention writes nothing, and only
// the last layer's feed-forward adds anything.
inline void spell_lm(WeightMap& m, int layers, int64_t H, int64_t I, int64_t V, const std::map<int32_t, int32_t>& next,
                     int32_t end, bool own_head) {
  auto fill = [&](const std::string& n, float v) { std::fill(m[n].data.begin(), m[n].data.end(), v); };
  for (const char* t : {"dec.token_embd.weight", "dec.output.weight"}) {
    if (!own_head && std::string(t) == "dec.output.weight") continue;
    fill(t, 0.0f);
    for (int64_t v = 0; v < V; ++v) m[t].data[static_cast<size_t>(v * H + v)] = 1.0f;
  }
  fill("dec.output_norm.weight", 1.0f);
  for (int l = 0; l < layers; ++l) {
    const std::string p = "dec.blocks." + std::to_string(l) + ".";
    fill(p + "attn.o.weight", 0.0f);
    fill(p + "norm_ffn.weight", 1.0f);
    for (const char* w : {"ffn.gate.weight", "ffn.up.weight", "ffn.down.weight"}) fill(p + w, 0.0f);
    // Only the last layer spells: earlier ones pass the token through.
    if (l != layers - 1) continue;
    for (int64_t t = 0; t < V; ++t) {
      m[p + "ffn.gate.weight"].data[static_cast<size_t>(t * H + t)] = 1.0f;
      m[p + "ffn.up.weight"].data[static_cast<size_t>(t * H + t)] = 1.0f;
      const auto it = next.find(static_cast<int32_t>(t));
      const int64_t to = it != next.end() ? it->second : end;
      m[p + "ffn.down.weight"].data[static_cast<size_t>(to * I + t)] = 10.0f;
    }
  }
}

inline WeightMap make_weights(const Spec& s, uint32_t seed = 7) {
  WeightMap m;
  Lcg rng{seed};
  put_encoder(m, rng, s);
  const int64_t H = s.H, V = static_cast<int64_t>(vocab().size());
  put(m, rng, "enc_dec_proj.weight", {s.D, H}, 0.3);
  put(m, rng, "enc_dec_proj.bias", {H}, 0.1);
  put(m, rng, "dec.embed.token.weight", {H, V}, 0.5);
  put(m, rng, "dec.embed.pos_enc", {H, s.S}, 0.5);
  put(m, rng, "dec.embed.norm.weight", {H}, 0.1, 1.0);
  put(m, rng, "dec.embed.norm.bias", {H}, 0.1);
  put_decoder_layers(m, rng, H, s.I, s.Ld, kCohereNames);
  put(m, rng, "dec.final_norm.weight", {H}, 0.1, 1.0);
  put(m, rng, "dec.final_norm.bias", {H}, 0.1);
  put(m, rng, "head.bias", {V}, 0.1);
  return m;
}

// Silences every layer (its output projections and feed-forward write zero)
// and makes position p ask for next[p] (end-of-text elsewhere): token rows
// are small one-hot vectors, position rows large ones, the norms plain.
inline void follow_positions(WeightMap& m, const Spec& s, const std::map<int, int32_t>& next,
                             const DecoderNames& n = kCohereNames, const char* final_norm = "dec.final_norm",
                             int32_t eot = kEot) {
  const int64_t H = s.H;
  const auto V = static_cast<int64_t>(m["dec.embed.token.weight"].ne[1]);
  auto zero = [&](const std::string& name) { std::fill(m[name].data.begin(), m[name].data.end(), 0.0f); };
  auto ones = [&](const std::string& name) { std::fill(m[name].data.begin(), m[name].data.end(), 1.0f); };
  for (int l = 0; l < s.Ld; ++l) {
    const std::string p = n.layer + std::to_string(l) + ".";
    for (const char* a : {"self_attn.", "cross_attn."}) {
      zero(p + a + n.out + ".weight");
      zero(p + a + n.out + ".bias");
    }
    zero(p + n.ff_out + ".weight");
    zero(p + n.ff_out + ".bias");
  }
  for (const std::string& norm : {std::string("dec.embed.norm"), std::string(final_norm)}) {
    ones(norm + ".weight");
    zero(norm + ".bias");
  }
  Weight& tok = m["dec.embed.token.weight"];
  std::fill(tok.data.begin(), tok.data.end(), 0.0f);
  for (int64_t v = 0; v < V && v < H; ++v) tok.data[static_cast<size_t>(v * H + v)] = 0.05f;
  Weight& pos = m["dec.embed.pos_enc"];
  std::fill(pos.data.begin(), pos.data.end(), 0.0f);
  for (int p = 0; p < s.S; ++p) {
    // Only tokens with a one-hot row can be asked for.
    const auto it = next.find(p);
    const int32_t to = it != next.end() ? it->second : eot;
    EXPECT_LT(to, H);
    pos.data[static_cast<size_t>(p * H + to)] = 10.0f;
  }
  for (auto& [name, w] : m)
    if (name.find("head.bias") != std::string::npos) std::fill(w.data.begin(), w.data.end(), 0.0f);
}

// A decoder that writes " hi" after the prompt.
inline WeightMap hi_weights(const Spec& s) {
  auto w = make_weights(s);
  follow_positions(w, s, {{9, kH}, {10, kI}});
  return w;
}

inline void set_keys(gguf_context* g, const Spec& s) {
  auto u32 = [&](const char* k, int v) { gguf_set_val_u32(g, k, static_cast<uint32_t>(v)); };
  gguf_set_val_str(g, "general.architecture", "cohere_asr");
  u32("stt.cohere.encoder.n_layers", s.layers);
  u32("stt.cohere.encoder.d_model", s.D);
  u32("stt.cohere.encoder.n_heads", s.Hd);
  u32("stt.cohere.encoder.d_ff", s.F);
  u32("stt.cohere.encoder.conv_kernel", s.K);
  u32("stt.cohere.encoder.subsampling_factor", 8);
  u32("stt.cohere.encoder.subsampling_channels", s.C);
  u32("stt.cohere.encoder.pos_emb_max_len", s.pos_max);
  u32("stt.cohere.decoder.n_layers", s.Ld);
  u32("stt.cohere.decoder.hidden_size", s.H);
  u32("stt.cohere.decoder.n_heads", s.heads);
  u32("stt.cohere.decoder.inner_size", s.I);
  u32("stt.cohere.decoder.max_seq_len", s.S);
  gguf_set_val_str(g, "stt.cohere.decoder.activation", s.activation.c_str());
  u32("stt.cohere.decoder_start_token_id", kSot);
  transcribe::test::set_mel_keys(
      g, {.num_mels = 128, .n_fft = 512, .window = "hann", .normalize = "per_feature", .pre_emphasis = 0.97f});
  gguf_set_val_str(g, "tokenizer.ggml.model", "unigram");
  whisper::test::set_str_array(g, "tokenizer.ggml.tokens", vocab());
  std::vector<int32_t> types(vocab().size(), 1);
  for (int32_t t = kCtx; t <= kEot; ++t) types[static_cast<size_t>(t)] = 3;
  gguf_set_arr_data(g, "tokenizer.ggml.token_type", GGUF_TYPE_INT32, types.data(), types.size());
  gguf_set_val_u32(g, "tokenizer.ggml.eos_token_id", kEot);
}

inline std::string temp_path(const std::string& name) {
  return (std::filesystem::temp_directory_path() / ("txcohere_" + std::to_string(::getpid()) + "_" + name)).string();
}

inline void load_backends() {
  static const bool loaded = [] {
    ggml_backend_load_all_from_path(YORL_BIN_DIR);
    return true;
  }();
  (void)loaded;
}

// A model file written, loaded and given one session.
struct Engine {
  std::string path;
  transcribe_model* model = nullptr;
  transcribe_session* session = nullptr;
  transcribe_status load_status = TRANSCRIBE_STATUS_OK;

  Engine(const std::string& name, const std::function<void(gguf_context*)>& keys, const WeightMap& w,
         int32_t n_ctx = 0, int32_t kv_type = 0, const std::map<std::string, ggml_type>& types = {}) {
    path = temp_path(name);
    EXPECT_TRUE(moonshine::test::write_file(path, keys, w, types));
    load_backends();
    load_status = transcribe_model_load_file(path.c_str(), nullptr, &model);
    if (model == nullptr) return;
    transcribe_session_params sp;
    transcribe_session_params_init(&sp);
    sp.n_threads = 2;
    sp.n_ctx = n_ctx;
    sp.kv_type = kv_type;
    EXPECT_EQ(transcribe_session_init(model, &sp, &session), TRANSCRIBE_STATUS_OK);
  }
  ~Engine() {
    transcribe_session_free(session);
    transcribe_model_free(model);
    std::filesystem::remove(path);
  }
  transcribe_status run(const std::vector<float>& pcm, const transcribe_run_params* rp = nullptr) {
    return transcribe_run(session, pcm.data(), static_cast<int32_t>(pcm.size()), rp);
  }
};

// A file the loader must refuse: its key edit, weight edit and tensor types,
// and the log line that says why.
struct RefusedFile {
  const char* name;
  std::function<void(gguf_context*)> edit;
  std::function<void(WeightMap&)> weights;
  std::map<std::string, ggml_type> types;
  std::string line;
};

using KeyEdit = std::function<void(gguf_context*)>;

// The keys `set` writes, then `edit`.
inline KeyEdit then_edit(KeyEdit set, KeyEdit edit) {
  return [set, edit](gguf_context* g) {
    set(g);
    if (edit) edit(g);
  };
}

// Each case, written from `base` and the keys `keys(edit)` gives, fails to
// load with 4, leaves no model and logs its line.
inline void expect_refused(const std::string& prefix, const std::vector<RefusedFile>& cases, const WeightMap& base,
                           const std::function<KeyEdit(KeyEdit)>& keys) {
  for (const RefusedFile& c : cases) {
    SCOPED_TRACE(c.name);
    WeightMap w = base;
    if (c.weights) c.weights(w);
    whisper::test::LogCapture log;
    Engine e(prefix + c.name, keys(c.edit), w, 0, 0, c.types);
    EXPECT_EQ(e.load_status, TRANSCRIBE_STATUS_GGUF_LOAD_ERROR);
    EXPECT_EQ(e.model, nullptr);
    EXPECT_TRUE(whisper::test::logged(log, c.line)) << c.line;
  }
}

// A file whose `gate` weight is F16 beside an F32 up weight fails to load,
// logging exactly `line`: the family's own words for the fused feed-forward's check.
inline void expect_gate_up_refused(const std::string& name, const KeyEdit& keys, const WeightMap& w,
                                   const std::string& gate, const std::string& line) {
  whisper::test::LogCapture log;
  Engine e(name, keys, w, 0, 0, {{gate, GGML_TYPE_F16}});
  EXPECT_EQ(e.load_status, TRANSCRIBE_STATUS_GGUF_LOAD_ERROR);
  EXPECT_TRUE(log.contains(line)) << line;
}

inline std::vector<float> tone(int n, double hz = 440.0);

// Three tones run alone, then as one batch: each batch result has its single
// run's status and raw text.
inline void expect_batch_equals_single_runs(Engine& e) {
  const std::vector<float> a = tone(16000), b = tone(7000, 250.0), c = tone(12000, 600.0);
  std::vector<std::string> single;
  std::vector<transcribe_status> single_st;
  for (const auto* x : {&a, &b, &c}) {
    single_st.push_back(e.run(*x));
    single.push_back(transcribe_raw_text(e.session));
  }
  const float* pcm[] = {a.data(), b.data(), c.data()};
  const int32_t n[] = {16000, 7000, 12000};
  ASSERT_EQ(transcribe_run_batch(e.session, pcm, n, 3, nullptr), TRANSCRIBE_STATUS_OK);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(transcribe_batch_status(e.session, i), single_st[static_cast<size_t>(i)]);
    EXPECT_EQ(std::string(transcribe_batch_raw_text(e.session, i)), single[static_cast<size_t>(i)]) << i;
  }
}

// A batch whose batched decoder graph cannot be allocated fails whole with
// OUT_OF_MEMORY, as a single run's failed allocation does, and leaves no results.
inline void expect_batch_alloc_failure_is_out_of_memory(Engine& e) {
  const std::vector<float> a = tone(16000), b = tone(8000, 300.0);
  const float* pcm[] = {a.data(), b.data()};
  const int32_t n[] = {16000, 8000};
  ::setenv("TRANSCRIBE_TEST_BATCH_ALLOC_FAIL", "1", 1);
  const transcribe_status st = transcribe_run_batch(e.session, pcm, n, 2, nullptr);
  ::unsetenv("TRANSCRIBE_TEST_BATCH_ALLOC_FAIL");
  EXPECT_EQ(st, TRANSCRIBE_STATUS_OUT_OF_MEMORY);
  EXPECT_EQ(transcribe_batch_n_results(e.session), 0);
  EXPECT_EQ(transcribe_run_batch(e.session, pcm, n, 2, nullptr), TRANSCRIBE_STATUS_OK);
}

// An empty utterance between two others: it alone is refused, and the others
// read as their single runs do.
inline void expect_empty_utterance_refused_alone(Engine& e) {
  const std::vector<float> a = tone(16000, 300.0), b = tone(24000, 700.0);
  std::vector<std::string> single;
  for (const auto* pcm : {&a, &b}) {
    const transcribe_status st = e.run(*pcm);
    ASSERT_TRUE(st == TRANSCRIBE_STATUS_OK || st == TRANSCRIBE_STATUS_OUTPUT_TRUNCATED);
    single.emplace_back(transcribe_raw_text(e.session));
  }
  const float* pcm[3] = {a.data(), nullptr, b.data()};
  const int32_t n[3] = {static_cast<int32_t>(a.size()), 0, static_cast<int32_t>(b.size())};
  ASSERT_EQ(transcribe_run_batch(e.session, pcm, n, 3, nullptr), TRANSCRIBE_STATUS_OK);
  ASSERT_EQ(transcribe_batch_n_results(e.session), 3);
  EXPECT_EQ(transcribe_batch_status(e.session, 1), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
  EXPECT_STREQ(transcribe_batch_raw_text(e.session, 0), single[0].c_str());
  EXPECT_STREQ(transcribe_batch_raw_text(e.session, 2), single[1].c_str());
}

inline std::vector<float> tone(int n, double hz) {
  std::vector<float> v(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) v[static_cast<size_t>(i)] = static_cast<float>(0.5 * std::sin(2 * M_PI * hz * i / 16000.0));
  return v;
}

}  // namespace transcribe::cohere::test
