// Whisper sessions, the run extension and the chunk trace records.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>

#include "model_files.hpp"
#include "transcribe.h"
#include "whisper/arch.hpp"
#include "whisper/model.hpp"
#include "whisper/session.hpp"

namespace transcribe::whisper {
namespace {

// Writes a tiny model to a temporary file and loads it. A constructor cannot use ASSERT, so a
// failure here only records itself and may leave model null; each test therefore checks model
// before going on. The destructor frees the model first and then removes the file, and a test must
// free its sessions before this object goes out of scope.
struct Loaded {
    std::string path = test::temp_path("session.gguf");
    transcribe_model* model = nullptr;
    Loaded() {
        test::TinySpec spec;
        test::cpu_backend();
        EXPECT_TRUE(test::write_gguf(path, spec, test::make_weights(spec)));
        EXPECT_EQ(transcribe_model_load_file(path.c_str(), nullptr, &model), TRANSCRIBE_STATUS_OK);
    }
    ~Loaded() {
        transcribe_model_free(model);
        std::filesystem::remove(path);
    }
};

TEST(WhisperRunExt, InitWritesTheDefaults) {
    transcribe_whisper_run_ext ext;
    // The fill shows up any byte that init leaves alone. Since want is zeroed whole and compared
    // with memcmp, init has to clear padding and reserved bytes too, not just set the named
    // fields.
    std::memset(&ext, 0xAB, sizeof(ext));
    transcribe_whisper_run_ext_init(&ext);
    transcribe_whisper_run_ext want;
    std::memset(&want, 0, sizeof(want));
    want.struct_size = 80;
    // The kind is compared as four characters in memory order, so the check does not depend on how
    // they read as a number.
    std::memcpy(&want.kind, "WHRN", 4);
    want.max_prompt_tokens = 223;
    want.temperature_increment = 0.2f;
    want.compression_ratio_threshold = 2.4f;
    want.logprob_threshold = -1.0f;
    want.no_speech_threshold = 0.6f;
    want.seed = 1;  // transcribe-cli's --seed default: a run that names no seed repeats
    want.max_initial_timestamp = 1.0f;
    EXPECT_EQ(std::memcmp(&ext, &want, sizeof(ext)), 0);
    // A null pointer has to be accepted quietly; a crash here would end the test program.
    transcribe_whisper_run_ext_init(nullptr);

    transcribe_whisper_chunk_trace trace;
    std::memset(&trace, 0xCD, sizeof(trace));
    transcribe_whisper_chunk_trace_init(&trace);
    EXPECT_EQ(trace.struct_size, 48u);
    const auto* bytes = reinterpret_cast<const unsigned char*>(&trace);
    // Walks the bytes rather than the fields, so a field added later is covered too, and a failure
    // prints the offset of the byte that still holds 0xCD.
    for (size_t i = 8; i < sizeof(trace); ++i) EXPECT_EQ(bytes[i], 0) << i;
}

TEST(WhisperRunExt, ValidationBySizeAndKind) {
    // The 8 bytes of tail make the later struct_size of 88 true: 80 for the extension plus 8 that
    // really exist behind it.
    struct Big {
        transcribe_whisper_run_ext ext;
        char tail[8];
    } big{};
    transcribe_whisper_run_ext_init(&big.ext);
    transcribe_run_params params;
    transcribe_run_params_init(&params);
    EXPECT_EQ(validate_run_ext(nullptr, nullptr), TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(validate_run_ext(nullptr, &params), TRANSCRIBE_STATUS_OK);
    params.ext = reinterpret_cast<transcribe_ext_header*>(&big.ext);
    EXPECT_EQ(validate_run_ext(nullptr, &params), TRANSCRIBE_STATUS_OK);
    // A longer struct is accepted, as from a caller with more fields at the end, while 72 is short
    // of the 80 bytes and is refused.
    big.ext.struct_size = 88;
    EXPECT_EQ(validate_run_ext(nullptr, &params), TRANSCRIBE_STATUS_OK);
    big.ext.struct_size = 72;
    EXPECT_EQ(validate_run_ext(nullptr, &params), TRANSCRIBE_STATUS_BAD_STRUCT_SIZE);
    // The size goes back to 80 so that only the kind is wrong; the different status shows which of
    // the two checks refused it.
    big.ext.struct_size = 80;
    std::memcpy(&big.ext.kind, "MSST", 4);
    EXPECT_EQ(validate_run_ext(nullptr, &params), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
}

TEST(WhisperSession, InitAndFlashSwitches) {
    Loaded m;
    ASSERT_NE(m.model, nullptr);
    struct Case {
        const char* no_flash;
        const char* force_flash;
        bool want;
    };
    // Flash attention is on by default, "1" in the first variable turns it off, and the force
    // variable wins over that. The last case shows that the value counts, not mere presence: "0"
    // leaves it on.
    for (const Case& c : {Case{nullptr, nullptr, true}, Case{"1", nullptr, false}, Case{"1", "1", true},
                          Case{"0", nullptr, true}}) {
        // The environment outlives each round, so a variable the case does not name must be unset,
        // or the previous case's value would leak in. Both are settled before session_init, whose
        // result is what the flags are read from.
        if (c.no_flash) setenv("TRANSCRIBE_NO_FLASH", c.no_flash, 1); else unsetenv("TRANSCRIBE_NO_FLASH");
        if (c.force_flash) setenv("TRANSCRIBE_FORCE_FLASH", c.force_flash, 1); else unsetenv("TRANSCRIBE_FORCE_FLASH");
        transcribe_session_params sp;
        transcribe_session_params_init(&sp);
        sp.n_threads = 3;
        sp.kv_type = 1;
        transcribe_session* s = nullptr;
        ASSERT_EQ(session_init(m.model, &sp, &s), TRANSCRIBE_STATUS_OK);
        auto* ws = dynamic_cast<WhisperSession*>(s);
        ASSERT_NE(ws, nullptr);
        EXPECT_EQ(ws->flash_encoder, c.want);
        EXPECT_EQ(ws->flash_decoder, c.want);
        EXPECT_EQ(ws->n_threads, 3);
        EXPECT_EQ(ws->kv_type, 1);
        EXPECT_EQ(ws->kv_cache.n_seq, 1);
        EXPECT_EQ(ws->compute_ctx, nullptr);
        delete s;
    }
    // Later tests in the same process must not inherit the last case's switches.
    unsetenv("TRANSCRIBE_NO_FLASH");
    unsetenv("TRANSCRIBE_FORCE_FLASH");

    transcribe_model other;  // no architecture record
    transcribe_session_params sp;
    transcribe_session_params_init(&sp);
    transcribe_session* s = nullptr;
    EXPECT_EQ(session_init(&other, &sp, &s), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(s, nullptr);
}

// The record is pushed straight into the session's chunk_traces, so the getters are tested without
// decoding any audio.
TEST(WhisperSession, ChunkTraceGetters) {
    Loaded m;
    ASSERT_NE(m.model, nullptr);
    transcribe_session* s = nullptr;
    ASSERT_EQ(transcribe_session_init(m.model, nullptr, &s), TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(transcribe_get_whisper_chunk_count(s), 0);
    EXPECT_EQ(transcribe_get_whisper_chunk_count(nullptr), 0);

    auto* ws = dynamic_cast<WhisperSession*>(s);
    ASSERT_NE(ws, nullptr);
    transcribe_whisper_chunk_trace rec;
    transcribe_whisper_chunk_trace_init(&rec);
    rec.t0_ms = 0;
    rec.t1_ms = 30000;
    rec.temperature = 0.2f;
    rec.n_fallbacks = 1;
    ws->chunk_traces.push_back(rec);
    EXPECT_EQ(transcribe_get_whisper_chunk_count(s), 1);

    transcribe_whisper_chunk_trace out;
    transcribe_whisper_chunk_trace_init(&out);
    ASSERT_EQ(transcribe_get_whisper_chunk_trace(s, 0, &out), TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(out.t1_ms, 30000);
    EXPECT_FLOAT_EQ(out.temperature, 0.2f);
    EXPECT_EQ(out.n_fallbacks, 1);

    // With one record stored, 1 is just past the end and -1 is below the start. Both count as
    // success and give an empty record, so a caller cannot tell a bad index by the status.
    for (int32_t index : {1, -1}) {
        std::memset(&out, 0x5A, sizeof(out));
        // The fill also overwrote struct_size, which the getter checks on entry, so it has to be
        // restored before the call.
        out.struct_size = 48;
        ASSERT_EQ(transcribe_get_whisper_chunk_trace(s, index, &out), TRANSCRIBE_STATUS_OK);
        EXPECT_EQ(out.struct_size, 48u);
        EXPECT_EQ(out.t1_ms, 0);
        EXPECT_EQ(out.n_fallbacks, 0);
    }
    std::memset(&out, 0x5A, sizeof(out));
    // A size below 48 must be refused before anything is written. The 0x5A fill proves it: four
    // untouched bytes read back as 0x5A5A5A5A.
    out.struct_size = 40;
    EXPECT_EQ(transcribe_get_whisper_chunk_trace(s, 0, &out), TRANSCRIBE_STATUS_BAD_STRUCT_SIZE);
    EXPECT_EQ(out.n_fallbacks, 0x5A5A5A5A);  // untouched
    EXPECT_EQ(transcribe_get_whisper_chunk_trace(s, 0, nullptr), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
    transcribe_session_free(s);
}

}  // namespace
}  // namespace transcribe::whisper
