// Whether an Ogg stream stops before its end. FFmpeg takes an Ogg file's
// length from its last whole page, so a cut file looks whole to it; the
// last page tells: the stream's end is a whole page marked so.
#pragma once

#include "cli/audio/bytes.hpp"

namespace transcribe::cli {

// The input does not end with a whole page that carries the end-of-stream mark.
bool ogg_cut_short(const AudioBytes& bytes);

}  // namespace transcribe::cli
