// The single run: the request, the features, then window after window
// until the input is used up; the passes themselves live beside this file.
#include "whisper/run_state.hpp"

#include "blocks/dump.hpp"
#include "core/backend.hpp"

namespace transcribe::whisper {
namespace {

// Added to an attention score, this drives the softmax weight to zero. Being finite, it also
// avoids the NaN that a row of infinities would give.
constexpr float kMaskHidden = -1e9f;

}  // namespace

// Returns the mask row by row, 0 for visible and kMaskHidden for the rest. With a width of 4, cell
// (1, 2) lands at index 6.
std::vector<float> mask_rows(int64_t width, int64_t rows, const std::function<bool(int64_t, int64_t)>& visible) {
    std::vector<float> m(static_cast<size_t>(width * rows));
    for (int64_t r = 0; r < rows; ++r)
        for (int64_t k = 0; k < width; ++k) m[static_cast<size_t>(r * width + k)] = visible(r, k) ? 0.0f : kMaskHidden;
    return m;
}

// Leaves was_aborted set in the session, so the caller can tell a stopped run later on.
bool Run::aborted() {
    if (s_.abort_callback != nullptr && s_.abort_callback(s_.abort_user_data)) {
        s_.was_aborted = true;
        return true;
    }
    return false;
}

transcribe_status Run::go(const float* pcm, int32_t n_samples, const transcribe_run_params* params) {
    // These fields must be set before the three calls below; mel_features, for one, reads the
    // window sizes and the band count.
    n_vocab_ = hp_.dec_vocab_size;
    eot_ = tok_.eos_id >= 0 ? tok_.eos_id : 50257;
    ts_begin_ = hp_.no_timestamps_token_id + 1;
    n_text_ctx_ = hp_.dec_max_target_positions;
    n_mels_ = hp_.enc_num_mel_bins;
    win_samples_ = hp_.n_samples > 0 ? hp_.n_samples : 480000;
    win_frames_ = hp_.nb_max_frames > 0 ? hp_.nb_max_frames : 3000;
    multilingual_ = m_.capabilities.lang_detect;

    if (transcribe_status st = mel_features(pcm, n_samples); st != TRANSCRIBE_STATUS_OK) return st;
    if (transcribe_status st = task_and_language(params); st != TRANSCRIBE_STATUS_OK) return st;
    if (transcribe_status st = setup(params); st != TRANSCRIBE_STATUS_OK) return st;

    // Nothing in this loop moves seek, so it ends only if window() advances it. With 3000 frames
    // the run is over once seek is 3000 or more.
    int32_t seek = 0, windows = 0;
    for (;;) {
        if (n_frames_ - seek <= 0) {
            finish();
            return TRANSCRIBE_STATUS_OK;
        }
        if (aborted()) {
            finish();
            return TRANSCRIBE_STATUS_ABORTED;
        }
        const transcribe_status st = window(seek, windows);
        // An abort still goes through finish, so the text of the windows done so far is kept as a
        // result. Other errors return without one.
        if (st == TRANSCRIBE_STATUS_ABORTED) {
            finish();
            return st;
        }
        if (st != TRANSCRIBE_STATUS_OK) return st;
    }
}

// Turns the tokens gathered over all windows into the session's result. Without timestamps the
// whole text becomes one segment, even when it is empty.
void Run::finish() {
    // If the encoder did not run there is no decode start to measure from, so the time is 0.
    s_.decode_us = encoder_ran_ ? ggml_time_us() - decode_start_ : 0;
    std::string full;
    if (!text_tokens_.empty()) full = trim_blanks(tok_.decode(text_tokens_.data(), static_cast<int32_t>(text_tokens_.size())));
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

transcribe_status run(transcribe_session* session, const float* pcm, int32_t n_samples, const transcribe_run_params* params) {
    auto* s = dynamic_cast<WhisperSession*>(session);
    if (n_samples < 1 || pcm == nullptr || s == nullptr || s->model == nullptr) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    const auto* m = dynamic_cast<const WhisperModel*>(s->model);
    if (m == nullptr || m->selection.backends.empty()) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    // Asked once before any work; unlike an abort inside go, this one leaves without calling
    // finish.
    if (s->abort_callback != nullptr && s->abort_callback(s->abort_user_data)) {
        s->was_aborted = true;
        return TRANSCRIBE_STATUS_ABORTED;
    }
    debug::init_dump_dir();
    // Timings are added up during a run, so they start from zero each time.
    s->perf = RunPerf{};
    Run r(*s, *m);
    return r.go(pcm, n_samples, params);
}

}  // namespace transcribe::whisper
