#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>

#include "blocks/batch.hpp"
#include "blocks/dump.hpp"
#include "core/backend.hpp"
#include "core/log.hpp"
#include "whisper/arch.hpp"
#include "whisper/batch_decode.hpp"
#include "whisper/caller_prompt.hpp"
#include "whisper/decode.hpp"
#include "whisper/graphs.hpp"
#include "whisper/model.hpp"
#include "whisper/session.hpp"
#include "whisper/temperatures.hpp"

namespace transcribe::whisper {

transcribe_status run_serial_batch(WhisperSession& s, const float* const* pcm, const int32_t* n_samples, int32_t n,
                                   const transcribe_run_params* params);

namespace {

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

class BatchRun {
public:
    BatchRun(WhisperSession& s, const WhisperModel& m, const transcribe_whisper_run_ext& ext)
        : s_(s), m_(m), hp_(m.hparams), tok_(*m.tokenizer()), ext_(ext) {}
    transcribe_status go(const float* const* pcm, const int32_t* n_samples, int32_t n, const transcribe_run_params* params);

private:
    bool prepare(const transcribe_run_params* params);
    transcribe_status encode_all();
    transcribe_status decode_together();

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
    std::vector<BatchUtterance> u_;
    int64_t mel_us_ = 0, enc_us_ = 0, dec_us_ = 0;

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

    const int32_t P = previous_text_token(hp_, tok_);
    const bool has_tokens = ext_.prompt_tokens != nullptr && ext_.n_prompt_tokens != 0;
    const bool has_text = ext_.initial_prompt != nullptr && *ext_.initial_prompt != '\0';
    if ((has_tokens || has_text) && P < 0) return false;
    const int32_t C = ext_.max_prompt_tokens >= 1 ? ext_.max_prompt_tokens : n_text_ctx_ / 2 - 1;
    std::vector<int32_t> prompt;
    // A prompt the single run refuses is the single run's to report.
    if (read_caller_prompt(ext_, tok_, P, eot_, C, prompt).kind != PromptFault::kNone) return false;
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
        BatchUtterance& u = u_[i];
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

// Hands the encoded utterances to the batched decoding and takes its report back.
transcribe_status BatchRun::decode_together() {
    BatchDecodePlan plan;
    plan.n = n_;
    plan.V = V_;
    plan.eot = eot_;
    plan.ts_begin = ts_begin_;
    plan.no_speech = no_speech_;
    plan.win_frames = win_frames_;
    plan.want_ts = want_ts_;
    plan.prefix_len = prefix_len_;
    plan.prompt_len = prompt_len_;
    plan.cap = cap_;
    plan.T_max = T_max_;
    plan.temps = temps_;
    plan.max_initial = max_initial_;
    plan.mel_us = mel_us_;
    plan.enc_us = enc_us_;
    const transcribe_status st = decode_batched(s_, m_, ext_, plan, u_);
    n_batched_ = plan.n_batched;
    window_ = plan.window;
    dec_us_ = plan.dec_us;
    return st;
}

transcribe_status BatchRun::go(const float* const* pcm, const int32_t* n_samples, int32_t n,
                               const transcribe_run_params* params) {
    n_ = n;
    want_ts_ = params != nullptr && (params->timestamps == TRANSCRIBE_TIMESTAMPS_DEFAULT ||
                                     params->timestamps == TRANSCRIBE_TIMESTAMPS_SEGMENT);
    if (!prepare(params)) return run_serial_batch(s_, pcm, n_samples, n, params);
    u_.assign(static_cast<size_t>(n), BatchUtterance{});
    for (int32_t i = 0; i < n; ++i) {
        BatchUtterance& u = u_[i];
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
        BatchUtterance& u = u_[i];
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
    for (BatchUtterance& u : u_)
        if (!u.invalid && !u.serial && !u.batchable) u.serial = true;

    if (transcribe_status st = encode_all(); st != TRANSCRIBE_STATUS_OK) return st;

    const bool any_batchable = std::any_of(u_.begin(), u_.end(), [](const BatchUtterance& u) { return u.batchable; });
    if (T_max_ < 1 || !any_batchable) {
        for (int32_t i = 0; i < n; ++i)
            if (!u_[i].invalid) u_[i].result = run_one(s_, pcm[i], n_samples[i], params);
    } else {
        if (transcribe_status st = decode_together(); st != TRANSCRIBE_STATUS_OK) return st;
        for (int32_t i = 0; i < n; ++i) {
            BatchUtterance& u = u_[i];
            if (u.invalid || !u.serial || u.has_record) continue;
            if (abort_requested(s_)) return TRANSCRIBE_STATUS_ABORTED;
            u.result = run_one(s_, pcm[i], n_samples[i], params);
        }
    }
    if (env::flag("TRANSCRIBE_PERF_DEBUG")) {
        const int32_t n_serial = static_cast<int32_t>(std::count_if(u_.begin(), u_.end(), [](const BatchUtterance& u) { return u.serial; }));
        log_printf(TRANSCRIBE_LOG_LEVEL_DEBUG,
                   "whisper run_batch: n=%d batched=%d serial=%d tiers=%d want_ts=%d T_enc_max=%d kv_window=%d (cap %d) "
                   "prompt=%d\n  mel=%.1fms (parallel)  enc=%.1fms (serial x%d)  decode=%.1fms (batched)",
                   n, n, n_serial, static_cast<int>(temps_.size()), want_ts_ ? 1 : 0, T_max_, window_, cap_, prefix_len_,
                   mel_us_ / 1000.0, enc_us_ / 1000.0, n_batched_, dec_us_ / 1000.0);
    }
    for (BatchUtterance& u : u_) s_.batch_results.push_back(std::move(u.result));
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
