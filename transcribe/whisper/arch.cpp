/*
 * Pins the byte layout of the structures callers fill in or read, at compile time, and hands out
 * the one table of function pointers through which this family is loaded and run.
 */
#include "whisper/arch.hpp"

#include <cstddef>

#include "whisper/model.hpp"
#include "whisper/session.hpp"

namespace transcribe::whisper {

// The caller structures of this family are part of the interface: any drift must fail the build.
static_assert(sizeof(transcribe_whisper_run_ext) == 80 && alignof(transcribe_whisper_run_ext) == 8);
static_assert(sizeof(transcribe_whisper_chunk_trace) == 48 && alignof(transcribe_whisper_chunk_trace) == 8);
// Size and alignment alone would not notice two fields of equal width trading places; the offsets
// do.
static_assert(offsetof(transcribe_whisper_run_ext, condition_on_prev_tokens) == 44);
static_assert(offsetof(transcribe_whisper_run_ext, max_prompt_tokens) == 48);
static_assert(offsetof(transcribe_whisper_run_ext, max_initial_timestamp) == 76);
static_assert(offsetof(transcribe_whisper_chunk_trace, skipped) == 40);
static_assert(offsetof(transcribe_whisper_chunk_trace, n_fallbacks) == 44);
static_assert(TRANSCRIBE_EXT_WHRN == kRunExtKind);

const ArchOps& arch_ops() {
    // Built on the first call and kept until the program ends, so callers may hold on to the
    // reference.
    static const ArchOps ops{
        .name = "whisper",
        .load = &load,
        .session_init = &session_init,
        .run = &run,
        .run_batch = &whisper_run_batch,
        .accepts_ext_kind = &accepts_ext_kind,
        .validate_run_ext = &validate_run_ext,
        .own_file_magic = kLegacyMagic,
        .load_own_file = &load_legacy_bin,
    };
    return ops;
}

}  // namespace transcribe::whisper
