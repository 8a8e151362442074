// A streaming Moonshine model written to a temporary file, loaded, with one session.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "moonshine/cpu.hpp"
#include "moonshine_streaming/model.hpp"
#include "tiny.hpp"
#include "transcribe.h"

namespace transcribe::moonshine_streaming::test {

// Writes a tiny model to a temporary file, loads it and opens a session with one thread, so a test
// needs only a name, weights and a spec. The constructor sets up the CPU backend before loading,
// and the destructor frees the session before the model it was opened on, then deletes the file.
// Tests pass whole recordings to run, or drive the stream calls on session themselves and read the
// settled text with committed.
struct Engine {
  std::string path;
  transcribe_model* model = nullptr;
  transcribe_session* session = nullptr;
  Engine(const std::string& name, const WeightMap& w, const Spec& s, const std::function<void(gguf_context*)>& edit = {}) {
    path = whisper::test::temp_path(name);
    EXPECT_TRUE(write_gguf(path, s, w, edit));
    moonshine::test::cpu_backend();
    EXPECT_EQ(transcribe_model_load_file(path.c_str(), nullptr, &model), TRANSCRIBE_STATUS_OK);
    transcribe_session_params sp;
    transcribe_session_params_init(&sp);
    sp.n_threads = 1;
    // A failed load is recorded by the EXPECT above but cannot end a constructor, so session then
    // stays null and tests may check for that.
    if (model != nullptr) {
      EXPECT_EQ(transcribe_session_init(model, &sp, &session), TRANSCRIBE_STATUS_OK);
    }
  }
  ~Engine() {
    transcribe_session_free(session);
    transcribe_model_free(model);
    std::filesystem::remove(path);
  }
  MoonshineStreamingSession& ms() { return *static_cast<MoonshineStreamingSession*>(session); }
  transcribe_status run(const std::vector<float>& pcm) {
    return transcribe_run(session, pcm.data(), static_cast<int32_t>(pcm.size()), nullptr);
  }
  std::string committed() {
    transcribe_stream_text t;
    transcribe_stream_text_init(&t);
    EXPECT_EQ(transcribe_stream_get_text(session, &t), TRANSCRIBE_STATUS_OK);
    // The text is copied by its stated length; a null pointer gives an empty string.
    return t.committed != nullptr ? std::string(t.committed, t.committed_len) : std::string();
  }
};

// Two text tokens and then end-of-stream, whatever the audio holds.
inline WeightMap hello_world(const Spec& s) {
  return spelling_weights(s, {{kBos, kHello}, {kHello, kWorld}, {kWorld, kEos}});
}

}  // namespace transcribe::moonshine_streaming::test
