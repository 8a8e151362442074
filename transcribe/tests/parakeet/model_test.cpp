// Parakeet through the C interface: key and tensor checks of the loader,
// and runs of programmed transducer and CTC heads.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "ggml-backend.h"
#include "parakeet/results.hpp"
#include "support/parakeet_tiny.hpp"
#include "transcribe.h"

namespace transcribe::parakeet::test {
namespace {

using Log = ErrorLines;

// Loads the file written by `edit_weights` and `edit_keys`; the status and the error lines.
transcribe_status load(const Spec& s, const std::function<void(WeightMap&)>& edit_weights,
                       const std::function<void(gguf_context*)>& edit_keys, Log&,
                       transcribe_model** keep = nullptr) {
  // The program maps the previous token to the next: -1 (the start) gives hello, and hello gives
  // world. edit_weights runs after it, so a test's change is what reaches the file; key edits are
  // applied later, through write_gguf.
  WeightMap w = make_weights(s);
  program(w, s, {{-1, kHello}, {kHello, kWorld}});
  if (edit_weights) edit_weights(w);
  const std::string path = temp_path("m.gguf");
  EXPECT_TRUE(write_gguf(path, s, w, edit_keys));
  transcribe_model* m = nullptr;
  const transcribe_status st = transcribe_model_load_file(path.c_str(), nullptr, &m);
  std::remove(path.c_str());
  // With keep the caller takes over the model and has to free it; otherwise the load is judged by
  // its status and the log alone.
  if (keep != nullptr) {
    *keep = m;
  } else {
    transcribe_model_free(m);
  }
  return st;
}

// One broken rule in the file's keys: edit changes the gguf context that is written out, and line
// is the error text the log must then hold.
struct KeyCase {
  const char* what;
  std::function<void(gguf_context*)> edit;
  const char* line;
};

// Each case starts from the same default file and breaks one rule, so the expected line shows
// which check stopped the load, not just that something did.
TEST(ParakeetLoad, RefusedKeysGiveStatusFourAndTheirLine) {
  // Some numbers in the lines come from the default file: three durations, an f_max of 8000 and a
  // kernel of 3. The huge max_symbols is read as a signed 32-bit number, 3000000000 - 4294967296 =
  // -1294967296, and so fails the check for >= 0. An f_min equal to f_max is refused as well,
  // because such a band has no width.
  const KeyCase cases[] = {
      {"no d_model", [](gguf_context* g) { gguf_remove_key(g, "stt.parakeet.encoder.d_model"); },
       "parakeet: required KV \"stt.parakeet.encoder.d_model\" missing or wrong type"},
      {"n_fft 400", [](gguf_context* g) { gguf_set_val_u32(g, "stt.frontend.n_fft", 400); },
       "parakeet: frontend n_fft (400) must be a power of 2 (radix-2 FFT requirement)"},
      {"menu odd", [](gguf_context* g) {
         // No entries at all counts as a bad length too: once the key is there, the menu must hold
         // at least one pair.
         gguf_set_arr_data(g, "stt.parakeet.encoder.att_context_size_choices", GGUF_TYPE_INT32, nullptr, 0);
       },
       "parakeet: stt.parakeet.encoder.att_context_size_choices has odd length 0 (expected pairs)"},
      {"max_symbols i32", [](gguf_context* g) { gguf_set_val_i32(g, "stt.parakeet.tdt.max_symbols", 3); },
       "parakeet: optional KV \"stt.parakeet.tdt.max_symbols\" has wrong type"},
      {"max_symbols huge", [](gguf_context* g) { gguf_set_val_u32(g, "stt.parakeet.tdt.max_symbols", 3000000000u); },
       "parakeet: stt.parakeet.tdt.max_symbols must be >= 0 (got -1294967296)"},
      {"durations count", [](gguf_context* g) { gguf_set_val_u32(g, "stt.parakeet.joint.num_extra_outputs", 5); },
       "parakeet: stt.parakeet.tdt.durations length (3) must equal joint.num_extra_outputs (5)"},
      {"style", [](gguf_context* g) { gguf_set_val_str(g, "stt.parakeet.encoder.att_context_style", "x"); },
       "parakeet: unsupported att_context_style \"x\" (allowed: regular, chunked_limited, chunked_limited_with_rc)"},
      {"mel band", [](gguf_context* g) { gguf_set_val_f32(g, "stt.frontend.f_min", 8000.0f); },
       "parakeet: frontend mel band invalid: f_min=8000.000000 f_max=8000.000000"},
      {"prompt auto id", [](gguf_context* g) {
         // The prompt block is filled in so that auto_id is the value that fails. With num_prompts
         // = 4 the ids run from 0 to 3, so 4 is the first one past the end, while the locale's
         // index 0 is in range.
         gguf_set_val_u32(g, "stt.parakeet.prompt.num_prompts", 4);
         gguf_set_val_u32(g, "stt.parakeet.prompt.hidden", 4);
         gguf_set_val_str(g, "stt.parakeet.prompt.field", "lang");
         gguf_set_val_str(g, "stt.parakeet.prompt.activation", "relu");
         set_str_array(g, "stt.parakeet.prompt.dictionary.locales", {"en-US"});
         const int32_t idx[] = {0};
         gguf_set_arr_data(g, "stt.parakeet.prompt.dictionary.indices", GGUF_TYPE_INT32, idx, 1);
         gguf_set_val_u32(g, "stt.parakeet.prompt.auto_id", 4);
       },
       "parakeet: prompt.auto_id 4 out of range [0, 4)"},
      {"even kernel", [](gguf_context* g) { gguf_set_val_u32(g, "stt.parakeet.encoder.conv_kernel", 4); },
       "parakeet: encoder conv_kernel (4) must be odd for symmetric padding"},
      {"conv context", [](gguf_context* g) {
         // A kernel of 3 sees 2 neighbours beside the centre frame, and 1 + 0 falls one short.
         gguf_set_val_i32(g, "stt.parakeet.encoder.conv_context_left", 1);
         gguf_set_val_i32(g, "stt.parakeet.encoder.conv_context_right", 0);
       },
       "parakeet: conv_context_left + conv_context_right (1 + 0) must equal conv_kernel - 1 (2)"},
      {"speaker layer", [](gguf_context* g) {
         // Entry 0 passes and 3 is the one reported, so the check looks at each entry and not just
         // the first.
         const int32_t layers[] = {0, 3};
         gguf_set_arr_data(g, "stt.parakeet.encoder.spk_kernel_layers", GGUF_TYPE_INT32, layers, 2);
         gguf_set_val_str(g, "stt.parakeet.encoder.spk_kernel_type", "ff");
       },
       "parakeet: spk_kernel_layers entry 3 unsupported (only layer-0 injection implemented)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh log for each case keeps a line from an earlier case from satisfying a later one. It
    // must exist before load runs, since it collects the lines written while it lives.
    Log log;
    EXPECT_EQ(load(Spec{}, {}, c.edit, log), TRANSCRIBE_STATUS_GGUF_LOAD_ERROR);
    EXPECT_TRUE(log.has(c.line)) << (log.lines.empty() ? "(no line)" : log.lines.back());
  }
}

// The counterpart of KeyCase for tensors: edit works on the weight map before it is written, so
// the keys stay right while a tensor is dropped or reshaped.
struct TensorCase {
  const char* what;
  std::function<void(WeightMap&)> edit;
  const char* line;
};

// The line names the tensor and the first dimension that is off. Two of the shape cases change ne
// alone. The rank case also resizes the data to 6 * 1 * 2 = 12 values, so that data and shape
// agree and the extra dimension is the one thing wrong.
TEST(ParakeetLoad, RefusedTensorsGiveStatusFourAndTheirLine) {
  const TensorCase cases[] = {
      {"running var", [](WeightMap& w) { w.erase("enc.blocks.0.conv.bn.running_var"); },
       "parakeet: missing tensor \"enc.blocks.0.conv.bn.running_var\""},
      {"pos bias", [](WeightMap& w) { w["enc.blocks.0.attn.pos_bias_u"].ne = {8}; },
       "parakeet: tensor \"enc.blocks.0.attn.pos_bias_u\" shape mismatch: expected ne[0]=4, got 8"},
      {"front width", [](WeightMap& w) { w["enc.pre_encode.out.weight"].ne = {2, 16}; },
       "parakeet: tensor \"enc.pre_encode.out.weight\" shape mismatch: expected ne[0]=4, got 2"},
      {"rank", [](WeightMap& w) { w["joint.enc.bias"].ne = {6, 1, 2}; w["joint.enc.bias"].data.resize(12); },
       "parakeet: tensor \"joint.enc.bias\" has unexpected non-1 ne[2]=2 (rank too high)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Log log;
    EXPECT_EQ(load(Spec{}, c.edit, {}, log), TRANSCRIBE_STATUS_GGUF_LOAD_ERROR);
    EXPECT_TRUE(log.has(c.line)) << (log.lines.empty() ? "(no line)" : log.lines.back());
  }
}

// A loaded programmed model and one session on it.
struct Programmed {
  // Both pointers stay null until their call succeeds, so a test asserts the one it needs before
  // using it.
  transcribe_model* model = nullptr;
  transcribe_session* session = nullptr;
  // next maps the previous token to the one the head gives after it, with -1 for the start. keys
  // and edit may be empty; edit runs after program, so it can replace the programmed head, as the
  // CTC tests do.
  explicit Programmed(const Spec& s, std::map<int32_t, int32_t> next = {{-1, kHello}, {kHello, kWorld}},
                      const std::function<void(gguf_context*)>& keys = {}, const std::function<void(WeightMap&)>& edit = {}) {
    Log backends_loaded;
    WeightMap w = make_weights(s);
    program(w, s, next);
    if (edit) edit(w);
    const std::string path = temp_path("run.gguf");
    EXPECT_TRUE(write_gguf(path, s, w, keys));
    // gtest's ASSERT macros don't work in a constructor. A failure is recorded here, and the null
    // check below stops before a session is asked of a model that isn't there.
    EXPECT_EQ(transcribe_model_load_file(path.c_str(), nullptr, &model), TRANSCRIBE_STATUS_OK);
    std::remove(path.c_str());
    if (model == nullptr) return;
    transcribe_session_params sp;
    transcribe_session_params_init(&sp);
    sp.n_threads = 1;
    EXPECT_EQ(transcribe_session_init(model, &sp, &session), TRANSCRIBE_STATUS_OK);
  }
  ~Programmed() {
    // The session was made on the model, so it is freed first.
    transcribe_session_free(session);
    transcribe_model_free(model);
  }
  // Runs a fixed tone that depends on the length alone. With a programmed head the text comes from
  // the program, so what counts is how many encoder frames the audio gives. There are 16 samples
  // to the millisecond: 16000 make one second.
  transcribe_status run(int32_t n_samples, uint32_t timestamps = TRANSCRIBE_TIMESTAMPS_DEFAULT) {
    std::vector<float> pcm(static_cast<size_t>(n_samples));
    for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = 0.3f * std::sin(0.05f * static_cast<float>(i));
    transcribe_run_params p;
    transcribe_run_params_init(&p);
    p.timestamps = timestamps;
    return transcribe_run(session, pcm.data(), n_samples, &p);
  }
};

// Tokens take one encoder frame of 80 ms each: hello is frame 0 (0 to 80 ms) and world is frame 1
// (80 to 160 ms). The segment ends with the last token at 160 ms, not with the audio at 1000 ms.
TEST(ParakeetRun, TdtHeadSpellsTimedTokensWordsAndOneSegment) {
  Programmed p(Spec{});
  ASSERT_NE(p.session, nullptr);
  ASSERT_EQ(p.run(16000), TRANSCRIBE_STATUS_OK);
  EXPECT_STREQ(transcribe_full_text(p.session), "hello world");
  // A run that leaves the timestamps at their default reports kind 4, and the run below that asks
  // for words reports kind 3.
  EXPECT_EQ(transcribe_returned_timestamp_kind(p.session), 4u);
  ASSERT_EQ(transcribe_n_segments(p.session), 1);
  transcribe_segment seg;
  transcribe_segment_init(&seg);
  ASSERT_EQ(transcribe_get_segment(p.session, 0, &seg), TRANSCRIBE_STATUS_OK);
  EXPECT_EQ(seg.t0_ms, 0);
  EXPECT_EQ(seg.t1_ms, 160);
  ASSERT_EQ(transcribe_n_words(p.session), 2);
  transcribe_word w;
  transcribe_word_init(&w);
  ASSERT_EQ(transcribe_get_word(p.session, 1, &w), TRANSCRIBE_STATUS_OK);
  EXPECT_STREQ(w.text, "world");
  EXPECT_EQ(w.t0_ms, 80);
  EXPECT_EQ(w.t1_ms, 160);
  EXPECT_EQ(transcribe_n_tokens(p.session), 2);

  // Words keep their tokens, so that a word's probability can be read.
  ASSERT_EQ(p.run(16000, TRANSCRIBE_TIMESTAMPS_WORD), TRANSCRIBE_STATUS_OK);
  EXPECT_EQ(transcribe_returned_timestamp_kind(p.session), 3u);
  EXPECT_EQ(transcribe_n_words(p.session), 2);
  ASSERT_EQ(transcribe_n_tokens(p.session), 2);
  ASSERT_EQ(transcribe_get_word(p.session, 1, &w), TRANSCRIBE_STATUS_OK);
  ASSERT_EQ(w.n_tokens, 1);
  transcribe_token t;
  transcribe_token_init(&t);
  // token_begin counts through the tokens of the whole result, and the token's word field points
  // back to the same word. Both directions must agree.
  ASSERT_EQ(transcribe_get_token(p.session, w.token_begin, &t), TRANSCRIBE_STATUS_OK);
  EXPECT_EQ(t.word, 1);
  EXPECT_EQ(t.t0_ms, w.t0_ms);
  // Without timestamps the segment is still there, but its end is 0 and the words are gone.
  ASSERT_EQ(p.run(16000, TRANSCRIBE_TIMESTAMPS_NONE), TRANSCRIBE_STATUS_OK);
  ASSERT_EQ(transcribe_get_segment(p.session, 0, &seg), TRANSCRIBE_STATUS_OK);
  EXPECT_EQ(seg.t1_ms, 0);
  EXPECT_EQ(transcribe_n_words(p.session), 0);
}

// One segment a sentence, as transcribe-cli shows them: "hello." ends one.
TEST(ParakeetRun, SegmentsAreSentences) {
  // Replaces the strings and leaves the ids alone, so the program still picks the same numbers.
  // The list must stay in id order: the first entry is what kHello now spells, and the blank is
  // last, at 5.
  const auto sentence = [](gguf_context* g) {
    set_str_array(g, "tokenizer.ggml.tokens",
                  {"\xE2\x96\x81hello.", "\xE2\x96\x81world", "lo", "<en-US>", "<unk>", "<blank>"});
  };
  Programmed p(Spec{}, {{-1, kHello}, {kHello, kWorld}}, sentence);
  ASSERT_NE(p.session, nullptr);
  ASSERT_EQ(p.run(16000), TRANSCRIBE_STATUS_OK);
  EXPECT_STREQ(transcribe_full_text(p.session), "hello. world");
  ASSERT_EQ(transcribe_n_segments(p.session), 2);
  struct Want {
    const char* text;
    int64_t t0, t1;
    int32_t word_begin, token_begin;
  };
  // The begin indices count through the whole result, not within a segment: "hello." holds word 0
  // and token 0, so "world" starts at word 1 and token 1.
  const Want want[] = {{"hello.", 0, 80, 0, 0}, {"world", 80, 160, 1, 1}};
  for (int32_t i = 0; i < 2; ++i) {
    transcribe_segment seg;
    transcribe_segment_init(&seg);
    ASSERT_EQ(transcribe_get_segment(p.session, i, &seg), TRANSCRIBE_STATUS_OK);
    EXPECT_STREQ(seg.text, want[i].text);
    EXPECT_EQ(seg.t0_ms, want[i].t0);
    EXPECT_EQ(seg.t1_ms, want[i].t1);
    EXPECT_EQ(seg.word_begin, want[i].word_begin);
    EXPECT_EQ(seg.n_words, 1);
    EXPECT_EQ(seg.token_begin, want[i].token_begin);
    EXPECT_EQ(seg.n_tokens, 1);
    transcribe_word w;
    transcribe_word_init(&w);
    ASSERT_EQ(transcribe_get_word(p.session, i, &w), TRANSCRIBE_STATUS_OK);
    // Each segment has one word here, so word i must point back to segment i.
    EXPECT_EQ(w.segment, i);
  }
}

// Where a sentence ends: a word ending in ".", "!" or "?" (before closing quotes and brackets),
// or a pause of 1.5 s after it; the last word ends the last.
TEST(ParakeetResults, SentenceBreaks) {
  // pause_ms is the gap between the end of the tested word and the start of the next.
  struct Case {
    const char* text;
    int64_t pause_ms;
    bool breaks;
  };
  // "end?)" breaks because the bracket is skipped before the mark is looked for, while "e.g" has
  // its dot inside and ends in a letter. The pause limit is inclusive: 1499 ms doesn't break and
  // 1500 ms does.
  const Case cases[] = {{"end.", 0, true},   {"end?)", 0, true},    {"end!\"", 0, true}, {"e.g", 0, false},
                        {"end", 1499, false}, {"end", 1500, true},  {"end,", 0, false}, {"...", 0, true}};
  for (const Case& c : cases) {
    // A pause of 1500 puts the second word at 2500 ms, against an end of 1000 ms for the first.
    // The second word has no text and no successor, so it must break just by being last.
    std::vector<WordRecord> w(2);
    w[0].text = c.text;
    w[0].t1_ms = 1000;
    w[1].t0_ms = 1000 + c.pause_ms;
    EXPECT_EQ(breaks_sentence(w, 0), c.breaks) << c.text << " " << c.pause_ms;
    EXPECT_TRUE(breaks_sentence(w, 1));
  }
}

// The program gives hello, lo, world. "lo" carries no word mark, so it extends the first word:
// three tokens, but two words.
TEST(ParakeetRun, RnntHeadJoinsAPieceWithoutWordMarkToThePreviousWord) {
  Spec s;
  s.head = "rnnt";
  Programmed p(s, {{-1, kHello}, {kHello, kLo}, {kLo, kWorld}});
  ASSERT_NE(p.session, nullptr);
  ASSERT_EQ(p.run(16000), TRANSCRIBE_STATUS_OK);
  EXPECT_STREQ(transcribe_full_text(p.session), "hellolo world");
  EXPECT_EQ(transcribe_n_words(p.session), 2);
  EXPECT_EQ(transcribe_n_tokens(p.session), 3);
}

// "hello" is programmed to follow the tag, so the decoder still has to take the tag as its
// previous token. The tag is left out of the result, not out of the decoding: one token remains.
TEST(ParakeetRun, LocaleTagsAreHiddenUnlessSpecialTokensAreKept) {
  Programmed p(Spec{}, {{-1, kTag}, {kTag, kHello}});
  ASSERT_NE(p.session, nullptr);
  ASSERT_EQ(p.run(16000), TRANSCRIBE_STATUS_OK);
  EXPECT_STREQ(transcribe_full_text(p.session), "hello");
  EXPECT_EQ(transcribe_n_tokens(p.session), 1);
}

// Token 5 is the blank, the last entry of the vocabulary, so nothing is emitted from the start on.
// The text must be an empty string and not a null pointer, which EXPECT_STREQ would tell apart.
TEST(ParakeetRun, AllBlankDecodeLeavesNoResultWithStatusZero) {
  Programmed p(Spec{}, {{-1, 5}});
  ASSERT_NE(p.session, nullptr);
  ASSERT_EQ(p.run(8000), TRANSCRIBE_STATUS_OK);
  EXPECT_EQ(transcribe_n_segments(p.session), 0);
  EXPECT_STREQ(transcribe_full_text(p.session), "");
}

TEST(ParakeetRun, CtcHeadCollapsesRepeatsAndDropsBlanks) {
  Spec s;
  s.head = "ctc";
  s.batch_norm = false;
  // Every frame's argmax comes from the bias: "hello" everywhere collapses to one token.
  Programmed p(s, {}, {}, [](WeightMap& w) {
    // With zero weights the scores are the bias alone, whatever the encoder gives: 3 for hello and
    // 0 for the rest, in every frame.
    auto& W = w["head.ctc.weight"].data;
    std::fill(W.begin(), W.end(), 0.0f);
    auto& b = w["head.ctc.bias"].data;
    std::fill(b.begin(), b.end(), 0.0f);
    b[kHello] = 3.0f;
  });
  ASSERT_NE(p.session, nullptr);
  ASSERT_EQ(p.run(16000), TRANSCRIBE_STATUS_OK);
  EXPECT_STREQ(transcribe_full_text(p.session), "hello");
  transcribe_token t;
  transcribe_token_init(&t);
  ASSERT_EQ(transcribe_get_token(p.session, 0, &t), TRANSCRIBE_STATUS_OK);
  // The collapsed token keeps the time of its first frame, 0 to 80 ms, although the later frames
  // say hello too.
  EXPECT_EQ(t.t0_ms, 0);
  EXPECT_EQ(t.t1_ms, 80);
}

// A CTC head over random weights: its tokens follow the encoder output.
Spec random_ctc() {
  Spec s;
  s.head = "ctc";
  s.layers = 2;
  return s;
}

// Runs three clips of different lengths one by one and then as one batch. The texts and token
// counts must agree, so the padding of the shorter clips must not leak into their results.
TEST(ParakeetBatch, PaddedBatchGivesWhatSingleRunsGive) {
  // Blanks held back and wide head weights: the tokens change with the encoder output.
  Programmed p(random_ctc(), {}, {}, [](WeightMap& w) {
    // Only the three visible pieces compete (the tag, "<unk>" and the blank are held back).
    auto& W = w["head.ctc.weight"].data;
    // Larger weights let the encoder output outweigh the bias, so that a difference between the
    // two paths shows up as other tokens.
    for (float& v : W) v *= 20.0f;
    auto& b = w["head.ctc.bias"].data;
    for (int k = 3; k < 6; ++k) b[k] = -100.0f;
  });
  ASSERT_NE(p.session, nullptr);
  // The lengths differ, and two of them are not whole numbers of 1280-sample frames, so the ends
  // of the clips are tested as well.
  const int32_t lengths[3] = {16000, 9000, 12345};
  std::vector<std::vector<float>> audio;
  for (int32_t n : lengths) {
    std::vector<float> a(static_cast<size_t>(n));
    // Seeded with the length: the clips differ from each other but are the same on each run.
    // Stretches of 1600 samples (100 ms) alternate between quiet (0.05) and loud (0.5).
    Lcg rng{static_cast<uint32_t>(n)};
    // Noise in bursts, so that frames differ.
    for (size_t i = 0; i < a.size(); ++i) a[i] = static_cast<float>(rng.next()) * ((i / 1600) % 2 ? 0.5f : 0.05f);
    audio.push_back(std::move(a));
  }
  std::vector<std::string> single;
  std::vector<int32_t> n_tokens;
  transcribe_run_params rp;
  transcribe_run_params_init(&rp);
  for (const auto& a : audio) {
    ASSERT_EQ(transcribe_run(p.session, a.data(), static_cast<int32_t>(a.size()), &rp), TRANSCRIBE_STATUS_OK);
    // Copied into a string at once, because the next run on this session replaces the result.
    single.push_back(transcribe_full_text(p.session));
    n_tokens.push_back(transcribe_n_tokens(p.session));
  }
  const float* ptrs[3] = {audio[0].data(), audio[1].data(), audio[2].data()};
  ASSERT_EQ(transcribe_run_batch(p.session, ptrs, lengths, 3, &rp), TRANSCRIBE_STATUS_OK);
  ASSERT_EQ(transcribe_batch_n_results(p.session), 3);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(transcribe_batch_status(p.session, i), TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(single[i], transcribe_batch_full_text(p.session, i)) << i;
    EXPECT_EQ(n_tokens[i], transcribe_batch_n_tokens(p.session, i)) << i;
  }
  // Three empty results would also be equal, so at least the first clip must give tokens.
  EXPECT_GT(n_tokens[0], 0);

  // An empty utterance sends the batch through single runs: it alone fails.
  const int32_t with_empty[3] = {16000, 0, 12345};
  // The call itself still reports success. The failure is found in the status of entry 1, and
  // entry 2 after it must keep the text of its single run.
  ASSERT_EQ(transcribe_run_batch(p.session, ptrs, with_empty, 3, &rp), TRANSCRIBE_STATUS_OK);
  EXPECT_EQ(transcribe_batch_status(p.session, 1), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(single[2], transcribe_batch_full_text(p.session, 2));
}

// Passes when all trials finish. Whether a damaged file loads, and what a run on it returns, is
// left open on purpose: some changes hit bytes that don't matter to the loader.
TEST(ParakeetLoad, DamagedFilesNeverCrashTheLoaderOrARun) {
  Log quiet;
  Spec s;
  WeightMap w = make_weights(s);
  program(w, s, {{-1, kHello}, {kHello, kWorld}});
  const std::string good = temp_path("good.gguf");
  ASSERT_TRUE(write_gguf(good, s, w));
  std::vector<char> bytes;
  {
    std::FILE* f = std::fopen(good.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    // An int and not a char, so that a byte 0xFF in the file is not taken for EOF.
    int c;
    while ((c = std::fgetc(f)) != EOF) bytes.push_back(static_cast<char>(c));
    std::fclose(f);
  }
  std::remove(good.c_str());
  const std::string bad = temp_path("bad.gguf");
  std::vector<float> pcm(4000, 0.1f);
  // The fixed seed gives the same damage each time, so a failing trial can be repeated.
  Lcg rng{99};
  for (int trial = 0; trial < 60; ++trial) {
    std::vector<char> b = bytes;
    if (trial % 3 == 0) {
      // Every third trial cuts the file short. The random value from -1 to 1 is moved to 0 to 1
      // and scales the size: 0 keeps half of the bytes.
      b.resize(static_cast<size_t>((rng.next() + 1.0) / 2.0 * static_cast<double>(b.size())));
    } else {
      // The other trials flip one bit in each of four places within the first 4096 bytes, where
      // GGUF keeps its header and the start of its keys. The remainder keeps the place inside a
      // shorter file.
      for (int k = 0; k < 4; ++k) {
        const size_t at = static_cast<size_t>((rng.next() + 1.0) / 2.0 * 4096.0) % b.size();
        // The bit depends on the trial and not on the place: trial 10 flips bit 10 % 8 = 2, a mask
        // of 4.
        b[at] = static_cast<char>(b[at] ^ (1 << (trial % 8)));
      }
    }
    std::FILE* f = std::fopen(bad.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(b.data(), 1, b.size(), f);
    std::fclose(f);
    transcribe_session* session = nullptr;
    // A file that still opens must also get through a run. The run's status is ignored, but the
    // session has to be closed in each such trial.
    if (transcribe_open(bad.c_str(), nullptr, nullptr, &session) == TRANSCRIBE_STATUS_OK) {
      transcribe_run(session, pcm.data(), static_cast<int32_t>(pcm.size()), nullptr);
      transcribe_close(session);
    }
  }
  std::remove(bad.c_str());
}

TEST(ParakeetRun, FileWithoutVariantGetsTheDefaultVariant) {
  Programmed p(Spec{});
  ASSERT_NE(p.model, nullptr);
  EXPECT_STREQ(transcribe_model_variant_string(p.model), "tdt-0.6b-v2");
}

}  // namespace
}  // namespace transcribe::parakeet::test
