// The encoder over one window, the compute context it needs, and the
// language read from the first decoder step.
#include <cstdio>
#include <utility>

#include "blocks/dump.hpp"
#include "whisper/graphs.hpp"
#include "whisper/run_state.hpp"

namespace transcribe::whisper {

// Runs the uncached decoder on the start token alone and copies its output to row, which must hold
// dec_vocab_size floats. It relies on enc_out_host having been filled and on the scheduler that
// run_encoder set up.
transcribe_status language_logits(WhisperSession& s, const WhisperModel& m, int32_t n_audio_ctx, float* row) {
    const WhisperHParams& hp = m.hparams;
    if (!ensure_compute_ctx(s, 16 * kMiB)) return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
    DecoderGraph g;
    // With a sequence length of 1 the graph has no causal mask, which is why token_ids and
    // encoder_out are the only inputs uploaded.
    build_decoder_graph(g, s.compute_ctx, m.weights, hp, 1, n_audio_ctx, s.flash_decoder);
    if (g.graph == nullptr || g.output == nullptr) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    ggml_backend_sched_reset(s.sched);
    if (!ggml_backend_sched_alloc_graph(s.sched, g.graph)) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    // Uploads have to follow the allocation: the graph's tensors have no memory of their own
    // before it.
    upload(g.token_ids, std::vector<int32_t>{hp.decoder_start_token_id});
    upload(g.encoder_out, s.enc_out_host);
    if (backend::sched_compute(s.sched, g.graph, s.n_threads, s.thread_choice) != GGML_STATUS_SUCCESS) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    ggml_backend_tensor_get(g.output, row, 0, static_cast<size_t>(hp.dec_vocab_size) * sizeof(float));
    return TRANSCRIBE_STATUS_OK;
}

// Encodes one mel window and leaves the result in s.enc_out, where later graphs can read it.
// n_audio_ctx and its copy in the session are set on success only.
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
    const int32_t d_model = static_cast<int32_t>(g.output->ne[0]);
    const int32_t frames = static_cast<int32_t>(g.output->ne[1]);
    // The stored output tensor is reused from window to window and made anew when the model width
    // or frame count differs.
    if (s.enc_out.enc_out == nullptr || s.enc_out.d_model != d_model || s.enc_out.n_frames != frames) {
        if (!enc_out_init(s.enc_out, m.selection.primary, d_model, frames))
            return err(TRANSCRIBE_STATUS_GGUF_LOAD_ERROR, "whisper run: enc_out_init failed");
    }
    // The scheduler's memory is reused by the next graph, so the output is copied into the
    // session's own tensor. The copy is itself a graph node and must be added before allocation
    // for the compute to carry it out.
    ggml_tensor* dst = ggml_view_2d(s.compute_ctx, s.enc_out.enc_out, d_model, frames, s.enc_out.enc_out->nb[1], 0);
    ggml_build_forward_expand(g.graph, ggml_cpy(s.compute_ctx, g.output, dst));
    t.add(s.perf.enc_build);
    if (transcribe_status st = ensure_sched(s, m); st != TRANSCRIBE_STATUS_OK) return st;
    ggml_backend_sched_reset(s.sched);
    if (!ggml_backend_sched_alloc_graph(s.sched, g.graph))
        return err(TRANSCRIBE_STATUS_GGUF_LOAD_ERROR, "whisper run: ggml_backend_sched_alloc_graph failed (encoder)");
    // mel must hold n_frames * n_mels floats.
    ggml_backend_tensor_set(g.input, mel, 0, static_cast<size_t>(n_frames) * n_mels * sizeof(float));
    t.add(s.perf.enc_alloc);
    const ggml_status gs = backend::sched_compute(s.sched, g.graph, s.n_threads, s.thread_choice);
    if (gs != GGML_STATUS_SUCCESS)
        return err(TRANSCRIBE_STATUS_GGUF_LOAD_ERROR, "whisper run: encoder graph compute failed (%d)", static_cast<int>(gs));
    t.add(s.perf.enc_compute);
    // Intermediate tensors have to be dumped now, while this graph's allocation still stands; the
    // next scheduler reset gives their memory up.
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
    n_audio_ctx = frames;
    s.n_audio_ctx = frames;
    return TRANSCRIBE_STATUS_OK;
}

// Needs a finished encoder run. The encoder output goes to host memory because language_logits
// uploads it as a plain input, and logits_ is overwritten on the way. The choice is then limited
// to the language ids, so a higher logit elsewhere in the row has no effect.
transcribe_status Run::detect_language() {
    const int64_t n = ggml_nelements(s_.enc_out.enc_out);
    s_.enc_out_host.resize(static_cast<size_t>(n));
    ggml_backend_tensor_get(s_.enc_out.enc_out, s_.enc_out_host.data(), 0, static_cast<size_t>(n) * sizeof(float));
    if (auto st = language_logits(s_, m_, n_audio_ctx_, logits_.data()); st != TRANSCRIBE_STATUS_OK) return st;
    // best is an index into language_token_ids, not a token id, so the same index also finds the
    // language name. On a tie the earlier entry stays.
    int32_t best = -1;
    for (size_t i = 0; i < m_.language_token_ids.size(); ++i) {
        const int32_t id = m_.language_token_ids[i];
        // Ids outside the vocabulary are skipped, which also keeps the comparison below within the
        // row, as best can hold only an index that passed this test.
        if (id < 0 || id >= n_vocab_) continue;
        if (best < 0 || logits_[id] > logits_[m_.language_token_ids[best]]) best = static_cast<int32_t>(i);
    }
    // With no usable language id, the token and the session's language stay as they were and the
    // call still succeeds. If the list of names is shorter than the list of ids, the token is set
    // without a name.
    if (best >= 0) {
        lang_token_ = m_.language_token_ids[best];
        if (static_cast<size_t>(best) < m_.languages.size()) s_.language = m_.languages[best];
    }
    return TRANSCRIBE_STATUS_OK;
}

}  // namespace transcribe::whisper
