// The real-time Voxtral stream extension's defaults.
#include <cstring>

#include "transcribe.h"

extern "C" {

TRANSCRIBE_API void transcribe_voxtral_realtime_stream_ext_init(transcribe_voxtral_realtime_stream_ext* ext) {
  if (ext == nullptr) return;
  std::memset(ext, 0, sizeof(*ext));
  ext->struct_size = sizeof(*ext);
  ext->kind = TRANSCRIBE_EXT_VRST;
  ext->num_delay_tokens = 0xFFFFFFFFu;  // the model's default delay
  ext->process_interval_ms = -1;        // 1000 ms
}

}  // extern "C"
