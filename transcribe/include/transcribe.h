/* transcribe: speech-to-text on ggml, behind a plain C interface.
 *
 * Every structure that crosses the interface starts with a u64 struct_size
 * that the caller sets (normally through the structure's _init function).
 * The engine reads and writes such a structure only up to the smaller of the
 * caller's size and its own, so callers built against an older, shorter
 * layout keep working as long as they reach the structure's minimum size.
 *
 * Threads: a model is read-only once loaded, so one model may serve several
 * sessions on several threads at once. A session is used by one thread at a
 * time. Free a model only after the last session on it. The diagnostic dumps
 * of TRANSCRIBE_DUMP_DIR serve one run at a time.
 */
#ifndef TRANSCRIBE_H
#define TRANSCRIBE_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#  if defined(TRANSCRIBE_BUILD)
#    define TRANSCRIBE_API __declspec(dllexport)
#  else
#    define TRANSCRIBE_API __declspec(dllimport)
#  endif
#else
#  define TRANSCRIBE_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The tensor library's device handle (identical to ggml-backend.h's typedef). */
typedef struct ggml_backend_device * ggml_backend_dev_t;

typedef struct transcribe_model transcribe_model;
typedef struct transcribe_session transcribe_session;

/* ---- status codes ---- */

typedef enum transcribe_status {
    TRANSCRIBE_STATUS_OK = 0,
    TRANSCRIBE_STATUS_INVALID_ARGUMENT = 1,
    TRANSCRIBE_STATUS_NOT_IMPLEMENTED = 2,
    TRANSCRIBE_STATUS_FILE_NOT_FOUND = 3,
    TRANSCRIBE_STATUS_GGUF_LOAD_ERROR = 4,
    TRANSCRIBE_STATUS_UNSUPPORTED_ARCHITECTURE = 5,
    TRANSCRIBE_STATUS_UNSUPPORTED_VARIANT = 6,
    TRANSCRIBE_STATUS_OUT_OF_MEMORY = 7,
    TRANSCRIBE_STATUS_BACKEND_ERROR = 8,
    TRANSCRIBE_STATUS_SAMPLE_RATE_MISMATCH = 9,
    TRANSCRIBE_STATUS_UNSUPPORTED_LANGUAGE = 10,
    TRANSCRIBE_STATUS_UNSUPPORTED_TASK = 11,
    TRANSCRIBE_STATUS_UNSUPPORTED_TIMESTAMP_GRANULARITY = 12,
    TRANSCRIBE_STATUS_ABORTED = 13,
    TRANSCRIBE_STATUS_BAD_STRUCT_SIZE = 14,
    TRANSCRIBE_STATUS_PNC_CONTROL_UNSUPPORTED = 15, /* reserved, never returned */
    TRANSCRIBE_STATUS_ITN_CONTROL_UNSUPPORTED = 16, /* reserved, never returned */
    TRANSCRIBE_STATUS_AUDIO_TOO_LONG = 17,
    TRANSCRIBE_STATUS_OUTPUT_TRUNCATED = 18
} transcribe_status;

/* ---- enumerations used by the structures (stored as u32 / i32 fields) ---- */

typedef enum transcribe_backend_request {
    TRANSCRIBE_BACKEND_AUTO = 0,      /* best accelerator, else CPU */
    TRANSCRIBE_BACKEND_CPU = 1,       /* CPU only */
    TRANSCRIBE_BACKEND_METAL = 2,
    TRANSCRIBE_BACKEND_VULKAN = 3,
    TRANSCRIBE_BACKEND_CPU_ACCEL = 4, /* CPU plus accelerator devices */
    TRANSCRIBE_BACKEND_CUDA = 5,
    TRANSCRIBE_BACKEND_ROCM = 6
} transcribe_backend_request;

typedef enum transcribe_backend_kind {
    TRANSCRIBE_BACKEND_KIND_UNKNOWN = 0,
    TRANSCRIBE_BACKEND_KIND_CPU = 1,
    TRANSCRIBE_BACKEND_KIND_METAL = 2,
    TRANSCRIBE_BACKEND_KIND_VULKAN = 3,
    TRANSCRIBE_BACKEND_KIND_CUDA = 4,
    TRANSCRIBE_BACKEND_KIND_ROCM = 5,
    TRANSCRIBE_BACKEND_KIND_SYCL = 6,
    TRANSCRIBE_BACKEND_KIND_ACCEL = 7,
    TRANSCRIBE_BACKEND_KIND_GPU = 8
} transcribe_backend_kind;

typedef enum transcribe_task {
    TRANSCRIBE_TASK_TRANSCRIBE = 0,
    TRANSCRIBE_TASK_TRANSLATE = 1
} transcribe_task;

/* Ordered none < segment < word < token; DEFAULT asks for the model's own. */
typedef enum transcribe_timestamps {
    TRANSCRIBE_TIMESTAMPS_NONE = 0,
    TRANSCRIBE_TIMESTAMPS_DEFAULT = 1,
    TRANSCRIBE_TIMESTAMPS_SEGMENT = 2,
    TRANSCRIBE_TIMESTAMPS_WORD = 3,
    TRANSCRIBE_TIMESTAMPS_TOKEN = 4
} transcribe_timestamps;

typedef enum transcribe_control {
    TRANSCRIBE_CONTROL_DEFAULT = 0,
    TRANSCRIBE_CONTROL_OFF = 1,
    TRANSCRIBE_CONTROL_ON = 2
} transcribe_control;

typedef enum transcribe_log_level {
    TRANSCRIBE_LOG_LEVEL_NONE = 0,
    TRANSCRIBE_LOG_LEVEL_INFO = 1,
    TRANSCRIBE_LOG_LEVEL_WARN = 2,
    TRANSCRIBE_LOG_LEVEL_ERROR = 3,
    TRANSCRIBE_LOG_LEVEL_DEBUG = 4,
    TRANSCRIBE_LOG_LEVEL_CONT = 5
} transcribe_log_level;

typedef enum transcribe_stream_state {
    TRANSCRIBE_STREAM_IDLE = 0,
    TRANSCRIBE_STREAM_ACTIVE = 1,
    TRANSCRIBE_STREAM_FINALIZED = 2,
    TRANSCRIBE_STREAM_FAILED = 3
} transcribe_stream_state;

/* Bits of the model's feature mask (transcribe_model_supports). */
#define TRANSCRIBE_FEATURE_PNC 4u
#define TRANSCRIBE_FEATURE_ITN 5u
#define TRANSCRIBE_FEATURE_DIARIZATION 6u

/* ABI identifiers of the size-prefixed structures. */
typedef enum transcribe_abi_struct_id {
    TRANSCRIBE_ABI_MODEL_LOAD_PARAMS = 0,
    TRANSCRIBE_ABI_SESSION_PARAMS = 1,
    TRANSCRIBE_ABI_RUN_PARAMS = 2,
    TRANSCRIBE_ABI_STREAM_PARAMS = 3,
    TRANSCRIBE_ABI_CAPABILITIES = 4,
    TRANSCRIBE_ABI_TIMINGS = 5,
    TRANSCRIBE_ABI_SEGMENT = 6,
    TRANSCRIBE_ABI_WORD = 7,
    TRANSCRIBE_ABI_TOKEN = 8,
    TRANSCRIBE_ABI_STREAM_UPDATE = 9,
    TRANSCRIBE_ABI_STREAM_TEXT = 10,
    TRANSCRIBE_ABI_SPEAKER_SEGMENT = 11,
    TRANSCRIBE_ABI_EXT_HEADER = 12,
    TRANSCRIBE_ABI_DEVICE_INFO = 13,
    TRANSCRIBE_ABI_SESSION_LIMITS = 14
} transcribe_abi_struct_id;

/* Extension kinds: four ASCII characters in memory order, read as a little-endian u32. */
#define TRANSCRIBE_EXT_KIND(a, b, c, d) \
    ((uint32_t)(uint8_t)(a) | ((uint32_t)(uint8_t)(b) << 8) | ((uint32_t)(uint8_t)(c) << 16) | ((uint32_t)(uint8_t)(d) << 24))
#define TRANSCRIBE_EXT_WHRN TRANSCRIBE_EXT_KIND('W', 'H', 'R', 'N')
#define TRANSCRIBE_EXT_MSST TRANSCRIBE_EXT_KIND('M', 'S', 'S', 'T')
#define TRANSCRIBE_EXT_PKST TRANSCRIBE_EXT_KIND('P', 'K', 'S', 'T')
#define TRANSCRIBE_EXT_PKBS TRANSCRIBE_EXT_KIND('P', 'K', 'B', 'S')
#define TRANSCRIBE_EXT_SFST TRANSCRIBE_EXT_KIND('S', 'F', 'S', 'T')
#define TRANSCRIBE_EXT_VRST TRANSCRIBE_EXT_KIND('V', 'R', 'S', 'T')

/* ---- size-prefixed structures ---- */

/* id 12, 16 bytes: the head of every extension structure. */
typedef struct transcribe_ext_header {
    uint64_t struct_size;
    uint32_t kind;
    uint32_t reserved;
} transcribe_ext_header;

/* id 0, 32 bytes (minimum 24). */
typedef struct transcribe_model_load_params {
    uint64_t struct_size;
    uint32_t backend;          /* transcribe_backend_request */
    uint32_t reserved0;
    ggml_backend_dev_t device; /* a registered device to use as primary, or NULL */
    /* Read the weights into the model's own memory. By default (false) a model on the CPU uses
       them where a mapping of the file holds them: quicker to load and shared between processes,
       but a file truncated or rewritten in place under the model then ends the program (SIGBUS).
       Read when struct_size >= 25. */
    bool no_mmap;
    uint8_t reserved1[7];
} transcribe_model_load_params;

/* id 1, 24 bytes (minimum 16). */
typedef struct transcribe_session_params {
    uint64_t struct_size;
    int32_t n_threads; /* 0 = automatic */
    int32_t kv_type;   /* 1 = f32, 0 and 2 = f16 */
    int32_t n_ctx;     /* 0 = model default; read when struct_size >= 20 */
    int32_t reserved0;
} transcribe_session_params;

/* id 2, 72 bytes (minimum 68). */
typedef struct transcribe_run_params {
    uint64_t struct_size;
    uint32_t task;       /* transcribe_task */
    uint32_t timestamps; /* transcribe_timestamps, default 1 */
    uint32_t pnc;        /* transcribe_control */
    uint32_t itn;        /* transcribe_control */
    uint32_t diarize;    /* transcribe_control */
    uint32_t reserved0;
    const char * language;        /* NULL = automatic / model default */
    const char * target_language; /* NULL = none */
    bool keep_special_tokens;
    uint8_t reserved1[7];
    transcribe_ext_header * ext;
    int32_t family_option; /* interpreted by some families, default -1 */
    int32_t reserved2;
} transcribe_run_params;

/* id 3, 24 bytes (minimum 16). */
typedef struct transcribe_stream_params {
    uint64_t struct_size;
    transcribe_ext_header * ext;
    uint32_t commit_mode;      /* 0/2 commit while streaming, 1 only at finalize; read from 20 bytes */
    uint32_t agreement_window; /* 0 = 3, at most 32; read from 24 bytes */
} transcribe_stream_params;

/* id 4, 56 bytes (minimum 31). */
typedef struct transcribe_capabilities {
    uint64_t struct_size;
    uint32_t sample_rate;
    int32_t n_languages;
    const char * const * languages;
    uint32_t timestamps; /* finest granularity: 0, 2, 3 or 4 */
    bool lang_detect;
    bool translate;
    bool streaming;
    bool extra_flag;
    int64_t max_audio_ms;
    int32_t n_target_languages;
    int32_t reserved0;
    const char * const * target_languages;
} transcribe_capabilities;

/* id 5, 24 bytes. */
typedef struct transcribe_timings {
    uint64_t struct_size;
    float load_ms;
    float mel_ms;
    float encode_ms;
    float decode_ms;
} transcribe_timings;

/* id 6, 56 bytes (minimum 48). */
typedef struct transcribe_segment {
    uint64_t struct_size;
    int64_t t0_ms;
    int64_t t1_ms;
    int32_t word_begin;
    int32_t n_words;
    int32_t token_begin;
    int32_t n_tokens;
    const char * text;
    uint32_t speaker; /* 0 = none, else counted from 1 */
    uint32_t reserved0;
} transcribe_segment;

/* id 7, 48 bytes. A word has no probability of its own: the one transcribe-cli prints is the
   mean p of the word's tokens (token_begin, n_tokens), read with transcribe_get_token. */
typedef struct transcribe_word {
    uint64_t struct_size;
    int64_t t0_ms;
    int64_t t1_ms;
    int32_t segment;
    int32_t token_begin;
    int32_t n_tokens;
    uint32_t reserved0;
    const char * text;
} transcribe_word;

/* id 8, 48 bytes. */
typedef struct transcribe_token {
    uint64_t struct_size;
    int32_t id;
    float p; /* confidence 0..1 where the family computes one (Parakeet), else 0; Whisper gives no tokens */
    int64_t t0_ms;
    int64_t t1_ms;
    int32_t segment;
    int32_t word; /* -1 = none */
    const char * text;
} transcribe_token;

/* id 9, 48 bytes (minimum 40). */
typedef struct transcribe_stream_update {
    uint64_t struct_size;
    bool changed;
    bool is_final;
    uint8_t reserved0[2];
    uint32_t revision;
    int64_t audio_ms;
    int64_t committed_ms;
    int64_t pending_ms;
    bool committed_changed; /* written when struct_size >= 41 */
    bool tentative_changed; /* written when struct_size >= 42 */
    uint8_t reserved1[6];
} transcribe_stream_update;

/* id 10, 64 bytes. */
typedef struct transcribe_stream_text {
    uint64_t struct_size;
    const char * text;
    uint64_t text_len;
    const char * committed;
    uint64_t committed_len;
    const char * tentative;
    uint64_t tentative_len;
    uint64_t committed_prefix_len;
} transcribe_stream_text;

/* id 11, 32 bytes. */
typedef struct transcribe_speaker_segment {
    uint64_t struct_size;
    int64_t t0_ms;
    int64_t t1_ms;
    int32_t speaker; /* counted from 1 */
    float confidence; /* quiet NaN when the family gives none */
} transcribe_speaker_segment;

/* id 13, 64 bytes (minimum 32). */
typedef struct transcribe_device_info {
    uint64_t struct_size;
    const char * name;
    const char * description;
    const char * backend;   /* backend-kind text */
    const char * device_id; /* may be NULL */
    uint64_t memory_total;
    uint64_t memory_free;
    uint32_t device_type; /* 0 CPU, 1 GPU, 2 integrated GPU, 3 accelerator */
    uint32_t reserved0;
} transcribe_device_info;

/* id 14, 32 bytes. */
typedef struct transcribe_session_limits {
    uint64_t struct_size;
    int32_t n_ctx;
    int32_t reserved0;
    int64_t max_audio_ms;
    uint64_t kv_cache_bytes;
} transcribe_session_limits;

/* ---- family extensions ---- */

/* "WHRN", 80 bytes: Whisper run extension; start from transcribe_whisper_run_ext_init. A run
   without one uses those defaults. Each window is decoded at `temperature`, then, while the
   attempt's compression ratio is above its threshold or its mean log-probability below its
   threshold, again at each higher temperature of the list. */
typedef struct transcribe_whisper_run_ext {
    uint64_t struct_size;
    uint32_t kind;
    uint32_t reserved0;
    const char * initial_prompt;   /* NULL; text before the first window, no special tokens */
    const int32_t * prompt_tokens; /* NULL; text token ids, takes precedence over initial_prompt */
    uint64_t n_prompt_tokens;
    int32_t prompt_condition; /* 0 (default): the prompt leads the first window; 1: every window,
                                 which needs condition_on_prev_tokens */
    bool condition_on_prev_tokens; /* false; true: each window follows the earlier windows' text */
    uint8_t reserved1[3];
    int32_t max_prompt_tokens; /* 223: the most prompt and earlier-text tokens kept, the last ones;
                                  < 1: half the decoder context - 1 */
    float temperature;           /* 0.0 (greedy); sampling above 0 */
    float temperature_increment; /* 0.2: the list 0, 0.2, ... up to 1.0; <= 0: no fallback */
    float compression_ratio_threshold; /* 2.4; INFINITY never falls back for repetition */
    float logprob_threshold;           /* -1.0; -INFINITY never falls back for low confidence
                                          and never judges a window silent */
    float no_speech_threshold;         /* 0.6: a window below logprob_threshold with a higher
                                          no-speech probability is silence, its text dropped */
    /* 1 (transcribe-cli's --seed default). Any seed but 0 gives the same words for the same audio,
       model, backend and options on every run and thread; 0 draws a new seed from /dev/urandom
       each run. Batched decoding (transcribe_run_batch on a GPU) seeds utterance i with seed + i,
       and there 0 stands for the fixed 1463005566. Only temperatures above 0 sample. */
    uint32_t seed;
    float max_initial_timestamp; /* 1.0 s: latest first timestamp; negative or not finite: no limit */
} transcribe_whisper_run_ext;

#define TRANSCRIBE_WHISPER_PROMPT_FIRST_SEGMENT 0
#define TRANSCRIBE_WHISPER_PROMPT_ALL_SEGMENTS 1

/* 48 bytes: one decoded window of the last Whisper single run. */
typedef struct transcribe_whisper_chunk_trace {
    uint64_t struct_size;
    int64_t t0_ms;
    int64_t t1_ms;
    float temperature;
    float compression_ratio;
    float avg_logprob;
    float no_speech_prob;
    bool skipped;
    uint8_t reserved0[3];
    int32_t n_fallbacks;
} transcribe_whisper_chunk_trace;

/* "MSST", 24 bytes: streaming Moonshine stream extension. */
typedef struct transcribe_moonshine_streaming_stream_ext {
    uint64_t struct_size;
    uint32_t kind;
    uint32_t reserved0;
    int32_t decode_interval_ms; /* -1 default, 0 every frame */
    int32_t reserved1;
} transcribe_moonshine_streaming_stream_ext;

/* "PKST", 24 bytes: Parakeet cache-aware stream extension. */
typedef struct transcribe_parakeet_stream_ext {
    uint64_t struct_size;
    uint32_t kind;
    uint32_t reserved0;
    int32_t att_context_right; /* -1 = model default */
    int32_t reserved1;
} transcribe_parakeet_stream_ext;

/* "PKBS", 32 bytes: Parakeet buffered stream extension. */
typedef struct transcribe_parakeet_buffered_stream_ext {
    uint64_t struct_size;
    uint32_t kind;
    uint32_t reserved0;
    int32_t left_ms;  /* -1 = model default */
    int32_t chunk_ms; /* -1 = model default */
    int32_t right_ms; /* -1 = model default */
    int32_t reserved1;
} transcribe_parakeet_buffered_stream_ext;

/* "SFST", 24 bytes: Sortformer run extension. */
typedef struct transcribe_sortformer_stream_ext {
    uint64_t struct_size;
    uint32_t kind;
    uint32_t reserved0;
    uint32_t preset; /* 0 model default, 1 very high, 2 high, 3 low latency */
    uint32_t reserved1;
} transcribe_sortformer_stream_ext;

/* "VRST", 24 bytes: real-time Voxtral stream extension. */
typedef struct transcribe_voxtral_realtime_stream_ext {
    uint64_t struct_size;
    uint32_t kind;
    uint32_t reserved0;
    uint32_t num_delay_tokens;  /* all bits set = model default */
    int32_t process_interval_ms; /* -1 = 1000 */
} transcribe_voxtral_realtime_stream_ext;

/* ---- callbacks ---- */

typedef void (*transcribe_log_callback)(int32_t level, const char * message, void * user_data);
typedef bool (*transcribe_abort_callback)(void * user_data);

/* ---- frame ---- */

TRANSCRIBE_API const char * transcribe_status_string(transcribe_status status);
TRANSCRIBE_API const char * transcribe_version(void);
TRANSCRIBE_API const char * transcribe_version_commit(void);
TRANSCRIBE_API size_t transcribe_abi_struct_size(uint32_t id);
TRANSCRIBE_API size_t transcribe_abi_struct_align(uint32_t id);

/* A NULL callback silences the engine; before the first call messages go to stderr.
   Safe to call from any thread at any time. The callback is called from any thread that runs
   engine code, the engine's own workers included, possibly at once; a message already on its
   way may still reach the previous callback with its user_data just after the call returns. */
TRANSCRIBE_API void transcribe_log_set(transcribe_log_callback callback, void * user_data);

TRANSCRIBE_API void transcribe_model_load_params_init(transcribe_model_load_params * p);
TRANSCRIBE_API void transcribe_session_params_init(transcribe_session_params * p);
TRANSCRIBE_API void transcribe_run_params_init(transcribe_run_params * p);
TRANSCRIBE_API void transcribe_stream_params_init(transcribe_stream_params * p);
TRANSCRIBE_API void transcribe_capabilities_init(transcribe_capabilities * p);
TRANSCRIBE_API void transcribe_timings_init(transcribe_timings * p);
TRANSCRIBE_API void transcribe_segment_init(transcribe_segment * p);
TRANSCRIBE_API void transcribe_word_init(transcribe_word * p);
TRANSCRIBE_API void transcribe_token_init(transcribe_token * p);
TRANSCRIBE_API void transcribe_stream_update_init(transcribe_stream_update * p);
TRANSCRIBE_API void transcribe_stream_text_init(transcribe_stream_text * p);
TRANSCRIBE_API void transcribe_speaker_segment_init(transcribe_speaker_segment * p);
TRANSCRIBE_API void transcribe_device_info_init(transcribe_device_info * p);
TRANSCRIBE_API void transcribe_session_limits_init(transcribe_session_limits * p);

/* 0 for NULL; 14 when too short (below 16 or min_size); 1 for another kind. */
TRANSCRIBE_API transcribe_status transcribe_ext_check(const transcribe_ext_header * ext, uint32_t kind, uint64_t min_size);

/* ---- backends and devices ---- */

/* Loads the ggml backend modules (libggml-cpu*.so and any GPU modules) found in `directory`:
   the folder libtranscribe.so is in, which is bin/ in a build and the libdir (<prefix>/lib) in an install
   (dladdr on any transcribe_ function finds it). Call it before loading a model: without a
   registered CPU backend every load fails with 8 ("failed to initialize CPU backend").
   Scanning a folder again does nothing; 1 when `directory` is NULL or empty, 3 when it is not a
   folder, 8 when no device is registered. Calls on several threads at once are safe, but not
   alongside a model load or a device query on another thread (both read the device list it
   extends): call it once at start-up. */
TRANSCRIBE_API transcribe_status transcribe_init_backends(const char * directory);
/* Loads no module and answers 0: only backends linked into ggml itself are then available, which
   a build with loadable modules has none of. Such a program calls transcribe_init_backends. */
TRANSCRIBE_API transcribe_status transcribe_init_backends_default(void);
TRANSCRIBE_API size_t transcribe_device_count(void);
TRANSCRIBE_API ggml_backend_dev_t transcribe_device_get(int32_t index);
TRANSCRIBE_API transcribe_status transcribe_device_get_info(ggml_backend_dev_t device, transcribe_device_info * out);
TRANSCRIBE_API bool transcribe_backend_available(uint32_t request);

/* ---- models ---- */

TRANSCRIBE_API transcribe_status transcribe_model_load_file(const char * path, const transcribe_model_load_params * params,
                                                            transcribe_model ** out);
TRANSCRIBE_API void transcribe_model_free(transcribe_model * model);
TRANSCRIBE_API const char * transcribe_model_arch_string(const transcribe_model * model);
TRANSCRIBE_API const char * transcribe_model_variant_string(const transcribe_model * model);
TRANSCRIBE_API const char * transcribe_model_meta_val_str(const transcribe_model * model, const char * key);
TRANSCRIBE_API const char * transcribe_model_backend(const transcribe_model * model);
TRANSCRIBE_API ggml_backend_dev_t transcribe_model_device(const transcribe_model * model);
TRANSCRIBE_API transcribe_status transcribe_model_get_capabilities(const transcribe_model * model, transcribe_capabilities * out);
TRANSCRIBE_API bool transcribe_model_supports(const transcribe_model * model, uint32_t feature);
/* where: 0 run, 1 stream. */
TRANSCRIBE_API bool transcribe_model_accepts_ext_kind(const transcribe_model * model, int32_t where, uint32_t kind);

/* ---- sessions ---- */

TRANSCRIBE_API transcribe_status transcribe_session_init(transcribe_model * model, const transcribe_session_params * params,
                                                         transcribe_session ** out);
/* Load and open in one call; the session frees its model with itself. */
TRANSCRIBE_API transcribe_status transcribe_open(const char * path, const transcribe_model_load_params * load_params,
                                                 const transcribe_session_params * session_params, transcribe_session ** out);
/* transcribe_close and transcribe_session_free are one function under two names: they free the
   session, and its model too when transcribe_open made it; a model given to transcribe_session_init
   stays, for transcribe_model_free. NULL does nothing. */
TRANSCRIBE_API void transcribe_close(transcribe_session * session);
TRANSCRIBE_API void transcribe_session_free(transcribe_session * session);
TRANSCRIBE_API transcribe_model * transcribe_get_model(const transcribe_session * session);
TRANSCRIBE_API transcribe_status transcribe_session_get_limits(const transcribe_session * session, transcribe_session_limits * out);
TRANSCRIBE_API void transcribe_set_abort_callback(transcribe_session * session, transcribe_abort_callback callback, void * user_data);
TRANSCRIBE_API bool transcribe_was_aborted(const transcribe_session * session);
TRANSCRIBE_API bool transcribe_was_truncated(const transcribe_session * session);

/* ---- runs ---- */

/* Audio is mono float samples at the model's rate, transcribe_capabilities.sample_rate: 16000 (16 kHz)
 * for every family this library loads. Full scale is -1.0 to 1.0 (a frontend trained on 16-bit values
 * multiplies by 32768 itself); samples beyond it are not clipped, only fed on as they are. The rate and
 * channel count cannot be checked: 8 kHz audio or an interleaved stereo buffer is read as 16 kHz mono and
 * runs to wrong text with TRANSCRIBE_STATUS_OK, so resample and mix down first (transcribe-cli does, with
 * libsoxr). A NaN or infinite sample is refused with TRANSCRIBE_STATUS_INVALID_ARGUMENT (and an error log
 * naming it), as are a null pcm and n_samples < 1. Audio longer than transcribe_capabilities.max_audio_ms
 * (0: no fixed limit) is the family's to handle: it may warn, stop early (transcribe_was_truncated then
 * says so) or fail; split long audio at pauses.
 * transcribe_run reads n_samples samples from pcm; transcribe_run_batch reads utterance i from pcm[i] with
 * n_samples[i] samples, where a null or empty utterance fails alone and a non-finite sample in any
 * utterance fails the whole batch. */
TRANSCRIBE_API transcribe_status transcribe_run(transcribe_session * session, const float * pcm, int32_t n_samples,
                                                const transcribe_run_params * params);
TRANSCRIBE_API transcribe_status transcribe_run_batch(transcribe_session * session, const float * const * pcm,
                                                      const int32_t * n_samples, int32_t n, const transcribe_run_params * params);

/* Results of the last run; strings stay valid until the session's next run, stream call or release. */
TRANSCRIBE_API const char * transcribe_full_text(const transcribe_session * session);
TRANSCRIBE_API const char * transcribe_raw_text(const transcribe_session * session);
/* The code the model heard ("fr"), or "" (never NULL) when nothing was detected: a language was
   given, the model does not detect (see transcribe_capabilities.lang_detect) or found none. */
TRANSCRIBE_API const char * transcribe_detected_language(const transcribe_session * session);
TRANSCRIBE_API uint32_t transcribe_returned_timestamp_kind(const transcribe_session * session);
TRANSCRIBE_API int32_t transcribe_n_segments(const transcribe_session * session);
TRANSCRIBE_API int32_t transcribe_n_words(const transcribe_session * session);
TRANSCRIBE_API int32_t transcribe_n_tokens(const transcribe_session * session);
TRANSCRIBE_API int32_t transcribe_n_speaker_segments(const transcribe_session * session);
TRANSCRIBE_API transcribe_status transcribe_get_segment(const transcribe_session * session, int32_t index, transcribe_segment * out);
TRANSCRIBE_API transcribe_status transcribe_get_word(const transcribe_session * session, int32_t index, transcribe_word * out);
TRANSCRIBE_API transcribe_status transcribe_get_token(const transcribe_session * session, int32_t index, transcribe_token * out);
TRANSCRIBE_API transcribe_status transcribe_get_speaker_segment(const transcribe_session * session, int32_t index,
                                                                transcribe_speaker_segment * out);

/* Results of the last batch (index 0 stands for a single-run result when there is no batch). */
TRANSCRIBE_API int32_t transcribe_batch_n_results(const transcribe_session * session);
TRANSCRIBE_API transcribe_status transcribe_batch_status(const transcribe_session * session, int32_t i);
TRANSCRIBE_API const char * transcribe_batch_full_text(const transcribe_session * session, int32_t i);
TRANSCRIBE_API const char * transcribe_batch_raw_text(const transcribe_session * session, int32_t i);
TRANSCRIBE_API const char * transcribe_batch_detected_language(const transcribe_session * session, int32_t i);
TRANSCRIBE_API uint32_t transcribe_batch_returned_timestamp_kind(const transcribe_session * session, int32_t i);
TRANSCRIBE_API int32_t transcribe_batch_n_segments(const transcribe_session * session, int32_t i);
TRANSCRIBE_API int32_t transcribe_batch_n_words(const transcribe_session * session, int32_t i);
TRANSCRIBE_API int32_t transcribe_batch_n_tokens(const transcribe_session * session, int32_t i);
TRANSCRIBE_API int32_t transcribe_batch_n_speaker_segments(const transcribe_session * session, int32_t i);
TRANSCRIBE_API transcribe_status transcribe_batch_get_segment(const transcribe_session * session, int32_t i, int32_t j,
                                                              transcribe_segment * out);
TRANSCRIBE_API transcribe_status transcribe_batch_get_word(const transcribe_session * session, int32_t i, int32_t j,
                                                           transcribe_word * out);
TRANSCRIBE_API transcribe_status transcribe_batch_get_token(const transcribe_session * session, int32_t i, int32_t j,
                                                            transcribe_token * out);
TRANSCRIBE_API transcribe_status transcribe_batch_get_speaker_segment(const transcribe_session * session, int32_t i, int32_t j,
                                                                      transcribe_speaker_segment * out);
TRANSCRIBE_API transcribe_status transcribe_batch_get_timings(const transcribe_session * session, int32_t i,
                                                              transcribe_timings * out);

TRANSCRIBE_API transcribe_status transcribe_get_timings(const transcribe_session * session, transcribe_timings * out);
TRANSCRIBE_API void transcribe_print_timings(const transcribe_session * session);
TRANSCRIBE_API void transcribe_reset_timings(transcribe_session * session);

/* Count written, -count when the buffer is too small, INT32_MIN on failure. */
TRANSCRIBE_API int32_t transcribe_tokenize(const transcribe_model * model, const char * text, int32_t * tokens, int32_t n_max);

/* ---- streams ---- */

TRANSCRIBE_API transcribe_status transcribe_stream_begin(transcribe_session * session, const transcribe_run_params * run_params,
                                                         const transcribe_stream_params * stream_params);
/* Each feed passes the next n_samples of the stream, in the same format as transcribe_run (mono float at
 * the model's 16 kHz, non-finite samples refused). */
TRANSCRIBE_API transcribe_status transcribe_stream_feed(transcribe_session * session, const float * pcm, int32_t n_samples,
                                                        transcribe_stream_update * update);
TRANSCRIBE_API transcribe_status transcribe_stream_finalize(transcribe_session * session, transcribe_stream_update * update);
TRANSCRIBE_API void transcribe_stream_reset(transcribe_session * session);
TRANSCRIBE_API uint32_t transcribe_stream_get_state(const transcribe_session * session);
TRANSCRIBE_API uint32_t transcribe_stream_revision(const transcribe_session * session);
TRANSCRIBE_API int32_t transcribe_stream_n_committed_segments(const transcribe_session * session);
TRANSCRIBE_API int32_t transcribe_stream_n_committed_words(const transcribe_session * session);
TRANSCRIBE_API int32_t transcribe_stream_n_committed_tokens(const transcribe_session * session);
TRANSCRIBE_API transcribe_status transcribe_stream_last_status(const transcribe_session * session);
TRANSCRIBE_API transcribe_status transcribe_stream_get_text(const transcribe_session * session, transcribe_stream_text * out);

/* ---- family extensions ---- */

TRANSCRIBE_API void transcribe_whisper_run_ext_init(transcribe_whisper_run_ext * ext);
TRANSCRIBE_API void transcribe_whisper_chunk_trace_init(transcribe_whisper_chunk_trace * trace);
TRANSCRIBE_API int32_t transcribe_get_whisper_chunk_count(const transcribe_session * session);
TRANSCRIBE_API transcribe_status transcribe_get_whisper_chunk_trace(const transcribe_session * session, int32_t index,
                                                                    transcribe_whisper_chunk_trace * out);
TRANSCRIBE_API void transcribe_moonshine_streaming_stream_ext_init(transcribe_moonshine_streaming_stream_ext * ext);
TRANSCRIBE_API void transcribe_parakeet_stream_ext_init(transcribe_parakeet_stream_ext * ext);
TRANSCRIBE_API void transcribe_parakeet_buffered_stream_ext_init(transcribe_parakeet_buffered_stream_ext * ext);
TRANSCRIBE_API void transcribe_sortformer_stream_ext_init(transcribe_sortformer_stream_ext * ext);
TRANSCRIBE_API void transcribe_voxtral_realtime_stream_ext_init(transcribe_voxtral_realtime_stream_ext * ext);

#ifdef __cplusplus
}
#endif

#endif /* TRANSCRIBE_H */
