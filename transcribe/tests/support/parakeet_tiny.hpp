// Tiny Parakeet model files written with ggml's GGUF writer: seeded encoder
// weights and a transducer whose joint follows only the last emitted token,
// so that a run spells a chosen sequence.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "ggml-backend.h"
#include "ggml.h"
#include "gguf.h"
#include "support/mel_keys.hpp"
#include "transcribe.h"

namespace transcribe::parakeet::test {

// Builds small Parakeet models in memory, writes them as GGUF files and collects the engine's
// error lines. A `Spec` drives both `make_weights` and `set_keys`, which keeps tensor shapes and
// metadata in step. For a transducer, `program` then edits the joint so that the next token
// depends only on the last one, whatever the audio holds. The order is weights, then `program`,
// then `write_gguf`, which sets the keys, applies a test's own edit and stores the tensors.
struct Weight {
  std::vector<int64_t> ne;
  std::vector<float> data;
};
using WeightMap = std::map<std::string, Weight>;

// D must be divisible by H, as the attention biases are shaped by D / H. V includes the blank,
// which takes the last id, V - 1.
struct Spec {
  int D = 8, H = 2, F = 16, K = 3, C = 2, M = 16, layers = 1;
  int V = 6;  // "▁hello", "▁world", "lo", "<en-US>", "<unk>", blank
  std::vector<int32_t> durations{0, 1, 2};
  std::string head = "tdt";
  std::string style = "regular";
  bool batch_norm = true;
};

// These ids follow the order of the vocabulary in `set_keys`.
constexpr int32_t kHello = 0, kWorld = 1, kLo = 2, kTag = 3;

struct Lcg {
  uint32_t state;
  double next() {
    state = state * 1664525u + 1013904223u;
    return static_cast<double>(state >> 8) / (1 << 23) - 1.0;
  }
};

inline std::string temp_path(const std::string& name) {
  // The process id keeps test programs that run at the same time from writing to the same file.
  return (std::filesystem::temp_directory_path() / ("txparakeet_" + std::to_string(::getpid()) + "_" + name)).string();
}

// Gives the mel bins left after three halvings, which differ by padding. For M = 16 the chunked
// style gives 9, 5, then 3, and the regular style 8, 4, then 2. The result sets the input width of
// `pre_encode.out`, here 2 * 3 = 6 or 2 * 2 = 4.
inline int32_t subsampled_bins(const Spec& s) {
  if (s.style == "chunked_limited") return ((s.M / 2 + 1) / 2 + 1) / 2 + 1;
  return ((s.M - 1) / 2 / 2) / 2 + 1;
}

// With `fill` false only the shapes are made (benchmarks fill the data as they write).
inline WeightMap make_weights(const Spec& s, uint32_t seed = 5, bool fill = true) {
  WeightMap m;
  Lcg rng{seed};
  auto put = [&](const std::string& name, std::vector<int64_t> ne, double scale, double offset = 0.0) {
    size_t n = 1;
    for (int64_t d : ne) n *= static_cast<size_t>(d);
    // The element count is taken before `ne` is moved away. Without `fill` the vector stays empty,
    // so the loop below draws nothing and just the shape is recorded.
    Weight w{std::move(ne), std::vector<float>(fill ? n : 0)};
    for (float& v : w.data) v = static_cast<float>(offset + scale * rng.next());
    m[name] = std::move(w);
  };
  const int64_t D = s.D, C = s.C;
  put("enc.pre_encode.conv.0.weight", {3, 3, 1, C}, 0.4);
  put("enc.pre_encode.conv.0.bias", {C}, 0.1);
  // Layers 2 and 5 have one input channel per filter, so they are depthwise; the 1x1 layers 3 and
  // 6 after them mix the channels.
  for (const char* k : {"2", "5"}) {
    put(std::string("enc.pre_encode.conv.") + k + ".weight", {3, 3, 1, C}, 0.4);
    put(std::string("enc.pre_encode.conv.") + k + ".bias", {C}, 0.1);
  }
  for (const char* k : {"3", "6"}) {
    put(std::string("enc.pre_encode.conv.") + k + ".weight", {1, 1, C, C}, 0.4);
    put(std::string("enc.pre_encode.conv.") + k + ".bias", {C}, 0.1);
  }
  put("enc.pre_encode.out.weight", {C * subsampled_bins(s), D}, 0.3);
  put("enc.pre_encode.out.bias", {D}, 0.1);
  for (int i = 0; i < s.layers; ++i) {
    const std::string p = "enc.blocks." + std::to_string(i) + ".";
    for (const char* n : {"norm_ff1", "norm_attn", "norm_conv", "norm_ff2", "norm_out"}) {
      put(p + n + ".weight", {D}, 0.1, 1.0);
      put(p + n + ".bias", {D}, 0.1);
    }
    for (const char* f : {"ff1", "ff2"}) {
      put(p + f + ".linear1.weight", {D, s.F}, 0.3);
      put(p + f + ".linear2.weight", {s.F, D}, 0.2);
    }
    for (const char* a : {"q", "k", "v", "out", "pos"}) put(p + "attn.linear_" + a + ".weight", {D, D}, 0.3);
    put(p + "attn.pos_bias_u", {D / s.H, s.H}, 0.2);
    put(p + "attn.pos_bias_v", {D / s.H, s.H}, 0.2);
    // The output is twice as wide because a Conformer's gated linear unit halves it again before
    // the depthwise step.
    put(p + "conv.pointwise1.weight", {1, D, 2 * D}, 0.3);
    put(p + "conv.depthwise.weight", {s.K, 1, D}, 0.4);
    put(p + "conv.pointwise2.weight", {1, D, D}, 0.3);
    put(p + "conv.bn.weight", {D}, 0.2, 1.0);
    put(p + "conv.bn.bias", {D}, 0.1);
    if (s.batch_norm) {
      put(p + "conv.bn.running_mean", {D}, 0.1);
      // Offset 1 and scale 0.2 keep the variances in [0.8, 1.2), away from zero and from negative
      // values.
      put(p + "conv.bn.running_var", {D}, 0.2, 1.0);
    }
  }
  const int64_t V = s.V, H = V;  // one-hot predictor: hidden width = vocabulary
  // A shapes-only map ends here for each head kind, so the caller has to add the head tensors.
  if (!fill) return m;
  if (s.head == "ctc") {
    put("head.ctc.weight", {1, D, V}, 0.3);
    put("head.ctc.bias", {V}, 0.1);
    return m;
  }
  const int64_t E = s.head == "tdt" ? static_cast<int64_t>(s.durations.size()) : 0;
  // Embedding rows are one-hot; the cell candidate copies them, input and output
  // gates open, forget gate shut: h = tanh(tanh(3)) e_token, zero for no token.
  Weight embed{{H, V}, std::vector<float>(static_cast<size_t>(H * V), 0.0f)};
  for (int64_t v = 0; v < V; ++v) embed.data[v * H + v] = 1.0f;
  m["pred.embed.weight"] = embed;
  Weight wx{{H, 4 * H}, std::vector<float>(static_cast<size_t>(4 * H * H), 0.0f)};
  // Row block 2 of the four is the cell candidate. With H = 6, token 1 sets row 13, column 1, so
  // its candidate is tanh(3), about 0.995, and its hidden value about 0.76.
  for (int64_t k = 0; k < H; ++k) wx.data[(2 * H + k) * H + k] = 3.0f;
  m["pred.lstm.0.Wx"] = wx;
  // Zero recurrent weights keep the previous hidden output out of all the gates.
  m["pred.lstm.0.Wh"] = Weight{{H, 4 * H}, std::vector<float>(static_cast<size_t>(4 * H * H), 0.0f)};
  Weight bias{{4 * H}, std::vector<float>(static_cast<size_t>(4 * H), 0.0f)};
  // A sigmoid of 20 is almost 1 and of -20 almost 0. Blocks 0 and 3, the input and output gates,
  // are open, and block 1, the forget gate, is shut, so nothing of earlier tokens survives in the
  // cell.
  for (int64_t k = 0; k < H; ++k) bias.data[k] = 20.0f, bias.data[H + k] = -20.0f, bias.data[3 * H + k] = 20.0f;
  m["pred.lstm.0.bias"] = bias;
  // Zero weights and bias take the encoder out of the joint, which is why the output does not
  // depend on the audio.
  m["joint.enc.weight"] = Weight{{D, H}, std::vector<float>(static_cast<size_t>(D * H), 0.0f)};
  m["joint.enc.bias"] = Weight{{H}, std::vector<float>(static_cast<size_t>(H), 0.0f)};
  Weight wp{{H, H}, std::vector<float>(static_cast<size_t>(H * H), 0.0f)};
  // The identity passes the hidden state on unchanged, and as its values are never negative the
  // joint's ReLU leaves them alone.
  for (int64_t k = 0; k < H; ++k) wp.data[k * H + k] = 1.0f;
  m["joint.pred.weight"] = wp;
  m["joint.pred.bias"] = Weight{{H}, std::vector<float>(static_cast<size_t>(H), 0.0f)};
  // All output scores stay zero until `program` sets them.
  m["joint.out.weight"] = Weight{{H, V + E}, std::vector<float>(static_cast<size_t>(H * (V + E)), 0.0f)};
  m["joint.out.bias"] = Weight{{V + E}, std::vector<float>(static_cast<size_t>(V + E), 0.0f)};
  return m;
}

// The joint picks next[k_last] after token k_last (-1: the start), the blank
// when none is listed, and always the duration at `dur_index`.
inline void program(WeightMap& m, const Spec& s, const std::map<int32_t, int32_t>& next, int32_t dur_index = 1) {
  if (s.head == "ctc") return;
  const int64_t V = s.V, H = V, blank = V - 1;
  // The tensors must already exist with data, so the map has to come from `make_weights` with
  // `fill` on. Entries are set but not cleared, so a second call on the same map would leave the
  // first script in place.
  auto& wo = m["joint.out.weight"].data;
  auto& bo = m["joint.out.bias"].data;
  for (int32_t from = -1; from < V; ++from) {
    const auto it = next.find(from);
    const int64_t to = it != next.end() ? it->second : blank;
    if (from < 0) {
      // Before the first token the hidden state is zero, so only a bias can choose the output.
      bo[to] = 5.0f;
    } else {
      // The score is 20 * 0.76, about 15, which beats the start bias of 5 that is present at each
      // step. With next = {-1: 0, 0: 1}, the run emits 0, then 1, and then the blank wins.
      wo[to * H + from] = 20.0f;
    }
  }
  // Duration scores follow the V token scores: with V = 6 and index 1 this is output 7, which
  // stands for `durations[1]`. The index must be below the number of durations.
  if (s.head == "tdt") bo[V + dur_index] = 5.0f;
}

inline void set_str_array(gguf_context* g, const char* key, const std::vector<std::string>& values) {
  std::vector<const char*> ptrs;
  // The pointers refer to the caller's strings and are needed only during the call, since GGUF
  // copies the text.
  for (const auto& t : values) ptrs.push_back(t.c_str());
  gguf_set_arr_str(g, key, ptrs.data(), ptrs.size());
}

// Every key of a tiny model of spec `s`.
inline void set_keys(gguf_context* g, const Spec& s) {
  gguf_set_val_str(g, "general.architecture", "parakeet");
  auto u32 = [&](const char* k, int v) { gguf_set_val_u32(g, k, static_cast<uint32_t>(v)); };
  u32("stt.parakeet.encoder.n_layers", s.layers);
  u32("stt.parakeet.encoder.d_model", s.D);
  u32("stt.parakeet.encoder.n_heads", s.H);
  u32("stt.parakeet.encoder.d_ff", s.F);
  u32("stt.parakeet.encoder.conv_kernel", s.K);
  // The factor is fixed at 2 * 2 * 2, the three halvings counted in `subsampled_bins`.
  u32("stt.parakeet.encoder.subsampling_factor", 8);
  u32("stt.parakeet.encoder.subsampling_channels", s.C);
  u32("stt.parakeet.encoder.pos_emb_max_len", 5000);
  gguf_set_val_bool(g, "stt.parakeet.encoder.xscaling", true);
  gguf_set_val_str(g, "stt.parakeet.encoder.att_context_style", s.style.c_str());
  gguf_set_val_str(g, "stt.parakeet.encoder.conv_norm_type", s.batch_norm ? "batch_norm" : "layer_norm");
  gguf_set_val_str(g, "stt.parakeet.head_kind", s.head.c_str());
  if (s.head != "ctc") {
    // Hidden sizes equal the vocabulary because the embedding is one-hot.
    u32("stt.parakeet.predictor.hidden", s.V);
    u32("stt.parakeet.predictor.n_layers", 1);
    u32("stt.parakeet.predictor.vocab", s.V);
    u32("stt.parakeet.joint.hidden", s.V);
    u32("stt.parakeet.joint.num_extra_outputs", s.head == "tdt" ? static_cast<int>(s.durations.size()) : 0);
    gguf_set_val_str(g, "stt.parakeet.joint.activation", "relu");
    if (s.head == "tdt")
      gguf_set_arr_data(g, "stt.parakeet.tdt.durations", GGUF_TYPE_INT32, s.durations.data(), s.durations.size());
  }
  transcribe::test::set_mel_keys(
      g, {.num_mels = s.M, .n_fft = 512, .window = "hann", .normalize = "per_feature", .pre_emphasis = 0.97f});
  gguf_set_val_str(g, "tokenizer.ggml.model", "unigram");
  std::vector<std::string> vocab{"\xE2\x96\x81hello", "\xE2\x96\x81world", "lo", "<en-US>", "<unk>", "<blank>"};
  // A larger V is filled up with "<pad>", and a smaller one drops names from the end. "<blank>" is
  // therefore the name of the last id only when V is 6.
  vocab.resize(static_cast<size_t>(s.V), "<pad>");
  set_str_array(g, "tokenizer.ggml.tokens", vocab);
}

inline bool write_gguf(const std::string& path, const Spec& s, const WeightMap& weights,
                       const std::function<void(gguf_context*)>& edit = {}) {
  gguf_context* g = gguf_init_empty();
  set_keys(g, s);
  // The edit runs after the defaults, so it can replace or remove any of them.
  if (edit) edit(g);

  // Only headers are needed here, as the data stays in `weights`.
  ggml_init_params p{(weights.size() + 4) * ggml_tensor_overhead(), nullptr, true};
  ggml_context* ctx = ggml_init(p);
  for (const auto& [name, w] : weights) {
    ggml_tensor* t = ggml_new_tensor(ctx, GGML_TYPE_F32, static_cast<int>(w.ne.size()), w.ne.data());
    ggml_set_name(t, name.c_str());
    gguf_add_tensor(g, t);
    // GGUF keeps this pointer and does not copy the data, so `weights` must stay alive and
    // unchanged until the file is written.
    gguf_set_tensor_data(g, name.c_str(), w.data.data());
  }
  const bool ok = gguf_write_to_file(g, path.c_str(), false);
  gguf_free(g);
  ggml_free(ctx);
  return ok;
}

// The engine's error lines while it lives.
struct ErrorLines {
  std::vector<std::string> lines;
  ErrorLines() {
    // The CPU backend's module is found beside the test programs, not beside a library.
    static const bool loaded = [] {
      ggml_backend_load_all_from_path(YORL_BIN_DIR);
      return true;
    }();
    (void)loaded;
    // The callback holds a raw pointer to this object, so the destructor has to unregister it. The
    // setter takes no engine handle: a second object alive at the same time would take over the
    // lines, and its end would leave none registered.
    transcribe_log_set(&sink, this);
  }
  ~ErrorLines() { transcribe_log_set(nullptr, nullptr); }
  // A copy would not be the registered object, yet its destructor would switch off logging for the
  // first.
  ErrorLines(const ErrorLines&) = delete;
  ErrorLines& operator=(const ErrorLines&) = delete;
  static void sink(int32_t level, const char* text, void* self) {
    if (level == TRANSCRIBE_LOG_LEVEL_ERROR) static_cast<ErrorLines*>(self)->lines.push_back(text);
  }
  // The whole line must match; part of a message is not enough.
  bool has(const std::string& text) const {
    for (const auto& l : lines)
      if (l == text) return true;
    return false;
  }
};

}  // namespace transcribe::parakeet::test
