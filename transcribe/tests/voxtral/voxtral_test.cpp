// Voxtral through the C interface on tiny models: load checks, a decoder
// made to answer each prompt with a fixed word, batches against single runs.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "cohere/tiny.hpp"
#include "voxtral/model.hpp"
#include "whisper/log_capture.hpp"

namespace transcribe::voxtral::test {
namespace {

using cohere::test::Engine;
using cohere::test::put;
using cohere::test::tone;
using whisper::test::Lcg;
using whisper::test::LogCapture;
using whisper::test::Weight;
using whisper::test::WeightMap;

// One-second windows: 100 frames, 50 encoder positions, 25 audio tokens each.
constexpr int D = 8, F = 16, M = 8, Te = 50, d = 2, H = 32, I = 32, hd = 4;
enum Tok : int32_t { kBos, kEos, kInst, kBeginAudio, kInstEnd, kTranscribe, kAudio, kHello, kBonjour, kL, kA, kN, kG,
                     kColon, kE };
constexpr int V = 32;

std::vector<std::string> vocab() {
  std::vector<std::string> v = {"<s>", "</s>", "[INST]", "[BEGIN_AUDIO]", "[/INST]", "[TRANSCRIBE]", "[AUDIO]",
                                "Hello", "Bonjour", "l", "a", "n", "g", ":", "e",
                                "T", "r", "s", "t", "\xC4\xA0", "h", "i", "o", "G", "m", "."};
  while (v.size() < static_cast<size_t>(V)) v.push_back("<pad" + std::to_string(v.size()) + ">");
  return v;
}

WeightMap make_weights(uint32_t seed = 4) {
  WeightMap m;
  Lcg rng{seed};
  put(m, rng, "enc.conv.0.weight", {3, M, D}, 0.3);
  put(m, rng, "enc.conv.0.bias", {D}, 0.1);
  put(m, rng, "enc.conv.1.weight", {3, D, D}, 0.3);
  put(m, rng, "enc.conv.1.bias", {D}, 0.1);
  put(m, rng, "enc.pos_emb.weight", {D, Te}, 0.1);
  put(m, rng, "enc.ln_post.weight", {D}, 0.1, 1.0);
  put(m, rng, "enc.ln_post.bias", {D}, 0.1);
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
  put(m, rng, "proj.linear_1.weight", {D * d, H}, 0.3);
  put(m, rng, "proj.linear_2.weight", {H, H}, 0.3);
  put(m, rng, "dec.token_embd.weight", {H, V}, 0.5);
  put(m, rng, "dec.output.weight", {H, V}, 0.5);
  const std::string q = "dec.blocks.0.";
  put(m, rng, q + "norm_attn.weight", {H}, 0.1, 1.0);
  put(m, rng, q + "norm_ffn.weight", {H}, 0.1, 1.0);
  put(m, rng, q + "attn.q.weight", {H, 2 * hd}, 0.3);
  put(m, rng, q + "attn.k.weight", {H, hd}, 0.3);
  put(m, rng, q + "attn.v.weight", {H, hd}, 0.3);
  put(m, rng, q + "attn.o.weight", {2 * hd, H}, 0.3);
  put(m, rng, q + "ffn.gate.weight", {H, I}, 0.3);
  put(m, rng, q + "ffn.up.weight", {H, I}, 0.3);
  put(m, rng, q + "ffn.down.weight", {I, H}, 0.2);
  put(m, rng, "dec.output_norm.weight", {H}, 0.1, 1.0);
  return m;
}

// Attention writes nothing; the feed-forward turns token t into next[t].
WeightMap answering(const std::map<int32_t, int32_t>& next) {
  WeightMap m = make_weights();
  auto fill = [&](const std::string& n, float v) { std::fill(m[n].data.begin(), m[n].data.end(), v); };
  for (const char* t : {"dec.token_embd.weight", "dec.output.weight"}) {
    fill(t, 0.0f);
    for (int v = 0; v < V; ++v) m[t].data[static_cast<size_t>(v * H + v)] = 1.0f;
  }
  fill("dec.output_norm.weight", 1.0f);
  const std::string p = "dec.blocks.0.";
  fill(p + "attn.o.weight", 0.0f);
  fill(p + "norm_ffn.weight", 1.0f);
  for (const char* w : {"ffn.gate.weight", "ffn.up.weight", "ffn.down.weight"}) fill(p + w, 0.0f);
  for (int t = 0; t < V; ++t) {
    m[p + "ffn.gate.weight"].data[static_cast<size_t>(t * H + t)] = 1.0f;
    m[p + "ffn.up.weight"].data[static_cast<size_t>(t * H + t)] = 1.0f;
    const auto it = next.find(t);
    m[p + "ffn.down.weight"].data[static_cast<size_t>((it != next.end() ? it->second : kEos) * I + t)] = 10.0f;
  }
  return m;
}

void set_keys(gguf_context* g) {
  auto u32 = [&](const char* k, int v) { gguf_set_val_u32(g, k, static_cast<uint32_t>(v)); };
  gguf_set_val_str(g, "general.architecture", "voxtral");
  u32("stt.voxtral.encoder.n_layers", 1);
  u32("stt.voxtral.encoder.d_model", D);
  u32("stt.voxtral.encoder.n_heads", 2);
  u32("stt.voxtral.encoder.head_dim", D / 2);
  u32("stt.voxtral.encoder.ffn_dim", F);
  u32("stt.voxtral.encoder.num_mel_bins", M);
  u32("stt.voxtral.encoder.max_source_positions", Te);
  gguf_set_val_str(g, "stt.voxtral.encoder.activation", "gelu");
  u32("stt.voxtral.projector.downsample_factor", d);
  u32("stt.voxtral.projector.input_dim", D * d);
  gguf_set_val_str(g, "stt.voxtral.projector.hidden_act", "gelu");
  u32("stt.voxtral.decoder.n_layers", 1);
  u32("stt.voxtral.decoder.hidden_size", H);
  u32("stt.voxtral.decoder.intermediate_size", I);
  u32("stt.voxtral.decoder.n_heads", 2);
  u32("stt.voxtral.decoder.n_kv_heads", 1);
  u32("stt.voxtral.decoder.head_dim", hd);
  gguf_set_val_str(g, "stt.voxtral.decoder.hidden_act", "silu");
  gguf_set_val_f32(g, "stt.voxtral.decoder.rms_norm_eps", 1e-5f);
  gguf_set_val_f32(g, "stt.voxtral.decoder.rope_theta", 100000000.0f);
  u32("stt.voxtral.decoder.max_position_embeddings", 4096);
  u32("stt.voxtral.decoder.vocab_size", V);
  u32("stt.voxtral.audio_token_id", kAudio);
  gguf_set_val_str(g, "stt.frontend.type", "mel");
  u32("stt.frontend.num_mels", M);
  u32("stt.frontend.sample_rate", 16000);
  u32("stt.frontend.n_fft", 400);
  u32("stt.frontend.win_length", 400);
  u32("stt.frontend.hop_length", 160);
  u32("stt.frontend.n_samples", 16000);
  u32("stt.frontend.nb_max_frames", 100);
  gguf_set_val_str(g, "stt.frontend.window", "hann_periodic");
  gguf_set_val_str(g, "stt.frontend.normalize", "global");
  gguf_set_val_f32(g, "stt.frontend.dither", 0.0f);
  gguf_set_val_f32(g, "stt.frontend.pre_emphasis", 0.0f);
  gguf_set_val_f32(g, "stt.frontend.f_min", 0.0f);
  gguf_set_val_f32(g, "stt.frontend.f_max", 8000.0f);
  gguf_set_val_str(g, "tokenizer.ggml.model", "gpt2");
  whisper::test::set_str_array(g, "tokenizer.ggml.tokens", vocab());
  std::vector<int32_t> types(V, 1);
  for (int32_t t : {kBos, kEos, kInst, kBeginAudio, kInstEnd, kTranscribe, kAudio}) types[static_cast<size_t>(t)] = 3;
  gguf_set_arr_data(g, "tokenizer.ggml.token_type", GGUF_TYPE_INT32, types.data(), types.size());
  whisper::test::set_str_array(g, "tokenizer.ggml.merges", {"l a"});
  gguf_set_val_u32(g, "tokenizer.ggml.bos_token_id", kBos);
  gguf_set_val_u32(g, "tokenizer.ggml.eos_token_id", kEos);
}

std::function<void(gguf_context*)> keys(std::function<void(gguf_context*)> edit = {}) {
  return [edit](gguf_context* g) {
    set_keys(g);
    if (edit) edit(g);
  };
}

bool logged(const LogCapture& log, const std::string& text) {
  for (const auto& l : log.lines())
    if (l.text.find(text) != std::string::npos) return true;
  return false;
}

const std::map<int32_t, int32_t> kAnswers = {{kTranscribe, kHello}, {kInstEnd, kBonjour}};

TEST(VoxtralModel, KeyAndTensorChecks) {
  struct Case {
    const char* name;
    std::function<void(gguf_context*)> edit;
    std::function<void(WeightMap&)> weights;
    std::map<std::string, ggml_type> types;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"no transcribe",
       [](gguf_context* g) {
         auto v = vocab();
         v[kTranscribe] = "[TRANSCRIPT]";
         whisper::test::set_str_array(g, "tokenizer.ggml.tokens", v);
       },
       {}, {}, "voxtral: control token \"[TRANSCRIBE]\" not in tokenizer"},
      {"head dim", [](gguf_context* g) { gguf_set_val_u32(g, "stt.voxtral.encoder.head_dim", 3); }, {}, {},
       "voxtral: encoder head_dim (3) != d_model/n_heads (4)"},
      {"projector", [](gguf_context* g) { gguf_set_val_u32(g, "stt.voxtral.projector.input_dim", 24); }, {}, {},
       "voxtral: projector input_dim (24) != enc_d_model*downsample (16)"},
      {"positions", [](gguf_context* g) { gguf_set_val_u32(g, "stt.voxtral.projector.downsample_factor", 3); }, {}, {},
       "voxtral: projector input_dim (16) != enc_d_model*downsample (24)"},
      {"projector act", [](gguf_context* g) { gguf_set_val_str(g, "stt.voxtral.projector.hidden_act", "relu"); }, {},
       {}, "voxtral: unsupported projector hidden_act \"relu\" (only gelu)"},
      {"audio id", [](gguf_context* g) { gguf_set_val_u32(g, "stt.voxtral.audio_token_id", 32); }, {}, {},
       "voxtral: audio_token_id (32) outside the decoder vocabulary (32)"},
      {"frames type", [](gguf_context* g) { gguf_set_val_str(g, "stt.frontend.nb_max_frames", "x"); }, {}, {},
       "voxtral: \"stt.frontend.nb_max_frames\" has wrong type"},
      {"huge", [](gguf_context* g) { gguf_set_val_u32(g, "stt.voxtral.decoder.n_layers", 0x80000000u); }, {}, {},
       "voxtral: \"stt.voxtral.decoder.n_layers\" = 2147483648 is out of range"},
      {"window", [](gguf_context* g) { gguf_set_val_u32(g, "stt.frontend.win_length", 401); }, {}, {},
       "voxtral: frontend sizes invalid"},
      {"missing head", {}, [](WeightMap& w) { w.erase("dec.output.weight"); }, {},
       "voxtral: missing tensor \"dec.output.weight\""},
      {"gate_up", {}, {}, {{"dec.blocks.0.ffn.up.weight", GGML_TYPE_F16}},
       "voxtral: ffn gate/up dtype mismatch at layer 0 (0 vs 1)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WeightMap w = make_weights();
    if (c.weights) c.weights(w);
    LogCapture log;
    Engine e(std::string("voxtral_bad_") + c.name, keys(c.edit), w, 0, 0, c.types);
    EXPECT_EQ(e.load_status, TRANSCRIBE_STATUS_GGUF_LOAD_ERROR);
    EXPECT_EQ(e.model, nullptr);
    EXPECT_TRUE(logged(log, c.line)) << c.line;
  }
}

TEST(VoxtralModel, Capabilities) {
  Engine e("voxtral_caps", keys(), make_weights());
  ASSERT_NE(e.model, nullptr);
  EXPECT_STREQ(transcribe_model_variant_string(e.model), "voxtral-mini-3b-2507");
  transcribe_capabilities caps;
  transcribe_capabilities_init(&caps);
  ASSERT_EQ(transcribe_model_get_capabilities(e.model, &caps), TRANSCRIBE_STATUS_OK);
  EXPECT_TRUE(caps.translate);
  // (4096 − 464) × 1000 ms / 25 tokens.
  EXPECT_EQ(caps.max_audio_ms, (4096 - 464) * 1000 / 25);
}

TEST(VoxtralPrompt, LayoutsAndLanguageNames) {
  EXPECT_STREQ(language_name(nullptr), "English");
  EXPECT_STREQ(language_name(""), "English");
  EXPECT_STREQ(language_name("pt"), "Portuguese");
  EXPECT_STREQ(language_name("PT"), "PT");
  EXPECT_STREQ(language_name("ja"), "ja");
  Engine e("voxtral_prompt", keys(), make_weights());
  ASSERT_NE(e.model, nullptr);
  const auto& m = *static_cast<const VoxtralModel*>(e.model);
  std::vector<int32_t> out;
  int32_t prefix = 0, suffix = 0;
  ASSERT_EQ(build_transcribe_prompt(m, nullptr, 2, out, prefix, suffix), TRANSCRIBE_STATUS_OK);
  EXPECT_EQ(out, (std::vector<int32_t>{kBos, kInst, kBeginAudio, kAudio, kAudio, kInstEnd, kTranscribe}));
  EXPECT_EQ(prefix, 3);
  EXPECT_EQ(suffix, 2);
  ASSERT_EQ(build_transcribe_prompt(m, "en", 1, out, prefix, suffix), TRANSCRIBE_STATUS_OK);
  EXPECT_EQ(out, (std::vector<int32_t>{kBos, kInst, kBeginAudio, kAudio, kInstEnd, kL, kA, kN, kG, kColon, kE, kN,
                                       kTranscribe}));
  EXPECT_EQ(suffix, 9);
  ASSERT_EQ(build_translate_prompt(m, "Gate.", 1, out, prefix, suffix), TRANSCRIBE_STATUS_OK);
  EXPECT_EQ(out, (std::vector<int32_t>{kBos, kInst, kBeginAudio, kAudio, 23, kA, 18, kE, 25, kInstEnd}));
  EXPECT_EQ(suffix, 6);
}

TEST(VoxtralRun, TooLongForTheSessionContext) {
  LogCapture log;
  Engine e("voxtral_long", keys(), make_weights(), 477);
  ASSERT_NE(e.session, nullptr);
  EXPECT_EQ(e.run(tone(16000)), TRANSCRIBE_STATUS_AUDIO_TOO_LONG);
  EXPECT_TRUE(logged(log, "voxtral run: input too long — 25 audio tokens + 5 prompt exceed the 477-token context (need "
                          "478 incl. generation reserve)."));
}

TEST(VoxtralRun, TranscribesAndTranslatesByInstruction) {
  Engine e("voxtral_answers", keys(), answering(kAnswers));
  ASSERT_NE(e.session, nullptr);
  ASSERT_EQ(e.run(tone(20000)), TRANSCRIBE_STATUS_OK);
  EXPECT_STREQ(transcribe_full_text(e.session), "Hello");
  ASSERT_EQ(transcribe_n_segments(e.session), 1);
  transcribe_segment seg;
  transcribe_segment_init(&seg);
  ASSERT_EQ(transcribe_get_segment(e.session, 0, &seg), TRANSCRIBE_STATUS_OK);
  EXPECT_EQ(seg.t1_ms, 1250);
  transcribe_run_params rp;
  transcribe_run_params_init(&rp);
  rp.task = 1;
  rp.target_language = "de";
  ASSERT_EQ(e.run(tone(8000), &rp), TRANSCRIBE_STATUS_OK);
  EXPECT_STREQ(transcribe_full_text(e.session), "Bonjour");
  // A language hint stands between "[/INST]" and "[TRANSCRIBE]": the answer still follows "[TRANSCRIBE]".
  transcribe_run_params_init(&rp);
  rp.language = "en";
  ASSERT_EQ(e.run(tone(8000), &rp), TRANSCRIBE_STATUS_OK);
  EXPECT_STREQ(transcribe_full_text(e.session), "Hello");
}

TEST(VoxtralBatch, EmptyUtteranceAmongOthersMatchesSingleRuns) {
  Engine e("voxtral_batch", keys(), make_weights(6));
  ASSERT_NE(e.session, nullptr);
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

  Engine s("voxtral_batch_ok", keys(), answering(kAnswers));
  ASSERT_EQ(transcribe_run_batch(s.session, pcm, n, 3, nullptr), TRANSCRIBE_STATUS_OK);
  EXPECT_EQ(transcribe_batch_status(s.session, 0), TRANSCRIBE_STATUS_OK);
  EXPECT_EQ(transcribe_batch_status(s.session, 2), TRANSCRIBE_STATUS_OK);
  EXPECT_STREQ(transcribe_batch_full_text(s.session, 0), "Hello");
  EXPECT_STREQ(transcribe_batch_full_text(s.session, 2), "Hello");
}

}  // namespace
}  // namespace transcribe::voxtral::test
