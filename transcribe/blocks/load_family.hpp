// Loading a model of either Moonshine family: the file's header over the
// family's capability defaults, the tokenizer, the family's hyper-parameters,
// its maximum audio length, then its weights.
#pragma once

#include <cstdint>

#include "core/load_model.hpp"
#include "core/model.hpp"
#include "core/model_weights.hpp"
#include "transcribe.h"

namespace transcribe::encdec {

// The raw-audio families' defaults: 16 kHz, no timestamps, no translation.
inline void set_raw_audio_defaults(transcribe_model& model) {
  model.capabilities.sample_rate = 16000;
  model.capabilities.timestamps = 0;
  model.capabilities.translate = false;
  model.features |= uint64_t{1} << 3;
}

template <class Model>
struct FamilyLoad {
  using HParams = decltype(Model::hparams);
  using Weights = decltype(Model::weights);
  const char* who;      // names the family in log lines
  const char* variant;  // when the file names none
  void (*defaults)(transcribe_model&);
  transcribe_status (*read)(const gguf_context*, HParams&);
  int64_t (*max_audio_ms)(const HParams&);
  transcribe_status (*bind)(ggml_context*, const HParams&, Weights&);
};

template <class Model>
transcribe_status load_family(const ModelFile& file, const transcribe_model_load_params* params, const ArchOps& arch,
                              const FamilyLoad<Model>& f, transcribe_model** out) {
  return load_model<Model>(file, arch, out, [&](Model& m) {
    if (transcribe_status st = read_model_header(m, file, f.variant, f.defaults); st != TRANSCRIBE_STATUS_OK) return st;
    if (transcribe_status st = m.tokenizer_.load(file.gguf.get()); st != TRANSCRIBE_STATUS_OK) return st;
    if (transcribe_status st = f.read(file.gguf.get(), m.hparams); st != TRANSCRIBE_STATUS_OK) return st;
    m.capabilities.max_audio_ms = f.max_audio_ms(m.hparams);
    return gguf::load_model_weights(file, params, f.who, m, {m.weights_ctx, m.selection, m.weights_buffer},
                                    [&m, &f] { return f.bind(m.weights_ctx.get(), m.hparams, m.weights); });
  });
}

}  // namespace transcribe::encdec
