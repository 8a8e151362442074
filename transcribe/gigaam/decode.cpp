// The transducer and CTC heads decoded greedily on the host, and the
// session's result from their ids.
#include <algorithm>
#include <cmath>
#include <string>

#include "blocks/ctc.hpp"
#include "blocks/dump.hpp"
#include "core/log.hpp"
#include "gigaam/model.hpp"
#include "platform/blas.hpp"

namespace transcribe::gigaam {

namespace {

// An encoder frame spans four mel frames, so 40 ms corresponds to a hop of 10 ms.
constexpr int32_t kFrameMs = 40;
// Frames scored in one joint product. A blank leaves the predictor state alone, so one state
// serves the whole block; rows after the first token are discarded and scored again with the new
// state.
constexpr int32_t kBlock = 32;

float sigmoid(float v) { return 1.0f / (std::exp(-v) + 1.0f); }

// y[rows] += W[rows x cols] · x
void gemv_add(const float* W, const float* x, int32_t rows, int32_t cols, float* y) {
  // The final scale of 1 keeps what y already holds, so callers fill y with a bias or zeros first.
  platform::sgemm_row_major(false, false, rows, 1, cols, 1.0f, W, cols, x, 1, 1.0f, y, 1);
}

// The best class of one row of scores plus an optional bias; lowest on ties.
int32_t best_class(const float* row, const std::vector<float>& bias, int32_t V) {
  // With fewer than two classes there is nothing to compare, and row is not read.
  if (V < 2) return 0;
  int32_t best = 0;
  float bv = row[0] + (bias.empty() ? 0.0f : bias[0]);
  for (int32_t v = 1; v < V; ++v) {
    const float x = row[v] + (bias.empty() ? 0.0f : bias[static_cast<size_t>(v)]);
    if (x > bv) bv = x, best = v;
  }
  return best;
}

// The predictor: every LSTM layer in turn, each fed the one below; the
// top layer's output is the prediction.
struct Predictor {
  // Held by reference, so the weights have to outlive the predictor.
  const HostDecoderWeights& w;
  int32_t H;
  // h and c are the accepted state, h_next and c_next the candidate. step reads the first pair and
  // writes the second, so it changes nothing lasting until commit.
  std::vector<std::vector<float>> h, c, h_next, c_next;
  std::vector<float> gates, x;

  Predictor(const HostDecoderWeights& weights, int32_t hidden, size_t layers)
      : w(weights), H(hidden), h(layers, std::vector<float>(static_cast<size_t>(hidden), 0.0f)), c(h), h_next(h),
        c_next(h), gates(4 * static_cast<size_t>(hidden)), x(static_cast<size_t>(hidden)) {}

  // Candidate state after feeding `id` (-1: the start, a zero input).
  const float* step(int32_t id) {
    // A non-negative id picks a row of H floats from the embedding table and must lie within it;
    // there is no check here.
    if (id < 0)
      std::fill(x.begin(), x.end(), 0.0f);
    else
      std::copy_n(w.embed.begin() + static_cast<std::ptrdiff_t>(id) * H, H, x.begin());
    const float* in = x.data();
    for (size_t l = 0; l < h.size(); ++l) {
      lstm_step(in, h[l].data(), c[l].data(), w.wx[l].data(), w.wh[l].data(), w.bias[l].data(), H, h_next[l].data(),
                c_next[l].data(), gates.data());
      in = h_next[l].data();
    }
    // Points into the top layer's candidate buffer, whose contents the next step may replace, so
    // use it before stepping again.
    return in;
  }
  // Accepts the candidate of the last step. The copy back leaves both pairs equal, so a second
  // commit with no step between changes nothing.
  void commit() {
    h.swap(h_next);
    c.swap(c_next);
    for (size_t l = 0; l < h.size(); ++l) {
      h_next[l] = h[l];
      c_next[l] = c[l];
    }
  }
};

}  // namespace

// One LSTM step. The scratch buffer gates needs 4 * H floats, laid out as input, forget, candidate
// and output parts: with H = 2 they start at 0, 2, 4 and 6. If all four sums are 0 and c is 2, the
// gates are 0.5 and the candidate 0, so c_out is 1 and h_out is tanh(1) * 0.5, about 0.38.
void lstm_step(const float* x, const float* h, const float* c, const float* wx, const float* wh, const float* bias,
               int32_t H, float* h_out, float* c_out, float* gates) {
  std::copy_n(bias, 4 * H, gates);
  gemv_add(wx, x, 4 * H, H, gates);
  gemv_add(wh, h, 4 * H, H, gates);
  for (int32_t j = 0; j < H; ++j) {
    const float i = sigmoid(gates[j]), f = sigmoid(gates[H + j]), g = std::tanh(gates[2 * H + j]),
                o = sigmoid(gates[3 * H + j]);
    c_out[j] = f * c[j] + g * i;
    h_out[j] = std::tanh(c_out[j]) * o;
  }
}

// Greedy transducer search: blocks of frames are scanned for the first non-blank class, then that
// frame is repeated with the updated predictor until it gives a blank or reaches max_symbols. ids
// and frames grow together, one frame index for each token.
transcribe_status decode_rnnt_greedy(const HostDecoderWeights& w, const HParams& hp, const float* enc, int32_t T,
                                     int32_t max_symbols, std::vector<int32_t>& ids, std::vector<int32_t>& frames) {
  ids.clear();
  frames.clear();
  const int32_t D = hp.d_model, H = hp.pred_hidden, J = hp.joint_hidden, V = hp.joint_classes, blank = V - 1;
  // No frames is a valid empty result here, whereas decode_ctc_greedy refuses it.
  if (enc == nullptr || T < 1) return TRANSCRIBE_STATUS_OK;
  std::vector<float> E(static_cast<size_t>(T) * J);
  // The encoder side of the joint does not depend on the tokens, so it is projected once for all
  // frames.
  platform::sgemm_row_major(false, true, T, J, D, 1.0f, enc, D, w.joint_enc_w.data(), D, 0.0f, E.data(), J);
  for (int32_t t = 0; t < T; ++t)
    for (int32_t j = 0; j < J; ++j) E[static_cast<size_t>(t) * J + j] += w.joint_enc_b[static_cast<size_t>(j)];
  Predictor pred(w, H, w.wx.size());
  std::vector<float> P(static_cast<size_t>(J)), Z(static_cast<size_t>(kBlock) * J), L(static_cast<size_t>(kBlock) * V);
  auto project = [&](const float* g) {
    if (w.joint_pred_b.empty())
      std::fill(P.begin(), P.end(), 0.0f);
    else
      std::copy(w.joint_pred_b.begin(), w.joint_pred_b.end(), P.begin());
    gemv_add(w.joint_pred_w.data(), g, J, H, P.data());
  };
  auto hidden_row = [&](int32_t frame, float* z) {
    const float* e = E.data() + static_cast<size_t>(frame) * J;
    for (int32_t j = 0; j < J; ++j) z[j] = std::max(0.0f, e[j] + P[static_cast<size_t>(j)]);
  };
  // state_stale means g does not yet reflect the last token, so step must run before the next
  // block. Until a token exists, step gets -1, since ids.back() on an empty list would be
  // undefined.
  bool no_token_yet = true, state_stale = true;
  const float* g = nullptr;
  int32_t t = 0;
  while (t < T) {
    if (state_stale) g = pred.step(no_token_yet ? -1 : ids.back());
    const int32_t n = std::min(T - t, kBlock);
    project(g);
    for (int32_t r = 0; r < n; ++r) hidden_row(t + r, Z.data() + static_cast<size_t>(r) * J);
    // These scores lack the output bias; best_class adds it below.
    platform::sgemm_row_major(false, true, n, V, J, 1.0f, Z.data(), J, w.joint_out_w.data(), J, 0.0f, L.data(), V);
    int32_t r = 0;
    int32_t sym = blank;
    for (; r < n; ++r) {
      sym = best_class(L.data() + static_cast<size_t>(r) * V, w.joint_out_b, V);
      if (sym != blank) break;
    }
    // The whole block was blank, so g stays valid for the next one. For 70 blank frames the blocks
    // are 32, 32 and 6.
    if (r == n) {
      t += n;
      state_stale = false;
      continue;
    }
    const int32_t u = t + r;
    ids.push_back(sym);
    frames.push_back(u);
    pred.commit();
    if (max_symbols == 1) {
      t = u + 1;
      state_stale = true;
      no_token_yet = false;
      continue;
    }
    int32_t k = 1;
    std::vector<float> z(static_cast<size_t>(J)), l(static_cast<size_t>(V));
    for (;;) {
      g = pred.step(ids.back());
      project(g);
      hidden_row(u, z.data());
      if (w.joint_out_b.empty())
        std::fill(l.begin(), l.end(), 0.0f);
      else
        std::copy(w.joint_out_b.begin(), w.joint_out_b.end(), l.begin());
      gemv_add(w.joint_out_w.data(), z.data(), V, J, l.data());
      // The bias is already in l, so an empty one is passed to keep it from counting twice.
      const int32_t s = best_class(l.data(), {}, V);
      if (s == blank) {
        // g was computed from the last token and not committed, so the next block can use it as it
        // is.
        state_stale = false;
        break;
      }
      ids.push_back(s);
      frames.push_back(u);
      pred.commit();
      ++k;
      // The token that opened the frame counts as the first, so a limit of 3 allows two more here.
      // The last one was committed but not fed back, hence the stale mark.
      if (max_symbols > 0 && k >= max_symbols) {
        state_stale = true;
        break;
      }
    }
    t = u + 1;
    no_token_yet = false;
  }
  return TRANSCRIBE_STATUS_OK;
}

transcribe_status decode_ctc_greedy(const HostDecoderWeights& w, const HParams& hp, const float* enc, int32_t T,
                                    std::vector<int32_t>& ids, std::vector<int32_t>& frames) {
  ids.clear();
  frames.clear();
  const int32_t D = hp.d_model, V = hp.head_classes;
  if (enc == nullptr || T <= 0 || D <= 0 || V <= 0) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  // The copies and the matrix product below trust these sizes, so a mismatch has to stop here.
  if (w.ctc_w.size() != static_cast<size_t>(D) * V || w.ctc_b.size() != static_cast<size_t>(V)) {
    log_printf(TRANSCRIBE_LOG_LEVEL_ERROR,
               "gigaam decoder (ctc): host head shape mismatch (ctc_w=%zu expected=%d, ctc_b=%zu expected=%d)",
               w.ctc_w.size(), D * V, w.ctc_b.size(), V);
    return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  }
  std::vector<float> logits(static_cast<size_t>(T) * V);
  // Each row starts as the bias, and the product is then added on top of it.
  for (int32_t t = 0; t < T; ++t) std::copy(w.ctc_b.begin(), w.ctc_b.end(), logits.begin() + static_cast<std::ptrdiff_t>(t) * V);
  platform::sgemm_row_major(false, true, T, V, D, 1.0f, enc, D, w.ctc_w.data(), D, 1.0f, logits.data(), V);
  const int64_t shape[] = {T, V};
  if (debug::dump_enabled())
    debug::dump_host_f32("ctc.logits.raw", logits.data(), static_cast<int64_t>(logits.size()), shape, 2,
                         "decoder.ctc.logits_raw");
  for (int32_t t = 0; t < T; ++t) {
    float* row = logits.data() + static_cast<size_t>(t) * V;
    const float m = *std::max_element(row, row + V);
    double s = 0;
    // Subtracting the row maximum keeps exp from overflowing: for {1000, 1000} the sum is 2 and
    // both log probabilities become -0.693.
    for (int32_t v = 0; v < V; ++v) s += std::exp(static_cast<double>(row[v]) - m);
    const float ls = static_cast<float>(std::log(s));
    for (int32_t v = 0; v < V; ++v) row[v] = row[v] - (m + ls);
  }
  if (debug::dump_enabled())
    debug::dump_host_f32("ctc.log_probs", logits.data(), static_cast<int64_t>(logits.size()), shape, 2,
                         "decoder.ctc.log_probs");
  // The blank is the last class, as in the transducer head.
  ids = ctc::greedy_ids(logits.data(), T, V, V - 1, &frames);
  return TRANSCRIBE_STATUS_OK;
}

// Decodes one utterance and fills the session from it. A negative batch_index means a single run
// and affects just the name of the dump. If decoding fails, the session fields are left untouched.
transcribe_status decode_encoder_output(GigaamSession& s, const GigaamModel& m, const float* enc, int32_t T, int32_t D,
                                        int32_t batch_index) {
  const int64_t t0 = ggml_time_us();
  if (debug::dump_enabled()) {
    const std::string name = batch_index >= 0 ? "dec.enc_out.b" + std::to_string(batch_index) : "dec.enc_out";
    const int64_t shape[] = {T, D};
    debug::dump_host_f32(name.c_str(), enc, static_cast<int64_t>(T) * D, shape, 2, "decoder.enc_out");
  }
  std::vector<int32_t> ids, frames;
  const transcribe_status st = m.hparams.head_kind == kCtc
                                   ? decode_ctc_greedy(m.host, m.hparams, enc, T, ids, frames)
                                   : decode_rnnt_greedy(m.host, m.hparams, enc, T, m.hparams.max_symbols, ids, frames);
  if (st != TRANSCRIBE_STATUS_OK) return st;
  s.decode_us = ggml_time_us() - t0;
  const Tokenizer& tok = m.tokenizer_;
  s.raw_text = tok.decode(ids.data(), static_cast<int32_t>(ids.size()));
  // One leading space is removed, so " hi" becomes "hi", while raw_text keeps it.
  s.full_text = !s.raw_text.empty() && s.raw_text[0] == ' ' ? s.raw_text.substr(1) : s.raw_text;
  s.has_result = true;
  s.timestamp_kind = TRANSCRIBE_TIMESTAMPS_TOKEN;
  // Tokens are appended below, so those of an earlier run must go first.
  s.tokens.clear();
  ctc::append_frame_tokens(s.tokens, ids, frames, kFrameMs, [&tok](int32_t id) { return tok.piece(id); });
  return TRANSCRIBE_STATUS_OK;
}

}  // namespace transcribe::gigaam
