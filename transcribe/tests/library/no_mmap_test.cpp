// A model loaded with no_mmap holds its weights in memory of its own: its file
// truncated after the load changes nothing, where a model that uses the
// file's mapping (the default on the CPU) dies of SIGBUS at its next run.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "library/engine.hpp"
#include "support/whisper_files.hpp"
#include "transcribe.h"

namespace {

namespace wt = transcribe::whisper::test;

transcribe_session* open(const std::string& path, bool no_mmap) {
    EXPECT_EQ(transcribe_init_backends(YORL_BIN_DIR), TRANSCRIBE_STATUS_OK);
    EXPECT_TRUE(wt::write_programmed_gguf(path, wt::kHelloWorld));
    transcribe_model_load_params lp;
    transcribe_model_load_params_init(&lp);
    lp.no_mmap = no_mmap;
    transcribe_session* s = nullptr;
    EXPECT_EQ(transcribe_open(path.c_str(), &lp, nullptr, &s), TRANSCRIBE_STATUS_OK);
    return s;
}

std::string run(transcribe_session* s) {
    const auto pcm = txlib::tone(16000);
    EXPECT_EQ(transcribe_run(s, pcm.data(), static_cast<int32_t>(pcm.size()), nullptr), TRANSCRIBE_STATUS_OK);
    return transcribe_full_text(s);
}

TEST(NoMmap, AModelReadIntoMemorySurvivesItsFileTruncated) {
    const std::string path = wt::temp_path("no_mmap.gguf");
    transcribe_session* s = open(path, true);
    ASSERT_NE(s, nullptr);
    const std::string before = run(s);
    EXPECT_NE(before.find("hello world"), std::string::npos) << before;
    std::filesystem::resize_file(path, 0);
    EXPECT_EQ(run(s), before);
    transcribe_close(s);
    std::filesystem::remove(path);
}

// What the flag guards against, in a process of its own.
TEST(NoMmap, AMappedModelDiesWithItsFileTruncated) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string path = wt::temp_path("mapped.gguf");
    EXPECT_EXIT(
        {
            transcribe_session* s = open(path, false);
            std::filesystem::resize_file(path, 0);
            run(s);
            std::exit(0);
        },
        ::testing::KilledBySignal(SIGBUS), "");
    std::filesystem::remove(path);
}

}  // namespace
