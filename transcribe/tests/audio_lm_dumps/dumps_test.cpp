// With tensor dumps on (for the whole process: the folder is read once), MOSS
// and real-time Voxtral write their stages, and still transcribe.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/dump_files.hpp"
#include "support/moss_tiny.hpp"
#include "support/voxtral_realtime_tiny.hpp"
#include "support/voxtral_tiny.hpp"

namespace transcribe {
namespace {

namespace fs = std::filesystem;

using dumps_test::Dumps;
using dumps_test::folder;

// Runs one second of tone through a tiny model and looks for a file from each part of the network,
// from the mel input to the raw logits.
TEST_F(Dumps, MossWritesItsEncoderAdaptorAndDecoderStages) {
  moss::test::Engine e("moss_dumps", moss::test::keys(), moss::test::make_weights());
  ASSERT_NE(e.session, nullptr);
  const transcribe_status st = e.run(moss::test::tone(16000));
  // Truncated output is accepted too: the test is about the files, not about where the generated
  // text ends.
  ASSERT_TRUE(st == TRANSCRIBE_STATUS_OK || st == TRANSCRIBE_STATUS_OUTPUT_TRUNCATED);
  for (const char* n : {"enc.mel.in", "enc.pos_add.out", "enc.block.0.out", "enc.ln_post.out", "enc.merge.out",
                        "enc.adaptor.out", "dec.token_emb", "dec.audio_injected", "dec.block.0.out",
                        "dec.out_before_head", "dec.logits_raw", "dec.logits_raw.gen8"})
    EXPECT_TRUE(dumped(n)) << n;
}

// A prompt longer than the prefill chunk is split, and then the inner decoder stages are not
// dumped. A chunk of 8 tokens forces this with a short input. The test expects the logits, no
// token embeddings and a logged warning.
TEST_F(Dumps, MossLongPromptDumpsOnlyTheLogits) {
  setenv("TRANSCRIBE_PREFILL_CHUNK", "8", 1);
  whisper::test::LogCapture log;
  moss::test::Engine e("moss_dumps_chunked", moss::test::keys(), moss::test::make_weights());
  ASSERT_NE(e.session, nullptr);
  const transcribe_status st = e.run(moss::test::tone(16000));
  // Cleared before the assertions, because a failed ASSERT returns from the test and would leave
  // the setting on for later tests in the process.
  unsetenv("TRANSCRIBE_PREFILL_CHUNK");
  ASSERT_TRUE(st == TRANSCRIBE_STATUS_OK || st == TRANSCRIBE_STATUS_OUTPUT_TRUNCATED);
  EXPECT_TRUE(dumped("dec.logits_raw"));
  EXPECT_FALSE(dumped("dec.token_emb"));
  bool warned = false;
  // The search includes the message's wording and its chunk size, so changing either the text or
  // the 8 set above breaks this test.
  for (const auto& l : log.lines())
    warned |= l.text.find("exceeds the 8-token prefill chunk — only dec.logits_raw is dumped") != std::string::npos;
  EXPECT_TRUE(warned);
}

// Sends the same samples through the session twice, first as a whole run and then as a stream.
// Both the dumped files and the agreement of the two texts are checked.
TEST_F(Dumps, RealtimeRunAndStreamWriteTheirStages) {
  using namespace voxtral_realtime::test;
  Engine e("rt_dumps", keys(), make_weights(8));
  ASSERT_NE(e.session, nullptr);
  const std::vector<float> pcm = tone(16000, 523.0);
  ASSERT_EQ(e.run(pcm), TRANSCRIBE_STATUS_OK);
  // Copied into a string because the stream below replaces the session's results.
  const std::string offline = transcribe_full_text(e.session);
  for (const char* n : {"enc.mel.in", "enc.block.0.out", "enc.embedder.out", "enc.out", "proj.out", "dec.token_emb",
                        "dec.audio_injected", "dec.block.0.out", "dec.block.1.out", "dec.out_before_head",
                        "dec.logits_raw", "dec.logits_raw.gen8"})
    EXPECT_TRUE(dumped(n)) << n;
  // Empties the folder between the two halves. proj.out is expected from both, so a file left by
  // the offline run would hide a stream that wrote none.
  for (const auto& f : fs::directory_iterator(folder())) fs::remove(f.path());
  ASSERT_EQ(transcribe_stream_begin(e.session, nullptr, nullptr), TRANSCRIBE_STATUS_OK);
  ASSERT_EQ(transcribe_stream_feed(e.session, pcm.data(), static_cast<int32_t>(pcm.size()), nullptr),
            TRANSCRIBE_STATUS_OK);
  ASSERT_EQ(transcribe_stream_finalize(e.session, nullptr), TRANSCRIBE_STATUS_OK);
  // The whole second is fed in one call, and the finalized text must equal the offline one
  // exactly.
  EXPECT_EQ(transcribe_full_text(e.session), offline);
  for (const char* n : {"proj.out", "stream.logits_raw", "stream.logits_raw.gen8"}) EXPECT_TRUE(dumped(n)) << n;
}

// Checks the stages of a single run, then that a batch still works with dumps on and gives the
// same text.
TEST_F(Dumps, VoxtralWritesItsStagesAndBatchesOneAtATime) {
  using namespace voxtral::test;
  Engine e("voxtral_dumps", keys(), make_weights());
  ASSERT_NE(e.session, nullptr);
  const std::vector<float> pcm = tone(16000);
  const transcribe_status st = e.run(pcm);
  ASSERT_TRUE(st == TRANSCRIBE_STATUS_OK || st == TRANSCRIBE_STATUS_OUTPUT_TRUNCATED);
  const std::string single = transcribe_raw_text(e.session);
  for (const char* n : {"enc.mel.in", "enc.block.0.out", "enc.out", "proj.out", "dec.token_emb", "dec.audio_injected",
                        "dec.block.0.out", "dec.out_before_head", "dec.logits_raw", "dec.logits_raw.gen8"})
    EXPECT_TRUE(dumped(n)) << n;
  // Both entries are the same audio as the single run, so its text is the expected answer for
  // each.
  const float* pcms[] = {pcm.data(), pcm.data()};
  const int32_t ns[] = {16000, 16000};
  ASSERT_EQ(transcribe_run_batch(e.session, pcms, ns, 2, nullptr), TRANSCRIBE_STATUS_OK);
  // Index 1 is the second entry, so state left over from the first would show up as a different
  // text.
  EXPECT_EQ(transcribe_batch_raw_text(e.session, 1), single);
}

}  // namespace
}  // namespace transcribe
