// One whole run of a clip, the way the benchmarks time it: a stream of 20 ms
// pieces for streaming families, and Whisper without its temperature
// fallback, which random weights would take at every window.
#pragma once

#include <cstdint>
#include <vector>

#include "transcribe.h"

namespace transcribe::bench {

enum class Clip { kPlain, kWhisper, kStream };

inline void run_clip(transcribe_session* s, const std::vector<float>& pcm, Clip kind,
                     uint32_t timestamps = TRANSCRIBE_TIMESTAMPS_DEFAULT) {
  if (kind == Clip::kStream) {
    transcribe_stream_begin(s, nullptr, nullptr);
    for (size_t at = 0; at < pcm.size(); at += 320) transcribe_stream_feed(s, pcm.data() + at, 320, nullptr);
    transcribe_stream_finalize(s, nullptr);
    transcribe_stream_reset(s);
    return;
  }
  transcribe_whisper_run_ext ext;
  transcribe_whisper_run_ext_init(&ext);
  ext.temperature_increment = 0.0f;
  transcribe_run_params rp;
  transcribe_run_params_init(&rp);
  rp.timestamps = timestamps;
  if (kind == Clip::kWhisper) rp.ext = reinterpret_cast<transcribe_ext_header*>(&ext);
  transcribe_run(s, pcm.data(), static_cast<int32_t>(pcm.size()), &rp);
}

}  // namespace transcribe::bench
