#include "cli/audio.hpp"

#include <sndfile.h>
#include <soxr.h>

#include <memory>

namespace transcribe::cli {
namespace {

constexpr sf_count_t kBlockFrames = 16384;

struct SndfileCloser {
    void operator()(SNDFILE* f) const { sf_close(f); }
};
struct SoxrDeleter {
    void operator()(soxr_t r) const { soxr_delete(r); }
};

// Resamples blocks as they are read, so that a long file is never held at
// its own rate and channel count.
class Resampler {
public:
    static std::expected<Resampler, std::string> make(double from, double to) {
        Resampler r;
        r.ratio_ = to / from;
        if (from == to) return r;
        soxr_error_t err = nullptr;
        const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
        const soxr_quality_spec_t q = soxr_quality_spec(SOXR_HQ, 0);
        r.soxr_.reset(soxr_create(from, to, 1, &err, &io, &q, nullptr));
        if (err != nullptr) return std::unexpected(std::string("cannot resample: ") + err);
        return r;
    }

    // An empty block flushes what the resampler still holds.
    std::expected<void, std::string> push(const float* in, size_t n, std::vector<float>& out) {
        if (!soxr_) {
            out.insert(out.end(), in, in + n);
            return {};
        }
        const bool flush = n == 0;
        for (;;) {
            const size_t room = static_cast<size_t>(static_cast<double>(n) * ratio_) + 1024;
            const size_t at = out.size();
            out.resize(at + room);
            size_t used = 0, made = 0;
            const soxr_error_t err = soxr_process(soxr_.get(), flush ? nullptr : in, n, &used, out.data() + at, room, &made);
            out.resize(at + made);
            if (err != nullptr) return std::unexpected(std::string("cannot resample: ") + err);
            in += used;
            n -= used;
            // A flush ends when a call fills less than the room it was given.
            if (flush ? made < room : n == 0) return {};
        }
    }

private:
    double ratio_ = 1.0;
    std::unique_ptr<soxr, SoxrDeleter> soxr_;
};

}  // namespace

std::expected<Audio, std::string> read_audio(const std::string& path, int32_t rate) {
    SF_INFO info{};
    std::unique_ptr<SNDFILE, SndfileCloser> file(sf_open(path.c_str(), SFM_READ, &info));
    if (!file) return std::unexpected(std::string("cannot read audio: ") + sf_strerror(nullptr));
    if (info.channels < 1 || info.samplerate < 1) return std::unexpected("cannot read audio: no channels or no sample rate");
    Audio audio;
    audio.source_rate = info.samplerate;
    audio.source_channels = info.channels;
    auto resampler = Resampler::make(info.samplerate, rate);
    if (!resampler) return std::unexpected(resampler.error());
    if (info.frames > 0 && info.frames < (int64_t{1} << 40))
        audio.samples.reserve(static_cast<size_t>(static_cast<double>(info.frames) * rate / info.samplerate) + 16);

    const size_t channels = static_cast<size_t>(info.channels);
    std::vector<float> block(static_cast<size_t>(kBlockFrames) * channels), mono(static_cast<size_t>(kBlockFrames));
    for (;;) {
        const sf_count_t got = sf_readf_float(file.get(), block.data(), kBlockFrames);
        if (got <= 0) break;
        for (sf_count_t f = 0; f < got; ++f) {
            float sum = 0.0f;
            for (size_t c = 0; c < channels; ++c) sum += block[static_cast<size_t>(f) * channels + c];
            mono[static_cast<size_t>(f)] = sum / static_cast<float>(channels);
        }
        if (auto r = resampler->push(mono.data(), static_cast<size_t>(got), audio.samples); !r)
            return std::unexpected(r.error());
    }
    if (sf_error(file.get()) != SF_ERR_NO_ERROR)
        return std::unexpected(std::string("cannot read audio: ") + sf_strerror(file.get()));
    if (auto r = resampler->push(nullptr, 0, audio.samples); !r) return std::unexpected(r.error());
    return audio;
}

}  // namespace transcribe::cli
