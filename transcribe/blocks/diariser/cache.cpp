// The diariser's memory between chunks: a FIFO of recent frames, a speaker
// cache of chosen older frames, compressed back to its length when it overflows.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <numeric>

#include "blocks/diariser/stream.hpp"
#include "blocks/dump.hpp"
#include "core/context.hpp"

namespace transcribe::diariser {

namespace {

constexpr float kLn2 = 0.6931472f;
constexpr float kInf = std::numeric_limits<float>::infinity();

// Rows are stored one after another, width floats each. The source must not lie inside the target
// vector, since insert may reallocate it.
void append_rows(std::vector<float>& to, const float* from, int32_t rows, int32_t width) {
  to.insert(to.end(), from, from + static_cast<size_t>(rows) * width);
}

void compress_dump(const char* what, int32_t n, const float* data, int64_t count, std::initializer_list<int64_t> shape) {
  char name[64];
  std::snprintf(name, sizeof(name), "compress.%03d.%s", n, what);
  std::vector<int64_t> s(shape);
  debug::dump_host_f32(name, data, count, s.data(), static_cast<int32_t>(s.size()), "compress");
}

}  // namespace

void StreamState::reset(int32_t D) {
  cache_emb.clear();
  cache_probs.clear();
  fifo_emb.clear();
  fifo_probs.clear();
  out_probs.clear();
  cache_rows = fifo_rows = out_rows = 0;
  // While this is false the cache holds embeddings without stored probabilities; the first
  // overflow fills them in from the model's predictions.
  cache_probs_set = false;
  silence.assign(static_cast<size_t>(std::max(D, 0)), 0.0f);
  silent_frames = 0;
  compressions = 0;
}

void boost_top_frames(std::vector<float>& scores, int32_t rows, int32_t S, int32_t k, float scale) {
  if (k < 1 || S < 1) return;
  const int32_t n = std::min(rows, k);
  std::vector<int32_t> idx(static_cast<size_t>(rows));
  for (int32_t s = 0; s < S; ++s) {
    std::iota(idx.begin(), idx.end(), 0);
    auto better = [&](int32_t a, int32_t b) {
      const float va = scores[static_cast<size_t>(a) * S + s], vb = scores[static_cast<size_t>(b) * S + s];
      // Equal scores go to the earlier row, so the selection does not depend on the sort. Excluded
      // entries of minus infinity may be among the top k, but adding to them changes nothing.
      return va > vb || (va == vb && a < b);
    };
    std::partial_sort(idx.begin(), idx.begin() + n, idx.end(), better);
    for (int32_t i = 0; i < n; ++i) scores[static_cast<size_t>(idx[i]) * S + s] += scale * kLn2;
  }
}

// Picks the C most useful rows out of L, scored per speaker, and rebuilds the cache from them.
// Each speaker has C / S slots, of which k_sil are kept for silence: C 188, S 4 and k_sil 3 leave
// 44 for speech, and the rates are fractions of that 44. S must be at least 1.
void compress_speaker_cache(StreamState& st, const StreamConfig& cfg, int32_t S, int32_t D) {
  const int32_t C = cfg.spkcache_len, L = st.cache_rows, k_sil = std::max(cfg.sil_rows, 0);
  const int32_t per_spk = C / S - k_sil;
  const int32_t strong_k = static_cast<int32_t>(std::floor(cfg.strong_rate * static_cast<float>(per_spk)));
  const int32_t weak_k = static_cast<int32_t>(std::floor(cfg.weak_rate * static_cast<float>(per_spk)));
  const int32_t min_pos = static_cast<int32_t>(std::floor(cfg.min_pos_rate * static_cast<float>(per_spk)));
  const float floor_ = cfg.score_floor;
  std::vector<float> M(static_cast<size_t>(L) * S);
  for (int32_t f = 0; f < L; ++f) {
    const float* p = st.cache_probs.data() + static_cast<size_t>(f) * S;
    float base = 0.0f;
    for (int32_t s = 0; s < S; ++s) base += std::log(std::max(floor_, 1.0f - p[s]));
    for (int32_t s = 0; s < S; ++s) {
      // Works out as log(p[s] times the product of the others' 1 - p) + ln 2, positive when s
      // probably speaks alone. For two speakers, 0.9 and 0.1 score log(0.81) + 0.69 = 0.48 for the
      // first, while 0.9 and 0.8 score log(0.18) + 0.69 = -1.02. The floor keeps the logarithms
      // finite.
      float v = std::log(std::max(floor_, p[s])) - std::log(std::max(floor_, 1.0f - p[s])) + base + kLn2;
      if (!(p[s] > 0.5f)) v = -kInf;
      M[static_cast<size_t>(f) * S + s] = v;
    }
  }
  for (int32_t s = 0; s < S; ++s) {
    int32_t positive = 0;
    for (int32_t f = 0; f < L; ++f) positive += M[static_cast<size_t>(f) * S + s] > 0.0f;
    // A speaker with enough clear frames gives up the overlapped ones, whose score is not
    // positive. One with too few keeps them, as they may be the only trace of that voice.
    if (positive < min_pos) continue;
    for (int32_t f = 0; f < L; ++f) {
      const float p = st.cache_probs[static_cast<size_t>(f) * S + s];
      float& v = M[static_cast<size_t>(f) * S + s];
      if (p > 0.5f && v <= 0.0f) v = -kInf;
    }
  }
  // Rows from C on are the newest, since rows are appended at the end; the boost favours them over
  // older ones.
  if (cfg.latest_boost > 0.0f && C < L)
    for (size_t i = static_cast<size_t>(C) * S; i < M.size(); ++i) M[i] += cfg.latest_boost;  // -inf stays -inf
  // The second call ranks the already boosted scores, so when weak_k is at least strong_k the
  // strongest frames get both boosts, 3 ln 2 in all.
  boost_top_frames(M, L, S, strong_k, 2.0f);
  boost_top_frames(M, L, S, weak_k, 1.0f);

  // Candidates numbered speaker-major over the rows plus k_sil silence rows of +inf per speaker.
  const int32_t rows = L + k_sil;
  auto value = [&](int32_t i) {
    // With L 200 and k_sil 3 there are 203 rows per speaker, so candidate 410 is speaker 2, row 4.
    // Rows 200 to 202 are the silence rows.
    const int32_t s = i / rows, f = i % rows;
    return f >= L ? kInf : M[static_cast<size_t>(f) * S + s];
  };
  const int32_t n_cand = rows * S;
  const int32_t m = std::min(C, n_cand);
  std::vector<int32_t> cand(static_cast<size_t>(n_cand));
  std::iota(cand.begin(), cand.end(), 0);
  std::partial_sort(cand.begin(), cand.begin() + m, cand.end(), [&](int32_t a, int32_t b) {
    const float va = value(a), vb = value(b);
    return va > vb || (va == vb && a < b);
  });
  // Above every flat index, so that empty slots sort last.
  const int32_t empty = std::max(cfg.empty_index, n_cand);
  std::vector<int32_t> slots(static_cast<size_t>(C), empty);
  // The best m can still include excluded frames when too few are usable; those slots become
  // empty.
  for (int32_t j = 0; j < m; ++j) slots[j] = value(cand[j]) == -kInf ? empty : cand[j];
  // Sorting by flat index groups the slots by speaker, in time order within each, with that
  // speaker's silence rows after its frames. A frame chosen for two speakers appears twice.
  std::sort(slots.begin(), slots.end());
  std::vector<float> emb(static_cast<size_t>(C) * D), probs(static_cast<size_t>(C) * S, 0.0f);
  std::vector<float> frame_idx(static_cast<size_t>(C)), disabled(static_cast<size_t>(C));
  for (int32_t j = 0; j < C; ++j) {
    // The empty marker has to be tested before the modulo, which could otherwise turn it into a
    // real row number. Empty and silence slots both take the mean silence embedding and keep zero
    // probabilities.
    const int32_t f = slots[j] == empty ? 0 : slots[j] % rows;
    const bool off = slots[j] == empty || f >= L;
    frame_idx[j] = static_cast<float>(off ? 0 : f);
    disabled[j] = off ? 1.0f : 0.0f;
    float* e = emb.data() + static_cast<size_t>(j) * D;
    if (off) {
      std::copy(st.silence.begin(), st.silence.end(), e);
    } else {
      std::copy_n(st.cache_emb.data() + static_cast<size_t>(f) * D, D, e);
      std::copy_n(st.cache_probs.data() + static_cast<size_t>(f) * S, S, probs.data() + static_cast<size_t>(j) * S);
    }
  }
  const char* wanted = std::getenv("TRANSCRIBE_SORTFORMER_COMPRESS_DUMP");
  if (debug::dump_enabled() && wanted != nullptr && *wanted != '\0') {
    // Dumped before the moves below, while the state still holds the uncompressed probabilities.
    compress_dump("input_preds", st.compressions, st.cache_probs.data(), static_cast<int64_t>(L) * S, {L, S});
    compress_dump("frame_idx", st.compressions, frame_idx.data(), C, {C});
    compress_dump("is_disabled", st.compressions, disabled.data(), C, {C});
    compress_dump("spkcache_preds", st.compressions, probs.data(), static_cast<int64_t>(C) * S, {C, S});
  }
  ++st.compressions;
  st.cache_emb = std::move(emb);
  st.cache_probs = std::move(probs);
  // The new cache has exactly C rows, padded with silence if need be.
  st.cache_rows = C;
}

// The rows of preds follow the model's input: speaker cache, FIFO, then the chunk with lc_sub
// context frames before its core and rc_sub after. With 188 cache rows, 40 FIFO rows and lc_sub 1,
// the core starts at row 229.
void update_stream_state(StreamState& st, const StreamConfig& cfg, int32_t S, int32_t D, const float* chunk_emb,
                         int32_t T_enc, const float* preds, int32_t total, int32_t lc_sub, int32_t rc_sub) {
  (void)total;
  const int32_t spk = st.cache_rows, fifo = st.fifo_rows;
  const int32_t core = std::max(T_enc - lc_sub - rc_sub, 0);
  // Frames still in the FIFO take their probabilities from this run in place of the earlier ones.
  st.fifo_probs.assign(preds + static_cast<size_t>(spk) * S, preds + static_cast<size_t>(spk + fifo) * S);
  const float* chunk_probs = preds + static_cast<size_t>(spk + fifo + lc_sub) * S;
  append_rows(st.fifo_emb, chunk_emb + static_cast<size_t>(lc_sub) * D, core, D);
  append_rows(st.fifo_probs, chunk_probs, core, S);
  st.fifo_rows = fifo + core;
  const int32_t fifo_len = std::max(cfg.fifo_len, 0);
  if (st.fifo_rows > fifo_len) {
    // Removes at least the excess and at least update_period rows, but no more than there are: 200
    // rows with a limit of 188 and a period of 144 lose 144, leaving 56. Larger removals make
    // compression less frequent.
    const int32_t pop = std::min(std::max(st.fifo_rows - fifo_len, cfg.update_period), st.fifo_rows);
    const std::vector<float> pe(st.fifo_emb.begin(), st.fifo_emb.begin() + static_cast<long>(pop) * D);
    const std::vector<float> pp(st.fifo_probs.begin(), st.fifo_probs.begin() + static_cast<long>(pop) * S);
    int32_t m = 0;
    std::vector<double> sum(static_cast<size_t>(D), 0.0);
    for (int32_t r = 0; r < pop; ++r) {
      float total_p = 0.0f;
      for (int32_t s = 0; s < S; ++s) total_p += pp[static_cast<size_t>(r) * S + s];
      // A frame counts as silent when its summed speaker probabilities stay below the threshold.
      if (!(total_p < cfg.sil_threshold)) continue;
      ++m;
      for (int32_t d = 0; d < D; ++d) sum[d] += pe[static_cast<size_t>(r) * D + d];
    }
    if (m > 0) {
      const double n = static_cast<double>(st.silent_frames);
      // Running mean over all silent frames so far, weighted by their count: a mean of 1.0 over 3
      // frames and two new ones summing to 6 give (3 + 6) / 5 = 1.8.
      for (int32_t d = 0; d < D; ++d)
        st.silence[d] = static_cast<float>((st.silence[d] * n + sum[d]) / std::max(1.0, n + m));
      st.silent_frames += static_cast<uint64_t>(m);
    }
    st.fifo_emb.erase(st.fifo_emb.begin(), st.fifo_emb.begin() + static_cast<long>(pop) * D);
    st.fifo_probs.erase(st.fifo_probs.begin(), st.fifo_probs.begin() + static_cast<long>(pop) * S);
    st.fifo_rows -= pop;
    append_rows(st.cache_emb, pe.data(), pop, D);
    st.cache_rows = spk + pop;
    if (st.cache_probs_set) append_rows(st.cache_probs, pp.data(), pop, S);
    if (st.cache_rows > cfg.spkcache_len) {
      if (!st.cache_probs_set) {
        // The first spk rows of preds cover the cache as it was before this append, so the popped
        // rows' probabilities are added after them. Once set, stored probabilities are carried
        // along and no longer taken from new predictions.
        st.cache_probs.assign(preds, preds + static_cast<size_t>(spk) * S);
        append_rows(st.cache_probs, pp.data(), pop, S);
        st.cache_probs_set = true;
      }
      compress_speaker_cache(st, cfg, S, D);
    }
  }
  // Only the core frames are output, not the context on either side. chunk_probs points into
  // preds, so the FIFO and cache changes above do not affect it.
  append_rows(st.out_probs, chunk_probs, core, S);
  st.out_rows += core;
}

}  // namespace transcribe::diariser
