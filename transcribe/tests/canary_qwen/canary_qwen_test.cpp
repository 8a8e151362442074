// Canary-Qwen through the C interface on tiny models: the FastConformer
// encoder of the prompt-driven families, projected into a causal LM.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "canary_qwen/model.hpp"
#include "cohere/encoder_ref.hpp"
#include "cohere/tiny.hpp"
#include "whisper/log_capture.hpp"

namespace transcribe::canary_qwen::test {
namespace {

using cohere::test::Engine;
using cohere::test::put;
using cohere::test::tone;
using whisper::test::Lcg;
using whisper::test::LogCapture;
using whisper::test::Weight;
using whisper::test::WeightMap;

struct Spec {
  cohere::test::Spec enc;
  int H = 32, n_heads = 4, n_kv = 2, hd = 8, I = 32, Ld = 1, max_pos = 1024;
};

enum Tok : int32_t { kImStart, kImEnd, kUser, kAssistant, kEos, kAudio, kHi, kThere, kFirstChar };
const char* const kChars[] = {"u", "s", "e", "r", "\xC4\x8A", "T", "a", "n", "c", "i",
                              "b", "\xC4\xA0", "t", "h", "f", "o", "l", "w", "g", ":"};
constexpr int32_t kNl = kFirstChar + 4;

std::vector<std::string> vocab() {
  std::vector<std::string> v = {"<|im_start|>", "<|im_end|>", "user", "assistant", "<|endoftext|>", "<|audio|>", "hi",
                                "\xC4\xA0there"};
  for (const char* c : kChars) v.push_back(c);
  while (v.size() < 32) v.push_back("<pad" + std::to_string(v.size()) + ">");
  return v;
}

WeightMap make_weights(const Spec& s, uint32_t seed = 21) {
  WeightMap m;
  Lcg rng{seed};
  cohere::test::put_encoder(m, rng, s.enc);
  const int64_t H = s.H, V = 32, kv = s.n_kv * s.hd;
  put(m, rng, "enc.proj.weight", {s.enc.D, H}, 0.3);
  put(m, rng, "enc.proj.bias", {H}, 0.1);
  put(m, rng, "dec.token_embd.weight", {H, V}, 0.5);
  put(m, rng, "dec.output_norm.weight", {H}, 0.1, 1.0);
  for (int l = 0; l < s.Ld; ++l) {
    const std::string p = "dec.blocks." + std::to_string(l) + ".";
    put(m, rng, p + "norm_attn.weight", {H}, 0.1, 1.0);
    put(m, rng, p + "norm_ffn.weight", {H}, 0.1, 1.0);
    put(m, rng, p + "attn.q.weight", {H, H}, 0.3);
    put(m, rng, p + "attn.k.weight", {H, kv}, 0.3);
    put(m, rng, p + "attn.v.weight", {H, kv}, 0.3);
    put(m, rng, p + "attn.o.weight", {H, H}, 0.3);
    put(m, rng, p + "attn.q_norm.weight", {s.hd}, 0.1, 1.0);
    put(m, rng, p + "attn.k_norm.weight", {s.hd}, 0.1, 1.0);
    put(m, rng, p + "ffn.gate.weight", {H, s.I}, 0.3);
    put(m, rng, p + "ffn.up.weight", {H, s.I}, 0.3);
    put(m, rng, p + "ffn.down.weight", {s.I, H}, 0.2);
  }
  return m;
}

// Attention adds nothing; the last layer's feed-forward turns t into next[t].
void spell(WeightMap& m, const Spec& s, const std::map<int32_t, int32_t>& next) {
  const int64_t H = s.H, I = s.I;
  auto fill = [&](const std::string& n, float v) { std::fill(m[n].data.begin(), m[n].data.end(), v); };
  Weight& e = m["dec.token_embd.weight"];
  std::fill(e.data.begin(), e.data.end(), 0.0f);
  for (int64_t v = 0; v < 32; ++v) e.data[static_cast<size_t>(v * H + v)] = 1.0f;
  fill("dec.output_norm.weight", 1.0f);
  for (int l = 0; l < s.Ld; ++l) {
    const std::string p = "dec.blocks." + std::to_string(l) + ".";
    fill(p + "attn.o.weight", 0.0f);
    fill(p + "norm_ffn.weight", 1.0f);
    for (const char* w : {"ffn.gate.weight", "ffn.up.weight", "ffn.down.weight"}) fill(p + w, 0.0f);
    if (l != s.Ld - 1) continue;
    for (int64_t t = 0; t < 32; ++t) {
      m[p + "ffn.gate.weight"].data[static_cast<size_t>(t * H + t)] = 1.0f;
      m[p + "ffn.up.weight"].data[static_cast<size_t>(t * H + t)] = 1.0f;
      const auto it = next.find(static_cast<int32_t>(t));
      const int64_t to = it != next.end() ? it->second : kEos;
      m[p + "ffn.down.weight"].data[static_cast<size_t>(to * I + t)] = 10.0f;
    }
  }
}

void set_keys(gguf_context* g, const Spec& s) {
  auto u32 = [&](const char* k, int v) { gguf_set_val_u32(g, k, static_cast<uint32_t>(v)); };
  gguf_set_val_str(g, "general.architecture", "canary_qwen");
  u32("stt.canary_qwen.encoder.n_layers", s.enc.layers);
  u32("stt.canary_qwen.encoder.d_model", s.enc.D);
  u32("stt.canary_qwen.encoder.n_heads", s.enc.Hd);
  u32("stt.canary_qwen.encoder.d_ff", s.enc.F);
  u32("stt.canary_qwen.encoder.conv_kernel", s.enc.K);
  u32("stt.canary_qwen.encoder.subsampling_factor", 8);
  u32("stt.canary_qwen.encoder.subsampling_channels", s.enc.C);
  u32("stt.canary_qwen.encoder.pos_emb_max_len", s.enc.pos_max);
  gguf_set_val_i32(g, "stt.canary_qwen.perception.audio_locator_id", kAudio);
  u32("stt.canary_qwen.decoder.n_layers", s.Ld);
  u32("stt.canary_qwen.decoder.hidden_size", s.H);
  u32("stt.canary_qwen.decoder.intermediate_size", s.I);
  u32("stt.canary_qwen.decoder.n_heads", s.n_heads);
  u32("stt.canary_qwen.decoder.n_kv_heads", s.n_kv);
  u32("stt.canary_qwen.decoder.head_dim", s.hd);
  u32("stt.canary_qwen.decoder.max_position_embeddings", s.max_pos);
  u32("stt.canary_qwen.decoder.vocab_size", 32);
  gguf_set_val_f32(g, "stt.canary_qwen.decoder.rms_norm_eps", 1e-6f);
  gguf_set_val_f32(g, "stt.canary_qwen.decoder.rope_theta", 10000.0f);
  u32("stt.frontend.sample_rate", 16000);
  u32("stt.frontend.num_mels", 128);
  u32("stt.frontend.n_fft", 512);
  u32("stt.frontend.win_length", 400);
  u32("stt.frontend.hop_length", 160);
  gguf_set_val_f32(g, "stt.frontend.pre_emphasis", 0.97f);
  gguf_set_val_f32(g, "stt.frontend.f_min", 0.0f);
  gguf_set_val_f32(g, "stt.frontend.f_max", 8000.0f);
  gguf_set_val_str(g, "stt.frontend.pad_mode", "reflect");
  gguf_set_val_str(g, "stt.frontend.normalize", "per_feature");
  gguf_set_val_str(g, "tokenizer.ggml.model", "gpt2");
  whisper::test::set_str_array(g, "tokenizer.ggml.tokens", vocab());
  std::vector<int32_t> types(32, 1);
  for (int32_t t : {kImStart, kImEnd, kEos, kAudio}) types[static_cast<size_t>(t)] = 3;
  gguf_set_arr_data(g, "tokenizer.ggml.token_type", GGUF_TYPE_INT32, types.data(), types.size());
  whisper::test::set_str_array(g, "tokenizer.ggml.merges", {"x y"});
  gguf_set_val_u32(g, "tokenizer.ggml.eos_token_id", kEos);
}

std::function<void(gguf_context*)> keys(const Spec& s, std::function<void(gguf_context*)> edit = {}) {
  return [s, edit](gguf_context* g) {
    set_keys(g, s);
    if (edit) edit(g);
  };
}

bool logged(const LogCapture& log, const std::string& text) {
  for (const auto& l : log.lines())
    if (l.text.find(text) != std::string::npos) return true;
  return false;
}

TEST(CanaryQwenModel, KeyChecksAndLimits) {
  const Spec s;
  struct Case {
    const char* name;
    std::function<void(gguf_context*)> edit;
    std::string line;
  };
  for (const Case& c : std::vector<Case>{
           {"mels", [](gguf_context* g) { gguf_set_val_u32(g, "stt.frontend.num_mels", 80); },
            "canary_qwen: only subsampling_factor=8 num_mels=128 supported (got 8, 80)"},
           {"locator", [](gguf_context* g) { gguf_set_val_i32(g, "stt.canary_qwen.perception.audio_locator_id", -1); },
            "canary_qwen: audio_locator_id must be >= 0"},
           {"locator range",
            [](gguf_context* g) { gguf_set_val_i32(g, "stt.canary_qwen.perception.audio_locator_id", 40); },
            "canary_qwen: audio_locator_id (40) outside the decoder vocabulary (32)"},
           {"kv heads", [](gguf_context* g) { gguf_set_val_u32(g, "stt.canary_qwen.decoder.n_kv_heads", 0); },
            "canary_qwen: encoder and decoder widths and counts must be positive"},
           {"heads", [](gguf_context* g) { gguf_set_val_u32(g, "stt.canary_qwen.decoder.n_kv_heads", 3); },
            "canary_qwen: dec.n_heads (4) must be divisible by dec.n_kv_heads (3)"},
           {"width", [](gguf_context* g) { gguf_set_val_u32(g, "stt.canary_qwen.decoder.head_dim", 4); },
            "canary_qwen: dec.n_heads(4) * dec.head_dim(4) != dec.hidden(32)"},
           {"enc heads", [](gguf_context* g) { gguf_set_val_u32(g, "stt.canary_qwen.encoder.n_heads", 3); },
            "canary_qwen: enc.d_model (8) must be divisible by enc.n_heads (3)"},
           {"chat", [](gguf_context* g) {
              auto v = vocab();
              v[kUser] = "usr";
              whisper::test::set_str_array(g, "tokenizer.ggml.tokens", v);
            },
            "canary_qwen: chat-template piece \"user\" not in tokenizer"},
       }) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    Engine e(std::string("bad_") + c.name, keys(s, c.edit), make_weights(s));
    EXPECT_EQ(e.load_status, TRANSCRIBE_STATUS_GGUF_LOAD_ERROR);
    EXPECT_TRUE(logged(log, c.line)) << c.line;
  }
  Engine e("limits", keys(s), make_weights(s));
  ASSERT_NE(e.session, nullptr);
  transcribe_capabilities caps;
  transcribe_capabilities_init(&caps);
  ASSERT_EQ(transcribe_model_get_capabilities(e.model, &caps), TRANSCRIBE_STATUS_OK);
  EXPECT_EQ(caps.max_audio_ms, 58880);
  EXPECT_STREQ(transcribe_model_variant_string(e.model), "canary-qwen-2.5b");
}

const std::map<int32_t, int32_t> kSaysHi = {{kNl, kHi}, {kHi, kThere}, {kThere, kEos}};

TEST(CanaryQwenRun, SpellsTheAnswer) {
  const Spec s;
  WeightMap w = make_weights(s);
  spell(w, s, kSaysHi);
  Engine e("hi", keys(s), w);
  ASSERT_NE(e.session, nullptr);
  ASSERT_EQ(e.run(tone(16000)), TRANSCRIBE_STATUS_OK);
  EXPECT_STREQ(transcribe_full_text(e.session), "hi there");
  const std::vector<float> a = tone(16000), b = tone(9000, 300.0);
  const float* pcm[] = {a.data(), nullptr, b.data()};
  const int32_t n[] = {16000, 0, 9000};
  ASSERT_EQ(transcribe_run_batch(e.session, pcm, n, 3, nullptr), TRANSCRIBE_STATUS_OK);
  ASSERT_EQ(transcribe_batch_n_results(e.session), 3);
  EXPECT_EQ(transcribe_batch_status(e.session, 0), TRANSCRIBE_STATUS_OK);
  EXPECT_EQ(transcribe_batch_status(e.session, 1), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(transcribe_batch_status(e.session, 2), TRANSCRIBE_STATUS_OK);
  EXPECT_STREQ(transcribe_batch_full_text(e.session, 0), "hi there");
  EXPECT_STREQ(transcribe_batch_full_text(e.session, 2), "hi there");
}

TEST(CanaryQwenBatch, BatchedDecoderEqualsSingleRuns) {
  const Spec s;
  Engine e("random", keys(s), make_weights(s, 5), 0, 1);
  ASSERT_NE(e.session, nullptr);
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

// Values a BF16 file holds exactly, so both files compute the same numbers.
void round_to_bf16(WeightMap& w) {
  for (auto& [name, t] : w)
    for (float& v : t.data) {
      uint32_t bits;
      std::memcpy(&bits, &v, 4);
      bits &= 0xFFFF0000u;
      std::memcpy(&v, &bits, 4);
    }
}

TEST(CanaryQwenModel, Bf16ProjectionsArePromotedOnTheCpu) {
  const Spec s;
  WeightMap w = make_weights(s, 8);
  round_to_bf16(w);
  std::map<std::string, ggml_type> bf16;
  for (const auto& [name, t] : w)
    if (t.ne.size() == 2 && name.find("pos_bias") == std::string::npos && name.find("conv.") == std::string::npos)
      bf16[name] = GGML_TYPE_BF16;
  Engine f32("f32", keys(s), w, 0, 1);
  LogCapture log;
  Engine b16("bf16", keys(s), w, 0, 1, bf16);
  ASSERT_NE(b16.session, nullptr);
  EXPECT_TRUE(log.contains("canary_qwen: promoted 19 BF16 linear weights to F32 for CPU backend"));
  const std::vector<float> a = tone(12000);
  const transcribe_status st = f32.run(a);
  EXPECT_EQ(b16.run(a), st);
  EXPECT_STREQ(transcribe_raw_text(b16.session), transcribe_raw_text(f32.session));
}

TEST(CanaryQwenGraphs, EncoderMatchesReference) {
  Spec s;
  s.enc.layers = 2;
  s.enc.D = 16;
  const WeightMap w = make_weights(s);
  Engine e("encoder", keys(s), w);
  ASSERT_NE(e.session, nullptr);
  auto& m = *static_cast<cohere::EncDecModel*>(e.model);
  auto& ss = *static_cast<cohere::EncDecSession*>(e.session);
  for (int frames : {1, 9, 40}) {
    std::vector<float> mel(static_cast<size_t>(128 * frames));
    Lcg rng{static_cast<uint32_t>(frames)};
    for (float& v : mel) v = static_cast<float>(rng.next());
    int32_t T = 0;
    ASSERT_EQ(cohere::encode_features(ss, m, mel, frames, -1, T), TRANSCRIBE_STATUS_OK);
    const auto want = cohere::test::reference_encoder(w, s.enc, mel, frames, "enc.proj");
    ASSERT_EQ(want.size(), ss.encoder_host.size());
    for (size_t i = 0; i < want.size(); ++i)
      EXPECT_NEAR(ss.encoder_host[i], want[i], 1e-4 * std::max(1.0, std::fabs(want[i]))) << frames << " " << i;
  }
}

}  // namespace
}  // namespace transcribe::canary_qwen::test
