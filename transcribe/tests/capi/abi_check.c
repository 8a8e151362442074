/* The public header as a C compiler sees it: sizes, offsets and the
 * initialisers' defaults, checked from C. */
#include <stddef.h>
#include <string.h>

#include "transcribe.h"

/* These checks run at compile time, so a changed layout stops the build. An alignment of 8 is
   demanded along with the size, which ties the numbers to a 64-bit layout. The # operator puts the
   type's name into the message. */
#define SIZE(t, n) _Static_assert(sizeof(t) == (n) && _Alignof(t) == 8, #t " size")
/* Offsets are needed besides sizes: two fields of equal width could trade places without changing
   the size, and a caller built against the old header would then read the wrong one. */
#define AT(t, f, n) _Static_assert(offsetof(t, f) == (n), #t "." #f " offset")

/* The sizes include tail padding, so a small field added at the end of a struct may fit without
   changing its number. */
SIZE(transcribe_model_load_params, 32);
SIZE(transcribe_session_params, 24);
SIZE(transcribe_run_params, 72);
SIZE(transcribe_stream_params, 24);
SIZE(transcribe_capabilities, 56);
SIZE(transcribe_timings, 24);
SIZE(transcribe_segment, 56);
SIZE(transcribe_word, 48);
SIZE(transcribe_token, 48);
SIZE(transcribe_stream_update, 48);
SIZE(transcribe_stream_text, 64);
SIZE(transcribe_speaker_segment, 32);
SIZE(transcribe_ext_header, 16);
SIZE(transcribe_device_info, 64);
SIZE(transcribe_session_limits, 32);
SIZE(transcribe_whisper_run_ext, 80);
SIZE(transcribe_whisper_chunk_trace, 48);
SIZE(transcribe_moonshine_streaming_stream_ext, 24);

AT(transcribe_model_load_params, backend, 8);
AT(transcribe_model_load_params, device, 16);
AT(transcribe_model_load_params, no_mmap, 24);
AT(transcribe_session_params, n_threads, 8);
AT(transcribe_session_params, kv_type, 12);
AT(transcribe_session_params, n_ctx, 16);
/* Five fields sit four bytes apart from 8 to 24. The language pointer then starts at 32, not 28,
   because a pointer needs a multiple of 8; the same rule puts ext at 56. */
AT(transcribe_run_params, task, 8);
AT(transcribe_run_params, timestamps, 12);
AT(transcribe_run_params, pnc, 16);
AT(transcribe_run_params, itn, 20);
AT(transcribe_run_params, diarize, 24);
AT(transcribe_run_params, language, 32);
AT(transcribe_run_params, target_language, 40);
AT(transcribe_run_params, keep_special_tokens, 48);
AT(transcribe_run_params, ext, 56);
AT(transcribe_run_params, family_option, 64);
AT(transcribe_stream_params, ext, 8);
AT(transcribe_stream_params, commit_mode, 16);
AT(transcribe_stream_params, agreement_window, 20);
AT(transcribe_capabilities, sample_rate, 8);
AT(transcribe_capabilities, n_languages, 12);
AT(transcribe_capabilities, languages, 16);
AT(transcribe_capabilities, timestamps, 24);
/* The four one-byte flags fill 28 to 31 exactly, so another flag placed here would push
   max_audio_ms and the fields after it along. */
AT(transcribe_capabilities, lang_detect, 28);
AT(transcribe_capabilities, translate, 29);
AT(transcribe_capabilities, streaming, 30);
AT(transcribe_capabilities, extra_flag, 31);
AT(transcribe_capabilities, max_audio_ms, 32);
AT(transcribe_capabilities, n_target_languages, 40);
AT(transcribe_capabilities, target_languages, 48);
/* Checking the first and last times pins the span between them: a field added or widened in the
   middle would move decode_ms away from 20. */
AT(transcribe_timings, load_ms, 8);
AT(transcribe_timings, decode_ms, 20);
AT(transcribe_segment, t0_ms, 8);
AT(transcribe_segment, t1_ms, 16);
AT(transcribe_segment, word_begin, 24);
AT(transcribe_segment, n_words, 28);
AT(transcribe_segment, token_begin, 32);
AT(transcribe_segment, n_tokens, 36);
AT(transcribe_segment, text, 40);
AT(transcribe_segment, speaker, 48);
AT(transcribe_word, segment, 24);
AT(transcribe_word, token_begin, 28);
AT(transcribe_word, n_tokens, 32);
AT(transcribe_word, text, 40);
AT(transcribe_token, id, 8);
AT(transcribe_token, p, 12);
AT(transcribe_token, t0_ms, 16);
AT(transcribe_token, t1_ms, 24);
AT(transcribe_token, segment, 32);
AT(transcribe_token, word, 36);
AT(transcribe_token, text, 40);
/* The two flags take bytes 8 and 9, and revision starts at the next multiple of four, 12. The
   later pair of flags sits at 40 and 41, after the times, and leaves these offsets alone. */
AT(transcribe_stream_update, changed, 8);
AT(transcribe_stream_update, is_final, 9);
AT(transcribe_stream_update, revision, 12);
AT(transcribe_stream_update, audio_ms, 16);
AT(transcribe_stream_update, committed_ms, 24);
AT(transcribe_stream_update, pending_ms, 32);
AT(transcribe_stream_update, committed_changed, 40);
AT(transcribe_stream_update, tentative_changed, 41);
/* Each text pointer is followed by its length eight bytes later, so the three pairs start at 8, 24
   and 40, and the prefix length fills the last eight of the 64 bytes. */
AT(transcribe_stream_text, text, 8);
AT(transcribe_stream_text, text_len, 16);
AT(transcribe_stream_text, committed, 24);
AT(transcribe_stream_text, committed_len, 32);
AT(transcribe_stream_text, tentative, 40);
AT(transcribe_stream_text, tentative_len, 48);
AT(transcribe_stream_text, committed_prefix_len, 56);
AT(transcribe_speaker_segment, t0_ms, 8);
AT(transcribe_speaker_segment, t1_ms, 16);
AT(transcribe_speaker_segment, speaker, 24);
AT(transcribe_speaker_segment, confidence, 28);
AT(transcribe_ext_header, kind, 8);
AT(transcribe_device_info, name, 8);
AT(transcribe_device_info, description, 16);
AT(transcribe_device_info, backend, 24);
AT(transcribe_device_info, device_id, 32);
AT(transcribe_device_info, memory_total, 40);
AT(transcribe_device_info, memory_free, 48);
AT(transcribe_device_info, device_type, 56);
AT(transcribe_session_limits, n_ctx, 8);
AT(transcribe_session_limits, max_audio_ms, 16);
AT(transcribe_session_limits, kv_cache_bytes, 24);
/* The extension's own fields begin at 16, which is the size of transcribe_ext_header. The
   streaming extension below starts its fields at 16 as well, while the chunk trace starts at 8. */
AT(transcribe_whisper_run_ext, initial_prompt, 16);
AT(transcribe_whisper_run_ext, prompt_tokens, 24);
AT(transcribe_whisper_run_ext, n_prompt_tokens, 32);
AT(transcribe_whisper_run_ext, prompt_condition, 40);
AT(transcribe_whisper_run_ext, condition_on_prev_tokens, 44);
AT(transcribe_whisper_run_ext, max_prompt_tokens, 48);
AT(transcribe_whisper_run_ext, temperature, 52);
/* The 20 bytes from temperature to seed are pinned as a block: inserting or widening a field
   between them would move seed. */
AT(transcribe_whisper_run_ext, seed, 72);
AT(transcribe_whisper_run_ext, max_initial_timestamp, 76);
AT(transcribe_whisper_chunk_trace, t0_ms, 8);
AT(transcribe_whisper_chunk_trace, temperature, 24);
AT(transcribe_whisper_chunk_trace, no_speech_prob, 36);
AT(transcribe_whisper_chunk_trace, skipped, 40);
AT(transcribe_whisper_chunk_trace, n_fallbacks, 44);
AT(transcribe_moonshine_streaming_stream_ext, decode_interval_ms, 16);
/* On a little-endian machine the tag's bytes lie in memory as 4D 53 53 54, which reads MSST. */
_Static_assert(TRANSCRIBE_EXT_MSST == 0x5453534Du, "MSST tag");

/* Called from the C++ test: 0 when the run-parameter defaults written
 * through a C caller's struct are right, else the failing check's number. */
int tx_c_run_params_defaults(void) {
    transcribe_run_params p;
    /* The struct is filled with a nonzero pattern before the initialiser runs, so a checked field
       it fails to write keeps 0xAA bytes and does not pass as a zero default. */
    memset(&p, 0xAA, sizeof p);
    transcribe_run_params_init(&p);
    /* This is the same 72 that the size check above requires, so the library and this C compiler
       must agree on the struct. */
    if (p.struct_size != 72) return 1;
    if (p.timestamps != TRANSCRIBE_TIMESTAMPS_DEFAULT) return 2;
    /* The default here is -1 and not 0, so clearing the struct with memset is no substitute for
       calling the initialiser. */
    if (p.family_option != -1) return 3;
    /* The four defaults that are zero, null or false share one number, so a result of 4 does not
       tell which of them differed. */
    if (p.task != 0 || p.language != NULL || p.ext != NULL || p.keep_special_tokens) return 4;
    return 0;
}
