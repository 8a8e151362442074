// A model file loaded through the shared library, with one session on it.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "transcribe.h"

namespace txlib {

class Engine {
public:
    // Takes over the file at `path` and removes it at the end.
    explicit Engine(std::string path) : path_(std::move(path)) {
        EXPECT_EQ(transcribe_init_backends(YORL_BIN_DIR), TRANSCRIBE_STATUS_OK);
        EXPECT_EQ(transcribe_model_load_file(path_.c_str(), nullptr, &model_), TRANSCRIBE_STATUS_OK) << path_;
        if (model_ == nullptr) return;
        // One compute thread: the graphs are tiny, and spinning threads only add contention.
        transcribe_session_params sp;
        transcribe_session_params_init(&sp);
        sp.n_threads = 1;
        EXPECT_EQ(transcribe_session_init(model_, &sp, &session_), TRANSCRIBE_STATUS_OK);
    }
    ~Engine() {
        transcribe_session_free(session_);
        transcribe_model_free(model_);
        std::remove(path_.c_str());
    }
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    transcribe_model* model() const { return model_; }
    transcribe_session* session() const { return session_; }

private:
    std::string path_;
    transcribe_model* model_ = nullptr;
    transcribe_session* session_ = nullptr;
};

// A quiet tone: the programmed models ignore what they hear.
inline std::vector<float> tone(size_t n) {
    std::vector<float> pcm(n);
    for (size_t i = 0; i < n; ++i) pcm[i] = 0.3f * std::sin(0.05f * static_cast<float>(i));
    return pcm;
}

}  // namespace txlib
