// The single run: the request, then window after window until the input is
// used up (per window the encoder, the prefix, the cache, the decode at rising
// temperatures, and what is kept), then the result. The request is read in
// run_request.cpp and the graphs run in run_passes.cpp.
#include <cmath>
#include <string>
#include <utility>

#include "blocks/dump.hpp"
#include "blocks/text.hpp"
#include "core/backend.hpp"
#include "whisper/graphs.hpp"
#include "whisper/run_state.hpp"
#include "whisper/temperatures.hpp"

namespace transcribe::whisper {

// Refuses bad arguments and asks the abort callback once before any work. An abort here returns
// without finish(), while one inside go() still turns the windows decoded so far into a result.
// The Run object lasts for this one call and holds references only to the session and model, so
// whatever must outlive the call is written to the session.
transcribe_status run(transcribe_session* session, const float* pcm, int32_t n_samples, const transcribe_run_params* params) {
    // A null session casts to null as well, so the one test below covers both a missing session
    // and one of another type.
    auto* s = dynamic_cast<WhisperSession*>(session);
    if (n_samples < 1 || pcm == nullptr || s == nullptr || s->model == nullptr) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    const auto* m = dynamic_cast<const WhisperModel*>(s->model);
    if (m == nullptr || m->selection.backends.empty()) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    if (s->abort_callback != nullptr && s->abort_callback(s->abort_user_data)) {
        s->was_aborted = true;
        return TRANSCRIBE_STATUS_ABORTED;
    }
    debug::init_dump_dir();
    // Timer::add only ever adds to the counters, so they are cleared here to cover this run alone.
    s->perf = RunPerf{};
    Run r(*s, *m);
    return r.go(pcm, n_samples, params);
}

// The sizes come first because the steps below and every window read them. From then on positions
// are counted in mel frames of 10 ms. An error other than an abort returns without finish(), so
// this run sets no has_result.
transcribe_status Run::go(const float* pcm, int32_t n_samples, const transcribe_run_params* params) {
    n_vocab_ = hp_.dec_vocab_size;
    eot_ = tok_.eos_id >= 0 ? tok_.eos_id : 50257;
    // Timestamp tokens start right after the no-timestamps token; record_token() takes ids from
    // here up to n_vocab as times and keeps them out of the text.
    ts_begin_ = hp_.no_timestamps_token_id + 1;
    n_text_ctx_ = hp_.dec_max_target_positions;
    n_mels_ = hp_.enc_num_mel_bins;
    win_samples_ = hp_.n_samples > 0 ? hp_.n_samples : 480000;
    win_frames_ = hp_.nb_max_frames > 0 ? hp_.nb_max_frames : 3000;
    multilingual_ = m_.capabilities.lang_detect;

    if (transcribe_status st = mel_features(pcm, n_samples); st != TRANSCRIBE_STATUS_OK) return st;
    // Loudness is measured in steps as long as a mel frame, so both share the index seek. With the
    // fallback sizes that is 480000 / 3000 = 160 samples; the lower bound of 1 rules out a step of
    // zero.
    loud_ = FrameLoudness(pcm, static_cast<size_t>(n_samples), std::max(1, win_samples_ / win_frames_));
    if (transcribe_status st = task_and_language(params); st != TRANSCRIBE_STATUS_OK) return st;
    if (transcribe_status st = setup(params); st != TRANSCRIBE_STATUS_OK) return st;

    int32_t seek = 0, windows = 0;
    for (;;) {
        if (n_frames_ - seek <= 0) {
            finish();
            return TRANSCRIBE_STATUS_OK;
        }
        // An abort between windows loses nothing: the committed windows are rendered before the
        // status goes back.
        if (aborted()) {
            finish();
            return TRANSCRIBE_STATUS_ABORTED;
        }
        const transcribe_status st = window(seek, windows);
        // An abort inside a window drops that window, since commit_window() comes last, but keeps
        // the ones before it.
        if (st == TRANSCRIBE_STATUS_ABORTED) {
            finish();
            return st;
        }
        if (st != TRANSCRIBE_STATUS_OK) return st;
    }
}

bool Run::aborted() {
    if (s_.abort_callback != nullptr && s_.abort_callback(s_.abort_user_data)) {
        s_.was_aborted = true;
        return true;
    }
    return false;
}

transcribe_status Run::window(int32_t& seek, int32_t& window_index) {
    // A window that would open on a long quiet starts shortly before its
    // first sound: the first timestamp may not lie past 1 s into a window, so
    // the segment would start in the quiet, seconds before its words.
    if (timestamps_) seek = window_start(loud_, seek, win_frames_);
    // Measured after seek may have moved, so the length fits the new start. With 4000 frames and
    // seek at 3000, 1000 remain and n_win is 1000.
    const int32_t remaining = n_frames_ - seek;
    s_.perf.chunks += 1;
    const int32_t n_win = std::min(remaining, win_frames_);
    // The cross keys and values in the cache belong to the previous window's encoder output, so
    // the flag must drop before the encoder runs again.
    cache_ready_ = false;
    if (transcribe_status st = encode_window(seek, n_win); st != TRANSCRIBE_STATUS_OK) return st;
    if (transcribe_status st = window_prefix(); st != TRANSCRIBE_STATUS_OK) return st;
    if (!cache_ready_) {
        if (transcribe_status st = prepare_cache(); st != TRANSCRIBE_STATUS_OK) return st;
    }
    WindowDecode d;
    d.t0_ms = static_cast<int64_t>(seek) * 10;
    if (transcribe_status st = decode_with_fallback(d); st != TRANSCRIBE_STATUS_OK) return st;
    // Reached only when the decode succeeded, so a failed or aborted window adds no segments,
    // history or tokens.
    commit_window(d, seek, n_win);
    first_window_ = false;
    window_index += 1;
    return TRANSCRIBE_STATUS_OK;
}

// The window's mel frames through the encoder; on the first window also the
// encode time and the spoken language when none was named.
transcribe_status Run::encode_window(int32_t seek, int32_t n_win) {
    // The buffer has the full window size whatever the input left: a last window of 1000 frames
    // out of 3000 keeps 2000 frames of zeros behind it. Frames are stored one after another,
    // n_mels_ values each.
    std::vector<float> win(static_cast<size_t>(win_frames_) * n_mels_, 0.0f);
    std::copy_n(s_.mel.begin() + static_cast<ptrdiff_t>(seek) * n_mels_, static_cast<size_t>(n_win) * n_mels_, win.begin());

    const int64_t t_enc = ggml_time_us();
    // The flag for dumping is first_window_, so later windows are not dumped. The encoder's output
    // length comes back in n_audio_ctx_, which sizes the cache in prepare_cache().
    if (transcribe_status st = run_encoder(s_, m_, win.data(), n_mels_, win_frames_, first_window_, n_audio_ctx_);
        st != TRANSCRIBE_STATUS_OK)
        return st;
    // encode_us holds the first window's encoder time alone. The decode clock starts here and runs
    // until finish(), so language detection and the encoder passes of later windows count as
    // decode time.
    if (first_window_) {
        s_.encode_us = ggml_time_us() - t_enc;
        encoder_ran_ = true;
        decode_start_ = ggml_time_us();
        // Detection needs encoder output, which is why it waits until here instead of running with
        // the rest of the request.
        if (multilingual_ && lang_token_ < 0 && !m_.language_token_ids.empty()) {
            if (transcribe_status st = detect_language(); st != TRANSCRIBE_STATUS_OK) return st;
        }
    }
    // Also catches a multilingual model that lists no language tokens, for which detection was
    // skipped.
    if (multilingual_ && lang_token_ < 0) {
        return err(TRANSCRIBE_STATUS_GGUF_LOAD_ERROR, "whisper run: could not resolve a decoder language token");
    }

    return TRANSCRIBE_STATUS_OK;
}

// Attempts at rising temperatures until one passes the compression and
// log-probability tests, or the window is judged silent. When every one
// fails, the window keeps the best of them (better_try), not the last.
transcribe_status Run::decode_with_fallback(WindowDecode& d) {
    // The try in progress; d.a holds the one kept so far. The two trade places below, so both need
    // the token bounds that record_token() reads.
    Attempt a;
    a.ts_begin = d.a.ts_begin = ts_begin_;
    a.n_vocab = d.a.n_vocab = n_vocab_;
    bool have_best = false;
    for (size_t i = 0; i < temps_.size(); ++i) {
        if (transcribe_status st = attempt(i, temps_[i], a, d.nsp); st != TRANSCRIBE_STATUS_OK) return st;
        // The end token is counted in the compression ratio but is not among the attempt's tokens,
        // so it is added to a copy and stays out of the result.
        std::vector<int32_t> judged = a.tokens;
        if (a.ended_eot) judged.push_back(eot_);
        // The mean is taken over the sampled tokens: a sum of -12 over 20 tokens gives -0.6. With
        // nothing sampled it is minus infinity, which avoids dividing by zero and fails any finite
        // threshold.
        const TryFigures f{compression_ratio(judged, n_vocab_),
                           a.n_sampled < 1 ? -INFINITY : static_cast<float>(a.sum_logprob / a.n_sampled)};
        // Kept apart from d.T, since the best try need not be the last; commit_window() decides on
        // conditioning by this one.
        d.last_T = temps_[i];
        d.tries = i + 1;
        log_printf(TRANSCRIBE_LOG_LEVEL_DEBUG,
                   "whisper run: window at %.2f s, try %zu at temperature %.2f: compression ratio %.2f, mean "
                   "log-probability %.2f, no-speech probability %.2f",
                   static_cast<double>(d.t0_ms) / 1000.0, i + 1, static_cast<double>(temps_[i]),
                   static_cast<double>(f.compression_ratio), static_cast<double>(f.avg_logprob),
                   static_cast<double>(d.nsp));
        // With the default limits of 2.4 and -1.0, a ratio of 1.8 and a mean of -0.6 pass, while a
        // ratio of 3.1 leads to the next temperature however good the mean is.
        const bool passed = f.compression_ratio <= ext_.compression_ratio_threshold && f.avg_logprob >= ext_.logprob_threshold;
        // Silence takes both a poor mean and a high no-speech probability: by default -1.4 with
        // 0.8 is silent. Repetitive text with a good mean is not, and is tried again.
        const bool silent = !passed && f.avg_logprob < ext_.logprob_threshold && d.nsp > ext_.no_speech_threshold;
        // The first try is taken unconditionally, so d holds real figures by the time better_try()
        // compares against them. A passing or silent try replaces even a better-looking earlier
        // one, because it ends the loop.
        if (passed || silent || !have_best || better_try(f, TryFigures{d.cr, d.avg}, ext_.compression_ratio_threshold)) {
            d.T = temps_[i];
            d.cr = f.compression_ratio;
            d.avg = f.avg_logprob;
            std::swap(d.a, a);
            have_best = true;
        }
        if (passed) break;
        if (silent) {
            d.silent = true;
            break;
        }
    }
    // Only the tokens and text go; the temperature and figures stay for the window's trace.
    if (d.silent) {
        d.a.tokens.clear();
        d.a.text.clear();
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
    // The tries thrown away: every one but the kept.
    rec.n_fallbacks = static_cast<int32_t>(d.tries > 0 ? d.tries - 1 : 0);
    s_.chunk_traces.push_back(rec);
    // A window that had to go hot does not prompt the next, whichever try it kept.
    conditioning_ = d.last_T < 0.5f && ext_.condition_on_prev_tokens;

    SegmentSplit split;
    split_segments(split, d.a.tokens, tok_, static_cast<int64_t>(seek) * 10, n_win, timestamps_, ts_begin_, n_vocab_);
    // A split that gives no advance, or a silent window, moves on by the whole window, so the loop
    // cannot stall on the same seek. A split that advances 2400 of 3000 frames has the next window
    // start at 2400 and hear the rest again.
    const int32_t advance = (split.seek_advance < 1 || d.silent) ? n_win : split.seek_advance;
    // Taken before the append, so that fit_segments() starts at this window's first segment and
    // not at those of earlier windows.
    const size_t first = s_.segments.size();
    for (auto& seg : split.segments) s_.segments.push_back(std::move(seg));
    // A segment's timestamps often take in the pause before it (where the
    // one before ended) or after it, or cut a word at a shared edge: its
    // times are held to its sound.
    if (timestamps_)
        fit_segments(loud_, s_.segments, first, static_cast<int64_t>(seek) * 10, static_cast<int64_t>(seek + advance) * 10);
    // Silent windows leave nothing in the history.
    if (!d.silent) {
        for (auto& slice : split.slices) history_.push_back(std::move(slice));
    }
    // Two running lists: text tokens alone for the full text, and everything including timestamps
    // for the raw text.
    text_tokens_.insert(text_tokens_.end(), d.a.text.begin(), d.a.text.end());
    all_tokens_.insert(all_tokens_.end(), d.a.tokens.begin(), d.a.tokens.end());
    // Moved last, because the times above are all worked out from the window's own start.
    seek += advance;
}

// The single cache for this window's sizes (made again only when they change)
// and its cross keys and values.
transcribe_status Run::prepare_cache() {
    // The cache lives in the session and outlasts the run, so it may still have another shape,
    // such as more than one sequence. The old one is freed before the new one is made, so the two
    // never take up memory together.
    KvCache& kv = s_.kv_cache;
    if (kv.buffer == nullptr || kv.n_seq != 1 || kv.n_ctx != n_text_ctx_ || kv.n_cross != n_audio_ctx_) {
        kv_cache_free(kv);
        const int32_t type = kv_cache_type(s_.kv_type, m_.weights);
        if (!kv_cache_init(kv, m_.selection.primary, n_text_ctx_, n_audio_ctx_, hp_.dec_d_model,
                           static_cast<int32_t>(m_.weights.dec_layers.size()), type, s_.n_threads)) {
            return err(TRANSCRIBE_STATUS_BACKEND_ERROR, "whisper run: KV cache init failed");
        }
    }
    // Needed for a reused cache too: its size may fit, but its cross contents come from other
    // audio.
    return cross_kv();
}

// Computes the decoder's cross-attention keys and values once per window from enc_out, so the
// encoder must have run first. Each t.add() charges the time since the previous one to the stage
// just finished.
transcribe_status Run::cross_kv() {
    Timer t;
    // This resets the shared context, so graphs built in it earlier must not be used after this
    // point.
    if (!ensure_compute_ctx(s_, 8 * kMiB)) return err(TRANSCRIBE_STATUS_OUT_OF_MEMORY, "whisper run: ggml_init for cross_kv failed");
    DecoderGraph g;
    build_cross_kv_graph(g, s_.compute_ctx, m_.weights, hp_, s_.kv_cache, s_.enc_out.enc_out, n_audio_ctx_);
    if (g.graph == nullptr) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    t.add(s_.perf.cross_build);
    // The scheduler still holds the allocation of the graph before this one, and must let go of it
    // before a new graph is allocated.
    ggml_backend_sched_reset(s_.sched);
    if (!ggml_backend_sched_alloc_graph(s_.sched, g.graph))
        return err(TRANSCRIBE_STATUS_GGUF_LOAD_ERROR, "whisper run: alloc_graph failed (cross_kv)");
    t.add(s_.perf.cross_alloc);
    const ggml_status gs = backend::sched_compute(s_.sched, g.graph, s_.n_threads, s_.thread_choice);
    if (gs != GGML_STATUS_SUCCESS)
        return err(TRANSCRIBE_STATUS_GGUF_LOAD_ERROR, "whisper run: cross_kv compute failed (%d)", static_cast<int>(gs));
    t.add(s_.perf.cross_compute);
    // Set only once the compute has succeeded; the error returns above leave the flag untouched.
    s_.kv_cache.cross_ready = true;
    return TRANSCRIBE_STATUS_OK;
}

// Metal's flash kernel wants the attended key count padded.
int32_t Run::cache_padding() const {
    const int32_t kind = m_.selection.primary_kind;
    return (s_.flash_decoder && kind == TRANSCRIBE_BACKEND_KIND_METAL) ? 32 : 1;
}

// Turns the gathered tokens into the session's result, both at the normal end and after an abort.
void Run::finish() {
    // Without a first encoder pass decode_start_ is still 0, and the difference would be the raw
    // clock value.
    s_.decode_us = encoder_ran_ ? ggml_time_us() - decode_start_ : 0;
    std::string full;
    if (!text_tokens_.empty())
        full = blocks::trim_whitespace(tok_.decode(text_tokens_.data(), static_cast<int32_t>(text_tokens_.size())));
    // Without timestamps the whole text is appended as one segment, even when empty, with its
    // times left at their defaults.
    if (!timestamps_) {
        SegmentRecord seg;
        seg.text = full;
        s_.segments.push_back(std::move(seg));
    }
    render_raw_text(s_.raw_text, tok_, all_tokens_, ts_begin_);
    s_.full_text = full;
    s_.timestamp_kind = timestamps_ ? TRANSCRIBE_TIMESTAMPS_SEGMENT : TRANSCRIBE_TIMESTAMPS_NONE;
    s_.has_result = true;
    if (env::flag("TRANSCRIBE_PERF_DEBUG")) perf_report();
}

// The timing report of a run (TRANSCRIBE_PERF_DEBUG).
void Run::perf_report() const {
    // Totals are sums of the measured stages, not wall time, so work between the timers does not
    // show. A stage that did not run averages 0 instead of dividing by zero.
    const RunPerf& p = s_.perf;
    auto ms = [](const PerfCounter& c) { return c.us / 1000.0; };
    auto avg = [](const PerfCounter& c) { return c.count > 0 ? static_cast<double>(c.us) / c.count : 0.0; };
    const int lvl = TRANSCRIBE_LOG_LEVEL_DEBUG;
    log_printf(lvl, "[whisper-perf] chunks=%d  encs=%d  crosses=%d  prompts=%d  steps=%d", p.chunks, p.enc_compute.count,
               p.cross_compute.count, p.prompt_compute.count, p.step_compute.count);
    log_printf(lvl, "[whisper-perf] enc    total=%7.2f ms  build=%7.2f  alloc=%7.2f  compute=%7.2f  tget=%7.2f",
               ms(p.enc_build) + ms(p.enc_alloc) + ms(p.enc_compute) + ms(p.enc_tget), ms(p.enc_build), ms(p.enc_alloc),
               ms(p.enc_compute), ms(p.enc_tget));
    log_printf(lvl, "[whisper-perf] cross  total=%7.2f ms  build=%7.2f  alloc=%7.2f  compute=%7.2f",
               ms(p.cross_build) + ms(p.cross_alloc) + ms(p.cross_compute), ms(p.cross_build), ms(p.cross_alloc),
               ms(p.cross_compute));
    log_printf(lvl, "[whisper-perf] prompt total=%7.2f ms  build=%7.2f  alloc=%7.2f  compute=%7.2f  tget=%7.2f  cpu=%7.2f",
               ms(p.prompt_build) + ms(p.prompt_alloc) + ms(p.prompt_compute) + ms(p.prompt_tget) + ms(p.prompt_cpu),
               ms(p.prompt_build), ms(p.prompt_alloc), ms(p.prompt_compute), ms(p.prompt_tget), ms(p.prompt_cpu));
    log_printf(lvl, "[whisper-perf] step   total=%7.2f ms  build=%7.2f  alloc=%7.2f  compute=%7.2f  tget=%7.2f  cpu=%7.2f",
               ms(p.step_build) + ms(p.step_alloc) + ms(p.step_compute) + ms(p.step_tget) + ms(p.step_cpu),
               ms(p.step_build), ms(p.step_alloc), ms(p.step_compute), ms(p.step_tget), ms(p.step_cpu));
    log_printf(lvl, "[whisper-perf] step avg us  build=%6.1f  alloc=%6.1f  compute=%6.1f  tget=%6.1f  cpu=%6.1f",
               avg(p.step_build), avg(p.step_alloc), avg(p.step_compute), avg(p.step_tget), avg(p.step_cpu));
    // The variable is both switch and selector: a value containing "cpu" or "all" adds the
    // breakdown of the CPU work.
    const char* v = env::value("TRANSCRIBE_PERF_DEBUG");
    const std::string value = v != nullptr ? v : "";
    if (value.size() >= 3 && (value.find("cpu") != std::string::npos || value.find("all") != std::string::npos)) {
        log_printf(lvl, "[whisper-perf] prompt cpu  suppress=%7.2f  ts=%7.2f  sample=%7.2f  logprob=%7.2f  (ms)",
                   ms(p.prompt_suppress), ms(p.prompt_ts), ms(p.prompt_sample), ms(p.prompt_logprob));
        log_printf(lvl, "[whisper-perf] step   cpu  suppress=%7.2f  ts=%7.2f  sample=%7.2f  logprob=%7.2f  (ms)",
                   ms(p.step_suppress), ms(p.step_ts), ms(p.step_sample), ms(p.step_logprob));
        log_printf(lvl, "[whisper-perf] step avg us  suppress=%6.1f  ts=%6.1f  sample=%6.1f  logprob=%6.1f",
                   avg(p.step_suppress), avg(p.step_ts), avg(p.step_sample), avg(p.step_logprob));
    }
}

}  // namespace transcribe::whisper
