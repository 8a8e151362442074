// Batches and the abort callback through the shared library, on a tiny
// Whisper model programmed to say "hello world" in every window.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "library/engine.hpp"
#include "support/whisper_files.hpp"
#include "transcribe.h"

namespace {

namespace wt = transcribe::whisper::test;

using wt::kHelloWorld;

std::string hello_model(const std::string& name) {
    const std::string path = wt::temp_path(name);
    EXPECT_TRUE(wt::write_programmed_gguf(path, kHelloWorld));
    return path;
}

transcribe_run_params plain_text() {
    transcribe_run_params p;
    transcribe_run_params_init(&p);
    p.timestamps = TRANSCRIBE_TIMESTAMPS_NONE;
    return p;
}

// One utterance of a batch: `samples` of tone, or a NULL pointer; `count`
// overrides the sample count handed over (-1: the real one).
struct Utterance {
    size_t samples = 0;
    bool null = false;
    int32_t count = -1;
};

struct BatchOut {
    transcribe_status status = TRANSCRIBE_STATUS_OK;
    std::vector<transcribe_status> statuses;
    std::vector<std::string> texts;
    std::vector<int32_t> segments;
};

BatchOut run_batch(transcribe_session* s, const std::vector<Utterance>& utterances) {
    std::vector<std::vector<float>> audio;
    std::vector<const float*> ptrs;
    std::vector<int32_t> counts;
    audio.reserve(utterances.size());
    for (const Utterance& u : utterances) {
        audio.push_back(txlib::tone(u.samples));
        ptrs.push_back(u.null ? nullptr : audio.back().data());
        counts.push_back(u.count >= 0 ? u.count : static_cast<int32_t>(u.samples));
    }
    const transcribe_run_params p = plain_text();
    BatchOut out;
    out.status = transcribe_run_batch(s, ptrs.data(), counts.data(), static_cast<int32_t>(ptrs.size()), &p);
    for (int32_t i = 0; i < transcribe_batch_n_results(s); ++i) {
        out.statuses.push_back(transcribe_batch_status(s, i));
        out.texts.push_back(transcribe_batch_full_text(s, i));
        out.segments.push_back(transcribe_batch_n_segments(s, i));
    }
    return out;
}

transcribe_status run_once(transcribe_session* s, size_t samples) {
    const std::vector<float> pcm = txlib::tone(samples);
    const transcribe_run_params p = plain_text();
    return transcribe_run(s, pcm.data(), static_cast<int32_t>(pcm.size()), &p);
}

constexpr auto OK = TRANSCRIBE_STATUS_OK;
constexpr auto BAD = TRANSCRIBE_STATUS_INVALID_ARGUMENT;
constexpr auto ABORTED = TRANSCRIBE_STATUS_ABORTED;

TEST(LibraryBatch, FailedUtterancesAreReportedPerUtterance) {
    txlib::Engine e(hello_model("lib_batch.gguf"));
    ASSERT_NE(e.session(), nullptr);
    struct Case {
        const char* name;
        std::vector<Utterance> batch;
        std::vector<transcribe_status> statuses;
    };
    const Case cases[] = {
        {"second pointer NULL", {{2000}, {2000, true}, {2000}}, {OK, BAD, OK}},
        {"second count 0", {{2000}, {2000, false, 0}, {3200}}, {OK, BAD, OK}},
        {"first pointer NULL", {{2000, true}, {2000}}, {BAD, OK}},
        {"only utterance NULL", {{2000, true}}, {BAD}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const BatchOut out = run_batch(e.session(), c.batch);
        EXPECT_EQ(out.status, OK);
        ASSERT_EQ(out.statuses, c.statuses);
        for (size_t i = 0; i < c.statuses.size(); ++i) {
            const bool ok = c.statuses[i] == OK;
            // Each utterance has its own result: nothing carried over from the one before.
            EXPECT_EQ(out.texts[i], ok ? "hello world" : "") << i;
            EXPECT_EQ(out.segments[i], ok ? 1 : 0) << i;
        }
        // The single-run accessors show utterance 0.
        const bool first_ok = c.statuses[0] == OK;
        EXPECT_STREQ(transcribe_full_text(e.session()), first_ok ? "hello world" : "");
        EXPECT_EQ(transcribe_n_segments(e.session()), first_ok ? 1 : 0);
        // Past the end and negative indexes are refused.
        const auto n = static_cast<int32_t>(c.statuses.size());
        EXPECT_EQ(transcribe_batch_status(e.session(), n), BAD);
        EXPECT_EQ(transcribe_batch_status(e.session(), -1), BAD);
        EXPECT_STREQ(transcribe_batch_full_text(e.session(), n), "");
    }

    // A failed utterance's records read back cleared.
    ASSERT_EQ(run_batch(e.session(), {{2000}, {2000, true}, {2000}}).status, OK);
    transcribe_segment seg;
    std::memset(&seg, 0x5A, sizeof seg);
    seg.struct_size = sizeof seg;
    EXPECT_EQ(transcribe_batch_get_segment(e.session(), 1, 0, &seg), OK);
    EXPECT_EQ(seg.text, nullptr);
    EXPECT_EQ(seg.t1_ms, 0);
    ASSERT_EQ(transcribe_batch_get_segment(e.session(), 2, 0, &seg), OK);
    EXPECT_STREQ(seg.text, "hello world");

    // A single run afterwards drops the batch: its result stands alone at index 0.
    ASSERT_EQ(run_once(e.session(), 2000), OK);
    EXPECT_EQ(transcribe_batch_n_results(e.session()), 1);
    EXPECT_EQ(transcribe_batch_status(e.session(), 0), OK);
    EXPECT_EQ(transcribe_batch_status(e.session(), 1), BAD);
}

// Answers true from call number `from` on (0: never), counting every call.
struct AbortAfter {
    int from = 0;
    int calls = 0;
    static bool poll(void* self) {
        auto* a = static_cast<AbortAfter*>(self);
        ++a->calls;
        return a->from > 0 && a->calls >= a->from;
    }
};

TEST(LibraryAbort, CallbackStopsRunsAndBatches) {
    txlib::Engine e(hello_model("lib_abort.gguf"));
    ASSERT_NE(e.session(), nullptr);

    // How often one single-window run asks; the single run and the batch's
    // per-utterance runs ask the same way.
    AbortAfter counter;
    transcribe_set_abort_callback(e.session(), &AbortAfter::poll, &counter);
    ASSERT_EQ(run_once(e.session(), 2000), OK);
    const int per_run = counter.calls;
    ASSERT_GE(per_run, 1);

    struct Case {
        const char* name;
        int from;
        std::vector<size_t> batch;  // empty: a single run of `samples`
        size_t samples;
        transcribe_status status;
        std::vector<transcribe_status> statuses;
        const char* first_text;
    };
    const Case cases[] = {
        {"single run, at once", 1, {}, 2000, ABORTED, {}, ""},
        // 8000 samples are three windows; the first one is finished and kept.
        {"single run, before its second window", per_run + 1, {}, 8000, ABORTED, {OK}, "hello world"},
        {"batch, at once", 1, {2000, 2000, 2000}, 0, ABORTED, {ABORTED, ABORTED, ABORTED}, ""},
        {"batch, before the second utterance", per_run + 2, {2000, 2000, 2000}, 0, ABORTED, {OK, ABORTED, ABORTED},
         "hello world"},
        {"batch, never", 0, {2000, 2000, 2000}, 0, OK, {OK, OK, OK}, "hello world"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AbortAfter abort{c.from};
        transcribe_set_abort_callback(e.session(), &AbortAfter::poll, &abort);
        std::vector<transcribe_status> statuses;
        if (c.batch.empty()) {
            EXPECT_EQ(run_once(e.session(), c.samples), c.status);
            if (transcribe_batch_n_results(e.session()) == 1) statuses.push_back(transcribe_batch_status(e.session(), 0));
        } else {
            std::vector<Utterance> batch;
            for (size_t n : c.batch) batch.push_back({n});
            const BatchOut out = run_batch(e.session(), batch);
            EXPECT_EQ(out.status, c.status);
            statuses = out.statuses;
        }
        EXPECT_EQ(statuses, c.statuses);
        EXPECT_EQ(transcribe_was_aborted(e.session()), c.status == ABORTED);
        EXPECT_STREQ(transcribe_full_text(e.session()), c.first_text);
    }

    // Without the callback the next run is not aborted, and the flag is cleared.
    transcribe_set_abort_callback(e.session(), nullptr, nullptr);
    ASSERT_EQ(run_once(e.session(), 2000), OK);
    EXPECT_FALSE(transcribe_was_aborted(e.session()));
    EXPECT_STREQ(transcribe_full_text(e.session()), "hello world");
}

}  // namespace
