// The FastConformer encoder's size keys, read alike by the families that carry one.
#pragma once

#include <string>

#include "core/hparam_reader.hpp"

namespace transcribe::conformer {

// Layers, width, heads, feed-forward width, convolution kernel, subsampling
// factor and channels, and the position table's length, under `prefix`
// ("stt.<family>.encoder.").
template <class HParams>
void read_encoder_sizes(gguf::HparamReader& r, const std::string& prefix, HParams& hp) {
  r.u32((prefix + "n_layers").c_str(), hp.enc_n_layers);
  r.u32((prefix + "d_model").c_str(), hp.enc_d_model);
  r.u32((prefix + "n_heads").c_str(), hp.enc_n_heads);
  r.u32((prefix + "d_ff").c_str(), hp.enc_d_ff);
  r.u32((prefix + "conv_kernel").c_str(), hp.enc_conv_kernel);
  r.u32((prefix + "subsampling_factor").c_str(), hp.enc_subsampling_factor);
  r.u32((prefix + "subsampling_channels").c_str(), hp.enc_subsampling_channels);
  r.u32((prefix + "pos_emb_max_len").c_str(), hp.enc_pos_emb_max_len);
}

}  // namespace transcribe::conformer
