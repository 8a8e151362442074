// A model file loaded once with sessions of given thread counts, and the
// audio the benchmarks feed them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/noise.hpp"
#include "support/whisper_files.hpp"
#include "transcribe.h"

namespace transcribe::bench {

// A loaded model; `model` stays NULL when the file does not load.
struct Model {
  transcribe_model* model = nullptr;
  explicit Model(const std::string& path) { transcribe_model_load_file(path.c_str(), nullptr, &model); }
  ~Model() { transcribe_model_free(model); }
  Model(const Model&) = delete;
  Model& operator=(const Model&) = delete;
};

// A session on `model` with `threads` threads; `s` stays NULL when it cannot be had.
struct Session {
  transcribe_session* s = nullptr;
  Session(transcribe_model* model, int32_t threads) {
    if (model == nullptr) return;
    transcribe_session_params sp;
    transcribe_session_params_init(&sp);
    sp.n_threads = threads;
    transcribe_session_init(model, &sp, &s);
  }
  ~Session() { transcribe_session_free(s); }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
};

}  // namespace transcribe::bench
