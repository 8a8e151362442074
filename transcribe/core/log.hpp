// The engine's process-wide log sink and its printf-style entry point.
#pragma once

#include <cstdint>

#include "transcribe.h"

namespace transcribe {

// Formats into a 1024-byte buffer (longer text is cut at 1023 characters)
// and hands it to the sink. No newline is added or removed.
void log_printf(int32_t level, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Logs the formatted text as an error, as log_printf does, and answers `st`;
// a NULL format logs nothing.
transcribe_status log_error(transcribe_status st, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Hands one finished text to the sink: stderr while unset, nothing for the
// silent sink, otherwise the caller's callback (whose exceptions stop here).
void log_deliver(int32_t level, const char* text);

// Maps a ggml log level to the engine's level.
int32_t map_ggml_level(int ggml_level);

}  // namespace transcribe
