// Loading a Qwen3-ASR file into a model, making sessions, and tearing both down.
#include <memory>
#include <string>

#include "blocks/lm_family.hpp"
#include "core/gguf_read.hpp"
#include "core/load_model.hpp"
#include "core/log.hpp"
#include "core/model_weights.hpp"
#include "core/weights.hpp"
#include "frontend/mel_file.hpp"
#include "qwen3_asr/arch.hpp"
#include "qwen3_asr/model.hpp"

namespace transcribe::qwen3_asr {

namespace {

constexpr const char* kWho = "qwen3_asr";
constexpr auto kErr = TRANSCRIBE_LOG_LEVEL_ERROR;

// Derives the limits from the position count and the duration of one encoder row. Three halvings
// make a row cover eight mel frames, so a hop of 160 samples at 16000 Hz gives 160 · 8 · 1000 /
// 16000 = 80 ms per row.
void set_limits(QwenAsrModel& m) {
  const audio_lm::HParams& hp = m.hparams;
  if (hp.dec_max_position_embeddings >= 1 && hp.frontend.hop_length > 0 && hp.frontend.sample_rate > 0)
    causal_lm::limit_context(m, hp, 48,
                             static_cast<double>(hp.frontend.hop_length) * 8.0 * 1000.0 / hp.frontend.sample_rate);
  // Zero remains when the condition below fails, for example with 304 positions or fewer.
  m.capabilities.max_audio_ms = 0;
  // The bound of 305 keeps the subtraction at 1 or more, so the cast to unsigned cannot wrap. With
  // 4096 positions, a hop of 160 and 16000 Hz the result is 3792 · 160 · 8000 / 16000 = 303360 ms.
  if (hp.dec_max_position_embeddings >= 305 && hp.frontend.hop_length > 0 && hp.frontend.sample_rate > 0)
    m.capabilities.max_audio_ms = static_cast<int64_t>(
        static_cast<uint64_t>(hp.dec_max_position_embeddings - 304) * static_cast<uint64_t>(hp.frontend.hop_length) *
        8000ull / static_cast<uint64_t>(hp.frontend.sample_rate));
}

// Ids the prompts put into the embedding lookup must be rows of it.
transcribe_status check_ids(const QwenAsrModel& m) {
  const int32_t V = m.hparams.dec_vocab_size;
  const std::pair<const char*, int32_t> ids[] = {{"audio_token_id", m.hparams.audio_token_id},
                                                 {"audio_start_token_id", m.hparams.audio_start_token_id},
                                                 {"audio_end_token_id", m.hparams.audio_end_token_id},
                                                 {"eos_token_id", m.hparams.eos_id}};
  // Rows are numbered from 0 to V − 1, so an id equal to V is already outside.
  for (const auto& [name, id] : ids)
    if (id < 0 || id >= V) {
      log_printf(kErr, "qwen3_asr: %s (%d) outside the decoder vocabulary (%d)", name, id, V);
      return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    }
  // chat_ids and kChatPieces share their order, which lets the index of a bad id pick its name for
  // the message.
  for (size_t i = 0; i < m.chat_ids.size(); ++i)
    if (m.chat_ids[i] >= V) {
      log_printf(kErr, "qwen3_asr: chat-template piece \"%s\" (%d) outside the decoder vocabulary (%d)", kChatPieces[i],
                 m.chat_ids[i], V);
      return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    }
  return TRANSCRIBE_STATUS_OK;
}

// Fills the optional front end from the hparams already read; run refuses a model in which it is
// empty.
transcribe_status build_frontend(QwenAsrModel& m, const ModelFile& file) {
  return load_mel_frontend(file, kWho, mel_config(m.hparams.frontend), m.mel_frontend);
}

// The steps build on one another: set_limits, check_ids and the front end need the hparams, and
// the packing needs bound weights. The first failure ends the load with its own status. Cheap
// checks on ids and sizes come before the weights are loaded, so an unsuitable file is turned down
// early.
transcribe_status load_into(QwenAsrModel& m, const ModelFile& file, const transcribe_model_load_params* params) {
  if (transcribe_status st =
          causal_lm::load_chat_tokenizer(m, file, "qwen3-asr", &set_capability_defaults, kChatPieces, kWho);
      st != TRANSCRIBE_STATUS_OK)
    return st;
  if (transcribe_status st = read_hparams(file.gguf.get(), m.hparams); st != TRANSCRIBE_STATUS_OK) return st;
  // Comes after read_hparams, which has already refused a hop length or sample rate of zero or
  // less.
  set_limits(m);
  if (transcribe_status st = causal_lm::take_tokenizer_ids(m, m.hparams, kWho); st != TRANSCRIBE_STATUS_OK) return st;
  if (transcribe_status st = check_ids(m); st != TRANSCRIBE_STATUS_OK) return st;
  if (transcribe_status st = build_frontend(m, file); st != TRANSCRIBE_STATUS_OK) return st;
  // Its records are the shared block's, so its own bind_weights is named here, not found by argument.
  if (transcribe_status st =
          load_weights(m, file, params, kWho, [&m] { return bind_weights(m.weights_ctx.get(), m.hparams, m.weights); });
      st != TRANSCRIBE_STATUS_OK)
    return st;
  // Has to be last, because it works on the decoder layer tensors that bind_weights and
  // load_weights have just put in place.
  return causal_lm::pack_layers_gate_up(m.backend_selection.primary, m.hparams.dec_hidden, m.hparams.dec_intermediate,
                                        m.weights.dec_layers, m.packed_gate_up, kWho);
}

}  // namespace

// The shared loader gets the family-specific work as a callback, which captures by reference and
// so relies on file and params outliving the call.
transcribe_status load(const ModelFile& file, const transcribe_model_load_params* params, transcribe_model** out) {
  return load_model<QwenAsrModel>(file, arch_ops(), out, [&](QwenAsrModel& m) { return load_into(m, file, params); });
}

transcribe_status session_init(transcribe_model* model, const transcribe_session_params* params,
                               transcribe_session** out) {
  return causal_lm::init_session_logged<QwenAsrSession, QwenAsrModel>(arch_ops(), model, params, false, 2048, out,
                                                                       kWho);
}

}  // namespace transcribe::qwen3_asr
