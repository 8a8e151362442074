// The second pass of an attempt: one token per step.
#include <algorithm>
#include <cmath>

#include "blocks/dump.hpp"
#include "whisper/graphs.hpp"
#include "whisper/run_state.hpp"

namespace transcribe::whisper {

// The tokens after the first, one step at a time, until end-of-text, the
// round limit or the end of the cache: one step graph built and allocated once
// an attempt, whose steps set only the token, its position and the masks. A
// graph rebuilt per token where tensors are dumped, which names them per step.
transcribe_status Run::step_pass(size_t index, float T, Attempt& a) {
    RunPerf& p = s_.perf;
    KvCache& kv = s_.kv_cache;
    const int32_t n_prompt = static_cast<int32_t>(full_prompt_.size());
    const int32_t kind = m_.selection.primary_kind;
    const int32_t kv_pad = cache_padding();
    const size_t row_bytes = static_cast<size_t>(n_vocab_) * sizeof(float);
    const bool reuse = !s_.rebuild_step_graphs && kind != 0 && kind != TRANSCRIBE_BACKEND_KIND_ACCEL &&
                       !debug::dump_enabled();
    int32_t capacity = 256;
    while (capacity < n_prompt + 256) capacity *= 2;
    const int32_t max_n_kv = std::min(capacity, n_text_ctx_);
    StepGraph sg;
    std::vector<ggml_fp16_t> step_mask;
    if (reuse) {
        Timer tb;
        if (!ensure_compute_ctx(s_, 8 * kMiB)) return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
        build_step_graph(sg, s_.compute_ctx, m_.weights, hp_, kv, max_n_kv, n_audio_ctx_, s_.flash_decoder);
        if (sg.graph == nullptr || sg.logits == nullptr)
            return err(TRANSCRIBE_STATUS_GGUF_LOAD_ERROR, "whisper run: build_step_graph failed");
        tb.add(p.step_build);
        ggml_backend_sched_reset(s_.sched);
        if (!ggml_backend_sched_alloc_graph(s_.sched, sg.graph))
            return err(TRANSCRIBE_STATUS_GGUF_LOAD_ERROR, "whisper run: sched_alloc_graph failed (step)");
        step_mask.assign(static_cast<size_t>(max_n_kv), ggml_fp32_to_fp16(-INFINITY));
        for (int32_t i = 0; i < n_prompt && i < max_n_kv; ++i) step_mask[i] = ggml_fp32_to_fp16(0.0f);
        if (sg.cross_mask != nullptr) {
            upload(sg.cross_mask, mask_rows(sg.cross_mask->ne[0], 1, [&](int64_t, int64_t k) { return k < n_audio_ctx_; }));
        }
        tb.add(p.step_alloc);
    }

    int32_t rounds = 0;
    for (; rounds < kMaxRounds; ++rounds) {
        if (a.cur == eot_) {
            a.ended_eot = true;
            break;
        }
        if (aborted()) return TRANSCRIBE_STATUS_ABORTED;
        a.record_token(a.cur);
        if (kv.n_past >= n_text_ctx_) break;
        if (reuse && kv.n_past >= capacity) {
            log_printf(TRANSCRIBE_LOG_LEVEL_INFO, "whisper run: hit max_n_kv=%d at n_past=%d", max_n_kv, kv.n_past);
            break;
        }
        // The reused graph cannot see past its key count either.
        if (reuse && kv.n_past >= max_n_kv) break;
        Timer ts;
        ggml_tensor* out = nullptr;
        float* row = logits_.data();
        if (!reuse) {
            if (!ensure_compute_ctx(s_, 4 * kMiB)) return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
            DecoderGraph sgr;
            build_decoder_kv_graph(sgr, s_.compute_ctx, m_.weights, hp_, kv, 1, kv.n_past, n_audio_ctx_, kv_pad, true,
                                   s_.flash_decoder);
            if (sgr.graph == nullptr || sgr.output == nullptr) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
            p.step_keys += attended_keys(kv.n_past + 1, kv_pad, kv.n_ctx);
            ts.add(p.step_build);
            ggml_backend_sched_reset(s_.sched);
            if (!ggml_backend_sched_alloc_graph(s_.sched, sgr.graph)) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
            upload(sgr.token_ids, std::vector<int32_t>{a.cur});
            upload(ggml_graph_get_tensor(sgr.graph, "dec.pos_ids"), std::vector<int32_t>{kv.n_past});
            const int32_t n_past = kv.n_past;
            if (sgr.causal_mask != nullptr) {
                upload(sgr.causal_mask, mask_rows(sgr.causal_mask->ne[0], 1, [&](int64_t, int64_t k) { return k <= n_past; }));
            }
            if (sgr.cross_mask != nullptr) {
                upload(sgr.cross_mask, mask_rows(sgr.cross_mask->ne[0], 1, [&](int64_t, int64_t k) { return k < n_audio_ctx_; }));
            }
            ts.add(p.step_alloc);
            if (backend::sched_compute(s_.sched, sgr.graph, s_.n_threads, s_.thread_choice) != GGML_STATUS_SUCCESS)
                return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
            ts.add(p.step_compute);
            out = sgr.output;
            if (first_window_ && index == 0 && rounds + 1 == 20 && debug::dump_enabled()) {
                debug::dump_tensor("dec.logits_raw.gen20", out, "decoder.logits_raw.gen20");
            }
            ggml_backend_tensor_get(out, logits_.data(), 0, row_bytes);
        } else {
            upload(sg.token_id, std::vector<int32_t>{a.cur});
            upload(sg.pos_id, std::vector<int32_t>{kv.n_past});
            upload(sg.kv_idx, std::vector<int64_t>{kv.n_past});
            step_mask[static_cast<size_t>(kv.n_past)] = ggml_fp32_to_fp16(0.0f);
            upload(sg.self_mask, step_mask);
            // The step's attention stops at the last key its mask shows.
            p.step_keys += kv.n_past + 1;
            ts.add(p.step_alloc);
            if (backend::sched_compute(s_.sched, sg.graph, s_.n_threads, s_.thread_choice) != GGML_STATUS_SUCCESS)
                return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
            ts.add(p.step_compute);
            // Host memory is chosen from in place: the next step writes it anew.
            if (ggml_backend_buffer_is_host(sg.logits->buffer))
                row = static_cast<float*>(sg.logits->data);
            else
                ggml_backend_tensor_get(sg.logits, logits_.data(), 0, row_bytes);
        }
        kv.n_past += 1;
        ts.add(p.step_tget);
        int32_t next = 0;
        float lp = 0.0f;
        choose(T, a, false, next, lp, false, row);
        ts.add(p.step_cpu);
        a.sum_logprob += lp;
        a.n_sampled += 1;
        a.cur = next;
    }
    return TRANSCRIBE_STATUS_OK;
}

}  // namespace transcribe::whisper
