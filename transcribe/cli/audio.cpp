#include "cli/audio.hpp"

#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "cli/audio_bytes.hpp"
#include "cli/audio_flac.hpp"
#include "cli/audio_mpeg.hpp"
#include "cli/audio_ogg.hpp"
#include "cli/audio_resample.hpp"
#include "cli/audio_wav.hpp"
#include "cli/quiet_stderr.hpp"

namespace transcribe::cli {
namespace {

// Blocks are counted in samples, not frames, so that a header with a
// thousand channels cannot make a block of a gigabyte. Small, because
// libsndfile drops the whole read in which mpg123 fails.
constexpr size_t kBlockSamples = size_t{1} << 13;
constexpr int64_t kLowestRate = 1000, kHighestRate = 768000;
constexpr int64_t kMostChannels = 1024;  // libsndfile's own limit

enum class Kind { wav, flac, ogg, mp3, other };

Kind kind_of(int format) {
    switch (format & SF_FORMAT_TYPEMASK) {
        case SF_FORMAT_WAV:
        case SF_FORMAT_WAVEX:
            return Kind::wav;
        case SF_FORMAT_FLAC:
            return Kind::flac;
        case SF_FORMAT_OGG:
            return Kind::ogg;
        case SF_FORMAT_MPEG:
            return Kind::mp3;
        default:
            return Kind::other;
    }
}

std::string printed(const char* format, double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, format, v);
    return buf;
}

// "12 h", "33.3 h", "2.5 min", "40 s".
std::string duration(double s) {
    const auto [v, unit] = s >= 3600 ? std::pair{s / 3600, " h"}
                           : s >= 60 ? std::pair{s / 60, " min"}
                                     : std::pair{s, " s"};
    std::string t = printed("%.1f", v);
    if (t.size() > 2 && t.ends_with(".0")) t.resize(t.size() - 2);
    return t + unit;
}

std::optional<std::string> bad_rate(int64_t rate) {
    if (rate == 0) return "the header gives a sample rate of 0 Hz";
    if (rate < kLowestRate || rate > kHighestRate)
        return "the header gives a sample rate of " + std::to_string(rate) + " Hz, outside 1 to 768 kHz";
    return std::nullopt;
}

std::optional<std::string> bad_channels(int64_t channels) {
    if (channels <= 0) return "the header gives 0 channels";
    if (channels > kMostChannels)
        return "the header gives " + std::to_string(channels) + " channels, more than libsndfile's " +
               std::to_string(kMostChannels);
    return std::nullopt;
}

// Why libsndfile would not open the file, in the header's own terms where we read the header ourselves.
std::string refusal(const AudioBytes& bytes, const char* reason) {
    std::optional<int64_t> rate, channels;
    if (const auto wav = read_wav_header(bytes)) {
        rate = wav->rate;
        channels = wav->channels;
    } else if (const auto flac = read_flac_stream(bytes)) {
        rate = flac->rate;
        channels = flac->channels;
    }
    if (rate)
        if (auto r = bad_rate(*rate)) return *r;
    if (channels)
        if (auto c = bad_channels(*channels)) return *c;
    std::string why = reason != nullptr ? reason : "";
    while (!why.empty() && (why.back() == '.' || why.back() == ' ')) why.pop_back();
    if (!why.empty()) why[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(why[0])));
    return "is not an audio file libsndfile reads (" + why + ")";
}

struct SndfileCloser {
    void operator()(SNDFILE* f) const { sf_close(f); }
};

}  // namespace

struct AudioSource::State {
    explicit State(AudioBytes b) : bytes(std::move(b)) {}

    AudioBytes bytes;
    ByteView view;
    std::unique_ptr<SNDFILE, SndfileCloser> file;
    SF_INFO info{};
    Kind kind = Kind::other;
    double max_seconds = 0;
    std::optional<FlacStream> flac;
    std::optional<MpegStream> mpeg;
    std::optional<MpegClock> clock;
    std::optional<OggPages> ogg;
    std::optional<OggHole> hole;  // where the view now stops, kept from the decoder
    OggEnd ogg_end;
    std::optional<int64_t> promised;  // frames the header or container says the whole holds
    int64_t header_frames = 0;        // the same, or libsndfile's count where it comes from the header
    std::optional<std::string> unfinished;  // the container shows its end is missing
    std::optional<Resampler> resampler;
    std::vector<float> block, mono, pending;
    size_t head = 0;       // pending[head..] not yet given out
    int64_t position = 0;  // source frames so far, skipped stretches included
    int64_t decoded = 0;   // source frames the decoder gave
    int64_t silence = 0;   // frames of a skipped stretch still to give
    int64_t discard = 0;   // frames a decoder started again gives twice
    int64_t limit = 0;     // the most source frames taken
    int64_t last_failure = -1, last_resume = -1;
    bool skipped = false, broken = false, ended = false;

    std::optional<SF_INFO> reopen(int64_t keep_head, int64_t from);
    bool resume();
    bool resume_ogg();
    bool continue_mpeg();
    std::expected<void, std::string> emit(const float* mono_in, int64_t n);
    std::expected<void, std::string> step();
};

std::optional<SF_INFO> AudioSource::State::reopen(int64_t keep_head, int64_t from) {
    file.reset();
    view.head = keep_head;
    view.from = from;
    view.end = -1;
    view.pos = 0;
    SF_INFO again{};
    const QuietStderr quiet;
    file.reset(sf_open_virtual(&byte_view_io(), SFM_READ, &again, &view));
    if (!file || again.channels != info.channels || again.samplerate != info.samplerate) return std::nullopt;
    return again;
}

// Starts the decoder again at the next whole frame past a damaged stretch,
// the stretch given out as silence; false when no frame follows.
bool AudioSource::State::resume() {
    const int64_t failed_at = position;
    const bool again = failed_at == last_failure;  // nothing came since the last start: go past it
    last_failure = failed_at;
    int64_t sample = 0, offset = 0, keep = 0;
    if (kind == Kind::flac && flac) {
        // Frames carry their first sample's number, so the search may start
        // well before the decoder stopped and still land after what it gave.
        const int64_t from = std::max({flac->first_frame, view.file_offset() - (int64_t{1} << 20), last_resume + 1});
        const auto next = next_flac_frame(bytes, *flac, from, failed_at + (again ? 1 : 0));
        if (!next) return false;
        sample = next->sample;
        offset = next->offset;
        keep = flac->first_frame;
    } else if (kind == Kind::mp3 && mpeg && clock) {
        const auto next = next_mpeg_frames(bytes, std::max(view.file_offset(), last_resume + 1));
        if (!next) return false;
        offset = *next;
        sample = clock->samples_at(offset);
    } else {
        return false;
    }
    last_resume = offset;
    if (!reopen(keep, offset)) return false;
    skipped = true;
    silence = std::max<int64_t>(0, sample - failed_at);
    return true;
}

// Starts the decoder again at the page after a hole. Its sample there is
// the stream's last sample less what libsndfile counts from the page on.
bool AudioSource::State::resume_ogg() {
    const OggHole h = *hole;
    hole.reset();
    if (!h.resume) return false;
    const auto again = reopen(ogg->audio_start(), *h.resume);
    if (!again) return false;
    ogg->resume_at(*h.resume);
    skipped = true;
    if (ogg_end.granule && again->frames >= 0 && again->frames < SF_COUNT_MAX)
        silence = std::max<int64_t>(0, *ogg_end.granule - again->frames - position);
    return true;
}

// libsndfile stops where mpg123 guessed the length from the first frame's
// bitrate, which for a stream without a Xing count may be long before the
// end: go on from the frame that holds the next sample.
bool AudioSource::State::continue_mpeg() {
    if (kind != Kind::mp3 || !clock || (mpeg->counted && view.from == 0)) return false;
    const auto at = clock->frame_holding(position);
    // A lone frame left at the end is not worth mpg123's complaint on stderr.
    if (at.offset <= last_resume || !whole_mpeg_frames(bytes, at.offset, 2)) return false;
    last_resume = at.offset;
    if (!reopen(0, at.offset)) return false;
    discard = position - at.samples;
    return true;
}

std::expected<void, std::string> AudioSource::State::emit(const float* mono_in, int64_t n) {
    if (position + n > limit)
        return std::unexpected("the audio runs past the " + duration(max_seconds) + " limit (--max-duration)");
    position += n;
    return resampler->push(mono_in, static_cast<size_t>(n), pending);
}

// One block: silence owed for a skipped stretch, or what the decoder gives.
std::expected<void, std::string> AudioSource::State::step() {
    if (silence > 0) {
        const int64_t n = std::min<int64_t>(silence, static_cast<int64_t>(kBlockSamples));
        std::fill(mono.begin(), mono.begin() + n, 0.0f);
        silence -= n;
        return emit(mono.data(), n);
    }
    if (ogg && !hole) {
        // Far enough ahead that libogg's reads never reach a hole before the view ends there.
        hole = ogg->check_to(view.file_offset() + (int64_t{1} << 18));
        if (hole) view.end = hole->at;
    }
    const size_t channels = static_cast<size_t>(info.channels);
    const auto frames = static_cast<sf_count_t>(block.size() / channels);
    sf_count_t got = 0;
    if (file) {
        const QuietStderr quiet;
        got = sf_readf_float(file.get(), block.data(), frames);
    }
    if (const auto& failure = bytes.failure()) return std::unexpected(*failure);
    const sf_count_t dropped = std::min<sf_count_t>(discard, std::max<sf_count_t>(got, 0));
    discard -= dropped;
    if (got > dropped) {
        const sf_count_t n = got - dropped;
        for (sf_count_t f = 0; f < n; ++f) {
            const float* frame = block.data() + static_cast<size_t>(dropped + f) * channels;
            float sum = 0.0f;
            for (size_t c = 0; c < channels; ++c) sum += frame[c];
            mono[static_cast<size_t>(f)] = sum / static_cast<float>(channels);
        }
        decoded += n;
        if (auto r = emit(mono.data(), n); !r) return r;
    }
    // libsndfile gives no more after an error, even where the stream goes on.
    if (file && sf_error(file.get()) != SF_ERR_NO_ERROR) {
        if (resume()) return {};
        broken = true;
    } else if (got > 0) {
        return {};
    } else if (hole) {
        if (resume_ogg()) return {};
        broken = true;
    } else if (continue_mpeg()) {
        return {};
    }
    ended = true;
    file.reset();
    return resampler->push(nullptr, 0, pending);
}

std::expected<AudioSource, std::string> AudioSource::open(const std::string& path, int32_t rate, double max_seconds) {
    auto bytes = AudioBytes::open(path, max_seconds);
    if (!bytes) return std::unexpected(bytes.error());
    auto s = std::make_unique<State>(std::move(*bytes));
    s->view.bytes = &s->bytes;
    {
        const QuietStderr quiet;
        s->file.reset(sf_open_virtual(&byte_view_io(), SFM_READ, &s->info, &s->view));
    }
    if (!s->file) return std::unexpected(refusal(s->bytes, sf_strerror(nullptr)));
    if (const auto c = bad_channels(s->info.channels)) return std::unexpected(*c);
    if (const auto r = bad_rate(s->info.samplerate)) return std::unexpected(*r);

    s->kind = kind_of(s->info.format);
    const bool known = s->info.frames >= 0 && s->info.frames < SF_COUNT_MAX;
    bool trusted = known;  // libsndfile's count comes from the header, not a guess
    switch (s->kind) {
        case Kind::wav:
            if (const auto h = read_wav_header(s->bytes)) s->promised = h->frames;
            break;
        case Kind::flac:
            s->flac = read_flac_stream(s->bytes);
            if (s->flac && s->flac->total > 0) s->promised = s->flac->total;
            break;
        case Kind::ogg:
            if (known) s->promised = s->info.frames;
            s->ogg_end = read_ogg_end(s->bytes);
            if (s->ogg_end.unfinished) s->unfinished = "the stream stops before its last page";
            // Vorbis counts its samples in the pages; libsndfile's count may stop short at damage.
            if ((s->info.format & SF_FORMAT_SUBMASK) == SF_FORMAT_VORBIS) {
                if (!s->ogg_end.unfinished && s->ogg_end.granule && *s->ogg_end.granule > s->promised.value_or(0))
                    s->promised = s->ogg_end.granule;
                s->ogg.emplace(s->bytes);
            }
            break;
        case Kind::mp3:
            s->mpeg = read_mpeg_stream(s->bytes);
            trusted = known && s->mpeg && s->mpeg->counted;
            if (trusted) s->promised = s->info.frames;
            if (s->mpeg) {
                s->clock.emplace(s->bytes, *s->mpeg);
                if (mpeg_last_frame_cut(s->bytes, *s->mpeg)) s->unfinished = "its last frame is cut short";
            }
            break;
        case Kind::other:
            break;
    }
    s->header_frames = s->promised.value_or(trusted ? s->info.frames : 0);
    const double seconds = static_cast<double>(s->info.frames) / s->info.samplerate;
    if (trusted && seconds > max_seconds)
        return std::unexpected("the header gives " + duration(seconds) + " of audio, past the " +
                               duration(max_seconds) + " limit (--max-duration)");

    s->max_seconds = max_seconds;
    s->limit = static_cast<int64_t>(std::floor(max_seconds * s->info.samplerate));
    auto resampler = Resampler::make(s->info.samplerate, rate);
    if (!resampler) return std::unexpected(resampler.error());
    s->resampler.emplace(std::move(*resampler));
    const size_t channels = static_cast<size_t>(s->info.channels);
    s->block.resize(std::max<size_t>(1, kBlockSamples / channels) * channels);
    s->mono.resize(kBlockSamples);
    return AudioSource(std::move(s));
}

AudioSource::AudioSource(std::unique_ptr<State> state) : state_(std::move(state)) {}
AudioSource::AudioSource(AudioSource&&) noexcept = default;
AudioSource& AudioSource::operator=(AudioSource&&) noexcept = default;
AudioSource::~AudioSource() = default;

std::expected<size_t, std::string> AudioSource::read(size_t want, std::vector<float>& out) {
    State& s = *state_;
    while (s.pending.size() - s.head < want && !s.ended)
        if (auto r = s.step(); !r) return std::unexpected(r.error());
    const size_t n = std::min(want, s.pending.size() - s.head);
    out.insert(out.end(), s.pending.begin() + static_cast<std::ptrdiff_t>(s.head),
               s.pending.begin() + static_cast<std::ptrdiff_t>(s.head + n));
    s.head += n;
    if (s.head * 2 >= s.pending.size()) {
        s.pending.erase(s.pending.begin(), s.pending.begin() + static_cast<std::ptrdiff_t>(s.head));
        s.head = 0;
    }
    return n;
}

int32_t AudioSource::source_rate() const { return state_->info.samplerate; }
int32_t AudioSource::source_channels() const { return state_->info.channels; }
double AudioSource::header_seconds() const {
    return static_cast<double>(state_->header_frames) / state_->info.samplerate;
}

std::optional<std::string> AudioSource::shortfall() const {
    const State& s = *state_;
    if (!s.ended) return std::nullopt;
    // mpg123 and a Xing count may differ by a frame.
    const int64_t slack = s.kind == Kind::mp3 ? 1152 : 0;
    const bool short_of_promise = s.promised && s.decoded + slack < *s.promised;
    if (!short_of_promise && !s.skipped && !s.broken && !s.unfinished) return std::nullopt;
    const double rate = s.info.samplerate;
    const std::string read = "read " + printed("%.1f", static_cast<double>(s.decoded) / rate);
    if (s.promised)
        return read + " of " + printed("%.1f", static_cast<double>(*s.promised) / rate) + " s (damaged or truncated)";
    const std::string why = s.unfinished ? *s.unfinished
                            : s.broken   ? "the rest does not decode"
                                         : "a stretch that does not decode is left as silence";
    return read + " s; " + why + " (damaged or truncated)";
}

}  // namespace transcribe::cli
