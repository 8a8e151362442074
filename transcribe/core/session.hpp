// The session base class every family derives from, its result records and
// the run orchestration shared by single runs, batches and streams.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "core/thread_choice.hpp"
#include "transcribe.h"

struct transcribe_session;

namespace transcribe {

struct TokenRecord {
  int32_t id = 0;
  std::string text;  // the token's piece
  float p = 0.0f;
  int64_t t0_ms = 0;
  int64_t t1_ms = 0;
  int32_t segment = 0;
  int32_t word = -1;  // -1 for none
};

struct WordRecord {
  std::string text;
  int64_t t0_ms = 0;
  int64_t t1_ms = 0;
  int32_t segment = 0;
  int32_t token_begin = 0;
  int32_t n_tokens = 0;
};

struct SegmentRecord {
  std::string text;
  int64_t t0_ms = 0;
  int64_t t1_ms = 0;
  int32_t word_begin = 0;
  int32_t n_words = 0;
  int32_t token_begin = 0;
  int32_t n_tokens = 0;
  uint32_t speaker = 0;  // 0 none, else counted from 1
};

struct SpeakerSegmentRecord {
  int64_t t0_ms = 0;
  int64_t t1_ms = 0;
  int32_t speaker = 0;
  float confidence = 0.0f;  // quiet NaN when the family gives none
};

// One utterance of a batch.
struct UtteranceResult {
  std::vector<TokenRecord> tokens;
  std::vector<WordRecord> words;
  std::vector<SegmentRecord> segments;
  std::vector<SpeakerSegmentRecord> speaker_segments;
  std::string full_text;
  std::string raw_text;
  std::string language;
  uint32_t timestamp_kind = 0;
  bool has_result = false;
  uint32_t status = 0;
  int64_t mel_us = 0;
  int64_t encode_us = 0;
  int64_t decode_us = 0;

  static UtteranceResult from_session(const transcribe_session& s, uint32_t status);
};

// Validates and dispatches one run to the model's architecture (also the
// serial batch loop's per-utterance step).
transcribe_status run_single(transcribe_session* s, const float* pcm, int32_t n_samples,
                             const transcribe_run_params* params);

// Task, granularity, controls, languages and translation against the model.
transcribe_status validate_run_params(transcribe_session* s, const transcribe_run_params& params);

// Logs a warning for each control the model cannot honour; the run goes on.
void warn_unsupported_controls(const transcribe_model* model, const transcribe_run_params* params);

// A default run-parameter record overwritten by the caller's first
// min(struct_size, 72) bytes.
transcribe_run_params copy_run_params(const transcribe_run_params* params);

// Points a new session at its model and takes the caller's threads, cache
// type and, from records long enough to carry it, context size.
void take_session_params(transcribe_session& s, transcribe_model* model, const transcribe_session_params* params);

}  // namespace transcribe

// Base of every family session: the working state of one model for one caller.
struct transcribe_session {
  transcribe_session() = default;
  virtual ~transcribe_session();
  transcribe_session(const transcribe_session&) = delete;
  transcribe_session& operator=(const transcribe_session&) = delete;

  transcribe_model* model = nullptr;
  bool owns_model = false;  // set by transcribe_open
  int32_t n_threads = 0;
  // The count each repeated graph computes fastest at, learned as the session runs.
  transcribe::backend::ThreadChoice thread_choice;
  int32_t n_ctx = 0;
  int32_t kv_type = 0;
  int64_t mel_us = 0;
  int64_t encode_us = 0;
  int64_t decode_us = 0;

  std::vector<transcribe::TokenRecord> tokens;
  std::vector<transcribe::WordRecord> words;
  std::vector<transcribe::SegmentRecord> segments;
  std::vector<transcribe::SpeakerSegmentRecord> speaker_segments;
  std::string full_text;
  std::string raw_text;  // as decoded, before the family's clean-up
  std::vector<transcribe::UtteranceResult> batch_results;
  std::string language;
  uint32_t timestamp_kind = 0;
  bool has_result = false;

  transcribe_abort_callback abort_callback = nullptr;
  void* abort_user_data = nullptr;
  bool was_aborted = false;
  bool was_truncated = false;

  // Streams: 0 idle, 1 active, 2 finalized, 3 failed.
  uint32_t stream_state = 0;
  uint32_t revision = 0;
  int32_t n_committed_segments = 0;
  int32_t n_committed_words = 0;
  int32_t n_committed_tokens = 0;
  uint32_t last_status = 0;
  int64_t audio_us = 0;
  int64_t committed_audio_us = 0;
  uint32_t commit_mode = 0;
  uint32_t agreement_window = 0;
  std::string stream_language;
  std::string stream_target_language;
  std::string committed_text;
  std::string tentative_text;
  uint64_t committed_prefix_len = 0;
  std::deque<std::string> history;
  // A family that writes the update's `changed` itself sets this beside it, so
  // its "unchanged" holds even when the revision moved.
  bool update_changed_set = false;

  // Clears the last result and the stream's text state; keeps the flags,
  // the stream state, the timings and the abort callback.
  void reset_results();
  // One utterance's text, words, segments and language become the session's result.
  void take_result(transcribe::UtteranceResult&& r);
};
