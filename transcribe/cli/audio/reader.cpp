#include "cli/audio/reader.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "cli/audio/bytes.hpp"
#include "cli/audio/ffmpeg.hpp"
#include "cli/audio/mix.hpp"
#include "cli/audio/ogg_end.hpp"
#include "cli/audio/resample.hpp"
#include "cli/audio/wav_size.hpp"

namespace transcribe::cli {
namespace {

// Silence owed for a lost stretch is given in blocks of this many samples,
// so that a long one never sits in memory whole.
constexpr int64_t kBlockSamples = int64_t{1} << 13;
constexpr int64_t kLowestRate = 1000, kHighestRate = 768000;
constexpr int64_t kMostChannels = 512;  // FFmpeg's decoders take no more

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
        return "the header gives " + std::to_string(channels) + " channels, more than the " +
               std::to_string(kMostChannels) + " FFmpeg decodes";
    return std::nullopt;
}

// The first audio stream: in a video, its sound.
int first_audio_stream(const AVFormatContext& input) {
    for (unsigned i = 0; i < input.nb_streams; ++i)
        if (input.streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) return static_cast<int>(i);
    return -1;
}

// The header gives what the decoder needs to start.
bool audio_form_known(const AVCodecParameters& par) {
    return par.codec_id != AV_CODEC_ID_NONE && par.sample_rate > 0 && par.ch_layout.nb_channels > 0;
}

// Raw streams whose times FFmpeg counts from the frames it finds, so that
// bytes it skips past as damage move no time stamp.
bool counted_clock(const AVInputFormat& format) {
    const std::string name = format.name;
    return name == "mp3" || name == "aac";
}

}  // namespace

struct AudioSource::State {
    explicit State(AudioBytes b) : bytes(std::move(b)) {}

    AudioBytes bytes;
    IoPtr io;
    InputPtr input;
    CodecPtr codec;
    PacketPtr packet{av_packet_alloc()};
    FramePtr frame{av_frame_alloc()};
    int index = -1;
    int32_t rate = 0, channels = 0;
    AVRational time_base{1, 1};
    // The first frame's time stamp: a codec's priming makes the stream's own start differ.
    int64_t start = AV_NOPTS_VALUE;
    std::optional<int64_t> promised;  // frames the header or container says the whole holds
    double max_seconds = 0;
    int64_t limit = 0;  // the most source frames taken
    bool counted = false;
    int64_t next_byte = -1, bytes_seen = 0, frames_seen = 0, clock_shift = 0;
    std::optional<Resampler> resampler;
    std::vector<float> held, pending;
    size_t head = 0;       // pending[head..] not yet given out
    int64_t position = 0;  // source frames so far, lost stretches included
    int64_t decoded = 0;   // source frames the decoder gave
    int64_t longest_frame = 0;
    int64_t silence = 0;   // frames of a lost stretch still to give before `held`
    int64_t failed_at = -1;  // where the demuxer last failed, to tell one that goes on from one stuck
    bool skipped = false, broken = false, draining = false, ended = false;
    bool cut_short = false;  // the container shows its end is missing

    std::expected<void, std::string> emit(const float* mono, int64_t n);
    std::expected<void, std::string> take_frame();
    void count_bytes(bool decoded_fine);
    std::expected<void, std::string> feed();
    std::expected<void, std::string> step();
};

std::expected<void, std::string> AudioSource::State::emit(const float* mono, int64_t n) {
    if (position + n > limit)
        return std::unexpected("the audio runs past the " + duration(max_seconds) + " limit (--max-duration)");
    position += n;
    return resampler->push(mono, static_cast<size_t>(n), pending);
}

// A decoded frame, held back behind the silence of a stretch lost before it.
std::expected<void, std::string> AudioSource::State::take_frame() {
    if (frame->sample_rate != 0 && frame->sample_rate != rate)
        return std::unexpected("the sample rate changes within the stream");
    if (!mix_to_mono(*frame, held)) return std::unexpected("the decoder gives samples of an unknown kind");
    if ((frame->flags & AV_FRAME_FLAG_CORRUPT) != 0 || frame->decode_error_flags != 0) skipped = true;
    const int64_t ts = frame->best_effort_timestamp;
    if (start == AV_NOPTS_VALUE) start = ts;
    int64_t since_start = 0;  // a damaged stamp may be anything: no overflow on the way
    if (ts != AV_NOPTS_VALUE && !__builtin_sub_overflow(ts, start, &since_start) && since_start >= 0) {
        const int64_t stamped = av_rescale_q(since_start, time_base, AVRational{1, rate});
        const int64_t at = std::min(stamped, int64_t{1} << 52) + clock_shift;
        // Stamps a demuxer interpolates within a page (Ogg's) or rounds to a
        // millisecond (Matroska's) stray by less than a frame: not a lost
        // stretch. One past the container's own length is a damaged stamp.
        const int64_t slack = std::max<int64_t>(rate / 200, longest_frame * 3 / 4);
        if (at > position + slack && (!promised || at <= *promised + slack)) {
            silence = at - position;
            skipped = true;
        }
    }
    longest_frame = std::max<int64_t>(longest_frame, frame->nb_samples);
    // The last frame's padding past the container's length (an MP4's AAC) is not audio.
    const int64_t from = position + silence, n = static_cast<int64_t>(held.size());
    if (promised && from < *promised && from + n > *promised) held.resize(static_cast<size_t>(*promised - from));
    decoded += static_cast<int64_t>(held.size());
    av_frame_unref(frame.get());
    return {};
}

// A raw stream's clock: the parser skips damaged bytes, or takes them as one
// frame that does not decode, and counts a frame's time for them at most.
// Their time is what the stream's bytes per sample so far make of them.
void AudioSource::State::count_bytes(bool decoded_fine) {
    const int64_t gap = next_byte >= 0 ? std::max<int64_t>(0, packet->pos - next_byte) : 0;
    const int64_t frames = av_rescale_q(packet->duration, time_base, AVRational{1, rate});
    next_byte = packet->pos + packet->size;
    if (bytes_seen > 0 && frames_seen > 0) {
        const double per_byte = static_cast<double>(frames_seen) / static_cast<double>(bytes_seen);
        const double nominal = static_cast<double>(frames) / per_byte;
        const double lost_bytes = decoded_fine ? static_cast<double>(gap)
                                               : std::max(0.0, static_cast<double>(gap + packet->size) - nominal);
        constexpr int64_t kFar = int64_t{1} << 50;  // past any limit, short of overflow
        clock_shift = std::min(kFar, clock_shift + static_cast<int64_t>(std::min(lost_bytes * per_byte, 1e15)));
    }
    if (decoded_fine) {
        bytes_seen += packet->size;
        frames_seen += frames;
    }
}

// One packet of the stream to the decoder, or the end.
std::expected<void, std::string> AudioSource::State::feed() {
    const int err = av_read_frame(input.get(), packet.get());
    if (bytes.failure()) return std::unexpected(*bytes.failure());
    if (err < 0) {
        const int64_t at = avio_tell(input->pb);
        // A demuxer that fails and then goes on past the damage is let go on;
        // one that fails again where it stood, or at the end, is done.
        if (err != AVERROR_EOF && at != failed_at && !avio_feof(input->pb)) {
            failed_at = at;
            skipped = true;
            return {};
        }
        if (err != AVERROR_EOF) broken = true;
        draining = true;
        avcodec_send_packet(codec.get(), nullptr);
        return {};
    }
    if (packet->stream_index == index && packet->size > 0) {
        const int sent = avcodec_send_packet(codec.get(), packet.get());
        if (sent < 0) skipped = true;
        if (counted && packet->pos >= 0) count_bytes(sent >= 0);
    }
    av_packet_unref(packet.get());
    return {};
}

// One block: silence owed, a frame held, or what the decoder gives next.
std::expected<void, std::string> AudioSource::State::step() {
    if (silence > 0) {
        const int64_t n = std::min(silence, kBlockSamples);
        const std::vector<float> zeros(static_cast<size_t>(n), 0.0f);
        silence -= n;
        return emit(zeros.data(), n);
    }
    if (!held.empty()) {
        auto r = emit(held.data(), static_cast<int64_t>(held.size()));
        held.clear();
        return r;
    }
    const int got = avcodec_receive_frame(codec.get(), frame.get());
    if (got == 0) return take_frame();
    if (got == AVERROR_EOF || (draining && got == AVERROR(EAGAIN))) {
        ended = true;
        return resampler->push(nullptr, 0, pending);
    }
    if (got != AVERROR(EAGAIN)) skipped = true;  // a frame that does not decode: the next stamp places the rest
    if (draining) {
        // A decoder that keeps failing while it drains has nothing more to give.
        ended = true;
        return resampler->push(nullptr, 0, pending);
    }
    return feed();
}

std::expected<AudioSource, std::string> AudioSource::open(const std::string& path, int32_t rate, double max_seconds) {
    auto bytes = AudioBytes::open(path, max_seconds);
    if (!bytes) return std::unexpected(bytes.error());
    return from_bytes(std::move(*bytes), rate, max_seconds);
}

std::expected<AudioSource, std::string> AudioSource::of_stream_bytes(std::string bytes, int32_t rate,
                                                                      double max_seconds) {
    if (bytes.empty()) return std::unexpected("is empty, not an audio file");
    return from_bytes(AudioBytes::of_memory(std::move(bytes)), rate, max_seconds);
}

std::expected<AudioSource, std::string> AudioSource::from_bytes(AudioBytes bytes, int32_t rate, double max_seconds) {
    silence_ffmpeg_log();
    auto s = std::make_unique<State>(std::move(bytes));
    if (!s->packet || !s->frame) return std::unexpected("out of memory");
    s->io = byte_reader(s->bytes);
    if (!s->io) return std::unexpected("out of memory");
    const AVInputFormat* format = nullptr;
    if (const int err = open_input(s->io.get(), s->input, format); err < 0) {
        if (s->bytes.failure()) return std::unexpected(*s->bytes.failure());
        if (format != nullptr && is_picture(*format))
            return std::unexpected(std::string("is a picture (") + format->long_name + "), not audio");
        if (format != nullptr && names_other_inputs(*format))
            return std::unexpected(std::string("is a list of other files or streams (") + format->long_name +
                                   "), not an audio file");
        // Taken for a container whose header then fails: an MP4 cut before its index, say.
        if (format != nullptr)
            return std::unexpected(std::string("looks like ") + format->long_name + " but cannot be read (" +
                                   av_reason(err) + "): damaged or truncated");
        return std::unexpected("is not an audio file FFmpeg reads (" + av_reason(err) + ")");
    }
    AVFormatContext& input = *s->input;
    // Where the wav demuxer stops after the header, the data begins; its size is just before.
    const WavSizes wav = std::strcmp(input.iformat->name, "wav") == 0 ? wav_sizes(s->bytes, avio_tell(input.pb))
                                                                        : WavSizes{};

    s->index = first_audio_stream(input);
    if (s->index >= 0) {
        const AVCodecParameters& par = *input.streams[s->index]->codecpar;
        // Checked before FFmpeg looks further, which opens a decoder.
        if (par.ch_layout.nb_channels > 0)
            if (const auto c = bad_channels(par.ch_layout.nb_channels)) return std::unexpected(*c);
        if (par.sample_rate > 0)
            if (const auto r = bad_rate(par.sample_rate)) return std::unexpected(*r);
    }
    // FFmpeg looks further, decoding a little of every stream, only where the
    // header leaves the audio's form or the streams themselves unknown: the
    // decoders of pictures (libjxl's) write on stderr past its log level.
    const bool header_whole = (input.ctx_flags & AVFMTCTX_NOHEADER) == 0;
    const bool audio_known = s->index >= 0 && audio_form_known(*input.streams[s->index]->codecpar);
    if (!header_whole || (s->index >= 0 && !audio_known)) {
        if (const int err = avformat_find_stream_info(&input, nullptr); err < 0 && s->index < 0)
            return std::unexpected("is not an audio file FFmpeg reads (" + av_reason(err) + ")");
    }
    if (s->index < 0) s->index = first_audio_stream(input);
    if (s->index < 0)
        return std::unexpected(input.nb_streams > 0 ? "holds no audio stream (a video without sound?)"
                                                    : "holds no audio stream");
    for (unsigned i = 0; i < input.nb_streams; ++i)
        if (static_cast<int>(i) != s->index) input.streams[i]->discard = AVDISCARD_ALL;

    AVStream& stream = *input.streams[s->index];
    const AVCodecParameters& par = *stream.codecpar;
    if (const auto c = bad_channels(par.ch_layout.nb_channels)) return std::unexpected(*c);
    if (const auto r = bad_rate(par.sample_rate)) return std::unexpected(*r);
    s->rate = par.sample_rate;
    s->channels = par.ch_layout.nb_channels;
    s->time_base = stream.time_base;

    // The length the header or container gives, unless FFmpeg guessed it from the bitrate.
    const bool pcm = par.block_align > 0 && av_get_exact_bits_per_sample(par.codec_id) > 0;
    if (wav.data_bytes && pcm)
        s->promised = *wav.data_bytes / par.block_align;  // a block is a frame
    else if (!wav.unknown && input.duration_estimation_method != AVFMT_DURATION_FROM_BITRATE && stream.duration > 0)
        s->promised = av_rescale_q(stream.duration, stream.time_base, AVRational{1, s->rate});
    else if (!wav.unknown && input.duration_estimation_method != AVFMT_DURATION_FROM_BITRATE && input.duration > 0)
        s->promised = av_rescale_q(input.duration, AVRational{1, AV_TIME_BASE}, AVRational{1, s->rate});
    if (s->promised) {
        const double seconds = static_cast<double>(*s->promised) / s->rate;
        if (seconds > max_seconds)
            return std::unexpected("the header gives " + duration(seconds) + " of audio, past the " +
                                   duration(max_seconds) + " limit (--max-duration)");
    }

    const AVCodec* decoder = avcodec_find_decoder(par.codec_id);
    if (decoder == nullptr)
        return std::unexpected(std::string("holds audio in ") + avcodec_get_name(par.codec_id) +
                               ", which FFmpeg here does not decode");
    s->codec.reset(avcodec_alloc_context3(decoder));
    if (!s->codec || avcodec_parameters_to_context(s->codec.get(), &par) < 0)
        return std::unexpected("out of memory");
    s->codec->pkt_timebase = stream.time_base;
    // A frame whose checksum fails is dropped rather than given as noise;
    // the next frame's time stamp places it as silence.
    s->codec->err_recognition |= AV_EF_CRCCHECK;
    if (par.codec_id == AV_CODEC_ID_FLAC) s->codec->err_recognition |= AV_EF_EXPLODE;
    if (const int err = avcodec_open2(s->codec.get(), decoder, nullptr); err < 0)
        return std::unexpected(std::string("cannot decode its ") + avcodec_get_name(par.codec_id) + " audio (" +
                               av_reason(err) + ")");
    // Some decoders give their own rate whatever the container says: Opus is
    // always 48 kHz, while Matroska may store the rate it was recorded at.
    if (const int given = s->codec->sample_rate; given > 0 && given != s->rate) {
        if (const auto r = bad_rate(given)) return std::unexpected(*r);
        if (s->promised) s->promised = av_rescale(*s->promised, given, s->rate);
        s->rate = given;
    }

    s->counted = counted_clock(*input.iformat);
    s->cut_short = std::strcmp(input.iformat->name, "ogg") == 0 && ogg_cut_short(s->bytes);
    s->max_seconds = max_seconds;
    s->limit = static_cast<int64_t>(std::floor(max_seconds * s->rate));
    auto resampler = Resampler::make(s->rate, rate);
    if (!resampler) return std::unexpected(resampler.error());
    s->resampler.emplace(std::move(*resampler));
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

int32_t AudioSource::source_rate() const { return state_->rate; }
int32_t AudioSource::source_channels() const { return state_->channels; }
double AudioSource::header_seconds() const {
    return static_cast<double>(state_->promised.value_or(0)) / state_->rate;
}

std::optional<std::string> AudioSource::shortfall() const {
    const State& s = *state_;
    if (!s.ended) return std::nullopt;
    // Codecs trim their priming and padding, and the container's length may
    // count a frame or two more (WMA's preroll): no cut is that short.
    const int64_t slack = std::max<int64_t>(2 * s.longest_frame, s.rate / 10);
    const bool short_of_promise = s.promised && s.decoded + slack < *s.promised;
    if (!short_of_promise && !s.skipped && !s.broken && !s.cut_short) return std::nullopt;
    const double rate = s.rate;
    const std::string read = "read " + printed("%.1f", static_cast<double>(s.decoded) / rate);
    if (s.promised && !s.cut_short)
        return read + " of " + printed("%.1f", static_cast<double>(*s.promised) / rate) + " s (damaged or truncated)";
    const std::string why = s.cut_short ? "the stream stops before its last page"
                            : s.broken  ? "the rest does not decode" : "a stretch that does not decode is left as silence";
    return read + " s; " + why + " (damaged or truncated)";
}

}  // namespace transcribe::cli
