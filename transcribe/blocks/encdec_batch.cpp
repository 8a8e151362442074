/*
 * Runs a batch of utterances either one by one or as one joint greedy decode, and adds the results
 * to s.batch_results in input order. In the joint path the caller fills an EncodedBatch, and
 * decode_batched prepares the cache, computes the cross-attention entries, builds the mask and
 * hands a step-graph builder to the greedy loop. That order matters, because the steps read the
 * cross entries from the cache. s.graph and s.sched are shared by all of these graphs, so building
 * one invalidates the one before.
 */
#include "blocks/encdec_batch.hpp"

#include <algorithm>
#include <cstdio>
#include <limits>

#include "blocks/decode.hpp"
#include "core/log.hpp"
#include "ggml-backend.h"

namespace transcribe::encdec {
namespace {

UtteranceResult failed(uint32_t status) {
  UtteranceResult r;
  r.status = status;
  return r;
}

transcribe_status oom(const char* who, const char* what) {
  log_printf(TRANSCRIBE_LOG_LEVEL_ERROR, "%s run_batch: %s — out of memory.", who, what);
  return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
}

// A cache of the batch's shape, emptied; made anew when the shape changed.
transcribe_status prepare_cache(EncDecSession& s, const EncDecModel& m, DecoderKvCache& kv, const EncDecHParams& hp,
                                int32_t n_ctx, int32_t T_max, int32_t n, const char* who) {
  // All three sizes fix the cache's tensor shapes: going from T_max 120 to 150 with the same n
  // still needs a new buffer.
  if (kv.buffer != nullptr && (kv.n_seq != n || kv.n_cross != T_max || kv.n_ctx != n_ctx)) kv.reset();
  if (kv.buffer == nullptr) {
    if (!kv.init_batched(m.selection.primary, n_ctx, T_max, hp.dec_d_model, hp.dec_n_layers, n,
                         kv_element_type(s.kv_type)))
      return oom(who, "batched KV cache allocation failed");
    return TRANSCRIBE_STATUS_OK;
  }
  // The buffer is reused, so the last batch's keys and values are wiped and the position goes back
  // to 0. cross_ready stays false until fill_cross has succeeded.
  ggml_backend_buffer_clear(kv.buffer.get(), 0);
  kv.n_past = 0;
  kv.cross_ready = false;
  return TRANSCRIBE_STATUS_OK;
}

// Every utterance's frames in its slot of [D, T_max, n], zeros after its end.
transcribe_status fill_cross(EncDecSession& s, DecoderKvCache& kv, const DecoderStack& d, const EncodedBatch& e,
                             int32_t n) {
  if (!reset_graph_ctx(s.graph, 8u << 20)) return oom(d.who, "compute context allocation failed (cross_kv)");
  CrossKvGraph g = build_cross_kv_batched(s.graph, d, kv, e.T_max, n);
  if (g.graph == nullptr) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  // Makes the scheduler forget the previous graph, whose context has just been freed, before it
  // allocates this one.
  ggml_backend_sched_reset(s.sched);
  if (!ggml_backend_sched_alloc_graph(s.sched, g.graph)) return oom(d.who, "cross_kv graph allocation failed");
  const size_t slot = static_cast<size_t>(e.T_max) * d.shape.D;
  // With T_max 3 and D 2 a slot is 6 floats: utterance 1 with 2 frames fills 6 to 9, while 10 and
  // 11 stay zero. An utterance that was not taken has no frames and leaves its slot zero.
  // frames[i] must not exceed a slot, or it would run into the next one.
  std::vector<float> packed(slot * static_cast<size_t>(n), 0.0f);
  for (size_t i = 0; i < static_cast<size_t>(n); ++i)
    std::copy(e.frames[i].begin(), e.frames[i].end(), packed.begin() + static_cast<std::ptrdiff_t>(slot * i));
  // Only possible after the allocation above, which gives the input its memory.
  ggml_backend_tensor_set(g.encoder_out, packed.data(), 0, packed.size() * sizeof(float));
  if (backend::sched_compute(s.sched, g.graph, s.n_threads, s.thread_choice) != GGML_STATUS_SUCCESS)
    return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  kv.cross_ready = true;
  return TRANSCRIBE_STATUS_OK;
}

// Each sequence sees its own frames; one that is not decoded sees its first, so no row is all hidden.
std::vector<ggml_fp16_t> cross_mask(const EncodedBatch& e, int32_t n) {
  const ggml_fp16_t hidden = ggml_fp32_to_fp16(-std::numeric_limits<float>::infinity());
  const ggml_fp16_t visible = ggml_fp32_to_fp16(0.0f);
  // One row of T_max entries a sequence, added to the scores before the softmax: with T_max 4 and
  // T 2 it reads 0, 0, -inf, -inf. A row of nothing but -inf would make the softmax yield NaN.
  std::vector<ggml_fp16_t> mask(static_cast<size_t>(n) * e.T_max, hidden);
  for (size_t i = 0; i < static_cast<size_t>(n); ++i) {
    const int32_t open = e.valid[i] ? std::min(e.T[i], e.T_max) : 1;
    std::fill_n(mask.begin() + static_cast<std::ptrdiff_t>(i * e.T_max), open, visible);
  }
  return mask;
}

}  // namespace

bool abort_requested(transcribe_session& s) {
  // Without a callback nothing can ask to stop. was_aborted is only raised here, not cleared.
  if (s.abort_callback == nullptr || !s.abort_callback(s.abort_user_data)) return false;
  s.was_aborted = true;
  return true;
}

transcribe_status run_serial(transcribe_session& s, const float* const* pcm, const int32_t* n_samples, int32_t n,
                             const transcribe_run_params* params, SingleRun run) {
  bool any_truncated = false;
  for (int32_t i = 0; i < n; ++i) {
    // Asked before each utterance. On a stop the results so far stay in batch_results and the
    // remaining utterances get none.
    if (abort_requested(s)) return TRANSCRIBE_STATUS_ABORTED;
    if (pcm[i] == nullptr || n_samples[i] < 1) {
      s.batch_results.push_back(failed(TRANSCRIBE_STATUS_INVALID_ARGUMENT));
      continue;
    }
    // Cleared for each run so that one cut utterance does not mark the next; any_truncated
    // collects the flags and gives the session its value for the whole batch at the end.
    s.was_truncated = false;
    const transcribe_status st = run(&s, pcm[i], n_samples[i], params);
    any_truncated = any_truncated || s.was_truncated;
    // A truncated utterance keeps the text decoded up to the cap, as the engine's own loop does.
    if (st == TRANSCRIBE_STATUS_OK || st == TRANSCRIBE_STATUS_OUTPUT_TRUNCATED)
      s.batch_results.push_back(UtteranceResult::from_session(s, st));
    else
      s.batch_results.push_back(failed(st));
  }
  s.was_truncated = any_truncated;
  // A failed utterance does not fail the batch: its status is in its own result.
  return TRANSCRIBE_STATUS_OK;
}

bool takes_serial_path(const EncDecSession& s, const EncDecModel& m, int32_t n) {
  // force_batched overrides all three reasons, even for a single utterance.
  return (per_token_kind(m.selection.primary_kind) || n == 1 || debug::dump_enabled()) && !s.force_batched;
}

// Each utterance starts out as failed and not valid, so one that is never passed to take still
// reports an error.
EncodedBatch::EncodedBatch(int32_t n)
    : frames(static_cast<size_t>(n)),
      T(static_cast<size_t>(n), 0),
      status(static_cast<size_t>(n), TRANSCRIBE_STATUS_INVALID_ARGUMENT),
      valid(static_cast<size_t>(n), 0) {}

// Sets status and valid together, as decode_batched reads both. T_max grows only here, so it
// covers just the utterances that will be decoded.
void EncodedBatch::take(size_t i, std::vector<float> rows, int32_t n_frames) {
  frames[i] = std::move(rows);
  T[i] = n_frames;
  status[i] = 0;
  valid[i] = 1;
  T_max = std::max(T_max, n_frames);
}

transcribe_status decode_batched(EncDecSession& s, const EncDecModel& m, DecoderKvCache& kv, const DecoderStack& d,
                                 const EncDecHParams& hp, const EncodedBatch& e, const BatchedDecodeRoom& room,
                                 const TextWriter& text, int64_t& decode_us) {
  const auto n = static_cast<int32_t>(e.valid.size());
  decode_us = 0;
  // Nothing was encoded, so there is no graph to build; each utterance reports its own status and
  // the batch itself succeeds.
  if (e.T_max < 1) {
    for (int32_t i = 0; i < n; ++i) s.batch_results.push_back(failed(e.status[static_cast<size_t>(i)]));
    return TRANSCRIBE_STATUS_OK;
  }
  if (transcribe_status st = prepare_cache(s, m, kv, hp, room.n_ctx, e.T_max, n, d.who); st != TRANSCRIBE_STATUS_OK)
    return st;
  // Starts after the cache is prepared, so the reported decode time includes the cross-attention
  // pass but not the cache allocation.
  const int64_t start = ggml_time_us();
  if (transcribe_status st = fill_cross(s, kv, d, e, n); st != TRANSCRIBE_STATUS_OK) return st;
  const std::vector<ggml_fp16_t> mask = cross_mask(e, n);
  // Builds a step graph for a cache view of n_kv rows and passes its inputs and output back in io.
  // Each call frees the context of the graph before it, so tensors from an earlier io must not be
  // used again. It captures locals by reference and is valid only during this call.
  StepBuilder build = [&](int32_t n_kv, EncDecStepIO& io) {
    if (!reset_graph_ctx(s.graph, 16u << 20)) {
      oom(d.who, "compute context allocation failed (step)");
      return false;
    }
    BatchedStepGraph g = build_step_graph_batched(s.graph, d, kv, n_kv, e.T_max, n, true);
    if (g.graph == nullptr || g.argmax == nullptr) return false;
    ggml_backend_sched_reset(s.sched);
    if (!ggml_backend_sched_alloc_graph(s.sched, g.graph)) {
      oom(d.who, "step graph allocation failed");
      return false;
    }
    // Uploaded for every new graph: the mask's contents stay the same, but its tensor is new and
    // has no data yet.
    ggml_backend_tensor_set(g.cross_mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
    io = EncDecStepIO{g.token_ids, g.pos_ids, g.kv_idx, g.self_mask, g.argmax, g.graph};
    return true;
  };
  std::vector<std::vector<int32_t>> out(static_cast<size_t>(n));
  std::vector<uint8_t> truncated;
  // Every sequence starts from this single token.
  const std::vector<int32_t> prompt{hp.decoder_start_token_id};
  if (transcribe_status st = decode_batched_greedy(&s, s.sched, build, prompt, 1, room.n_kv, room.max_new,
                                                   room.max_positions, hp.eos_token_id, n, e.valid, out, nullptr,
                                                   &truncated);
      st != TRANSCRIBE_STATUS_OK)
    return st;
  decode_us = ggml_time_us() - start;

  const auto n_truncated = static_cast<int32_t>(std::count(truncated.begin(), truncated.end(), 1));
  if (n_truncated > 0) {
    s.was_truncated = true;
    log_printf(TRANSCRIBE_LOG_LEVEL_WARN,
               "moonshine run_batch: %d of %d utterances truncated — decode reached the position cap (%d) before "
               "end-of-stream; those transcripts may be incomplete. This model is intended for short utterances. See "
               "transcribe_capabilities.max_audio_ms.",
               n_truncated, n, room.max_new);
  }
  // Not zero here: T_max is at least 1, and take, which raises it, marks the utterance valid. The
  // shared times are split evenly over the decoded ones: 900 us for 3 valid of 4 gives 300 each,
  // and the failed one gets no share.
  const auto n_valid = static_cast<int64_t>(std::count(e.valid.begin(), e.valid.end(), 1));
  for (size_t i = 0; i < static_cast<size_t>(n); ++i) {
    if (!e.valid[i]) {
      s.batch_results.push_back(failed(e.status[i]));
      continue;
    }
    UtteranceResult r;
    // Called first, so the flags, status and times set below win over whatever the writer puts
    // there.
    text(r, out[i]);
    r.has_result = true;
    // A cut utterance keeps its text and carries the truncation in its own status, while the batch
    // still returns OK.
    r.status = truncated[i] ? TRANSCRIBE_STATUS_OUTPUT_TRUNCATED : 0;
    r.mel_us = 0;
    r.encode_us = e.encode_us / n_valid;
    r.decode_us = decode_us / n_valid;
    s.batch_results.push_back(std::move(r));
  }
  return TRANSCRIBE_STATUS_OK;
}

}  // namespace transcribe::encdec
