// MOSS through the C interface on tiny models: load checks, a decoder
// scripted to write speaker turns, batches against single runs.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "support/log_capture.hpp"
#include "support/moss_tiny.hpp"

namespace transcribe::moss::test {
namespace {

using whisper::test::LogCapture;
using whisper::test::logged;

// Drives tiny MOSS models through the public C interface and checks statuses, results and log
// lines. Engine takes a set of keys and weights and hands out a model and a session; a test
// changes one of these inputs, runs synthetic tones and reads the session back. Weights from
// scripted(kTurns) make the decoder write a known transcript, while those from make_weights serve
// where the text itself does not matter. Load checks match the exact refusal message. Environment
// variables set for a run are removed again, as they are shared by the whole process.
TEST(MossModel, KeyAndTensorChecks) {
  using Case = cohere::test::RefusedFile;
  using cohere::test::KeyEdit;
  // Captures the key and the list by value, because the returned edit is called long after ids has
  // returned and its arguments are gone.
  auto ids = [](const char* k, std::vector<int32_t> v) {
    return [k, v](gguf_context* g) { gguf_set_arr_data(g, k, GGUF_TYPE_INT32, v.data(), v.size()); };
  };
  // A case holds its name, an edit of the keys, an edit of the weights, tensor type overrides and
  // the expected message. It breaks one thing, so that the intended check is the one that answers.
  // The vocabulary has 8 entries, so 7 is the last valid id, and 8 and -1 test both sides. The
  // "digit id" list has the full 10 entries, or the length check would refuse it first. "adaptor"
  // wants 8 * 2 = 16 and gets 32.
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
       "moss: adaptor_input_dim (32) != enc_d_model (8) * merge (2): the adaptor takes merge encoder frames side by side"},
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
  // The keys go in as a function, since they must be rebuilt with the edit of the case at hand.
  cohere::test::expect_refused("moss_bad_", cases, make_weights(), [](KeyEdit edit) { return keys(edit); });
}

// The fused feed-forward's type check refuses in MOSS's own words, without the types.
TEST(MossModel, GateUpRefusalInItsOwnWords) {
  cohere::test::expect_gate_up_refused("moss_gate_up", keys(), make_weights(), "dec.blocks.0.ffn.gate.weight",
                                       "moss: ffn gate/up dtype mismatch at layer 0");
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
  // 4096 positions less 256 for generation and 3 prompt ids leave 3837 audio tokens; at 40 ms each
  // (640 samples at 16 kHz) that is 153480 ms.
  EXPECT_EQ(lim.max_audio_ms, 153480);
  // 65536 bytes over 4096 positions is 16 bytes per position in this tiny decoder.
  EXPECT_EQ(lim.kv_cache_bytes, 65536u);
}

// The init call fills in the defaults first, so setting the two fields before it would lose them.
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
  // The raw text keeps the time and speaker markers; the full text has them removed and the turns
  // joined by a space.
  EXPECT_STREQ(transcribe_raw_text(e.session), "[0.00][S1]Hello.[0.40][S2]Hi there.[0.95]");
  EXPECT_STREQ(transcribe_full_text(e.session), "Hello. Hi there.");
  ASSERT_EQ(transcribe_n_segments(e.session), 2);
  struct Want {
    int64_t t0, t1;
    uint32_t speaker;
    const char* text;
  };
  // One marker can serve two turns: [0.40] ends the first at 400 ms and starts the second. [0.95]
  // closes the last, so it ends at 950 ms and not at the end of the one-second tone.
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

  // The same session runs again without parameters. The text still splits into two segments, but
  // the speaker list of the first run must be gone and the speaker number falls back to 0.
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
  // These weights do not end the text by themselves, so generation stops at its limit and the
  // status says truncated.
  ASSERT_EQ(e.run(pcm), TRANSCRIBE_STATUS_OUTPUT_TRUNCATED);
  // Copied into a string because the next run on this session replaces the result.
  const std::string whole = transcribe_raw_text(e.session);
  // At 640 samples per token the 40000 samples give more than 62 audio tokens, so chunks of 7
  // split the prompt many times. The variable takes effect on a session that already exists.
  setenv("TRANSCRIBE_PREFILL_CHUNK", "7", 1);
  ASSERT_EQ(e.run(pcm), TRANSCRIBE_STATUS_OUTPUT_TRUNCATED);
  unsetenv("TRANSCRIBE_PREFILL_CHUNK");
  EXPECT_EQ(transcribe_raw_text(e.session), whole);
  EXPECT_TRUE(transcribe_was_truncated(e.session));
}

TEST(MossRun, AbortAfterTheThirdStepLeavesNoResult) {
  Engine e("moss_abort", keys(), make_weights(9));
  ASSERT_NE(e.session, nullptr);
  // The callback counts through this variable: calls 1 to 4 return false and the fifth returns
  // true.
  int calls = 0;
  // Asked once before encoding and once after every step.
  transcribe_set_abort_callback(
      e.session, [](void* n) { return ++*static_cast<int*>(n) > 4; }, &calls);
  EXPECT_EQ(e.run(tone(16000)), TRANSCRIBE_STATUS_ABORTED);
  EXPECT_TRUE(transcribe_was_aborted(e.session));
  EXPECT_EQ(transcribe_n_segments(e.session), 0);
  // Exactly 5 shows that the run stopped at the first true answer and did not ask again.
  EXPECT_EQ(calls, 5);
}

TEST(MossRun, TooLongForTheSessionContext) {
  LogCapture log;
  // The last argument limits the context to 280. With 256 kept for generation, 24 positions remain
  // for a prompt of 28.
  Engine e("moss_long", keys(), make_weights(), 280);
  ASSERT_NE(e.session, nullptr);
  // 25 audio tokens + 3 prompt ids + 256 > 280.
  EXPECT_EQ(e.run(tone(16000)), TRANSCRIBE_STATUS_AUDIO_TOO_LONG);
  EXPECT_TRUE(logged(log, "moss run: input too long — 28 prompt + 256 generation exceed the 280-token context."));
}

TEST(MossBatch, EmptyUtteranceAmongOthersMatchesSingleRuns) {
  Engine e("moss_batch", keys(), make_weights(9));
  ASSERT_NE(e.session, nullptr);
  // A fatal assertion inside a helper returns from the helper alone; the wrapper makes this test
  // stop as well.
  ASSERT_NO_FATAL_FAILURE(cohere::test::expect_empty_utterance_refused_alone(e));
}

TEST(MossBatch, FailedGraphAllocationIsOutOfMemory) {
  Engine e("moss_batch_oom", keys(), make_weights(9));
  ASSERT_NE(e.session, nullptr);
  ASSERT_NO_FATAL_FAILURE(cohere::test::expect_batch_alloc_failure_is_out_of_memory(e));
}

TEST(MossBatch, ScriptedBatchIsOk) {
  Engine e("moss_batch_ok", keys(), scripted(kTurns));
  ASSERT_NE(e.session, nullptr);
  const std::vector<float> a = tone(16000), c = tone(8000);
  // The array holds bare pointers, so a and c must stay alive until the batch has run. The middle
  // entry is null with length 0.
  const float* pcm[3] = {a.data(), nullptr, c.data()};
  const int32_t n[3] = {static_cast<int32_t>(a.size()), 0, static_cast<int32_t>(c.size())};
  // The refused middle utterance does not spoil the batch: the call returns OK and the error shows
  // in that entry's own status.
  ASSERT_EQ(transcribe_run_batch(e.session, pcm, n, 3, nullptr), TRANSCRIBE_STATUS_OK);
  ASSERT_EQ(transcribe_batch_n_results(e.session), 3);
  EXPECT_EQ(transcribe_batch_status(e.session, 0), TRANSCRIBE_STATUS_OK);
  EXPECT_EQ(transcribe_batch_status(e.session, 1), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(transcribe_batch_status(e.session, 2), TRANSCRIBE_STATUS_OK);
  EXPECT_STREQ(transcribe_batch_full_text(e.session, 0), "Hello. Hi there.");
  // Half the audio still gives the same text, because the scripted weights and not the sound
  // decide what is written.
  EXPECT_STREQ(transcribe_batch_full_text(e.session, 2), "Hello. Hi there.");
}

}  // namespace
}  // namespace transcribe::moss::test

namespace transcribe::moss::test {
namespace {

TEST(MossRun, OddMelFrameCountIsRefused) {
  LogCapture log;
  // 16160-sample windows: 101 frames, which the stride-2 convolution cannot pair.
  Engine e("moss_odd", keys([](gguf_context* g) { gguf_set_val_u32(g, "stt.frontend.n_samples", 16160); }),
           make_weights());
  ASSERT_NE(e.session, nullptr);
  // 8000 samples would be 50 frames at 160 samples each, yet 101 are reported: the count follows
  // the window size in the model file. That is why the status blames the file and not the audio.
  EXPECT_EQ(e.run(tone(8000)), TRANSCRIBE_STATUS_GGUF_LOAD_ERROR);
  EXPECT_TRUE(log.contains("moss encoder: invalid n_mel_frames=101"));
  EXPECT_STREQ(transcribe_full_text(e.session), "");
}

TEST(MossRun, PerfDebugPrintsTheRunAndPerOpProfiles) {
  Engine e("moss_profile", keys(), make_weights());
  ASSERT_NE(e.session, nullptr);
  // "0" must count as off, so the switch depends on the value and not on the variable being
  // present.
  for (const char* value : {"0", "1"}) {
    SCOPED_TRACE(value);
    setenv("TRANSCRIBE_PERF_DEBUG", value, 1);
    LogCapture log;
    // The status is kept and checked after unsetenv, so a failed assertion cannot leave the
    // variable set for later tests.
    const transcribe_status st = e.run(tone(16000));
    unsetenv("TRANSCRIBE_PERF_DEBUG");
    // Either ending is fine here, as the profile lines are what is tested.
    ASSERT_TRUE(st == TRANSCRIBE_STATUS_OK || st == TRANSCRIBE_STATUS_OUTPUT_TRUNCATED);
    const bool on = value[0] == '1';
    EXPECT_EQ(logged(log, "[profile] === MOSS run: mel="), on);
    EXPECT_EQ(logged(log, "[profile] decode: prefill="), on);
    EXPECT_EQ(logged(log, "[profile] ENCODE per-op wall (node-by-node) total="), on);
    EXPECT_EQ(logged(log, "[profile] DECODE per-op wall (node-by-node) total="), on);
    EXPECT_EQ(logged(log, "[profile]   MUL_MAT"), on);
  }
  // The callback is gone after the run: a plain run prints nothing.
  LogCapture log;
  ASSERT_NE(e.run(tone(8000)), TRANSCRIBE_STATUS_GGUF_LOAD_ERROR);
  EXPECT_FALSE(logged(log, "[profile]"));
}

}  // namespace
}  // namespace transcribe::moss::test
