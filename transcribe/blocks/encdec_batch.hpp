// The two batch paths of both Moonshine families: one utterance after another
// on CPU-type backends, else every utterance encoded on its own and all of
// them decoded together.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "blocks/batch.hpp"
#include "blocks/decoder_kv_cache.hpp"
#include "blocks/dump.hpp"
#include "blocks/encdec_decoder_graphs.hpp"
#include "blocks/encdec_model.hpp"
#include "core/session.hpp"
#include "transcribe.h"

namespace transcribe::encdec {

// Sets was_aborted when the abort callback asks to stop.
bool abort_requested(transcribe_session& s);

// run(s, pcm[i], n_samples[i], params) for each utterance, one result each (a
// missing or empty input is INVALID_ARGUMENT; a cut transcript keeps its
// text); was_truncated tells whether any was cut. Only the abort callback stops it.
transcribe_status run_serial(transcribe_session& s, const float* const* pcm, const int32_t* n_samples, int32_t n,
                             const transcribe_run_params* params, SingleRun run);

// Whether run_batch takes run_serial: on CPU-type backends, for one
// utterance and while dumping, unless a test forces the batched path.
bool takes_serial_path(const EncDecSession& s, const EncDecModel& m, int32_t n);

// run_batch of both families; `batched` is the path that decodes all utterances together.
template <class Session, class Model>
transcribe_status run_batch_paths(transcribe_session* session, const float* const* pcm, const int32_t* n_samples,
                                  int32_t n, const transcribe_run_params* params, SingleRun run,
                                  transcribe_status (*batched)(Session&, const Model&, const float* const*,
                                                               const int32_t*, int32_t)) {
  if (n < 1 || pcm == nullptr || n_samples == nullptr || session == nullptr || session->model == nullptr)
    return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  auto& s = static_cast<Session&>(*session);
  const auto& m = static_cast<const Model&>(*session->model);
  if (m.selection.backends.empty()) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  if (takes_serial_path(s, m, n)) return run_serial(s, pcm, n_samples, n, params, run);
  debug::init_dump_dir();
  return batched(s, m, pcm, n_samples, n);
}

// Encoded utterances: frames[i] holds T[i] rows of the decoder's width;
// status[i] is 0 for one to decode, else the failure it reports.
struct EncodedBatch {
  explicit EncodedBatch(int32_t n);
  // Utterance i is encoded and is to be decoded.
  void take(size_t i, std::vector<float> rows, int32_t n_frames);

  std::vector<std::vector<float>> frames;
  std::vector<int32_t> T;
  std::vector<uint32_t> status;  // an utterance not taken is INVALID_ARGUMENT unless told otherwise
  std::vector<uint8_t> valid;
  int32_t T_max = 0;
  int64_t encode_us = 0;  // for the whole batch
};

// The batched decode's room: a cache of n_ctx rows a sequence, step graphs
// n_kv rows wide to begin with, at most max_new tokens and max_positions rows.
struct BatchedDecodeRoom {
  int32_t n_ctx = 0;
  int32_t n_kv = 0;
  int32_t max_new = 0;
  int32_t max_positions = 0;
};

// Writes the transcript of one utterance's tokens.
using TextWriter = std::function<void(UtteranceResult& r, const std::vector<int32_t>& tokens)>;

// Decodes the valid utterances of e together from the start token and adds
// one result an utterance to s.batch_results; decode_us gets the decode's time.
transcribe_status decode_batched(EncDecSession& s, const EncDecModel& m, DecoderKvCache& kv, const DecoderStack& d,
                                 const EncDecHParams& hp, const EncodedBatch& e, const BatchedDecodeRoom& room,
                                 const TextWriter& text, int64_t& decode_us);

// A transcript of one segment without timestamps: the full text drops the
// leading space the tokenizer puts before the first word.
template <class Result>
void set_text(Result& r, std::string raw) {
  r.raw_text = std::move(raw);
  r.full_text = !r.raw_text.empty() && r.raw_text[0] == ' ' ? r.raw_text.substr(1) : r.raw_text;
  SegmentRecord seg;
  seg.text = r.full_text;
  r.segments.push_back(std::move(seg));
  r.timestamp_kind = 0;
  r.has_result = true;
}

}  // namespace transcribe::encdec
