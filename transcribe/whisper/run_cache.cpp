// The single key/value cache of a run and its cross part.
#include "whisper/graphs.hpp"
#include "whisper/run_state.hpp"

namespace transcribe::whisper {

// The single cache for this window's sizes (made again only when they change)
// and its cross keys and values.
transcribe_status Run::prepare_cache() {
    KvCache& kv = s_.kv_cache;
    if (kv.buffer == nullptr || kv.n_seq != 1 || kv.n_ctx != n_text_ctx_ || kv.n_cross != n_audio_ctx_) {
        kv_cache_free(kv);
        const int32_t type = kv_cache_type(s_.kv_type, m_.weights);
        if (!kv_cache_init(kv, m_.selection.primary, n_text_ctx_, n_audio_ctx_, hp_.dec_d_model,
                           static_cast<int32_t>(m_.weights.dec_layers.size()), type)) {
            return err(TRANSCRIBE_STATUS_BACKEND_ERROR, "whisper run: KV cache init failed");
        }
    }
    return cross_kv();
}

transcribe_status Run::cross_kv() {
    Timer t;
    if (!ensure_compute_ctx(s_, 8 * kMiB)) return err(TRANSCRIBE_STATUS_OUT_OF_MEMORY, "whisper run: ggml_init for cross_kv failed");
    DecoderGraph g;
    build_cross_kv_graph(g, s_.compute_ctx, m_.weights, hp_, s_.kv_cache, s_.enc_out.enc_out, n_audio_ctx_);
    if (g.graph == nullptr) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    t.add(s_.perf.cross_build);
    ggml_backend_sched_reset(s_.sched);
    if (!ggml_backend_sched_alloc_graph(s_.sched, g.graph))
        return err(TRANSCRIBE_STATUS_GGUF_LOAD_ERROR, "whisper run: alloc_graph failed (cross_kv)");
    t.add(s_.perf.cross_alloc);
    const ggml_status gs = backend::sched_compute(s_.sched, g.graph, s_.n_threads, s_.thread_choice);
    if (gs != GGML_STATUS_SUCCESS)
        return err(TRANSCRIBE_STATUS_GGUF_LOAD_ERROR, "whisper run: cross_kv compute failed (%d)", static_cast<int>(gs));
    t.add(s_.perf.cross_compute);
    s_.kv_cache.cross_ready = true;
    return TRANSCRIBE_STATUS_OK;
}

// Metal's flash kernel wants the attended key count padded.
int32_t Run::cache_padding() const {
    const int32_t kind = m_.selection.primary_kind;
    return (s_.flash_decoder && kind == TRANSCRIBE_BACKEND_KIND_METAL) ? 32 : 1;
}

}  // namespace transcribe::whisper
