// FFmpeg's demuxers and decoders over our own bytes: owners for its
// objects, the I/O context that reads an AudioBytes, and its errors in words.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <memory>
#include <string>

#include "cli/audio/bytes.hpp"

namespace transcribe::cli {

struct InputCloser {
    void operator()(AVFormatContext* c) const { avformat_close_input(&c); }
};
struct CodecCloser {
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct PacketFree {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct FrameFree {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct IoFree {
    void operator()(AVIOContext* io) const;  // its buffer and cursor too
};

using InputPtr = std::unique_ptr<AVFormatContext, InputCloser>;
using CodecPtr = std::unique_ptr<AVCodecContext, CodecCloser>;
using PacketPtr = std::unique_ptr<AVPacket, PacketFree>;
using FramePtr = std::unique_ptr<AVFrame, FrameFree>;
using IoPtr = std::unique_ptr<AVIOContext, IoFree>;

// A seekable reader of `bytes`, which must outlive it; null when out of memory.
IoPtr byte_reader(const AudioBytes& bytes);

// Opens `bytes` through `io` with nothing else reachable: a playlist or a
// reference inside the input cannot make the demuxer open other files or URLs.
// On failure, `format` is the container the bytes were taken for, if any.
int open_input(AVIOContext* io, InputPtr& out, const AVInputFormat*& format);

// A playlist, a concat list, an SDP description: a list of other files or
// streams, refused before it is opened.
bool names_other_inputs(const AVInputFormat& format);

// A still picture (PNG, JPEG, JPEG XL, ...), refused before it is opened:
// some picture decoders write on stderr whatever FFmpeg's log level.
bool is_picture(const AVInputFormat& format);

// FFmpeg's own lines off: ours say what a user needs.
void silence_ffmpeg_log();

// "invalid data found when processing input", ...
std::string av_reason(int err);

}  // namespace transcribe::cli
