// Greedy searches over an encoder output held on the host.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <utility>

#include "blocks/dump.hpp"
#include "core/log.hpp"
#include "parakeet/decoder.hpp"
#include "platform/blas.hpp"

namespace transcribe::parakeet {

namespace {

constexpr auto kErr = TRANSCRIBE_LOG_LEVEL_ERROR;

double now_ms() {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

int32_t argmax(const float* v, int32_t n) {
  int32_t best = 0;
  for (int32_t i = 1; i < n; ++i)
    if (v[i] > v[best]) best = i;
  return best;
}

float sigmoidf(float x) { return 1.0f / (1.0f + std::exp(-x)); }

// y[rows] = W[rows x cols] x + b (b may be empty).
void matvec(const std::vector<float>& W, const std::vector<float>& b, const float* x, int32_t rows, int32_t cols,
            float* y) {
  for (int32_t r = 0; r < rows; ++r) {
    const float* w = W.data() + static_cast<size_t>(r) * cols;
    double s = b.empty() ? 0.0 : b[r];
    for (int32_t c = 0; c < cols; ++c) s += static_cast<double>(w[c]) * x[c];
    y[r] = static_cast<float>(s);
  }
}

struct Timing {
  double proj = 0, pred = 0, joint = 0, conf = 0;
};

// The state a search carries and the predictor and joint steps over it.
class Search {
 public:
  Search(const Decoder& d, int32_t T) : d_(d), T_(T), cap_(16 * T + 1024) {
    const int32_t H = d.pred.H;
    gates_.resize(static_cast<size_t>(4 * H));
    x_.resize(static_cast<size_t>(H));
    z_.resize(static_cast<size_t>(d.joint.J));
    logits_.resize(static_cast<size_t>(d.joint.N));
    init_lstm_state(candidate_, static_cast<int32_t>(d.pred.layers.size()), H);
  }

  bool project(const float* enc, int32_t D) {
    const JointWeights& j = d_.joint;
    proj_.assign(static_cast<size_t>(T_) * j.J, 0.0f);
    for (int32_t t = 0; t < T_; ++t) std::copy(j.enc_b.begin(), j.enc_b.end(), proj_.begin() + static_cast<long>(t) * j.J);
    platform::sgemm_row_major(false, true, T_, j.J, D, 1.0f, enc, D, j.enc_w.data(), D, 1.0f, proj_.data(), j.J);
    return true;
  }

  // The top layer's new h, from `in` into `out`.
  const std::vector<float>& predictor(int32_t token, const LstmState& in, LstmState& out) {
    const PredictorWeights& p = d_.pred;
    const int32_t H = p.H;
    if (token >= 0 && token < p.V) {
      std::copy_n(p.embed.begin() + static_cast<long>(token) * H, H, x_.begin());
    } else {
      std::fill(x_.begin(), x_.end(), 0.0f);
    }
    for (size_t l = 0; l < p.layers.size(); ++l) {
      const LstmLayer& L = p.layers[l];
      matvec(L.wx, L.bias, x_.data(), 4 * H, H, gates_.data());
      for (int32_t r = 0; r < 4 * H; ++r) {
        const float* w = L.wh.data() + static_cast<size_t>(r) * H;
        double s = 0;
        for (int32_t c = 0; c < H; ++c) s += static_cast<double>(w[c]) * in.h[l][c];
        gates_[r] += static_cast<float>(s);
      }
      for (int32_t k = 0; k < H; ++k) {
        const float i = sigmoidf(gates_[k]), f = sigmoidf(gates_[H + k]);
        const float g = std::tanh(gates_[2 * H + k]), o = sigmoidf(gates_[3 * H + k]);
        out.c[l][k] = f * in.c[l][k] + i * g;
        out.h[l][k] = o * std::tanh(out.c[l][k]);
      }
      std::copy(out.h[l].begin(), out.h[l].end(), x_.begin());
    }
    return out.h.back();
  }

  const float* joint(int32_t t, const std::vector<float>& g) {
    const JointWeights& j = d_.joint;
    matvec(j.pred_w, j.pred_b, g.data(), j.J, j.H, z_.data());
    const float* f = proj_.data() + static_cast<size_t>(t) * j.J;
    for (int32_t k = 0; k < j.J; ++k) {
      const float v = z_[k] + f[k];
      z_[k] = j.activation == "relu" ? std::max(v, 0.0f) : j.activation == "sigmoid" ? sigmoidf(v) : std::tanh(v);
    }
    matvec(j.out_w, j.out_b, z_.data(), j.N, j.J, logits_.data());
    return logits_.data();
  }

  // The greedy passes. `carried` is the committed state going in and out.
  transcribe_status run(bool tdt, LstmState& committed, int32_t& k_last, int64_t offset, std::vector<DecodedToken>& out,
                        Timing& tm, int32_t& iters) {
    const int32_t V = d_.pred.V, blank = d_.blank_id, M = d_.max_symbols;
    const int32_t n_dur = static_cast<int32_t>(d_.durations.size());
    int64_t t = 0;  // a duration may jump past T; 64 bits keep the sum exact
    int32_t s = 0, i = 0;
    bool stale = true;
    const std::vector<float>* g = nullptr;
    while (t < T_ && i < cap_) {
      double t0 = now_ms();
      if (stale) {
        g = &predictor(k_last, committed, candidate_);
        stale = false;
      }
      double t1 = now_ms();
      const float* logits = joint(static_cast<int32_t>(t), *g);
      double t2 = now_ms();
      tm.pred += t1 - t0;
      tm.joint += t2 - t1;
      const int32_t k = argmax(logits, V);
      int32_t dur = 1;
      if (tdt) dur = d_.durations[static_cast<size_t>(n_dur < 2 ? 0 : argmax(logits + V, n_dur))];
      if (k != blank) {
        const float conf = entropy_confidence(logits, V);
        tm.conf += now_ms() - t2;
        out.push_back({k, conf, static_cast<int32_t>(t + offset), tdt ? dur : 1});
        std::swap(candidate_, committed);
        g = &committed.h.back();  // the swap moved the fresh output into `committed`
        k_last = k;
        stale = true;
        if (!tdt) {
          ++s;
          if (M > 0 && s >= M) ++t, s = 0;
        }
      } else if (!tdt) {
        ++t;
        s = 0;
      }
      ++i;
      if (!tdt) continue;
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
          if (static_cast<int64_t>(i) + r < cap_) ++t, i += r, s = 0;
        }
      }
    }
    iters = i;
    return i >= cap_ ? TRANSCRIBE_STATUS_BACKEND_ERROR : TRANSCRIBE_STATUS_OK;
  }

 private:
  const Decoder& d_;
  int32_t T_;
  int32_t cap_;
  std::vector<float> proj_, gates_, x_, z_, logits_;
  LstmState candidate_;
};

transcribe_status check_input(const Decoder& d, const float* enc, int32_t T, int32_t D, const char* tag) {
  if (enc == nullptr || T < 1 || D < 1) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  if (D != d.joint.D) {
    log_printf(kErr, "parakeet decoder%s: enc d_model mismatch (got %d, expected %d)", tag, D, d.joint.D);
    return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  }
  if (!d.pred.ready || !d.joint.ready || d.pred.layers.empty()) {
    log_printf(kErr, "parakeet decoder: ggml decode graph build failed");
    return TRANSCRIBE_STATUS_BACKEND_ERROR;
  }
  return TRANSCRIBE_STATUS_OK;
}

transcribe_status decode_whole(bool tdt, const Decoder& d, const float* enc, int32_t T, int32_t D,
                               std::vector<DecodedToken>& out) {
  const char* tag = tdt ? "" : " (rnnt)";
  if (transcribe_status st = check_input(d, enc, T, D, tag); st != TRANSCRIBE_STATUS_OK) return st;
  const double start = now_ms();
  Timing tm;
  Search search(d, T);
  search.project(enc, D);
  tm.proj = now_ms() - start;
  LstmState committed;
  init_lstm_state(committed, static_cast<int32_t>(d.pred.layers.size()), d.pred.H);
  int32_t k_last = -1, iters = 0;
  const transcribe_status st = search.run(tdt, committed, k_last, 0, out, tm, iters);
  const double total = now_ms() - start;
  if (tdt) {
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
  if (st != TRANSCRIBE_STATUS_OK) {
    log_printf(kErr, "parakeet decoder%s: hit iteration cap (%d) \xE2\x80\x94 pathological logits or loop bug", tag,
               16 * T + 1024);
  }
  return st;
}

}  // namespace

float entropy_confidence(const float* logits, int32_t n) {
  if (n < 1) return 1.0f;
  float m = logits[0];
  for (int32_t i = 1; i < n; ++i) m = std::max(m, logits[i]);
  double S = 0;
  for (int32_t i = 0; i < n; ++i) S += std::exp(logits[i] - m);
  double ent = 0;
  for (int32_t i = 0; i < n; ++i) {
    const double q = static_cast<double>(std::exp(logits[i] - m)) / S;
    ent -= q * std::log(q + 1e-10);
  }
  const double ln_n = std::log(static_cast<double>(n));
  return ln_n <= 0 ? 1.0f : static_cast<float>(1.0 - ent / ln_n);
}

transcribe_status decode_tdt(const Decoder& d, const float* enc, int32_t T, int32_t D, int32_t,
                             std::vector<DecodedToken>& out) {
  return decode_whole(true, d, enc, T, D, out);
}

transcribe_status decode_rnnt(const Decoder& d, const float* enc, int32_t T, int32_t D, int32_t,
                              std::vector<DecodedToken>& out) {
  return decode_whole(false, d, enc, T, D, out);
}

transcribe_status decode_rnnt_stream(const Decoder& d, const float* enc, int32_t T, int32_t D, LstmState& state,
                                     int32_t& last_token, int64_t frame_offset, int32_t,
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
  if (!fits) {
    init_lstm_state(state, static_cast<int32_t>(L), d.pred.H);
    last_token = -1;
  }
  Search search(d, T);
  search.project(enc, D);
  LstmState committed = state;
  int32_t k_last = last_token, iters = 0;
  Timing tm;
  if (search.run(false, committed, k_last, frame_offset, out, tm, iters) != TRANSCRIBE_STATUS_OK) {
    log_printf(kErr, "parakeet decoder (rnnt-stream): hit iteration cap (%d)", 16 * T + 1024);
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
  for (int32_t t = 0; t < T; ++t) std::copy(h.b.begin(), h.b.end(), lp.begin() + static_cast<long>(t) * C);
  platform::sgemm_row_major(false, true, T, C, D, 1.0f, enc, D, h.w.data(), D, 1.0f, lp.data(), C);
  const double proj = now_ms() - start;
  for (int32_t t = 0; t < T; ++t) {
    float* row = lp.data() + static_cast<size_t>(t) * C;
    float m = row[0];
    for (int32_t c = 1; c < C; ++c) m = std::max(m, row[c]);
    double S = 0;
    for (int32_t c = 0; c < C; ++c) S += std::exp(static_cast<double>(row[c] - m));
    const float norm = m + static_cast<float>(std::log(S));
    for (int32_t c = 0; c < C; ++c) row[c] -= norm;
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
    if (k != prev && k != h.blank) out.push_back({k, std::exp(row[k]), t, 1});
    prev = k;
  }
  log_printf(TRANSCRIBE_LOG_LEVEL_DEBUG, "decoder (ctc): T_enc=%d  proj=%.1f ms  emitted=%d", T, proj,
             static_cast<int>(out.size()));
  return TRANSCRIBE_STATUS_OK;
}

}  // namespace transcribe::parakeet
