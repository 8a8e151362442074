// A streaming Moonshine model written to a temporary file, loaded, with one session.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "moonshine_streaming/model.hpp"
#include "support/model_engine.hpp"
#include "support/moonshine_streaming_tiny.hpp"
#include "transcribe.h"

namespace transcribe::moonshine_streaming::test {

struct Engine : transcribe::test::ModelEngine {
  // The lambda holds s, w and edit by reference, which is enough because ModelEngine's constructor
  // calls it before returning and does not keep it.
  Engine(const std::string& name, const WeightMap& w, const Spec& s, const std::function<void(gguf_context*)>& edit = {})
      : ModelEngine(name, [&](const std::string& path) { return write_gguf(path, s, w, edit); }) {}
  MoonshineStreamingSession& ms() { return *static_cast<MoonshineStreamingSession*>(session); }
  // Copies committed_len characters, so the result stays valid whatever the session does to its
  // buffer later; a null pointer gives an empty string.
  std::string committed() {
    transcribe_stream_text t;
    transcribe_stream_text_init(&t);
    EXPECT_EQ(transcribe_stream_get_text(session, &t), TRANSCRIBE_STATUS_OK);
    return t.committed != nullptr ? std::string(t.committed, t.committed_len) : std::string();
  }
};

// The ids run 1, 3, 4, 2, from the decoder's start token to the end token.
inline WeightMap hello_world(const Spec& s) {
  return spelling_weights(s, {{kBos, kHello}, {kHello, kWorld}, {kWorld, kEos}});
}

}  // namespace transcribe::moonshine_streaming::test
