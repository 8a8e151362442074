// Greedy searches over an encoder output held on the host.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>
#include <utility>

#include "blocks/dump.hpp"
#include "core/log.hpp"
#include "parakeet/decoder.hpp"
#include "parakeet/decoder_graphs.hpp"
#include "parakeet/decoder_steps.hpp"
#include "platform/blas.hpp"

namespace transcribe::parakeet {

namespace {

// Turns encoder frames held on the host into tokens, by a transducer search or by collapsing a CTC
// output. The transducer entry points check the input, start a GraphSteps, then hand it with an
// LSTM state and a last token to greedy_search, which drives predictor and joint passes and
// appends to the caller's list. The state and the token form a pair: `committed` is the state
// before k_last has been fed, so both must be carried, copied or reset together. The CTC path
// needs no steps: one matrix product, a log-softmax per frame and a scan for changes of class.
constexpr auto kErr = TRANSCRIBE_LOG_LEVEL_ERROR;

double now_ms() {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Ties go to the lowest index, because only a strictly greater value replaces the best: {2, 5, 5}
// gives 1. An n of 1 or less gives 0.
int32_t argmax(const float* v, int32_t n) {
  int32_t best = 0;
  for (int32_t i = 1; i < n; ++i)
    if (v[i] > v[best]) best = i;
  return best;
}

// Logits to log-probabilities in place, the normaliser summed in double.
void log_softmax(float* v, int32_t n) {
  // With the maximum taken off first, no exponent is above 0, so exp cannot overflow and the sum
  // is at least 1. For {3, 3}, m is 3, S is 2, the normaliser 3.693, and both values become
  // -0.693. Needs n >= 1.
  float m = v[0];
  for (int32_t i = 1; i < n; ++i) m = std::max(m, v[i]);
  double S = 0;
  for (int32_t i = 0; i < n; ++i) S += std::exp(static_cast<double>(v[i] - m));
  const float norm = m + static_cast<float>(std::log(S));
  for (int32_t i = 0; i < n; ++i) v[i] -= norm;
}

// The first pass's predictor input, candidate states and joint output.
void dump_first_pass(const Decoder& d, int32_t token, const LstmState& candidate, const float* logits) {
  const int64_t H = d.pred.H, N = d.joint.N;
  std::vector<float> x(static_cast<size_t>(H));
  // StepRunner does not expose its input row, so it is looked up again here; a token of -1 gives
  // zeros.
  embed_row(d.pred, token, x.data());
  debug::dump_host_f32("dec.embed.0", x.data(), H, &H, 1, "decoder.embed");
  for (size_t l = 0; l < candidate.h.size(); ++l) {
    const std::string at = "dec.lstm." + std::to_string(l) + ".";
    debug::dump_host_f32((at + "h.0").c_str(), candidate.h[l].data(), H, &H, 1, "decoder.lstm");
    debug::dump_host_f32((at + "c.0").c_str(), candidate.c[l].data(), H, &H, 1, "decoder.lstm");
  }
  debug::dump_host_f32("dec.joint.0", logits, N, &N, 1, "decoder.joint");
}

}  // namespace

transcribe_status greedy_search(const Decoder& d, bool tdt, int32_t T, StepRunner& steps, LstmState& committed,
                                int32_t& k_last, int64_t offset, bool dumps, std::vector<DecodedToken>& out,
                                SearchTiming& tm, int32_t& iters) {
  // The N joint outputs are the V token logits followed by any duration logits. The cap bounds
  // passes, not tokens: 100 frames allow 2624.
  const int32_t V = d.pred.V, N = d.joint.N, blank = d.blank_id, M = d.max_symbols, cap = 16 * T + 1024;
  const int32_t n_dur = static_cast<int32_t>(d.durations.size());
  // The predictor writes here and not into `committed`, so a blank leaves the accepted state as it
  // was.
  LstmState candidate;
  init_lstm_state(candidate, static_cast<int32_t>(d.pred.layers.size()), d.pred.H);
  int64_t t = 0;  // a duration may jump past T; 64 bits keep the sum exact
  int32_t s = 0, i = 0;
  // True while g is out of date: at the start and after each token. A blank changes neither
  // `committed` nor k_last, so the next pass reuses g and runs the joint alone.
  bool stale = true;
  const float* g = nullptr;
  while (t < T && i < cap) {
    const double t0 = now_ms();
    if (stale) {
      g = steps.predictor(k_last, committed, candidate);
      stale = false;
    }
    const double t1 = now_ms();
    float* logits = g != nullptr ? steps.joint(static_cast<int32_t>(t), g) : nullptr;
    const double t2 = now_ms();
    tm.pred += t1 - t0;
    tm.joint += t2 - t1;
    // A null g lands here too. iters is still below the cap, which is how the callers tell a
    // failed step from an exhausted cap.
    if (logits == nullptr) {
      iters = i;
      log_printf(kErr, "parakeet decoder: ggml decode graph build failed");
      return TRANSCRIBE_STATUS_BACKEND_ERROR;
    }
    if (dumps) {
      // Taking one constant off all N values moves neither argmax, and the confidence subtracts
      // its own maximum, so apart from rounding the choices stay the same.
      log_softmax(logits, N);
      // Has to come before the swap and the new k_last below, while both still describe this pass.
      if (i == 0) dump_first_pass(d, k_last, candidate, logits);
    }
    const int32_t k = argmax(logits, V);
    int32_t dur = 1;
    // Duration logits start at offset V and index d.durations: with {0, 1, 2, 4} and the largest
    // at index 3, the search moves four frames. With fewer than two entries there is no choice to
    // make.
    if (tdt) dur = d.durations[static_cast<size_t>(n_dur < 2 ? 0 : argmax(logits + V, n_dur))];
    if (k != blank) {
      const double c0 = now_ms();
      const float conf = entropy_confidence(logits, V);
      tm.conf += now_ms() - c0;
      out.push_back({k, conf, static_cast<int32_t>(t + offset), tdt ? dur : 1});
      // Accepts the state reached by feeding the previous token; the new token is fed on the next
      // pass. The old state becomes scratch space for it.
      std::swap(candidate, committed);
      g = committed.h.back().data();  // the swap moved the fresh output into `committed`
      k_last = k;
      stale = true;
      if (!tdt) {
        ++s;
        // RNN-T stays on its frame after a token, so one frame can give several; with M = 10 the
        // tenth forces the step. M <= 0 sets no limit.
        if (M > 0 && s >= M) ++t, s = 0;
      }
    } else if (!tdt) {
      ++t;
      s = 0;
    }
    ++i;
    if (!tdt) continue;
    // TDT moves by the duration for blanks and tokens alike, so only passes of duration 0 count
    // towards the limit.
    t += dur;
    if (dur > 0) {
      s = 0;
    } else {
      ++s;
      if (M > 0 && s >= M) {
        ++t;
        s = 0;
      } else if (k == blank && M > 0) {
        // The same blank would repeat until the limit forces a step: skip those passes at once.
        const int32_t r = M - s;
        // With M = 10 and s = 1, r is 9: i grows by nine and t by one, as if the passes had run.
        // If that would reach the cap, they run one by one and the loop stops there.
        if (static_cast<int64_t>(i) + r < cap) ++t, i += r, s = 0;
      }
    }
  }
  iters = i;
  return i >= cap ? TRANSCRIBE_STATUS_BACKEND_ERROR : TRANSCRIBE_STATUS_OK;
}

namespace {

transcribe_status check_input(const Decoder& d, const float* enc, int32_t T, int32_t D, const char* tag) {
  if (enc == nullptr || T < 1 || D < 1) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  if (D != d.joint.D) {
    log_printf(kErr, "parakeet decoder%s: enc d_model mismatch (got %d, expected %d)", tag, D, d.joint.D);
    return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  }
  // The set-up raises `ready` last, once the weights are in place. The search reads the top layer
  // with back(), so it needs at least one layer.
  if (!d.pred.ready || !d.joint.ready || d.pred.layers.empty()) {
    log_printf(kErr, "parakeet decoder: ggml decode graph build failed");
    return TRANSCRIBE_STATUS_BACKEND_ERROR;
  }
  return TRANSCRIBE_STATUS_OK;
}

transcribe_status decode_whole(bool tdt, const Decoder& d, const float* enc, int32_t T, int32_t D, int32_t n_threads,
                               std::vector<DecodedToken>& out) {
  const char* tag = tdt ? "" : " (rnnt)";
  if (transcribe_status st = check_input(d, enc, T, D, tag); st != TRANSCRIBE_STATUS_OK) return st;
  const double start = now_ms();
  SearchTiming tm;
  GraphSteps steps;
  if (transcribe_status st = steps.init(d, n_threads, enc, T, D, "", tm.proj); st != TRANSCRIBE_STATUS_OK) return st;
  LstmState committed;
  init_lstm_state(committed, static_cast<int32_t>(d.pred.layers.size()), d.pred.H);
  int32_t k_last = -1, iters = 0;
  const transcribe_status st =
      greedy_search(d, tdt, T, steps, committed, k_last, 0, debug::dump_enabled(), out, tm, iters);
  const double total = now_ms() - start;
  if (tdt) {
    // iters is 0 when the very first step fails, hence the floor of 1 in the division. 12 ms and 8
    // ms over 100 passes print as 200 us.
    log_printf(TRANSCRIBE_LOG_LEVEL_DEBUG,
               "decoder: %d iters, %d tokens, T_enc=%d  enc_proj=%.1f ms  pred=%.1f ms  joint=%.1f ms  conf=%.1f ms  "
               "total=%.1f ms  per_iter=%.0f us",
               iters, static_cast<int>(out.size()), T, tm.proj, tm.pred, tm.joint, tm.conf, total,
               (tm.pred + tm.joint) * 1000.0 / std::max(iters, 1));
  } else {
    log_printf(TRANSCRIBE_LOG_LEVEL_DEBUG,
               "decoder (rnnt): %d iters, %d tokens, T_enc=%d  enc_proj=%.1f ms  pred=%.1f ms  joint=%.1f ms  "
               "conf=%.1f ms  total=%.1f ms",
               iters, static_cast<int>(out.size()), T, tm.proj, tm.pred, tm.joint, tm.conf, total);
  }
  // Repeats the cap formula of greedy_search, as does the streaming decode; the copies must change
  // together.
  if (st != TRANSCRIBE_STATUS_OK && iters >= 16 * T + 1024) {
    log_printf(kErr, "parakeet decoder%s: hit iteration cap (%d) \xE2\x80\x94 pathological logits or loop bug", tag,
               16 * T + 1024);
  }
  return st;
}

}  // namespace

// One minus the softmax entropy divided by its maximum, ln n: 1 for a certain choice, 0 for an
// even spread. Four equal logits give q = 0.25, an entropy of 1.386 = ln 4, and so 0.
float entropy_confidence(const float* logits, int32_t n) {
  if (n < 1) return 1.0f;
  float m = logits[0];
  for (int32_t i = 1; i < n; ++i) m = std::max(m, logits[i]);
  double S = 0;
  for (int32_t i = 0; i < n; ++i) S += std::exp(logits[i] - m);
  double ent = 0;
  for (int32_t i = 0; i < n; ++i) {
    const double q = static_cast<double>(std::exp(logits[i] - m)) / S;
    // The small term keeps the logarithm finite where q underflows to 0.
    ent -= q * std::log(q + 1e-10);
  }
  const double ln_n = std::log(static_cast<double>(n));
  return ln_n <= 0 ? 1.0f : static_cast<float>(1.0 - ent / ln_n);
}

transcribe_status decode_tdt(const Decoder& d, const float* enc, int32_t T, int32_t D, int32_t n_threads,
                             std::vector<DecodedToken>& out) {
  return decode_whole(true, d, enc, T, D, n_threads, out);
}

transcribe_status decode_rnnt(const Decoder& d, const float* enc, int32_t T, int32_t D, int32_t n_threads,
                              std::vector<DecodedToken>& out) {
  return decode_whole(false, d, enc, T, D, n_threads, out);
}

// An RNN-T pass moves at most one frame, so a chunk ends exactly at T and no overshoot is carried.
// The count of symbols on a frame starts again at 0 with each chunk.
transcribe_status decode_rnnt_stream(const Decoder& d, const float* enc, int32_t T, int32_t D, LstmState& state,
                                     int32_t& last_token, int64_t frame_offset, int32_t n_threads,
                                     std::vector<DecodedToken>& out) {
  if (enc == nullptr || T < 1 || D < 1) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  if (d.head != HeadKind::rnnt) {
    log_printf(kErr,
               "parakeet decoder (rnnt-stream): streaming decode requires an RNN-T head; this model's head is not RNN-T");
    return TRANSCRIBE_STATUS_NOT_IMPLEMENTED;
  }
  if (transcribe_status st = check_input(d, enc, T, D, " (rnnt-stream)"); st != TRANSCRIBE_STATUS_OK) return st;
  const size_t L = d.pred.layers.size();
  bool fits = state.h.size() == L && state.c.size() == L;
  for (size_t l = 0; fits && l < L; ++l)
    fits = state.h[l].size() == static_cast<size_t>(d.pred.H) && state.c[l].size() == static_cast<size_t>(d.pred.H);
  // An empty or differently sized state starts a new stream; the old token would not match zeroed
  // states, so it goes too.
  if (!fits) {
    init_lstm_state(state, static_cast<int32_t>(L), d.pred.H);
    last_token = -1;
  }
  SearchTiming tm;
  GraphSteps steps;
  if (transcribe_status st = steps.init(d, n_threads, enc, T, D, " (rnnt-stream)", tm.proj); st != TRANSCRIBE_STATUS_OK)
    return st;
  // The search works on copies, so a failed chunk leaves the caller's pair as it stands here,
  // though tokens already found remain in `out`.
  LstmState committed = state;
  int32_t k_last = last_token, iters = 0;
  if (greedy_search(d, false, T, steps, committed, k_last, frame_offset, false, out, tm, iters) !=
      TRANSCRIBE_STATUS_OK) {
    if (iters >= 16 * T + 1024) log_printf(kErr, "parakeet decoder (rnnt-stream): hit iteration cap (%d)", 16 * T + 1024);
    return TRANSCRIBE_STATUS_BACKEND_ERROR;
  }
  state = std::move(committed);
  last_token = k_last;
  return TRANSCRIBE_STATUS_OK;
}

transcribe_status decode_ctc(const Decoder& d, const float* enc, int32_t T, int32_t D, int32_t,
                             std::vector<DecodedToken>& out) {
  if (enc == nullptr || T < 1 || D < 1) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  const CtcHead& h = d.ctc;
  if (D != h.D) {
    log_printf(kErr, "parakeet decoder (ctc): enc d_model mismatch (got %d, expected %d)", D, h.D);
    return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  }
  const int32_t C = h.C;
  const double start = now_ms();
  std::vector<float> lp(static_cast<size_t>(T) * C);
  // Each row starts as the bias and the product is added through the final factor 1: lp[t][c] =
  // b[c] + enc[t]·w[c].
  for (int32_t t = 0; t < T; ++t) std::copy(h.b.begin(), h.b.end(), lp.begin() + static_cast<long>(t) * C);
  platform::sgemm_row_major(false, true, T, C, D, 1.0f, enc, D, h.w.data(), D, 1.0f, lp.data(), C);
  const double proj = now_ms() - start;
  for (int32_t t = 0; t < T; ++t) {
    log_softmax(lp.data() + static_cast<size_t>(t) * C, C);
  }
  if (debug::dump_enabled()) {
    const int64_t one[1] = {C};
    debug::dump_host_f32("dec.ctc.logprobs.0", lp.data(), C, one, 1, "decoder.ctc.logprobs.0");
    const int64_t all[2] = {T, C};
    debug::dump_host_f32("dec.ctc.logprobs", lp.data(), static_cast<int64_t>(lp.size()), all, 2, "decoder.ctc.logprobs");
  }
  int32_t prev = -1;
  for (int32_t t = 0; t < T; ++t) {
    const float* row = lp.data() + static_cast<size_t>(t) * C;
    const int32_t k = argmax(row, C);
    // prev follows blanks as well, so a blank separates equal classes: a a blank a gives a at
    // frames 0 and 3. The confidence is the probability on the first frame of the run.
    if (k != prev && k != h.blank) out.push_back({k, std::exp(row[k]), t, 1});
    prev = k;
  }
  log_printf(TRANSCRIBE_LOG_LEVEL_DEBUG, "decoder (ctc): T_enc=%d  proj=%.1f ms  emitted=%d", T, proj,
             static_cast<int>(out.size()));
  return TRANSCRIBE_STATUS_OK;
}

}  // namespace transcribe::parakeet
