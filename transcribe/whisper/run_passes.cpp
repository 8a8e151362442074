// The passes of a single run through the graphs: the encoder over a window
// and the language read from the first decoder step; then per attempt the
// prompt pass into the cache and the step pass, one token per step, both
// choosing tokens by the shared rules.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <utility>

#include "blocks/dump.hpp"
#include "whisper/graphs.hpp"
#include "whisper/run_state.hpp"
#include "whisper/token_choice.hpp"

namespace transcribe::whisper {

namespace {

// Runs the model graphs for one window and turns their logits into tokens. run_encoder leaves its
// output in the session's encoder tensor; prompt_graph decodes a token list from position 0 into
// the cache, for detect_language with the start token alone and for prompt_pass with the whole
// prompt. attempt calls prompt_pass, which sets kv.n_past and a.cur, then step_pass, which feeds
// a.cur back through the decoder until a stop. Graphs are built, allocated on a freshly reset
// scheduler, given their inputs, computed and read, in that order; a reused step graph repeats
// only the last three. logits_ is shared scratch for one vocabulary row, overwritten by the next
// read.
constexpr float kMaskHidden = -1e9f;

// Rows of a mask: 0 where a key may be seen, a large negative value elsewhere.
std::vector<float> mask_rows(int64_t width, int64_t rows, const std::function<bool(int64_t, int64_t)>& visible) {
    // Row-major with width values per row, the layout in which the callers upload it. With width 4
    // and 3 prompt tokens under the causal rule, row 1 comes out as 0, 0, -1e9, -1e9.
    std::vector<float> m(static_cast<size_t>(width * rows));
    for (int64_t r = 0; r < rows; ++r)
        for (int64_t k = 0; k < width; ++k) m[static_cast<size_t>(r * width + k)] = visible(r, k) ? 0.0f : kMaskHidden;
    return m;
}

}  // namespace

// Decodes the start token alone with the cache-free decoder graph and writes its logits to row,
// which must have room for hp.dec_vocab_size floats. It reads the encoder output from
// s.enc_out_host, which run_encoder does not fill, and uses s.sched as it is, so both must be
// ready before the call.
transcribe_status language_logits(WhisperSession& s, const WhisperModel& m, int32_t n_audio_ctx, float* row) {
    const WhisperHParams& hp = m.hparams;
    if (!ensure_compute_ctx(s, 16 * kMiB)) return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
    DecoderGraph g;
    build_decoder_graph(g, s.compute_ctx, m.weights, hp, 1, n_audio_ctx, s.flash_decoder);
    if (g.graph == nullptr || g.output == nullptr) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    // The scheduler still holds the previous graph's allocation, and it must be reset before
    // another graph is allocated on it.
    ggml_backend_sched_reset(s.sched);
    if (!ggml_backend_sched_alloc_graph(s.sched, g.graph)) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    // Uploads have to follow the allocation: until then the input tensors have no memory to write
    // to.
    upload(g.token_ids, std::vector<int32_t>{hp.decoder_start_token_id});
    upload(g.encoder_out, s.enc_out_host);
    if (backend::sched_compute(s.sched, g.graph, s.n_threads, s.thread_choice) != GGML_STATUS_SUCCESS) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    ggml_backend_tensor_get(g.output, row, 0, static_cast<size_t>(hp.dec_vocab_size) * sizeof(float));
    return TRANSCRIBE_STATUS_OK;
}

// Encodes n_frames of mel features and keeps the result in s.enc_out for the decoder. n_audio_ctx
// and s.n_audio_ctx are written only on success, so after an error both still hold their earlier
// values.
transcribe_status run_encoder(WhisperSession& s, const WhisperModel& m, const float* mel, int32_t n_mels,
                              int32_t n_frames, bool dump, int32_t& n_audio_ctx) {
    Timer t;
    if (!ensure_compute_ctx(s, 8 * kMiB)) return err(TRANSCRIBE_STATUS_OUT_OF_MEMORY, "whisper run: ensure_compute_ctx (encoder) failed");
    EncoderGraph g;
    // Products through sgemm, shared over whichever thread count each compute
    // takes: faster than ggml's kernels from 1 to 4 threads, about even at 8, and
    // the same bytes at every count.
    build_encoder_graph(g, s.compute_ctx, m.weights, m.hparams, n_frames, s.flash_encoder,
                        /*blas_products=*/true);
    if (g.input == nullptr || g.output == nullptr || g.graph == nullptr) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    // The shape is taken from the built graph, so it follows n_frames: ne[0] is the width of one
    // output frame and ne[1] the number of frames.
    const int32_t d_model = static_cast<int32_t>(g.output->ne[0]);
    const int32_t frames = static_cast<int32_t>(g.output->ne[1]);
    // The output tensor outlives the graph and is kept from window to window; it is set up again
    // only when missing or when the width or frame count differs.
    if (s.enc_out.enc_out == nullptr || s.enc_out.d_model != d_model || s.enc_out.n_frames != frames) {
        if (!enc_out_init(s.enc_out, m.selection.primary, d_model, frames))
            return err(TRANSCRIBE_STATUS_GGUF_LOAD_ERROR, "whisper run: enc_out_init failed");
    }
    // A view over the whole kept tensor, using its own row stride nb[1] and offset 0, serves as
    // the copy's target.
    ggml_tensor* dst = ggml_view_2d(s.compute_ctx, s.enc_out.enc_out, d_model, frames, s.enc_out.enc_out->nb[1], 0);
    // Nothing in the graph depends on this copy, so it must be added as an extra end node. Without
    // it the compute would run and s.enc_out would keep its old contents.
    ggml_build_forward_expand(g.graph, ggml_cpy(s.compute_ctx, g.output, dst));
    t.add(s.perf.enc_build);
    if (transcribe_status st = ensure_sched(s, m); st != TRANSCRIBE_STATUS_OK) return st;
    ggml_backend_sched_reset(s.sched);
    if (!ggml_backend_sched_alloc_graph(s.sched, g.graph))
        return err(TRANSCRIBE_STATUS_GGUF_LOAD_ERROR, "whisper run: ggml_backend_sched_alloc_graph failed (encoder)");
    // Reads n_frames * n_mels floats from mel, one frame after another, as Run::mel_features lays
    // them out; 3000 frames of 80 bands are 240000 floats. The caller's buffer must hold that
    // many.
    ggml_backend_tensor_set(g.input, mel, 0, static_cast<size_t>(n_frames) * n_mels * sizeof(float));
    t.add(s.perf.enc_alloc);
    const ggml_status gs = backend::sched_compute(s.sched, g.graph, s.n_threads, s.thread_choice);
    if (gs != GGML_STATUS_SUCCESS)
        return err(TRANSCRIBE_STATUS_GGUF_LOAD_ERROR, "whisper run: encoder graph compute failed (%d)", static_cast<int>(gs));
    t.add(s.perf.enc_compute);
    // Dumps come after the compute, since the tensors have no values before it, and after the last
    // timer call, so they are not charged to the encoder counters.
    if (dump && debug::dump_enabled()) {
        const std::pair<ggml_tensor*, const char*> stages[] = {
            {g.mel_in, "encoder.mel"},   {g.conv1_out, "encoder.conv1"}, {g.conv2_out, "encoder.conv2"},
            {g.pos_emb, "encoder.pos_emb"}, {g.embed_out, "encoder.embed"}};
        for (const auto& [tt, stage] : stages)
            if (tt != nullptr) debug::dump_tensor(ggml_get_name(tt), tt, stage);
        char name[64], stage[64];
        for (size_t b = 0; b < g.block_outs.size(); ++b) {
            std::snprintf(name, sizeof(name), "enc.block.%zu.out", b);
            std::snprintf(stage, sizeof(stage), "encoder.block%zu.out", b);
            debug::dump_tensor(name, g.block_outs[b], stage);
        }
        debug::dump_tensor("enc.final", g.output, "encoder.final");
    }
    // The frame count after the encoder, not the mel frame count. The decoder passes take the
    // run's count as the limit of their cross-attention masks.
    n_audio_ctx = frames;
    s.n_audio_ctx = frames;
    return TRANSCRIBE_STATUS_OK;
}

transcribe_status Run::detect_language() {
    // One step of SOT against this window's cross keys and values, which its decoding reads next
    // anyway: projected again from the encoder's output for a graph of their own, they cost
    // about a tenth of the window's encode.
    if (transcribe_status st = prepare_cache(); st != TRANSCRIBE_STATUS_OK) return st;
    // Records that the cross keys and values for this window are in place, so that they need not
    // be projected a second time. It is set only once prepare_cache has succeeded.
    cache_ready_ = true;
    DecoderGraph g;
    ggml_tensor* raw = nullptr;
    if (transcribe_status st = prompt_graph({hp_.decoder_start_token_id}, g, raw); st != TRANSCRIBE_STATUS_OK)
        return st;
    // One token went in, so the logits have a single row and the offset is 0.
    ggml_backend_tensor_get(raw, logits_.data(), 0, static_cast<size_t>(n_vocab_) * sizeof(float));
    int32_t best = -1;
    for (size_t i = 0; i < m_.language_token_ids.size(); ++i) {
        const int32_t id = m_.language_token_ids[i];
        // Ids outside the vocabulary are passed over, as they would index past the end of logits_.
        if (id < 0 || id >= n_vocab_) continue;
        // best is an index into the language table, not a token id. The strict comparison lets the
        // earlier entry win a tie: logits 2.0, 5.0, 5.0 select index 1.
        if (best < 0 || logits_[id] > logits_[m_.language_token_ids[best]]) best = static_cast<int32_t>(i);
    }
    // With no usable language id, best stays -1 and lang_token_ and s_.language are left as they
    // were; the call still reports success.
    if (best >= 0) {
        lang_token_ = m_.language_token_ids[best];
        // The names and the token ids are parallel tables that may differ in length, so the name
        // is set only where one exists for that index.
        if (static_cast<size_t>(best) < m_.languages.size()) s_.language = m_.languages[best];
    }
    return TRANSCRIBE_STATUS_OK;
}

// `tokens` from position 0 through the decoder with cache, computed: fills the
// cache rows of the tokens; `raw` holds their logits.
transcribe_status Run::prompt_graph(const std::vector<int32_t>& tokens, DecoderGraph& g, ggml_tensor*& raw) {
    RunPerf& p = s_.perf;
    KvCache& kv = s_.kv_cache;
    // Decoding restarts at cache row 0, so rows of an earlier attempt or of detect_language are
    // written over. The count stays 0 on return; prompt_pass moves it forward once the compute has
    // succeeded.
    kv.n_past = 0;
    const int32_t n = static_cast<int32_t>(tokens.size());
    Timer t;
    if (!ensure_compute_ctx(s_, 16 * kMiB)) return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
    build_decoder_kv_graph(g, s_.compute_ctx, m_.weights, hp_, kv, n, 0, n_audio_ctx_, cache_padding(), false,
                           s_.flash_decoder);
    // The logits tensor is found by name, so the graph builder must keep the name dec.logits_raw;
    // a lookup that finds nothing gives null and ends the pass with an error.
    raw = g.graph != nullptr ? ggml_graph_get_tensor(g.graph, "dec.logits_raw") : nullptr;
    if (g.graph == nullptr || g.output == nullptr || raw == nullptr) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    t.add(p.prompt_build);
    ggml_backend_sched_reset(s_.sched);
    if (!ggml_backend_sched_alloc_graph(s_.sched, g.graph))
        return err(TRANSCRIBE_STATUS_GGUF_LOAD_ERROR, "whisper run: alloc_graph failed (prompt)");
    upload(g.token_ids, tokens);
    std::vector<int32_t> pos(static_cast<size_t>(n));
    for (int32_t i = 0; i < n; ++i) pos[i] = i;
    upload(ggml_graph_get_tensor(g.graph, "dec.pos_ids"), pos);
    if (g.causal_mask != nullptr) {
        // Each token sees itself and the tokens before it. Cache columns from n on, which the mask
        // may include through padding, stay hidden because they hold no key of this prompt.
        upload(g.causal_mask, mask_rows(g.causal_mask->ne[0], n, [&](int64_t r, int64_t k) { return k <= r && k < n; }));
    }
    if (g.cross_mask != nullptr) {
        // Every token sees the same audio keys; columns at or past n_audio_ctx_ are padding and
        // would mix stale or empty keys into the attention.
        upload(g.cross_mask, mask_rows(g.cross_mask->ne[0], n, [&](int64_t, int64_t k) { return k < n_audio_ctx_; }));
    }
    t.add(p.prompt_alloc);
    if (backend::sched_compute(s_.sched, g.graph, s_.n_threads, s_.thread_choice) != GGML_STATUS_SUCCESS) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    t.add(p.prompt_compute);
    return TRANSCRIBE_STATUS_OK;
}

// One attempt at temperature T: the prompt pass, then the step pass.
transcribe_status Run::attempt(size_t index, float T, Attempt& a, float& nsp) {
    // step_pass relies on what prompt_pass leaves behind: kv.n_past at the prompt's length and the
    // first chosen token in a.cur.
    if (transcribe_status st = prompt_pass(index, T, a, nsp); st != TRANSCRIBE_STATUS_OK) return st;
    return step_pass(index, T, a);
}

// The window's prompt through the decoder with cache: fills the cache rows of
// the prompt, reads the no-speech probability (first attempt) and chooses the
// first token.
transcribe_status Run::prompt_pass(size_t index, float T, Attempt& a, float& nsp) {
    RunPerf& p = s_.perf;
    KvCache& kv = s_.kv_cache;
    a.start();
    const int32_t n_prompt = static_cast<int32_t>(full_prompt_.size());
    DecoderGraph g;
    ggml_tensor* raw = nullptr;
    if (transcribe_status st = prompt_graph(full_prompt_, g, raw); st != TRANSCRIBE_STATUS_OK) return st;
    Timer t;
    // Set only after the prompt has been computed, so the count never covers rows that were not
    // written. The first step then takes position n_prompt.
    kv.n_past = n_prompt;

    // Limited to the first attempt of the first window, so later passes do not dump under the same
    // names again.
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
    // The no-speech token is the id just below the no-timestamps token, so the bounds keep no_ts -
    // 1 inside the row: no_ts == n_vocab_ is still valid and reads the last entry. Later attempts
    // skip this, and nsp keeps the first attempt's value.
    if (index == 0 && no_ts > 0 && no_ts <= n_vocab_) {
        // n_prefix_ tokens stand before the start token, so row n_prefix_ holds the logits after
        // the start token. With 10 tokens of earlier text that is row 10, and row 0 when there is
        // none.
        ggml_backend_tensor_get(raw, logits_.data(), static_cast<size_t>(n_prefix_) * row_bytes, row_bytes);
        nsp = no_speech_prob(logits_.data(), n_vocab_, no_ts - 1);
    }
    // The last prompt token's row predicts the first new token. It replaces the no-speech row in
    // logits_, so nsp has to be computed before this read.
    ggml_backend_tensor_get(raw, logits_.data(), static_cast<size_t>(n_prompt - 1) * row_bytes, row_bytes);
    t.add(p.prompt_tget);
    float lp = 0.0f;
    choose(T, a, true, a.cur, lp, true);
    t.add(p.prompt_cpu);
    // Assigned rather than added, which starts the attempt's sum over; step_pass adds to both
    // values. The first token is counted here even when it is end-of-text.
    a.sum_logprob = lp;
    a.n_sampled = 1;
    return TRANSCRIBE_STATUS_OK;
}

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
    // Three things rule out the reused graph: the session's rebuild flag, a primary backend of
    // kind 0 or ACCEL, and tensor dumps. Every use of sg and step_mask below depends on this flag.
    const bool reuse = !s_.rebuild_step_graphs && kind != 0 && kind != TRANSCRIBE_BACKEND_KIND_ACCEL &&
                       !debug::dump_enabled();
    // Doubles from 256 until at least 256 positions are left behind the prompt, then is cut to the
    // text context. A 4-token prompt needs 260, which gives 512, and a context of 448 brings
    // max_n_kv down to 448.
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
        // The mask is kept on the host in half precision for the whole attempt. All keys start
        // hidden, the prompt's are opened next, and each step opens one more.
        step_mask.assign(static_cast<size_t>(max_n_kv), ggml_fp32_to_fp16(-INFINITY));
        for (int32_t i = 0; i < n_prompt && i < max_n_kv; ++i) step_mask[i] = ggml_fp32_to_fp16(0.0f);
        // The audio keys do not change during an attempt, so this mask is uploaded once and not
        // per step.
        if (sg.cross_mask != nullptr) {
            upload(sg.cross_mask, mask_rows(sg.cross_mask->ne[0], 1, [&](int64_t, int64_t k) { return k < n_audio_ctx_; }));
        }
        tb.add(p.step_alloc);
    }

    int32_t rounds = 0;
    for (; rounds < kMaxRounds; ++rounds) {
        // a.cur was chosen in the previous round or by prompt_pass and has not been through the
        // decoder yet. Testing it first means end-of-text is never recorded and costs no further
        // step.
        if (a.cur == eot_) {
            a.ended_eot = true;
            break;
        }
        // Checked once per token, so a cancel waits for at most the step in progress.
        if (aborted()) return TRANSCRIBE_STATUS_ABORTED;
        // Recorded ahead of the limit checks below, so a token chosen when the cache is already
        // full is still part of the result.
        a.record_token(a.cur);
        // kv.n_past is the position the current token would take; at n_text_ctx_ there is none
        // left. The attempt then ends without ended_eot being set, which tells this stop from a
        // normal end.
        if (kv.n_past >= n_text_ctx_) break;
        // The message appears only when the doubled size is the smaller limit; if the text context
        // is smaller, the check above has already left the loop.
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
            // The token's position equals the number of tokens already in the cache: after a
            // 4-token prompt the first step uses position 4.
            upload(ggml_graph_get_tensor(sgr.graph, "dec.pos_ids"), std::vector<int32_t>{kv.n_past});
            const int32_t n_past = kv.n_past;
            if (sgr.causal_mask != nullptr) {
                // The step's single row opens the n_past cached keys and the token's own key,
                // hence <= and not <.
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
            // rounds counts from 0, so this is the 20th step after the prompt. It sits in the
            // rebuild branch alone because enabling dumps turns reuse off.
            if (first_window_ && index == 0 && rounds + 1 == 20 && debug::dump_enabled()) {
                debug::dump_tensor("dec.logits_raw.gen20", out, "decoder.logits_raw.gen20");
            }
            ggml_backend_tensor_get(out, logits_.data(), 0, row_bytes);
        } else {
            upload(sg.token_id, std::vector<int32_t>{a.cur});
            upload(sg.pos_id, std::vector<int32_t>{kv.n_past});
            // The reused graph is not built for a fixed cache row, so the row to write is an
            // input. It must match the position above and the mask entry opened below.
            upload(sg.kv_idx, std::vector<int64_t>{kv.n_past});
            // Opened before the upload, because the token attends to its own key too. The entry
            // stays open for later steps, so the mask grows with the cache.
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
        // Moved on only after the compute, so position, cache row and mask of one step all refer
        // to the same slot.
        kv.n_past += 1;
        ts.add(p.step_tget);
        int32_t next = 0;
        float lp = 0.0f;
        choose(T, a, false, next, lp, false, row);
        ts.add(p.step_cpu);
        a.sum_logprob += lp;
        a.n_sampled += 1;
        // The next round decides about this token: it either ends the attempt or is recorded and
        // decoded.
        a.cur = next;
    }
    return TRANSCRIBE_STATUS_OK;
}

// The token choice, timed per stage.
transcribe_status Run::choose(float T, const Attempt& a, bool first, int32_t& token, float& lp, bool prompt_pass,
                              float* row) {
    RunPerf& p = s_.perf;
    Timer t;
    // Both passes build their rules here from the same members, so the first token and the later
    // ones differ only through the first flag and the tokens recorded so far.
    const ChoiceRules rules{&hp_, timestamps_, ts_begin_, n_vocab_, eot_, max_initial_};
    // A null row means the logits were copied to logits_; step_pass passes a pointer when it reads
    // the graph's output in place.
    float* logits = row != nullptr ? row : logits_.data();
    // The callback charges the time of each stage to the prompt's or the step's counters. These
    // are a breakdown of prompt_cpu and step_cpu, which the callers measure around the whole call.
    token = choose_token(logits, rules, a.tokens, first, T, gen_, &s_.sample_probs, lp, [&](ChoiceStage stage) {
        switch (stage) {
            case ChoiceStage::kSuppress: t.add(prompt_pass ? p.prompt_suppress : p.step_suppress); break;
            case ChoiceStage::kTimestamps: t.add(prompt_pass ? p.prompt_ts : p.step_ts); break;
            case ChoiceStage::kSample: t.add(prompt_pass ? p.prompt_sample : p.step_sample); break;
            case ChoiceStage::kLogprob: t.add(prompt_pass ? p.prompt_logprob : p.step_logprob); break;
        }
    });
    return TRANSCRIBE_STATUS_OK;
}

}  // namespace transcribe::whisper
