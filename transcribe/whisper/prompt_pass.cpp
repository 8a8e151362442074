// The first pass of an attempt: the window's prompt into the cache.
#include <cstdio>
#include <utility>

#include "blocks/dump.hpp"
#include "whisper/graphs.hpp"
#include "whisper/run_state.hpp"

namespace transcribe::whisper {

// One attempt at temperature T: the prompt pass, then the step pass.
transcribe_status Run::attempt(size_t index, float T, Attempt& a, float& nsp) {
    // The step pass goes on from what the prompt pass leaves behind: the filled cache rows,
    // kv.n_past and the first token in a. It must not start unless that pass succeeded.
    if (transcribe_status st = prompt_pass(index, T, a, nsp); st != TRANSCRIBE_STATUS_OK) return st;
    return step_pass(index, T, a);
}

// The window's prompt through the decoder with cache: fills the cache rows of
// the prompt, reads the no-speech probability (first attempt) and chooses the
// first token.
transcribe_status Run::prompt_pass(size_t index, float T, Attempt& a, float& nsp) {
    RunPerf& p = s_.perf;
    KvCache& kv = s_.kv_cache;
    // Drops the rows of an earlier attempt by moving the fill mark back. The cross keys and values
    // are left alone, so a further attempt on the same window can use them again.
    kv.n_past = 0;
    a.start();
    const int32_t n_prompt = static_cast<int32_t>(full_prompt_.size());
    const int32_t kv_pad = cache_padding();

    // Prompt pass.
    Timer t;
    if (!ensure_compute_ctx(s_, 16 * kMiB)) return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
    DecoderGraph g;
    build_decoder_kv_graph(g, s_.compute_ctx, m_.weights, hp_, kv, n_prompt, 0, n_audio_ctx_, kv_pad, false, s_.flash_decoder);
    // Both reads below take rows of the raw logits, so a graph without this tensor is of no use
    // here.
    ggml_tensor* raw = g.graph != nullptr ? ggml_graph_get_tensor(g.graph, "dec.logits_raw") : nullptr;
    if (g.graph == nullptr || g.output == nullptr || raw == nullptr) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    t.add(p.prompt_build);
    // Frees the scheduler from the graph it held before. The uploads follow the allocation because
    // the input tensors have no memory until then.
    ggml_backend_sched_reset(s_.sched);
    if (!ggml_backend_sched_alloc_graph(s_.sched, g.graph))
        return err(TRANSCRIBE_STATUS_GGUF_LOAD_ERROR, "whisper run: alloc_graph failed (prompt)");
    upload(g.token_ids, full_prompt_);
    std::vector<int32_t> pos(static_cast<size_t>(n_prompt));
    for (int32_t i = 0; i < n_prompt; ++i) pos[i] = i;
    upload(ggml_graph_get_tensor(g.graph, "dec.pos_ids"), pos);
    if (g.causal_mask != nullptr) {
        // Row r sees positions 0 to r. The width comes from the tensor, as padding can make it
        // larger than the prompt: with 4 tokens and a width of 32, row 2 sees columns 0 to 2 and
        // columns 3 to 31 are hidden.
        upload(g.causal_mask, mask_rows(g.causal_mask->ne[0], n_prompt, [&](int64_t r, int64_t k) { return k <= r && k < n_prompt; }));
    }
    if (g.cross_mask != nullptr) {
        upload(g.cross_mask, mask_rows(g.cross_mask->ne[0], n_prompt, [&](int64_t, int64_t k) { return k < n_audio_ctx_; }));
    }
    t.add(p.prompt_alloc);
    if (backend::sched_compute(s_.sched, g.graph, s_.n_threads, s_.thread_choice) != GGML_STATUS_SUCCESS) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    t.add(p.prompt_compute);
    // Set after the compute has succeeded, so a failed pass leaves the cache marked empty.
    kv.n_past = n_prompt;

    if (first_window_ && index == 0 && debug::dump_enabled()) {
        const std::pair<const char*, const char*> stages[] = {
            {"dec.token_emb", "decoder.embedding"},   {"dec.pos_emb", "decoder.position_embedding"},
            {"dec.embed_sum", "decoder.embed_sum"},   {"dec.out_before_head", "decoder.output_before_head"},
            {"dec.logits_raw", "decoder.logits_raw"}, {"dec.logits", "decoder.logits"}};
        for (const auto& [name, stage] : stages) {
            if (ggml_tensor* tt = ggml_graph_get_tensor(g.graph, name)) debug::dump_tensor(name, tt, stage);
        }
        char name[64], stage[64];
        for (size_t b = 0; b < g.block_outs.size(); ++b) {
            std::snprintf(name, sizeof(name), "dec.block.%zu.out", b);
            std::snprintf(stage, sizeof(stage), "decoder.block%zu.out", b);
            debug::dump_tensor(name, g.block_outs[b], stage);
        }
    }
    const size_t row_bytes = static_cast<size_t>(n_vocab_) * sizeof(float);
    const int32_t no_ts = hp_.no_timestamps_token_id;
    // The bounds keep no_ts - 1, the id whose probability is read, inside the row. Later attempts
    // skip this and leave nsp as it was.
    if (index == 0 && no_ts > 0 && no_ts <= n_vocab_) {
        ggml_backend_tensor_get(raw, logits_.data(), static_cast<size_t>(n_prefix_) * row_bytes, row_bytes);
        nsp = no_speech_prob(logits_.data(), n_vocab_, no_ts - 1);
    }
    // The last prompt row predicts the token that follows. With 51865 entries a row is 207460
    // bytes, so for 4 prompt tokens the read starts at byte 622380. It overwrites logits_, so the
    // no-speech value has to be taken before.
    ggml_backend_tensor_get(raw, logits_.data(), static_cast<size_t>(n_prompt - 1) * row_bytes, row_bytes);
    t.add(p.prompt_tget);
    float lp = 0.0f;
    choose(T, a, true, a.cur, lp, true);
    t.add(p.prompt_cpu);
    // The running sum starts with this token's log-probability and the count with 1, so the two
    // stay matched when later tokens are added.
    a.sum_logprob = lp;
    a.n_sampled = 1;
    return TRANSCRIBE_STATUS_OK;
}

}  // namespace transcribe::whisper
