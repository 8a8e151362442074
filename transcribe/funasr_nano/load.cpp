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

namespace transcribe::funasr_nano {

namespace {

// Builds a ready FunAsrNanoModel from a GGUF file and opens sessions on it, with the shared
// causal-LM helpers doing most of the work. load wraps load_into, which fills the model in stages
// and returns at the first one that fails. The stages depend on each other: hparams feed the
// limits, the decoder fields and the filter bank, and the weights must be loaded before their
// layers can be packed.
constexpr const char* kWho = "funasr_nano";

// The last argument of limit_context is the audio time of one token in milliseconds: 160 × 6 × 8 ×
// 1000 / 16000 = 480 at the low frame rate, 60 without it.
void set_limits(FunAsrNanoModel& m) {
  const FunAsrNanoHParams& hp = m.hparams;
  m.capabilities.max_audio_ms = static_cast<int64_t>(compute_max_audio_ms(hp));
  // Guards the division by the sample rate. A context of 1 to 304 positions passes this test
  // although compute_max_audio_ms returned 0 for it.
  if (hp.dec_max_position_embeddings <= 0 || hp.frontend.hop_length <= 0 || hp.frontend.sample_rate <= 0 ||
      hp.frontend.lfr_n <= 0)
    return;
  causal_lm::limit_context(m, hp, 48,
                           static_cast<double>(hp.frontend.hop_length) * hp.frontend.lfr_n *
                               (hp.adaptor_use_low_frame_rate ? 8 : 1) * 1000.0 / hp.frontend.sample_rate);
}

transcribe_status load_into(FunAsrNanoModel& m, const ModelFile& file, const transcribe_model_load_params* params) {
  if (transcribe_status st = causal_lm::load_chat_tokenizer(m, file, "fun-asr-nano-2512", &set_capability_defaults,
                                                            audio_lm::kChatPieces, kWho);
      st != TRANSCRIBE_STATUS_OK)
    return st;
  FunAsrNanoHParams& hp = m.hparams;
  if (transcribe_status st = read_hparams(file.gguf.get(), hp); st != TRANSCRIBE_STATUS_OK) return st;
  set_limits(m);
  if (transcribe_status st = causal_lm::take_tokenizer_ids(m, hp, kWho); st != TRANSCRIBE_STATUS_OK) return st;
  // The shared decoder graphs read m.lm_hp rather than hparams, so a decoder field changed after
  // this copy wouldn't reach them.
  causal_lm::copy_decoder_fields(hp, hp.adaptor_llm_dim, m.lm_hp);
  if (transcribe_status st = load_family_weights(m, file, params, kWho); st != TRANSCRIBE_STATUS_OK) return st;
  // Works on the decoder layers that the weight loading has just filled, so it can't move above
  // that step.
  if (transcribe_status st = causal_lm::pack_layers_gate_up(m.backend_selection.primary, hp.dec_hidden,
                                                            hp.dec_intermediate, m.weights.lm.dec_layers,
                                                            m.packed_gate_up, kWho);
      st != TRANSCRIBE_STATUS_OK)
    return st;
  FbankConfig cfg;
  cfg.num_mels = hp.frontend.num_mels;
  cfg.sample_rate = hp.frontend.sample_rate;
  cfg.frame_length = hp.frontend.win_length;
  cfg.frame_shift = hp.frontend.hop_length;
  cfg.lfr_m = hp.frontend.lfr_m;
  cfg.lfr_n = hp.frontend.lfr_n;
  // read_hparams has made sure that this equals num_mels × lfr_m, so the filter bank's rows fit
  // the encoder's input.
  cfg.feature_dim = hp.enc_d_input;
  cfg.upscale_samples = hp.frontend.upscale_samples;
  cfg.apply_cmvn = hp.frontend.apply_cmvn;
  // Built last; run and run_batch refuse a model whose fbank is null.
  m.fbank = std::make_unique<Fbank>(std::move(cfg));
  return TRANSCRIBE_STATUS_OK;
}

}  // namespace

transcribe_status load(const ModelFile& file, const transcribe_model_load_params* params, transcribe_model** out) {
  // The lambda holds file and params by reference, so it is valid only during this call.
  return load_model<FunAsrNanoModel>(file, arch_ops(), out,
                                     [&](FunAsrNanoModel& m) { return load_into(m, file, params); });
}

transcribe_status session_init(transcribe_model* model, const transcribe_session_params* params,
                               transcribe_session** out) {
  return causal_lm::init_session_logged<FunAsrNanoSession, FunAsrNanoModel>(arch_ops(), model, params, true, 2048,
                                                                             out, kWho);
}

}  // namespace transcribe::funasr_nano
