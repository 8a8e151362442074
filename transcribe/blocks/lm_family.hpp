// Set-up and teardown shared by the families that put an audio encoder in
// front of the shared causal language model: each keeps the same slots on its
// own model and session records.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "blocks/causal_lm.hpp"
#include "blocks/encdec.hpp"
#include "blocks/graph_family.hpp"
#include "core/backend.hpp"
#include "core/gguf_read.hpp"
#include "core/hparam_reader.hpp"
#include "core/load_model.hpp"
#include "core/log.hpp"
#include "core/model.hpp"
#include "core/session.hpp"
#include "ggml.h"

namespace transcribe::causal_lm {

// The decoder's layers, width, feed-forward width, heads, key/value heads and
// head width, under `prefix` ("stt.<family>.decoder.").
template <class HParams>
void read_decoder_sizes(gguf::HparamReader& r, const std::string& prefix, HParams& hp) {
  r.u32((prefix + "n_layers").c_str(), hp.dec_n_layers);
  r.u32((prefix + "hidden_size").c_str(), hp.dec_hidden);
  r.u32((prefix + "intermediate_size").c_str(), hp.dec_intermediate);
  r.u32((prefix + "n_heads").c_str(), hp.dec_n_heads);
  r.u32((prefix + "n_kv_heads").c_str(), hp.dec_n_kv_heads);
  r.u32((prefix + "head_dim").c_str(), hp.dec_head_dim);
}

// Those sizes, then the decoder's activation, norm epsilon, rotary base,
// positions, tied head (absent: `tied`) and vocabulary, under the same prefix.
template <class HParams>
void read_decoder_keys(gguf::HparamReader& r, const std::string& prefix, bool tied, HParams& hp) {
  read_decoder_sizes(r, prefix, hp);
  r.str((prefix + "hidden_act").c_str(), hp.dec_activation);
  r.eps((prefix + "rms_norm_eps").c_str(), hp.rms_norm_eps);
  r.f32((prefix + "rope_theta").c_str(), hp.rope_theta);
  r.u32((prefix + "max_position_embeddings").c_str(), hp.dec_max_position_embeddings);
  r.opt_bool((prefix + "tie_word_embeddings").c_str(), tied, hp.tie_word_embeddings);
  r.u32((prefix + "vocab_size").c_str(), hp.dec_vocab_size);
}

// The audio encoder's layers, width, heads, [key/value heads], [head width],
// feed-forward width, mel bands, [positions] and [attention window] under
// `prefix` ("stt.<family>.encoder."); a bracketed size is read where the
// family's record has a field for it.
template <class HParams>
void read_encoder_sizes(gguf::HparamReader& r, const std::string& prefix, HParams& hp) {
  const auto read = [&](const char* name, int32_t& out) { r.u32((prefix + name).c_str(), out); };
  read("n_layers", hp.enc_n_layers);
  read("d_model", hp.enc_d_model);
  read("n_heads", hp.enc_n_heads);
  if constexpr (requires { hp.enc_n_kv_heads; }) read("n_kv_heads", hp.enc_n_kv_heads);
  if constexpr (requires { hp.enc_head_dim; }) read("head_dim", hp.enc_head_dim);
  read("ffn_dim", hp.enc_ffn_dim);
  read("num_mel_bins", hp.enc_num_mel_bins);
  if constexpr (requires { hp.enc_max_source_positions; }) read("max_source_positions", hp.enc_max_source_positions);
  if constexpr (requires { hp.enc_max_positions; }) read("max_position_embeddings", hp.enc_max_positions);
  if constexpr (requires { hp.enc_window; }) read("sliding_window", hp.enc_window);
}

// Those sizes are divisors and extents in the graphs.
template <class HParams>
transcribe_status check_decoder_sizes(const char* who, const HParams& hp) {
  if (hp.dec_n_layers <= 0 || hp.dec_hidden <= 0 || hp.dec_n_heads <= 0 || hp.dec_n_kv_heads <= 0 ||
      hp.dec_head_dim <= 0 || hp.dec_intermediate <= 0)
    return gguf::refuse("%s: decoder hparams must be positive", who);
  return TRANSCRIBE_STATUS_OK;
}

// The decoder's sizes and its begin and end ids, from a family's record into
// the record the shared decoder graphs read; both name them alike.
template <class From, class To>
void copy_decoder_shape(const From& hp, To& q) {
  q.dec_n_layers = hp.dec_n_layers;
  q.dec_hidden = hp.dec_hidden;
  q.dec_intermediate = hp.dec_intermediate;
  q.dec_n_heads = hp.dec_n_heads;
  q.dec_n_kv_heads = hp.dec_n_kv_heads;
  q.dec_head_dim = hp.dec_head_dim;
  q.dec_max_position_embeddings = hp.dec_max_position_embeddings;
  q.dec_vocab_size = hp.dec_vocab_size;
  q.eos_id = hp.eos_id;
  q.bos_id = hp.bos_id;
}

// The shape, the norm epsilon, the rotary base and the front end's rate;
// `audio_width` is the width of the rows the audio puts in.
template <class From, class To>
void copy_decoder_fields(const From& hp, int32_t audio_width, To& q) {
  copy_decoder_shape(hp, q);
  q.dec_rms_norm_eps = hp.dec_rms_norm_eps;
  q.dec_rope_theta = hp.dec_rope_theta;
  q.enc_output_dim = audio_width;
  q.frontend.sample_rate = hp.frontend.sample_rate;
}

// A model whose audio rows share the decoder's context: `fixed_prompt` prompt
// tokens and 256 generated ones beside them, each row `ms_per_row`
// milliseconds of audio, two cached rows of key/value heads per layer and position.
template <class HParams>
void limit_context(transcribe_model& m, const HParams& hp, int32_t fixed_prompt, double ms_per_row) {
  m.ctx_limited = true;
  m.audio_limit_fixed = false;
  m.ctx_max = hp.dec_max_position_embeddings;
  m.fixed_prompt_tokens = fixed_prompt;
  m.reserved_gen_tokens = 256;
  m.ms_per_ctx_token = ms_per_row;
  m.kv_elems_per_pos = static_cast<uint64_t>(hp.dec_n_layers) * static_cast<uint64_t>(hp.dec_head_dim) *
                       static_cast<uint64_t>(hp.dec_n_kv_heads) * 2ull;
}

// The line of a decoder cache of `rows` positions that cannot be had.
template <class HParams>
void log_cache_failed(const char* who, int32_t rows, const HParams& hp) {
  log_printf(TRANSCRIBE_LOG_LEVEL_ERROR,
             "%s init_context: KV cache allocation failed (n_ctx=%d, %d kv-heads x %d head-dim x %d layers) — out of "
             "memory.",
             who, rows, hp.dec_n_kv_heads, hp.dec_head_dim, hp.dec_n_layers);
}

// True, and the session marked aborted, when its abort callback asks to stop.
inline bool abort_requested(transcribe_session& s) {
  if (s.abort_callback == nullptr || !s.abort_callback(s.abort_user_data)) return false;
  s.was_aborted = true;
  return true;
}

// Each chat-template piece's id in the tokenizer; a piece it lacks is refused
// under `who`.
template <class Tokenizer, size_t N>
transcribe_status find_chat_ids(const Tokenizer& tok, const char* const (&pieces)[N], std::array<int32_t, N>& ids,
                                const char* who) {
  for (size_t i = 0; i < N; ++i) {
    ids[i] = tok.token_id(pieces[i]);
    if (ids[i] < 0)
      return log_error(TRANSCRIBE_STATUS_GGUF_LOAD_ERROR, "%s: chat-template piece \"%s\" not in tokenizer", who,
                       pieces[i]);
  }
  return TRANSCRIBE_STATUS_OK;
}

// How a chat family's load starts: the header (`fallback` the variant), the
// tokenizer, its chat template (empty when absent) and the pieces' ids.
template <class Model, size_t N>
transcribe_status load_chat_tokenizer(Model& m, const ModelFile& file, const char* fallback,
                                      void (*defaults)(transcribe_model&), const char* const (&pieces)[N],
                                      const char* who) {
  if (transcribe_status st = read_model_header(m, file, fallback, defaults); st != TRANSCRIBE_STATUS_OK) return st;
  if (transcribe_status st = m.tokenizer_.load(file.gguf.get()); st != TRANSCRIBE_STATUS_OK) return st;
  (void)gguf::optional_str(file.gguf.get(), "tokenizer.chat_template", who, "", m.chat_template);
  return find_chat_ids(m.tokenizer_, pieces, m.chat_ids, who);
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
  s.sched.reset(backend::new_sched(s.backends.backends, 16384, who, out_of_memory));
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
    packed = PackedGateUp{};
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

// The same, logging the common line under `who` when the cache cannot be had.
template <class Session, class Model>
transcribe_status init_session_logged(const ArchOps& arch, transcribe_model* model,
                                      const transcribe_session_params* params, bool flash_enc, int32_t cache_rows,
                                      transcribe_session** out, const char* who) {
  return init_session<Session, Model>(arch, model, params, flash_enc, cache_rows, out,
                                      [&](const auto& hp) { log_cache_failed(who, cache_rows, hp); });
}

}  // namespace transcribe::causal_lm
