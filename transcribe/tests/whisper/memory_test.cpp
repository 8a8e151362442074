// A run whose memory runs out answers "out of memory" and leaves the process,
// the model and the session usable.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "model_files.hpp"
#include "support/log_capture.hpp"
#include "transcribe.h"

namespace transcribe::whisper {
namespace {

// Bytes of address space the process holds now.
size_t address_space() {
    std::FILE* f = std::fopen("/proc/self/statm", "r");
    unsigned long pages = 0;
    if (f != nullptr) {
        if (std::fscanf(f, "%lu", &pages) != 1) pages = 0;
        std::fclose(f);
    }
    return static_cast<size_t>(pages) * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

constexpr int kNoRoom = 77;

TEST(WhisperMemory, ComputeContextBeyondTheAddressSpaceLimitIsAnAnswer) {
#ifdef __SANITIZE_ADDRESS__
    GTEST_SKIP() << "the sanitizer's shadow memory needs address space beyond any tight limit";
#endif
    const std::string path = test::temp_path("memory.gguf");
    ASSERT_TRUE(test::write_programmed_gguf(path, test::Program{{{1, test::kHello}, {2, test::kEot}}, 0}));
    test::cpu_backend();
    transcribe_model* model = nullptr;
    ASSERT_EQ(transcribe_model_load_file(path.c_str(), nullptr, &model), TRANSCRIBE_STATUS_OK);
    transcribe_session_params sp;
    transcribe_session_params_init(&sp);
    sp.n_threads = 1;
    transcribe_session *warm = nullptr, *fresh = nullptr;
    ASSERT_EQ(transcribe_session_init(model, &sp, &warm), TRANSCRIBE_STATUS_OK);
    ASSERT_EQ(transcribe_session_init(model, &sp, &fresh), TRANSCRIBE_STATUS_OK);
    std::vector<float> pcm(2000);
    for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = 0.3f * std::sin(0.05f * static_cast<float>(i));
    transcribe_run_params rp;
    transcribe_run_params_init(&rp);
    rp.timestamps = TRANSCRIBE_TIMESTAMPS_NONE;
    // The front end's tables are made by a first run; the fresh session has no
    // compute context yet, and its first one (8 MiB) is what the limit refuses.
    ASSERT_EQ(transcribe_run(warm, pcm.data(), 2000, &rp), TRANSCRIBE_STATUS_OK);

    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // One core, so no worker thread needs a stack from the limited space.
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(sched_getcpu(), &one);
        sched_setaffinity(0, sizeof(one), &one);
        test::LogCapture logs;
        rlimit old{};
        getrlimit(RLIMIT_AS, &old);
        rlimit tight{address_space() + (4u << 20), old.rlim_max};
        if (old.rlim_max != RLIM_INFINITY && tight.rlim_cur > old.rlim_max) _exit(kNoRoom);
        if (setrlimit(RLIMIT_AS, &tight) != 0) _exit(20);
        const transcribe_status refused = transcribe_run(fresh, pcm.data(), 2000, &rp);
        setrlimit(RLIMIT_AS, &old);
        if (refused != TRANSCRIBE_STATUS_OUT_OF_MEMORY) _exit(30 + static_cast<int>(refused));
        // Whichever of the run's allocations met the limit first says so.
        const bool said = logs.contains("whisper run: ensure_compute_ctx (encoder) failed") ||
                          logs.contains("whisper run: ggml_backend_sched_new failed");
        if (!said) _exit(21);
        // With the limit lifted the same session runs.
        if (transcribe_run(fresh, pcm.data(), 2000, &rp) != TRANSCRIBE_STATUS_OK) _exit(22);
        if (std::string(transcribe_full_text(fresh)) != "hello") _exit(23);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "the run ended the process (signal " << WTERMSIG(status) << ")";
    if (WEXITSTATUS(status) == kNoRoom) GTEST_SKIP() << "the hard address-space limit is already below what the run needs";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "30 + status: the status the limited run gave";

    transcribe_session_free(fresh);
    transcribe_session_free(warm);
    transcribe_model_free(model);
    std::filesystem::remove(path);
}

}  // namespace
}  // namespace transcribe::whisper
