/*
 * Converts mono float samples between rates with a soxr stream, block by block. make sets up the
 * stream and push feeds it, appending to the caller's vector; soxr holds some samples back between
 * calls, so a last push with n == 0 is needed to get the tail.
 */
#include "cli/audio/resample.hpp"

namespace transcribe::cli {

std::expected<Resampler, std::string> Resampler::make(double from, double to) {
    Resampler r;
    r.ratio_ = to / from;
    // Equal rates leave soxr_ null, which push takes as its cue to copy samples through unchanged.
    if (from == to) return r;
    soxr_error_t err = nullptr;
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    const soxr_quality_spec_t q = soxr_quality_spec(SOXR_HQ, 0);
    r.soxr_.reset(soxr_create(from, to, 1, &err, &io, &q, nullptr));
    if (err != nullptr) return std::unexpected(std::string("cannot resample: ") + err);
    return r;
}

std::expected<void, std::string> Resampler::push(const float* in, size_t n, std::vector<float>& out) {
    if (!soxr_) {
        out.insert(out.end(), in, in + n);
        return {};
    }
    const bool flush = n == 0;
    for (;;) {
        // 4800 samples from 48000 to 16000 Hz get room for 1600 + 1024; a flush gets 1024 a turn.
        const size_t room = static_cast<size_t>(static_cast<double>(n) * ratio_) + 1024;
        const size_t at = out.size();
        out.resize(at + room);
        size_t used = 0, made = 0;
        const soxr_error_t err =
            soxr_process(soxr_.get(), flush ? nullptr : in, n, &used, out.data() + at, room, &made);
        out.resize(at + made);
        if (err != nullptr) return std::unexpected(std::string("cannot resample: ") + err);
        in += used;
        n -= used;
        // A flush ends when a call fills less than the room it was given.
        if (flush ? made < room : n == 0) return {};
    }
}

}  // namespace transcribe::cli
