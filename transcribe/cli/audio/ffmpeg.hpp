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

// A reader of `bytes`, which must outlive it, seekable unless the bytes are
// a stream still being read; null when out of memory.
IoPtr byte_reader(const AudioBytes& bytes);

// The container the bytes look like, told by the bytes alone, as a pipe's are.
int probe_input(AVIOContext* io, const AVInputFormat*& format);

// Opens the probed bytes through `io` with nothing else reachable: a playlist
// or a reference inside the input cannot make the demuxer open other files
// or URLs, and no decoder but an allowed one opens while the streams are
// looked into.
int open_input(AVIOContext* io, const AVInputFormat* format, InputPtr& out);

// The containers read: those of audio and of the videos users have
// (allowed_formats() names them for a refusal); not FFmpeg's hundreds of
// others, tracker modules and game music among them.
bool format_allowed(const AVInputFormat& format);
const char* allowed_formats();

// The codecs decoded: PCM and the codecs those containers carry.
bool codec_allowed(AVCodecID id);
// The names of FFmpeg's decoders of those codecs, as its codec_whitelist takes them.
const std::string& allowed_decoders();

// Containers whose demuxer reads what lies at the end when it can seek: an
// MP4's index, which may sit past its audio; an MP3's length and padding,
// which the Xing frame gives only a demuxer that can seek. From a stream
// they are read once held whole.
bool needs_seeking(const AVInputFormat& format);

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
