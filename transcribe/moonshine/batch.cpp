// A batch of utterances: one after another through run() on CPU-type
// backends, else encoded one by one and decoded together.
#include <algorithm>

#include "blocks/encdec_batch.hpp"
#include "core/backend.hpp"
#include "core/log.hpp"
#include "ggml-backend.h"
#include "moonshine/graphs.hpp"
#include "moonshine/model.hpp"

namespace transcribe::moonshine {
namespace {

// Encodes the utterances in turn and collects their frames in `e`. A null, empty or failing
// utterance is skipped so the others can go on, and only an abort request ends the whole batch.
transcribe_status encode_all(MoonshineSession& s, const MoonshineModel& m, const float* const* pcm,
                             const int32_t* n_samples, encdec::EncodedBatch& e) {
  for (size_t i = 0; i < e.valid.size(); ++i) {
    if (encdec::abort_requested(s)) return TRANSCRIBE_STATUS_ABORTED;
    if (pcm[i] == nullptr || n_samples[i] < 1) continue;
    const int64_t t0 = ggml_time_us();
    int32_t T = 0;
    if (encode(s, m, pcm[i], n_samples[i], true, "moonshine encode", T) != TRANSCRIBE_STATUS_OK) continue;
    e.encode_us += ggml_time_us() - t0;
    // This has to happen before the next pass, because encode() overwrites s.enc_out each time.
    e.take(i, s.enc_out, T);
  }
  return TRANSCRIBE_STATUS_OK;
}

transcribe_status run_batched(MoonshineSession& s, const MoonshineModel& m, const float* const* pcm,
                              const int32_t* n_samples, int32_t n) {
  const HParams& hp = m.hparams;
  encdec::EncodedBatch e(n);
  if (transcribe_status st = encode_all(s, m, pcm, n_samples, e); st != TRANSCRIBE_STATUS_OK) return st;
  const int32_t max_pos = hp.max_position_embeddings;
  // Rounds the cache length up to a power of two, starting at 64: a limit of 194 positions gives
  // 64, 128, then 256. The true limit is still passed on separately as max_pos.
  int32_t max_n_kv = 64;
  while (max_n_kv < max_pos) max_n_kv *= 2;
  // Holds the model by reference, which is enough because decoding finishes before this function
  // returns.
  const encdec::TextWriter text = [&m](UtteranceResult& r, const std::vector<int32_t>& tokens) {
    write_text_result(r, m.tokenizer_, tokens);
  };
  int64_t decode_us = 0;
  if (transcribe_status st = encdec::decode_batched(s, m, s.cache, decoder_stack(m.weights, hp), hp, e,
                                            {max_n_kv, max_n_kv, max_pos, max_n_kv}, text, decode_us);
      st != TRANSCRIBE_STATUS_OK)
    return st;
  if (env::flag("TRANSCRIBE_PERF_DEBUG"))
    log_printf(TRANSCRIBE_LOG_LEVEL_DEBUG,
               "moonshine run_batch: n=%d T_enc_max=%d max_n_kv=%d\n  enc=%.1fms (serial x%d)  decode=%.1fms (batched)",
               n, e.T_max, max_n_kv, static_cast<double>(e.encode_us) / 1000.0, n,
               static_cast<double>(decode_us) / 1000.0);
  return TRANSCRIBE_STATUS_OK;
}

}  // namespace

// Hands both paths to the shared chooser: run() for one utterance at a time, and run_batched() for
// decoding them together.
transcribe_status run_batch(transcribe_session* session, const float* const* pcm, const int32_t* n_samples, int32_t n,
                            const transcribe_run_params* params) {
  return encdec::run_batch_paths(session, pcm, n_samples, n, params, run, run_batched);
}

}  // namespace transcribe::moonshine
