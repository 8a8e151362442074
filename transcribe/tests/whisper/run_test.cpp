// Single runs through the C interface on "programmed" tiny models: every
// block adds nothing, so each decoder position's logits pick a token chosen
// by its position embedding, and the run must emit exactly that sequence.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <utility>
#include <string>
#include <vector>

#include "model_files.hpp"
#include "support/log_capture.hpp"
#include "transcribe.h"
#include "whisper/session.hpp"

namespace transcribe::whisper {
namespace {

using test::kEot;
using test::kHello;
using test::kLa;
using test::kNoSpeech;
using test::kNoTs;
using test::kPrev;
using test::kTs;
using test::kWorld;
using test::Program;

// Takes a model from file to reported text: a Program, which maps decoder positions to tokens and
// names a default for the rest, is written as GGUF, Engine loads it and opens a session, and run
// or run_batch feeds in a generated tone. What a test expects follows from the prompt prefix: the
// position of its last token gives the first answer, and each further token moves one position on.
// Results are read back from the session, so a test checks them before it runs again. Where a
// status could have several causes, the captured log tells which check answered.
std::string write_programmed(const std::string& name, const Program& prog,
                             const std::function<void(gguf_context*)>& extra = {}) {
    // A failed write is reported with EXPECT, since ASSERT cannot be used in a function that
    // returns a value. The path comes back either way, and the load that follows then fails too.
    const std::string path = test::temp_path(name);
    EXPECT_TRUE(test::write_programmed_gguf(path, prog, extra));
    return path;
}

// Owns the file, the model and the session for the length of one test. A constructor cannot use
// ASSERT, so a failed load only records the failure and leaves session null; that is why the tests
// check session before they use it. Pass an Engine by reference, as run_batch does: a copy would
// free the same handles a second time.
struct Engine {
    std::string path;
    transcribe_model* model = nullptr;
    transcribe_session* session = nullptr;
    explicit Engine(const std::string& name, const Program& prog, const std::function<void(gguf_context*)>& extra = {})
        : path(write_programmed(name, prog, extra)) {
        test::cpu_backend();
        EXPECT_EQ(transcribe_model_load_file(path.c_str(), nullptr, &model), TRANSCRIBE_STATUS_OK);
        // One compute thread: the graphs are tiny, and spinning threads only add contention.
        transcribe_session_params sp;
        transcribe_session_params_init(&sp);
        sp.n_threads = 1;
        // With no model there is nothing to open a session on, and the load failure has already
        // been recorded above.
        if (model != nullptr) {
            EXPECT_EQ(transcribe_session_init(model, &sp, &session), TRANSCRIBE_STATUS_OK);
        }
    }
    // Takes things down in the reverse order of their making: the session was made from the model,
    // and the model was loaded from the file.
    ~Engine() {
        transcribe_session_free(session);
        transcribe_model_free(model);
        std::filesystem::remove(path);
    }
    // A tone, silent after its first `sounding` samples (all of them when negative).
    transcribe_status run(size_t n_samples, const transcribe_run_params* params, int64_t sounding = -1) {
        // The vector starts as zeros, so whatever the loop leaves out is digital silence. At 160
        // samples to a 10 ms frame, sounding = 1600 gives 0.1 s of tone.
        std::vector<float> pcm(n_samples);
        for (size_t i = 0; i < n_samples; ++i)
            if (sounding < 0 || static_cast<int64_t>(i) < sounding) pcm[i] = 0.3f * std::sin(0.05f * static_cast<float>(i));
        return transcribe_run(session, pcm.data(), static_cast<int32_t>(n_samples), params);
    }
    // A failed lookup is recorded but does not stop the test, which then goes on with the struct
    // as its init function left it. The same holds for trace.
    transcribe_segment segment(int32_t i) {
        transcribe_segment seg;
        transcribe_segment_init(&seg);
        EXPECT_EQ(transcribe_get_segment(session, i, &seg), TRANSCRIBE_STATUS_OK);
        return seg;
    }
    transcribe_whisper_chunk_trace trace(int32_t i) {
        transcribe_whisper_chunk_trace t;
        transcribe_whisper_chunk_trace_init(&t);
        EXPECT_EQ(transcribe_get_whisper_chunk_trace(session, i, &t), TRANSCRIBE_STATUS_OK);
        return t;
    }
};

// The timestamp kind also decides which position answers first. Without timestamps the prefix is
// start-of-transcript and no-timestamps, at positions 0 and 1, so the first token comes from
// position 1; with segment timestamps the no-timestamps token is absent and position 0 answers.
transcribe_run_params params_with(uint32_t timestamps) {
    transcribe_run_params p;
    transcribe_run_params_init(&p);
    p.timestamps = timestamps;
    return p;
}

using test::kHelloWorld;

// Runs the same model with the step graph reused and with it rebuilt for each step; both ways must
// give the same text and figures.
TEST(WhisperRun, ShortFormWithoutTimestamps) {
    for (bool reuse : {false, true}) {
        SCOPED_TRACE(reuse ? "reused step graph" : "rebuilt step graphs");
        Engine e("hello.gguf", kHelloWorld);
        ASSERT_NE(e.session, nullptr);
        dynamic_cast<WhisperSession*>(e.session)->rebuild_step_graphs = !reuse;
        const auto p = params_with(TRANSCRIBE_TIMESTAMPS_NONE);
        ASSERT_EQ(e.run(2000, &p), TRANSCRIBE_STATUS_OK);
        EXPECT_STREQ(transcribe_full_text(e.session), "hello world");
        // The raw text keeps the leading space that belongs to the first word's piece, while the
        // full text and the segment text are trimmed.
        EXPECT_STREQ(transcribe_raw_text(e.session), " hello world");
        EXPECT_EQ(transcribe_returned_timestamp_kind(e.session), static_cast<uint32_t>(TRANSCRIBE_TIMESTAMPS_NONE));
        ASSERT_EQ(transcribe_n_segments(e.session), 1);
        const auto seg = e.segment(0);
        EXPECT_STREQ(seg.text, "hello world");
        EXPECT_EQ(seg.t0_ms, 0);
        // With no timestamps asked for, the single segment holds the whole text and both its times
        // stay 0.
        EXPECT_EQ(seg.t1_ms, 0);
        ASSERT_EQ(transcribe_get_whisper_chunk_count(e.session), 1);
        const auto tr = e.trace(0);
        EXPECT_EQ(tr.t0_ms, 0);
        // 2000 samples are only 125 ms, but the window is reported at its full length of 20
        // frames, which is 200 ms.
        EXPECT_EQ(tr.t1_ms, 200);
        EXPECT_EQ(tr.n_fallbacks, 0);
        EXPECT_FALSE(tr.skipped);
        EXPECT_GT(tr.avg_logprob, -0.1f);
        EXPECT_LT(tr.no_speech_prob, 0.1f);
    }
}

TEST(WhisperRun, SegmentTimestamps) {
    // Timestamp tokens count in steps of 20 ms from kTs, so kTs + 5 is 0.10 s. Position 0 opens
    // the segment, 1 says the word, 2 closes it and 3 ends the text.
    Engine e("stamps.gguf", Program{{{0, kTs}, {1, kHello}, {2, kTs + 5}, {3, kEot}}, 0});
    ASSERT_NE(e.session, nullptr);
    const auto p = params_with(TRANSCRIBE_TIMESTAMPS_SEGMENT);
    ASSERT_EQ(e.run(3200, &p, 1600), TRANSCRIBE_STATUS_OK);  // the sound ends where the segment does
    EXPECT_EQ(transcribe_returned_timestamp_kind(e.session), static_cast<uint32_t>(TRANSCRIBE_TIMESTAMPS_SEGMENT));
    EXPECT_STREQ(transcribe_full_text(e.session), "hello");
    EXPECT_STREQ(transcribe_raw_text(e.session), "<|0.00|> hello<|0.10|>");
    ASSERT_EQ(transcribe_n_segments(e.session), 1);
    const auto seg = e.segment(0);
    EXPECT_STREQ(seg.text, "hello");
    EXPECT_EQ(seg.t0_ms, 0);
    EXPECT_EQ(seg.t1_ms, 100);
}

// The model's times are held to the sound: an end that cuts through it runs
// on to where it stops, here 0.11 s in (with its tail, the window's end);
// sound that never stops leaves the end where the model put it.
TEST(WhisperRun, SegmentEndsWhereItsSoundDoes) {
    Engine e("held.gguf", Program{{{0, kTs}, {1, kHello}, {2, kTs + 5}, {3, kEot}}, 0});
    ASSERT_NE(e.session, nullptr);
    const auto p = params_with(TRANSCRIBE_TIMESTAMPS_SEGMENT);
    // 1750 samples are about 109 ms, just past the model's end of 100 ms, so the segment is
    // extended to 200. With -1 the tone fills all 3200 samples and the end stays at 100. The raw
    // text shows the model's own stamps in both cases, so only the segment times are adjusted.
    for (const auto& [sounding, end] : {std::pair<int64_t, int64_t>{1750, 200}, {-1, 100}}) {
        ASSERT_EQ(e.run(3200, &p, sounding), TRANSCRIBE_STATUS_OK);
        EXPECT_STREQ(transcribe_raw_text(e.session), "<|0.00|> hello<|0.10|>");
        ASSERT_EQ(transcribe_n_segments(e.session), 1);
        EXPECT_EQ(e.segment(0).t0_ms, 0);
        EXPECT_EQ(e.segment(0).t1_ms, end) << sounding;
    }
}

TEST(WhisperRun, ClosedPairMovesTheNextWindowToItsTime) {
    // T0 hello T5 T5 world: the pair closes at 0.10 s, so the next window
    // starts 10 frames in, not at the end of this one.
    Engine e("advance.gguf",
             Program{{{0, kTs}, {1, kHello}, {2, kTs + 5}, {3, kTs + 5}, {4, kWorld}, {5, kEot}}, 0});
    ASSERT_NE(e.session, nullptr);
    const auto p = params_with(TRANSCRIBE_TIMESTAMPS_SEGMENT);
    ASSERT_EQ(e.run(3200, &p), TRANSCRIBE_STATUS_OK);
    // Window 1 covers 0 to 200 ms and closes its pair at 100. Window 2 starts there and closes its
    // own pair 100 ms further on, at 200, where the 3200 samples end, so there is no third window.
    ASSERT_EQ(transcribe_get_whisper_chunk_count(e.session), 2);
    EXPECT_EQ(e.trace(1).t0_ms, 100);
    EXPECT_EQ(e.trace(1).t1_ms, 200);
    // The word after the closed pair has no end stamp, so it makes no segment in either window and
    // its audio is left to the next one. The raw text below still shows it twice.
    ASSERT_EQ(transcribe_n_segments(e.session), 2);
    EXPECT_EQ(e.segment(0).t1_ms, 100);
    EXPECT_EQ(e.segment(1).t0_ms, 100);
    EXPECT_EQ(e.segment(1).t1_ms, 200);
    EXPECT_STREQ(e.segment(1).text, "hello");
    EXPECT_STREQ(transcribe_raw_text(e.session), "<|0.00|> hello<|0.10|><|0.10|> world<|0.00|> hello<|0.10|><|0.10|> world");
}

TEST(WhisperRun, LongFormDecodesWindowAfterWindow) {
    Engine e("long.gguf", kHelloWorld);
    ASSERT_NE(e.session, nullptr);
    const auto p = params_with(TRANSCRIBE_TIMESTAMPS_NONE);
    // The third window is reported with its real length, 400 to 500 ms, and is not rounded up to
    // 200 ms. All windows start from the same prefix, so each one gives the same two words.
    ASSERT_EQ(e.run(8000, &p), TRANSCRIBE_STATUS_OK);  // 50 frames: windows of 20, 20 and 10
    EXPECT_STREQ(transcribe_full_text(e.session), "hello world hello world hello world");
    ASSERT_EQ(transcribe_get_whisper_chunk_count(e.session), 3);
    EXPECT_EQ(e.trace(1).t0_ms, 200);
    EXPECT_EQ(e.trace(2).t0_ms, 400);
    EXPECT_EQ(e.trace(2).t1_ms, 500);
}

TEST(WhisperRun, RepetitionFallsBackThroughEveryTemperature) {
    // With no positions listed, the default token answers everywhere and end-of-text is never
    // picked. The text is thus very likely but compresses too well, and the ratio above 2.4 is
    // what rejects each try.
    Engine e("repeat.gguf", Program{{}, kLa});
    ASSERT_NE(e.session, nullptr);
    transcribe_whisper_run_ext ext;
    transcribe_whisper_run_ext_init(&ext);
    ext.seed = 1234;
    auto p = params_with(TRANSCRIBE_TIMESTAMPS_NONE);
    p.ext = reinterpret_cast<transcribe_ext_header*>(&ext);
    ASSERT_EQ(e.run(2000, &p), TRANSCRIBE_STATUS_OK);
    const auto tr = e.trace(0);
    // Six tries are made in all, and the first does not count as a fallback.
    EXPECT_EQ(tr.n_fallbacks, 5);
    // Every try repeats itself as likely as the first: the first is kept, not the last.
    EXPECT_EQ(tr.temperature, 0.0f);
    EXPECT_GT(tr.compression_ratio, 2.4f);
    EXPECT_FALSE(tr.skipped);
    // The decoder ran to the end of its context.
    const std::string text = transcribe_full_text(e.session);
    // rfind with start 0 can match only at the beginning, so this asks whether the text starts
    // with the words.
    EXPECT_EQ(text.rfind("la la la", 0), 0u);
}

// Near-even logits: every try is unlikely, so all six are made, and the
// window keeps the one with the best mean log-probability, whichever came
// last; the trace says which (its temperature and figures) and how many were
// thrown away.
TEST(WhisperRun, WhenEveryTryFailsTheLikeliestIsKept) {
    const std::string path = test::temp_path("unsure.gguf");
    ASSERT_TRUE(test::write_unsure_gguf(path));
    test::cpu_backend();
    transcribe_model* model = nullptr;
    ASSERT_EQ(transcribe_model_load_file(path.c_str(), nullptr, &model), TRANSCRIBE_STATUS_OK);
    transcribe_session* session = nullptr;
    ASSERT_EQ(transcribe_session_init(model, nullptr, &session), TRANSCRIBE_STATUS_OK);
    std::vector<float> pcm(3200);
    for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = 0.3f * std::sin(0.02f * static_cast<float>(i));
    for (uint32_t seed : {1u, 2u, 3u, 4u, 5u}) {
        SCOPED_TRACE(seed);
        transcribe_whisper_run_ext ext;
        transcribe_whisper_run_ext_init(&ext);
        ext.seed = seed;
        auto p = params_with(TRANSCRIBE_TIMESTAMPS_NONE);
        p.ext = reinterpret_cast<transcribe_ext_header*>(&ext);
        // Made afresh for each seed, so that the tries collected below belong to this run alone.
        test::LogCapture log;
        ASSERT_EQ(transcribe_run(session, pcm.data(), static_cast<int32_t>(pcm.size()), &p), TRANSCRIBE_STATUS_OK);
        // Each try's figures, as the run logs them.
        std::vector<std::pair<float, float>> tries;  // temperature, mean log-probability
        for (const auto& l : log.lines()) {
            float t = 0, cr = 0, lp = 0;
            // The starred conversions skip the window time and the try number without storing
            // them, so a matching line yields exactly 3 values; all other log lines yield fewer
            // and are passed over. A change to the wording of that log line leaves tries empty,
            // and the count of six below then fails.
            if (std::sscanf(l.text.c_str(), "whisper run: window at %*f s, try %*d at temperature %f: compression ratio %f, mean log-probability %f",
                            &t, &cr, &lp) == 3) {
                // No try may fail for repetition, or the test would no longer show that a low mean
                // log-probability alone brings on the fallbacks.
                ASSERT_LE(cr, 2.4f) << l.text;
                tries.emplace_back(t, lp);
            }
        }
        ASSERT_EQ(tries.size(), 6u);
        transcribe_whisper_chunk_trace tr;
        transcribe_whisper_chunk_trace_init(&tr);
        ASSERT_EQ(transcribe_get_whisper_chunk_trace(session, 0, &tr), TRANSCRIBE_STATUS_OK);
        EXPECT_EQ(tr.n_fallbacks, 5);
        EXPECT_LT(tr.avg_logprob, -1.0f);
        float best = -INFINITY;
        for (const auto& [t, lp] : tries) best = std::max(best, lp);
        EXPECT_NEAR(tr.avg_logprob, best, 0.005f);
        // The trace has no try number, so the kept try is found by its log-probability and its
        // temperature is then compared. The small tolerances allow for figures that went through
        // the log as text. A match always exists, since best was taken from this same list.
        const auto kept = std::find_if(tries.begin(), tries.end(), [&](const auto& t) { return std::fabs(t.second - best) < 0.005f; });
        EXPECT_NEAR(tr.temperature, kept->first, 1e-3f);
    }
    transcribe_session_free(session);
    transcribe_model_free(model);
    std::filesystem::remove(path);
}

TEST(WhisperRun, SilentWindowIsSkipped) {
    // Position 0, the start-of-transcript token, answers with no-speech, and position 1 gives the
    // first text token. A negative entry is written as -(token + 1), which lets token 0 be named
    // as -1. The outcome is a high no-speech probability together with a mean log-probability
    // below -1.
    Engine e("silent.gguf", Program{{{0, kNoSpeech}, {1, -(kNoTs + 1)}}, -(0 + 1)});
    ASSERT_NE(e.session, nullptr);
    const auto p = params_with(TRANSCRIBE_TIMESTAMPS_NONE);
    ASSERT_EQ(e.run(2000, &p), TRANSCRIBE_STATUS_OK);
    const auto tr = e.trace(0);
    EXPECT_TRUE(tr.skipped);
    // The low log-probability would otherwise call for another try, but a window judged silent is
    // dropped after the first one.
    EXPECT_EQ(tr.n_fallbacks, 0);
    EXPECT_GT(tr.no_speech_prob, 0.6f);
    EXPECT_LT(tr.avg_logprob, -1.0f);
    EXPECT_STREQ(transcribe_full_text(e.session), "");
    ASSERT_EQ(transcribe_n_segments(e.session), 1);  // the empty whole-text segment
}

TEST(WhisperRun, RefusedRequests) {
    Engine e("refuse.gguf", kHelloWorld);
    ASSERT_NE(e.session, nullptr);
    const int32_t starts_with_prev[] = {kPrev, 5};
    const int32_t past_text[] = {5, 200};
    // One refused request: edit changes default parameters into the faulty ones, and log is the
    // message that must appear, or null where the status alone is checked. The prompt arrays live
    // outside the table because the edits only store pointers to them.
    struct Case {
        const char* name;
        std::function<void(transcribe_run_params&, transcribe_whisper_run_ext&)> edit;
        transcribe_status status;
        const char* log;
    };
    const Case cases[] = {
        {"word timestamps", [](auto& p, auto&) { p.timestamps = TRANSCRIBE_TIMESTAMPS_WORD; },
         TRANSCRIBE_STATUS_UNSUPPORTED_TIMESTAMP_GRANULARITY, nullptr},
        {"translate", [](auto& p, auto&) { p.task = TRANSCRIBE_TASK_TRANSLATE; }, TRANSCRIBE_STATUS_UNSUPPORTED_TASK,
         nullptr},
        {"other language", [](auto& p, auto&) { p.language = "de"; }, TRANSCRIBE_STATUS_INVALID_ARGUMENT,
         "whisper run: language 'de' is not supported by this non-multilingual model (only 'en')"},
        {"all segments without conditioning",
         [](auto&, auto& x) { x.prompt_condition = TRANSCRIBE_WHISPER_PROMPT_ALL_SEGMENTS; },
         TRANSCRIBE_STATUS_INVALID_ARGUMENT,
         "whisper run: prompt_condition=ALL_SEGMENTS requires condition_on_prev_tokens=true (HF parity)"},
        {"prompt starting with the previous-text token",
         [&](auto&, auto& x) {
             x.prompt_tokens = starts_with_prev;
             x.n_prompt_tokens = 2;
         },
         TRANSCRIBE_STATUS_INVALID_ARGUMENT,
         "whisper run: prompt_tokens must not include <|startofprev|> (id 96) at index 0; the library prepends it. "
         "See transcribe_whisper_run_ext docs."},
        {"prompt token past the text range",
         [&](auto&, auto& x) {
             // The 5 at index 0 is accepted, so the message must name index 1. The previous-text
             // token, id 96, also lies outside [0, 95), yet the case above expects its own
             // message, so that check has to come before the range check.
             x.prompt_tokens = past_text;
             x.n_prompt_tokens = 2;
         },
         TRANSCRIBE_STATUS_INVALID_ARGUMENT, "whisper run: prompt_tokens[1]=200 is outside [0, 95)"},
        {"special token in the text prompt", [](auto&, auto& x) { x.initial_prompt = "say <|endoftext|> now"; },
         TRANSCRIBE_STATUS_INVALID_ARGUMENT,
         "whisper run: initial_prompt contains disallowed special token \"<|endoftext|>\" (id 95)"},
        {"short extension", [](auto&, auto& x) { x.struct_size = 72; }, TRANSCRIBE_STATUS_BAD_STRUCT_SIZE, nullptr},
        // 1e-9 moves 0.0 but stops moving the sum near 0.016: the list would grow without end.
        {"increment that stops moving the temperature", [](auto&, auto& x) { x.temperature_increment = 1e-9f; },
         TRANSCRIBE_STATUS_INVALID_ARGUMENT,
         "whisper run: temperature_increment 1e-09 does not advance temperature 0 in single precision"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Parameters and extension are set up anew for each case, so that no edit carries over
        // into the next one. All cases share one session, which must stay usable after a refusal.
        transcribe_whisper_run_ext ext;
        transcribe_whisper_run_ext_init(&ext);
        auto p = params_with(TRANSCRIBE_TIMESTAMPS_NONE);
        p.ext = reinterpret_cast<transcribe_ext_header*>(&ext);
        c.edit(p, ext);
        test::LogCapture logs;
        EXPECT_EQ(e.run(2000, &p), c.status);
        if (c.log != nullptr) {
            EXPECT_TRUE(logs.contains(c.log)) << (logs.lines().empty() ? "" : logs.lines().back().text);
        }
    }
    // A prompt that fills the decoder context is refused, not written past it.
    std::vector<int32_t> long_prompt(70, kHello);
    transcribe_whisper_run_ext ext;
    transcribe_whisper_run_ext_init(&ext);
    ext.prompt_tokens = long_prompt.data();
    ext.n_prompt_tokens = long_prompt.size();
    // Lets all 70 tokens through, so that it is the decoder context that refuses them. The prefix
    // is the previous-text token, the 70, start-of-transcript and no-timestamps: 1 + 70 + 2 = 73,
    // against a context of 64.
    ext.max_prompt_tokens = 70;
    auto p = params_with(TRANSCRIBE_TIMESTAMPS_NONE);
    p.ext = reinterpret_cast<transcribe_ext_header*>(&ext);
    test::LogCapture logs;
    EXPECT_EQ(e.run(2000, &p), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
    EXPECT_TRUE(logs.contains("whisper run: prefix length 73 exceeds decoder context 64"));

    // The English-only model takes "en"; a prompt shifts the decoder by its
    // length plus the previous-text token, so position 3 (eot) answers first.
    const int32_t one[] = {kHello};
    transcribe_whisper_run_ext_init(&ext);
    ext.prompt_tokens = one;
    ext.n_prompt_tokens = 1;
    p.language = "en";
    // The prefix is now previous-text, one prompt token, start-of-transcript and no-timestamps, at
    // positions 0 to 3. An immediate end-of-text is a valid result: the status is OK and the text
    // empty.
    EXPECT_EQ(e.run(2000, &p), TRANSCRIBE_STATUS_OK);
    EXPECT_STREQ(transcribe_full_text(e.session), "");
    // Clears the prompt again, so position 1 answers first and both words return. The language
    // stays "en" for this run too.
    transcribe_whisper_run_ext_init(&ext);
    EXPECT_EQ(e.run(2000, &p), TRANSCRIBE_STATUS_OK);
    EXPECT_STREQ(transcribe_full_text(e.session), "hello world");
}

TEST(WhisperRun, PreviousTextPiecePastTheDecoderVocabularyIsNoToken) {
    // The tokenizer knows "<|startofprev|>" only at an id the decoder has no row for.
    const int32_t V = test::programmed_spec().V;
    // The id key is removed so that only the vocabulary can supply the token. The vocabulary gets
    // 10 entries more than the decoder's V rows and the piece sits at V + 5; using that id would
    // read past the token embeddings.
    Engine e("prev_past_vocab.gguf", kHelloWorld, [V](gguf_context* g) {
        gguf_remove_key(g, "stt.whisper.prev_sot_token_id");
        test::set_str_array(g, "tokenizer.ggml.tokens",
                            test::make_vocab(V + 10, {{kHello, "\xC4\xA0hello"},
                                                      {kWorld, "\xC4\xA0world"},
                                                      {kEot, "<|endoftext|>"},
                                                      {test::kSot, "<|startoftranscript|>"},
                                                      {kNoTs, "<|notimestamps|>"},
                                                      {V + 5, "<|startofprev|>"}}));
    });
    ASSERT_NE(e.session, nullptr);
    const int32_t one[] = {kHello};
    transcribe_whisper_run_ext ext;
    transcribe_whisper_run_ext_init(&ext);
    ext.prompt_tokens = one;
    ext.n_prompt_tokens = 1;
    auto p = params_with(TRANSCRIBE_TIMESTAMPS_NONE);
    p.ext = reinterpret_cast<transcribe_ext_header*>(&ext);
    test::LogCapture logs;
    EXPECT_EQ(e.run(2000, &p), TRANSCRIBE_STATUS_GGUF_LOAD_ERROR);
    EXPECT_TRUE(logs.contains(
        "whisper run: model has no <|startofprev|> token; initial_prompt / condition_on_prev_tokens unavailable"));
    // Without a prompt the previous-text token is not needed, so the same session transcribes as
    // usual.
    p.ext = nullptr;
    EXPECT_EQ(e.run(2000, &p), TRANSCRIBE_STATUS_OK);
    EXPECT_STREQ(transcribe_full_text(e.session), "hello world");
}

TEST(WhisperRun, ConditioningCarriesEarlierWindowsIntoThePrompt) {
    // Window 1 says "hello world"; with its text in the prompt, window 2 starts
    // three positions later and says "la"; window 3 then starts at eot.
    Engine e("history.gguf", Program{{{1, kHello}, {2, kWorld}, {3, kEot}, {4, kLa}, {5, kEot}}, 0});
    // Window 1 answers from positions 1 to 3. For window 2 the prefix is previous-text, two words,
    // start-of-transcript and no-timestamps, so its last position is 4, which says "la". Window 3
    // carries three words, ends its prefix at position 5 and gets end-of-text at once.
    ASSERT_NE(e.session, nullptr);
    transcribe_whisper_run_ext ext;
    transcribe_whisper_run_ext_init(&ext);
    ext.condition_on_prev_tokens = true;
    auto p = params_with(TRANSCRIBE_TIMESTAMPS_NONE);
    p.ext = reinterpret_cast<transcribe_ext_header*>(&ext);
    ASSERT_EQ(e.run(8000, &p), TRANSCRIBE_STATUS_OK);
    EXPECT_STREQ(transcribe_full_text(e.session), "hello world la");
    EXPECT_EQ(transcribe_get_whisper_chunk_count(e.session), 3);
    // p.ext still points to ext, so the change takes effect in the next run. That run must also
    // start without the text of the run before, or its first window would not say "hello world".
    ext.condition_on_prev_tokens = false;
    ASSERT_EQ(e.run(8000, &p), TRANSCRIBE_STATUS_OK);
    EXPECT_STREQ(transcribe_full_text(e.session), "hello world hello world hello world");
}

// Languages "en" and "de" with their tokens, and the two task tokens.
constexpr int32_t kLangEn = 20, kLangDe = 21, kTaskTranscribe = 22, kTaskTranslate = 23;

// Turns the English-only test file into one with two languages. It has to run after the base
// vocabulary is in g, because it reads that array, swaps four entries in place and writes it back;
// the ids and the length of the vocabulary stay as they were.
void multilingual(gguf_context* g) {
    gguf_set_val_bool(g, "stt.capability.lang_detect", true);
    gguf_set_val_u32(g, "stt.whisper.transcribe_token_id", kTaskTranscribe);
    gguf_set_val_u32(g, "stt.whisper.translate_token_id", kTaskTranslate);
    const char* langs[] = {"en", "de"};
    gguf_set_arr_str(g, "general.languages", langs, 2);
    const int64_t key = gguf_find_key(g, "tokenizer.ggml.tokens");
    std::vector<std::string> vocab;
    // The pieces are copied first, since setting the key again replaces the array they are read
    // from. The pointers below are taken only after the last edit, because assigning to a string
    // may move its characters.
    for (size_t i = 0; i < gguf_get_arr_n(g, key); ++i) vocab.emplace_back(gguf_get_arr_str(g, key, i));
    vocab[kLangEn] = "<|en|>";
    vocab[kLangDe] = "<|de|>";
    vocab[kTaskTranscribe] = "<|transcribe|>";
    vocab[kTaskTranslate] = "<|translate|>";
    std::vector<const char*> ptrs;
    for (const auto& t : vocab) ptrs.push_back(t.c_str());
    gguf_set_arr_str(g, "tokenizer.ggml.tokens", ptrs.data(), ptrs.size());
}

TEST(WhisperRun, DetectsTheLanguageOnTheFirstWindow) {
    // Position 0 favours <|de|>; the prompt then holds sot, language, task and
    // no-timestamps, so the first token comes from position 3.
    Engine e("multi.gguf", Program{{{0, kLangDe}, {3, kHello}, {4, kEot}}, 0}, multilingual);
    ASSERT_NE(e.session, nullptr);
    const auto p = params_with(TRANSCRIBE_TIMESTAMPS_NONE);
    ASSERT_EQ(e.run(2000, &p), TRANSCRIBE_STATUS_OK);
    EXPECT_STREQ(transcribe_detected_language(e.session), "de");
    EXPECT_STREQ(transcribe_full_text(e.session), "hello");

    auto named = p;
    // A named language takes the same place in the prefix as a detected one, so position 3 still
    // answers first and the text does not change.
    named.language = "en";
    ASSERT_EQ(e.run(2000, &named), TRANSCRIBE_STATUS_OK);
    EXPECT_STREQ(transcribe_full_text(e.session), "hello");
    named.language = "fr";
    EXPECT_EQ(e.run(2000, &named), TRANSCRIBE_STATUS_UNSUPPORTED_LANGUAGE);  // refused before the family sees it
}

TEST(WhisperRun, AMultilingualModelWithoutItsTaskTokenSaysWhichIsMissing) {
    Engine e("no_task.gguf", Program{{{0, kLangDe}, {3, kHello}, {4, kEot}}, 0}, [](gguf_context* g) {
        // The key has to be set before it can be removed. The model still loads without it, and
        // the gap shows only when a run builds its prompt.
        multilingual(g);
        gguf_remove_key(g, "stt.whisper.transcribe_token_id");
    });
    ASSERT_NE(e.session, nullptr);
    const auto p = params_with(TRANSCRIBE_TIMESTAMPS_NONE);
    // A null params stands for the defaults and must end in the same error. The cast gives both
    // list entries one type, which the braced list needs.
    for (const transcribe_run_params* params : {static_cast<const transcribe_run_params*>(nullptr), &p}) {
        test::LogCapture logs;
        EXPECT_EQ(e.run(2000, params), TRANSCRIBE_STATUS_GGUF_LOAD_ERROR);
        EXPECT_TRUE(logs.contains("whisper run: the multilingual model has no transcribe token "
                                  "(stt.whisper.transcribe_token_id), so no prompt can be built"));
    }
}

bool abort_now(void*) { return true; }

TEST(WhisperRun, AbortBeforeTheFirstWindow) {
    Engine e("abort.gguf", kHelloWorld);
    ASSERT_NE(e.session, nullptr);
    // The callback asks for an abort whenever it is called, so the run stops at the first point
    // where it looks.
    transcribe_set_abort_callback(e.session, &abort_now, nullptr);
    EXPECT_EQ(e.run(2000, nullptr), TRANSCRIBE_STATUS_ABORTED);
    EXPECT_TRUE(transcribe_was_aborted(e.session));
}

}  // namespace
}  // namespace transcribe::whisper

namespace transcribe::whisper {
namespace {

// The status of the batch call itself, followed by one entry per utterance. The two levels are
// separate: the call can succeed while single utterances fail.
struct BatchOut {
    transcribe_status status;
    std::vector<transcribe_status> statuses;
    std::vector<std::string> texts;
    std::vector<std::string> raws;
};

// Builds one tone per length, with the same wave as Engine::run so that results can be compared,
// and copies every result out of the session.
BatchOut run_batch(Engine& e, const std::vector<size_t>& lengths, const transcribe_run_params* params) {
    std::vector<std::vector<float>> audio;
    std::vector<const float*> ptrs;
    std::vector<int32_t> counts;
    for (size_t n : lengths) {
        audio.emplace_back(n);
        for (size_t i = 0; i < n; ++i) audio.back()[i] = 0.3f * std::sin(0.05f * static_cast<float>(i));
        // The pointers stay valid while audio grows, since moving an inner vector keeps its
        // buffer. Length 0 is passed as a null pointer with count 0, which stands for a missing
        // utterance.
        ptrs.push_back(n == 0 ? nullptr : audio.back().data());
        counts.push_back(static_cast<int32_t>(n));
    }
    BatchOut out;
    out.status = transcribe_run_batch(e.session, ptrs.data(), counts.data(), static_cast<int32_t>(ptrs.size()), params);
    for (int32_t i = 0; i < transcribe_batch_n_results(e.session); ++i) {
        out.statuses.push_back(transcribe_batch_status(e.session, i));
        out.texts.push_back(transcribe_batch_full_text(e.session, i));
        out.raws.push_back(transcribe_batch_raw_text(e.session, i));
    }
    return out;
}

TEST(WhisperBatch, BatchedDecodingMatchesSingleRuns) {
    // Short, missing, long (two and a half windows) and one-window utterances.
    const std::vector<size_t> lengths{2000, 0, 8000, 3200};
    const std::vector<std::string> want{"hello world", "", "hello world hello world hello world", "hello world"};
    for (bool batched : {false, true}) {
        SCOPED_TRACE(batched ? "batched decoding" : "one by one");
        Engine e("batch.gguf", kHelloWorld);
        ASSERT_NE(e.session, nullptr);
        dynamic_cast<WhisperSession*>(e.session)->force_batched_decoding = batched;
        const auto p = params_with(TRANSCRIBE_TIMESTAMPS_NONE);
        const BatchOut out = run_batch(e, lengths, &p);
        ASSERT_EQ(out.status, TRANSCRIBE_STATUS_OK);
        ASSERT_EQ(out.texts.size(), 4u);
        EXPECT_EQ(out.texts, want);
        EXPECT_EQ(out.statuses, (std::vector<transcribe_status>{TRANSCRIBE_STATUS_OK, TRANSCRIBE_STATUS_INVALID_ARGUMENT,
                                                                TRANSCRIBE_STATUS_OK, TRANSCRIBE_STATUS_OK}));
    }
}

TEST(WhisperBatch, BatchedTimestampsAndSilence) {
    {
        Engine e("batch_stamps.gguf", Program{{{0, kTs}, {1, kHello}, {2, kTs + 5}, {3, kEot}}, 0});
        ASSERT_NE(e.session, nullptr);
        dynamic_cast<WhisperSession*>(e.session)->force_batched_decoding = true;
        const auto p = params_with(TRANSCRIBE_TIMESTAMPS_SEGMENT);
        // The second utterance is half a window, 100 ms, and must still get the same text and its
        // own timestamp kind.
        const BatchOut out = run_batch(e, {3200, 1600}, &p);
        ASSERT_EQ(out.status, TRANSCRIBE_STATUS_OK);
        EXPECT_EQ(out.texts, (std::vector<std::string>{"hello", "hello"}));
        EXPECT_EQ(out.raws[0], "<|0.00|> hello<|0.10|>");
        EXPECT_EQ(transcribe_batch_returned_timestamp_kind(e.session, 1),
                  static_cast<uint32_t>(TRANSCRIBE_TIMESTAMPS_SEGMENT));
        EXPECT_EQ(transcribe_batch_n_segments(e.session, 0), 1);
    }
    {
        // The same model as for the skipped window in a single run; in a batch, silence must
        // likewise give an empty text with status OK, not an error.
        Engine e("batch_silent.gguf", Program{{{0, kNoSpeech}, {1, -(kNoTs + 1)}}, -(0 + 1)});
        ASSERT_NE(e.session, nullptr);
        dynamic_cast<WhisperSession*>(e.session)->force_batched_decoding = true;
        const auto p = params_with(TRANSCRIBE_TIMESTAMPS_NONE);
        const BatchOut out = run_batch(e, {2000, 2000}, &p);
        ASSERT_EQ(out.status, TRANSCRIBE_STATUS_OK);
        EXPECT_EQ(out.texts, (std::vector<std::string>{"", ""}));
        EXPECT_EQ(out.statuses, (std::vector<transcribe_status>{TRANSCRIBE_STATUS_OK, TRANSCRIBE_STATUS_OK}));
    }
}

TEST(WhisperBatch, BadRequestsGoThroughTheSingleRun) {
    Engine e("batch_bad.gguf", kHelloWorld);
    ASSERT_NE(e.session, nullptr);
    dynamic_cast<WhisperSession*>(e.session)->force_batched_decoding = true;
    auto p = params_with(TRANSCRIBE_TIMESTAMPS_NONE);
    p.language = "de";
    const BatchOut out = run_batch(e, {2000, 2000}, &p);
    // The model is English-only and refuses "de". The refusal is reported per utterance, while the
    // batch call itself returns OK.
    ASSERT_EQ(out.status, TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(out.statuses, (std::vector<transcribe_status>{TRANSCRIBE_STATUS_INVALID_ARGUMENT,
                                                            TRANSCRIBE_STATUS_INVALID_ARGUMENT}));
}

}  // namespace
}  // namespace transcribe::whisper
