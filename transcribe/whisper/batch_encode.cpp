// The batch's features and encoder outputs: one padded window per
// utterance, mel in parallel, each encoded in turn with its decoder prefix.
#include <algorithm>
#include <cmath>

#include "blocks/batch.hpp"
#include "core/backend.hpp"
#include "whisper/batch_run.hpp"

namespace transcribe::whisper {

// Every utterance with samples of at most one window is batchable; a longer
// one goes to the single run; one without samples has its record at once.
void BatchRun::classify(const float* const* pcm, const int32_t* n_samples) {
    u_.assign(static_cast<size_t>(p_.n), BatchUtterance{});
    for (int32_t i = 0; i < p_.n; ++i) {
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
}

// The log-mel window of every batchable utterance, in parallel; one whose
// features fail goes to the single run, which reports the failure.
void BatchRun::mel_stage(const float* const* pcm, const int32_t* n_samples) {
    const int64_t t_mel = ggml_time_us();
    const int32_t workers = batch_workers(s_.n_threads);
    run_parallel(p_.n, workers, [&](int32_t i) {
        BatchUtterance& u = u_[i];
        if (!u.batchable) return true;
        try {
            std::vector<float> padded(static_cast<size_t>(win_samples_), 0.0f);
            std::copy_n(pcm[i], std::min(n_samples[i], win_samples_), padded.begin());
            std::vector<float> out;
            int32_t bands = 0, frames = 0;
            const transcribe_status st = m_.frontend->compute(padded.data(), padded.size(), out, bands, frames, 1);
            // The encoder takes exactly one window of frames.
            if (st != TRANSCRIBE_STATUS_OK || frames < p_.win_frames || bands != n_mels_) {
                u.batchable = false;
                return true;
            }
            // With timestamps the window starts shortly before its first
            // sound, as the single run's does: frames from there on, zeros after.
            if (p_.want_ts) {
                u.loud = FrameLoudness(pcm[i], static_cast<size_t>(n_samples[i]), std::max(1, win_samples_ / p_.win_frames));
                u.start = window_start(u.loud, 0, p_.win_frames);
            }
            u.mel.assign(static_cast<size_t>(p_.win_frames) * bands, 0.0f);
            for (int32_t b = 0; b < bands; ++b)
                for (int32_t f = u.start; f < p_.win_frames; ++f)
                    u.mel[static_cast<size_t>(f - u.start) * bands + b] = out[static_cast<size_t>(b) * frames + f];
        } catch (...) {
            // Not on the caller's thread: the single run meets the same failure where it is reported.
            u.mel.clear();
            u.batchable = false;
        }
        return true;
    });
    p_.mel_us = ggml_time_us() - t_mel;
    for (BatchUtterance& u : u_)
        if (!u.invalid && !u.serial && !u.batchable) u.serial = true;
}

transcribe_status BatchRun::encode_all() {
    const int32_t D = hp_.dec_d_model;
    for (size_t i = 0; i < u_.size(); ++i) {
        BatchUtterance& u = u_[i];
        if (!u.batchable) continue;
        if (abort_requested(s_)) return TRANSCRIBE_STATUS_ABORTED;
        const int64_t t0 = ggml_time_us();
        int32_t T_enc = 0;
        if (run_encoder(s_, m_, u.mel.data(), n_mels_, p_.win_frames, false, T_enc) != TRANSCRIBE_STATUS_OK || T_enc < 1) {
            u.batchable = false;
            u.serial = true;
            continue;
        }
        p_.enc_us += ggml_time_us() - t0;
        u.enc.resize(static_cast<size_t>(T_enc) * D);
        ggml_backend_tensor_get(s_.enc_out.enc_out, u.enc.data(), 0, u.enc.size() * sizeof(float));
        u.T_enc = T_enc;
        p_.T_max = std::max(p_.T_max, T_enc);

        int32_t lang = lang_token_;
        if (multilingual_ && lang < 0 && !m_.language_token_ids.empty()) {
            s_.enc_out_host = u.enc;
            std::vector<float> row(static_cast<size_t>(p_.V));
            if (auto st = language_logits(s_, m_, T_enc, row.data()); st != TRANSCRIBE_STATUS_OK) return st;
            int32_t best = -1;
            float best_v = -INFINITY;
            for (size_t k = 0; k < m_.language_token_ids.size(); ++k) {
                const int32_t id = m_.language_token_ids[k];
                if (id < 0 || id >= p_.V) continue;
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
        if (!p_.want_ts) u.prefix.push_back(hp_.no_timestamps_token_id);
    }
    return TRANSCRIBE_STATUS_OK;
}

}  // namespace transcribe::whisper
