#pragma once
// For families that pair a Whisper-style encoder with this decoder: their own
// fields copied into the records the shared encoder and decoder graphs read.

#include "blocks/audio_lm/records.hpp"
#include "blocks/graph_family.hpp"
#include "blocks/lm_family.hpp"
#include "blocks/whisper_encoder/types.hpp"
#include "frontend/mel_file.hpp"

namespace transcribe::blocks {
struct Binder;
}  // namespace transcribe::blocks

namespace transcribe::audio_lm {

// Binds a Whisper-style encoder of width D over M mel bands with F-wide
// feed-forwards and P positions: the two convolutions, the position table,
// the final norm under `final_norm` ("enc.final_norm") and `layers` layers
// under "enc.blocks.<l>.".
void bind_whisper_encoder(blocks::Binder& b, int64_t D, int64_t M, int64_t F, int64_t P, int32_t layers,
                          const char* final_norm, whisper_encoder::WhisperWeights& w);

template <class From>
void fill_graph_hparams(const From& hp, whisper_encoder::WhisperHParams& e, HParams& q) {
  e.enc_n_layers = hp.enc_n_layers;
  e.enc_d_model = hp.enc_d_model;
  e.enc_n_heads = hp.enc_n_heads;
  e.enc_ffn_dim = hp.enc_ffn_dim;
  e.enc_num_mel_bins = hp.enc_num_mel_bins;
  e.enc_max_source_positions = hp.enc_max_source_positions;
  e.enc_activation = hp.enc_activation;
  causal_lm::copy_decoder_shape(hp, q);
  q.dec_rms_norm_eps = hp.rms_norm_eps;
  q.dec_rope_theta = hp.rope_theta;
  q.enc_output_dim = hp.dec_hidden;
  q.frontend.sample_rate = hp.sample_rate;
}

// The end of such a family's load: the graphs' fields, the mel front end, the
// tensors and the packed feed-forward. Log lines start with `who`.
template <class Model>
transcribe_status load_encoder_and_decoder(Model& m, const ModelFile& file, const transcribe_model_load_params* params,
                                           const char* who) {
  const auto& hp = m.hparams;
  fill_graph_hparams(hp, m.enc_hp, m.lm_hp);
  if (transcribe_status st = load_mel_frontend(file, who, mel_config(hp), m.frontend); st != TRANSCRIBE_STATUS_OK)
    return st;
  if (transcribe_status st = load_family_weights(m, file, params, who); st != TRANSCRIBE_STATUS_OK) return st;
  return causal_lm::pack_layers_gate_up(m.backend_selection.primary, hp.dec_hidden, hp.dec_intermediate,
                                        m.weights.lm.dec_layers, m.packed_gate_up, who);
}

}  // namespace transcribe::audio_lm
