// Loading a FunASR-Nano file into a model, making sessions, tearing both down.
#include <memory>
#include <string>

#include "blocks/lm_family.hpp"
#include "core/gguf_read.hpp"
#include "core/load_model.hpp"
#include "core/log.hpp"
#include "core/model_weights.hpp"
#include "core/weights.hpp"
#include "funasr_nano/arch.hpp"
#include "funasr_nano/model.hpp"
#include "sensevoice/fbank.hpp"

namespace transcribe::funasr_nano {

namespace {

constexpr const char* kWho = "funasr_nano";
constexpr auto kErr = TRANSCRIBE_LOG_LEVEL_ERROR;
constexpr const char* kChatPieces[] = {"<|im_start|>", "<|im_end|>", "\xC4\x8A", "system", "user", "assistant"};

void set_limits(FunAsrNanoModel& m) {
  const FunAsrNanoHParams& hp = m.hparams;
  m.capabilities.max_audio_ms = static_cast<int64_t>(compute_max_audio_ms(hp));
  if (hp.dec_max_position_embeddings <= 0 || hp.frontend_hop_length <= 0 || hp.frontend_sample_rate <= 0 ||
      hp.frontend_lfr_n <= 0)
    return;
  m.ctx_limited = true;
  m.ctx_max = hp.dec_max_position_embeddings;
  m.fixed_prompt_tokens = 48;
  m.reserved_gen_tokens = 256;
  m.ms_per_ctx_token = static_cast<double>(hp.frontend_hop_length) * hp.frontend_lfr_n *
                       (hp.adaptor_use_low_frame_rate ? 8 : 1) * 1000.0 / hp.frontend_sample_rate;
  m.kv_elems_per_pos = static_cast<uint64_t>(hp.dec_n_layers) * static_cast<uint64_t>(hp.dec_head_dim) *
                       static_cast<uint64_t>(hp.dec_n_kv_heads) * 2ull;
}

void fill_lm_hparams(FunAsrNanoModel& m) {
  const FunAsrNanoHParams& hp = m.hparams;
  qwen3_asr::QwenAsrHParams& q = m.lm_hp;
  q.dec_n_layers = hp.dec_n_layers;
  q.dec_hidden = hp.dec_hidden;
  q.dec_intermediate = hp.dec_intermediate;
  q.dec_n_heads = hp.dec_n_heads;
  q.dec_n_kv_heads = hp.dec_n_kv_heads;
  q.dec_head_dim = hp.dec_head_dim;
  q.dec_rms_norm_eps = hp.dec_rms_norm_eps;
  q.dec_rope_theta = hp.dec_rope_theta;
  q.dec_max_position_embeddings = hp.dec_max_position_embeddings;
  q.dec_vocab_size = hp.dec_vocab_size;
  q.enc_output_dim = hp.adaptor_llm_dim;
  q.eos_id = hp.eos_id;
  q.bos_id = hp.bos_id;
  q.frontend_sample_rate = hp.frontend_sample_rate;
}

transcribe_status load_into(FunAsrNanoModel& m, const ModelFile& file, const transcribe_model_load_params* params) {
  if (transcribe_status st = read_model_header(m, file, "fun-asr-nano-2512", &set_capability_defaults);
      st != TRANSCRIBE_STATUS_OK)
    return st;
  if (transcribe_status st = m.tokenizer_.load(file.gguf); st != TRANSCRIBE_STATUS_OK) return st;
  (void)gguf::optional_str(file.gguf, "tokenizer.chat_template", kWho, "", m.chat_template);
  for (size_t i = 0; i < m.chat_ids.size(); ++i) {
    m.chat_ids[i] = m.tokenizer_.token_id(kChatPieces[i]);
    if (m.chat_ids[i] < 0) {
      log_printf(kErr, "funasr_nano: chat-template piece \"%s\" not in tokenizer", kChatPieces[i]);
      return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    }
  }
  FunAsrNanoHParams& hp = m.hparams;
  if (transcribe_status st = read_hparams(file.gguf, hp); st != TRANSCRIBE_STATUS_OK) return st;
  set_limits(m);
  if (transcribe_status st = causal_lm::take_tokenizer_ids(m, hp, kWho); st != TRANSCRIBE_STATUS_OK) return st;
  fill_lm_hparams(m);
  if (transcribe_status st = load_family_weights(m, file, params, kWho); st != TRANSCRIBE_STATUS_OK) return st;
  if (transcribe_status st = causal_lm::pack_layers_gate_up(m.backend_selection.primary, hp.dec_hidden,
                                                            hp.dec_intermediate, m.weights.lm.dec_layers,
                                                            m.packed_gate_up, kWho);
      st != TRANSCRIBE_STATUS_OK)
    return st;
  FbankConfig cfg;
  cfg.num_mels = hp.frontend_num_mels;
  cfg.sample_rate = hp.frontend_sample_rate;
  cfg.frame_length = hp.frontend_win_length;
  cfg.frame_shift = hp.frontend_hop_length;
  cfg.lfr_m = hp.frontend_lfr_m;
  cfg.lfr_n = hp.frontend_lfr_n;
  cfg.feature_dim = hp.enc_d_input;
  cfg.upscale_samples = hp.frontend_upscale_samples;
  cfg.apply_cmvn = hp.frontend_apply_cmvn;
  m.fbank = sensevoice::make_fbank(std::move(cfg));
  return TRANSCRIBE_STATUS_OK;
}

}  // namespace

FunAsrNanoModel::~FunAsrNanoModel() { causal_lm::release_model(*this); }

FunAsrNanoSession::~FunAsrNanoSession() { causal_lm::release_session(*this); }

transcribe_status load(const ModelFile& file, const transcribe_model_load_params* params, transcribe_model** out) {
  return load_model<FunAsrNanoModel>(file, arch_ops(), out,
                                     [&](FunAsrNanoModel& m) { return load_into(m, file, params); });
}

transcribe_status session_init(transcribe_model* model, const transcribe_session_params* params,
                               transcribe_session** out) {
  return causal_lm::init_session<FunAsrNanoSession, FunAsrNanoModel>(
      arch_ops(), model, params, true, 2048, out, [](const FunAsrNanoHParams& hp) {
        log_printf(kErr,
                   "funasr_nano init_context: KV cache allocation failed (n_ctx=2048, %d kv-heads x %d head-dim x %d "
                   "layers) — out of memory.",
                   hp.dec_n_kv_heads, hp.dec_head_dim, hp.dec_n_layers);
      });
}

}  // namespace transcribe::funasr_nano
