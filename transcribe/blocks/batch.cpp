/*
 * Carries a batch from raw audio to one result per utterance. Features are made in parallel into
 * per-utterance slots, packed with zero padding to the longest utterance, encoded once by the
 * caller's function, then decoded one after another on the calling thread. When features cannot be
 * made for the whole batch, each utterance goes through the single run instead. Both serial loops
 * append to the session's batch_results in input order and stop early only on the abort callback,
 * leaving the results gathered so far in place.
 */
#include "blocks/batch.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <system_error>
#include <thread>

#include "blocks/dump.hpp"
#include "core/backend.hpp"
#include "core/session.hpp"
#include "ggml-backend.h"
#include "ggml.h"

namespace transcribe {

// The shared counter gives each index to exactly one thread, so items need no lock as long as they
// write only their own slots. A failed item does not stop the others.
void worker_loop(std::atomic<int32_t>& next, int32_t n, const std::function<bool(int32_t)>& item,
                 std::atomic<bool>& ok) {
  for (int32_t i = next.fetch_add(1); i < n; i = next.fetch_add(1)) {
    // An exception leaving a worker thread would end the process: count it as a failed item.
    bool done = false;
    try {
      done = item(i);
    } catch (...) {
      done = false;
    }
    // The flag only ever goes from true to false, and run_parallel reads it after joining the
    // threads, so relaxed order is enough.
    if (!done) ok.store(false, std::memory_order_relaxed);
  }
}

// The caller works too, so only k - 1 threads are started: n = 3 with k = 8 gives k = 3, two new
// threads and the caller. An empty range counts as success.
bool run_parallel(int32_t n, int32_t k, const std::function<bool(int32_t)>& item) {
  if (n < 1) return true;
  if (k < 1) k = resolve_thread_count(0);
  k = std::min(k, n);

  std::atomic<int32_t> next{0};
  std::atomic<bool> ok{true};
  std::vector<std::thread> workers;
  workers.reserve(static_cast<size_t>(k - 1));
  bool started = true;
  try {
    for (int32_t t = 0; t + 1 < k; ++t) workers.emplace_back([&] { worker_loop(next, n, item, ok); });
  } catch (const std::system_error&) {
    // Hand out no more items; the started workers finish theirs and are joined below.
    next.store(n);
    // Items may have been skipped from here on, so the call reports failure even if those that ran
    // succeeded.
    started = false;
  }
  if (started) worker_loop(next, n, item, ok);
  // The workers hold references to this function's locals and to item, so all must be joined
  // before it returns.
  for (std::thread& w : workers) w.join();
  return started && ok.load();
}

int32_t batch_workers(int32_t n_threads) { return n_threads >= 1 ? n_threads : resolve_thread_count(8); }

bool batch_one_by_one(int32_t n, bool flash) { return !flash || debug::dump_enabled() || n == 1; }

// Rows and frames are sized up front so that threads never resize the outer vectors. After a
// failure T_max and ragged are not updated, so the caller must not pack the batch. Frame counts of
// 80 and 100 give T_max = 100 and ragged = true.
bool make_batch_features(const float* const* pcm, const int32_t* n_samples, int32_t n, int32_t workers,
                         const std::function<int32_t(int32_t, std::vector<float>&)>& make, BatchFeatures& out) {
  const auto N = static_cast<size_t>(std::max(n, 0));
  out.rows.assign(N, {});
  out.frames.assign(N, 0);
  const int64_t t0 = ggml_time_us();
  const bool all = run_parallel(n, workers, [&](int32_t i) {
    if (pcm[i] == nullptr || n_samples[i] < 1) return false;
    const auto b = static_cast<size_t>(i);
    out.frames[b] = make(i, out.rows[b]);
    return out.frames[b] > 0;
  });
  out.us = ggml_time_us() - t0;
  if (!all || N == 0) return false;
  out.T_max = *std::max_element(out.frames.begin(), out.frames.end());
  out.ragged = std::any_of(out.frames.begin(), out.frames.end(), [&](int32_t T) { return T != out.T_max; });
  return true;
}

// Each utterance starts at a fixed slot: with T_max = 100 and row = 80 a slot is 8000 floats, and
// utterance 2 begins at 16000. An utterance's rows must fit in its slot.
void pack_frame_major(std::vector<float>& out, const BatchFeatures& f, int32_t row) {
  const size_t slot = static_cast<size_t>(f.T_max) * static_cast<size_t>(std::max(row, 0));
  out.assign(slot * f.rows.size(), 0.0f);
  for (size_t b = 0; b < f.rows.size(); ++b)
    std::copy(f.rows[b].begin(), f.rows[b].end(), out.begin() + static_cast<std::ptrdiff_t>(b * slot));
}

void pack_feature_batch(std::vector<float>& out, const std::vector<std::vector<float>>& features,
                        const std::vector<int32_t>& frames, int32_t C, int32_t T_max) {
  const size_t n = features.size();
  out.assign(n * static_cast<size_t>(std::max(C, 0)) * static_cast<size_t>(std::max(T_max, 0)), 0.0f);
  if (C < 1 || n < 1) return;
  for (size_t b = 0; b < n; ++b) {
    const size_t tb = static_cast<size_t>(frames[b]);
    if (tb == 0) continue;
    for (size_t c = 0; c < static_cast<size_t>(C); ++c) {
      // The source rows lie tb apart but the packed ones T_max apart, so each row is copied
      // separately. With C = 2, T_max = 5 and 3 frames in utterance 1, its row 1 is read at 3 and
      // written at 15.
      const float* row = features[b].data() + c * tb;
      std::copy(row, row + tb, out.begin() + static_cast<std::ptrdiff_t>((b * C + c) * T_max));
    }
  }
}

// A failing utterance records its status in its own result and the loop goes on, so OK here means
// only that the batch was not aborted. The stride counts floats, not bytes.
transcribe_status run_batch_sequential(transcribe_session* s, int32_t n, const float* data, int64_t stride,
                                       int64_t encode_total_us, int64_t mel_total_us,
                                       const std::function<transcribe_status(int32_t, const float*)>& fn) {
  // Keeps the divisor at least 1. Division drops the remainder: 1000 us over 3 utterances gives
  // 333 each.
  const int64_t share = std::max<int64_t>(n, 1);
  for (int32_t i = 0; i < n; ++i) {
    if (s->abort_callback && s->abort_callback(s->abort_user_data)) {
      s->was_aborted = true;
      return TRANSCRIBE_STATUS_ABORTED;
    }
    // The result is read back from the session, so the previous utterance's output is cleared
    // first.
    s->reset_results();
    transcribe_status st = fn(i, data + static_cast<int64_t>(i) * stride);
    UtteranceResult r = UtteranceResult::from_session(*s, st);
    r.mel_us = mel_total_us / share;
    r.encode_us = encode_total_us / share;
    s->batch_results.push_back(std::move(r));
  }
  return TRANSCRIBE_STATUS_OK;
}

namespace graph {
namespace {

// Needs a valid count for each of the n rows. For T = 3 and valid = {2, 3} the padding mask is 0,
// 0, -1e30 and then 0, 0, 0.
void upload_mask(ggml_tensor* t, const std::vector<int32_t>& valid, int32_t T, int32_t n, float on, float off) {
  if (!t) return;
  const size_t rows = static_cast<size_t>(std::max(n, 0));
  const size_t cols = static_cast<size_t>(std::max(T, 0));
  std::vector<float> host(rows * cols);
  for (size_t b = 0; b < rows; ++b)
    for (size_t j = 0; j < cols; ++j) host[b * cols + j] = static_cast<int64_t>(j) < valid[b] ? on : off;
  if (!host.empty()) ggml_backend_tensor_set(t, host.data(), 0, host.size() * sizeof(float));
}

}  // namespace

void upload_padding_mask(ggml_tensor* t, const std::vector<int32_t>& valid, int32_t T, int32_t n) {
  upload_mask(t, valid, T, n, 0.0f, -1e30f);
}

void upload_valid_mask(ggml_tensor* t, const std::vector<int32_t>& valid, int32_t T, int32_t n) {
  upload_mask(t, valid, T, n, 1.0f, 0.0f);
}

}  // namespace graph
transcribe_status run_utterances_one_by_one(transcribe_session& s, const float* const* pcm, const int32_t* n_samples,
                                            int32_t n, const transcribe_run_params* params, SingleRun run) {
  for (int32_t i = 0; i < n; ++i) {
    if (s.abort_callback != nullptr && s.abort_callback(s.abort_user_data)) {
      s.was_aborted = true;
      return TRANSCRIBE_STATUS_ABORTED;
    }
    UtteranceResult entry;
    // A null or empty input keeps this status and is never run. Other failures replace it with
    // their own status and take nothing else from the session.
    entry.status = TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    if (pcm[i] != nullptr && n_samples[i] >= 1) {
      const transcribe_status st = run(&s, pcm[i], n_samples[i], params);
      if (st == TRANSCRIBE_STATUS_OK || st == TRANSCRIBE_STATUS_OUTPUT_TRUNCATED)
        entry = UtteranceResult::from_session(s, st);
      else
        entry.status = st;
    }
    s.batch_results.push_back(std::move(entry));
  }
  return TRANSCRIBE_STATUS_OK;
}

// The output points into host, which must outlive it and not be resized meanwhile. The valid
// counts are left for the caller to fill.
void take_encoded(ggml_tensor* t, int32_t rows, int32_t width, int32_t n, std::vector<float>& host, EncodedBatch& out) {
  host.resize(static_cast<size_t>(rows) * static_cast<size_t>(width) * static_cast<size_t>(n));
  ggml_backend_tensor_get(t, host.data(), 0, host.size() * sizeof(float));
  out.data = host.data();
  out.rows = rows;
  out.width = width;
}

transcribe_status run_encoded_batch(transcribe_session& s, const float* const* pcm, const int32_t* n_samples, int32_t n,
                                    const transcribe_run_params* params, SingleRun run, int32_t workers,
                                    const std::function<int32_t(int32_t, std::vector<float>&)>& features,
                                    const BatchEncode& encode, const BatchDecode& decode) {
  debug::init_dump_dir();
  BatchFeatures f;
  // One bad input fails the whole feature pass, and the serial path then confines the error to
  // that utterance's result.
  if (!make_batch_features(pcm, n_samples, n, workers, features, f))
    return run_utterances_one_by_one(s, pcm, n_samples, n, params, run);
  EncodedBatch out;
  if (transcribe_status st = encode(f, out); st != TRANSCRIBE_STATUS_OK) return st;
  const int64_t stride = static_cast<int64_t>(out.rows) * out.width;
  // The encode time is read only after encode has returned. By then encode must also have filled
  // valid with one count per utterance, since decode looks it up by index.
  return run_batch_sequential(&s, n, out.data, stride, s.encode_us, f.us, [&](int32_t b, const float* rows) {
    return decode(b, rows, out.valid[static_cast<size_t>(b)], out.width);
  });
}

}  // namespace transcribe
