#pragma once
// Building a mel front end from what a model file states.

#include <optional>

#include "core/model.hpp"
#include "frontend/mel.hpp"

namespace transcribe {

// The settings every mel family's hyper-parameters name alike; the caller
// sets anything its family fixes or maps.
template <class HParams>
MelFrontendConfig mel_config(const HParams& hp) {
  MelFrontendConfig cfg;
  cfg.sample_rate = hp.sample_rate;
  cfg.num_mels = hp.num_mels;
  cfg.n_fft = hp.n_fft;
  cfg.win_length = hp.win_length;
  cfg.hop_length = hp.hop_length;
  cfg.pre_emphasis = hp.pre_emphasis;
  cfg.f_min = hp.f_min;
  cfg.f_max = hp.f_max;
  cfg.pad_mode = hp.pad_mode;
  cfg.window = hp.window;
  cfg.normalize = hp.normalize;
  return cfg;
}

// The bank built when the file stores none.
enum class BuiltBank { slaney, htk };

// Takes the file's "frontend.mel_filterbank" and "frontend.window" tables
// when present (sized by cfg) and builds the front end into `out`.
transcribe_status load_mel_frontend(const ModelFile& file, const char* who, MelFrontendConfig cfg,
                                    std::optional<MelFrontend>& out, BuiltBank built = BuiltBank::slaney);

}  // namespace transcribe
