// Status texts, version strings, caller-structure sizes and initialisers.
#include <cstddef>
#include <cstring>
#include <iterator>

#include "core/version_commit.h"
#include "transcribe.h"

namespace {

// The layouts are part of the interface: any drift must fail the build.
// Each family checks its own extension structures.
#define TX_LAYOUT(type, size) static_assert(sizeof(type) == (size) && alignof(type) == 8, #type)
// These sizes appear again in kStructSize, in the same order. A structure that grows needs both
// places changed, or transcribe_abi_struct_size reports a stale number.
TX_LAYOUT(transcribe_model_load_params, 32);
TX_LAYOUT(transcribe_session_params, 24);
TX_LAYOUT(transcribe_run_params, 72);
TX_LAYOUT(transcribe_stream_params, 24);
TX_LAYOUT(transcribe_capabilities, 56);
TX_LAYOUT(transcribe_timings, 24);
TX_LAYOUT(transcribe_segment, 56);
TX_LAYOUT(transcribe_word, 48);
TX_LAYOUT(transcribe_token, 48);
TX_LAYOUT(transcribe_stream_update, 48);
TX_LAYOUT(transcribe_stream_text, 64);
TX_LAYOUT(transcribe_speaker_segment, 32);
TX_LAYOUT(transcribe_ext_header, 16);
TX_LAYOUT(transcribe_device_info, 64);
TX_LAYOUT(transcribe_session_limits, 32);
#undef TX_LAYOUT

// Size checks alone miss two fields of equal size trading places; fixed offsets catch that, and
// also a field inserted into what used to be padding.
static_assert(offsetof(transcribe_model_load_params, device) == 16);
static_assert(offsetof(transcribe_model_load_params, no_mmap) == 24);
static_assert(offsetof(transcribe_session_params, n_ctx) == 16);
static_assert(offsetof(transcribe_run_params, timestamps) == 12);
static_assert(offsetof(transcribe_run_params, diarize) == 24);
static_assert(offsetof(transcribe_run_params, language) == 32);
static_assert(offsetof(transcribe_run_params, keep_special_tokens) == 48);
static_assert(offsetof(transcribe_run_params, ext) == 56);
static_assert(offsetof(transcribe_run_params, family_option) == 64);
static_assert(offsetof(transcribe_stream_params, commit_mode) == 16);
static_assert(offsetof(transcribe_stream_params, agreement_window) == 20);
static_assert(offsetof(transcribe_capabilities, timestamps) == 24);
// The flags are packed byte by byte: streaming sits at 30 and extra_flag at 31, right before
// max_audio_ms at 32. One more flag between them would push the later fields along.
static_assert(offsetof(transcribe_capabilities, streaming) == 30);
static_assert(offsetof(transcribe_capabilities, extra_flag) == 31);
static_assert(offsetof(transcribe_capabilities, max_audio_ms) == 32);
static_assert(offsetof(transcribe_capabilities, target_languages) == 48);
static_assert(offsetof(transcribe_segment, text) == 40);
static_assert(offsetof(transcribe_segment, speaker) == 48);
static_assert(offsetof(transcribe_word, text) == 40);
static_assert(offsetof(transcribe_token, t0_ms) == 16);
static_assert(offsetof(transcribe_token, text) == 40);
static_assert(offsetof(transcribe_stream_update, revision) == 12);
static_assert(offsetof(transcribe_stream_update, committed_changed) == 40);
// Byte 41 directly follows committed_changed at 40; the structure's 8-byte alignment then rounds
// its size up to 48.
static_assert(offsetof(transcribe_stream_update, tentative_changed) == 41);
static_assert(offsetof(transcribe_stream_text, committed_prefix_len) == 56);
static_assert(offsetof(transcribe_speaker_segment, confidence) == 28);
static_assert(offsetof(transcribe_device_info, device_type) == 56);
static_assert(offsetof(transcribe_session_limits, kv_cache_bytes) == 24);

// Indexed by the numeric status, so the order must follow the values of transcribe_status:
// "invalid argument" is 1 and "gguf load error" is 4. A new text goes at the position of its
// value, not wherever it reads best.
constexpr const char* kStatusText[] = {
    "ok",
    "invalid argument",
    "not implemented",
    "file not found",
    "gguf load error",
    "unsupported architecture",
    "unsupported variant",
    "out of memory",
    "backend error",
    "sample rate mismatch",
    "unsupported language",
    "unsupported task",
    "unsupported timestamp granularity",
    "aborted by callback",
    "caller-owned struct missing or has bad struct_size",
    "model does not support runtime PNC control (reserved; not currently returned)",
    "model does not support runtime ITN control (reserved; not currently returned)",
    "input audio too long for model context",
    "output truncated: decode hit the context/generation cap before end-of-stream",
};

// Indexed by ABI id.
constexpr size_t kStructSize[] = {32, 24, 72, 24, 56, 24, 56, 48, 48, 48, 64, 32, 16, 64, 32};

// Zeroes everything after struct_size and writes the engine's size.
template <class T>
bool reset(T* p) {
  // Null is accepted and reported as false, so that an initialiser with further defaults knows not
  // to write them.
  if (p == nullptr) return false;
  // Clears sizeof(T) bytes whatever the caller allocated, so the memory must hold the full
  // structure as this build knows it. Any earlier content is lost, and struct_size has to be
  // written after this.
  std::memset(p, 0, sizeof(T));
  p->struct_size = sizeof(T);
  return true;
}

}  // namespace

extern "C" {

TRANSCRIBE_API const char* transcribe_status_string(transcribe_status status) {
  // The unsigned cast sends negative values past the end of the table, so one comparison guards
  // both sides: 18 gives the last text, while 19 and -1 give "unknown status".
  const auto v = static_cast<unsigned>(status);
  return v < std::size(kStatusText) ? kStatusText[v] : "unknown status";
}

TRANSCRIBE_API const char* transcribe_version(void) { return "0.2.2"; }

TRANSCRIBE_API const char* transcribe_version_commit(void) { return TRANSCRIBE_VERSION_COMMIT; }

TRANSCRIBE_API size_t transcribe_abi_struct_size(uint32_t id) {
  // Id 2 gives 72, the size of transcribe_run_params; ids from 15 up give 0, which no real
  // structure has, so a caller can tell an unknown id.
  return id < std::size(kStructSize) ? kStructSize[id] : 0;
}

// One constant serves every known id because TX_LAYOUT asserts an alignment of 8 for each
// structure.
TRANSCRIBE_API size_t transcribe_abi_struct_align(uint32_t id) { return id < std::size(kStructSize) ? 8 : 0; }

// The initialisers that only call reset can ignore its result: for null there is nothing more to
// do, and for the rest all-zero fields are the defaults.
TRANSCRIBE_API void transcribe_model_load_params_init(transcribe_model_load_params* p) { reset(p); }
TRANSCRIBE_API void transcribe_session_params_init(transcribe_session_params* p) { reset(p); }
TRANSCRIBE_API void transcribe_run_params_init(transcribe_run_params* p) {
  // Stops on null before the writes below, which must follow reset because it would wipe them.
  if (!reset(p)) return;
  p->timestamps = TRANSCRIBE_TIMESTAMPS_DEFAULT;
  // Zero filling would leave 0 here, so the default of -1 has to be stored explicitly.
  p->family_option = -1;
}
TRANSCRIBE_API void transcribe_stream_params_init(transcribe_stream_params* p) { reset(p); }
TRANSCRIBE_API void transcribe_capabilities_init(transcribe_capabilities* p) { reset(p); }
TRANSCRIBE_API void transcribe_timings_init(transcribe_timings* p) { reset(p); }
TRANSCRIBE_API void transcribe_segment_init(transcribe_segment* p) { reset(p); }
TRANSCRIBE_API void transcribe_word_init(transcribe_word* p) { reset(p); }
TRANSCRIBE_API void transcribe_token_init(transcribe_token* p) { reset(p); }
TRANSCRIBE_API void transcribe_stream_update_init(transcribe_stream_update* p) { reset(p); }
TRANSCRIBE_API void transcribe_stream_text_init(transcribe_stream_text* p) { reset(p); }
TRANSCRIBE_API void transcribe_speaker_segment_init(transcribe_speaker_segment* p) { reset(p); }
TRANSCRIBE_API void transcribe_device_info_init(transcribe_device_info* p) { reset(p); }
TRANSCRIBE_API void transcribe_session_limits_init(transcribe_session_limits* p) { reset(p); }

TRANSCRIBE_API transcribe_status transcribe_ext_check(const transcribe_ext_header* ext, uint32_t kind,
                                                      uint64_t min_size) {
  // No extension is a valid choice, whatever kind and min_size ask for.
  if (ext == nullptr) return TRANSCRIBE_STATUS_OK;
  // Comes before kind is read, since a structure shorter than the 16-byte header may not contain
  // that field.
  if (ext->struct_size < sizeof(transcribe_ext_header)) return TRANSCRIBE_STATUS_BAD_STRUCT_SIZE;
  if (ext->kind != kind) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  // min_size belongs to the expected kind, so it is compared only once the kind matches. With
  // min_size 32, an extension of 24 bytes gives BAD_STRUCT_SIZE if its kind is right and
  // INVALID_ARGUMENT if it is wrong.
  if (ext->struct_size < min_size) return TRANSCRIBE_STATUS_BAD_STRUCT_SIZE;
  return TRANSCRIBE_STATUS_OK;
}

}  // extern "C"
