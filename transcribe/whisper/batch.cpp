// The batch entry point: which batches the single run takes whole, and for
// the others the stages in order, the single runs for what the batched
// decoding hands back, and the results.
#include <algorithm>
#include <cstring>

#include "blocks/dump.hpp"
#include "core/backend.hpp"
#include "core/log.hpp"
#include "whisper/arch.hpp"
#include "whisper/batch_run.hpp"

namespace transcribe::whisper {

// Polls the caller's callback and latches was_aborted when it says stop. Without a callback the
// answer is false. The stages call this between units of work, so a long step finishes before an
// abort is noticed here.
bool abort_requested(WhisperSession& s) {
    if (s.abort_callback != nullptr && s.abort_callback(s.abort_user_data)) {
        s.was_aborted = true;
        return true;
    }
    return false;
}

namespace {

// A failure becomes a record holding just its status, so one bad utterance does not end the batch.
// The session is read only after an OK run.
UtteranceResult run_one(WhisperSession& s, const float* pcm, int32_t n, const transcribe_run_params* params) {
    if (pcm == nullptr || n < 1) {
        UtteranceResult r;
        r.status = TRANSCRIBE_STATUS_INVALID_ARGUMENT;
        return r;
    }
    const transcribe_status st = run(&s, pcm, n, params);
    if (st == TRANSCRIBE_STATUS_OK) return UtteranceResult::from_session(s, st);
    UtteranceResult r;
    r.status = st;
    return r;
}

// The range test relies on the GPU kinds lying side by side in the enum from METAL to SYCL; the
// general GPU kind is tested on its own.
bool gpu_kind(int32_t kind) {
    return (kind >= TRANSCRIBE_BACKEND_KIND_METAL && kind <= TRANSCRIBE_BACKEND_KIND_SYCL) ||
           kind == TRANSCRIBE_BACKEND_KIND_GPU;
}

}  // namespace

// The stages depend on each other in this order: prepare fills the plan, classify sizes u_, the
// mel stage fills the features that encoding reads, and encoding sets T_max and the prefixes that
// decoding needs.
transcribe_status BatchRun::go(const float* const* pcm, const int32_t* n_samples, int32_t n,
                               const transcribe_run_params* params) {
    p_.n = n;
    // Without params no timestamps are wanted, whereas params that leave the kind at DEFAULT ask
    // for segments.
    p_.want_ts = params != nullptr && (params->timestamps == TRANSCRIBE_TIMESTAMPS_DEFAULT ||
                                     params->timestamps == TRANSCRIBE_TIMESTAMPS_SEGMENT);
    // Nothing has been computed or recorded yet, so the whole batch can still go to the single
    // run.
    if (!prepare(params)) return run_serial_batch(s_, pcm, n_samples, n, params);
    classify(pcm, n_samples);
    mel_stage(pcm, n_samples);
    if (transcribe_status st = encode_all(); st != TRANSCRIBE_STATUS_OK) return st;

    const bool any_batchable = std::any_of(u_.begin(), u_.end(), [](const BatchUtterance& u) { return u.batchable; });
    // T_max stays 0 when no utterance was encoded; the batched graphs would then have no encoder
    // frames to attend to.
    if (p_.T_max < 1 || !any_batchable) {
        for (int32_t i = 0; i < n; ++i)
            if (!u_[i].invalid) u_[i].result = run_one(s_, pcm[i], n_samples[i], params);
    } else {
        if (transcribe_status st = decode_batched(s_, m_, ext_, p_, u_); st != TRANSCRIBE_STATUS_OK) return st;
        for (int32_t i = 0; i < n; ++i) {
            BatchUtterance& u = u_[i];
            // Invalid utterances got their status in classify, and those with a record are
            // finished. What remains was too long, failed a stage, or was handed back by the
            // decoder.
            if (u.invalid || !u.serial || u.has_record) continue;
            if (abort_requested(s_)) return TRANSCRIBE_STATUS_ABORTED;
            u.result = run_one(s_, pcm[i], n_samples[i], params);
        }
    }
    if (env::flag("TRANSCRIBE_PERF_DEBUG")) perf_report();
    // Results are appended in input order and only at the end, so an early return above adds none
    // of them.
    for (BatchUtterance& u : u_) s_.batch_results.push_back(std::move(u.result));
    return TRANSCRIBE_STATUS_OK;
}

void BatchRun::perf_report() const {
    // Counted after decoding, so utterances the decoder handed back are included.
    const auto n_serial =
        static_cast<int32_t>(std::count_if(u_.begin(), u_.end(), [](const BatchUtterance& u) { return u.serial; }));
    log_printf(TRANSCRIBE_LOG_LEVEL_DEBUG,
               "whisper run_batch: n=%d batched=%d serial=%d tiers=%d want_ts=%d T_enc_max=%d kv_window=%d (cap %d) "
               "prompt=%d\n  mel=%.1fms (parallel)  enc=%.1fms (serial x%d)  decode=%.1fms (batched)",
               p_.n, p_.n, n_serial, static_cast<int>(p_.temps.size()), p_.want_ts ? 1 : 0, p_.T_max, p_.window, p_.cap,
               p_.prefix_len, p_.mel_us / 1000.0, p_.enc_us / 1000.0, p_.n_batched, p_.dec_us / 1000.0);
}

// Appends each result as it comes: after an abort, the records of the utterances already run stay
// in batch_results.
transcribe_status run_serial_batch(WhisperSession& s, const float* const* pcm, const int32_t* n_samples, int32_t n,
                                   const transcribe_run_params* params) {
    for (int32_t i = 0; i < n; ++i) {
        if (abort_requested(s)) return TRANSCRIBE_STATUS_ABORTED;
        s.batch_results.push_back(run_one(s, pcm[i], n_samples[i], params));
    }
    return TRANSCRIBE_STATUS_OK;
}

transcribe_status whisper_run_batch(transcribe_session* session, const float* const* pcm, const int32_t* n_samples,
                                    int32_t n, const transcribe_run_params* params) {
    auto* s = dynamic_cast<WhisperSession*>(session);
    if (n < 1 || s == nullptr || pcm == nullptr || n_samples == nullptr) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    const auto* m = dynamic_cast<const WhisperModel*>(s->model);
    if (m == nullptr || m->selection.backends.empty() || !m->frontend) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    const transcribe_ext_header* hdr = params != nullptr ? params->ext : nullptr;
    // The header is checked before the copy below, which reads a full transcribe_whisper_run_ext
    // from the caller's pointer.
    if (transcribe_status st = transcribe_ext_check(hdr, kRunExtKind, sizeof(transcribe_whisper_run_ext));
        st != TRANSCRIBE_STATUS_OK)
        return st;
    transcribe_whisper_run_ext ext;
    // Defaults first: with no extension given, they are what the run uses.
    transcribe_whisper_run_ext_init(&ext);
    if (hdr != nullptr) std::memcpy(&ext, hdr, sizeof(ext));

    const bool batched_kind = gpu_kind(m->selection.primary_kind) || s->force_batched_decoding;
    const uint32_t ts = params != nullptr ? params->timestamps : static_cast<uint32_t>(TRANSCRIBE_TIMESTAMPS_NONE);
    const bool bad_condition = ext.prompt_condition == TRANSCRIBE_WHISPER_PROMPT_ALL_SEGMENTS && !ext.condition_on_prev_tokens;
    // The batched path needs at least two utterances, a GPU or the session's force flag, and the
    // flash decoder. Dumps, word timestamps and a prompt for all segments without conditioning on
    // previous tokens are left to the single run.
    if (n == 1 || !batched_kind || !s->flash_decoder || debug::dump_enabled() || ts == TRANSCRIBE_TIMESTAMPS_WORD ||
        bad_condition) {
        return run_serial_batch(*s, pcm, n_samples, n, params);
    }
    debug::init_dump_dir();
    BatchRun r(*s, *m, ext);
    return r.go(pcm, n_samples, n, params);
}

}  // namespace transcribe::whisper
