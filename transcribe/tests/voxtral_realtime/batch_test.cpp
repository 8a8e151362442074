// Batches against single runs, with empty and too-long utterances among them.
#include <gtest/gtest.h>

#include <cstdlib>

#include "support/voxtral_realtime_tiny.hpp"
#include "voxtral_realtime/batch.hpp"
#include "voxtral_realtime/model.hpp"

namespace transcribe::voxtral_realtime::test {
namespace {

// Collects the two parallel arrays that the C interface expects, one entry per utterance in each.
// It stores only the data pointers, so the vectors passed to add must stay alive and unchanged
// until run returns. A null vector becomes a null pointer with length 0, which stands for an empty
// utterance.
struct Batch {
  std::vector<const float*> pcm;
  std::vector<int32_t> n;
  void add(const std::vector<float>* v) {
    pcm.push_back(v != nullptr ? v->data() : nullptr);
    n.push_back(v != nullptr ? static_cast<int32_t>(v->size()) : 0);
  }
  transcribe_status run(transcribe_session* s) const {
    return transcribe_run_batch(s, pcm.data(), n.data(), static_cast<int32_t>(n.size()), nullptr);
  }
};

// Runs each clip alone and returns the texts in clip order. A null clip is not run but gets an
// empty string, so that index i means the same utterance here and in the batch.
std::vector<std::string> single_texts(Engine& e, const std::vector<const std::vector<float>*>& clips) {
  std::vector<std::string> out;
  for (const auto* c : clips) {
    if (c == nullptr) {
      out.emplace_back();
      continue;
    }
    // EXPECT and not ASSERT, because ASSERT can only be used in functions that return void.
    EXPECT_EQ(e.run(*c), TRANSCRIBE_STATUS_OK);
    out.emplace_back(transcribe_raw_text(e.session));
  }
  return out;
}

// Runs the clips one by one and then as a batch on the same session, so state left by the single
// runs must not change the batched result.
void expect_batch_is_single(Engine& e, const std::vector<const std::vector<float>*>& clips) {
  const std::vector<std::string> want = single_texts(e, clips);
  Batch b;
  for (const auto* c : clips) b.add(c);
  // An empty utterance does not fail the call. The batch as a whole returns OK and the refusal
  // shows only in that utterance's own status.
  ASSERT_EQ(b.run(e.session), TRANSCRIBE_STATUS_OK);
  ASSERT_EQ(transcribe_batch_n_results(e.session), static_cast<int32_t>(clips.size()));
  for (size_t i = 0; i < clips.size(); ++i) {
    SCOPED_TRACE(i);
    const auto idx = static_cast<int32_t>(i);
    if (clips[i] == nullptr) {
      EXPECT_EQ(transcribe_batch_status(e.session, idx), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
      continue;
    }
    EXPECT_EQ(transcribe_batch_status(e.session, idx), TRANSCRIBE_STATUS_OK);
    // One side is a std::string, so this compares the characters and not the pointers.
    EXPECT_EQ(transcribe_batch_raw_text(e.session, idx), want[i]);
  }
}

TEST(VoxtralRealtimeBatch, EmptyUtteranceAmongOthersMatchesSingleRuns) {
  const std::vector<float> a = tone(16000, 300.0), b = tone(9000, 700.0);
  Engine e("rt_batch", keys(), make_weights(8));
  ASSERT_NE(e.session, nullptr);
  expect_batch_is_single(e, {&a, nullptr, &b});
  expect_batch_is_single(e, {&b, &a});  // another size: the batched cache is made again

  // Scripted weights give a known answer, so this part also catches an error that would spoil
  // single runs and batches in the same way.
  Engine s("rt_batch_scripted", keys(), scripted(kSaysHi));
  Batch batch;
  batch.add(&a);
  batch.add(nullptr);
  batch.add(&b);
  ASSERT_EQ(batch.run(s.session), TRANSCRIBE_STATUS_OK);
  EXPECT_STREQ(transcribe_batch_full_text(s.session, 0), "Hi");
  EXPECT_STREQ(transcribe_batch_full_text(s.session, 2), "Hi");
}

TEST(VoxtralRealtimeBatch, WithoutFlashEachUtteranceRunsAlone) {
  // The variable is set only while the engine is built, since the choice of attention is made
  // there, and cleared at once so that later tests keep flash attention. The batched graph
  // builders refuse to work without it, so these utterances have to go through the single path.
  setenv("TRANSCRIBE_NO_FLASH", "1", 1);
  Engine e("rt_batch_noflash", keys(), make_weights(8));
  unsetenv("TRANSCRIBE_NO_FLASH");
  ASSERT_NE(e.session, nullptr);
  const std::vector<float> a = tone(12000, 300.0), b = tone(7000, 900.0);
  expect_batch_is_single(e, {&a, &b});
}

TEST(VoxtralRealtimeBatch, EmptyAndTooLongUtterances) {
  LogCapture log;
  Engine e("rt_batch_limits", keys([](gguf_context* g) {
             // Lowers the position cap to 80 so that a clip of one and a half seconds is already
             // too long.
             gguf_set_val_u32(g, "stt.voxtral_realtime.decoder.max_position_embeddings", 80);
           }),
           scripted(kSaysHi));
  ASSERT_NE(e.session, nullptr);
  Batch empty;
  empty.add(nullptr);
  empty.add(nullptr);
  // A batch with nothing to run still succeeds as a call and reports a refusal for each of its
  // entries.
  ASSERT_EQ(empty.run(e.session), TRANSCRIBE_STATUS_OK);
  ASSERT_EQ(transcribe_batch_n_results(e.session), 2);
  EXPECT_EQ(transcribe_batch_status(e.session, 0), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(transcribe_batch_status(e.session, 1), TRANSCRIBE_STATUS_INVALID_ARGUMENT);

  // Half a second: 32 + 13 + 13 audio tokens; a second and a half: 32 + 38 + 13.
  const std::vector<float> short_clip = tone(8000), long_clip = tone(24000);
  // The short clip comes to 58 tokens and fits under the cap of 80; the long one comes to 83 and
  // does not. The middle terms are the audio at 25 tokens per second, rounded up: 12.5 becomes 13
  // and 37.5 becomes 38. The long clip goes first, so its refusal must not shift or stop the one
  // behind it.
  Batch b;
  b.add(&long_clip);
  b.add(&short_clip);
  ASSERT_EQ(b.run(e.session), TRANSCRIBE_STATUS_OK);
  EXPECT_EQ(transcribe_batch_status(e.session, 0), TRANSCRIBE_STATUS_AUDIO_TOO_LONG);
  EXPECT_TRUE(logged(log, "voxtral_realtime run_batch: utterance 0 input too long — 83 audio tokens exceed the "
                          "model's 80-token absolute position cap"));
  EXPECT_EQ(transcribe_batch_status(e.session, 1), TRANSCRIBE_STATUS_OK);
  EXPECT_STREQ(transcribe_batch_full_text(e.session, 1), "Hi");
}

}  // namespace
}  // namespace transcribe::voxtral_realtime::test

namespace transcribe::voxtral_realtime::test {
namespace {

TEST(VoxtralRealtimeBatch, GraphRefusals) {
  Engine e("rt_batch_refusals", keys(), make_weights());
  ASSERT_NE(e.session, nullptr);
  auto& s = *static_cast<Session*>(e.session);
  const auto& m = *static_cast<const Model*>(e.model);
  // The cache has room for 64 positions of 3 sequences. The refusals below go just one past these
  // limits, with a batch of 4 and a view of 65, and each has an accepted call beside it that
  // differs in one argument.
  ASSERT_TRUE(causal_lm::kv_init_batched(s.kv_batched, m.backend_selection.primary, 64, Hkv, hd, L, 3, 1));
  ASSERT_EQ(fresh_graph_ctx(s, 64), TRANSCRIBE_STATUS_OK);
  ggml_context* ctx = s.compute_ctx;
  LogCapture log;
  EXPECT_NE(build_batched_prefill_graph(ctx, m.weights, m.hparams, s.kv_batched, nullptr, 35, 3, true).graph, nullptr);
  // Only the flash flag differs from the accepted call above: the batched graphs exist for flash
  // attention alone.
  EXPECT_EQ(build_batched_prefill_graph(ctx, m.weights, m.hparams, s.kv_batched, nullptr, 35, 3, false).graph, nullptr);
  EXPECT_EQ(build_batched_prefill_graph(ctx, m.weights, m.hparams, s.kv_batched, nullptr, 35, 4, true).graph, nullptr);
  EXPECT_TRUE(log.contains("voxtral_realtime prefill(batched): invalid arg (T_prompt=35, n_batch=4)"));
  EXPECT_NE(build_batched_step_graph(ctx, m.weights, m.hparams, s.kv_batched, nullptr, 64, 3, true).graph, nullptr);
  EXPECT_EQ(build_batched_step_graph(ctx, m.weights, m.hparams, s.kv_batched, nullptr, 64, 3, false).graph, nullptr);
  EXPECT_EQ(build_batched_step_graph(ctx, m.weights, m.hparams, s.kv_batched, nullptr, 65, 3, true).graph, nullptr);
  EXPECT_TRUE(log.contains("voxtral_realtime step(batched): invalid arg (max_n_kv=65, n_batch=3)"));
  // Ten stem frames with downsample 2: five audio tokens of every sequence.
  const BatchedEncoderGraph g = build_batched_encoder_graph(ctx, m.weights, m.hparams, 21, 3, true);
  // 21 mel frames give 10 stem frames, and joining them in pairs leaves 5 audio tokens. The counts
  // are per sequence and do not grow with the batch of 3.
  EXPECT_EQ(g.T_enc, 10);
  EXPECT_EQ(g.N_tok, 5);
  EXPECT_EQ(build_batched_encoder_graph(ctx, m.weights, m.hparams, 4, 3, true).graph, nullptr);
  EXPECT_TRUE(log.contains("voxtral_realtime encoder(batched): invalid arg (n_mel_frames=4, n_batch=3)"));
}

}  // namespace
}  // namespace transcribe::voxtral_realtime::test
