/*
 * Decodes the batch in lockstep, one row per utterance, and judges each row's tokens by itself.
 * The decoder prepares the cache, fills the cross-attention keys and values from the encoder
 * outputs, then makes one pass of the shared loop per temperature, with PassPolicy supplying
 * prefix tokens and choosing the next ones. Accepted and silent rows sit out later passes; rows
 * that fail at each temperature end with their best attempt. The cross and step graphs use the
 * session's one compute context and scheduler in turn, so the cross graph must have been computed
 * before the first step graph is built.
 */
#include "whisper/batch_decode.hpp"

#include <algorithm>
#include <cmath>

#include "blocks/decode.hpp"
#include "blocks/text.hpp"
#include "core/context.hpp"
#include "core/large_pages.hpp"
#include "core/log.hpp"
#include "whisper/decode.hpp"
#include "whisper/graphs.hpp"
#include "whisper/temperatures.hpp"
#include "whisper/token_choice.hpp"

namespace transcribe::whisper {
namespace {

constexpr size_t kMiB = 1024 * 1024;
constexpr uint32_t kDefaultBatchSeed = 1463005566u;
// One token after the prefix and 255 steps.
constexpr int32_t kMaxNewTokens = 256;

// Lives for one decode_batched call and holds references only, so the session, plan and utterances
// must outlive it. Results go into the utterances, timings and counts into the plan.
class BatchDecoder {
public:
    BatchDecoder(WhisperSession& s, const WhisperModel& m, const transcribe_whisper_run_ext& ext, BatchDecodePlan& plan,
                 std::vector<BatchUtterance>& u)
        : s_(s), m_(m), hp_(m.hparams), tok_(*m.tokenizer()), ext_(ext), p_(plan), u_(u) {}

    transcribe_status run();

    // The step graph and the rules that choose each utterance's tokens.
    bool rebuild_step(int32_t window, EncDecStepIO& io);
    // Copies the logits of all rows at once, n x V floats, from the current step graph; logits_
    // must already have its full size.
    void fetch_logits() { ggml_backend_tensor_get(sg_.logits, logits_.data(), 0, logits_.size() * sizeof(float)); }
    int32_t select_token(float T, size_t i, bool first, const std::vector<int32_t>& tokens);
    void no_speech_probabilities();

private:
    transcribe_status prepare_cache();
    bool recreate_compute_ctx(size_t size);
    transcribe_status cross_keys_and_values();
    void make_cross_mask();
    void judge(size_t i, const std::vector<int32_t>& tokens, bool ended);
    void finish_utterance(size_t i, const std::vector<int32_t>& tokens, const std::vector<int32_t>& text);

    WhisperSession& s_;
    const WhisperModel& m_;
    const WhisperHParams& hp_;
    const Tokenizer& tok_;
    const transcribe_whisper_run_ext& ext_;
    BatchDecodePlan& p_;
    std::vector<BatchUtterance>& u_;

    BatchedStepGraph sg_;
    // Kept on the host because each rebuilt step graph needs it uploaded again.
    std::vector<ggml_fp16_t> cross_mask_;
    std::vector<float> logits_, row_;
};

// One temperature's pass: prefixes in, Whisper's rules out.
class PassPolicy final : public StepPolicy {
public:
    PassPolicy(BatchDecoder& d, const BatchDecodePlan& p, const std::vector<BatchUtterance>& u, float T, size_t t)
        : d_(d), p_(p), u_(u), T_(T), t_(t) {}
    // The loop feeds each row at each prefix position. Rows that are not batchable have no prefix,
    // so they get the end token as filler. Batchable prefixes all have prefix_len tokens: without
    // a prompt, a multilingual model without timestamps has 1 + 2 + 1 = 4.
    int32_t prompt_token(int32_t b, int32_t i) const override {
        const BatchUtterance& u = u_[static_cast<size_t>(b)];
        return u.batchable ? u.prefix[static_cast<size_t>(i)] : p_.eot;
    }
    void after_prompt_step(const EncDecStepIO&, int32_t i) override {
        // The no-speech token is read where the start token sits, on the first pass only.
        if (t_ == 0 && i == p_.prompt_len && p_.no_speech >= 0 && p_.no_speech < p_.V) d_.no_speech_probabilities();
    }
    void choose(const EncDecStepIO&, bool first, const std::vector<uint8_t>& done,
                const std::vector<std::vector<int32_t>>& tokens, std::vector<int32_t>& choice) override {
        // One fetch serves all rows of the step; finished rows keep the choice they had.
        d_.fetch_logits();
        for (size_t i = 0; i < done.size(); ++i)
            if (!done[i]) choice[i] = d_.select_token(T_, i, first, tokens[i]);
    }

private:
    BatchDecoder& d_;
    const BatchDecodePlan& p_;
    const std::vector<BatchUtterance>& u_;
    float T_;
    size_t t_;
};

transcribe_status BatchDecoder::prepare_cache() {
    KvCache& kv = s_.kv_cache;
    const int32_t type = kv_cache_type(s_.kv_type, m_.weights);
    // A cache of the same shape is reused, but its contents belong to an earlier batch: it is
    // cleared, and cross_ready is dropped until the new encoder outputs have been projected.
    if (kv.buffer != nullptr && kv.n_seq == p_.n && kv.n_cross == p_.T_max && kv.n_ctx == p_.cap) {
        backend::clear_buffer(kv.buffer.get(), s_.n_threads);
        kv.n_past = 0;
        kv.cross_ready = false;
        return TRANSCRIBE_STATUS_OK;
    }
    if (kv.buffer != nullptr) kv_cache_free(kv);
    if (!kv_cache_init_batched(kv, m_.selection.primary, p_.cap, p_.T_max, hp_.dec_d_model,
                               static_cast<int32_t>(m_.weights.dec_layers.size()), p_.n, type, s_.n_threads)) {
        log_printf(TRANSCRIBE_LOG_LEVEL_ERROR, "whisper run_batch: kv_cache_init_batched failed");
        return TRANSCRIBE_STATUS_BACKEND_ERROR;
    }
    return TRANSCRIBE_STATUS_OK;
}

// Ends the life of the tensors built in the old context, so a graph from before this call must not
// be touched again.
bool BatchDecoder::recreate_compute_ctx(size_t size) {
    s_.compute_ctx.reset();
    s_.compute_ctx_size = 0;
    return ensure_compute_ctx(s_, size);
}

transcribe_status BatchDecoder::cross_keys_and_values() {
    const int32_t D = hp_.dec_d_model;
    if (!recreate_compute_ctx(16 * kMiB)) return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
    DecoderGraph cg;
    build_cross_kv_graph_batched(cg, s_.compute_ctx, m_.weights, hp_, s_.kv_cache, p_.T_max, p_.n);
    if (cg.graph == nullptr) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    ggml_backend_sched_reset(s_.sched);
    if (!ggml_backend_sched_alloc_graph(s_.sched, cg.graph)) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    // Each utterance has a slot of T_max frames; shorter outputs leave zeros behind them, which
    // the cross mask hides. With T_max 1500 and D 512, utterance 1 starts at float 768000.
    std::vector<float> enc(static_cast<size_t>(p_.n) * p_.T_max * D, 0.0f);
    for (int32_t i = 0; i < p_.n; ++i)
        if (u_[i].batchable)
            std::copy(u_[i].enc.begin(), u_[i].enc.end(), enc.begin() + static_cast<ptrdiff_t>(i) * p_.T_max * D);
    ggml_backend_tensor_set(cg.encoder_out, enc.data(), 0, enc.size() * sizeof(float));
    if (backend::sched_compute(s_.sched, cg.graph, s_.n_threads, s_.thread_choice) != GGML_STATUS_SUCCESS)
        return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    // Set only once the computation has succeeded, so a failed one never marks the cache as
    // filled.
    s_.kv_cache.cross_ready = true;
    return TRANSCRIBE_STATUS_OK;
}

// The mask is added to the attention scores: 0 leaves a frame visible, minus infinity removes it.
// With T_enc 1200 and T_max 1500, a row has 1200 open entries and 300 closed ones.
void BatchDecoder::make_cross_mask() {
    const ggml_fp16_t open = ggml_fp32_to_fp16(0.0f);
    cross_mask_.assign(static_cast<size_t>(p_.n) * p_.T_max, ggml_fp32_to_fp16(-INFINITY));
    for (int32_t i = 0; i < p_.n; ++i) {
        // A row with nothing open would give no attention at all.
        const int32_t n_open = u_[i].batchable ? std::min(u_[i].T_enc, p_.T_max) : 1;
        for (int32_t k = 0; k < n_open; ++k) cross_mask_[static_cast<size_t>(i) * p_.T_max + k] = open;
    }
}

// The loop calls this for its view of the cache, at the start and whenever it needs another size.
// The keys and values live in the cache, not in the graph, so decoding goes on where it was.
bool BatchDecoder::rebuild_step(int32_t window, EncDecStepIO& io) {
    if (!recreate_compute_ctx(32 * kMiB)) return false;
    build_step_graph_batched(sg_, s_.compute_ctx, m_.weights, hp_, s_.kv_cache, window, p_.T_max, p_.n,
                             s_.flash_decoder);
    if (sg_.graph == nullptr || sg_.logits == nullptr) return false;
    ggml_backend_sched_reset(s_.sched);
    if (!ggml_backend_sched_alloc_graph(s_.sched, sg_.graph)) return false;
    // The new graph has a new mask tensor, which holds nothing useful until this upload.
    ggml_backend_tensor_set(sg_.cross_mask, cross_mask_.data(), 0, cross_mask_.size() * sizeof(ggml_fp16_t));
    io = EncDecStepIO{sg_.token_ids, sg_.pos_ids, sg_.kv_idx, sg_.self_mask, nullptr, sg_.graph};
    return true;
}

// Kept in nsp for the later temperatures as well, since it is measured in the first pass only.
void BatchDecoder::no_speech_probabilities() {
    fetch_logits();
    for (int32_t i = 0; i < p_.n; ++i)
        if (u_[i].batchable)
            u_[i].nsp = no_speech_prob(logits_.data() + static_cast<size_t>(i) * p_.V, p_.V, p_.no_speech);
}

int32_t BatchDecoder::select_token(float T, size_t i, bool first, const std::vector<int32_t>& tokens) {
    BatchUtterance& u = u_[i];
    // The choice works on a copy of row i, so logits_ stays as fetched.
    std::copy_n(logits_.begin() + static_cast<ptrdiff_t>(i) * p_.V, p_.V, row_.begin());
    const ChoiceRules rules{&hp_, p_.want_ts, p_.ts_begin, p_.V, p_.eot, p_.max_initial};
    float lp = 0.0f;
    const int32_t token = choose_token(row_.data(), rules, tokens, first, T, u.gen, &s_.sample_probs, lp);
    // Sum and count give judge the mean log probability of this attempt.
    u.lp_sum += lp;
    u.lp_count += 1;
    return token;
}

// One attempt against Whisper's quality tests: accepted, silent, or left
// for the next temperature; the best attempt so far is kept for when every
// one fails (better_try), as the single run keeps it.
void BatchDecoder::judge(size_t i, const std::vector<int32_t>& tokens, bool ended) {
    BatchUtterance& u = u_[i];
    std::vector<int32_t> text;
    // Timestamps and other special tokens stay out of the text but remain in tokens, from which
    // the segments are split.
    for (int32_t t : tokens) {
        const bool ts = t >= p_.ts_begin && t < p_.V;
        if (t >= 0 && t <= kLastTextToken && !ts) text.push_back(t);
    }
    std::vector<int32_t> judged = tokens;
    if (ended) judged.push_back(p_.eot);
    // An attempt without a single chosen token gets minus infinity, which fails any finite log
    // probability threshold.
    const TryFigures f{compression_ratio(judged, p_.V),
                       u.lp_count > 0 ? static_cast<float>(u.lp_sum / u.lp_count) : -INFINITY};
    const bool passed = f.compression_ratio <= ext_.compression_ratio_threshold && f.avg_logprob >= ext_.logprob_threshold;
    // Silence needs both signs. With thresholds of 0.6 and -1.0, nsp 0.7 and a mean of -1.3 is
    // silence, while nsp 0.7 and a mean of -0.5 that failed on compression is tried again.
    const bool silent = !passed && u.nsp > ext_.no_speech_threshold && f.avg_logprob < ext_.logprob_threshold;
    if (silent) {
        finish_utterance(i, {}, {});
        return;
    }
    if (passed) {
        finish_utterance(i, tokens, text);
        return;
    }
    if (!u.has_best || better_try(f, u.best, ext_.compression_ratio_threshold)) {
        u.best_tokens = tokens;
        u.best_text = std::move(text);
        u.best = f;
        u.has_best = true;
    }
}

void BatchDecoder::finish_utterance(size_t i, const std::vector<int32_t>& tokens, const std::vector<int32_t>& text) {
    BatchUtterance& u = u_[i];
    SegmentSplit split;
    // Frames are 10 ms long and the window begins at u.start. A start of 120 in 3000 frames leaves
    // 2880, and times are offset by 1200 ms.
    const int32_t n_win = p_.win_frames - u.start;
    split_segments(split, tokens, tok_, static_cast<int64_t>(u.start) * 10, n_win, p_.want_ts, p_.ts_begin, p_.V);
    // Set before the early return too, so a row handed back as serial is not decoded at the next
    // temperature.
    u.done = true;
    if (split.seek_advance > 0 && split.seek_advance < n_win) {
        u.serial = true;  // cut before the window's end: long form belongs to the single run
        return;
    }
    UtteranceResult r;
    const std::string full =
        text.empty() ? std::string()
                     : blocks::trim_whitespace(tok_.decode(text.data(), static_cast<int32_t>(text.size())));
    if (p_.want_ts) {
        // The segments hold their sound, as the single run's do.
        fit_segments(u.loud, split.segments, 0, static_cast<int64_t>(u.start) * 10, static_cast<int64_t>(p_.win_frames) * 10);
        r.segments = std::move(split.segments);
        r.timestamp_kind = TRANSCRIBE_TIMESTAMPS_SEGMENT;
    } else {
        // Without timestamps the whole text becomes one segment, even when it is empty.
        SegmentRecord seg;
        seg.text = full;
        r.segments.push_back(std::move(seg));
        r.timestamp_kind = TRANSCRIBE_TIMESTAMPS_NONE;
    }
    r.full_text = full;
    render_raw_text(r.raw_text, tok_, tokens, p_.ts_begin);
    r.language = u.language;
    r.has_result = true;
    r.status = TRANSCRIBE_STATUS_OK;
    // Stage times are shared out evenly among the batched utterances. dec_us is not measured yet
    // at this point; run() writes the real decode share at the end.
    const int64_t per = std::max(1, p_.n_batched);
    r.mel_us = p_.mel_us / per;
    r.encode_us = p_.enc_us / per;
    r.decode_us = p_.dec_us / per;
    u.result = std::move(r);
    u.has_record = true;
}

transcribe_status BatchDecoder::run() {
    if (transcribe_status st = prepare_cache(); st != TRANSCRIBE_STATUS_OK) return st;
    const int64_t t_dec = ggml_time_us();
    // Must be counted before any utterance is finished, because finish_utterance divides by it.
    p_.n_batched = static_cast<int32_t>(
        std::count_if(u_.begin(), u_.end(), [](const BatchUtterance& u) { return u.batchable; }));
    if (transcribe_status st = cross_keys_and_values(); st != TRANSCRIBE_STATUS_OK) return st;
    make_cross_mask();
    logits_.assign(static_cast<size_t>(p_.n) * p_.V, 0.0f);
    row_.assign(static_cast<size_t>(p_.V), 0.0f);

    // The first view of the cache is 64 positions, or the largest power of two that fits a smaller
    // cache: a cap of 40 gives 32.
    int32_t window = p_.cap >= 64 ? 64 : 1;
    if (p_.cap < 64)
        while (window * 2 <= p_.cap) window *= 2;
    BatchedStepLoop loop(
        &s_, s_.sched, [this](int32_t n_kv, EncDecStepIO& io) { return rebuild_step(n_kv, io); }, p_.n, p_.cap, p_.eot);
    p_.window = window;
    if (!loop.start(window)) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;

    // A seed of 0 means none was named. Row i draws from its own generator, seeded with seed + i,
    // so its samples do not depend on how many tokens other rows draw. The generators are not
    // reseeded between temperatures.
    const uint32_t seed = ext_.seed != 0 ? ext_.seed : kDefaultBatchSeed;
    for (int32_t i = 0; i < p_.n; ++i) u_[i].gen.seed(seed + static_cast<uint32_t>(i));

    const size_t n = u_.size();
    for (size_t t = 0; t < p_.temps.size(); ++t) {
        std::vector<uint8_t> active(n), ended;
        for (size_t i = 0; i < n; ++i) active[i] = u_[i].batchable && !u_[i].done;
        // Stops as soon as no row is left to retry, so the higher temperatures are often never
        // run.
        if (std::none_of(active.begin(), active.end(), [](uint8_t a) { return a != 0; })) break;
        // The figures describe one attempt; carried over, they would mix the previous
        // temperature's tokens into the mean.
        for (BatchUtterance& u : u_) {
            u.lp_sum = 0.0;
            u.lp_count = 0;
        }
        PassPolicy policy(*this, p_, u_, p_.temps[t], t);
        std::vector<std::vector<int32_t>> tokens(n);
        const transcribe_status st = loop.pass(policy, p_.prefix_len, kMaxNewTokens, active, tokens, ended);
        // Stored before the status check, since the loop may have changed its view during the
        // pass.
        p_.window = loop.n_kv();
        if (st != TRANSCRIBE_STATUS_OK) return st;
        for (size_t i = 0; i < n; ++i)
            if (active[i]) judge(i, tokens[i], ended[i] != 0);
    }
    // These rows failed at each temperature tried and were not silent, so the best attempt kept by
    // judge is used.
    for (size_t i = 0; i < n; ++i)
        if (u_[i].batchable && !u_[i].done) finish_utterance(i, u_[i].best_tokens, u_[i].best_text);
    p_.dec_us = ggml_time_us() - t_dec;
    // Only now is the total known, so the share written by finish_utterance is replaced. Rows
    // handed back as serial have no record and are skipped.
    for (BatchUtterance& u : u_)
        if (u.batchable && u.has_record) u.result.decode_us = p_.dec_us / std::max(1, p_.n_batched);
    return TRANSCRIBE_STATUS_OK;
}

}  // namespace

transcribe_status decode_batched(WhisperSession& s, const WhisperModel& m, const transcribe_whisper_run_ext& ext,
                                 BatchDecodePlan& plan, std::vector<BatchUtterance>& u) {
    BatchDecoder d(s, m, ext, plan, u);
    return d.run();
}

}  // namespace transcribe::whisper
