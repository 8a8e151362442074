// The sampler's seed: a run that names none repeats its words, and an
// explicit 0 draws a new seed each single run.
#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "model_files.hpp"
#include "support/model_engine.hpp"
#include "transcribe.h"
#include "whisper/session.hpp"

namespace transcribe::whisper {
namespace {

struct Sampling : transcribe::test::ModelEngine {
    std::vector<float> pcm = std::vector<float>(9600);  // three windows

    Sampling() : ModelEngine("seed.gguf", test::write_unsure_gguf) {
        for (size_t i = 0; i < pcm.size(); ++i)
            pcm[i] = 0.3f * std::sin(0.02f * static_cast<float>(i)) + 0.05f * std::cos(0.7f * static_cast<float>(i));
    }

    // The raw text (with its timestamps), or the status when the run failed.
    std::string run(const transcribe_run_params* p) {
        const transcribe_status st = transcribe_run(session, pcm.data(), static_cast<int32_t>(pcm.size()), p);
        return st == TRANSCRIBE_STATUS_OK ? transcribe_raw_text(session) : "status " + std::to_string(st);
    }
    std::vector<std::string> batch(const transcribe_run_params* p) {
        const float* ptrs[] = {pcm.data(), pcm.data() + 3200, pcm.data() + 1600};
        const int32_t counts[] = {3200, 3200, 3200};
        std::vector<std::string> texts;
        if (transcribe_run_batch(session, ptrs, counts, 3, p) != TRANSCRIBE_STATUS_OK) return texts;
        for (int32_t i = 0; i < transcribe_batch_n_results(session); ++i) texts.push_back(transcribe_batch_raw_text(session, i));
        return texts;
    }
    int32_t fallbacks() {
        int32_t n = 0;
        for (int32_t i = 0; i < transcribe_get_whisper_chunk_count(session); ++i) {
            transcribe_whisper_chunk_trace t;
            transcribe_whisper_chunk_trace_init(&t);
            EXPECT_EQ(transcribe_get_whisper_chunk_trace(session, i, &t), TRANSCRIBE_STATUS_OK);
            n += t.n_fallbacks;
        }
        return n;
    }
};

transcribe_run_params with_ext(transcribe_whisper_run_ext& ext) {
    transcribe_run_params p;
    transcribe_run_params_init(&p);
    p.ext = reinterpret_cast<transcribe_ext_header*>(&ext);
    return p;
}

TEST(WhisperSeed, RunsWithoutASeedRepeat) {
    Sampling s;
    ASSERT_NE(s.session, nullptr);
    const std::string none = s.run(nullptr);
    ASSERT_GT(s.fallbacks(), 0) << "the clip must reach the sampled temperatures";
    EXPECT_EQ(s.run(nullptr), none);
    EXPECT_EQ(s.run(nullptr), none);

    transcribe_run_params plain;
    transcribe_run_params_init(&plain);
    const std::string defaults = s.run(&plain);
    EXPECT_EQ(s.run(&plain), defaults);
    transcribe_whisper_run_ext ext;
    transcribe_whisper_run_ext_init(&ext);
    const auto p = with_ext(ext);
    EXPECT_EQ(s.run(&p), defaults);
    ext.seed = 1;
    EXPECT_EQ(s.run(&p), defaults);

    // Other seeds sample other words, so the checks above could fail.
    std::set<std::string> seen{defaults};
    for (uint32_t seed : {2u, 3u, 4u}) {
        ext.seed = seed;
        seen.insert(s.run(&p));
    }
    EXPECT_GT(seen.size(), 1u);
}

TEST(WhisperSeed, TwoThreadsWithoutASeedAgree) {
    Sampling s;
    ASSERT_NE(s.session, nullptr);
    transcribe_session_params sp;
    transcribe_session_params_init(&sp);
    sp.n_threads = 1;
    transcribe_session* other = nullptr;
    ASSERT_EQ(transcribe_session_init(s.model, &sp, &other), TRANSCRIBE_STATUS_OK);
    const std::string alone = s.run(nullptr);
    std::string theirs;
    std::thread t([&] {
        if (transcribe_run(other, s.pcm.data(), static_cast<int32_t>(s.pcm.size()), nullptr) == TRANSCRIBE_STATUS_OK)
            theirs = transcribe_raw_text(other);
    });
    const std::string ours = s.run(nullptr);
    t.join();
    EXPECT_EQ(ours, alone);
    EXPECT_EQ(theirs, alone);
    transcribe_session_free(other);
}

TEST(WhisperSeed, ExplicitZeroDrawsANewSeedEachRun) {
    Sampling s;
    ASSERT_NE(s.session, nullptr);
    transcribe_whisper_run_ext ext;
    transcribe_whisper_run_ext_init(&ext);
    ext.seed = 0;
    const auto p = with_ext(ext);
    std::set<std::string> seen;
    for (int i = 0; i < 4; ++i) seen.insert(s.run(&p));
    EXPECT_GT(seen.size(), 1u);
}

TEST(WhisperSeed, BatchedDecodingRepeatsWithAndWithoutASeed) {
    Sampling s;
    ASSERT_NE(s.session, nullptr);
    dynamic_cast<WhisperSession*>(s.session)->force_batched_decoding = true;
    const std::vector<std::string> none = s.batch(nullptr);
    ASSERT_EQ(none.size(), 3u);
    EXPECT_EQ(s.batch(nullptr), none);
    // Seed 0 is the batched decoder's own fixed seed, not the random device.
    transcribe_whisper_run_ext ext;
    transcribe_whisper_run_ext_init(&ext);
    ext.seed = 0;
    const auto p = with_ext(ext);
    const std::vector<std::string> zero = s.batch(&p);
    ASSERT_EQ(zero.size(), 3u);
    EXPECT_EQ(s.batch(&p), zero);
    EXPECT_NE(zero, none) << "the batched decoder must sample, or these checks prove nothing";
}

// Every try of these windows fails, and the batched decoder keeps the same
// one as the single run: the likeliest, with the same words, for one seed.
TEST(WhisperSeed, BatchedDecodingKeepsTheTryTheSingleRunKeeps) {
    Sampling s;
    ASSERT_NE(s.session, nullptr);
    transcribe_whisper_run_ext ext;
    transcribe_whisper_run_ext_init(&ext);
    ext.seed = 9;
    const auto p = with_ext(ext);
    std::vector<std::string> single;
    for (size_t at : {0u, 3200u}) {
        ASSERT_EQ(transcribe_run(s.session, s.pcm.data() + at, 3200, &p), TRANSCRIBE_STATUS_OK);
        ASSERT_EQ(s.fallbacks(), 5);
        single.push_back(transcribe_raw_text(s.session));
    }
    dynamic_cast<WhisperSession*>(s.session)->force_batched_decoding = true;
    // Utterance i samples with seed + i: the first as the single run with 9, the second with 10.
    const std::vector<std::string> batched = s.batch(&p);
    ASSERT_EQ(batched.size(), 3u);
    EXPECT_EQ(batched[0], single[0]);
    ext.seed = 8;  // the second utterance then samples with 9
    const std::vector<std::string> shifted = s.batch(&p);
    ASSERT_EQ(shifted.size(), 3u);
    EXPECT_EQ(shifted[1], single[1]);
}

}  // namespace
}  // namespace transcribe::whisper
