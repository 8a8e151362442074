// An architecture that exists only in these tests: its operations are
// std::functions each test sets, so the engine's frame around them is what runs.
#pragma once

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "core/model.hpp"
#include "core/session.hpp"
#include "tokenizer/tokenizer.hpp"
#include "tokenizer/unicode.hpp"
#include "transcribe.h"

namespace fake {

// Gives the engine a model family whose behaviour a test scripts. install() fills ops with thin
// lambdas that forward to the hooks in behaviour, and new_model() returns a Model whose arch
// points at ops, which is how the engine reaches them. A test installs first, then sets hooks or
// clears operations; fill_result() writes a ready result into a session from within a hook or
// directly. Everything lives in inline globals shared across the program, so install() and
// capture_logs() start by resetting theirs, while the live counters carry on.
struct Model : transcribe_model {
  static inline int live = 0;
  Model() { ++live; }
  ~Model() override { --live; }
  const transcribe::Tokenizer* tokenizer() const override { return has_tokenizer ? &tok : nullptr; }
  transcribe::Tokenizer tok;
  bool has_tokenizer = true;
};

struct Session : transcribe_session {
  // Goes up on construction and down on destruction, so comparing it before and after shows
  // whether a session was freed.
  static inline int live = 0;
  Session() { ++live; }
  ~Session() override { --live; }
};

// An unset hook means success, or "no" for accepts_ext_kind. run_batch is the exception: it is
// called unchecked, and an empty std::function throws, so set it before a batch reaches it.
struct Behaviour {
  transcribe_status session_init_status = TRANSCRIBE_STATUS_OK;
  std::function<transcribe_status(transcribe_session*, const float*, int32_t, const transcribe_run_params*)> run;
  std::function<transcribe_status(transcribe_session*, const float* const*, const int32_t*, int32_t,
                                  const transcribe_run_params*)>
      run_batch;
  std::function<transcribe_status(transcribe_session*, const transcribe_run_params*)> validate_run_ext;
  std::function<bool(int32_t where, uint32_t kind)> accepts_ext_kind;
  std::function<transcribe_status(transcribe_session*, const transcribe_run_params*, const transcribe_stream_params*)>
      stream_prepare, stream_begin;
  std::function<transcribe_status(transcribe_session*, const float*, int32_t, transcribe_stream_update*)> stream_feed;
  std::function<transcribe_status(transcribe_session*, transcribe_stream_update*)> stream_finalize;
  std::function<void(transcribe_session*)> stream_reset;
  int run_calls = 0;
};

inline Behaviour behaviour;
inline transcribe::ArchOps ops;

// Every operation filled; tests clear the ones they want missing.
inline void install(const char* name = "fake") {
  // Both globals are replaced whole, so no hook or cleared operation survives from an earlier
  // test.
  behaviour = Behaviour{};
  ops = transcribe::ArchOps{};
  ops.name = name;
  ops.session_init = [](transcribe_model* m, const transcribe_session_params* p, transcribe_session** out) {
    // Identity is the address of ops, not its name.
    if (m->arch != &ops) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    auto* s = new Session;
    s->model = m;
    s->n_threads = p->n_threads;
    s->kv_type = p->kv_type;
    // n_ctx is read only if the caller's struct is long enough to contain it; a struct_size of 16
    // gives 0.
    s->n_ctx = p->struct_size >= 20 ? p->n_ctx : 0;
    *out = s;
    // The session is already in *out when a failing status is returned, so a failed init can still
    // leave an object to free.
    return behaviour.session_init_status;
  };
  ops.run = [](transcribe_session* s, const float* pcm, int32_t n, const transcribe_run_params* p) {
    // Counted before the hook runs, so failing runs count too.
    ++behaviour.run_calls;
    return behaviour.run ? behaviour.run(s, pcm, n, p) : TRANSCRIBE_STATUS_OK;
  };
  ops.run_batch = [](transcribe_session* s, const float* const* pcm, const int32_t* n, int32_t count,
                     const transcribe_run_params* p) { return behaviour.run_batch(s, pcm, n, count, p); };
  ops.validate_run_ext = [](transcribe_session* s, const transcribe_run_params* p) {
    return behaviour.validate_run_ext ? behaviour.validate_run_ext(s, p) : TRANSCRIBE_STATUS_OK;
  };
  ops.accepts_ext_kind = [](const transcribe_model*, int32_t where, uint32_t kind) {
    return behaviour.accepts_ext_kind && behaviour.accepts_ext_kind(where, kind);
  };
  ops.stream_prepare = [](transcribe_session* s, const transcribe_run_params* r, const transcribe_stream_params* p) {
    return behaviour.stream_prepare ? behaviour.stream_prepare(s, r, p) : TRANSCRIBE_STATUS_OK;
  };
  ops.stream_begin = [](transcribe_session* s, const transcribe_run_params* r, const transcribe_stream_params* p) {
    return behaviour.stream_begin ? behaviour.stream_begin(s, r, p) : TRANSCRIBE_STATUS_OK;
  };
  ops.stream_feed = [](transcribe_session* s, const float* pcm, int32_t n, transcribe_stream_update* u) {
    return behaviour.stream_feed ? behaviour.stream_feed(s, pcm, n, u) : TRANSCRIBE_STATUS_OK;
  };
  ops.stream_finalize = [](transcribe_session* s, transcribe_stream_update* u) {
    return behaviour.stream_finalize ? behaviour.stream_finalize(s, u) : TRANSCRIBE_STATUS_OK;
  };
  ops.stream_reset = [](transcribe_session* s) {
    if (behaviour.stream_reset) behaviour.stream_reset(s);
  };
}

inline Model* new_model() {
  auto* m = new Model;
  // The pointer is to the shared ops, so a later install() also changes models that already exist.
  m->arch = &ops;
  m->variant = "tiny";
  m->capabilities.sample_rate = 16000;
  m->capabilities.timestamps = TRANSCRIBE_TIMESTAMPS_WORD;
  m->capabilities.translate = true;
  m->capabilities.streaming = true;
  m->features = 1u << 3;
  m->load_time_us = 12500;
  m->set_languages({"en", "de", "fr"});
  return m;
}

// A result as a family leaves it: two segments, three words, four tokens, one speaker turn.
inline void fill_result(transcribe_session* s, const std::string& text) {
  s->full_text = text;
  s->raw_text = "<|0.00|>" + text;
  s->language = "en";
  s->timestamp_kind = TRANSCRIBE_TIMESTAMPS_WORD;
  // The three lists refer to each other by first index and count: seg0 has words 0–1 and tokens
  // 0–2, seg1 has word 2 and token 3. Changing one list means adjusting the others.
  s->segments = {{"seg0", 0, 500, 0, 2, 0, 3, 1}, {"seg1", 500, 900, 2, 1, 3, 1, 2}};
  s->words = {{"w0", 0, 200, 0, 0, 1}, {"w1", 200, 500, 0, 1, 2}, {"w2", 500, 900, 1, 3, 1}};
  s->tokens = {{11, "t0", 0.5f, 0, 200, 0, 0},
               {12, "t1", 0.25f, 200, 300, 0, 1},
               {13, "t2", 0.125f, 300, 500, 0, 1},
               {14, "t3", 1.0f, 500, 900, 1, -1}};
  // NaN is unequal even to itself, so check this value with isnan.
  s->speaker_segments = {{0, 900, 1, std::nanf("")}};
  s->mel_us = 1500;
  s->encode_us = 2500;
  s->decode_us = 3500;
  s->has_result = true;
}

struct LogLine {
  int32_t level;
  std::string text;
};
inline std::vector<LogLine> logs;

inline void capture_logs() {
  logs.clear();
  // The text is copied into a string, so a line stays readable after the callback returns. The
  // lambda captures nothing, as a plain function pointer requires, hence the global list.
  transcribe_log_set([](int32_t level, const char* text, void*) { logs.push_back({level, text}); }, nullptr);
}

}  // namespace fake
