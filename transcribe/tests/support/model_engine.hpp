// A model file a test writes, loaded with one single-threaded session, and
// the single runs a batch of the same audio is held against.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/cpu_graphs.hpp"
#include "support/whisper_files.hpp"
#include "transcribe.h"

namespace transcribe::test {

struct ModelEngine {
  std::string path;
  transcribe_model* model = nullptr;
  transcribe_session* session = nullptr;
  // write(path) writes the file; a failed write or load fails the test and leaves model or session null.
  ModelEngine(const std::string& name, const std::function<bool(const std::string&)>& write) {
    path = whisper::test::temp_path(name);
    EXPECT_TRUE(write(path));
    cpu_backend();
    EXPECT_EQ(transcribe_model_load_file(path.c_str(), nullptr, &model), TRANSCRIBE_STATUS_OK);
    transcribe_session_params sp;
    transcribe_session_params_init(&sp);
    sp.n_threads = 1;
    if (model != nullptr) {
      EXPECT_EQ(transcribe_session_init(model, &sp, &session), TRANSCRIBE_STATUS_OK);
    }
  }
  ModelEngine(const ModelEngine&) = delete;
  ModelEngine& operator=(const ModelEngine&) = delete;
  ~ModelEngine() {
    transcribe_session_free(session);
    transcribe_model_free(model);
    std::filesystem::remove(path);
  }
  transcribe_status run(const std::vector<float>& pcm) {
    return transcribe_run(session, pcm.data(), static_cast<int32_t>(pcm.size()), nullptr);
  }
};

// Each utterance run on its own: what it returned and its raw text.
struct SingleRuns {
  std::vector<transcribe_status> status;
  std::vector<std::string> raw;
};

inline SingleRuns run_each(ModelEngine& e, const std::vector<std::vector<float>>& audio) {
  SingleRuns r;
  for (const auto& a : audio) {
    r.status.push_back(e.run(a));
    r.raw.push_back(transcribe_raw_text(e.session));
  }
  return r;
}

// The same audio as transcribe_run_batch takes it.
struct BatchInput {
  std::vector<const float*> pcm;
  std::vector<int32_t> n_samples;
  explicit BatchInput(const std::vector<std::vector<float>>& audio) {
    for (const auto& a : audio) {
      pcm.push_back(a.data());
      n_samples.push_back(static_cast<int32_t>(a.size()));
    }
  }
  transcribe_status run(transcribe_session* s) const {
    return transcribe_run_batch(s, pcm.data(), n_samples.data(), static_cast<int32_t>(pcm.size()), nullptr);
  }
};

// The batch on the serial path, then on the batched one that force_batched
// forces; check(batched) looks at the results after each.
inline void each_batch_path(transcribe_session* s, const BatchInput& batch, bool& force_batched,
                            const std::function<void(bool batched)>& check) {
  for (bool batched : {false, true}) {
    SCOPED_TRACE(batched ? "batched" : "serial");
    force_batched = batched;
    ASSERT_EQ(batch.run(s), TRANSCRIBE_STATUS_OK);
    check(batched);
  }
}

}  // namespace transcribe::test
