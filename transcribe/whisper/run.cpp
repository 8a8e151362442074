#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <random>

#include "blocks/dump.hpp"
#include "core/backend.hpp"
#include "core/log.hpp"
#include "whisper/arch.hpp"
#include "whisper/decode.hpp"
#include "whisper/graphs.hpp"
#include "whisper/model.hpp"
#include "whisper/session.hpp"
#include "whisper/temperatures.hpp"

namespace transcribe::whisper {
namespace {

constexpr size_t kMiB = 1024 * 1024;
constexpr float kMaskHidden = -1e9f;
constexpr int32_t kMaxRounds = 256;

transcribe_status err(transcribe_status st, const char* format, auto... args) {
    log_printf(TRANSCRIBE_LOG_LEVEL_ERROR, format, args...);
    return st;
}

struct Timer {
    int64_t t0 = ggml_time_us();
    void add(PerfCounter& c) {
        const int64_t now = ggml_time_us();
        c.us += now - t0;
        c.count += 1;
        t0 = now;
    }
};

template <typename T>
void upload(ggml_tensor* t, const std::vector<T>& v) {
    if (t != nullptr) ggml_backend_tensor_set(t, v.data(), 0, std::min(ggml_nbytes(t), v.size() * sizeof(T)));
}

// Rows of a mask: 0 where a key may be seen, a large negative value elsewhere.
std::vector<float> mask_rows(int64_t width, int64_t rows, const std::function<bool(int64_t, int64_t)>& visible) {
    std::vector<float> m(static_cast<size_t>(width * rows));
    for (int64_t r = 0; r < rows; ++r)
        for (int64_t k = 0; k < width; ++k) m[static_cast<size_t>(r * width + k)] = visible(r, k) ? 0.0f : kMaskHidden;
    return m;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

struct Attempt {
    std::vector<int32_t> tokens;
    std::vector<int32_t> text;
    int32_t ts_begin = 0;
    int32_t n_vocab = 0;
    void record_token(int32_t t) {
        tokens.push_back(t);
        const bool ts = t >= ts_begin && t < n_vocab;
        if (t <= kLastTextToken && !ts) text.push_back(t);
    }
};

class Run {
public:
    Run(WhisperSession& s, const WhisperModel& m) : s_(s), m_(m), hp_(m.hparams), tok_(*m.tokenizer()) {}
    transcribe_status go(const float* pcm, int32_t n_samples, const transcribe_run_params* params);

private:
    transcribe_status mel_features(const float* pcm, int32_t n_samples);
    transcribe_status task_and_language(const transcribe_run_params* params);
    transcribe_status setup(const transcribe_run_params* params);
    transcribe_status window(int32_t& seek, int32_t& window_index);
    transcribe_status detect_language();
    transcribe_status cross_kv();
    transcribe_status attempt(size_t index, float T, Attempt& a, float& nsp, bool& ended_eot, double& sum_logprob,
                              int32_t& n_sampled);
    transcribe_status choose(float T, const Attempt& a, bool first, int32_t& token, float& lp, bool prompt_pass);
    bool aborted();
    void finish();
    void perf_report() const;

    WhisperSession& s_;
    const WhisperModel& m_;
    const WhisperHParams& hp_;
    const Tokenizer& tok_;

    int32_t n_vocab_ = 0, eot_ = 0, ts_begin_ = 0, n_text_ctx_ = 0, n_mels_ = 0;
    int32_t win_frames_ = 0, win_samples_ = 0, n_frames_ = 0;
    bool timestamps_ = false, multilingual_ = false;
    int32_t lang_token_ = -1, task_token_ = -1;
    transcribe_whisper_run_ext ext_{};
    std::mt19937 gen_;
    std::vector<float> temps_;
    std::vector<int32_t> prompt_;
    std::vector<std::vector<int32_t>> history_;
    bool conditioning_ = false;
    int32_t P_ = -1, C_ = 0, max_initial_ = -1;
    std::vector<int32_t> text_tokens_, all_tokens_;
    std::vector<float> logits_;
    std::vector<int32_t> full_prompt_;
    int32_t n_prefix_ = 0;
    int32_t n_audio_ctx_ = 0;
    bool first_window_ = true;
    bool encoder_ran_ = false;
    int64_t decode_start_ = 0;
};

bool Run::aborted() {
    if (s_.abort_callback != nullptr && s_.abort_callback(s_.abort_user_data)) {
        s_.was_aborted = true;
        return true;
    }
    return false;
}

transcribe_status Run::mel_features(const float* pcm, int32_t n_samples) {
    const int64_t t_mel = ggml_time_us();
    if (!m_.frontend) return err(TRANSCRIBE_STATUS_GGUF_LOAD_ERROR, "whisper run: model has no MelFrontend (load skipped?)");
    const bool short_form = n_samples <= win_samples_;
    std::vector<float> padded;
    const float* input = pcm;
    size_t n_in = static_cast<size_t>(n_samples);
    if (short_form) {
        padded.assign(static_cast<size_t>(win_samples_), 0.0f);
        std::copy_n(pcm, n_samples, padded.begin());
        input = padded.data();
        n_in = padded.size();
    }
    std::vector<float> out;
    int32_t bands = 0, frames = 0;
    const transcribe_status st = m_.frontend->compute(input, n_in, out, bands, frames, 0);
    if (st != TRANSCRIBE_STATUS_OK) return err(st, "whisper run: MelFrontend::compute failed (%d)", static_cast<int>(st));
    if (bands != n_mels_) return err(TRANSCRIBE_STATUS_GGUF_LOAD_ERROR, "whisper run: mel n_mels %d != expected %d", bands, n_mels_);
    if (short_form && frames != win_frames_) {
        return err(TRANSCRIBE_STATUS_GGUF_LOAD_ERROR, "whisper run: short-form mel has %d frames, expected %d", frames,
                   win_frames_);
    }
    s_.mel.assign(static_cast<size_t>(frames) * bands, 0.0f);
    for (int32_t b = 0; b < bands; ++b)
        for (int32_t f = 0; f < frames; ++f) s_.mel[static_cast<size_t>(f) * bands + b] = out[static_cast<size_t>(b) * frames + f];
    s_.mel_us = ggml_time_us() - t_mel;
    n_frames_ = frames;
    return frames < 1 ? TRANSCRIBE_STATUS_GGUF_LOAD_ERROR : TRANSCRIBE_STATUS_OK;
}

transcribe_status Run::task_and_language(const transcribe_run_params* params) {
    if (params == nullptr) {
        timestamps_ = false;
        if (multilingual_) {
            task_token_ = hp_.transcribe_token_id;
            if (task_token_ < 0) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
        }
        return TRANSCRIBE_STATUS_OK;
    }
    if (params->timestamps == TRANSCRIBE_TIMESTAMPS_WORD) return TRANSCRIBE_STATUS_UNSUPPORTED_TIMESTAMP_GRANULARITY;
    timestamps_ = params->timestamps == TRANSCRIBE_TIMESTAMPS_DEFAULT || params->timestamps == TRANSCRIBE_TIMESTAMPS_SEGMENT;
    if (multilingual_) {
        task_token_ = params->task == TRANSCRIBE_TASK_TRANSLATE ? hp_.translate_token_id : hp_.transcribe_token_id;
        if (task_token_ < 0) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    } else if (params->task == TRANSCRIBE_TASK_TRANSLATE) {
        return err(TRANSCRIBE_STATUS_INVALID_ARGUMENT,
                   "whisper run: this model does not support translate (non-multilingual variant)");
    }
    const char* lang = params->language;
    if (lang != nullptr && *lang != '\0') {
        if (!multilingual_) {
            if (std::strcmp(lang, "en") != 0) {
                return err(TRANSCRIBE_STATUS_INVALID_ARGUMENT,
                           "whisper run: language '%s' is not supported by this non-multilingual model (only 'en')", lang);
            }
        } else {
            const auto it = std::find(m_.languages.begin(), m_.languages.end(), std::string(lang));
            const size_t idx = static_cast<size_t>(it - m_.languages.begin());
            if (it == m_.languages.end() || idx >= m_.language_token_ids.size()) {
                return err(TRANSCRIBE_STATUS_INVALID_ARGUMENT,
                           "whisper run: language '%s' not in model's language table — cannot build decoder prompt", lang);
            }
            lang_token_ = m_.language_token_ids[idx];
        }
    }
    return TRANSCRIBE_STATUS_OK;
}

transcribe_status Run::setup(const transcribe_run_params* params) {
    s_.reset_results();
    s_.chunk_traces.clear();
    const transcribe_ext_header* hdr = params != nullptr ? params->ext : nullptr;
    if (transcribe_status st = transcribe_ext_check(hdr, kRunExtKind, sizeof(transcribe_whisper_run_ext));
        st != TRANSCRIBE_STATUS_OK)
        return st;
    transcribe_whisper_run_ext_init(&ext_);
    if (hdr != nullptr) {
        const uint64_t size = ext_.struct_size;
        std::memcpy(&ext_, hdr, sizeof(ext_));
        ext_.struct_size = size;
    }
    uint32_t seed = ext_.seed;
    if (seed == 0) seed = std::random_device("/dev/urandom")();
    gen_.seed(seed);

    if (ext_.prompt_condition == TRANSCRIBE_WHISPER_PROMPT_ALL_SEGMENTS && !ext_.condition_on_prev_tokens) {
        return err(TRANSCRIBE_STATUS_INVALID_ARGUMENT,
                   "whisper run: prompt_condition=ALL_SEGMENTS requires condition_on_prev_tokens=true (HF parity)");
    }
    P_ = hp_.prev_sot_token_id >= 0 ? hp_.prev_sot_token_id : tok_.token_id("<|startofprev|>");
    // A piece past the decoder's rows has no embedding: the model has no usable token.
    if (P_ >= n_vocab_) P_ = -1;
    const bool has_tokens = ext_.prompt_tokens != nullptr && ext_.n_prompt_tokens > 0;
    const bool has_text = ext_.initial_prompt != nullptr && *ext_.initial_prompt != '\0';
    if (P_ < 0 && (has_tokens || has_text || ext_.condition_on_prev_tokens)) {
        return err(TRANSCRIBE_STATUS_GGUF_LOAD_ERROR,
                   "whisper run: model has no <|startofprev|> token; initial_prompt / condition_on_prev_tokens unavailable");
    }
    C_ = ext_.max_prompt_tokens >= 1 ? ext_.max_prompt_tokens : n_text_ctx_ / 2 - 1;

    prompt_.clear();
    if (has_tokens) {
        if (P_ >= 0 && ext_.prompt_tokens[0] == P_) {
            return err(TRANSCRIBE_STATUS_INVALID_ARGUMENT,
                       "whisper run: prompt_tokens must not include <|startofprev|> (id %d) at index 0; the library "
                       "prepends it. See transcribe_whisper_run_ext docs.",
                       P_);
        }
        for (uint64_t i = 0; i < ext_.n_prompt_tokens; ++i) {
            const int32_t id = ext_.prompt_tokens[i];
            // Ids past the text range would index outside the embedding or act as control tokens.
            if (id < 0 || id >= eot_) {
                return err(TRANSCRIBE_STATUS_INVALID_ARGUMENT, "whisper run: prompt_tokens[%llu]=%d is outside [0, %d)",
                           static_cast<unsigned long long>(i), id, eot_);
            }
            prompt_.push_back(id);
        }
    } else if (has_text) {
        std::string text = ext_.initial_prompt;
        size_t b = 0, e = text.size();
        while (b < e && is_blank(text[b])) ++b;
        while (e > b && is_blank(text[e - 1])) --e;
        if (b < e) {
            std::string spaced(1, ' ');
            spaced.append(text, b, e - b);
            text = std::move(spaced);
            for (size_t pos = 0; (pos = text.find("<|", pos)) != std::string::npos;) {
                const size_t close = text.find("|>", pos + 2);
                if (close == std::string::npos) break;
                const std::string piece = text.substr(pos, close + 2 - pos);
                const int32_t id = tok_.token_id(piece);
                if (id >= eot_) {
                    return err(TRANSCRIBE_STATUS_INVALID_ARGUMENT,
                               "whisper run: initial_prompt contains disallowed special token \"%s\" (id %d)", piece.c_str(), id);
                }
                pos = close + 2;
            }
            std::vector<int32_t> ids;
            transcribe_status st = TRANSCRIBE_STATUS_OK;
            try {
                st = tok_.encode(text, ids);
            } catch (const std::invalid_argument&) {
                st = TRANSCRIBE_STATUS_INVALID_ARGUMENT;
            }
            if (st != TRANSCRIBE_STATUS_OK) {
                return err(TRANSCRIBE_STATUS_GGUF_LOAD_ERROR, "whisper run: tokenizer.encode failed on initial_prompt");
            }
            for (int32_t id : ids) {
                if (id >= eot_ || id < 0) {
                    return err(TRANSCRIBE_STATUS_INVALID_ARGUMENT,
                               "whisper run: initial_prompt contains disallowed special token id %d", id);
                }
            }
            prompt_ = std::move(ids);
        }
    }
    if (static_cast<int64_t>(prompt_.size()) > C_) prompt_.erase(prompt_.begin(), prompt_.end() - C_);
    history_.clear();
    if (ext_.prompt_condition == TRANSCRIBE_WHISPER_PROMPT_FIRST_SEGMENT && !prompt_.empty()) history_.push_back(prompt_);
    conditioning_ = ext_.condition_on_prev_tokens;

    const double mi = ext_.max_initial_timestamp;
    max_initial_ = (mi < 0 || !std::isfinite(mi)) ? -1 : static_cast<int32_t>(std::floor(mi / 0.02));
    if (!temperature_schedule(ext_.temperature, ext_.temperature_increment, temps_))
        return err(TRANSCRIBE_STATUS_INVALID_ARGUMENT,
                   "whisper run: temperature_increment %g does not advance temperature %g in single precision",
                   static_cast<double>(ext_.temperature_increment), static_cast<double>(ext_.temperature));
    text_tokens_.clear();
    text_tokens_.reserve(256);
    all_tokens_.clear();
    all_tokens_.reserve(256);
    logits_.assign(static_cast<size_t>(n_vocab_), 0.0f);
    return TRANSCRIBE_STATUS_OK;
}

transcribe_status Run::detect_language() {
    const int64_t n = ggml_nelements(s_.enc_out.enc_out);
    s_.enc_out_host.resize(static_cast<size_t>(n));
    ggml_backend_tensor_get(s_.enc_out.enc_out, s_.enc_out_host.data(), 0, static_cast<size_t>(n) * sizeof(float));
    if (auto st = language_logits(s_, m_, n_audio_ctx_, logits_.data()); st != TRANSCRIBE_STATUS_OK) return st;
    int32_t best = -1;
    for (size_t i = 0; i < m_.language_token_ids.size(); ++i) {
        const int32_t id = m_.language_token_ids[i];
        if (id < 0 || id >= n_vocab_) continue;
        if (best < 0 || logits_[id] > logits_[m_.language_token_ids[best]]) best = static_cast<int32_t>(i);
    }
    if (best >= 0) {
        lang_token_ = m_.language_token_ids[best];
        if (static_cast<size_t>(best) < m_.languages.size()) s_.language = m_.languages[best];
    }
    return TRANSCRIBE_STATUS_OK;
}

transcribe_status Run::cross_kv() {
    Timer t;
    if (!ensure_compute_ctx(s_, 8 * kMiB)) return err(TRANSCRIBE_STATUS_GGUF_LOAD_ERROR, "whisper run: ggml_init for cross_kv failed");
    DecoderGraph g;
    build_cross_kv_graph(g, s_.compute_ctx, m_.weights, hp_, s_.kv_cache, s_.enc_out.enc_out, n_audio_ctx_);
    if (g.graph == nullptr) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    t.add(s_.perf.cross_build);
    ggml_backend_sched_reset(s_.sched);
    if (!ggml_backend_sched_alloc_graph(s_.sched, g.graph))
        return err(TRANSCRIBE_STATUS_GGUF_LOAD_ERROR, "whisper run: alloc_graph failed (cross_kv)");
    t.add(s_.perf.cross_alloc);
    const ggml_status gs = ggml_backend_sched_graph_compute(s_.sched, g.graph);
    if (gs != GGML_STATUS_SUCCESS)
        return err(TRANSCRIBE_STATUS_GGUF_LOAD_ERROR, "whisper run: cross_kv compute failed (%d)", static_cast<int>(gs));
    t.add(s_.perf.cross_compute);
    s_.kv_cache.cross_ready = true;
    return TRANSCRIBE_STATUS_OK;
}

transcribe_status Run::choose(float T, const Attempt& a, bool first, int32_t& token, float& lp, bool prompt_pass) {
    RunPerf& p = s_.perf;
    Timer t;
    float* l = logits_.data();
    suppress_tokens(l, n_vocab_, hp_.suppress_tokens);
    if (first) suppress_tokens(l, n_vocab_, hp_.begin_suppress_tokens);
    t.add(prompt_pass ? p.prompt_suppress : p.step_suppress);
    apply_timestamp_rules(l, a.tokens.data(), a.tokens.data() + a.tokens.size(), timestamps_, hp_.no_timestamps_token_id,
                          ts_begin_, n_vocab_, eot_, max_initial_);
    t.add(prompt_pass ? p.prompt_ts : p.step_ts);
    if (T <= 0.0f) {
        token = pick_greedy(l, n_vocab_, lp);
        t.add(prompt_pass ? p.prompt_sample : p.step_sample);
    } else {
        token = sample_token(l, n_vocab_, gen_, &s_.sample_probs, T);
        t.add(prompt_pass ? p.prompt_sample : p.step_sample);
        lp = token_logprob(l, n_vocab_, token, T);
        t.add(prompt_pass ? p.prompt_logprob : p.step_logprob);
    }
    return TRANSCRIBE_STATUS_OK;
}

transcribe_status Run::attempt(size_t index, float T, Attempt& a, float& nsp, bool& ended_eot, double& sum_logprob,
                               int32_t& n_sampled) {
    RunPerf& p = s_.perf;
    KvCache& kv = s_.kv_cache;
    kv.n_past = 0;
    a.tokens.clear();
    a.text.clear();
    a.tokens.reserve(128);
    a.text.reserve(64);
    ended_eot = false;
    const int32_t n_prompt = static_cast<int32_t>(full_prompt_.size());
    const int32_t kind = m_.selection.primary_kind;
    const int32_t kv_pad = (s_.flash_decoder && kind == TRANSCRIBE_BACKEND_KIND_METAL) ? 32 : 1;

    // Prompt pass.
    Timer t;
    if (!ensure_compute_ctx(s_, 16 * kMiB)) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    DecoderGraph g;
    build_decoder_kv_graph(g, s_.compute_ctx, m_.weights, hp_, kv, n_prompt, 0, n_audio_ctx_, kv_pad, false, s_.flash_decoder);
    ggml_tensor* raw = g.graph != nullptr ? ggml_graph_get_tensor(g.graph, "dec.logits_raw") : nullptr;
    if (g.graph == nullptr || g.output == nullptr || raw == nullptr) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    t.add(p.prompt_build);
    ggml_backend_sched_reset(s_.sched);
    if (!ggml_backend_sched_alloc_graph(s_.sched, g.graph))
        return err(TRANSCRIBE_STATUS_GGUF_LOAD_ERROR, "whisper run: alloc_graph failed (prompt)");
    upload(g.token_ids, full_prompt_);
    std::vector<int32_t> pos(static_cast<size_t>(n_prompt));
    for (int32_t i = 0; i < n_prompt; ++i) pos[i] = i;
    upload(ggml_graph_get_tensor(g.graph, "dec.pos_ids"), pos);
    if (g.causal_mask != nullptr) {
        upload(g.causal_mask, mask_rows(g.causal_mask->ne[0], n_prompt, [&](int64_t r, int64_t k) { return k <= r && k < n_prompt; }));
    }
    if (g.cross_mask != nullptr) {
        upload(g.cross_mask, mask_rows(g.cross_mask->ne[0], n_prompt, [&](int64_t, int64_t k) { return k < n_audio_ctx_; }));
    }
    t.add(p.prompt_alloc);
    if (ggml_backend_sched_graph_compute(s_.sched, g.graph) != GGML_STATUS_SUCCESS) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    t.add(p.prompt_compute);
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
    if (index == 0 && no_ts > 0 && no_ts <= n_vocab_) {
        ggml_backend_tensor_get(raw, logits_.data(), static_cast<size_t>(n_prefix_) * row_bytes, row_bytes);
        nsp = no_speech_prob(logits_.data(), n_vocab_, no_ts - 1);
    }
    ggml_backend_tensor_get(raw, logits_.data(), static_cast<size_t>(n_prompt - 1) * row_bytes, row_bytes);
    t.add(p.prompt_tget);
    int32_t cur = 0;
    float lp = 0.0f;
    choose(T, a, true, cur, lp, true);
    t.add(p.prompt_cpu);
    sum_logprob = lp;
    n_sampled = 1;

    // Step graph: reused across steps on accelerators, rebuilt per token otherwise.
    const bool reuse = s_.force_step_graph_reuse ||
                       (kind != 0 && kind != TRANSCRIBE_BACKEND_KIND_CPU && kind != TRANSCRIBE_BACKEND_KIND_ACCEL &&
                        !debug::dump_enabled());
    int32_t capacity = 256;
    while (capacity < n_prompt + 256) capacity *= 2;
    const int32_t max_n_kv = std::min(capacity, n_text_ctx_);
    StepGraph sg;
    std::vector<ggml_fp16_t> step_mask;
    if (reuse) {
        if (!ensure_compute_ctx(s_, 8 * kMiB)) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
        build_step_graph(sg, s_.compute_ctx, m_.weights, hp_, kv, max_n_kv, n_audio_ctx_, s_.flash_decoder);
        if (sg.graph == nullptr || sg.logits == nullptr)
            return err(TRANSCRIBE_STATUS_GGUF_LOAD_ERROR, "whisper run: build_step_graph failed");
        ggml_backend_sched_reset(s_.sched);
        if (!ggml_backend_sched_alloc_graph(s_.sched, sg.graph))
            return err(TRANSCRIBE_STATUS_GGUF_LOAD_ERROR, "whisper run: sched_alloc_graph failed (step)");
        step_mask.assign(static_cast<size_t>(max_n_kv), ggml_fp32_to_fp16(-INFINITY));
        for (int32_t i = 0; i < n_prompt && i < max_n_kv; ++i) step_mask[i] = ggml_fp32_to_fp16(0.0f);
        if (sg.cross_mask != nullptr) {
            upload(sg.cross_mask, mask_rows(sg.cross_mask->ne[0], 1, [&](int64_t, int64_t k) { return k < n_audio_ctx_; }));
        }
    }

    int32_t rounds = 0;
    for (; rounds < kMaxRounds; ++rounds) {
        if (cur == eot_) {
            ended_eot = true;
            break;
        }
        if (aborted()) return TRANSCRIBE_STATUS_ABORTED;
        a.record_token(cur);
        if (kv.n_past >= n_text_ctx_) break;
        if (reuse && kv.n_past >= capacity) {
            log_printf(TRANSCRIBE_LOG_LEVEL_INFO, "whisper run: hit max_n_kv=%d at n_past=%d", max_n_kv, kv.n_past);
            break;
        }
        // The reused graph cannot see past its key count either.
        if (reuse && kv.n_past >= max_n_kv) break;
        Timer ts;
        ggml_tensor* out = nullptr;
        if (!reuse) {
            if (!ensure_compute_ctx(s_, 4 * kMiB)) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
            DecoderGraph sgr;
            build_decoder_kv_graph(sgr, s_.compute_ctx, m_.weights, hp_, kv, 1, kv.n_past, n_audio_ctx_, kv_pad, true,
                                   s_.flash_decoder);
            if (sgr.graph == nullptr || sgr.output == nullptr) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
            ts.add(p.step_build);
            ggml_backend_sched_reset(s_.sched);
            if (!ggml_backend_sched_alloc_graph(s_.sched, sgr.graph)) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
            upload(sgr.token_ids, std::vector<int32_t>{cur});
            upload(ggml_graph_get_tensor(sgr.graph, "dec.pos_ids"), std::vector<int32_t>{kv.n_past});
            const int32_t n_past = kv.n_past;
            if (sgr.causal_mask != nullptr) {
                upload(sgr.causal_mask, mask_rows(sgr.causal_mask->ne[0], 1, [&](int64_t, int64_t k) { return k <= n_past; }));
            }
            if (sgr.cross_mask != nullptr) {
                upload(sgr.cross_mask, mask_rows(sgr.cross_mask->ne[0], 1, [&](int64_t, int64_t k) { return k < n_audio_ctx_; }));
            }
            ts.add(p.step_alloc);
            if (ggml_backend_sched_graph_compute(s_.sched, sgr.graph) != GGML_STATUS_SUCCESS)
                return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
            ts.add(p.step_compute);
            out = sgr.output;
            if (first_window_ && index == 0 && rounds + 1 == 20 && debug::dump_enabled()) {
                debug::dump_tensor("dec.logits_raw.gen20", out, "decoder.logits_raw.gen20");
            }
            ggml_backend_tensor_get(out, logits_.data(), 0, row_bytes);
        } else {
            upload(sg.token_id, std::vector<int32_t>{cur});
            upload(sg.pos_id, std::vector<int32_t>{kv.n_past});
            upload(sg.kv_idx, std::vector<int64_t>{kv.n_past});
            step_mask[static_cast<size_t>(kv.n_past)] = ggml_fp32_to_fp16(0.0f);
            upload(sg.self_mask, step_mask);
            ts.add(p.step_alloc);
            if (ggml_backend_sched_graph_compute(s_.sched, sg.graph) != GGML_STATUS_SUCCESS)
                return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
            ts.add(p.step_compute);
            ggml_backend_tensor_get(sg.logits, logits_.data(), 0, row_bytes);
        }
        kv.n_past += 1;
        ts.add(p.step_tget);
        int32_t next = 0;
        choose(T, a, false, next, lp, false);
        ts.add(p.step_cpu);
        sum_logprob += lp;
        n_sampled += 1;
        cur = next;
    }
    return TRANSCRIBE_STATUS_OK;
}

transcribe_status Run::window(int32_t& seek, int32_t& window_index) {
    const int32_t remaining = n_frames_ - seek;
    s_.perf.chunks += 1;
    const int32_t n_win = std::min(remaining, win_frames_);
    std::vector<float> win(static_cast<size_t>(win_frames_) * n_mels_, 0.0f);
    std::copy_n(s_.mel.begin() + static_cast<ptrdiff_t>(seek) * n_mels_, static_cast<size_t>(n_win) * n_mels_, win.begin());

    const int64_t t_enc = ggml_time_us();
    if (transcribe_status st = run_encoder(s_, m_, win.data(), n_mels_, win_frames_, first_window_, n_audio_ctx_);
        st != TRANSCRIBE_STATUS_OK)
        return st;
    if (first_window_) {
        s_.encode_us = ggml_time_us() - t_enc;
        encoder_ran_ = true;
        decode_start_ = ggml_time_us();
        if (multilingual_ && lang_token_ < 0 && !m_.language_token_ids.empty()) {
            if (transcribe_status st = detect_language(); st != TRANSCRIBE_STATUS_OK) return st;
        }
    }
    if (multilingual_ && lang_token_ < 0) {
        return err(TRANSCRIBE_STATUS_GGUF_LOAD_ERROR, "whisper run: could not resolve a decoder language token");
    }

    // Prefix: earlier text (or the caller's prompt) behind the previous-text token.
    std::vector<int32_t> prefix;
    if (conditioning_ && P_ >= 0 && !history_.empty()) {
        prefix.push_back(P_);
        if (ext_.prompt_condition == TRANSCRIBE_WHISPER_PROMPT_ALL_SEGMENTS) prefix.insert(prefix.end(), prompt_.begin(), prompt_.end());
        std::vector<int32_t> hist;
        for (const auto& slice : history_) {
            size_t len = slice.size();
            if (len >= 3 && slice[len - 2] >= ts_begin_ && slice[len - 2] < n_vocab_) len -= 1;
            hist.insert(hist.end(), slice.begin(), slice.begin() + static_cast<ptrdiff_t>(len));
        }
        const size_t keep = std::min(hist.size(), static_cast<size_t>(std::max(C_, 0)));
        prefix.insert(prefix.end(), hist.end() - static_cast<ptrdiff_t>(keep), hist.end());
    } else if (P_ >= 0 && !prompt_.empty() &&
               (first_window_ || ext_.prompt_condition == TRANSCRIBE_WHISPER_PROMPT_ALL_SEGMENTS)) {
        prefix.push_back(P_);
        prefix.insert(prefix.end(), prompt_.begin(), prompt_.end());
    }
    n_prefix_ = static_cast<int32_t>(prefix.size());
    full_prompt_ = prefix;
    full_prompt_.push_back(hp_.decoder_start_token_id);
    if (multilingual_) {
        full_prompt_.push_back(lang_token_);
        full_prompt_.push_back(task_token_);
    }
    if (!timestamps_) full_prompt_.push_back(hp_.no_timestamps_token_id);
    const int32_t n_prompt = static_cast<int32_t>(full_prompt_.size());
    if (n_prompt >= n_text_ctx_) {
        return err(TRANSCRIBE_STATUS_INVALID_ARGUMENT, "whisper run: prefix length %d exceeds decoder context %lld", n_prompt,
                   static_cast<long long>(n_text_ctx_));
    }

    KvCache& kv = s_.kv_cache;
    if (kv.buffer == nullptr || kv.n_seq != 1 || kv.n_ctx != n_text_ctx_ || kv.n_cross != n_audio_ctx_) {
        kv_cache_free(kv);
        int32_t type = GGML_TYPE_F16;
        if (s_.kv_type == 1) {
            type = GGML_TYPE_F32;
        } else if (s_.kv_type != 2 && !m_.weights.dec_layers.empty() &&
                   m_.weights.dec_layers[0].self_q_w->type == GGML_TYPE_F32) {
            type = GGML_TYPE_F32;
        }
        if (!kv_cache_init(kv, m_.selection.primary, n_text_ctx_, n_audio_ctx_, hp_.dec_d_model,
                           static_cast<int32_t>(m_.weights.dec_layers.size()), type)) {
            return err(TRANSCRIBE_STATUS_BACKEND_ERROR, "whisper run: KV cache init failed");
        }
    }
    if (transcribe_status st = cross_kv(); st != TRANSCRIBE_STATUS_OK) return st;

    Attempt a;
    a.ts_begin = ts_begin_;
    a.n_vocab = n_vocab_;
    float nsp = 0.0f, T = 0.0f, cr = 0.0f, avg = 0.0f;
    bool silent = false;
    size_t used = 0;
    for (size_t i = 0; i < temps_.size(); ++i) {
        bool ended_eot = false;
        double sum_lp = 0.0;
        int32_t n_sampled = 0;
        if (transcribe_status st = attempt(i, temps_[i], a, nsp, ended_eot, sum_lp, n_sampled); st != TRANSCRIBE_STATUS_OK)
            return st;
        std::vector<int32_t> judged = a.tokens;
        if (ended_eot) judged.push_back(eot_);
        T = temps_[i];
        used = i;
        cr = compression_ratio(judged, n_vocab_);
        avg = n_sampled < 1 ? -INFINITY : static_cast<float>(sum_lp / n_sampled);
        if (cr <= ext_.compression_ratio_threshold && avg >= ext_.logprob_threshold) break;
        if (avg < ext_.logprob_threshold && nsp > ext_.no_speech_threshold) {
            silent = true;
            break;
        }
    }
    if (silent) {
        a.tokens.clear();
        a.text.clear();
    }
    transcribe_whisper_chunk_trace rec;
    transcribe_whisper_chunk_trace_init(&rec);
    rec.t0_ms = static_cast<int64_t>(seek) * 10;
    rec.t1_ms = static_cast<int64_t>(seek + n_win) * 10;
    rec.temperature = T;
    rec.compression_ratio = cr;
    rec.avg_logprob = avg;
    rec.no_speech_prob = nsp;
    rec.skipped = silent;
    rec.n_fallbacks = static_cast<int32_t>(used);
    s_.chunk_traces.push_back(rec);
    conditioning_ = T < 0.5f && ext_.condition_on_prev_tokens;

    SegmentSplit split;
    split_segments(split, a.tokens, tok_, static_cast<int64_t>(seek) * 10, n_win, timestamps_, ts_begin_, n_vocab_);
    for (auto& seg : split.segments) s_.segments.push_back(std::move(seg));
    if (!silent) {
        for (auto& slice : split.slices) history_.push_back(std::move(slice));
    }
    text_tokens_.insert(text_tokens_.end(), a.text.begin(), a.text.end());
    all_tokens_.insert(all_tokens_.end(), a.tokens.begin(), a.tokens.end());
    seek += (split.seek_advance < 1 || silent) ? n_win : split.seek_advance;
    first_window_ = false;
    window_index += 1;
    return TRANSCRIBE_STATUS_OK;
}

void Run::finish() {
    s_.decode_us = encoder_ran_ ? ggml_time_us() - decode_start_ : 0;
    std::string full;
    if (!text_tokens_.empty()) full = trim_blanks(tok_.decode(text_tokens_.data(), static_cast<int32_t>(text_tokens_.size())));
    if (!timestamps_) {
        SegmentRecord seg;
        seg.text = full;
        s_.segments.push_back(std::move(seg));
    }
    render_raw_text(s_.raw_text, tok_, all_tokens_, ts_begin_);
    s_.full_text = full;
    s_.timestamp_kind = timestamps_ ? TRANSCRIBE_TIMESTAMPS_SEGMENT : TRANSCRIBE_TIMESTAMPS_NONE;
    s_.has_result = true;
    if (env::flag("TRANSCRIBE_PERF_DEBUG")) perf_report();
}

void Run::perf_report() const {
    const RunPerf& p = s_.perf;
    auto ms = [](const PerfCounter& c) { return c.us / 1000.0; };
    auto avg = [](const PerfCounter& c) { return c.count > 0 ? static_cast<double>(c.us) / c.count : 0.0; };
    const int lvl = TRANSCRIBE_LOG_LEVEL_DEBUG;
    log_printf(lvl, "[whisper-perf] chunks=%d  encs=%d  crosses=%d  prompts=%d  steps=%d", p.chunks, p.enc_compute.count,
               p.cross_compute.count, p.prompt_compute.count, p.step_compute.count);
    log_printf(lvl, "[whisper-perf] enc    total=%7.2f ms  build=%7.2f  alloc=%7.2f  compute=%7.2f  tget=%7.2f",
               ms(p.enc_build) + ms(p.enc_alloc) + ms(p.enc_compute) + ms(p.enc_tget), ms(p.enc_build), ms(p.enc_alloc),
               ms(p.enc_compute), ms(p.enc_tget));
    log_printf(lvl, "[whisper-perf] cross  total=%7.2f ms  build=%7.2f  alloc=%7.2f  compute=%7.2f",
               ms(p.cross_build) + ms(p.cross_alloc) + ms(p.cross_compute), ms(p.cross_build), ms(p.cross_alloc),
               ms(p.cross_compute));
    log_printf(lvl, "[whisper-perf] prompt total=%7.2f ms  build=%7.2f  alloc=%7.2f  compute=%7.2f  tget=%7.2f  cpu=%7.2f",
               ms(p.prompt_build) + ms(p.prompt_alloc) + ms(p.prompt_compute) + ms(p.prompt_tget) + ms(p.prompt_cpu),
               ms(p.prompt_build), ms(p.prompt_alloc), ms(p.prompt_compute), ms(p.prompt_tget), ms(p.prompt_cpu));
    log_printf(lvl, "[whisper-perf] step   total=%7.2f ms  build=%7.2f  alloc=%7.2f  compute=%7.2f  tget=%7.2f  cpu=%7.2f",
               ms(p.step_build) + ms(p.step_alloc) + ms(p.step_compute) + ms(p.step_tget) + ms(p.step_cpu),
               ms(p.step_build), ms(p.step_alloc), ms(p.step_compute), ms(p.step_tget), ms(p.step_cpu));
    log_printf(lvl, "[whisper-perf] step avg us  build=%6.1f  alloc=%6.1f  compute=%6.1f  tget=%6.1f  cpu=%6.1f",
               avg(p.step_build), avg(p.step_alloc), avg(p.step_compute), avg(p.step_tget), avg(p.step_cpu));
    const char* v = env::value("TRANSCRIBE_PERF_DEBUG");
    const std::string value = v != nullptr ? v : "";
    if (value.size() >= 3 && (value.find("cpu") != std::string::npos || value.find("all") != std::string::npos)) {
        log_printf(lvl, "[whisper-perf] prompt cpu  suppress=%7.2f  ts=%7.2f  sample=%7.2f  logprob=%7.2f  (ms)",
                   ms(p.prompt_suppress), ms(p.prompt_ts), ms(p.prompt_sample), ms(p.prompt_logprob));
        log_printf(lvl, "[whisper-perf] step   cpu  suppress=%7.2f  ts=%7.2f  sample=%7.2f  logprob=%7.2f  (ms)",
                   ms(p.step_suppress), ms(p.step_ts), ms(p.step_sample), ms(p.step_logprob));
        log_printf(lvl, "[whisper-perf] step avg us  suppress=%6.1f  ts=%6.1f  sample=%6.1f  logprob=%6.1f",
                   avg(p.step_suppress), avg(p.step_ts), avg(p.step_sample), avg(p.step_logprob));
    }
}

transcribe_status Run::go(const float* pcm, int32_t n_samples, const transcribe_run_params* params) {
    n_vocab_ = hp_.dec_vocab_size;
    eot_ = tok_.eos_id >= 0 ? tok_.eos_id : 50257;
    ts_begin_ = hp_.no_timestamps_token_id + 1;
    n_text_ctx_ = hp_.dec_max_target_positions;
    n_mels_ = hp_.enc_num_mel_bins;
    win_samples_ = hp_.n_samples > 0 ? hp_.n_samples : 480000;
    win_frames_ = hp_.nb_max_frames > 0 ? hp_.nb_max_frames : 3000;
    multilingual_ = m_.capabilities.lang_detect;

    if (transcribe_status st = mel_features(pcm, n_samples); st != TRANSCRIBE_STATUS_OK) return st;
    if (transcribe_status st = task_and_language(params); st != TRANSCRIBE_STATUS_OK) return st;
    if (transcribe_status st = setup(params); st != TRANSCRIBE_STATUS_OK) return st;

    int32_t seek = 0, windows = 0;
    for (;;) {
        if (n_frames_ - seek <= 0) {
            finish();
            return TRANSCRIBE_STATUS_OK;
        }
        if (aborted()) {
            finish();
            return TRANSCRIBE_STATUS_ABORTED;
        }
        const transcribe_status st = window(seek, windows);
        if (st == TRANSCRIBE_STATUS_ABORTED) {
            finish();
            return st;
        }
        if (st != TRANSCRIBE_STATUS_OK) return st;
    }
}

}  // namespace

bool ensure_compute_ctx(WhisperSession& s, size_t size) {
    if (s.compute_ctx != nullptr && s.compute_ctx_size >= size) {
        ggml_reset(s.compute_ctx);
        return true;
    }
    if (s.compute_ctx != nullptr) ggml_free(s.compute_ctx);
    s.compute_ctx = nullptr;
    s.compute_ctx_size = 0;
    ggml_init_params p{size, nullptr, true};
    s.compute_ctx = ggml_init(p);
    if (s.compute_ctx == nullptr) return false;
    s.compute_ctx_size = size;
    return true;
}

transcribe_status language_logits(WhisperSession& s, const WhisperModel& m, int32_t n_audio_ctx, float* row) {
    const WhisperHParams& hp = m.hparams;
    if (!ensure_compute_ctx(s, 16 * kMiB)) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    DecoderGraph g;
    build_decoder_graph(g, s.compute_ctx, m.weights, hp, 1, n_audio_ctx, s.flash_decoder);
    if (g.graph == nullptr || g.output == nullptr) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    ggml_backend_sched_reset(s.sched);
    if (!ggml_backend_sched_alloc_graph(s.sched, g.graph)) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    upload(g.token_ids, std::vector<int32_t>{hp.decoder_start_token_id});
    upload(g.encoder_out, s.enc_out_host);
    if (ggml_backend_sched_graph_compute(s.sched, g.graph) != GGML_STATUS_SUCCESS) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    ggml_backend_tensor_get(g.output, row, 0, static_cast<size_t>(hp.dec_vocab_size) * sizeof(float));
    return TRANSCRIBE_STATUS_OK;
}

transcribe_status run_encoder(WhisperSession& s, const WhisperModel& m, const float* mel, int32_t n_mels,
                              int32_t n_frames, bool dump, int32_t& n_audio_ctx) {
    Timer t;
    if (!ensure_compute_ctx(s, 8 * kMiB)) return err(TRANSCRIBE_STATUS_GGUF_LOAD_ERROR, "whisper run: ensure_compute_ctx (encoder) failed");
    EncoderGraph g;
    build_encoder_graph(g, s.compute_ctx, m.weights, m.hparams, n_frames, s.flash_encoder);
    if (g.input == nullptr || g.output == nullptr || g.graph == nullptr) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    const int32_t d_model = static_cast<int32_t>(g.output->ne[0]);
    const int32_t frames = static_cast<int32_t>(g.output->ne[1]);
    if (s.enc_out.enc_out == nullptr || s.enc_out.d_model != d_model || s.enc_out.n_frames != frames) {
        if (!enc_out_init(s.enc_out, m.selection.primary, d_model, frames))
            return err(TRANSCRIBE_STATUS_GGUF_LOAD_ERROR, "whisper run: enc_out_init failed");
    }
    ggml_tensor* dst = ggml_view_2d(s.compute_ctx, s.enc_out.enc_out, d_model, frames, s.enc_out.enc_out->nb[1], 0);
    ggml_build_forward_expand(g.graph, ggml_cpy(s.compute_ctx, g.output, dst));
    t.add(s.perf.enc_build);
    if (transcribe_status st = ensure_sched(s, m); st != TRANSCRIBE_STATUS_OK) return st;
    ggml_backend_sched_reset(s.sched);
    if (!ggml_backend_sched_alloc_graph(s.sched, g.graph))
        return err(TRANSCRIBE_STATUS_GGUF_LOAD_ERROR, "whisper run: ggml_backend_sched_alloc_graph failed (encoder)");
    ggml_backend_tensor_set(g.input, mel, 0, static_cast<size_t>(n_frames) * n_mels * sizeof(float));
    t.add(s.perf.enc_alloc);
    const ggml_status gs = ggml_backend_sched_graph_compute(s.sched, g.graph);
    if (gs != GGML_STATUS_SUCCESS)
        return err(TRANSCRIBE_STATUS_GGUF_LOAD_ERROR, "whisper run: encoder graph compute failed (%d)", static_cast<int>(gs));
    t.add(s.perf.enc_compute);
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

transcribe_status run(transcribe_session* session, const float* pcm, int32_t n_samples, const transcribe_run_params* params) {
    auto* s = dynamic_cast<WhisperSession*>(session);
    if (n_samples < 1 || pcm == nullptr || s == nullptr || s->model == nullptr) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    const auto* m = dynamic_cast<const WhisperModel*>(s->model);
    if (m == nullptr || m->selection.backends.empty()) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    if (s->abort_callback != nullptr && s->abort_callback(s->abort_user_data)) {
        s->was_aborted = true;
        return TRANSCRIBE_STATUS_ABORTED;
    }
    debug::init_dump_dir();
    s->perf = RunPerf{};
    Run r(*s, *m);
    return r.go(pcm, n_samples, params);
}

}  // namespace transcribe::whisper
