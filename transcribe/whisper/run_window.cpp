// One window of the single run: encode, prefix, caches, decode with
// temperature fallback, then commit what was kept.
#include <cmath>

#include "whisper/run_state.hpp"

namespace transcribe::whisper {

transcribe_status Run::window(int32_t& seek, int32_t& window_index) {
    const int32_t remaining = n_frames_ - seek;
    s_.perf.chunks += 1;
    const int32_t n_win = std::min(remaining, win_frames_);
    if (transcribe_status st = encode_window(seek, n_win); st != TRANSCRIBE_STATUS_OK) return st;
    if (transcribe_status st = window_prefix(); st != TRANSCRIBE_STATUS_OK) return st;
    if (transcribe_status st = prepare_cache(); st != TRANSCRIBE_STATUS_OK) return st;
    WindowDecode d;
    if (transcribe_status st = decode_with_fallback(d); st != TRANSCRIBE_STATUS_OK) return st;
    commit_window(d, seek, n_win);
    first_window_ = false;
    window_index += 1;
    return TRANSCRIBE_STATUS_OK;
}

// The window's mel frames through the encoder; on the first window also the
// encode time and the spoken language when none was named.
transcribe_status Run::encode_window(int32_t seek, int32_t n_win) {
    std::vector<float> win(static_cast<size_t>(win_frames_) * n_mels_, 0.0f);
    std::copy_n(s_.mel.begin() + static_cast<ptrdiff_t>(seek) * n_mels_, static_cast<size_t>(n_win) * n_mels_, win.begin());

    const int64_t t_enc = ggml_time_us();
    if (transcribe_status st = run_encoder(s_, m_, win.data(), n_mels_, win_frames_, first_window_, n_audio_ctx_);
        st != TRANSCRIBE_STATUS_OK)
        return st;
    if (first_window_) {
        s_.encode_us = ggml_time_us() - t_enc;
        encoder_ran_ = true;
        decode_start_ = ggml_time_us();
        if (multilingual_ && lang_token_ < 0 && !m_.language_token_ids.empty()) {
            if (transcribe_status st = detect_language(); st != TRANSCRIBE_STATUS_OK) return st;
        }
    }
    if (multilingual_ && lang_token_ < 0) {
        return err(TRANSCRIBE_STATUS_GGUF_LOAD_ERROR, "whisper run: could not resolve a decoder language token");
    }

    return TRANSCRIBE_STATUS_OK;
}

// Attempts at rising temperatures until one passes the compression and
// log-probability tests, or the window is judged silent.
transcribe_status Run::decode_with_fallback(WindowDecode& d) {
    Attempt& a = d.a;
    a.ts_begin = ts_begin_;
    a.n_vocab = n_vocab_;
    for (size_t i = 0; i < temps_.size(); ++i) {
        if (transcribe_status st = attempt(i, temps_[i], a, d.nsp); st != TRANSCRIBE_STATUS_OK) return st;
        std::vector<int32_t> judged = a.tokens;
        if (a.ended_eot) judged.push_back(eot_);
        d.T = temps_[i];
        d.used = i;
        d.cr = compression_ratio(judged, n_vocab_);
        d.avg = a.n_sampled < 1 ? -INFINITY : static_cast<float>(a.sum_logprob / a.n_sampled);
        if (d.cr <= ext_.compression_ratio_threshold && d.avg >= ext_.logprob_threshold) break;
        if (d.avg < ext_.logprob_threshold && d.nsp > ext_.no_speech_threshold) {
            d.silent = true;
            break;
        }
    }
    if (d.silent) {
        a.tokens.clear();
        a.text.clear();
    }
    return TRANSCRIBE_STATUS_OK;
}

// The kept attempt into the run: its trace, segments, conditioning history
// and tokens, and where the next window starts.
void Run::commit_window(WindowDecode& d, int32_t& seek, int32_t n_win) {
    transcribe_whisper_chunk_trace rec;
    transcribe_whisper_chunk_trace_init(&rec);
    rec.t0_ms = static_cast<int64_t>(seek) * 10;
    rec.t1_ms = static_cast<int64_t>(seek + n_win) * 10;
    rec.temperature = d.T;
    rec.compression_ratio = d.cr;
    rec.avg_logprob = d.avg;
    rec.no_speech_prob = d.nsp;
    rec.skipped = d.silent;
    rec.n_fallbacks = static_cast<int32_t>(d.used);
    s_.chunk_traces.push_back(rec);
    conditioning_ = d.T < 0.5f && ext_.condition_on_prev_tokens;

    SegmentSplit split;
    split_segments(split, d.a.tokens, tok_, static_cast<int64_t>(seek) * 10, n_win, timestamps_, ts_begin_, n_vocab_);
    for (auto& seg : split.segments) s_.segments.push_back(std::move(seg));
    if (!d.silent) {
        for (auto& slice : split.slices) history_.push_back(std::move(slice));
    }
    text_tokens_.insert(text_tokens_.end(), d.a.text.begin(), d.a.text.end());
    all_tokens_.insert(all_tokens_.end(), d.a.tokens.begin(), d.a.tokens.end());
    seek += (split.seek_advance < 1 || d.silent) ? n_win : split.seek_advance;
}

}  // namespace transcribe::whisper
