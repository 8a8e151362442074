// The log-mel features of the whole input, frame-major, kept in the session.
#include "whisper/run_state.hpp"

namespace transcribe::whisper {

transcribe_status Run::mel_features(const float* pcm, int32_t n_samples) {
    const int64_t t_mel = ggml_time_us();
    if (!m_.frontend) return err(TRANSCRIBE_STATUS_GGUF_LOAD_ERROR, "whisper run: model has no MelFrontend (load skipped?)");
    // Input up to and including one window is filled with zeros to exactly the window's length;
    // longer input goes in as it is, without a copy.
    const bool short_form = n_samples <= win_samples_;
    std::vector<float> padded;
    const float* input = pcm;
    size_t n_in = static_cast<size_t>(n_samples);
    if (short_form) {
        padded.assign(static_cast<size_t>(win_samples_), 0.0f);
        std::copy_n(pcm, n_samples, padded.begin());
        input = padded.data();
        n_in = padded.size();
    }
    std::vector<float> out;
    int32_t bands = 0, frames = 0;
    const transcribe_status st = m_.frontend->compute(input, n_in, out, bands, frames, s_.n_threads);
    if (st != TRANSCRIBE_STATUS_OK) return err(st, "whisper run: MelFrontend::compute failed (%d)", static_cast<int>(st));
    if (bands != n_mels_) return err(TRANSCRIBE_STATUS_GGUF_LOAD_ERROR, "whisper run: mel n_mels %d != expected %d", bands, n_mels_);
    // Checked for short input alone, where the padding fixes the frame count in advance.
    if (short_form && frames != win_frames_) {
        return err(TRANSCRIBE_STATUS_GGUF_LOAD_ERROR, "whisper run: short-form mel has %d frames, expected %d", frames,
                   win_frames_);
    }
    // The front end returns band after band, and the session keeps frame after frame. With 80
    // bands and 3000 frames, band 3 of frame 2 moves from index 9002 to 163.
    s_.mel.assign(static_cast<size_t>(frames) * bands, 0.0f);
    for (int32_t b = 0; b < bands; ++b)
        for (int32_t f = 0; f < frames; ++f) s_.mel[static_cast<size_t>(f) * bands + b] = out[static_cast<size_t>(b) * frames + f];
    s_.mel_us = ggml_time_us() - t_mel;
    n_frames_ = frames;
    // Zero frames count as an error, so go does not finish with an empty result as if the input
    // had been used up.
    return frames < 1 ? TRANSCRIBE_STATUS_GGUF_LOAD_ERROR : TRANSCRIBE_STATUS_OK;
}

}  // namespace transcribe::whisper
