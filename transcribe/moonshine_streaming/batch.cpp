// A batch offline: utterance by utterance on CPU-type backends, else every
// utterance encoded and adapted on its own and all decoded together.
#include <algorithm>

#include "blocks/encdec_batch.hpp"
#include "core/backend.hpp"
#include "core/log.hpp"
#include "ggml-backend.h"
#include "moonshine_streaming/graphs.hpp"
#include "moonshine_streaming/model.hpp"

namespace transcribe::moonshine_streaming {
namespace {

using encdec::EncodedBatch;

// Fills one slot of the batch per utterance. A failed encode or adapter run leaves that slot
// untaken and the loop goes on, so one bad utterance doesn't cost the others their result; an
// abort seen here ends the whole batch.
transcribe_status adapt_all(MoonshineStreamingSession& s, const MoonshineStreamingModel& m, const float* const* pcm,
                            const int32_t* n_samples, EncodedBatch& a) {
  for (size_t i = 0; i < a.valid.size(); ++i) {
    if (abort_requested(s)) return TRANSCRIBE_STATUS_ABORTED;
    if (pcm[i] == nullptr || n_samples[i] < 1) continue;
    // build_encoder refuses a sample count that is not a whole multiple of frame_len, hence the
    // padded copy.
    const std::vector<float> padded = copy_padded(pcm[i], n_samples[i], m.hparams.frame_len);
    std::vector<float> enc;
    int32_t T = 0;
    if (encode_window(s, m, padded.data(), static_cast<int64_t>(padded.size()), false, enc, T) != TRANSCRIBE_STATUS_OK ||
        T < 1)
      continue;
    std::vector<float> adapted;
    // Offset 0: unlike a window of a stream, each utterance starts at the first adapter position.
    const transcribe_status st = run_adapter(s, m, enc.data(), T, 0, false, adapted);
    if (st == TRANSCRIBE_STATUS_ABORTED) return st;
    // More frames than adapter positions is the utterance's own fault, told apart from other failures.
    if (st == TRANSCRIBE_STATUS_AUDIO_TOO_LONG) a.status[i] = st;
    if (st == TRANSCRIBE_STATUS_OK) a.take(i, std::move(adapted), T);
  }
  return TRANSCRIBE_STATUS_OK;
}

// Encodes serially, then decodes everything in one call. The encode time must be stored in the
// batch before decoding, because the decoder receives the batch as a whole.
transcribe_status run_batched(MoonshineStreamingSession& s, const MoonshineStreamingModel& m, const float* const* pcm,
                              const int32_t* n_samples, int32_t n) {
  const HParams& hp = m.hparams;
  const int64_t t0 = ggml_time_us();
  EncodedBatch a(n);
  if (transcribe_status st = adapt_all(s, m, pcm, n_samples, a); st != TRANSCRIBE_STATUS_OK) return st;
  a.encode_us = ggml_time_us() - t0;
  const int32_t cap = std::min(hp.max_position_embeddings, 2048);
  // The window is 64, or for a smaller cap the largest power of two that fits. With cap = 50, W
  // doubles 1, 2, 4, 8, 16, 32 and stops because 64 > 50. Validation keeps max_position_embeddings
  // positive, so cap is at least 1 and W = 1 is a valid start.
  int32_t W = 64;
  if (cap < 64) {
    W = 1;
    while (W * 2 <= cap) W *= 2;
  }
  // Captures the model by reference, so the writer must not outlive this call.
  const encdec::TextWriter text = [&m](UtteranceResult& r, const std::vector<int32_t>& tokens) {
    encdec::set_text(r, m.tokenizer_.decode(tokens.data(), static_cast<int32_t>(tokens.size())));
  };
  int64_t decode_us = 0;
  if (transcribe_status st =
          encdec::decode_batched(s, m, s.kv_cache, decoder_stack(m.weights, hp), hp, a, {cap, W, cap, cap}, text,
                                    decode_us);
      st != TRANSCRIBE_STATUS_OK)
    return st;
  if (env::flag("TRANSCRIBE_PERF_DEBUG"))
    log_printf(TRANSCRIBE_LOG_LEVEL_DEBUG,
               "moonshine_streaming run_batch: n=%d T_enc_max=%d kv_window=%d (cap %d)\n  enc+adapter=%.1fms (serial "
               "x%d)  decode=%.1fms (batched)",
               n, a.T_max, W, cap, static_cast<double>(a.encode_us) / 1000.0, n, static_cast<double>(decode_us) / 1000.0);
  return TRANSCRIBE_STATUS_OK;
}

}  // namespace

transcribe_status run_batch(transcribe_session* session, const float* const* pcm, const int32_t* n_samples, int32_t n,
                            const transcribe_run_params* params) {
  return encdec::run_batch_paths(session, pcm, n_samples, n, params, run, run_batched);
}

}  // namespace transcribe::moonshine_streaming
