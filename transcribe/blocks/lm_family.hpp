// Set-up and teardown shared by the families that put an audio encoder in
// front of the shared causal language model: each keeps the same slots on its
// own model and session records.
#pragma once

#include <memory>
#include <vector>

#include "blocks/causal_lm.hpp"
#include "blocks/encdec.hpp"
#include "blocks/graph_family.hpp"
#include "core/backend.hpp"
#include "core/log.hpp"
#include "core/model.hpp"
#include "core/session.hpp"
#include "ggml.h"

namespace transcribe::causal_lm {

// Frees the model's packed feed-forward; its weights and devices go with the model record.
template <class Model>
void release_model(Model& m) {
  free_packed_gate_up(m.packed_gate_up);
}

// Frees the session's caches; its scheduler, devices and graph context go with the session record.
template <class Session>
void release_session(Session& s) {
  kv_free(s.kv);
  kv_free(s.kv_batched);
}

// Takes the tokenizer's begin and end ids and its vocabulary size into `hp`;
// the vocabulary must be the decoder's and there must be an end id. Log lines
// start with `who`.
template <class Model, class HParams>
transcribe_status take_tokenizer_ids(const Model& m, HParams& hp, const char* who) {
  hp.bos_id = m.tokenizer_.bos_id;
  hp.eos_id = m.tokenizer_.eos_id;
  hp.tokenizer_vocab = static_cast<int32_t>(m.tokenizer_.pieces.size());
  if (hp.tokenizer_vocab != hp.dec_vocab_size)
    return log_error(TRANSCRIBE_STATUS_GGUF_LOAD_ERROR, "%s: tokenizer vocab (%d) != decoder vocab_size (%d)", who,
                     hp.tokenizer_vocab, hp.dec_vocab_size);
  if (hp.eos_id < 0) return log_error(TRANSCRIBE_STATUS_GGUF_LOAD_ERROR, "%s: GGUF tokenizer has no eos_token_id", who);
  // The prompt embeds bos and the loop compares with eos: both are rows of the vocabulary.
  if (hp.eos_id >= hp.dec_vocab_size)
    return log_error(TRANSCRIBE_STATUS_GGUF_LOAD_ERROR,
                     "%s: tokenizer.ggml.eos_token_id (%d) outside the decoder vocabulary (%d)", who, hp.eos_id,
                     hp.dec_vocab_size);
  if (hp.bos_id >= hp.dec_vocab_size)
    return log_error(TRANSCRIBE_STATUS_GGUF_LOAD_ERROR,
                     "%s: tokenizer.ggml.bos_token_id (%d) outside the decoder vocabulary (%d)", who, hp.bos_id,
                     hp.dec_vocab_size);
  return TRANSCRIBE_STATUS_OK;
}

// Starts the session's own devices and its scheduler on first use. Log lines
// start with `who`.
template <class Session, class Model>
transcribe_status ensure_scheduler(Session& s, const Model& m, const char* who) {
  if (s.sched != nullptr) return TRANSCRIBE_STATUS_OK;
  if (backend::start_session_backends(m.backend_selection, who, s.backends) != TRANSCRIBE_STATUS_OK)
    return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  bool out_of_memory = false;
  s.sched = backend::new_sched(s.backends.backends, 16384, who, out_of_memory);
  return s.sched != nullptr ? TRANSCRIBE_STATUS_OK : TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
}

// Packs each decoder layer's gate and up projections into one on `backend`;
// on failure nothing stays packed.
template <class Layers>
transcribe_status pack_layers_gate_up(ggml_backend_t backend, int32_t n_embd, int32_t n_ff, Layers& layers,
                                      PackedGateUp& packed, const char* who) {
  std::vector<GateUpEntry> entries;
  for (auto& l : layers) entries.push_back({l.ffn_gate, l.ffn_up, &l.ffn_gate_up});
  if (!pack_gate_up(backend, n_embd, n_ff, entries, packed, who)) {
    free_packed_gate_up(packed);
    return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  }
  return TRANSCRIBE_STATUS_OK;
}

// A session of the family `arch` on `model` with a decoder cache of
// `cache_rows` positions; the encoder's flash default is `flash_enc`, the
// environment's overrides win. `cache_failed(hparams)` logs a cache that
// cannot be had.
template <class Session, class Model, class CacheFailed>
transcribe_status init_session(const ArchOps& arch, transcribe_model* model, const transcribe_session_params* params,
                               bool flash_enc, int32_t cache_rows, transcribe_session** out,
                               CacheFailed cache_failed) {
  return new_session<Session>(arch, model, params, out, [&](Session& s) {
    const auto& m = *static_cast<const Model*>(model);
    s.flash_enc = flash_enc;
    s.flash_dec = true;
    env::apply_flash_overrides(s.flash_enc, s.flash_dec);
    const auto& hp = m.hparams;
    if (kv_init(s.kv, m.backend_selection.primary, cache_rows, hp.dec_n_kv_heads, hp.dec_head_dim, hp.dec_n_layers,
                s.kv_type == 1 ? 0 : 1))
      return TRANSCRIBE_STATUS_OK;
    cache_failed(hp);
    return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
  });
}

}  // namespace transcribe::causal_lm
