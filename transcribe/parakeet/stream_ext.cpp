// Stream extensions, the model's menus, and stream begin and reset.
#include <algorithm>
#include <cstring>
#include <string>

#include "blocks/dump.hpp"
#include "core/log.hpp"
#include "parakeet/arch.hpp"
#include "parakeet/model.hpp"
#include "parakeet/run.hpp"
#include "parakeet/stream.hpp"

namespace transcribe::parakeet {

namespace {

constexpr auto kErr = TRANSCRIBE_LOG_LEVEL_ERROR;

const transcribe_ext_header* ext_of(const transcribe_stream_params* sp) { return sp != nullptr ? sp->ext : nullptr; }

// The search starts from 0, so an empty menu gives 0.
int32_t largest(const std::vector<int32_t>& menu) {
  int32_t best = 0;
  for (int32_t v : menu) best = std::max(best, v);
  return best;
}

bool contains(const std::vector<int32_t>& menu, int32_t v) { return std::find(menu.begin(), menu.end(), v) != menu.end(); }

std::string listed(const std::vector<int32_t>& menu) {
  std::string out;
  for (int32_t v : menu) out += std::to_string(v) + ",";
  return out;
}

}  // namespace

// Length of one encoder frame in whole milliseconds, rounded down: a factor of 8, a hop of 160 and
// a rate of 16000 give 80. A rate of zero or less counts as 1, which avoids a division by zero.
int32_t frame_ms(const ParakeetHParams& hp) {
  const int32_t rate = hp.sample_rate < 2 ? 1 : hp.sample_rate;
  return hp.subsampling_factor * hp.hop_length * 1000 / rate;
}

// Each of the two streaming styles takes only its own extension kind, and models of any other
// style take none. A model of another family fails the cast and is answered with false.
bool accepts_ext_kind(const transcribe_model* model, int32_t phase, uint32_t kind) {
  if (phase != 1 || model == nullptr) return false;
  const auto* m = dynamic_cast<const ParakeetModel*>(model);
  if (m == nullptr) return false;
  const fastconformer::AttContextStyle style = m->hparams.att_context_style;
  return (style == fastconformer::AttContextStyle::chunked_limited && kind == TRANSCRIBE_EXT_PKST) ||
         (style == fastconformer::AttContextStyle::chunked_limited_with_rc && kind == TRANSCRIBE_EXT_PKBS);
}

// Picks the left and right context in encoder frames. L and R hold the model's defaults from the
// start, also when an error is returned, so they mean something to the caller only with an OK
// status.
transcribe_status resolve_cache_aware_context(const ParakeetModel& m, const transcribe_stream_params* sp, int32_t& L,
                                              int32_t& R) {
  const ParakeetHParams& hp = m.hparams;
  L = hp.att_context_left;
  R = hp.att_context_right;
  const transcribe_ext_header* ext = ext_of(sp);
  if (transcribe_status st = transcribe_ext_check(ext, TRANSCRIBE_EXT_PKST, 24); st != TRANSCRIBE_STATUS_OK) return st;
  if (ext == nullptr) return TRANSCRIBE_STATUS_OK;
  const int32_t right = reinterpret_cast<const transcribe_parakeet_stream_ext*>(ext)->att_context_right;
  if (right < -1) {
    log_printf(kErr,
               "parakeet: att_context_right=%d is invalid; use -1 for the model default or >=0 to pick an entry from "
               "the model's training menu",
               right);
    return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  }
  if (right == -1) return TRANSCRIBE_STATUS_OK;
  // The caller names only the right context; the left one comes from the first menu pair with that
  // right value. With the pairs (70, 0) and (70, 6), asking for 6 gives L=70 and R=6.
  for (const auto& [l, r] : hp.att_context_size_choices) {
    if (r == right) {
      L = l;
      R = right;
      return TRANSCRIBE_STATUS_OK;
    }
  }
  std::string avail;
  for (const auto& entry : hp.att_context_size_choices) avail += std::to_string(entry.second) + " ";
  log_printf(kErr, "parakeet: requested att_context_right=%d not in model's training menu; available: %s", right,
             avail.c_str());
  return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
}

// Picks left, chunk and right in encoder frames, starting from the largest entry of each menu.
// Requests come in milliseconds and replace only the fields that are not -1.
transcribe_status resolve_buffered_context(const ParakeetModel& m, const transcribe_stream_params* sp, int32_t& L,
                                           int32_t& C, int32_t& R) {
  const ParakeetHParams& hp = m.hparams;
  // F is used as a divisor below, and frame_ms can round down to 0, so it is kept at 1 or more.
  const int32_t F = frame_ms(hp) < 2 ? 1 : frame_ms(hp);
  L = largest(hp.att_chunk_left_choices);
  C = largest(hp.att_chunk_chunk_choices);
  R = largest(hp.att_chunk_right_choices);
  const transcribe_ext_header* ext = ext_of(sp);
  if (transcribe_status st = transcribe_ext_check(ext, TRANSCRIBE_EXT_PKBS, 32); st != TRANSCRIBE_STATUS_OK) return st;
  if (ext != nullptr) {
    const auto* e = reinterpret_cast<const transcribe_parakeet_buffered_stream_ext*>(ext);
    const int32_t asked[3] = {e->left_ms, e->chunk_ms, e->right_ms};
    int32_t* out[3] = {&L, &C, &R};
    // asked and out share one order, so index i pairs a request with its result. With an 80 ms
    // frame, 5600 becomes 70 frames, while 100 is refused because it leaves a remainder of 20.
    // Zero is a real request for no context, unlike -1.
    for (int i = 0; i < 3; ++i) {
      if (asked[i] == -1) continue;
      if (asked[i] < -1 || asked[i] % F != 0) {
        log_printf(kErr,
                   "parakeet buffered: requested (L, C, R)_ms = (%d, %d, %d) is invalid. Use -1 on any field to "
                   "select the model default; otherwise the value must be 0 or a positive exact multiple of the %d "
                   "ms encoder frame.",
                   asked[0], asked[1], asked[2], F);
        return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
      }
      *out[i] = asked[i] / F;
    }
  }
  // The defaults go through this test too: an empty menu yields 0, which it does not contain, so
  // the call fails even without an extension. Each value is looked up in its own menu; the
  // combination is not checked.
  if (!contains(hp.att_chunk_left_choices, L) || !contains(hp.att_chunk_chunk_choices, C) ||
      !contains(hp.att_chunk_right_choices, R)) {
    const std::string allowed = "L=" + listed(hp.att_chunk_left_choices) + " C=" + listed(hp.att_chunk_chunk_choices) +
                                " R=" + listed(hp.att_chunk_right_choices);
    log_printf(kErr, "parakeet buffered: requested (L, C, R) = (%d, %d, %d) encoder frames not in model menu. Allowed %s",
               L, C, R, allowed.c_str());
    return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  }
  // A menu may list 0, but a chunk needs at least one frame.
  if (C < 1) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  return TRANSCRIBE_STATUS_OK;
}

// Runs the same resolvers as stream_begin and discards L, C and R, so a bad request is reported
// before a stream is started.
transcribe_status stream_prepare(transcribe_session* session, const transcribe_run_params*,
                                 const transcribe_stream_params* stream) {
  ParakeetSession* s = session_with_backends(session);
  if (s == nullptr) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  const ParakeetModel& m = model_of(*s);
  int32_t L = 0, C = 0, R = 0;
  switch (m.hparams.att_context_style) {
    case fastconformer::AttContextStyle::chunked_limited_with_rc:
      return resolve_buffered_context(m, stream, L, C, R);
    case fastconformer::AttContextStyle::chunked_limited:
      return resolve_cache_aware_context(m, stream, L, R);
    default:
      return TRANSCRIBE_STATUS_NOT_IMPLEMENTED;
  }
}

transcribe_status stream_begin(transcribe_session* session, const transcribe_run_params* run,
                               const transcribe_stream_params* stream) {
  ParakeetSession* s = session_with_backends(session);
  if (s == nullptr) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  const ParakeetModel& m = model_of(*s);
  debug::init_dump_dir();
  const fastconformer::AttContextStyle style = m.hparams.att_context_style;
  if (style != fastconformer::AttContextStyle::chunked_limited &&
      style != fastconformer::AttContextStyle::chunked_limited_with_rc)
    return TRANSCRIBE_STATUS_NOT_IMPLEMENTED;
  // Runs only once the request has been accepted, so a refused one leaves the earlier audio and
  // tokens in place. decoded must start empty because it grows over the whole stream, and the run
  // parameters are kept because later steps read them when they build results.
  auto common = [&] {
    s->stream_pcm.clear();
    s->decoded.clear();
    s->stream_run_params = copy_run_params(run);
  };
  if (style == fastconformer::AttContextStyle::chunked_limited_with_rc) {
    int32_t L = 0, C = 0, R = 0;
    if (transcribe_status st = resolve_buffered_context(m, stream, L, C, R); st != TRANSCRIBE_STATUS_OK) return st;
    common();
    buffered_start(*s, m, L, C, R);
    return TRANSCRIBE_STATUS_OK;
  }
  // stream_feed and stream_finalize choose between the buffered and the cache-aware path by this
  // flag.
  s->stream_buffered = false;
  int32_t L = 0, R = 0;
  if (transcribe_status st = resolve_cache_aware_context(m, stream, L, R); st != TRANSCRIBE_STATUS_OK) return st;
  common();
  // Only a warning: the stream still starts, without separating speakers.
  if (run != nullptr && run->diarize == TRANSCRIBE_CONTROL_ON && m.diariser)
    log_printf(TRANSCRIBE_LOG_LEVEL_WARN,
               "parakeet: diarize=ON is not yet supported on the streaming API; the stream is decoded single-speaker "
               "(use transcribe_run for multitalker)");
  return cache_aware_start(*s, m, L, R);
}

// Drops the collected audio only; decoded tokens stay until the next stream_begin. A null session
// or one of another type is ignored.
void stream_reset(transcribe_session* session) {
  if (auto* s = dynamic_cast<ParakeetSession*>(session); s != nullptr) s->stream_pcm.clear();
}

}  // namespace transcribe::parakeet

extern "C" {

// Zeroing alone would not give the defaults, because 0 asks for a right context of no frames; -1
// selects the model's own. The size and kind identify the struct to code that sees only its
// header.
TRANSCRIBE_API void transcribe_parakeet_stream_ext_init(transcribe_parakeet_stream_ext* ext) {
  if (ext == nullptr) return;
  std::memset(ext, 0, sizeof(*ext));
  ext->struct_size = sizeof(*ext);
  ext->kind = TRANSCRIBE_EXT_PKST;
  ext->att_context_right = -1;
}

// All three fields need -1 for the same reason: 0 is a valid length in milliseconds.
TRANSCRIBE_API void transcribe_parakeet_buffered_stream_ext_init(transcribe_parakeet_buffered_stream_ext* ext) {
  if (ext == nullptr) return;
  std::memset(ext, 0, sizeof(*ext));
  ext->struct_size = sizeof(*ext);
  ext->kind = TRANSCRIBE_EXT_PKBS;
  ext->left_ms = ext->chunk_ms = ext->right_ms = -1;
}

}  // extern "C"
