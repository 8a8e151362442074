// MOSS through the C interface on tiny models: load checks, a decoder
// scripted to write speaker turns, batches against single runs.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "cohere/tiny.hpp"
#include "whisper/log_capture.hpp"

namespace transcribe::moss::test {
namespace {

using cohere::test::Engine;
using cohere::test::put;
using cohere::test::tone;
using whisper::test::LogCapture;
using whisper::test::Lcg;
using whisper::test::Weight;
using whisper::test::WeightMap;

// One layer each side, width 8, merge 2, one key/value head of width 4.
constexpr int D = 8, F = 16, M = 8, H = 8, I = 8, hd = 4;
enum Tok : int32_t { kEos, kAudio, kP1, kP2, kS1, kTurn1, kTurn2, kTurn3 };
constexpr int V = 8;

std::vector<std::string> vocab() {
  return {"<eos>", "<audio>", "<p1>", "<p2>", "<s1>", "[0.00][S1]Hello.", "[0.40][S2]Hi", "\xC4\xA0there.[0.95]"};
}

WeightMap make_weights(uint32_t seed = 3) {
  WeightMap m;
  Lcg rng{seed};
  put(m, rng, "enc.conv.0.weight", {3, M, D}, 0.3);
  put(m, rng, "enc.conv.0.bias", {D}, 0.1);
  put(m, rng, "enc.conv.1.weight", {3, D, D}, 0.3);
  put(m, rng, "enc.conv.1.bias", {D}, 0.1);
  put(m, rng, "enc.pos_emb.weight", {D, 1500}, 0.1);
  put(m, rng, "enc.final_norm.weight", {D}, 0.1, 1.0);
  put(m, rng, "enc.final_norm.bias", {D}, 0.1);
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
  put(m, rng, "adaptor.fc1.weight", {2 * D, H}, 0.3);
  put(m, rng, "adaptor.fc1.bias", {H}, 0.1);
  put(m, rng, "adaptor.fc2.weight", {H, H}, 0.3);
  put(m, rng, "adaptor.fc2.bias", {H}, 0.1);
  put(m, rng, "adaptor.norm_out.weight", {H}, 0.1, 1.0);
  put(m, rng, "adaptor.norm_out.bias", {H}, 0.1);
  put(m, rng, "dec.token_embd.weight", {H, V}, 0.5);
  const std::string d = "dec.blocks.0.";
  put(m, rng, d + "norm_attn.weight", {H}, 0.1, 1.0);
  put(m, rng, d + "norm_ffn.weight", {H}, 0.1, 1.0);
  put(m, rng, d + "attn.q.weight", {H, 2 * hd}, 0.3);
  put(m, rng, d + "attn.k.weight", {H, hd}, 0.3);
  put(m, rng, d + "attn.v.weight", {H, hd}, 0.3);
  put(m, rng, d + "attn.o.weight", {2 * hd, H}, 0.3);
  put(m, rng, d + "attn.q_norm.weight", {hd}, 0.1, 1.0);
  put(m, rng, d + "attn.k_norm.weight", {hd}, 0.1, 1.0);
  put(m, rng, d + "ffn.gate.weight", {H, I}, 0.3);
  put(m, rng, d + "ffn.up.weight", {H, I}, 0.3);
  put(m, rng, d + "ffn.down.weight", {I, H}, 0.2);
  put(m, rng, "dec.output_norm.weight", {H}, 0.1, 1.0);
  return m;
}

// Attention writes nothing; the feed-forward turns token t into next[t].
WeightMap scripted(const std::map<int32_t, int32_t>& next) {
  WeightMap m = make_weights();
  auto fill = [&](const std::string& n, float v) { std::fill(m[n].data.begin(), m[n].data.end(), v); };
  Weight& e = m["dec.token_embd.weight"];
  std::fill(e.data.begin(), e.data.end(), 0.0f);
  for (int v = 0; v < V; ++v) e.data[static_cast<size_t>(v * H + v)] = 1.0f;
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

const std::map<int32_t, int32_t> kTurns = {{kS1, kTurn1}, {kTurn1, kTurn2}, {kTurn2, kTurn3}};

void set_keys(gguf_context* g) {
  auto u32 = [&](const char* k, int v) { gguf_set_val_u32(g, k, static_cast<uint32_t>(v)); };
  auto ids = [&](const char* k, std::vector<int32_t> v) { gguf_set_arr_data(g, k, GGUF_TYPE_INT32, v.data(), v.size()); };
  gguf_set_val_str(g, "general.architecture", "moss");
  u32("stt.moss.encoder.n_layers", 1);
  u32("stt.moss.encoder.d_model", D);
  u32("stt.moss.encoder.n_heads", 2);
  u32("stt.moss.encoder.ffn_dim", F);
  u32("stt.moss.encoder.num_mel_bins", M);
  u32("stt.moss.encoder.max_source_positions", 1500);
  gguf_set_val_str(g, "stt.moss.encoder.activation", "gelu");
  u32("stt.moss.adaptor.input_dim", 2 * D);
  u32("stt.moss.audio_merge_size", 2);
  u32("stt.moss.decoder.n_layers", 1);
  u32("stt.moss.decoder.hidden_size", H);
  u32("stt.moss.decoder.intermediate_size", I);
  u32("stt.moss.decoder.n_heads", 2);
  u32("stt.moss.decoder.n_kv_heads", 1);
  u32("stt.moss.decoder.head_dim", hd);
  gguf_set_val_str(g, "stt.moss.decoder.hidden_act", "silu");
  gguf_set_val_f32(g, "stt.moss.decoder.rms_norm_eps", 1e-6f);
  gguf_set_val_f32(g, "stt.moss.decoder.rope_theta", 1000000.0f);
  u32("stt.moss.decoder.max_position_embeddings", 4096);
  u32("stt.moss.decoder.vocab_size", V);
  u32("stt.moss.audio_token_id", kAudio);
  gguf_set_val_f32(g, "stt.moss.audio_tokens_per_second", 25.0f);
  u32("stt.moss.time_marker_every_seconds", 30);
  ids("stt.moss.prompt_prefix_tokens", {kP1, kP2});
  ids("stt.moss.prompt_suffix_tokens", {kS1});
  ids("stt.moss.digit_tokens", {0, 1, 2, 3, 4, 5, 6, 7, 0, 1});
  gguf_set_val_str(g, "stt.frontend.type", "mel");
  u32("stt.frontend.num_mels", M);
  u32("stt.frontend.sample_rate", 16000);
  u32("stt.frontend.n_fft", 400);
  u32("stt.frontend.win_length", 400);
  u32("stt.frontend.hop_length", 160);
  gguf_set_val_str(g, "stt.frontend.window", "hann_periodic");
  gguf_set_val_str(g, "stt.frontend.normalize", "global");
  gguf_set_val_f32(g, "stt.frontend.dither", 0.0f);
  gguf_set_val_f32(g, "stt.frontend.pre_emphasis", 0.0f);
  gguf_set_val_f32(g, "stt.frontend.f_min", 0.0f);
  gguf_set_val_f32(g, "stt.frontend.f_max", 8000.0f);
  gguf_set_val_str(g, "tokenizer.ggml.model", "gpt2");
  whisper::test::set_str_array(g, "tokenizer.ggml.tokens", vocab());
  std::vector<int32_t> types(V, 1);
  for (int32_t t : {kEos, kAudio, kP1, kP2, kS1}) types[static_cast<size_t>(t)] = 3;
  gguf_set_arr_data(g, "tokenizer.ggml.token_type", GGUF_TYPE_INT32, types.data(), types.size());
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

TEST(MossModel, KeyAndTensorChecks) {
  struct Case {
    const char* name;
    std::function<void(gguf_context*)> edit;
    std::function<void(WeightMap&)> weights;
    std::map<std::string, ggml_type> types;
    std::string line;
  };
  auto ids = [](const char* k, std::vector<int32_t> v) {
    return [k, v](gguf_context* g) { gguf_set_arr_data(g, k, GGUF_TYPE_INT32, v.data(), v.size()); };
  };
  const std::vector<Case> cases = {
      {"digits", ids("stt.moss.digit_tokens", {0, 1, 2, 3, 4, 5, 6, 7, 0}), {}, {},
       "moss: stt.moss.digit_tokens must have 10 entries, got 9"},
      {"empty suffix", ids("stt.moss.prompt_suffix_tokens", {}), {}, {},
       "moss: KV stt.moss.prompt_suffix_tokens is an empty array"},
      {"list type", [](gguf_context* g) { gguf_set_val_u32(g, "stt.moss.prompt_prefix_tokens", 2); }, {}, {},
       "moss: KV stt.moss.prompt_prefix_tokens has wrong type (want i32 array)"},
      {"prefix id", ids("stt.moss.prompt_prefix_tokens", {2, 8}), {}, {},
       "moss: stt.moss.prompt_prefix_tokens holds id 8 outside the decoder vocabulary (8)"},
      {"digit id", ids("stt.moss.digit_tokens", {0, 1, 2, 3, 4, 5, 6, 7, 0, -1}), {}, {},
       "moss: stt.moss.digit_tokens holds id -1 outside the decoder vocabulary (8)"},
      {"audio id", [](gguf_context* g) { gguf_set_val_u32(g, "stt.moss.audio_token_id", 8); }, {}, {},
       "moss: audio_token_id (8) outside the decoder vocabulary (8)"},
      {"untied", [](gguf_context* g) { gguf_set_val_bool(g, "stt.moss.decoder.tie_word_embeddings", false); }, {}, {},
       "moss: decoder.tie_word_embeddings=false is not supported"},
      {"encoder act", [](gguf_context* g) { gguf_set_val_str(g, "stt.moss.encoder.activation", "relu"); }, {}, {},
       "moss: unsupported encoder activation \"relu\" (only gelu)"},
      {"adaptor", [](gguf_context* g) { gguf_set_val_u32(g, "stt.moss.adaptor.input_dim", 32); }, {}, {},
       "moss: adaptor_input_dim (32) != enc_d_model (8) * merge (2)"},
      {"chunk type", [](gguf_context* g) { gguf_set_val_str(g, "stt.frontend.n_samples", "x"); }, {}, {},
       "moss: \"stt.frontend.n_samples\" has wrong type"},
      {"huge size", [](gguf_context* g) { gguf_set_val_u32(g, "stt.moss.decoder.intermediate_size", 0xFFFFFFFFu); },
       {}, {}, "moss: \"stt.moss.decoder.intermediate_size\" = 4294967295 is out of range"},
      {"odd fft", [](gguf_context* g) { gguf_set_val_u32(g, "stt.frontend.n_fft", 401); }, {}, {},
       "moss: frontend sizes invalid"},
      {"zero hop", [](gguf_context* g) { gguf_set_val_u32(g, "stt.frontend.hop_length", 0); }, {}, {},
       "moss: frontend sizes invalid"},
      {"mels", [](gguf_context* g) { gguf_set_val_u32(g, "stt.frontend.num_mels", 16); }, {}, {},
       "moss: frontend num_mels (16) != encoder num_mel_bins (8)"},
      {"vocab", [](gguf_context* g) { gguf_set_val_u32(g, "stt.moss.decoder.vocab_size", 9); }, {}, {},
       "moss: tokenizer vocab (8) != decoder vocab_size (9)"},
      {"missing", {}, [](WeightMap& w) { w.erase("enc.blocks.0.attn.v.bias"); }, {},
       "moss: missing tensor \"enc.blocks.0.attn.v.bias\""},
      {"no embedding", {}, [](WeightMap& w) { w.erase("dec.token_embd.weight"); }, {},
       "moss: missing tensor \"dec.token_embd.weight\""},
      {"embedding shape", {}, [](WeightMap& w) { w["dec.token_embd.weight"] = Weight{{8, 7}, std::vector<float>(56)}; },
       {}, "moss: dec.token_embd.weight shape [8,7], expected [8,8]"},
      {"gate_up", {}, {}, {{"dec.blocks.0.ffn.gate.weight", GGML_TYPE_F16}},
       "moss: ffn gate/up dtype mismatch at layer 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WeightMap w = make_weights();
    if (c.weights) c.weights(w);
    LogCapture log;
    Engine e(std::string("moss_bad_") + c.name, keys(c.edit), w, 0, 0, c.types);
    EXPECT_EQ(e.load_status, TRANSCRIBE_STATUS_GGUF_LOAD_ERROR);
    EXPECT_EQ(e.model, nullptr);
    EXPECT_TRUE(logged(log, c.line)) << c.line;
  }
}

TEST(MossModel, CapabilitiesAndLimits) {
  Engine e("moss_caps", keys(), make_weights());
  ASSERT_NE(e.model, nullptr);
  EXPECT_STREQ(transcribe_model_variant_string(e.model), "moss-transcribe-diarize");
  transcribe_capabilities caps;
  transcribe_capabilities_init(&caps);
  ASSERT_EQ(transcribe_model_get_capabilities(e.model, &caps), TRANSCRIBE_STATUS_OK);
  EXPECT_EQ(caps.timestamps, 2u);
  EXPECT_TRUE(transcribe_model_supports(e.model, TRANSCRIBE_FEATURE_DIARIZATION));
  EXPECT_FALSE(transcribe_model_supports(e.model, TRANSCRIBE_FEATURE_PNC));
  EXPECT_FALSE(transcribe_model_supports(e.model, TRANSCRIBE_FEATURE_ITN));
  transcribe_session_limits lim;
  transcribe_session_limits_init(&lim);
  ASSERT_EQ(transcribe_session_get_limits(e.session, &lim), TRANSCRIBE_STATUS_OK);
  EXPECT_EQ(lim.n_ctx, 4096);
  EXPECT_EQ(lim.max_audio_ms, 153480);
  EXPECT_EQ(lim.kv_cache_bytes, 65536u);
}

transcribe_run_params run_params(uint32_t diarize, uint32_t timestamps) {
  transcribe_run_params rp;
  transcribe_run_params_init(&rp);
  rp.diarize = diarize;
  rp.timestamps = timestamps;
  return rp;
}

TEST(MossRun, ScriptedTurnsBecomeSpeakerSegments) {
  Engine e("moss_turns", keys(), scripted(kTurns));
  ASSERT_NE(e.session, nullptr);
  const transcribe_run_params on = run_params(2, TRANSCRIBE_TIMESTAMPS_SEGMENT);
  ASSERT_EQ(e.run(tone(16000), &on), TRANSCRIBE_STATUS_OK);
  EXPECT_STREQ(transcribe_raw_text(e.session), "[0.00][S1]Hello.[0.40][S2]Hi there.[0.95]");
  EXPECT_STREQ(transcribe_full_text(e.session), "Hello. Hi there.");
  ASSERT_EQ(transcribe_n_segments(e.session), 2);
  struct Want {
    int64_t t0, t1;
    uint32_t speaker;
    const char* text;
  };
  const Want want[] = {{0, 400, 1, "Hello."}, {400, 950, 2, "Hi there."}};
  for (int i = 0; i < 2; ++i) {
    transcribe_segment seg;
    transcribe_segment_init(&seg);
    ASSERT_EQ(transcribe_get_segment(e.session, i, &seg), TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(seg.t0_ms, want[i].t0);
    EXPECT_EQ(seg.t1_ms, want[i].t1);
    EXPECT_EQ(seg.speaker, want[i].speaker);
    EXPECT_STREQ(seg.text, want[i].text);
  }
  EXPECT_EQ(transcribe_n_speaker_segments(e.session), 2);
  EXPECT_EQ(transcribe_returned_timestamp_kind(e.session), 2u);

  ASSERT_EQ(e.run(tone(16000)), TRANSCRIBE_STATUS_OK);
  EXPECT_EQ(transcribe_n_speaker_segments(e.session), 0);
  transcribe_segment seg;
  transcribe_segment_init(&seg);
  ASSERT_EQ(transcribe_get_segment(e.session, 1, &seg), TRANSCRIBE_STATUS_OK);
  EXPECT_EQ(seg.speaker, 0u);
}

TEST(MossRun, ChunkedPrefillEqualsWhole) {
  Engine e("moss_chunks", keys(), make_weights(9));
  ASSERT_NE(e.session, nullptr);
  const std::vector<float> pcm = tone(40000, 300.0);
  ASSERT_EQ(e.run(pcm), TRANSCRIBE_STATUS_OUTPUT_TRUNCATED);
  const std::string whole = transcribe_raw_text(e.session);
  setenv("TRANSCRIBE_PREFILL_CHUNK", "7", 1);
  ASSERT_EQ(e.run(pcm), TRANSCRIBE_STATUS_OUTPUT_TRUNCATED);
  unsetenv("TRANSCRIBE_PREFILL_CHUNK");
  EXPECT_EQ(transcribe_raw_text(e.session), whole);
  EXPECT_TRUE(transcribe_was_truncated(e.session));
}

TEST(MossRun, TooLongForTheSessionContext) {
  LogCapture log;
  Engine e("moss_long", keys(), make_weights(), 280);
  ASSERT_NE(e.session, nullptr);
  // 25 audio tokens + 3 prompt ids + 256 > 280.
  EXPECT_EQ(e.run(tone(16000)), TRANSCRIBE_STATUS_AUDIO_TOO_LONG);
  EXPECT_TRUE(logged(log, "moss run: input too long — 28 prompt + 256 generation exceed the 280-token context."));
}

TEST(MossBatch, EmptyUtteranceAmongOthersMatchesSingleRuns) {
  Engine e("moss_batch", keys(), make_weights(9));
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
}

TEST(MossBatch, ScriptedBatchIsOk) {
  Engine e("moss_batch_ok", keys(), scripted(kTurns));
  ASSERT_NE(e.session, nullptr);
  const std::vector<float> a = tone(16000), c = tone(8000);
  const float* pcm[3] = {a.data(), nullptr, c.data()};
  const int32_t n[3] = {static_cast<int32_t>(a.size()), 0, static_cast<int32_t>(c.size())};
  ASSERT_EQ(transcribe_run_batch(e.session, pcm, n, 3, nullptr), TRANSCRIBE_STATUS_OK);
  ASSERT_EQ(transcribe_batch_n_results(e.session), 3);
  EXPECT_EQ(transcribe_batch_status(e.session, 0), TRANSCRIBE_STATUS_OK);
  EXPECT_EQ(transcribe_batch_status(e.session, 1), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(transcribe_batch_status(e.session, 2), TRANSCRIBE_STATUS_OK);
  EXPECT_STREQ(transcribe_batch_full_text(e.session, 0), "Hello. Hi there.");
  EXPECT_STREQ(transcribe_batch_full_text(e.session, 2), "Hello. Hi there.");
}

}  // namespace
}  // namespace transcribe::moss::test
