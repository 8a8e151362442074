// What every family's batch entry point shares: a short-lived worker pool,
// packing per-utterance features into one padded buffer, the padding masks,
// and the sequential loop that turns each utterance into one batch result.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <vector>

#include "blocks/dump.hpp"
#include "transcribe.h"

struct ggml_tensor;
struct transcribe_session;

namespace transcribe {

// Calls item(i) for i in [0, n) on up to k threads (k < 1: the hardware's
// concurrency), the caller's thread included. True when every call was.
// The item function writes only its own item's slots.
bool run_parallel(int32_t n, int32_t k, const std::function<bool(int32_t)>& item);

// Workers for a batch's host-side work: the session's thread count, or up to 8 when it names none.
int32_t batch_workers(int32_t n_threads);

// The session of a batch entry whose arguments hold a batch: one input or
// more, both arrays, and a session with its model. Null otherwise, which the
// entry answers with INVALID_ARGUMENT.
template <class Session>
Session* batch_session(transcribe_session* session, const float* const* pcm, const int32_t* n_samples, int32_t n);

// batched(session, model, pcm, n_samples, n, params) for a batch entry whose
// arguments hold a batch and whose model is ready(model) (its devices, its
// front end); INVALID_ARGUMENT otherwise.
template <class Session, class Model, class Ready, class Batched>
transcribe_status with_batch(transcribe_session* session, const float* const* pcm, const int32_t* n_samples, int32_t n,
                             const transcribe_run_params* params, Ready ready, Batched batched);

// Whether a batch entry runs its utterances one at a time: a single one, no
// flash attention for the batched graphs, or dumps on (only the single run
// dumps its stages).
bool batch_one_by_one(int32_t n, bool flash);

// One batch's per-utterance features, made on a worker pool.
struct BatchFeatures {
  std::vector<std::vector<float>> rows;  // one utterance's features each
  std::vector<int32_t> frames;
  int32_t T_max = 0;
  bool ragged = false;  // some utterance has fewer than T_max frames
  int64_t us = 0;       // wall time spent making them
};

// make(i, rows) fills utterance i's features and gives its frame count (< 1
// fails it); a missing or empty input fails without a call. Runs on `workers`
// threads; false when any utterance failed.
bool make_batch_features(const float* const* pcm, const int32_t* n_samples, int32_t n, int32_t workers,
                         const std::function<int32_t(int32_t, std::vector<float>&)>& make, BatchFeatures& out);

// Utterance b's frame-major rows of `row` floats at b * T_max * row, zero past its frames.
void pack_frame_major(std::vector<float>& out, const BatchFeatures& f, int32_t row);

// One pool thread: takes the next item index until none is left.
void worker_loop(std::atomic<int32_t>& next, int32_t n, const std::function<bool(int32_t)>& item,
                 std::atomic<bool>& ok);

// One utterance's features are C rows of T_b frames; the batch is
// [T_max, C, n], zero beyond each utterance's frames.
void pack_feature_batch(std::vector<float>& out, const std::vector<std::vector<float>>& features,
                        const std::vector<int32_t>& frames, int32_t C, int32_t T_max);

// Runs fn(i, data + i * stride) for each utterance on the calling thread and
// appends one result per utterance to the session's batch results, sharing
// the batch's encode and mel time evenly. Only the abort callback stops it (13).
transcribe_status run_batch_sequential(transcribe_session* s, int32_t n, const float* data, int64_t stride,
                                       int64_t encode_total_us, int64_t mel_total_us,
                                       const std::function<transcribe_status(int32_t, const float*)>& fn);

// The serial batch path over raw audio: run(s, pcm[i], n_samples[i], params) for each
// utterance, one result each (a missing or empty input is INVALID_ARGUMENT; a cut
// transcript keeps its text). Only the abort callback stops it (13).
using SingleRun = transcribe_status (*)(transcribe_session*, const float*, int32_t, const transcribe_run_params*);
transcribe_status run_utterances_one_by_one(transcribe_session& s, const float* const* pcm, const int32_t* n_samples,
                                            int32_t n, const transcribe_run_params* params, SingleRun run);

// What a batch's encoder pass leaves for its per-utterance decode: utterance
// b's `rows` rows of `width` floats at data + b * rows * width, of which the
// first valid[b] are its own.
struct EncodedBatch {
  const float* data = nullptr;
  int32_t rows = 0;
  int32_t width = 0;
  std::vector<int32_t> valid;
};

// Copies t, n utterances of `rows` rows of `width` floats, into `host` and
// points `out` at it.
void take_encoded(ggml_tensor* t, int32_t rows, int32_t width, int32_t n, std::vector<float>& host, EncodedBatch& out);

// The batch entry of a family that encodes the padded batch in one graph and
// decodes each utterance on its own: features(i, rows) on `workers` threads
// (any utterance without them sends the whole batch to `run` one by one), then
// encode once, then decode(b, rows, valid[b], width) per utterance through
// run_batch_sequential with the batch's feature and encode times.
using BatchEncode = std::function<transcribe_status(const BatchFeatures&, EncodedBatch&)>;
using BatchDecode = std::function<transcribe_status(int32_t, const float*, int32_t, int32_t)>;
transcribe_status run_encoded_batch(transcribe_session& s, const float* const* pcm, const int32_t* n_samples, int32_t n,
                                    const transcribe_run_params* params, SingleRun run, int32_t workers,
                                    const std::function<int32_t(int32_t, std::vector<float>&)>& features,
                                    const BatchEncode& encode, const BatchDecode& decode);

// Whether a session's decoder has flash attention: most families' batched graphs need just that.
template <class Session>
bool decoder_flash(const Session& s) {
  return s.flash_dec;
}

// The batch entry of a family with a batched path for the graphs that have
// flash attention, held as named steps.
template <class Session, class Model>
struct BatchEntry {
  bool (*ready)(const Model&);                              // the model can run: its devices and its front end
  bool (*flash)(const Session&) = &decoder_flash<Session>;  // the batched graphs have flash attention
  SingleRun run;                  // one utterance, for the one-by-one path
  transcribe_status (*batched)(Session&, const Model&, const float* const* pcm, const int32_t* n_samples, int32_t n,
                               const transcribe_run_params* params);
};
// with_batch's checks, then the utterances one by one through e.run when
// batch_one_by_one says so, else e.batched.
template <class Session, class Model>
transcribe_status run_batch_entry(transcribe_session* session, const float* const* pcm, const int32_t* n_samples,
                                  int32_t n, const transcribe_run_params* params, const BatchEntry<Session, Model>& e);

namespace graph {

// [T, n] additive mask: 0 for j < valid[b], -1e30 beyond. A null tensor is skipped.
void upload_padding_mask(ggml_tensor* t, const std::vector<int32_t>& valid, int32_t T, int32_t n);

// [T, n] multiplicative mask: 1 for j < valid[b], 0 beyond.
void upload_valid_mask(ggml_tensor* t, const std::vector<int32_t>& valid, int32_t T, int32_t n);

}  // namespace graph

template <class Session>
Session* batch_session(transcribe_session* session, const float* const* pcm, const int32_t* n_samples, int32_t n) {
  auto* s = static_cast<Session*>(session);
  if (n < 1 || pcm == nullptr || n_samples == nullptr || s == nullptr || s->model == nullptr) return nullptr;
  return s;
}

template <class Session, class Model, class Ready, class Batched>
transcribe_status with_batch(transcribe_session* session, const float* const* pcm, const int32_t* n_samples, int32_t n,
                             const transcribe_run_params* params, Ready ready, Batched batched) {
  auto* s = batch_session<Session>(session, pcm, n_samples, n);
  if (s == nullptr) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  const auto& m = *static_cast<const Model*>(s->model);
  if (!ready(m)) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  return batched(*s, m, pcm, n_samples, n, params);
}

template <class Session, class Model>
transcribe_status run_batch_entry(transcribe_session* session, const float* const* pcm, const int32_t* n_samples,
                                  int32_t n, const transcribe_run_params* params, const BatchEntry<Session, Model>& e) {
  const auto entry = [&e](Session& s, const Model& m, const float* const* pcm, const int32_t* n_samples, int32_t n,
                          const transcribe_run_params* params) {
    // Dumps are read first: only the single run dumps its stages.
    debug::init_dump_dir();
    if (batch_one_by_one(n, e.flash(s))) return run_utterances_one_by_one(s, pcm, n_samples, n, params, e.run);
    return e.batched(s, m, pcm, n_samples, n, params);
  };
  return with_batch<Session, Model>(session, pcm, n_samples, n, params, e.ready, entry);
}

}  // namespace transcribe
