/*
 * Translates the audio-LM records into the shared causal decoder's own types, field by field, and
 * sets these families' common capabilities. The views hold copied numbers and tensor pointers, and
 * own no tensors.
 */
#include "blocks/audio_lm/records.hpp"

namespace transcribe::audio_lm {

void set_capability_defaults(transcribe_model& model) {
  model.capabilities.sample_rate = 16000;
  model.capabilities.timestamps = TRANSCRIBE_TIMESTAMPS_NONE;
  model.capabilities.translate = false;
  model.features |= uint64_t{1} << 3;
}

causal_lm::Hparams lm_hparams(const HParams& hp) {
  causal_lm::Hparams h;
  h.n_head = hp.dec_n_heads;
  h.n_head_kv = hp.dec_n_kv_heads;
  h.head_dim = hp.dec_head_dim;
  h.n_ctx_orig = hp.dec_max_position_embeddings;
  h.rms_eps = hp.dec_rms_norm_eps;
  h.rope_theta = hp.dec_rope_theta;
  h.attn_scale = hp.dec_attention_multiplier;
  h.residual_scale = hp.dec_residual_multiplier;
  return h;
}

// The unpacked gate and up pointers stay null in the view, so ffn_gate_up must be filled before
// this call.
causal_lm::LayerWeights lm_layer(const DecoderLayer& l) {
  causal_lm::LayerWeights w;
  w.attn_norm = l.attn_norm;
  w.ffn_norm = l.ffn_norm;
  w.wq = l.wq;
  w.wk = l.wk;
  w.wv = l.wv;
  w.wo = l.wo;
  w.q_norm = l.q_norm;
  w.k_norm = l.k_norm;
  w.ffn_gate_up = l.ffn_gate_up;
  w.ffn_down = l.ffn_down;
  return w;
}

}  // namespace transcribe::audio_lm
