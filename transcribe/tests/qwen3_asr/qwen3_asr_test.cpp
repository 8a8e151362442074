// Qwen3-ASR through the C interface on tiny models, and its decoder graphs
// against a plain forward pass.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "blocks/audio_lm/decoder.hpp"
#include "ggml-alloc.h"
#include "qwen3_asr/encoder.hpp"
#include "qwen3_asr/model.hpp"
#include "qwen3_asr/prompt.hpp"
#include "support/block_refs.hpp"
#include "support/causal_lm_ref.hpp"
#include "support/cohere_tiny.hpp"
#include <array>
#include <thread>
#include "support/log_capture.hpp"
#include "support/qwen3_asr_tiny.hpp"

namespace transcribe::qwen3_asr::test {
namespace {

using cohere::test::Engine;
using cohere::test::tone;
using whisper::test::LogCapture;
using whisper::test::logged;

// Each case breaks one thing in an otherwise valid file and pairs it with the exact log line the
// loader must give, so rewording a loader message means changing it here too.
TEST(QwenAsrModel, KeyAndTensorChecks) {
  const Spec s;
  using Case = cohere::test::RefusedFile;
  using cohere::test::KeyEdit;
  // A case holds a name, an edit of the keys, an edit of the weights, tensor types to override,
  // and the expected message. Empty braces leave that part of the file as it was.
  const std::vector<Case> cases = {
      {"int32 key", [](gguf_context* g) { gguf_set_val_i32(g, "stt.qwen3_asr.encoder.n_layers", 2); }, {}, {},
       "qwen3_asr: required KV \"stt.qwen3_asr.encoder.n_layers\" missing or wrong type"},
      {"sections", [](gguf_context* g) { gguf_set_val_u32(g, "stt.qwen3_asr.decoder.rope_mrope_section_w", 2); }, {},
       {}, "qwen3_asr: mrope_section t+h+w (5) != head_dim/2 (4); single-modality RoPE reduction no longer valid"},
      {"mels", [](gguf_context* g) { gguf_set_val_u32(g, "stt.frontend.num_mels", 16); }, {}, {},
       "qwen3_asr: frontend num_mels (16) != encoder num_mel_bins (8)"},
      {"window", [](gguf_context* g) { gguf_set_val_u32(g, "stt.frontend.win_length", 512); }, {}, {},
       "qwen3_asr: frontend win_length (512) > n_fft (400)"},
      {"band", [](gguf_context* g) { gguf_set_val_f32(g, "stt.frontend.f_min", 9000.0f); }, {}, {},
       "qwen3_asr: frontend mel band invalid"},
      {"audio id", [](gguf_context* g) { gguf_set_val_u32(g, "stt.qwen3_asr.audio_token_id", 99); }, {}, {},
       "qwen3_asr: audio_token_id (99) outside the decoder vocabulary (32)"},
      {"vocab", [](gguf_context* g) { gguf_set_val_u32(g, "stt.qwen3_asr.decoder.vocab_size", 33); }, {}, {},
       "qwen3_asr: tokenizer vocab (32) != decoder vocab_size (33)"},
      {"chat piece",
       [](gguf_context* g) {
         // Three template pieces are renamed at once, while the message names only the im_end one.
         // The vocabulary keeps its length, so the size check against the decoder still passes and
         // the piece lookup is what fails.
         auto v = vocab();
         v[kAssistant] = "assist";
         v[kImEnd] = "<|end|>";
         v[kUser] = "usr";
         whisper::test::set_str_array(g, "tokenizer.ggml.tokens", v);
       },
       {}, {}, "qwen3_asr: chat-template piece \"<|im_end|>\" not in tokenizer"},
      {"missing", {}, [](WeightMap& w) { w.erase("dec.blocks.1.ffn.down.weight"); }, {},
       "qwen3_asr: missing tensor \"dec.blocks.1.ffn.down.weight\""},
      {"conv type", {}, {}, {{"enc.conv.0.weight", GGML_TYPE_BF16}},
       "qwen3_asr: tensor \"enc.conv.0.weight\" type mismatch"},
      {"gate_up", {}, {}, {{"dec.blocks.0.ffn.gate.weight", GGML_TYPE_Q8_0}},
       "qwen3_asr: ffn gate/up dtype mismatch at layer 0 (8 vs 0)"},
      {"embedding rows", {}, [](WeightMap& w) { w["dec.token_embd.weight"] = Weight{{32, 30}, std::vector<float>(960)}; },
       {}, "qwen3_asr: dec.token_embd.weight ne[1]=30, expected 32"},
  };
  // The name prefix, the cases and the untouched weights go in together with a callback that
  // rebuilds the keys with a case's edit applied.
  cohere::test::expect_refused("bad_", cases, make_weights(s), [&](KeyEdit edit) { return keys(s, edit); });
}

// A file that names Whisper's scaling gets Whisper's features, not per-band ones.
TEST(QwenAsrModel, WhisperLogMelIsThePerUtteranceScaling) {
  const Spec s;
  // Builds a whole model that differs only in the normalize key and returns the features its
  // frontend computes for the same 8000-sample tone, so any difference in the result comes from
  // that key.
  auto features = [&](const char* normalize) {
    Engine e(std::string("norm_") + normalize,
             keys(s, [normalize](gguf_context* g) { gguf_set_val_str(g, "stt.frontend.normalize", normalize); }),
             make_weights(s));
    std::vector<float> out;
    int32_t mels = 0, frames = 0;
    // The ASSERT macros return void and cannot be used in a lambda that returns a vector. The
    // failure is therefore recorded with EXPECT and the empty vector is returned by hand before
    // the model is dereferenced.
    EXPECT_NE(e.model, nullptr);
    if (e.model == nullptr) return out;
    const std::vector<float> pcm = tone(8000);
    EXPECT_EQ(static_cast<const QwenAsrModel*>(e.model)->mel_frontend->compute(pcm.data(), pcm.size(), out, mels,
                                                                               frames, 1),
              TRANSCRIBE_STATUS_OK);
    return out;
  };
  const std::vector<float> whisper = features("whisper_logmel");
  // The comparison is exact, float for float: both names must select the same computation, not
  // merely a similar one. The per_feature check below shows that the key does change the features,
  // so this equality is not trivially true.
  EXPECT_EQ(whisper, features("per_utterance"));
  EXPECT_NE(whisper, features("per_feature"));
}

TEST(QwenAsrModel, CapabilitiesAndLimits) {
  Spec s;
  // A single decoder layer keeps the cache size expected below easy to work out by hand.
  s.Ld = 1;
  Engine e("limits", keys(s), make_weights(s));
  ASSERT_NE(e.session, nullptr);
  transcribe_capabilities caps;
  transcribe_capabilities_init(&caps);
  ASSERT_EQ(transcribe_model_get_capabilities(e.model, &caps), TRANSCRIBE_STATUS_OK);
  // The same audio limit is expected from the model's capabilities and, further down, from the
  // session's limits, so the two reports have to agree.
  EXPECT_EQ(caps.max_audio_ms, 57600);
  EXPECT_FALSE(caps.translate);
  EXPECT_FALSE(transcribe_model_supports(e.model, TRANSCRIBE_FEATURE_PNC));
  transcribe_session_limits lim;
  transcribe_session_limits_init(&lim);
  ASSERT_EQ(transcribe_session_get_limits(e.session, &lim), TRANSCRIBE_STATUS_OK);
  EXPECT_EQ(lim.n_ctx, 1024);
  EXPECT_EQ(lim.max_audio_ms, 57600);
  // 32768 bytes over 1024 positions is 32 bytes a position: 8 key values and 8 value values at two
  // bytes each, for the one layer set above. More layers would multiply it.
  EXPECT_EQ(lim.kv_cache_bytes, 32768u);
  EXPECT_STREQ(transcribe_model_variant_string(e.model), "qwen3-asr");
}

// The weights from spelling() make the decoder recite a fixed token sequence whatever the audio
// holds, so the text can be compared exactly.
TEST(QwenAsrRun, AnswerNamesTheLanguage) {
  const Spec s;
  Engine e("german", keys(s), spelling(s));
  ASSERT_NE(e.session, nullptr);
  ASSERT_EQ(e.run(tone(16000)), TRANSCRIBE_STATUS_OK);
  // The raw text keeps the language header and the tag. The full text starts after the tag, and
  // the language name German is reported as the code de.
  EXPECT_STREQ(transcribe_raw_text(e.session), "language German<asr_text>Hallo");
  EXPECT_STREQ(transcribe_full_text(e.session), "Hallo");
  EXPECT_STREQ(transcribe_detected_language(e.session), "de");
  ASSERT_EQ(transcribe_n_segments(e.session), 1);
  transcribe_segment seg;
  transcribe_segment_init(&seg);
  ASSERT_EQ(transcribe_get_segment(e.session, 0, &seg), TRANSCRIBE_STATUS_OK);
  EXPECT_EQ(seg.t0_ms, 0);
  // The single segment spans the whole input: 16000 samples at 16 kHz is 1000 ms.
  EXPECT_EQ(seg.t1_ms, 1000);

  transcribe_run_params rp;
  transcribe_run_params_init(&rp);
  rp.language = "en";
  ASSERT_EQ(e.run(tone(16000), &rp), TRANSCRIBE_STATUS_OK);
  EXPECT_STREQ(transcribe_full_text(e.session), "Hallo");
  // With a hint given, no language counts as detected, so the string is empty rather than the
  // hinted en or the de found without a hint.
  EXPECT_STREQ(transcribe_detected_language(e.session), "");

  LogCapture log;
  rp.language = "xx";
  // An unknown code is refused with its own status, and the log names the code. The hint has to be
  // turned into a language name, and xx has none.
  EXPECT_EQ(e.run(tone(16000), &rp), TRANSCRIBE_STATUS_UNSUPPORTED_LANGUAGE);
  EXPECT_TRUE(log.contains("qwen3_asr: no canonical publisher name for language=\"xx\""));
}

TEST(QwenAsrRun, LoopingDecoderIsCutAtTheBudget) {
  const Spec s;
  auto next = kSaysGerman;
  // The table maps a token to the one that follows it. Pointing kHallo at itself means the end
  // token is never reached, so only the token budget stops the decoder.
  next[kHallo] = kHallo;
  Engine e("loop", keys(s), spelling(s, next));
  ASSERT_NE(e.session, nullptr);
  EXPECT_EQ(e.run(tone(16000)), TRANSCRIBE_STATUS_OUTPUT_TRUNCATED);
  EXPECT_TRUE(transcribe_was_truncated(e.session));
  std::string expected;
  // Of the 256 tokens in the budget, three go to the header (language, German, the tag), which
  // leaves 253 repeats of Hallo. The cut run still has to deliver that text along with the
  // truncated status.
  for (int i = 0; i < 256 - 3; ++i) expected += "Hallo";
  EXPECT_EQ(std::string(transcribe_full_text(e.session)), expected);
}

TEST(QwenAsrBatch, CutUtterancesKeepTheirTextOnBothPaths) {
  const Spec s;
  auto next = kSaysGerman;
  next[kHallo] = kHallo;
  Engine e("batch_loop", keys(s), spelling(s, next));
  ASSERT_NE(e.session, nullptr);
  std::string expected;
  for (int i = 0; i < 256 - 3; ++i) expected += "Hallo";
  // The two utterances differ in length and pitch, so the batch has rows of unequal audio length,
  // yet both must end in the same text because the weights fix the output.
  const std::vector<float> a = tone(16000), b = tone(8000, 300.0);
  const float* pcm[] = {a.data(), b.data()};
  const int32_t n[] = {16000, 8000};
  // Batched, then one at a time (two calls of one utterance each).
  ASSERT_EQ(transcribe_run_batch(e.session, pcm, n, 2, nullptr), TRANSCRIBE_STATUS_OK);
  // Truncation is a matter for the single utterance: the call itself returned OK above, and the
  // cut shows up in the status of each entry.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(transcribe_batch_status(e.session, i), TRANSCRIBE_STATUS_OUTPUT_TRUNCATED);
    EXPECT_EQ(std::string(transcribe_batch_full_text(e.session, i)), expected);
  }
  ASSERT_EQ(transcribe_run_batch(e.session, pcm, n, 1, nullptr), TRANSCRIBE_STATUS_OK);
  EXPECT_EQ(transcribe_batch_status(e.session, 0), TRANSCRIBE_STATUS_OUTPUT_TRUNCATED);
  EXPECT_EQ(std::string(transcribe_batch_full_text(e.session, 0)), expected);
  // The session-wide flag must be set after a batch call as well, not only after a single run.
  EXPECT_TRUE(transcribe_was_truncated(e.session));
  // A language without a name fails the batched call with the hint's status.
  transcribe_run_params rp;
  transcribe_run_params_init(&rp);
  rp.language = "xx";
  EXPECT_EQ(transcribe_run_batch(e.session, pcm, n, 2, &rp), TRANSCRIBE_STATUS_UNSUPPORTED_LANGUAGE);
}

// The sessions share one model and run at the same time, so state that a run changes has to live
// in the session. Anything mutable put in the model would be shared by both threads here.
TEST(QwenAsrRun, TwoSessionsOnOneModelRunTogether) {
  const Spec s;
  Engine e("two_sessions", keys(s), spelling(s));
  ASSERT_NE(e.model, nullptr);
  transcribe_session* other = nullptr;
  ASSERT_EQ(transcribe_session_init(e.model, nullptr, &other), TRANSCRIBE_STATUS_OK);
  const std::vector<float> a = tone(16000);
  // Each thread writes only its own element, so the vector needs no lock. A slot is overwritten on
  // each pass and ends up holding the status of the last of five runs.
  std::vector<transcribe_status> st(2);
  std::thread t([&] {
    for (int i = 0; i < 5; ++i) st[1] = transcribe_run(other, a.data(), 16000, nullptr);
  });
  for (int i = 0; i < 5; ++i) st[0] = e.run(a);
  // The join has to come before st[1] and the second session's text are read, since the thread
  // writes both.
  t.join();
  EXPECT_EQ(st[0], TRANSCRIBE_STATUS_OK);
  EXPECT_EQ(st[1], TRANSCRIBE_STATUS_OK);
  EXPECT_STREQ(transcribe_full_text(e.session), "Hallo");
  EXPECT_STREQ(transcribe_full_text(other), "Hallo");
  // This session was opened by the test itself and is freed while e, and with it the model, is
  // still alive.
  transcribe_session_free(other);
}

TEST(QwenAsrRun, PerfBreakdownListsEveryPhase) {
  const Spec s;
  Engine e("perf", keys(s), spelling(s));
  ASSERT_NE(e.session, nullptr);
  LogCapture log;
  setenv("TRANSCRIBE_PERF_DEBUG", "1", 1);
  const transcribe_status st = e.run(tone(16000));
  // The second run checks that the value 0 means off, not merely that the variable is set. Exactly
  // one report is expected from the two runs.
  setenv("TRANSCRIBE_PERF_DEBUG", "0", 1);
  const transcribe_status quiet = e.run(tone(16000));
  // The variable is cleared before the first ASSERT, because a failing ASSERT leaves the test at
  // once and would otherwise leave the setting behind for later tests in the process.
  unsetenv("TRANSCRIBE_PERF_DEBUG");
  ASSERT_EQ(st, TRANSCRIBE_STATUS_OK);
  ASSERT_EQ(quiet, TRANSCRIBE_STATUS_OK);
  std::vector<std::string> reports;
  for (const auto& l : log.lines())
    if (l.text.rfind("qwen3_asr perf breakdown:\n", 0) == 0) {
      EXPECT_EQ(l.level, TRANSCRIBE_LOG_LEVEL_DEBUG);
      reports.push_back(l.text);
    }
  ASSERT_EQ(reports.size(), 1u);  // "0" leaves the switch off
  const std::string& r = reports[0];
  // One captured millisecond figure. The sign is optional, so a slightly negative remainder would
  // still match the layout.
  const std::string n = R"( *(-?[0-9]+\.[0-9]+) ms)";
  // The whole report must match, spacing included. The per-step figures are matched without a
  // group, so adding parentheses around one would shift the group numbers used below. ctx_reset
  // and sched_alloc must read exactly 0.000 per step.
  const std::regex shape(
      "qwen3_asr perf breakdown:\n"
      "  mel   " + n + "\n"
      "  enc_build   " + n + R"(  \(graph \+ sched \+ uploads\)\n)"
      "  enc_compute " + n + "\n"
      "  enc_d2h     " + n + R"(  \(([0-9]+) floats\)\n)"
      "  prefill_build " + n + R"(  \(kv_init \+ prompt \+ graph \+ sched \+ uploads\)\n)"
      "  prefill_compute " + n + R"(  \(T_prompt=([0-9]+)\)\n)"
      "  prefill_logits " + n + R"(  \(readback \+ argmax, vocab=([0-9]+)\)\n)"
      "  step_loop   " + n + R"(  \(([0-9]+) steps, [0-9]+\.[0-9]{2} ms/step\)\n)"
      "    ctx_reset  " + n + R"(  \(0\.000 ms/step\)\n)"
      "    graph_build" + n + R"(  \([0-9]+\.[0-9]{3} ms/step\)\n)"
      "    sched_alloc" + n + R"(  \(0\.000 ms/step\)\n)"
      "    tensor_set " + n + R"(  \([0-9]+\.[0-9]{3} ms/step\)\n)"
      "    compute    " + n + R"(  \([0-9]+\.[0-9]{3} ms/step\)\n)"
      "    tensor_get " + n + R"(  \([0-9]+\.[0-9]{3} ms/step\)\n)"
      "  ---\n"
      "  sum         " + n);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(r, m, shape)) << r;
  // Groups: 1 mel, 2 enc_build, 3 enc_compute, 4 enc_d2h, 5 floats, 6 prefill_build, 7 prefill_compute,
  // 8 T_prompt, 9 logits, 10 vocab, 11 step_loop, 12 steps, 13-18 the loop's parts, 19 sum.
  auto v = [&](int i) { return std::stod(m[static_cast<size_t>(i)].str()); };
  const int T_prompt = std::stoi(m[8].str());
  const int n_audio = T_prompt - 15;  // 9 rows before the audio, 6 after it
  EXPECT_GT(n_audio, 0);
  // The floats read back from the encoder are one row of H values for each audio position in the
  // prompt, which ties the count to T_prompt.
  EXPECT_EQ(std::stoi(m[5].str()), n_audio * s.H);
  EXPECT_EQ(std::stoi(m[10].str()), static_cast<int>(vocab().size()));
  // The prefill already yields the first of the five tokens, so the loop runs only four steps.
  EXPECT_EQ(std::stoi(m[12].str()), 4);  // language, German, <asr_text>, Hallo, end: 5 tokens
  double phases = 0;
  // Sums the eight top-level phases. Groups 5, 8, 10 and 12 are counts, not times, and 13 to 18
  // are already contained in the step loop, group 11.
  for (int i : {1, 2, 3, 4, 6, 7, 9, 11}) phases += v(i);
  // The printed figures are rounded one by one, so their sum may differ a little from the printed
  // total.
  EXPECT_NEAR(v(19), phases, 0.05);
  EXPECT_LE(v(14) + v(16) + v(17) + v(18), v(11) + 0.05);  // the loop's parts fit in it
}

// The header is read only when it stands before the tag. An unknown language name still gives the
// text but no code, and text without a tag is taken whole.
TEST(QwenAsrRun, ParserTable) {
  struct Case {
    std::string raw;
    bool hinted;
    std::string full, language;
  };
  // Row two has a space and a newline between the name and the tag, which must not spoil the
  // lookup. Row four has the language words after the tag, where they are ordinary speech. Row
  // five is row one with a hint: the header is still stripped, but no language is reported.
  for (const Case& c : std::vector<Case>{
           {"language German<asr_text>Hallo Welt", false, "Hallo Welt", "de"},
           {"language German \n<asr_text>Hallo Welt", false, "Hallo Welt", "de"},
           {"language Klingon<asr_text>x", false, "x", ""},
           {"<asr_text>x language German", false, "x language German", ""},
           {"language German<asr_text>Hallo Welt", true, "Hallo Welt", ""},
           {"plain text", false, "plain text", ""},
       }) {
    const Answer a = parse_answer(c.raw, c.hinted);
    EXPECT_EQ(a.full, c.full) << c.raw;
    EXPECT_EQ(a.language, c.language) << c.raw;
    // Parsing leaves the raw answer unchanged, header included.
    EXPECT_EQ(a.raw, c.raw);
  }
}

// One bad entry fails alone: the call returns OK, there are still three results, and the utterance
// after the null one keeps its index 2 and its own text.
TEST(QwenAsrBatch, NullUtteranceAmongOthers) {
  const Spec s;
  Engine e("batch_null", keys(s), spelling(s));
  ASSERT_NE(e.session, nullptr);
  const std::vector<float> a = tone(16000), b = tone(9000, 300.0);
  const float* pcm[] = {a.data(), nullptr, b.data()};
  const int32_t n[] = {16000, 0, 9000};
  ASSERT_EQ(transcribe_run_batch(e.session, pcm, n, 3, nullptr), TRANSCRIBE_STATUS_OK);
  ASSERT_EQ(transcribe_batch_n_results(e.session), 3);
  EXPECT_EQ(transcribe_batch_status(e.session, 0), TRANSCRIBE_STATUS_OK);
  EXPECT_EQ(transcribe_batch_status(e.session, 1), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(transcribe_batch_status(e.session, 2), TRANSCRIBE_STATUS_OK);
  EXPECT_STREQ(transcribe_batch_full_text(e.session, 0), "Hallo");
  EXPECT_STREQ(transcribe_batch_full_text(e.session, 2), "Hallo");
  EXPECT_STREQ(transcribe_batch_detected_language(e.session, 2), "de");
}

// Random weights: whatever the decoder says, the batched graphs say it too.
TEST(QwenAsrBatch, FailedGraphAllocationIsOutOfMemory) {
  const Spec s;
  Engine e("batch_oom", keys(s), spelling(s));
  ASSERT_NE(e.session, nullptr);
  // An ASSERT that fails inside a helper returns only from the helper. This wrapper makes the
  // failure end the test too.
  ASSERT_NO_FATAL_FAILURE(cohere::test::expect_batch_alloc_failure_is_out_of_memory(e));
}

// With random weights nobody knows the output beforehand, so single runs serve as the expected
// values for the batch.
TEST(QwenAsrBatch, BatchedDecoderEqualsSingleRuns) {
  const Spec s;
  Engine e("batch_random", keys(s), make_weights(s, 9), 0, 1);
  ASSERT_NE(e.session, nullptr);
  ASSERT_NO_FATAL_FAILURE(cohere::test::expect_batch_equals_single_runs(e));
}

// ---- decoder graphs against a plain forward pass ----

using transcribe::test::causal_lm_ref::expect_close;

// The decoder's shape in the reference's terms.
transcribe::test::causal_lm_ref::Shape lm_shape(const Spec& s) {
  // Only the decoder's sizes are passed; the reference takes the weights themselves as a separate
  // argument.
  return {.layers = s.Ld, .n_heads = s.n_heads, .n_kv = s.n_kv, .hd = s.hd};
}

// Drives the two decoder graphs by hand, as a run would: a prefill fills the cache, then one step
// reads it. Both results are checked against a reference that keeps no cache and recomputes the
// sequence from its input rows.
TEST(QwenAsrGraphs, PrefillAndStepMatchReference) {
  const Spec s;
  const WeightMap w = make_weights(s, 13);
  Engine e("graphs", keys(s), w);
  ASSERT_NE(e.model, nullptr);
  const auto& m = *static_cast<const QwenAsrModel*>(e.model);
  const std::vector<int32_t> prompt = {kImStart, kUser, kNl, kAudioStart, kAudioPad, kAudioPad, kAudioEnd, kImEnd, kNl,
                                       kLanguage};
  // The ten prompt tokens split into 4 before the audio, 2 audio places and 4 after it. The suffix
  // length passed to the graph, T - prefix - n_audio, comes out as 4.
  const int32_t prefix = 4, n_audio = 2, T = static_cast<int32_t>(prompt.size());
  Lcg rng{3};
  std::vector<float> audio(static_cast<size_t>(n_audio * s.H));
  for (float& v : audio) v = static_cast<float>(rng.next());
  std::vector<std::vector<double>> rows;
  const Weight& E = w.at("dec.token_embd.weight");
  // Builds the decoder's input rows for the reference. Positions 4 and 5 take the audio rows in
  // place of the kAudioPad embeddings; the others take their token's row of the embedding table.
  for (int32_t t = 0; t < T; ++t) {
    std::vector<double> r(static_cast<size_t>(s.H));
    for (int i = 0; i < s.H; ++i)
      r[static_cast<size_t>(i)] = t >= prefix && t < prefix + n_audio
                                      ? audio[static_cast<size_t>((t - prefix) * s.H + i)]
                                      : E.data[static_cast<size_t>(prompt[static_cast<size_t>(t)] * s.H + i)];
    rows.push_back(r);
  }
  // The logits after the last prompt row. They are computed once and serve the four combinations
  // below, which must not differ in result beyond the tolerance.
  const std::vector<double> want = transcribe::test::causal_lm_ref::last_logits(w, lm_shape(s), rows);
  ggml_backend_t cpu = ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr);
  ASSERT_NE(cpu, nullptr);
  for (bool flash : {true, false})
    for (bool last_only : {true, false}) {
      SCOPED_TRACE(std::string(flash ? "flash" : "soft-max") + (last_only ? " last-only" : ""));
      causal_lm::KvCache kv;
      // A fresh cache of 64 positions for each combination, so no rows from an earlier pass can
      // hide a prefill that fails to write its own.
      ASSERT_TRUE(causal_lm::kv_init(kv, cpu, 64, s.n_kv, s.hd, s.Ld, 0));
      encdec::GraphCtx ctx;
      ASSERT_TRUE(encdec::reset_graph_ctx(ctx, 16u << 20));
      const audio_lm::PrefillGraph g = build_prefill_graph(ctx, m.weights, m.hparams, kv, T, n_audio, prefix,
                                                        T - prefix - n_audio, flash, last_only, 0, 1);
      ASSERT_NE(g.graph, nullptr);
      ggml_gallocr_t alloc = ggml_gallocr_new(ggml_backend_get_default_buffer_type(cpu));
      // The graph's tensors have no memory until this call, so the inputs can only be set after
      // it.
      ASSERT_TRUE(ggml_gallocr_alloc_graph(alloc, g.graph));
      ggml_backend_tensor_set(g.input_ids, prompt.data(), 0, prompt.size() * sizeof(int32_t));
      ggml_backend_tensor_set(g.enc_out, audio.data(), 0, audio.size() * sizeof(float));
      std::vector<int32_t> pos(static_cast<size_t>(T));
      for (int32_t i = 0; i < T; ++i) pos[static_cast<size_t>(i)] = i;
      ggml_backend_tensor_set(g.positions, pos.data(), 0, pos.size() * sizeof(int32_t));
      std::vector<ggml_fp16_t> mask(static_cast<size_t>(T * T));
      // With nothing in the cache yet, row i opens columns 0 to i: the plain causal triangle over
      // T by T.
      causal_lm::build_prefill_mask(mask.data(), T, T, 0);
      ggml_backend_tensor_set(g.attn_mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
      ASSERT_EQ(ggml_backend_graph_compute(cpu, g.graph), GGML_STATUS_SUCCESS);
      std::vector<float> got(static_cast<size_t>(ggml_nelements(g.logits)));
      ggml_backend_tensor_get(g.logits, got.data(), 0, got.size() * sizeof(float));
      expect_close(got, want);
      // This frees the prefill graph's working memory only. The keys and values sit in the cache,
      // which was set up separately, and the step below depends on them.
      ggml_gallocr_free(alloc);

      // One step with the token kGerman at position T, over a 32-row view.
      ASSERT_TRUE(encdec::reset_graph_ctx(ctx, 8u << 20));
      const audio_lm::StepGraph st = build_step_graph(ctx, m.weights, m.hparams, kv, 32, flash);
      ASSERT_NE(st.graph, nullptr);
      alloc = ggml_gallocr_new(ggml_backend_get_default_buffer_type(cpu));
      ASSERT_TRUE(ggml_gallocr_alloc_graph(alloc, st.graph));
      const int32_t token = kGerman;
      // The cache row is a 64-bit index and the position a 32-bit one, though both hold 10 here.
      // The sizes must match the graph's input tensors.
      const int64_t row = T;
      ggml_backend_tensor_set(st.input_id, &token, 0, sizeof token);
      ggml_backend_tensor_set(st.position, &T, 0, sizeof T);
      ggml_backend_tensor_set(st.kv_idx, &row, 0, sizeof row);
      std::vector<ggml_fp16_t> sm(32, ggml_fp32_to_fp16(-INFINITY));
      // Opens columns 0 to T inclusive, 11 of the 32. Column T is the row this step writes, since
      // a token also attends to itself; the rest hold no data yet and stay at minus infinity.
      for (int32_t i = 0; i <= T; ++i) sm[static_cast<size_t>(i)] = ggml_fp32_to_fp16(0.0f);
      ggml_backend_tensor_set(st.mask, sm.data(), 0, sm.size() * sizeof(ggml_fp16_t));
      ASSERT_EQ(ggml_backend_graph_compute(cpu, st.graph), GGML_STATUS_SUCCESS);
      int32_t chosen = -1;
      ggml_backend_tensor_get(st.argmax, &chosen, 0, sizeof chosen);
      // The reference gets the ten prompt rows plus the kGerman embedding and runs over the lot,
      // which is what the cached step must be equivalent to.
      auto more = rows;
      std::vector<double> r(static_cast<size_t>(s.H));
      for (int i = 0; i < s.H; ++i) r[static_cast<size_t>(i)] = E.data[static_cast<size_t>(kGerman * s.H + i)];
      more.push_back(r);
      const std::vector<double> next = transcribe::test::causal_lm_ref::last_logits(w, lm_shape(s), more);
      // The step graph returns only the index of the chosen token, so the test compares that with
      // the largest reference logit rather than the logits themselves.
      EXPECT_EQ(chosen, static_cast<int32_t>(std::max_element(next.begin(), next.end()) - next.begin()));
      ggml_gallocr_free(alloc);
      // The graph context goes first, as the step graph was built on the cache's tensors, and the
      // cache is released after it.
      ctx.reset();
      causal_lm::kv_free(kv);
    }
  ggml_backend_free(cpu);
}


// ---- the audio encoder against a plain pass ----

using block_ref::gelu;

// Three-by-three stride-2 convolution padded by one, then GELU: in [W, H, Cin] -> [W', H', Cout].
std::vector<double> conv_ref(const std::vector<double>& in, int W, int H, int Cin, const Weight& k, const Weight& b,
                             int Cout, int& OW, int& OH) {
  // Kernel 3, stride 2 and padding 1 halve a side and round up: 16 becomes 8, 21 becomes 11, and 1
  // stays 1.
  OW = (W + 1) / 2, OH = (H + 1) / 2;
  std::vector<double> out(static_cast<size_t>(OW * OH * Cout));
  for (int co = 0; co < Cout; ++co)
    for (int oh = 0; oh < OH; ++oh)
      for (int ow = 0; ow < OW; ++ow) {
        double v = b.data[static_cast<size_t>(co)];
        for (int ci = 0; ci < Cin; ++ci)
          for (int kh = 0; kh < 3; ++kh)
            for (int kw = 0; kw < 3; ++kw) {
              // The minus one is the padding. For ow = 0 the columns are -1, 0 and 1, and the
              // first is skipped, which equals multiplying by a zero border.
              const int iw = ow * 2 - 1 + kw, ih = oh * 2 - 1 + kh;
              if (iw < 0 || iw >= W || ih < 0 || ih >= H) continue;
              // The kernel is stored by output channel, input channel, row, column, with the
              // column running fastest; the input by channel, row, column.
              v += k.data[static_cast<size_t>(((co * Cin + ci) * 3 + kh) * 3 + kw)] *
                   in[static_cast<size_t>((ci * H + ih) * W + iw)];
            }
        out[static_cast<size_t>((co * OH + oh) * OW + ow)] = gelu(v);
      }
  return out;
}

// Applies a weight to one row. ne[0] is the input width and ne[1] the output width, following
// ggml's order, and a null b means no bias.
std::vector<double> lin(const std::vector<double>& x, const Weight& w, const Weight* b) {
  return block_ref::linear(x.data(), 1, w.ne[0], w.data.data(), b != nullptr ? b->data.data() : nullptr, w.ne[1]);
}

std::vector<double> lnorm(const std::vector<double>& x, const Weight& w, const Weight& b) {
  return block_ref::layer_norm(x.data(), 1, x.size(), w.data.data(), b.data.data(), 1e-5);
}

// Encoder rows [T_enc][O] of mel-bin-major features.
std::vector<std::vector<double>> reference_encoder(const WeightMap& w, const Spec& s, const std::vector<float>& mel,
                                                   int frames) {
  // Only the window is set, as the plan is made from the frame count and these parameters. The
  // plan and the position table come from the model's own helpers, so a change in either moves
  // both sides of the comparison.
  audio_lm::HParams hp;
  hp.enc_n_window = s.window;
  const QwenAsrChunkPlan plan = make_chunk_plan(frames, hp);
  const std::vector<float> pos = sinusoid_position_table(s.D, plan.per_chunk_aftercnn, 10000.0);
  std::vector<std::vector<double>> rows;
  for (int c = 0; c < plan.n_chunks; ++c) {
    const int L = plan.chunk_len;
    // Chunks have the same length, and the last one keeps zeros after its real frames. The
    // convolutions see those zeros, so the fill value matters to the rows near the end.
    std::vector<double> in(static_cast<size_t>(L * s.M), 0.0);
    const int len = c == plan.n_chunks - 1 ? plan.last_chunk_len : L;
    for (int m = 0; m < s.M; ++m)
      for (int t = 0; t < len; ++t) in[static_cast<size_t>(m * L + t)] = mel[static_cast<size_t>(m * frames + c * L + t)];
    int W = L, Hh = s.M, OW = 0, OH = 0;
    auto x = conv_ref(in, W, Hh, 1, w.at("enc.conv.0.weight"), w.at("enc.conv.0.bias"), s.C, OW, OH);
    // conv_ref returns the new sizes through OW and OH. They have to be copied before the next
    // call, which takes the current sizes by value and overwrites the same two variables.
    W = OW, Hh = OH;
    x = conv_ref(x, W, Hh, s.C, w.at("enc.conv.1.weight"), w.at("enc.conv.1.bias"), s.C, OW, OH);
    W = OW, Hh = OH;
    x = conv_ref(x, W, Hh, s.C, w.at("enc.conv.2.weight"), w.at("enc.conv.2.bias"), s.C, OW, OH);
    for (int t = 0; t < OW; ++t) {
      // Flattens one time step with the channel outermost and the mel row inside it. conv_out's
      // weights expect this order, and swapping the two would still run but give other numbers.
      std::vector<double> f(static_cast<size_t>(s.C * OH));
      for (int ch = 0; ch < s.C; ++ch)
        for (int m = 0; m < OH; ++m) f[static_cast<size_t>(ch * OH + m)] = x[static_cast<size_t>((ch * OH + m) * OW + t)];
      auto r = lin(f, w.at("enc.conv_out.weight"), nullptr);
      // t counts within the chunk, so positions start again from zero in each chunk.
      for (int i = 0; i < s.D; ++i) r[static_cast<size_t>(i)] += pos[static_cast<size_t>(t * s.D + i)];
      rows.push_back(r);
    }
  }
  // Drops the rows at the tail that came from the zero fill of the last chunk, so attention below
  // sees only the T_enc real ones.
  rows.resize(static_cast<size_t>(plan.T_enc));
  const int T = plan.T_enc, hd = s.D / s.heads;
  for (int l = 0; l < s.layers; ++l) {
    const std::string p = "enc.blocks." + std::to_string(l) + ".";
    auto W_ = [&](const char* n) { return &w.at(p + n); };
    // Queries, keys and values are computed for the whole sequence before the next loop changes
    // rows in place. Otherwise later rows would attend to already updated ones.
    std::vector<std::vector<double>> q(static_cast<size_t>(T)), k(q.size()), v(q.size());
    for (int t = 0; t < T; ++t) {
      const auto h = lnorm(rows[static_cast<size_t>(t)], *W_("norm_attn.weight"), *W_("norm_attn.bias"));
      q[static_cast<size_t>(t)] = lin(h, *W_("attn.q.weight"), W_("attn.q.bias"));
      k[static_cast<size_t>(t)] = lin(h, *W_("attn.k.weight"), W_("attn.k.bias"));
      v[static_cast<size_t>(t)] = lin(h, *W_("attn.v.weight"), W_("attn.v.bias"));
    }
    for (int t = 0; t < T; ++t) {
      std::vector<double> a(static_cast<size_t>(s.D), 0.0);
      for (int hh = 0; hh < s.heads; ++hh) {
        std::vector<double> sc(static_cast<size_t>(T));
        double mx = -1e300;
        for (int j = 0; j < T; ++j) {
          double d = 0;
          for (int i = 0; i < hd; ++i) d += q[static_cast<size_t>(t)][static_cast<size_t>(hh * hd + i)] * k[static_cast<size_t>(j)][static_cast<size_t>(hh * hd + i)];
          sc[static_cast<size_t>(j)] = d / std::sqrt(static_cast<double>(hd));
          mx = std::max(mx, sc[static_cast<size_t>(j)]);
        }
        double sum = 0;
        // Taking off the largest score keeps exp at 1 or below without changing the ratios: scores
        // of 1000 and 998 give 1 and about 0.135 instead of overflowing. The expression stores the
        // new value and adds it up in one go.
        for (double& e : sc) sum += (e = std::exp(e - mx));
        for (int j = 0; j < T; ++j)
          for (int i = 0; i < hd; ++i)
            a[static_cast<size_t>(hh * hd + i)] += sc[static_cast<size_t>(j)] / sum * v[static_cast<size_t>(j)][static_cast<size_t>(hh * hd + i)];
      }
      const auto o = lin(a, *W_("attn.out.weight"), W_("attn.out.bias"));
      for (int i = 0; i < s.D; ++i) rows[static_cast<size_t>(t)][static_cast<size_t>(i)] += o[static_cast<size_t>(i)];
      // The feed-forward part normalizes the row after attention has been added to it, so the two
      // additions cannot be swapped or merged.
      auto f = lin(lnorm(rows[static_cast<size_t>(t)], *W_("norm_ffn.weight"), *W_("norm_ffn.bias")), *W_("ffn.fc1.weight"), W_("ffn.fc1.bias"));
      for (double& e : f) e = gelu(e);
      const auto g = lin(f, *W_("ffn.fc2.weight"), W_("ffn.fc2.bias"));
      for (int i = 0; i < s.D; ++i) rows[static_cast<size_t>(t)][static_cast<size_t>(i)] += g[static_cast<size_t>(i)];
    }
  }
  for (auto& r : rows) {
    auto h = lnorm(r, w.at("enc.ln_post.weight"), w.at("enc.ln_post.bias"));
    h = lin(h, w.at("enc.proj1.weight"), &w.at("enc.proj1.bias"));
    for (double& e : h) e = gelu(e);
    r = lin(h, w.at("enc.proj2.weight"), &w.at("enc.proj2.bias"));
  }
  return rows;
}

// Compares the encoder graph with the plain pass for three lengths, with and without flash
// attention. One frame is the smallest input, and 21 is odd, so it exercises the rounding up in
// the convolutions.
TEST(QwenAsrGraphs, EncoderMatchesReference) {
  const Spec s;
  const WeightMap w = make_weights(s, 19);
  Engine e("encoder", keys(s), w);
  ASSERT_NE(e.model, nullptr);
  const auto& m = *static_cast<const QwenAsrModel*>(e.model);
  ggml_backend_t cpu = ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr);
  ASSERT_NE(cpu, nullptr);
  for (int frames : {1, 16, 21}) {
    for (bool flash : {false, true}) {
      SCOPED_TRACE(std::to_string(frames) + (flash ? " flash" : " soft-max"));
      std::vector<float> mel(static_cast<size_t>(s.M * frames));
      // Seeding by the frame count gives both attention paths the same features.
      Lcg rng{static_cast<uint32_t>(frames)};
      for (float& v : mel) v = static_cast<float>(rng.next());
      const QwenAsrChunkPlan plan = make_chunk_plan(frames, m.hparams);
      encdec::GraphCtx ctx;
      ASSERT_TRUE(encdec::reset_graph_ctx(ctx, 16u << 20));
      const QwenAsrEncoderGraph g = build_encoder_graph(ctx, m.weights, m.hparams, plan, flash);
      ASSERT_NE(g.graph, nullptr);
      ggml_gallocr_t alloc = ggml_gallocr_new(ggml_backend_get_default_buffer_type(cpu));
      ASSERT_TRUE(ggml_gallocr_alloc_graph(alloc, g.graph));
      std::vector<float> chunks;
      split_mel_chunks(mel, s.M, frames, plan, chunks);
      ggml_backend_tensor_set(g.mel_in, chunks.data(), 0, chunks.size() * sizeof(float));
      const auto pos = sinusoid_position_table(s.D, plan.per_chunk_aftercnn, 10000.0);
      ggml_backend_tensor_set(g.pos_emb, pos.data(), 0, pos.size() * sizeof(float));
      // A zero mask blocks nothing, which matches the reference, where a row attends to the full
      // sequence across chunk borders.
      const std::vector<ggml_fp16_t> zh(static_cast<size_t>(plan.T_enc * plan.T_enc), ggml_fp32_to_fp16(0.0f));
      const std::vector<float> zf(zh.size(), 0.0f);
      // The same zeros in two types: the flash path takes a half-precision mask and the soft-max
      // path a 32-bit one. The byte count must fit the tensor the chosen path created.
      if (flash)
        ggml_backend_tensor_set(g.attn_mask, zh.data(), 0, zh.size() * sizeof(ggml_fp16_t));
      else
        ggml_backend_tensor_set(g.attn_mask, zf.data(), 0, zf.size() * sizeof(float));
      ASSERT_EQ(ggml_backend_graph_compute(cpu, g.graph), GGML_STATUS_SUCCESS);
      std::vector<float> got(static_cast<size_t>(ggml_nelements(g.output)));
      ggml_backend_tensor_get(g.output, got.data(), 0, got.size() * sizeof(float));
      const auto want = reference_encoder(w, s, mel, frames);
      // An ASSERT, because the loop below indexes got by the reference's size.
      ASSERT_EQ(got.size(), want.size() * static_cast<size_t>(s.H));
      for (size_t t = 0; t < want.size(); ++t)
        for (int i = 0; i < s.H; ++i) {
          const double r = want[t][static_cast<size_t>(i)];
          // The tolerance is 1e-4 absolute for values up to 1 in size and relative above that: a
          // reference value of 20 allows 0.002.
          EXPECT_NEAR(got[t * static_cast<size_t>(s.H) + static_cast<size_t>(i)], r, 1e-4 * std::max(1.0, std::fabs(r)));
        }
      ggml_gallocr_free(alloc);
      ctx.reset();
    }
  }
  ggml_backend_free(cpu);
}

TEST(CausalLm, CacheHelpers) {
  // Lengths are rounded up and then capped by the context. 1500 goes to 2048, while 3000 is held
  // at 2048 by the cap. 9000 goes to 12288, three blocks of 4096, not on to 16384. A context of 0
  // gives 0.
  for (auto [n, ctx, want] : std::vector<std::array<int64_t, 3>>{
           {1, 2048, 1024}, {1500, 2048, 2048}, {3000, 2048, 2048}, {5000, 16384, 8192}, {9000, 16384, 12288}, {100, 0, 0}})
    EXPECT_EQ(causal_lm::padded_kv_length(n, ctx), want) << n;
  std::vector<ggml_fp16_t> mask(16);
  // Two new rows over eight columns with three positions already cached. The first row opens
  // columns 0 to 3 and the second 0 to 4, so past positions are visible to both.
  causal_lm::build_prefill_mask(mask.data(), 8, 2, 3);
  for (int j = 0; j < 8; ++j) {
    EXPECT_EQ(std::isinf(ggml_fp16_to_fp32(mask[static_cast<size_t>(j)])), j > 3);
    EXPECT_EQ(std::isinf(ggml_fp16_to_fp32(mask[static_cast<size_t>(8 + j)])), j > 4);
  }
  LogCapture log;
  causal_lm::KvCache kv;
  // The unsupported type must be turned down before the backend is used, which is why a null
  // backend will do here.
  EXPECT_FALSE(causal_lm::kv_init(kv, nullptr, 8, 1, 8, 1, 8));
  EXPECT_TRUE(log.contains("causal_lm kv_init: unsupported kv_type=8"));
  // No Engine is built in this test, so the backends are loaded explicitly before a CPU one is
  // requested.
  cohere::test::load_backends();
  ggml_backend_t cpu = ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr);
  ASSERT_NE(cpu, nullptr);
  // The same object is used again after the refused call, so a failed set-up must leave it fit for
  // another.
  ASSERT_TRUE(causal_lm::kv_init_batched(kv, cpu, 8, 1, 8, 1, 1, 1));
  EXPECT_STREQ(ggml_get_name(kv.k), "kv_self_k");
  causal_lm::kv_free(kv);
  // The second call covers freeing an already freed cache, which must do nothing.
  causal_lm::kv_free(kv);
  ggml_backend_free(cpu);
}

}  // namespace
}  // namespace transcribe::qwen3_asr::test
