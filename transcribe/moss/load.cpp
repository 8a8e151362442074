// Loading a MOSS file into a model, making sessions, tearing both down.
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
#include "moss/arch.hpp"
#include "moss/model.hpp"

namespace transcribe::moss {

namespace {

constexpr const char* kWho = "moss";
constexpr auto kErr = TRANSCRIBE_LOG_LEVEL_ERROR;
constexpr int32_t kGenerationReserve = 256;

// Derives from the hyper-parameters how context positions translate into audio length and memory.
// It has to run after read_hparams; when the context size, hop or sample rate is not positive it
// returns before setting the context fields.
void set_limits(MossModel& m) {
  const MossHParams& hp = m.hparams;
  m.capabilities.max_audio_ms = 0;
  if (hp.dec_max_position_embeddings <= 0 || hp.hop_length <= 0 || hp.sample_rate <= 0) return;
  m.ctx_limited = true;
  m.audio_limit_fixed = false;
  m.ctx_max = hp.dec_max_position_embeddings;
  m.fixed_prompt_tokens = static_cast<int32_t>(hp.prompt_prefix.size() + hp.prompt_suffix.size());
  m.reserved_gen_tokens = kGenerationReserve;
  // One audio token covers merge encoder frames, and each of those covers two mel hops: 4 * (2 *
  // 160) * 1000 / 16000 = 80 ms at merge 4, hop 160 and 16 kHz.
  m.ms_per_ctx_token = static_cast<double>(hp.audio_merge_size) * (2.0 * hp.hop_length) * 1000.0 / hp.sample_rate;
  // Keys and values each take head_dim elements per KV head and layer, hence the 2. With 28
  // layers, 8 KV heads and a head width of 128 that is 57344 elements a position; the casts come
  // first so that the product is formed in 64 bits.
  m.kv_elems_per_pos = static_cast<uint64_t>(hp.dec_n_layers) * static_cast<uint64_t>(hp.dec_n_kv_heads) *
                       static_cast<uint64_t>(hp.dec_head_dim) * 2ull;
}

// Every id the prompts put into the embedding lookup must be a row of it.
transcribe_status check_ids(const MossHParams& hp) {
  // Valid ids run from 0 to V - 1, so a V of 0 refuses every id.
  const int32_t V = hp.dec_vocab_size;
  auto outside = [V](int32_t id) { return id < 0 || id >= V; };
  if (outside(hp.audio_token_id)) {
    log_printf(kErr, "moss: audio_token_id (%d) outside the decoder vocabulary (%d)", hp.audio_token_id, V);
    return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  }
  // Each list is paired with its key so that the message names the entry at fault.
  const std::pair<const char*, const std::vector<int32_t>*> lists[] = {
      {"stt.moss.prompt_prefix_tokens", &hp.prompt_prefix},
      {"stt.moss.prompt_suffix_tokens", &hp.prompt_suffix},
      {"stt.moss.digit_tokens", &hp.digit_ids}};
  for (const auto& [key, ids] : lists)
    for (int32_t id : *ids)
      if (outside(id)) {
        log_printf(kErr, "moss: %s holds id %d outside the decoder vocabulary (%d)", key, id, V);
        return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
      }
  return TRANSCRIBE_STATUS_OK;
}

// The steps depend on their order: the ids are checked only once read_hparams has filled them, and
// the weights come last so that a file with bad keys is refused before they are loaded.
transcribe_status load_into(MossModel& m, const ModelFile& file, const transcribe_model_load_params* params) {
  if (transcribe_status st = read_model_header(m, file, "moss-transcribe-diarize", &set_capability_defaults);
      st != TRANSCRIBE_STATUS_OK)
    return st;
  if (transcribe_status st = m.tokenizer_.load(file.gguf.get()); st != TRANSCRIBE_STATUS_OK) return st;
  if (transcribe_status st = gguf::optional_str(file.gguf.get(), "tokenizer.chat_template", kWho, "", m.chat_template);
      st != TRANSCRIBE_STATUS_OK)
    return st;
  MossHParams& hp = m.hparams;
  if (transcribe_status st = read_hparams(file.gguf.get(), hp); st != TRANSCRIBE_STATUS_OK) return st;
  if (transcribe_status st = causal_lm::take_tokenizer_ids(m, hp, kWho); st != TRANSCRIBE_STATUS_OK) return st;
  if (transcribe_status st = check_ids(hp); st != TRANSCRIBE_STATUS_OK) return st;
  set_limits(m);
  return audio_lm::load_encoder_and_decoder(m, file, params, kWho);
}

}  // namespace

void set_capability_defaults(transcribe_model& model) {
  model.capabilities.sample_rate = 16000;
  model.capabilities.timestamps = TRANSCRIBE_TIMESTAMPS_SEGMENT;
  model.capabilities.translate = false;
  // Or-ed in, so feature bits already set on the model stay.
  model.features |= (uint64_t{1} << 3) | (uint64_t{1} << TRANSCRIBE_FEATURE_DIARIZATION);
}

transcribe_status load(const ModelFile& file, const transcribe_model_load_params* params, transcribe_model** out) {
  return load_model<MossModel>(file, arch_ops(), out, [&](MossModel& m) { return load_into(m, file, params); });
}

transcribe_status session_init(transcribe_model* model, const transcribe_session_params* params,
                               transcribe_session** out) {
  return causal_lm::init_session<MossSession, MossModel>(
      arch_ops(), model, params, true, 2048, out, [](const MossHParams&) {
        log_printf(kErr, "moss init_context: KV cache allocation failed");
      });
}

// encode calls this first, because both of its graphs are allocated on s.sched.
transcribe_status ensure_scheduler(MossSession& s, const MossModel& m) {
  return causal_lm::ensure_scheduler(s, m, kWho);
}

}  // namespace transcribe::moss
