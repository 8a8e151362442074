#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>

#include "blocks/batch.hpp"
#include "blocks/dump.hpp"
#include "core/backend.hpp"
#include "core/log.hpp"
#include "whisper/arch.hpp"
#include "whisper/decode.hpp"
#include "whisper/graphs.hpp"
#include "whisper/model.hpp"
#include "whisper/session.hpp"
#include "whisper/temperatures.hpp"

namespace transcribe::whisper {

transcribe_status run_serial_batch(WhisperSession& s, const float* const* pcm, const int32_t* n_samples, int32_t n,
                                   const transcribe_run_params* params);

namespace {

constexpr size_t kMiB = 1024 * 1024;
constexpr uint32_t kDefaultBatchSeed = 1463005566u;

bool abort_requested(WhisperSession& s) {
    if (s.abort_callback != nullptr && s.abort_callback(s.abort_user_data)) {
        s.was_aborted = true;
        return true;
    }
    return false;
}

UtteranceResult run_one(WhisperSession& s, const float* pcm, int32_t n, const transcribe_run_params* params) {
    if (pcm == nullptr || n < 1) {
        UtteranceResult r;
        r.status = TRANSCRIBE_STATUS_INVALID_ARGUMENT;
        return r;
    }
    const transcribe_status st = run(&s, pcm, n, params);
    if (st == TRANSCRIBE_STATUS_OK) return UtteranceResult::from_session(s, st);
    UtteranceResult r;
    r.status = st;
    return r;
}

bool gpu_kind(int32_t kind) {
    return (kind >= TRANSCRIBE_BACKEND_KIND_METAL && kind <= TRANSCRIBE_BACKEND_KIND_SYCL) ||
           kind == TRANSCRIBE_BACKEND_KIND_GPU;
}

struct Utterance {
    bool invalid = false, serial = false, batchable = false;
    std::vector<float> mel;
    std::vector<float> enc;
    int32_t T_enc = 0;
    std::vector<int32_t> prefix;
    std::string language;
    UtteranceResult result;
    bool has_record = false;
    // decoding state
    std::vector<int32_t> tokens, text, best_tokens, best_text;
    double lp_sum = 0.0;
    int32_t lp_count = 0;
    bool ended = false, finished = false, done = false;
    int32_t cur = 0;
    float nsp = 0.0f;
    std::mt19937 gen;
};

class BatchRun {
public:
    BatchRun(WhisperSession& s, const WhisperModel& m, const transcribe_whisper_run_ext& ext)
        : s_(s), m_(m), hp_(m.hparams), tok_(*m.tokenizer()), ext_(ext) {}
    transcribe_status go(const float* const* pcm, const int32_t* n_samples, int32_t n, const transcribe_run_params* params);

private:
    bool prepare(const transcribe_run_params* params);
    transcribe_status encode_all();
    transcribe_status decode_batched();
    bool recreate_compute_ctx(size_t size);
    bool rebuild_batched_step(int32_t window);
    bool ensure_step_window(int32_t p);
    transcribe_status run_batched_step(int32_t p);
    transcribe_status decode_pass(float T, size_t t);
    int32_t select_token(float T, size_t i, bool first);
    void record(Utterance& u, int32_t token);
    void finish_utterance(size_t i, const std::vector<int32_t>& tokens, const std::vector<int32_t>& text);
    void fetch_logits();

    WhisperSession& s_;
    const WhisperModel& m_;
    const WhisperHParams& hp_;
    const Tokenizer& tok_;
    transcribe_whisper_run_ext ext_;

    int32_t n_ = 0, V_ = 0, n_text_ctx_ = 0, n_mels_ = 0, win_samples_ = 0, win_frames_ = 0;
    int32_t eot_ = 0, ts_begin_ = 0, no_speech_ = 0;
    bool want_ts_ = false, multilingual_ = false;
    int32_t lang_token_ = -1, task_token_ = -1;
    std::vector<int32_t> prompt_prefix_;
    int32_t prefix_len_ = 0, prompt_len_ = 0, cap_ = 0, window_ = 0, T_max_ = 0, n_batched_ = 0;
    std::vector<float> temps_;
    int32_t max_initial_ = -1;
    std::vector<Utterance> u_;
    int64_t mel_us_ = 0, enc_us_ = 0, dec_us_ = 0;

    BatchedStepGraph sg_;
    std::vector<int32_t> tok_ids_, pos_ids_;
    std::vector<int64_t> kv_idx_;
    std::vector<ggml_fp16_t> self_mask_, cross_mask_;
    std::vector<float> logits_, row_;
    ggml_fp16_t f16_zero_{}, f16_hidden_{};
};

bool BatchRun::prepare(const transcribe_run_params* params) {
    V_ = hp_.dec_vocab_size;
    n_text_ctx_ = hp_.dec_max_target_positions;
    n_mels_ = hp_.enc_num_mel_bins;
    win_samples_ = hp_.n_samples > 0 ? hp_.n_samples : 480000;
    win_frames_ = hp_.nb_max_frames > 0 ? hp_.nb_max_frames : 3000;
    eot_ = tok_.eos_id >= 0 ? tok_.eos_id : 50257;
    ts_begin_ = hp_.no_timestamps_token_id + 1;
    no_speech_ = hp_.no_timestamps_token_id - 1;
    multilingual_ = m_.capabilities.lang_detect;
    const uint32_t task = params != nullptr ? params->task : static_cast<uint32_t>(TRANSCRIBE_TASK_TRANSCRIBE);

    // Anything unusual goes to the single run, which reports it properly.
    if (multilingual_) {
        task_token_ = task == TRANSCRIBE_TASK_TRANSLATE ? hp_.translate_token_id : hp_.transcribe_token_id;
        if (task_token_ < 0) return false;
    } else if (task == TRANSCRIBE_TASK_TRANSLATE) {
        return false;
    }
    const char* lang = params != nullptr ? params->language : nullptr;
    if (lang != nullptr && *lang != '\0') {
        if (!multilingual_) {
            if (std::strcmp(lang, "en") != 0) return false;
        } else {
            const auto it = std::find(m_.languages.begin(), m_.languages.end(), std::string(lang));
            const size_t idx = static_cast<size_t>(it - m_.languages.begin());
            if (it == m_.languages.end() || idx >= m_.language_token_ids.size() || m_.language_token_ids[idx] < 0)
                return false;
            lang_token_ = m_.language_token_ids[idx];
        }
    }

    int32_t P = hp_.prev_sot_token_id >= 0 ? hp_.prev_sot_token_id : tok_.token_id("<|startofprev|>");
    if (P >= V_) P = -1;  // no embedding row: as if the model had none
    const bool has_tokens = ext_.prompt_tokens != nullptr && ext_.n_prompt_tokens != 0;
    const bool has_text = ext_.initial_prompt != nullptr && *ext_.initial_prompt != '\0';
    std::vector<int32_t> prompt;
    if ((has_tokens || has_text) && P < 0) return false;
    const int32_t C = ext_.max_prompt_tokens >= 1 ? ext_.max_prompt_tokens : n_text_ctx_ / 2 - 1;
    if (has_tokens) {
        if (ext_.prompt_tokens[0] == P) return false;
        for (uint64_t i = 0; i < ext_.n_prompt_tokens; ++i) {
            const int32_t id = ext_.prompt_tokens[i];
            if (id < 0 || id >= eot_) return false;  // the single run refuses it
            prompt.push_back(id);
        }
    } else if (has_text) {
        const std::string trimmed = trim_blanks(ext_.initial_prompt);
        if (!trimmed.empty()) {
            std::string text(1, ' ');
            text += trimmed;
            for (size_t pos = 0; (pos = text.find("<|", pos)) != std::string::npos;) {
                const size_t close = text.find("|>", pos + 2);
                if (close == std::string::npos) break;
                if (tok_.token_id(text.substr(pos, close + 2 - pos)) >= eot_) return false;
                pos = close + 2;
            }
            transcribe_status st = TRANSCRIBE_STATUS_OK;
            try {
                st = tok_.encode(text, prompt);
            } catch (const std::invalid_argument&) {
                st = TRANSCRIBE_STATUS_INVALID_ARGUMENT;
            }
            if (st != TRANSCRIBE_STATUS_OK) return false;
            for (int32_t id : prompt)
                if (id >= eot_ || id < 0) return false;
        }
    }
    if (static_cast<int64_t>(prompt.size()) > C) prompt.erase(prompt.begin(), prompt.end() - C);
    if (!prompt.empty()) {
        prompt_prefix_.push_back(P);
        prompt_prefix_.insert(prompt_prefix_.end(), prompt.begin(), prompt.end());
    }
    prompt_len_ = static_cast<int32_t>(prompt_prefix_.size());
    prefix_len_ = prompt_len_ + 1 + (multilingual_ ? 2 : 0) + (want_ts_ ? 0 : 1);
    cap_ = 256;
    while (cap_ < prefix_len_ + 256) cap_ *= 2;
    cap_ = std::min(cap_, n_text_ctx_);
    // Every prefix position is written into the cache; a longer one is the single run's to refuse.
    if (prefix_len_ >= cap_) return false;

    // A list that never ends is the single run's to refuse.
    if (!temperature_schedule(ext_.temperature, ext_.temperature_increment, temps_)) return false;
    const double mi = ext_.max_initial_timestamp;
    max_initial_ = (mi < 0 || !std::isfinite(mi)) ? -1 : static_cast<int32_t>(std::floor(mi / 0.02));
    return true;
}

transcribe_status BatchRun::encode_all() {
    const int32_t D = hp_.dec_d_model;
    for (size_t i = 0; i < u_.size(); ++i) {
        Utterance& u = u_[i];
        if (!u.batchable) continue;
        if (abort_requested(s_)) return TRANSCRIBE_STATUS_ABORTED;
        const int64_t t0 = ggml_time_us();
        int32_t T_enc = 0;
        if (run_encoder(s_, m_, u.mel.data(), n_mels_, win_frames_, false, T_enc) != TRANSCRIBE_STATUS_OK || T_enc < 1) {
            u.batchable = false;
            u.serial = true;
            continue;
        }
        enc_us_ += ggml_time_us() - t0;
        u.enc.resize(static_cast<size_t>(T_enc) * D);
        ggml_backend_tensor_get(s_.enc_out.enc_out, u.enc.data(), 0, u.enc.size() * sizeof(float));
        u.T_enc = T_enc;
        T_max_ = std::max(T_max_, T_enc);

        int32_t lang = lang_token_;
        if (multilingual_ && lang < 0 && !m_.language_token_ids.empty()) {
            s_.enc_out_host = u.enc;
            std::vector<float> row(static_cast<size_t>(V_));
            if (auto st = language_logits(s_, m_, T_enc, row.data()); st != TRANSCRIBE_STATUS_OK) return st;
            int32_t best = -1;
            float best_v = -INFINITY;
            for (size_t k = 0; k < m_.language_token_ids.size(); ++k) {
                const int32_t id = m_.language_token_ids[k];
                if (id < 0 || id >= V_) continue;
                if (row[id] > best_v) {
                    best_v = row[id];
                    best = static_cast<int32_t>(k);
                }
            }
            if (best < 0) {
                u.batchable = false;
                u.serial = true;
                continue;
            }
            lang = m_.language_token_ids[best];
            if (static_cast<size_t>(best) < m_.languages.size()) u.language = m_.languages[best];
        }
        u.prefix = prompt_prefix_;
        u.prefix.push_back(hp_.decoder_start_token_id);
        if (multilingual_) {
            u.prefix.push_back(lang);
            u.prefix.push_back(task_token_);
        }
        if (!want_ts_) u.prefix.push_back(hp_.no_timestamps_token_id);
    }
    return TRANSCRIBE_STATUS_OK;
}

bool BatchRun::recreate_compute_ctx(size_t size) {
    if (s_.compute_ctx != nullptr) ggml_free(s_.compute_ctx);
    s_.compute_ctx_size = 0;
    ggml_init_params p{size, nullptr, true};
    s_.compute_ctx = ggml_init(p);
    if (s_.compute_ctx == nullptr) return false;
    s_.compute_ctx_size = size;
    return true;
}

bool BatchRun::rebuild_batched_step(int32_t window) {
    if (!recreate_compute_ctx(32 * kMiB)) return false;
    build_step_graph_batched(sg_, s_.compute_ctx, m_.weights, hp_, s_.kv_cache, window, T_max_, n_, s_.flash_decoder);
    if (sg_.graph == nullptr || sg_.logits == nullptr) return false;
    ggml_backend_sched_reset(s_.sched);
    if (!ggml_backend_sched_alloc_graph(s_.sched, sg_.graph)) return false;
    ggml_backend_tensor_set(sg_.cross_mask, cross_mask_.data(), 0, cross_mask_.size() * sizeof(ggml_fp16_t));
    return true;
}

bool BatchRun::ensure_step_window(int32_t p) {
    if (p < window_) return true;
    int32_t next = window_;
    while (next <= p && next < cap_) next *= 2;
    next = std::min(next, cap_);
    if (next == window_) return true;
    std::vector<ggml_fp16_t> mask(static_cast<size_t>(n_) * next, f16_hidden_);
    for (int32_t b = 0; b < n_; ++b)
        for (int32_t k = 0; k < p; ++k) mask[static_cast<size_t>(b) * next + k] = f16_zero_;
    self_mask_ = std::move(mask);
    window_ = next;
    return rebuild_batched_step(window_);
}

transcribe_status BatchRun::run_batched_step(int32_t p) {
    for (int32_t b = 0; b < n_; ++b) {
        pos_ids_[b] = p;
        kv_idx_[b] = p;
        self_mask_[static_cast<size_t>(b) * window_ + p] = f16_zero_;
    }
    ggml_backend_tensor_set(sg_.token_ids, tok_ids_.data(), 0, tok_ids_.size() * sizeof(int32_t));
    ggml_backend_tensor_set(sg_.pos_ids, pos_ids_.data(), 0, pos_ids_.size() * sizeof(int32_t));
    ggml_backend_tensor_set(sg_.kv_idx, kv_idx_.data(), 0, kv_idx_.size() * sizeof(int64_t));
    ggml_backend_tensor_set(sg_.self_mask, self_mask_.data(), 0, self_mask_.size() * sizeof(ggml_fp16_t));
    if (ggml_backend_sched_graph_compute(s_.sched, sg_.graph) != GGML_STATUS_SUCCESS) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    return TRANSCRIBE_STATUS_OK;
}

void BatchRun::fetch_logits() {
    ggml_backend_tensor_get(sg_.logits, logits_.data(), 0, logits_.size() * sizeof(float));
}

int32_t BatchRun::select_token(float T, size_t i, bool first) {
    Utterance& u = u_[i];
    std::copy_n(logits_.begin() + static_cast<ptrdiff_t>(i) * V_, V_, row_.begin());
    suppress_tokens(row_.data(), V_, hp_.suppress_tokens);
    if (first) suppress_tokens(row_.data(), V_, hp_.begin_suppress_tokens);
    apply_timestamp_rules(row_.data(), u.tokens.data(), u.tokens.data() + u.tokens.size(), want_ts_,
                          hp_.no_timestamps_token_id, ts_begin_, V_, eot_, max_initial_);
    int32_t token = 0;
    float lp = 0.0f;
    if (T <= 0.0f) {
        token = pick_greedy(row_.data(), V_, lp);
    } else {
        token = sample_token(row_.data(), V_, u.gen, &s_.sample_probs, T);
        lp = token_logprob(row_.data(), V_, token, T);
    }
    u.lp_sum += lp;
    u.lp_count += 1;
    return token;
}

void BatchRun::record(Utterance& u, int32_t token) {
    u.cur = token;
    if (token == eot_) {
        u.finished = u.ended = true;
        return;
    }
    u.tokens.push_back(token);
    const bool ts = token >= ts_begin_ && token < V_;
    if (token >= 0 && token <= kLastTextToken && !ts) u.text.push_back(token);
}

transcribe_status BatchRun::decode_pass(float T, size_t t) {
    std::fill(self_mask_.begin(), self_mask_.end(), f16_hidden_);
    for (Utterance& u : u_) {
        u.tokens.clear();
        u.text.clear();
        u.lp_sum = 0.0;
        u.lp_count = 0;
        u.ended = false;
        u.finished = !u.batchable || u.done;
        u.cur = 0;
    }
    for (int32_t p = 0; p < prefix_len_; ++p) {
        if (abort_requested(s_)) return TRANSCRIBE_STATUS_ABORTED;
        if (!ensure_step_window(p)) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
        for (int32_t i = 0; i < n_; ++i) tok_ids_[i] = u_[i].batchable ? u_[i].prefix[p] : eot_;
        if (run_batched_step(p) != TRANSCRIBE_STATUS_OK) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
        if (t == 0 && p == prompt_len_ && no_speech_ >= 0 && no_speech_ < V_) {
            fetch_logits();
            for (int32_t i = 0; i < n_; ++i)
                if (u_[i].batchable) u_[i].nsp = no_speech_prob(logits_.data() + static_cast<size_t>(i) * V_, V_, no_speech_);
        }
    }
    fetch_logits();
    for (int32_t i = 0; i < n_; ++i)
        if (u_[i].batchable && !u_[i].finished) record(u_[i], select_token(T, static_cast<size_t>(i), true));
    for (int32_t pos = prefix_len_;; ++pos) {
        if (abort_requested(s_)) return TRANSCRIBE_STATUS_ABORTED;
        if (std::all_of(u_.begin(), u_.end(), [](const Utterance& u) { return u.finished; })) return TRANSCRIBE_STATUS_OK;
        if (pos >= cap_) return TRANSCRIBE_STATUS_OK;
        if (!ensure_step_window(pos)) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
        for (int32_t i = 0; i < n_; ++i) tok_ids_[i] = u_[i].finished ? eot_ : u_[i].cur;
        if (run_batched_step(pos) != TRANSCRIBE_STATUS_OK) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
        fetch_logits();
        for (int32_t i = 0; i < n_; ++i)
            if (!u_[i].finished) record(u_[i], select_token(T, static_cast<size_t>(i), false));
        if (pos == prefix_len_ + 254) return TRANSCRIBE_STATUS_OK;
    }
}

void BatchRun::finish_utterance(size_t i, const std::vector<int32_t>& tokens, const std::vector<int32_t>& text) {
    Utterance& u = u_[i];
    SegmentSplit split;
    split_segments(split, tokens, tok_, 0, win_frames_, want_ts_, ts_begin_, V_);
    u.done = true;
    if (split.seek_advance > 0 && split.seek_advance < win_frames_) {
        u.serial = true;  // cut before the window's end: long form belongs to the single run
        return;
    }
    UtteranceResult r;
    const std::string full = text.empty() ? std::string() : trim_blanks(tok_.decode(text.data(), static_cast<int32_t>(text.size())));
    if (want_ts_) {
        r.segments = std::move(split.segments);
        r.timestamp_kind = TRANSCRIBE_TIMESTAMPS_SEGMENT;
    } else {
        SegmentRecord seg;
        seg.text = full;
        r.segments.push_back(std::move(seg));
        r.timestamp_kind = TRANSCRIBE_TIMESTAMPS_NONE;
    }
    r.full_text = full;
    render_raw_text(r.raw_text, tok_, tokens, ts_begin_);
    r.language = u.language;
    r.has_result = true;
    r.status = TRANSCRIBE_STATUS_OK;
    const int64_t per = std::max(1, n_batched_);
    r.mel_us = mel_us_ / per;
    r.encode_us = enc_us_ / per;
    r.decode_us = dec_us_ / per;
    u.result = std::move(r);
    u.has_record = true;
}

transcribe_status BatchRun::decode_batched() {
    KvCache& kv = s_.kv_cache;
    int32_t type = GGML_TYPE_F16;
    if (s_.kv_type == 1) {
        type = GGML_TYPE_F32;
    } else if (s_.kv_type != 2 && !m_.weights.dec_layers.empty() && m_.weights.dec_layers[0].self_q_w->type == GGML_TYPE_F32) {
        type = GGML_TYPE_F32;
    }
    if (kv.buffer != nullptr && kv.n_seq == n_ && kv.n_cross == T_max_ && kv.n_ctx == cap_) {
        ggml_backend_buffer_clear(kv.buffer, 0);
        kv.n_past = 0;
        kv.cross_ready = false;
    } else {
        if (kv.buffer != nullptr) kv_cache_free(kv);
        if (!kv_cache_init_batched(kv, m_.selection.primary, cap_, T_max_, hp_.dec_d_model,
                                   static_cast<int32_t>(m_.weights.dec_layers.size()), n_, type)) {
            log_printf(TRANSCRIBE_LOG_LEVEL_ERROR, "whisper run_batch: kv_cache_init_batched failed");
            return TRANSCRIBE_STATUS_BACKEND_ERROR;
        }
    }
    const int64_t t_dec = ggml_time_us();
    n_batched_ = static_cast<int32_t>(std::count_if(u_.begin(), u_.end(), [](const Utterance& u) { return u.batchable; }));

    const int32_t D = hp_.dec_d_model;
    if (!recreate_compute_ctx(16 * kMiB)) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    DecoderGraph cg;
    build_cross_kv_graph_batched(cg, s_.compute_ctx, m_.weights, hp_, kv, T_max_, n_);
    if (cg.graph == nullptr) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    ggml_backend_sched_reset(s_.sched);
    if (!ggml_backend_sched_alloc_graph(s_.sched, cg.graph)) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    std::vector<float> enc(static_cast<size_t>(n_) * T_max_ * D, 0.0f);
    for (int32_t i = 0; i < n_; ++i)
        if (u_[i].batchable) std::copy(u_[i].enc.begin(), u_[i].enc.end(), enc.begin() + static_cast<ptrdiff_t>(i) * T_max_ * D);
    ggml_backend_tensor_set(cg.encoder_out, enc.data(), 0, enc.size() * sizeof(float));
    if (ggml_backend_sched_graph_compute(s_.sched, cg.graph) != GGML_STATUS_SUCCESS) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    kv.cross_ready = true;

    f16_zero_ = ggml_fp32_to_fp16(0.0f);
    f16_hidden_ = ggml_fp32_to_fp16(-INFINITY);
    cross_mask_.assign(static_cast<size_t>(n_) * T_max_, f16_hidden_);
    for (int32_t i = 0; i < n_; ++i) {
        // A row with nothing open would give no attention at all.
        const int32_t open = u_[i].batchable ? std::min(u_[i].T_enc, T_max_) : 1;
        for (int32_t k = 0; k < open; ++k) cross_mask_[static_cast<size_t>(i) * T_max_ + k] = f16_zero_;
    }
    window_ = cap_ >= 64 ? 64 : 1;
    if (cap_ < 64) {
        while (window_ * 2 <= cap_) window_ *= 2;
    }
    self_mask_.assign(static_cast<size_t>(n_) * window_, f16_hidden_);
    tok_ids_.assign(static_cast<size_t>(n_), 0);
    pos_ids_.assign(static_cast<size_t>(n_), 0);
    kv_idx_.assign(static_cast<size_t>(n_), 0);
    logits_.assign(static_cast<size_t>(n_) * V_, 0.0f);
    row_.assign(static_cast<size_t>(V_), 0.0f);
    if (!rebuild_batched_step(window_)) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;

    const uint32_t seed = ext_.seed != 0 ? ext_.seed : kDefaultBatchSeed;
    for (int32_t i = 0; i < n_; ++i) u_[i].gen.seed(seed + static_cast<uint32_t>(i));

    for (size_t t = 0; t < temps_.size(); ++t) {
        if (std::none_of(u_.begin(), u_.end(), [](const Utterance& u) { return u.batchable && !u.done; })) break;
        if (transcribe_status st = decode_pass(temps_[t], t); st != TRANSCRIBE_STATUS_OK) return st;
        for (int32_t i = 0; i < n_; ++i) {
            Utterance& u = u_[i];
            if (!u.batchable || u.done) continue;
            std::vector<int32_t> judged = u.tokens;
            if (u.ended) judged.push_back(eot_);
            const float cr = compression_ratio(judged, V_);
            const float avg = u.lp_count > 0 ? static_cast<float>(u.lp_sum / u.lp_count) : -INFINITY;
            u.best_tokens = u.tokens;
            u.best_text = u.text;
            if (u.nsp <= ext_.no_speech_threshold || avg >= ext_.logprob_threshold) {
                if (cr <= ext_.compression_ratio_threshold && avg >= ext_.logprob_threshold) {
                    finish_utterance(static_cast<size_t>(i), u.tokens, u.text);
                }
            } else {
                finish_utterance(static_cast<size_t>(i), {}, {});
            }
        }
    }
    for (int32_t i = 0; i < n_; ++i)
        if (u_[i].batchable && !u_[i].done) finish_utterance(static_cast<size_t>(i), u_[i].best_tokens, u_[i].best_text);
    dec_us_ = ggml_time_us() - t_dec;
    for (Utterance& u : u_)
        if (u.batchable && u.has_record) u.result.decode_us = dec_us_ / std::max(1, n_batched_);
    return TRANSCRIBE_STATUS_OK;
}

transcribe_status BatchRun::go(const float* const* pcm, const int32_t* n_samples, int32_t n,
                               const transcribe_run_params* params) {
    n_ = n;
    want_ts_ = params != nullptr && (params->timestamps == TRANSCRIBE_TIMESTAMPS_DEFAULT ||
                                     params->timestamps == TRANSCRIBE_TIMESTAMPS_SEGMENT);
    if (!prepare(params)) return run_serial_batch(s_, pcm, n_samples, n, params);
    u_.assign(static_cast<size_t>(n), Utterance{});
    for (int32_t i = 0; i < n; ++i) {
        Utterance& u = u_[i];
        if (pcm[i] == nullptr || n_samples[i] < 1) {
            u.invalid = true;
            u.result.status = TRANSCRIBE_STATUS_INVALID_ARGUMENT;
        } else if (n_samples[i] > win_samples_) {
            u.serial = true;
        } else {
            u.batchable = true;
        }
    }

    const int64_t t_mel = ggml_time_us();
    const int32_t workers = s_.n_threads >= 1 ? s_.n_threads : resolve_thread_count(8);
    run_parallel(n, workers, [&](int32_t i) {
        Utterance& u = u_[i];
        if (!u.batchable) return true;
        try {
            std::vector<float> padded(static_cast<size_t>(win_samples_), 0.0f);
            std::copy_n(pcm[i], std::min(n_samples[i], win_samples_), padded.begin());
            std::vector<float> out;
            int32_t bands = 0, frames = 0;
            const transcribe_status st = m_.frontend->compute(padded.data(), padded.size(), out, bands, frames, 1);
            // The encoder takes exactly one window of frames.
            if (st != TRANSCRIBE_STATUS_OK || frames < win_frames_ || bands != n_mels_) {
                u.batchable = false;
                return true;
            }
            u.mel.assign(static_cast<size_t>(win_frames_) * bands, 0.0f);
            for (int32_t b = 0; b < bands; ++b)
                for (int32_t f = 0; f < win_frames_; ++f)
                    u.mel[static_cast<size_t>(f) * bands + b] = out[static_cast<size_t>(b) * frames + f];
        } catch (...) {
            // Not on the caller's thread: the single run meets the same failure where it is reported.
            u.mel.clear();
            u.batchable = false;
        }
        return true;
    });
    mel_us_ = ggml_time_us() - t_mel;
    for (Utterance& u : u_)
        if (!u.invalid && !u.serial && !u.batchable) u.serial = true;

    if (transcribe_status st = encode_all(); st != TRANSCRIBE_STATUS_OK) return st;

    const bool any_batchable = std::any_of(u_.begin(), u_.end(), [](const Utterance& u) { return u.batchable; });
    if (T_max_ < 1 || !any_batchable) {
        for (int32_t i = 0; i < n; ++i)
            if (!u_[i].invalid) u_[i].result = run_one(s_, pcm[i], n_samples[i], params);
    } else {
        if (transcribe_status st = decode_batched(); st != TRANSCRIBE_STATUS_OK) return st;
        for (int32_t i = 0; i < n; ++i) {
            Utterance& u = u_[i];
            if (u.invalid || !u.serial || u.has_record) continue;
            if (abort_requested(s_)) return TRANSCRIBE_STATUS_ABORTED;
            u.result = run_one(s_, pcm[i], n_samples[i], params);
        }
    }
    if (env::flag("TRANSCRIBE_PERF_DEBUG")) {
        const int32_t n_serial = static_cast<int32_t>(std::count_if(u_.begin(), u_.end(), [](const Utterance& u) { return u.serial; }));
        log_printf(TRANSCRIBE_LOG_LEVEL_DEBUG,
                   "whisper run_batch: n=%d batched=%d serial=%d tiers=%d want_ts=%d T_enc_max=%d kv_window=%d (cap %d) "
                   "prompt=%d\n  mel=%.1fms (parallel)  enc=%.1fms (serial x%d)  decode=%.1fms (batched)",
                   n, n, n_serial, static_cast<int>(temps_.size()), want_ts_ ? 1 : 0, T_max_, window_, cap_, prefix_len_,
                   mel_us_ / 1000.0, enc_us_ / 1000.0, n_batched_, dec_us_ / 1000.0);
    }
    for (Utterance& u : u_) s_.batch_results.push_back(std::move(u.result));
    return TRANSCRIBE_STATUS_OK;
}

}  // namespace

transcribe_status run_serial_batch(WhisperSession& s, const float* const* pcm, const int32_t* n_samples, int32_t n,
                                   const transcribe_run_params* params) {
    for (int32_t i = 0; i < n; ++i) {
        if (abort_requested(s)) return TRANSCRIBE_STATUS_ABORTED;
        s.batch_results.push_back(run_one(s, pcm[i], n_samples[i], params));
    }
    return TRANSCRIBE_STATUS_OK;
}

transcribe_status whisper_run_batch(transcribe_session* session, const float* const* pcm, const int32_t* n_samples,
                                    int32_t n, const transcribe_run_params* params) {
    auto* s = dynamic_cast<WhisperSession*>(session);
    if (n < 1 || s == nullptr || pcm == nullptr || n_samples == nullptr) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    const auto* m = dynamic_cast<const WhisperModel*>(s->model);
    if (m == nullptr || m->selection.backends.empty() || !m->frontend) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    const transcribe_ext_header* hdr = params != nullptr ? params->ext : nullptr;
    if (transcribe_status st = transcribe_ext_check(hdr, kRunExtKind, sizeof(transcribe_whisper_run_ext));
        st != TRANSCRIBE_STATUS_OK)
        return st;
    transcribe_whisper_run_ext ext;
    transcribe_whisper_run_ext_init(&ext);
    if (hdr != nullptr) std::memcpy(&ext, hdr, sizeof(ext));

    const bool batched_kind = gpu_kind(m->selection.primary_kind) || s->force_batched_decoding;
    const uint32_t ts = params != nullptr ? params->timestamps : static_cast<uint32_t>(TRANSCRIBE_TIMESTAMPS_NONE);
    const bool bad_condition = ext.prompt_condition == TRANSCRIBE_WHISPER_PROMPT_ALL_SEGMENTS && !ext.condition_on_prev_tokens;
    if (n == 1 || !batched_kind || !s->flash_decoder || debug::dump_enabled() || ts == TRANSCRIBE_TIMESTAMPS_WORD ||
        bad_condition) {
        return run_serial_batch(*s, pcm, n_samples, n, params);
    }
    debug::init_dump_dir();
    BatchRun r(*s, *m, ext);
    return r.go(pcm, n_samples, n, params);
}

}  // namespace transcribe::whisper
