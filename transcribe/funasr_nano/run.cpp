// FunASR-Nano runs: filter banks, the SANM encoder and the adaptor per
// utterance, then the chat prompt answered by the shared causal-LM driver.
#include <algorithm>
#include <cstdio>
#include <initializer_list>
#include <tuple>
#include <vector>

#include "blocks/audio_lm/driver.hpp"
#include "blocks/batch.hpp"
#include "blocks/dump.hpp"
#include "blocks/graph.hpp"
#include "blocks/lm_family.hpp"
#include "core/log.hpp"
#include "funasr_nano/model.hpp"

namespace transcribe::funasr_nano {

namespace {

// Turns PCM into a transcript, for one utterance or a batch. Samples become stacked filter-bank
// frames, encode runs the encoder and then the adaptor over them, build_prompt leaves a gap of
// placeholder ids for the audio, and the shared driver decodes with the audio rows given for that
// gap. Both paths use the same encode, and both work in the session's scheduler, compute context
// and buffers, so a session can serve only one run at a time. The messages below are templates for
// the shared driver: the order and types of their placeholders must match the arguments it passes.
const audio_lm::LmWording kLines{
    .too_long = "funasr_nano run: input too long — %d audio + %d prompt tokens leave no room for output within the "
                "%d-token context (need %d). Shorten the audio (see transcribe_capabilities.max_audio_ms) or split it "
                "into segments.",
    .kv_alloc = "funasr_nano run: KV cache allocation failed (n_ctx=%d, %d kv-heads x %d head-dim x %d layers) — out "
                "of memory. Lower transcribe_session_params.n_ctx or shorten the audio.",
    .prefill_ctx = "funasr_nano run: ggml_init for compute_ctx failed",
    .prefill_alloc = "funasr_nano run: prefill graph allocation failed (T_prompt=%d) — out of memory. Lower "
                     "transcribe_session_params.n_ctx or shorten the audio.",
    .prefill_compute = "funasr_nano run: prefill graph compute failed (%d)",
    .step_ctx = "funasr_nano run: ggml_init for compute_ctx failed",
    .step_alloc = "funasr_nano step: decode graph allocation failed — out of memory. Lower "
                  "transcribe_session_params.n_ctx or shorten the audio.",
    .step_compute = "funasr_nano run: step graph compute failed (%d)",
    .truncated = "funasr_nano run: output truncated at %d tokens — decode reached the generation budget before "
                 "end-of-stream; the transcript may be incomplete.",
    .batch_too_long = "funasr_nano run_batch: utterance %d input too long — %d audio + %d prompt tokens leave no room "
                      "for output within the %d-token context (need %d). Shorten the audio (see "
                      "transcribe_capabilities.max_audio_ms) or split it.",
    .batch_kv_alloc = "funasr_nano run_batch: batched KV cache allocation failed (n_ctx=%d x %d utterances) — out of "
                      "memory. Lower transcribe_session_params.n_ctx or the batch size.",
    .dumps = {.audio_injected = {"dec.inputs_embeds.with_audio", "dec.audio_injected"},
              .block_first = {"dec.block.%d.out", "dec.block.0"},
              .block_last = {"dec.block.%d.out", "dec.block.last"},
              .logits = {"dec.logits_raw.prefill", "decoder.logits.prefill"},
              .gen8 = {"dec.logits_raw.gen8", "decoder.logits.gen8"}},
};

audio_lm::LmSession lm_session(FunAsrNanoSession& s) { return audio_lm::lm_session_of(s); }

audio_lm::LmModel lm_model(const FunAsrNanoModel& m) { return audio_lm::lm_model_of(m); }

transcribe_status ensure_sched(FunAsrNanoSession& s, const FunAsrNanoModel& m) {
  return causal_lm::ensure_scheduler(s, m, "funasr_nano");
}

// Each (file, stage) whose tensor the graph kept; a null file is the tensor's own name.
void dump_each(std::initializer_list<std::tuple<const ggml_tensor*, const char*, const char*>> dumps) {
  // A null tensor is one the graph didn't keep, so it is skipped before its name is asked for.
  for (const auto& [t, file, stage] : dumps)
    if (t != nullptr) debug::dump_tensor(file != nullptr ? file : ggml_get_name(t), t, stage);
}

// The middle and last layers pass a null file because their index depends on the depth of the
// stack, so the name given to the tensor supplies it. In a stack of one layer, first, middle and
// last are the same layer and it is kept once. Needs a computed graph whose context and scheduler
// memory haven't been reset yet.
void dump_encoder(const FunAsrNanoEncoderGraph& g) {
  dump_each({{g.embed_out, "enc.embed.out", "encoder.embed.pos_added"},
             {g.encoders0_out, "enc.encoders0.0.out", "encoder.encoders0.0"},
             {g.encoders.first, "enc.encoders.0.out", "encoder.encoders.0"},
             {g.encoders.mid, nullptr, "encoder.encoders.mid"},
             {g.encoders.last, nullptr, "encoder.encoders.last"},
             {g.after_norm_out, "enc.after_norm.out", "encoder.after_norm"},
             {g.tp_encoders.first, "enc.tp_encoders.0.out", "encoder.tp_encoders.0"},
             {g.tp_encoders.mid, nullptr, "encoder.tp_encoders.mid"},
             {g.tp_encoders.last, nullptr, "encoder.tp_encoders.last"},
             {g.output, "enc.tp_norm.out", "encoder.tp_norm"}});
}

void dump_adaptor(const FunAsrNanoAdaptorGraph& g) {
  dump_each({{g.linear1_out, "adaptor.linear1.out", "adaptor.linear1"},
             {g.linear2_out, "adaptor.linear2.out", "adaptor.linear2"},
             {g.block0_out, "adaptor.blocks.0.out", "adaptor.blocks.0"},
             {g.output, "adaptor.out", "adaptor.out"}});
}


// Encoder and adaptor over T_lfr stacked frames; the audio rows land in `rows`.
// `quiet` (the batch) logs nothing of its own and reports every failure as 1.
transcribe_status encode(FunAsrNanoSession& s, const FunAsrNanoModel& m, const std::vector<float>& features,
                         int32_t T_lfr, bool quiet, std::vector<float>& rows, int32_t& n_audio, int64_t& enc_us) {
  const FunAsrNanoHParams& hp = m.hparams;
  // A null line returns the status without logging, for failures that have been reported
  // elsewhere, such as by the compute call below.
  auto bad = [&](transcribe_status st, const char* line, int r = 0) {
    if (quiet) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    return line != nullptr ? log_error(st, line, r) : st;
  };
  // Passes the line to compute_graph only when not quiet, so callers follow a false result with
  // bad and a null line; otherwise one failure would be logged twice.
  auto computed = [&](ggml_cgraph* graph, const char* line, int64_t& us) {
    return backend::compute_graph(s.sched, graph, s.n_threads, s.thread_choice, quiet ? nullptr : line, us) == TRANSCRIBE_STATUS_OK;
  };
  // The encoder and adaptor graphs take turns in one compute context. Resetting it drops the
  // tensors of the graph before, so no pointer from an earlier graph may be used after this.
  if (!encdec::reset_graph_ctx(s.compute_ctx, 32u << 20))
    return bad(TRANSCRIBE_STATUS_GGUF_LOAD_ERROR, "funasr_nano run: ggml_init for compute_ctx failed");
  const FunAsrNanoEncoderGraph g = build_encoder_graph(s.compute_ctx, m.weights, hp, T_lfr);
  if (g.graph == nullptr || g.output == nullptr) return bad(TRANSCRIBE_STATUS_GGUF_LOAD_ERROR, nullptr);
  if (ensure_sched(s, m) != TRANSCRIBE_STATUS_OK)
    return bad(TRANSCRIBE_STATUS_GGUF_LOAD_ERROR, "funasr_nano run: ggml_backend_sched_new failed");
  // The scheduler still holds the allocation of the graph it ran last and has to let go of it
  // before it can place another.
  ggml_backend_sched_reset(s.sched);
  if (!ggml_backend_sched_alloc_graph(s.sched, g.graph))
    return bad(TRANSCRIBE_STATUS_OUT_OF_MEMORY, "funasr_nano run: encoder graph allocation failed — out of memory.");
  // Inputs can be filled only after allocation, since the tensors have no memory before it. The
  // copy takes as many bytes as the tensor is large, so features must hold at least T_lfr ×
  // enc_d_input floats: 100 frames of 560 values make 224000 bytes.
  ggml_backend_tensor_set(g.input, features.data(), 0, ggml_nbytes(g.input));
  // The position table is as wide as the stacked input frame, enc_d_input, and not as wide as the
  // encoder's d_model.
  make_sinusoidal_positions(s.positions, hp.enc_d_input, T_lfr);
  ggml_backend_tensor_set(g.pe, s.positions.data(), 0, ggml_nbytes(g.pe));
  int64_t us = 0;
  if (!computed(g.graph, "funasr_nano run: encoder graph compute failed (%d)", us))
    return bad(TRANSCRIBE_STATUS_GGUF_LOAD_ERROR, nullptr);
  // Added rather than assigned, because the batch passes the same counter for each of its
  // utterances.
  enc_us += us;
  if (!quiet && debug::dump_enabled()) dump_encoder(g);
  s.enc_out.resize(static_cast<size_t>(ggml_nelements(g.output)));
  // The output goes through host memory because the resets below discard the encoder graph and its
  // buffers. Both this copy and the dump must come before them.
  ggml_backend_tensor_get(g.output, s.enc_out.data(), 0, s.enc_out.size() * sizeof(float));

  if (!encdec::reset_graph_ctx(s.compute_ctx, 8u << 20))
    return bad(TRANSCRIBE_STATUS_GGUF_LOAD_ERROR, "funasr_nano run: ggml_init for compute_ctx failed");
  // Takes the same T_lfr as the encoder, which puts out one row for each stacked frame.
  const FunAsrNanoAdaptorGraph a = build_adaptor_graph(s.compute_ctx, m.weights, hp, T_lfr);
  if (a.graph == nullptr || a.output == nullptr) return bad(TRANSCRIBE_STATUS_GGUF_LOAD_ERROR, nullptr);
  ggml_backend_sched_reset(s.sched);
  if (!ggml_backend_sched_alloc_graph(s.sched, a.graph))
    return bad(TRANSCRIBE_STATUS_OUT_OF_MEMORY, "funasr_nano run: adaptor graph allocation failed — out of memory.");
  ggml_backend_tensor_set(a.input, s.enc_out.data(), 0, ggml_nbytes(a.input));
  if (!computed(a.graph, "funasr_nano run: adaptor graph compute failed (%d)", us))
    return bad(TRANSCRIBE_STATUS_GGUF_LOAD_ERROR, nullptr);
  // In a batch the adaptor's time is counted with the encoder's; a single run reports the
  // encoder's alone.
  if (quiet) enc_us += us;
  if (!quiet && debug::dump_enabled()) dump_adaptor(a);
  s.adaptor_out.resize(static_cast<size_t>(ggml_nelements(a.output)));
  ggml_backend_tensor_get(a.output, s.adaptor_out.data(), 0, s.adaptor_out.size() * sizeof(float));
  // With the low frame rate one position stands for eight rows: the first of each eight.
  const bool low = hp.adaptor_use_low_frame_rate;
  // This count sets both the rows handed to the decoder and the placeholder ids in the prompt, so
  // the two agree.
  n_audio = audio_token_count(T_lfr, low);
  const size_t L = static_cast<size_t>(hp.adaptor_llm_dim), step = low ? 8 : 1;
  rows.resize(static_cast<size_t>(n_audio) * L);
  // With n_audio = 3 and a step of 8, rows 0, 8 and 16 are copied, so the adaptor must have put
  // out at least 17. In general (n_audio − 1) × step must stay below its row count, or the copy
  // reads past the end.
  for (size_t i = 0; i < static_cast<size_t>(n_audio); ++i)
    std::copy_n(s.adaptor_out.begin() + static_cast<std::ptrdiff_t>(i * step * L), L,
                rows.begin() + static_cast<std::ptrdiff_t>(i * L));
  return TRANSCRIBE_STATUS_OK;
}

const char* language_of(const transcribe_run_params* p) { return p != nullptr ? p->language : nullptr; }
// Null params or a value other than 2 give false, and build_prompt then adds the clause that asks
// for no text normalization.
bool itn_of(const transcribe_run_params* p) { return p != nullptr && p->itn == 2; }

}  // namespace

transcribe_status run(transcribe_session* session, const float* pcm, int32_t n_samples,
                      const transcribe_run_params* params) {
  auto* s = static_cast<FunAsrNanoSession*>(session);
  // The cast isn't checked at run time: the session has to be one made by this family's
  // session_init. A null pointer stays null through it and is caught here.
  if (s == nullptr || pcm == nullptr || n_samples < 1 || s->model == nullptr) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  const auto& m = *static_cast<const FunAsrNanoModel*>(s->model);
  if (m.backend_selection.backends.empty() || m.fbank == nullptr) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  if (causal_lm::abort_requested(*s)) return TRANSCRIBE_STATUS_ABORTED;
  debug::init_dump_dir();
  // Comes after the argument and abort checks, so a call refused by them leaves the previous
  // results in place. Failures from here on leave the session without them.
  s->reset_results();
  const int64_t t0 = ggml_time_us();
  // Returns the number of stacked frames, each enc_d_input floats wide. With hop 160 and lfr_n 6
  // at 16000 Hz, a new one starts every 60 ms.
  const int32_t T_lfr = m.fbank->compute(pcm, static_cast<size_t>(n_samples), s->features);
  s->mel_us = ggml_time_us() - t0;
  // Stops before a graph with no frames would be built.
  if (T_lfr < 1)
    return log_error(TRANSCRIBE_STATUS_INVALID_ARGUMENT, "funasr_nano run: input too short (n_samples=%d -> T_lfr=0)",
                n_samples);
  if (debug::dump_enabled()) {
    const int64_t shape[] = {T_lfr, m.hparams.enc_d_input};
    debug::dump_host_f32("frontend.fbank.lfr.cmvn.out", s->features.data(), static_cast<int64_t>(s->features.size()),
                         shape, 2, "frontend.lfr.cmvn");
  }
  std::vector<float> rows;
  int32_t n_audio = 0;
  int64_t enc_us = 0;
  if (transcribe_status st = encode(*s, m, s->features, T_lfr, false, rows, n_audio, enc_us); st != TRANSCRIBE_STATUS_OK)
    return st;
  s->encode_us = enc_us;
  std::vector<int32_t> prompt;
  int32_t offset = 0;
  // offset receives the index of the first audio placeholder in prompt, and n_audio of them follow
  // in a row. The decoder needs both numbers to put the rows in the right place, so this has to
  // come after encode.
  if (transcribe_status st =
          build_prompt(m.tokenizer_, m.chat_ids, language_of(params), itn_of(params), n_audio, prompt, offset);
      st != TRANSCRIBE_STATUS_OK)
    return st;
  const int64_t t1 = ggml_time_us();
  audio_lm::LmSession lm = lm_session(*s);
  std::vector<int32_t> generated;
  // The status isn't tested here: it goes to take_plain_answer together with whatever was
  // generated, so a failed decode is settled there too.
  const transcribe_status st = audio_lm::decode_one(lm, lm_model(m), prompt, rows, n_audio, offset, kLines, generated);
  return audio_lm::take_plain_answer(*s, m, st, std::move(generated), n_samples, t1);
}

namespace {

// Computes the features of the whole batch first, then encodes item by item, then decodes the
// items together. Unlike run, it makes no dumps of its own.
transcribe_status batched(FunAsrNanoSession& s, const FunAsrNanoModel& m, const float* const* pcm,
                          const int32_t* n_samples, int32_t n, const transcribe_run_params* params) {
  BatchFeatures features;
  // The calls are spread over workers and share m.fbank, so each writes to the rows it is given
  // and not to the session's features buffer.
  make_batch_features(pcm, n_samples, n, batch_workers(s.n_threads), [&](int32_t i, std::vector<float>& rows) {
    return m.fbank->compute(pcm[i], static_cast<size_t>(n_samples[i]), rows);
  }, features);
  std::vector<audio_lm::LmItem> items;
  int64_t enc_us = 0;
  // One offset is enough for the batch: the ids ahead of the audio depend only on language and
  // itn, which are the same for each item, so each build_prompt writes the same value.
  int32_t offset = 0;
  if (transcribe_status st = audio_lm::encode_items(s, features.frames, items, [&](int32_t i, audio_lm::LmItem& it) {
        const auto b = static_cast<size_t>(i);
        // The && keeps the order: encode sets it.n_audio, which build_prompt then reads, and after
        // a failed encode no prompt is built. Items must be encoded one after another, since
        // encode reuses the session's context and output buffers.
        return encode(s, m, features.rows[b], features.frames[b], true, it.audio, it.n_audio, enc_us) ==
                   TRANSCRIBE_STATUS_OK &&
               build_prompt(m.tokenizer_, m.chat_ids, language_of(params), itn_of(params), it.n_audio, it.prompt,
                            offset) == TRANSCRIBE_STATUS_OK;
      });
      st != TRANSCRIBE_STATUS_OK)
    return st;
  audio_lm::LmSession lm = lm_session(s);
  return audio_lm::answer_plain_items(lm, lm_model(m), m, items, offset, kLines, features.us, enc_us, n_samples);
}

}  // namespace

transcribe_status run_batch(transcribe_session* session, const float* const* pcm, const int32_t* n_samples, int32_t n,
                            const transcribe_run_params* params) {
  // ready makes the same test that run makes for itself, so the batched path, which dereferences
  // m.fbank unchecked, needs it to have passed.
  return run_batch_entry<FunAsrNanoSession, FunAsrNanoModel>(
      session, pcm, n_samples, n, params,
      {.ready = [](const FunAsrNanoModel& m) { return !m.backend_selection.backends.empty() && m.fbank != nullptr; },
       .run = &run,
       .batched = &batched});
}

}  // namespace transcribe::funasr_nano
