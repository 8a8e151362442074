// One model shared by two sessions that transcribe at the same time on two
// threads: each must give what it gives alone.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "model_files.hpp"
#include "transcribe.h"

namespace transcribe::whisper {
namespace {

// Proves that sessions of one model do not disturb each other. Four inputs are first transcribed
// one after another on one session, and their results are kept as the reference; then, for eight
// rounds, two threads run two sessions at once on different inputs, and each result must equal its
// reference. The comparison covers the status and both texts, which are copied out of the session
// because the next run uses it again.
struct Output {
    transcribe_status status = TRANSCRIBE_STATUS_OK;
    std::string text, raw;
    bool operator==(const Output&) const = default;
};

void PrintTo(const Output& o, std::ostream* os) { *os << "status " << o.status << " raw \"" << o.raw << "\""; }

// The same seed goes into the lone and the parallel runs, so a difference can only come from the
// computation. ext is a local that p merely points to, so it has to stay in scope until
// transcribe_run returns.
Output transcribe_once(transcribe_session* s, const std::vector<float>& pcm) {
    // A fixed seed: the fallback temperatures sample, and must sample alike.
    transcribe_whisper_run_ext ext;
    transcribe_whisper_run_ext_init(&ext);
    ext.seed = 42;
    transcribe_run_params p;
    transcribe_run_params_init(&p);
    p.ext = reinterpret_cast<transcribe_ext_header*>(&ext);
    Output o;
    o.status = transcribe_run(s, pcm.data(), static_cast<int32_t>(pcm.size()), &p);
    o.text = transcribe_full_text(s);
    o.raw = transcribe_raw_text(s);
    return o;
}

TEST(WhisperParallel, TwoSessionsOnOneModelMatchTheirLoneRuns) {
    // Random weights: every logit depends on the whole computation, so any
    // state two sessions share while computing shows in the text.
    test::TinySpec spec = test::programmed_spec();
    spec.n_enc = 2;
    spec.n_dec = 2;
    const std::string path = test::temp_path("parallel.gguf");
    // 3200 samples over 20 frames make 160 samples a frame, so the 9600-sample inputs below fill
    // exactly three windows.
    ASSERT_TRUE(test::write_gguf(path, spec, test::make_weights(spec, 11), [](gguf_context* g) {
        gguf_set_val_u32(g, "stt.frontend.n_samples", 3200);
        gguf_set_val_u32(g, "stt.frontend.nb_max_frames", 20);
        gguf_set_val_u32(g, "tokenizer.ggml.eos_token_id", 95);
        gguf_set_val_bool(g, "stt.capability.lang_detect", false);
        gguf_set_val_bool(g, "stt.capability.translate", false);
    }));
    test::cpu_backend();
    transcribe_model* model = nullptr;
    ASSERT_EQ(transcribe_model_load_file(path.c_str(), nullptr, &model), TRANSCRIBE_STATUS_OK);
    transcribe_session_params sp;
    transcribe_session_params_init(&sp);
    sp.n_threads = 2;
    transcribe_session* sessions[2] = {nullptr, nullptr};
    for (auto*& s : sessions) ASSERT_EQ(transcribe_session_init(model, &sp, &s), TRANSCRIBE_STATUS_OK);

    std::vector<std::vector<float>> inputs;
    for (int k = 0; k < 4; ++k) {
        std::vector<float> pcm(9600);  // three windows
        for (size_t i = 0; i < pcm.size(); ++i)
            pcm[i] = 0.3f * std::sin((0.01f + 0.013f * k) * static_cast<float>(i)) + 0.05f * std::cos(0.7f * i);
        inputs.push_back(std::move(pcm));
    }
    std::vector<Output> alone;
    std::set<std::string> distinct;
    for (const auto& pcm : inputs) {
        alone.push_back(transcribe_once(sessions[0], pcm));
        // Without this check two equal failures would compare as equal later on.
        ASSERT_EQ(alone.back().status, TRANSCRIBE_STATUS_OK);
        distinct.insert(alone.back().raw);
    }
    // If all inputs gave one text, a session that picked up the other's data would go unnoticed.
    ASSERT_GT(distinct.size(), 1u) << "the inputs must lead to different texts";

    for (int round = 0; round < 8; ++round) {
        Output got[2];
        // In round 0 the sessions take inputs 0 and 1, in round 3 inputs 3 and 0, so they never
        // share an input. Each thread writes its own element of got, and both are read only after
        // the join.
        std::thread other([&] { got[1] = transcribe_once(sessions[1], inputs[(round + 1) % 4]); });
        got[0] = transcribe_once(sessions[0], inputs[round % 4]);
        other.join();
        EXPECT_EQ(got[0], alone[round % 4]) << "round " << round;
        EXPECT_EQ(got[1], alone[(round + 1) % 4]) << "round " << round;
    }
    // Both sessions were made from the model, so they are freed before it.
    for (auto* s : sessions) transcribe_session_free(s);
    transcribe_model_free(model);
    std::filesystem::remove(path);
}

}  // namespace
}  // namespace transcribe::whisper
