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

bool is_audio(const AVStream& st) { return st.codecpar->codec_type == AVMEDIA_TYPE_AUDIO; }

// "1", or "1 (eng, Commentary)" with the stream's language and title.
std::string described(const AVStream& st) {
    std::string tags;
    for (const char* key : {"language", "title"})
        if (const AVDictionaryEntry* e = av_dict_get(st.metadata, key, nullptr, 0); e != nullptr && *e->value != 0)
            tags += (tags.empty() ? "" : ", ") + std::string(e->value);
    return std::to_string(st.index) + (tags.empty() ? "" : " (" + tags + ")");
}

std::string audio_list(const AVFormatContext& input) {
    std::string list;
    for (unsigned i = 0; i < input.nb_streams; ++i)
        if (is_audio(*input.streams[i])) list += (list.empty() ? "" : ", ") + std::to_string(i);
    return list.empty() ? "it holds no audio stream" : "its audio streams: " + list;
}

// The stream asked for, else the first audio stream flagged default, as
// FFmpeg's own program takes it, else the first: in a video, its sound.
std::expected<int, std::string> audio_stream(const AVFormatContext& input, int wanted) {
    if (wanted >= 0) {
        const std::string flag = "--audio-stream " + std::to_string(wanted) + ": ";
        if (static_cast<unsigned>(wanted) >= input.nb_streams)
            return std::unexpected(flag + "there is no stream " + std::to_string(wanted) + " (" + audio_list(input) +
                                   ")");
        const AVStream& st = *input.streams[wanted];
        if (!is_audio(st)) {
            const char* kind = av_get_media_type_string(st.codecpar->codec_type);
            return std::unexpected(flag + "stream " + std::to_string(wanted) + " is " +
                                   (kind != nullptr ? kind : "of no known kind") + ", not audio (" +
                                   audio_list(input) + ")");
        }
        return wanted;
    }
    int first = -1;
    for (unsigned i = 0; i < input.nb_streams; ++i) {
        if (!is_audio(*input.streams[i])) continue;
        if ((input.streams[i]->disposition & AV_DISPOSITION_DEFAULT) != 0) return static_cast<int>(i);
        if (first < 0) first = static_cast<int>(i);
    }
    if (first < 0)
        return std::unexpected(input.nb_streams > 0 ? "holds no audio stream (a video without sound?)"
                                                    : "holds no audio stream");
    return first;
}

// When the file holds other audio streams than the one taken by default.
std::optional<std::string> others_note(const AVFormatContext& input, int taken) {
    std::string others;
    int count = 1;
    for (unsigned i = 0; i < input.nb_streams; ++i)
        if (static_cast<int>(i) != taken && is_audio(*input.streams[i])) {
            others += (others.empty() ? "" : ", ") + described(*input.streams[i]);
            ++count;
        }
    if (others.empty()) return std::nullopt;
    const AVStream& st = *input.streams[taken];
    const bool flagged = (st.disposition & AV_DISPOSITION_DEFAULT) != 0;
    return "holds " + std::to_string(count) + " audio streams: reading stream " + described(st) +
           (flagged ? ", the default" : ", the first") + ", not " + others + " (--audio-stream N picks one)";
}

// Matroska keeps each track's length in a tag, "00:00:07.600000000".
std::optional<double> tagged_seconds(const AVStream& st) {
    const AVDictionaryEntry* e = av_dict_get(st.metadata, "DURATION", nullptr, 0);
    int h = 0, m = 0;
    double sec = 0;
    if (e == nullptr || std::sscanf(e->value, "%d:%d:%lf", &h, &m, &sec) != 3 || h < 0 || m < 0 || !(sec >= 0))
        return std::nullopt;
    const double total = h * 3600.0 + m * 60.0 + sec;
    return total > 0 ? std::optional(total) : std::nullopt;
}

// The container's length is the audio's only where nothing else in it is
// timed: a picture may run on past the sound.
bool sole_timed_stream(const AVFormatContext& input, int index) {
    for (unsigned i = 0; i < input.nb_streams; ++i) {
        const AVStream& st = *input.streams[i];
        if (static_cast<int>(i) == index || (st.disposition & AV_DISPOSITION_ATTACHED_PIC) != 0) continue;
        const AVMediaType t = st.codecpar->codec_type;
        if (t == AVMEDIA_TYPE_AUDIO || t == AVMEDIA_TYPE_VIDEO || t == AVMEDIA_TYPE_SUBTITLE) return false;
    }
    return true;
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
    bool ogg = false;
    bool cut_short = false;  // the container shows its end is missing
    // Float samples are read at full scale 1.0 unless the first sound shows
    // them written at 16-bit scale; silence and whole numbers up to 2 do not tell.
    enum class Scale { undecided, unit, sixteen_bit } scale = Scale::undecided;
    int64_t unreadable = 0, first_unreadable = -1;  // NaN, infinite or past any scale, left as silence
    std::vector<std::string> notes;
    size_t notes_taken = 0;

    std::expected<void, std::string> emit(const float* mono, int64_t n);
    void judge_scale();
    void clean(int64_t at);
    std::expected<void, std::string> finish();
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

// Whole numbers far past 1.0 are a 16-bit file's samples written as floats,
// which the model would hear 90 dB too loud.
void AudioSource::State::judge_scale() {
    if (scale != Scale::undecided) return;
    const auto look = look_at_floats(*frame);
    if (!look) {
        scale = Scale::unit;
    } else if (look->peak > 2.0) {
        scale = Scale::sixteen_bit;
        notes.push_back("its float samples reach " + printed("%.0f", look->peak) +
                        ", far past full scale (1.0): read at 16-bit scale, divided by 32768");
    } else if (look->peak > 0 && !look->whole) {
        scale = Scale::unit;
    }
}

// Samples that are no sound become silence, counted as damage; the rest
// take the scale.
void AudioSource::State::clean(int64_t at) {
    const float gain = scale == Scale::unit ? 1.0f : 1.0f / 32768.0f;
    for (size_t i = 0; i < held.size(); ++i) {
        float& v = held[i];
        if (!(std::fabs(v) <= kBeyondAnyScale)) {
            if (first_unreadable < 0) first_unreadable = at + static_cast<int64_t>(i);
            ++unreadable;
            v = 0.0f;
        }
        v *= gain;
    }
}

std::expected<void, std::string> AudioSource::State::finish() {
    ended = true;
    if (ogg) cut_short = ogg_cut_short(bytes);
    return resampler->push(nullptr, 0, pending);
}

// A decoded frame, held back behind the silence of a stretch lost before it.
std::expected<void, std::string> AudioSource::State::take_frame() {
    if (frame->sample_rate != 0 && frame->sample_rate != rate)
        return std::unexpected("the sample rate changes within the stream");
    judge_scale();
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
    clean(from);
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
    if (got == AVERROR_EOF || (draining && got == AVERROR(EAGAIN))) return finish();
    if (got != AVERROR(EAGAIN)) skipped = true;  // a frame that does not decode: the next stamp places the rest
    // A decoder that keeps failing while it drains has nothing more to give.
    if (draining) return finish();
    return feed();
}

std::expected<AudioSource, std::string> AudioSource::open(const std::string& path, int32_t rate, double max_seconds,
                                                         int stream) {
    auto bytes = AudioBytes::open(path, max_seconds);
    if (!bytes) return std::unexpected(bytes.error());
    return from_bytes(std::move(*bytes), rate, max_seconds, stream);
}

std::expected<AudioSource, std::string> AudioSource::of_stream_bytes(std::string bytes, int32_t rate,
                                                                      double max_seconds) {
    if (bytes.empty()) return std::unexpected("is empty, not an audio file");
    return from_bytes(AudioBytes::of_memory(std::move(bytes)), rate, max_seconds, kDefaultAudioStream);
}

namespace {

// Why FFmpeg's demuxer refused a header, where we can tell better: a WAV
// header whose rate or channel count no audio has.
std::string refusal(const AudioBytes& bytes, const AVInputFormat* format, int err) {
    if (bytes.failure()) return *bytes.failure();
    if (format == nullptr) return "is not an audio file FFmpeg reads (" + av_reason(err) + ")";
    if (std::strcmp(format->name, "wav") == 0)
        if (const auto form = wav_form(bytes)) {
            if (const auto r = bad_rate(form->rate)) return *r;
            if (const auto c = bad_channels(form->channels)) return *c;
        }
    // Taken for a container whose header then fails: an MP4 cut before its index, say.
    return std::string("looks like ") + format->long_name + " but cannot be read (" + av_reason(err) +
           "): damaged or truncated";
}

}  // namespace

std::expected<AudioSource, std::string> AudioSource::from_bytes(AudioBytes bytes, int32_t rate, double max_seconds,
                                                                int wanted) {
    silence_ffmpeg_log();
    auto s = std::make_unique<State>(std::move(bytes));
    if (!s->packet || !s->frame) return std::unexpected("out of memory");
    s->io = byte_reader(s->bytes);
    if (!s->io) return std::unexpected("out of memory");
    const AVInputFormat* format = nullptr;
    int err = probe_input(s->io.get(), format);
    if (err >= 0 && s->bytes.streaming() && needs_seeking(*format)) {
        // Read again from the start, the whole stream in memory.
        if (auto held = s->bytes.hold_whole(); !held) return std::unexpected(held.error());
        s->io = byte_reader(s->bytes);
        if (!s->io) return std::unexpected("out of memory");
        err = probe_input(s->io.get(), format);
    }
    if (err >= 0) {
        if (is_picture(*format))
            return std::unexpected(std::string("is a picture (") + format->long_name + "), not audio");
        if (names_other_inputs(*format))
            return std::unexpected(std::string("is a list of other files or streams (") + format->long_name +
                                   "), not an audio file");
        if (!format_allowed(*format))
            return std::unexpected(std::string("looks like ") + format->long_name +
                                   ", not a kind of file transcribe-cli reads (" + allowed_formats() + ")");
        err = open_input(s->io.get(), format, s->input);
    }
    if (err < 0) return std::unexpected(refusal(s->bytes, format, err));
    AVFormatContext& input = *s->input;
    // Where the wav demuxer stops after the header, the data begins; its size is just before.
    const WavSizes wav = std::strcmp(input.iformat->name, "wav") == 0 ? wav_sizes(s->bytes, avio_tell(input.pb))
                                                                        : WavSizes{};
    // From here on only the demuxer reads, forward, and the Ogg end is looked at.
    s->bytes.keep_tail_only();

    s->index = audio_stream(input, wanted).value_or(-1);
    if (s->index >= 0) {
        const AVCodecParameters& par = *input.streams[s->index]->codecpar;
        // Checked before FFmpeg looks further, which opens a decoder.
        if (par.ch_layout.nb_channels > 0)
            if (const auto c = bad_channels(par.ch_layout.nb_channels)) return std::unexpected(*c);
        if (par.sample_rate > 0)
            if (const auto r = bad_rate(par.sample_rate)) return std::unexpected(*r);
    }
    // FFmpeg looks further, decoding a little of every stream, only where the
    // header leaves the audio's form or the streams themselves unknown.
    const bool header_whole = (input.ctx_flags & AVFMTCTX_NOHEADER) == 0;
    const bool audio_known = s->index >= 0 && audio_form_known(*input.streams[s->index]->codecpar);
    if (!header_whole || (s->index >= 0 && !audio_known)) {
        if (const int e = avformat_find_stream_info(&input, nullptr); e < 0 && !audio_stream(input, wanted))
            return std::unexpected("is not an audio file FFmpeg reads (" + av_reason(e) + ")");
    }
    const auto chosen = audio_stream(input, wanted);
    if (!chosen) return std::unexpected(chosen.error());
    s->index = *chosen;
    if (wanted < 0)
        if (auto note = others_note(input, s->index)) s->notes.push_back(std::move(*note));
    for (unsigned i = 0; i < input.nb_streams; ++i)
        if (static_cast<int>(i) != s->index) input.streams[i]->discard = AVDISCARD_ALL;

    AVStream& stream = *input.streams[s->index];
    const AVCodecParameters& par = *stream.codecpar;
    if (const auto c = bad_channels(par.ch_layout.nb_channels)) return std::unexpected(*c);
    if (const auto r = bad_rate(par.sample_rate)) return std::unexpected(*r);
    s->rate = par.sample_rate;
    s->channels = par.ch_layout.nb_channels;
    s->time_base = stream.time_base;

    // The length the header or container gives the audio, unless FFmpeg
    // guessed it from the bitrate: the stream's own, not the container's,
    // which a picture may run past.
    const bool pcm = par.block_align > 0 && av_get_exact_bits_per_sample(par.codec_id) > 0;
    const bool stated = !wav.unknown && input.duration_estimation_method != AVFMT_DURATION_FROM_BITRATE;
    const AVRational per_frame{1, s->rate};
    if (wav.data_bytes && pcm)
        s->promised = *wav.data_bytes / par.block_align;  // a block is a frame
    else if (stated && stream.duration > 0)
        s->promised = av_rescale_q(stream.duration, stream.time_base, per_frame);
    else if (const auto tagged = stated ? tagged_seconds(stream) : std::nullopt)
        s->promised = static_cast<int64_t>(std::min(*tagged, 1e12) * s->rate);
    else if (stated && input.duration > 0 && sole_timed_stream(input, s->index))
        s->promised = av_rescale_q(input.duration, AVRational{1, AV_TIME_BASE}, per_frame);
    if (s->promised) {
        const double seconds = static_cast<double>(*s->promised) / s->rate;
        if (seconds > max_seconds)
            return std::unexpected("the header gives " + duration(seconds) + " of audio, past the " +
                                   duration(max_seconds) + " limit (--max-duration)");
    }

    if (!codec_allowed(par.codec_id))
        return std::unexpected(std::string("holds audio in ") + avcodec_get_name(par.codec_id) +
                               ", which transcribe-cli does not decode");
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
    AVDictionary* options = nullptr;
    av_dict_set(&options, "codec_whitelist", allowed_decoders().c_str(), 0);
    const int opened = avcodec_open2(s->codec.get(), decoder, &options);
    av_dict_free(&options);
    if (opened < 0)
        return std::unexpected(std::string("cannot decode its ") + avcodec_get_name(par.codec_id) + " audio (" +
                               av_reason(opened) + ")");
    // Some decoders give their own rate whatever the container says: Opus is
    // always 48 kHz, while Matroska may store the rate it was recorded at.
    if (const int given = s->codec->sample_rate; given > 0 && given != s->rate) {
        if (const auto r = bad_rate(given)) return std::unexpected(*r);
        if (s->promised) s->promised = av_rescale(*s->promised, given, s->rate);
        s->rate = given;
    }

    s->counted = counted_clock(*input.iformat);
    s->ogg = std::strcmp(input.iformat->name, "ogg") == 0;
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
    const bool lost = short_of_promise || s.skipped || s.broken || s.cut_short;
    if (!lost && s.unreadable == 0) return std::nullopt;
    const double rate = s.rate;
    std::string why;
    if (s.unreadable > 0)
        why = std::to_string(s.unreadable) + (s.unreadable == 1 ? " sample" : " samples") +
              " NaN, infinite or past any scale, " + (s.unreadable == 1 ? "at " : "the first at ") +
              printed("%.2f", static_cast<double>(s.first_unreadable) / rate) + " s, left as silence";
    const std::string read = "read " + printed("%.1f", static_cast<double>(s.decoded) / rate);
    if (!lost) return read + " s; " + why + " (damaged)";
    if (!why.empty()) why = "; " + why;
    if (s.promised && !s.cut_short)
        return read + " of " + printed("%.1f", static_cast<double>(*s.promised) / rate) + " s" + why +
               " (damaged or truncated)";
    const std::string cause = s.cut_short ? "the stream stops before its last page"
                              : s.broken  ? "the rest does not decode"
                                          : "a stretch that does not decode is left as silence";
    return read + " s; " + cause + why + " (damaged or truncated)";
}

std::vector<std::string> AudioSource::take_notes() {
    State& s = *state_;
    std::vector<std::string> fresh(s.notes.begin() + static_cast<std::ptrdiff_t>(s.notes_taken), s.notes.end());
    s.notes_taken = s.notes.size();
    return fresh;
}

}  // namespace transcribe::cli
