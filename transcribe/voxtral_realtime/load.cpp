// Loading a real-time Voxtral file into a model, making sessions, tearing both down.
#include <utility>

#include "blocks/lm_family.hpp"
#include "core/gguf_read.hpp"
#include "core/load_model.hpp"
#include "core/log.hpp"
#include "core/model_weights.hpp"
#include "frontend/mel_file.hpp"
#include "voxtral_realtime/arch.hpp"
#include "voxtral_realtime/model.hpp"

namespace transcribe::voxtral_realtime {

namespace {

constexpr const char* kWho = "voxtral_realtime";
constexpr auto kErr = TRANSCRIBE_LOG_LEVEL_ERROR;
constexpr auto kFail = TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;

// Runs after the tokenizer load and read_hparams: it copies the piece count and the bos and eos
// ids from the first and compares them with the vocabulary size and pad id read by the second.
transcribe_status take_tokens(Model& m) {
  HParams& hp = m.hparams;
  hp.tokenizer_vocab = static_cast<int32_t>(m.tokenizer_.pieces.size());
  hp.bos_id = m.tokenizer_.bos_id;
  hp.eos_id = m.tokenizer_.eos_id;
  // Token ids index both the pieces and the decoder's embedding rows, so the two counts must be
  // equal, not just compatible.
  if (hp.tokenizer_vocab != hp.dec_vocab_size) {
    log_printf(kErr, "voxtral_realtime: tokenizer vocab (%d) != decoder vocab_size (%d)", hp.tokenizer_vocab,
               hp.dec_vocab_size);
    return kFail;
  }
  // The last field is n_left_pad. run_offline turns it into 32 pad tokens after bos, so it also
  // shifts the position of the first decoded token.
  m.tokens = TokenConfig{hp.bos_id, hp.pad_id, hp.eos_id, 32};
  // Ids default to -1, so a negative value here means that the file gave none.
  if (hp.bos_id < 0 || hp.eos_id < 0) {
    log_printf(kErr, "voxtral_realtime: tokenizer missing bos/eos id");
    return kFail;
  }
  if (hp.pad_id < 0) {
    log_printf(kErr, "voxtral_realtime: invalid streaming_pad token id");
    return kFail;
  }
  // Every id fed to the embedding lookup must be one of its rows.
  for (const auto& [key, id] : {std::pair{"tokenizer.ggml.bos_token_id", hp.bos_id},
                                std::pair{"tokenizer.ggml.eos_token_id", hp.eos_id}})
    if (id >= hp.dec_vocab_size) {
      log_printf(kErr, "voxtral_realtime: %s (%d) outside the decoder vocabulary (%d)", key, id, hp.dec_vocab_size);
      return kFail;
    }
  // The pad id comes from the hyperparameters rather than the tokenizer. Its upper bound matters
  // twice, because in_vocab falls back on this id when another one is out of range.
  if (hp.pad_id >= hp.dec_vocab_size) {
    log_printf(kErr, "voxtral_realtime: streaming_pad_token_id (%d) outside the decoder vocabulary (%d)", hp.pad_id,
               hp.dec_vocab_size);
    return kFail;
  }
  return TRANSCRIBE_STATUS_OK;
}

// Each step feeds the next: the token checks need tokenizer and hyperparameters, the front end
// needs the mel settings in the hyperparameters, and packing needs bound decoder layers. The first
// failing status ends the load and is returned as it is.
transcribe_status load_into(Model& m, const ModelFile& file, const transcribe_model_load_params* params) {
  if (transcribe_status st = read_model_header(m, file, "voxtral-mini-4b-realtime-2602", &set_capability_defaults);
      st != TRANSCRIBE_STATUS_OK)
    return st;
  if (transcribe_status st = m.tokenizer_.load(file.gguf.get()); st != TRANSCRIBE_STATUS_OK) return st;
  if (transcribe_status st = read_hparams(file.gguf.get(), m.hparams); st != TRANSCRIBE_STATUS_OK) return st;
  // Set after the header step, so the zero stands whatever that step stored.
  m.capabilities.max_audio_ms = 0;
  if (transcribe_status st = take_tokens(m); st != TRANSCRIBE_STATUS_OK) return st;
  MelFrontendConfig cfg = mel_config(m.hparams);
  // Must be set before cfg is moved into load_mel_frontend.
  cfg.global_log_mel_max = m.hparams.global_log_mel_max;
  if (transcribe_status st = load_mel_frontend(file, kWho, std::move(cfg), m.frontend); st != TRANSCRIBE_STATUS_OK)
    return st;
  if (transcribe_status st = load_family_weights(m, file, params, kWho); st != TRANSCRIBE_STATUS_OK)
    return st;
  // Works on m.weights.dec_layers, so it has to come after load_family_weights. Its status is the
  // status of the whole load.
  return causal_lm::pack_layers_gate_up(m.backend_selection.primary, m.hparams.dec_hidden, m.hparams.dec_intermediate,
                                        m.weights.dec_layers, m.packed_gate_up, kWho);
}

}  // namespace

// Handed to read_model_header as a callback. The feature bit is or-ed in, which keeps bits that
// are already set.
void set_capability_defaults(transcribe_model& model) {
  model.capabilities.sample_rate = 16000;
  model.capabilities.timestamps = TRANSCRIBE_TIMESTAMPS_NONE;
  model.capabilities.translate = false;
  model.capabilities.streaming = true;
  model.capabilities.extra_flag = true;
  model.features |= uint64_t{1} << 3;
}

transcribe_status load(const ModelFile& file, const transcribe_model_load_params* params, transcribe_model** out) {
  // The lambda holds file and params by reference, so it must not outlive this call.
  return load_model<Model>(file, arch_ops(), out, [&](Model& m) { return load_into(m, file, params); });
}

transcribe_status session_init(transcribe_model* model, const transcribe_session_params* params,
                               transcribe_session** out) {
  // run_offline starts from the same 2048 when it has to grow the decoder cache for a longer clip.
  return causal_lm::init_session<Session, Model>(arch_ops(), model, params, true, 2048, out, [](const HParams&) {
    log_printf(kErr, "voxtral_realtime init_context: KV cache allocation failed — out of memory.");
  });
}

transcribe_status ensure_scheduler(Session& s, const Model& m) { return causal_lm::ensure_scheduler(s, m, kWho); }

transcribe_status fresh_graph_ctx(Session& s, size_t mib) {
  // The size is in MiB: 64 asks for 67,108,864 bytes. Graphs are built in s.compute_ctx, so read
  // what you need from the previous graph before calling this.
  if (encdec::reset_graph_ctx(s.compute_ctx, mib * 1024 * 1024)) return TRANSCRIBE_STATUS_OK;
  log_printf(kErr, "voxtral_realtime: compute context allocation failed — out of memory.");
  return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
}

}  // namespace transcribe::voxtral_realtime
