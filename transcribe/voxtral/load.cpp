// Loading a Voxtral file into a model, making sessions, tearing both down.
#include <memory>
#include <string>

#include "blocks/audio_lm/graph_hparams.hpp"
#include "blocks/lm_family.hpp"
#include "core/gguf_read.hpp"
#include "core/load_model.hpp"
#include "core/log.hpp"
#include "core/model_weights.hpp"
#include "core/weights.hpp"
#include "frontend/mel_file.hpp"
#include "voxtral/arch.hpp"
#include "voxtral/model.hpp"
#include "voxtral/run.hpp"

namespace transcribe::voxtral {

namespace {

constexpr const char* kWho = "voxtral";
constexpr auto kErr = TRANSCRIBE_LOG_LEVEL_ERROR;
// Together with the 16 fixed prompt tokens below, this makes the 464 positions that
// compute_max_audio_ms sets aside; change them together.
constexpr int32_t kGenerationReserve = 448;

// Publishes how audio length and context relate. max_audio_ms is written even when it is 0; the
// other fields stay untouched if a value they are derived from is not positive.
void set_limits(VoxtralModel& m) {
  const VoxtralHParams& hp = m.hparams;
  m.capabilities.max_audio_ms = static_cast<int64_t>(compute_max_audio_ms(hp));
  const int64_t T = hp.enc_max_source_positions, d = hp.proj_downsample;
  // Must come before the divisions below; d > T would make T / d zero.
  if (T <= 0 || d <= 0 || d > T || hp.dec_max_position_embeddings <= 0 || hp.nb_max_frames <= 0 ||
      hp.hop_length <= 0 || hp.sample_rate <= 0)
    return;
  m.ctx_limited = true;
  m.audio_limit_fixed = false;
  m.ctx_max = hp.dec_max_position_embeddings;
  m.fixed_prompt_tokens = 16;
  m.reserved_gen_tokens = kGenerationReserve;
  // Duration of one audio token: 160 * 3000 * 1000 / 16000 is 30000 ms per window, and over 375
  // tokens that is 80 ms.
  m.ms_per_ctx_token = static_cast<double>(hp.hop_length) * hp.nb_max_frames * 1000.0 / hp.sample_rate /
                       static_cast<double>(T / d);
  // The factor 2 counts keys and values; 30 layers with 8 heads of 128 give 61440 elements per
  // position.
  m.kv_elems_per_pos = static_cast<uint64_t>(hp.dec_n_layers) * static_cast<uint64_t>(hp.dec_n_kv_heads) *
                       static_cast<uint64_t>(hp.dec_head_dim) * 2ull;
}

// Every id the prompts put into the embedding lookup must be a row of it.
transcribe_status check_ids(const VoxtralHParams& hp) {
  // The prompt repeats this id once per audio row, so a bad value would index outside the
  // embedding table.
  if (hp.audio_token_id < 0 || hp.audio_token_id >= hp.dec_vocab_size) {
    log_printf(kErr, "voxtral: audio_token_id (%d) outside the decoder vocabulary (%d)", hp.audio_token_id,
               hp.dec_vocab_size);
    return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  }
  return TRANSCRIBE_STATUS_OK;
}

// The order follows the data: the special tokens need the loaded tokenizer, and the id check and
// limits need the hyperparameters. The weights come last, so a file refused by an earlier check
// never gets that far. The first failure ends the load with its own status.
transcribe_status load_into(VoxtralModel& m, const ModelFile& file, const transcribe_model_load_params* params) {
  if (transcribe_status st = read_model_header(m, file, "voxtral-mini-3b-2507", &set_capability_defaults);
      st != TRANSCRIBE_STATUS_OK)
    return st;
  if (transcribe_status st = m.tokenizer_.load(file.gguf.get()); st != TRANSCRIBE_STATUS_OK) return st;
  VoxtralHParams& hp = m.hparams;
  if (transcribe_status st = read_hparams(file.gguf.get(), hp); st != TRANSCRIBE_STATUS_OK) return st;
  if (transcribe_status st = causal_lm::take_tokenizer_ids(m, hp, kWho); st != TRANSCRIBE_STATUS_OK) return st;
  if (transcribe_status st = resolve_special_tokens(m.tokenizer_, m.special); st != TRANSCRIBE_STATUS_OK) return st;
  if (transcribe_status st = check_ids(hp); st != TRANSCRIBE_STATUS_OK) return st;
  set_limits(m);
  return audio_lm::load_encoder_and_decoder(m, file, params, kWho);
}

}  // namespace

// Passed as a callback to the header reader in load_into, which runs before anything else is read
// from the file there.
void set_capability_defaults(transcribe_model& model) {
  model.capabilities.sample_rate = 16000;
  model.capabilities.timestamps = TRANSCRIBE_TIMESTAMPS_NONE;
  model.capabilities.translate = true;
  // Or-ed in, so feature bits that are already set survive.
  model.features |= (uint64_t{1} << 0) | (uint64_t{1} << 3);
}

// load_model takes the work as a callback; load_into fills the model it is handed and its status
// decides the outcome.
transcribe_status load(const ModelFile& file, const transcribe_model_load_params* params, transcribe_model** out) {
  return load_model<VoxtralModel>(file, arch_ops(), out, [&](VoxtralModel& m) { return load_into(m, file, params); });
}

transcribe_status session_init(transcribe_model* model, const transcribe_session_params* params,
                               transcribe_session** out) {
  // The 4096 passed here is written out again in the failure message, so the two must change
  // together.
  return causal_lm::init_session<VoxtralSession, VoxtralModel>(
      arch_ops(), model, params, true, 4096, out, [](const VoxtralHParams& hp) {
        log_printf(kErr,
                   "voxtral init_context: KV cache allocation failed (n_ctx=4096, %d kv-heads x %d head-dim x %d "
                   "layers) — out of memory.",
                   hp.dec_n_kv_heads, hp.dec_head_dim, hp.dec_n_layers);
      });
}

// Adds the log name to the shared helper. encode, encode_batch and batched each call it before
// they need s.sched.
transcribe_status ensure_scheduler(VoxtralSession& s, const VoxtralModel& m) {
  return causal_lm::ensure_scheduler(s, m, kWho);
}

}  // namespace transcribe::voxtral
