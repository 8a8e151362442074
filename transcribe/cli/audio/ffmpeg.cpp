#include "cli/audio/ffmpeg.hpp"

extern "C" {
#include <libavutil/dict.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
}

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <mutex>
#include <string>

namespace transcribe::cli {
namespace {

constexpr int kIoBuffer = 1 << 16;

struct Cursor {
    const AudioBytes* bytes;
    int64_t pos = 0;
};

int read_bytes(void* opaque, uint8_t* buf, int size) {
    auto& c = *static_cast<Cursor*>(opaque);
    const size_t got = c.bytes->read(c.pos, buf, static_cast<size_t>(std::max(size, 0)));
    c.pos += static_cast<int64_t>(got);
    if (got > 0) return static_cast<int>(got);
    return c.bytes->failure() ? AVERROR(EIO) : AVERROR_EOF;
}

int64_t seek_bytes(void* opaque, int64_t offset, int whence) {
    auto& c = *static_cast<Cursor*>(opaque);
    const int64_t size = c.bytes->size();
    switch (whence & ~AVSEEK_FORCE) {
        case AVSEEK_SIZE: return size;
        case SEEK_SET: break;
        case SEEK_CUR: offset += c.pos; break;
        case SEEK_END: offset += size; break;
        default: return AVERROR(EINVAL);
    }
    if (offset < 0) return AVERROR(EINVAL);
    c.pos = offset;
    return offset;
}

// Every other file or URL the demuxer asks for (an HLS or concat list, a
// reference inside an MP4) is refused.
int refuse_open(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) { return AVERROR(EPERM); }

}  // namespace

IoPtr byte_reader(const AudioBytes& bytes) {
    auto* buffer = static_cast<unsigned char*>(av_malloc(kIoBuffer));
    if (buffer == nullptr) return nullptr;
    // The cursor lives as long as the context; IoFree frees both.
    auto* cursor = new Cursor{&bytes};
    // A stream goes forward only: FFmpeg's demuxers then never seek, not even to look at its end.
    AVIOContext* io =
        avio_alloc_context(buffer, kIoBuffer, 0, cursor, read_bytes, nullptr, bytes.streaming() ? nullptr : seek_bytes);
    if (io == nullptr) {
        av_free(buffer);
        delete cursor;
        return nullptr;
    }
    return IoPtr(io);
}

void IoFree::operator()(AVIOContext* io) const {
    if (io == nullptr) return;
    delete static_cast<Cursor*>(io->opaque);
    av_freep(&io->buffer);
    avio_context_free(&io);
}

int probe_input(AVIOContext* io, const AVInputFormat*& format) {
    // No name: a file is told by its bytes alone, as a pipe is.
    format = nullptr;
    return av_probe_input_buffer2(io, &format, "", nullptr, 0, 0);
}

int open_input(AVIOContext* io, const AVInputFormat* format, InputPtr& out) {
    AVFormatContext* ctx = avformat_alloc_context();
    if (ctx == nullptr) return AVERROR(ENOMEM);
    ctx->pb = io;
    ctx->flags |= AVFMT_FLAG_CUSTOM_IO;
    ctx->io_open = refuse_open;
    // Demuxers that open what a list names (concat, an SDP's RTP) open it
    // through a protocol, and pass this list down: it names none. The
    // decoders opened to look into the streams are the allowed ones alone:
    // a picture's decoder (libjxl's) writes on stderr past FFmpeg's log level.
    AVDictionary* options = nullptr;
    av_dict_set(&options, "protocol_whitelist", "none", 0);
    av_dict_set(&options, "codec_whitelist", allowed_decoders().c_str(), 0);
    const int err = avformat_open_input(&ctx, "", format, &options);
    av_dict_free(&options);
    if (err < 0) return err;  // avformat_open_input freed ctx
    out.reset(ctx);
    return 0;
}

bool format_allowed(const AVInputFormat& format) {
    const std::string name = format.name;
    for (const char* allowed : {"wav", "w64", "aiff", "caf", "flac", "ogg", "mp3", "aac", "mov,mp4,m4a,3gp,3g2,mj2",
                                "matroska,webm", "asf", "amr", "avi", "mpegts"})
        if (name == allowed) return true;
    return false;
}

const char* allowed_formats() {
    return "WAV, AIFF, CAF, FLAC, Ogg, MP3, AAC, M4A, MP4, MOV, 3GP, MKV, WebM, WMA, WMV, AMR, AVI and MPEG-TS";
}

bool codec_allowed(AVCodecID id) {
    if (id >= AV_CODEC_ID_PCM_S16LE && id < AV_CODEC_ID_ADPCM_IMA_QT) return true;  // every PCM
    switch (id) {
        case AV_CODEC_ID_ADPCM_IMA_QT: case AV_CODEC_ID_ADPCM_IMA_WAV: case AV_CODEC_ID_ADPCM_MS:
        case AV_CODEC_ID_AMR_NB: case AV_CODEC_ID_AMR_WB:
        case AV_CODEC_ID_MP1: case AV_CODEC_ID_MP2: case AV_CODEC_ID_MP3:
        case AV_CODEC_ID_AAC: case AV_CODEC_ID_AAC_LATM: case AV_CODEC_ID_AC3: case AV_CODEC_ID_EAC3:
        case AV_CODEC_ID_DTS: case AV_CODEC_ID_VORBIS: case AV_CODEC_ID_OPUS: case AV_CODEC_ID_SPEEX:
        case AV_CODEC_ID_FLAC: case AV_CODEC_ID_ALAC:
        case AV_CODEC_ID_WMAV1: case AV_CODEC_ID_WMAV2: case AV_CODEC_ID_WMAPRO: case AV_CODEC_ID_WMALOSSLESS:
            return true;
        default: return false;
    }
}

const std::string& allowed_decoders() {
    static const std::string names = [] {
        std::string list;
        void* at = nullptr;
        while (const AVCodec* c = av_codec_iterate(&at))
            if (av_codec_is_decoder(c) != 0 && codec_allowed(c->id))
                list += (list.empty() ? "" : ",") + std::string(c->name);
        return list;
    }();
    return names;
}

bool needs_seeking(const AVInputFormat& format) {
    const std::string name = format.name;
    return name == "mov,mp4,m4a,3gp,3g2,mj2" || name == "mp3";
}

bool names_other_inputs(const AVInputFormat& format) {
    const std::string name = format.name;
    for (const char* list : {"concat", "hls", "dash", "sdp", "rtsp", "imf", "webm_dash_manifest"})
        if (name == list) return true;
    return false;
}

bool is_picture(const AVInputFormat& format) {
    const std::string name = format.name;
    return name == "image2" || name.ends_with("_pipe");
}

void silence_ffmpeg_log() {
    static std::once_flag once;
    std::call_once(once, [] { av_log_set_level(AV_LOG_QUIET); });
}

std::string av_reason(int err) {
    char buf[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(err, buf, sizeof buf);
    std::string s = buf;
    if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
    return s;
}

}  // namespace transcribe::cli
