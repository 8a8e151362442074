// One utterance: features, the chunked encoder, the chat prompt with the
// audio rows in place, one prefill and greedy steps through one step graph.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "blocks/audio_lm/decoder.hpp"
#include "blocks/audio_lm/driver.hpp"
#include "blocks/dump.hpp"
#include "blocks/lm_family.hpp"
#include "core/backend.hpp"
#include "core/log.hpp"
#include "qwen3_asr/arch.hpp"
#include "qwen3_asr/encoder.hpp"
#include "qwen3_asr/prompt.hpp"

namespace transcribe::qwen3_asr {

namespace {

// Half precision has an infinity of its own, so the −∞ entries of a mask survive the conversion.
std::vector<ggml_fp16_t> to_f16(const std::vector<float>& v) {
  std::vector<ggml_fp16_t> out(v.size());
  for (size_t i = 0; i < v.size(); ++i) out[i] = ggml_fp32_to_fp16(v[i]);
  return out;
}

// The graph decides the mask's type, and the host table is always 32-bit, so the bytes are
// converted to fit the tensor. Copying floats straight into an F16 tensor would write twice its
// size.
void upload_mask(ggml_tensor* t, const std::vector<float>& values) {
  if (t->type == GGML_TYPE_F16) {
    const std::vector<ggml_fp16_t> h = to_f16(values);
    ggml_backend_tensor_set(t, h.data(), 0, h.size() * sizeof(ggml_fp16_t));
  } else {
    ggml_backend_tensor_set(t, values.data(), 0, values.size() * sizeof(float));
  }
}

void dump_encoder(const QwenAsrEncoderGraph& g, int32_t n_layers) {
  if (!debug::dump_enabled()) return;
  auto one = [](const ggml_tensor* t, const char* name) {
    if (t != nullptr) debug::dump_tensor(name, t, name);
  };
  one(g.subsample_out, "enc.subsample");
  one(g.pos_add_out, "enc.pos_add");
  one(g.block0_out, "enc.block.0");
  // With a single layer the first block is also the last, so its output is dumped under both
  // names.
  one(n_layers > 1 ? g.last_block_out : g.block0_out, "enc.block.last");
  one(g.ln_post_out, "enc.ln_post");
  one(g.proj_out, "enc.proj");
}

// The encoder's share of the perf report.
struct EncodeTimes {
  int64_t build_us = 0, d2h_us = 0;
  size_t floats = 0;
};

// Features, plan, encoder graph and compute; the rows land in s.enc_out.
transcribe_status encode(QwenAsrSession& s, const QwenAsrModel& m, const float* pcm, int32_t n_samples,
                         int32_t& n_audio, EncodeTimes& times) {
  const audio_lm::HParams& hp = m.hparams;
  int64_t t0 = ggml_time_us();
  int32_t n_mels = 0, n_frames = 0;
  // The features stay in the session's buffer, which the dump and the chunk split below read
  // again; n_mels and n_frames describe its shape.
  if (transcribe_status st = clip_features(*m.mel_frontend, hp, pcm, n_samples, s.features, n_mels, n_frames,
                                          s.n_threads);
      st != TRANSCRIBE_STATUS_OK)
    return log_error(st, "qwen3_asr run: MelFrontend::compute failed (%s)", transcribe_status_string(st));
  s.mel_us = ggml_time_us() - t0;
  if (debug::dump_enabled()) {
    const int64_t shape[] = {n_mels, n_frames};
    debug::dump_host_f32("enc.mel.in", s.features.data(), static_cast<int64_t>(s.features.size()), shape, 2,
                         "frontend.mel.norm");
  }
  const QwenAsrChunkPlan plan = make_chunk_plan(n_frames, hp);
  // A plan without chunks would lead to a graph with nothing to encode, so the run ends before one
  // is built.
  if (plan.n_chunks < 1)
    return log_error(TRANSCRIBE_STATUS_GGUF_LOAD_ERROR, "qwen3_asr run: encoder timing is degenerate (n_mel_frames=%d)",
                n_frames);
  const int64_t t_build = ggml_time_us();
  // The graph of the previous run goes with the old context, so tensor pointers must not be kept
  // across this call.
  if (reset_graph_ctx(s.compute_ctx, 16) != TRANSCRIBE_STATUS_OK)
    return log_error(TRANSCRIBE_STATUS_GGUF_LOAD_ERROR, "qwen3_asr run: ggml_init for compute_ctx failed");
  const QwenAsrEncoderGraph g = build_encoder_graph(s.compute_ctx, m.weights, hp, plan, s.flash_enc);
  if (g.graph == nullptr || g.output == nullptr) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  if (ensure_sched(s, m) != TRANSCRIBE_STATUS_OK)
    return log_error(TRANSCRIBE_STATUS_GGUF_LOAD_ERROR, "qwen3_asr run: ggml_backend_sched_new failed");
  // Drops the previous graph's allocation from the scheduler before the new one is placed.
  ggml_backend_sched_reset(s.sched);
  // The input tensors have no memory until this succeeds, so the uploads have to follow it.
  if (!ggml_backend_sched_alloc_graph(s.sched, g.graph))
    return log_error(TRANSCRIBE_STATUS_OUT_OF_MEMORY, "qwen3_asr run: encoder graph allocation failed — out of memory.");
  std::vector<float> chunks;
  split_mel_chunks(s.features, n_mels, n_frames, plan, chunks);
  ggml_backend_tensor_set(g.mel_in, chunks.data(), 0, chunks.size() * sizeof(float));
  // The table covers the rows of one chunk, not T_enc rows, so positions start again at 0 in each
  // chunk. Three ceiling halvings would take a chunk of 100 frames to 50, 25 and then 13 rows.
  const std::vector<float> pos = sinusoid_position_table(hp.enc_d_model, plan.per_chunk_aftercnn, 10000.0);
  ggml_backend_tensor_set(g.pos_emb, pos.data(), 0, pos.size() * sizeof(float));
  // Rows and valid rows are the same number here: a single clip has no padding rows, and the mask
  // only separates the attention windows.
  upload_mask(g.attn_mask, window_mask(plan.T_enc, plan.T_enc, attention_window(hp)));
  set_threads(s, m);
  t0 = ggml_time_us();
  times.build_us = t0 - t_build;
  if (const ggml_status r = backend::sched_compute(s.sched, g.graph, s.n_threads, s.thread_choice); r != GGML_STATUS_SUCCESS)
    return log_error(TRANSCRIBE_STATUS_GGUF_LOAD_ERROR, "qwen3_asr run: encoder graph compute failed (%d)",
                static_cast<int>(r));
  s.encode_us = ggml_time_us() - t0;
  // Reads the tensors while this graph still owns its memory; the decoder reuses the scheduler
  // afterwards.
  dump_encoder(g, hp.enc_n_layers);
  // ne[0] is the width of a row and ne[1] the number of rows. This count becomes the number of
  // audio placeholders, so prompt and encoder output match by construction.
  n_audio = static_cast<int32_t>(g.output->ne[1]);
  t0 = ggml_time_us();
  s.enc_out.resize(static_cast<size_t>(hp.enc_output_dim) * n_audio);
  ggml_backend_tensor_get(g.output, s.enc_out.data(), 0, s.enc_out.size() * sizeof(float));
  times.d2h_us = ggml_time_us() - t0;
  times.floats = s.enc_out.size();
  return TRANSCRIBE_STATUS_OK;
}

double ms(int64_t us) { return static_cast<double>(us) / 1000.0; }

int64_t total(const std::vector<int64_t>& v) {
  int64_t sum = 0;
  for (int64_t x : v) sum += x;
  return sum;
}

// One debug message with every phase of the run; longer than a log line.
void perf_report(const QwenAsrSession& s, const audio_lm::HParams& hp, const EncodeTimes& enc, int64_t prompt_us,
                 const LmProfile& p, int32_t n_generated) {
  // The first token comes from the prefill logits, so five generated tokens took four steps.
  const int32_t steps = n_generated - 1;
  // Gives 0 when no step ran, which avoids dividing by zero after an answer of one token or none.
  auto per = [&](int64_t us) { return steps >= 1 ? ms(us) / steps : 0.0; };
  const int64_t build = prompt_us + p.build_us;
  const int64_t set = total(p.set_us), compute = total(p.compute_us), get = total(p.get_us);
  // Adds the loop as a whole. The set, compute and get times are parts of it, and adding them too
  // would count them twice.
  const int64_t sum =
      s.mel_us + enc.build_us + s.encode_us + enc.d2h_us + build + p.prefill_compute_us + p.logits_us + p.loop_us;
  char text[2048];
  // The literal zeros fill the ctx_reset and sched_alloc rows, as the profile has one setup
  // figure, shown under graph_build. Arguments must stay in the order of the rows; text beyond the
  // buffer is cut off, not written past it.
  std::snprintf(text, sizeof text,
                "qwen3_asr perf breakdown:\n"
                "  mel              %8.2f ms\n"
                "  enc_build        %8.2f ms  (graph + sched + uploads)\n"
                "  enc_compute      %8.2f ms\n"
                "  enc_d2h          %8.2f ms  (%d floats)\n"
                "  prefill_build    %8.2f ms  (kv_init + prompt + graph + sched + uploads)\n"
                "  prefill_compute  %8.2f ms  (T_prompt=%d)\n"
                "  prefill_logits   %8.2f ms  (readback + argmax, vocab=%d)\n"
                "  step_loop        %8.2f ms  (%d steps, %.2f ms/step)\n"
                "    ctx_reset    %8.2f ms  (%.3f ms/step)\n"
                "    graph_build  %8.2f ms  (%.3f ms/step)\n"
                "    sched_alloc  %8.2f ms  (%.3f ms/step)\n"
                "    tensor_set   %8.2f ms  (%.3f ms/step)\n"
                "    compute      %8.2f ms  (%.3f ms/step)\n"
                "    tensor_get   %8.2f ms  (%.3f ms/step)\n"
                "  ---\n"
                "  sum              %8.2f ms",
                ms(s.mel_us), ms(enc.build_us), ms(s.encode_us), ms(enc.d2h_us), static_cast<int>(enc.floats),
                ms(build), ms(p.prefill_compute_us), p.T_prompt, ms(p.logits_us), hp.dec_vocab_size, ms(p.loop_us),
                steps, per(p.loop_us), 0.0, 0.0, ms(p.step_setup_us), per(p.step_setup_us), 0.0, 0.0, ms(set),
                per(set), ms(compute), per(compute), ms(get), per(get), ms(sum));
  log_deliver(TRANSCRIBE_LOG_LEVEL_DEBUG, text);
}

}  // namespace

// Checks the request, encodes the clip, builds the prompt around the rows, decodes, and stores one
// result. The arguments, the abort flag and the language are tested before reset_results, so a
// call refused there leaves the session's earlier results untouched.
transcribe_status run(transcribe_session* session, const float* pcm, int32_t n_samples,
                      const transcribe_run_params* params) {
  auto* s = static_cast<QwenAsrSession*>(session);
  if (s == nullptr || pcm == nullptr || n_samples < 1 || s->model == nullptr) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  const auto& m = *static_cast<const QwenAsrModel*>(s->model);
  if (m.backend_selection.backends.empty()) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  if (causal_lm::abort_requested(*s)) return TRANSCRIBE_STATUS_ABORTED;
  std::vector<int32_t> suffix;
  // A null or empty language means the model names the language itself. The flag is used three
  // times: to build the hint, to append it to the prompt, and to tell the parser not to look for a
  // language.
  const bool hinted = params != nullptr && params->language != nullptr && params->language[0] != '\0';
  if (hinted)
    if (transcribe_status st = build_language_hint(m.tokenizer_, params->language, suffix); st != TRANSCRIBE_STATUS_OK)
      return st;
  debug::init_dump_dir();
  s->reset_results();
  // encode dereferences the optional without a test of its own, so this check has to come first.
  if (!m.mel_frontend) return log_error(TRANSCRIBE_STATUS_INVALID_ARGUMENT, "qwen3_asr run: model has no MelFrontend");
  const audio_lm::HParams& hp = m.hparams;
  int32_t n_audio = 0;
  EncodeTimes enc;
  if (transcribe_status st = encode(*s, m, pcm, n_samples, n_audio, enc); st != TRANSCRIBE_STATUS_OK) return st;
  const int64_t decode_start = ggml_time_us();
  std::vector<int32_t> prompt;
  std::vector<int64_t> audio_positions;
  build_prompt(hp, m.chat_ids, n_audio, hinted ? &suffix : nullptr, prompt, audio_positions);
  const int64_t prompt_us = ggml_time_us() - decode_start;
  LmSession lm = lm_session(*s);
  std::vector<int32_t> generated;
  LmProfile prof;
  const bool profiling = env::flag("TRANSCRIBE_PERF_DEBUG");
  // The 9 equals the number of tokens build_prompt puts before the first audio placeholder; a
  // change to that opening must be made here too.
  const transcribe_status st = decode_one(lm, lm_model(m), prompt, s->enc_out, n_audio, 9, kLmWording, generated,
                                          profiling ? &prof : nullptr);
  // Truncation is not treated as a failure: the partial transcript is still stored, and the status
  // is returned at the end so the caller learns of it.
  if (st != TRANSCRIBE_STATUS_OK && st != TRANSCRIBE_STATUS_OUTPUT_TRUNCATED) return st;
  // Counted now because the vector is moved into the result just below.
  const auto n_generated = static_cast<int32_t>(generated.size());
  UtteranceResult r;
  make_utterance_result(r, m, std::move(generated), hinted, n_samples);
  if (profiling) perf_report(*s, hp, enc, prompt_us, prof, n_generated);
  s->take_result(std::move(r));
  // Covers the prompt, prefill, steps and making the result, but not the mel and encoder phases,
  // which have their own timers.
  s->decode_us = ggml_time_us() - decode_start;
  return st;
}

}  // namespace transcribe::qwen3_asr
