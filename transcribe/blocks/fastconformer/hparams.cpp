#include "blocks/fastconformer/hparams.hpp"

#include "core/model.hpp"

namespace transcribe::fastconformer {

void set_capability_defaults(transcribe_model& model) {
  model.capabilities.sample_rate = 16000;
  model.capabilities.timestamps = TRANSCRIBE_TIMESTAMPS_TOKEN;
  model.capabilities.translate = false;
  model.features |= 8u;
}

int32_t subsampled_bins(const HParams& hp) {
  const int32_t M = hp.num_mels;
  if (hp.att_context_style == AttContextStyle::chunked_limited) return ((M / 2 + 1) / 2 + 1) / 2 + 1;
  return ((M - 1) / 2 / 2) / 2 + 1;
}

}  // namespace transcribe::fastconformer
