#include "moonshine_streaming/model.hpp"

#include <algorithm>
#include <memory>

#include "core/gguf_read.hpp"
#include "core/load_model.hpp"
#include "core/log.hpp"
#include "core/model_weights.hpp"
#include "core/weights.hpp"
#include "moonshine_streaming/arch.hpp"

namespace transcribe::moonshine_streaming {
namespace {

constexpr const char* kWho = "moonshine_streaming";

transcribe_status load_into(MoonshineStreamingModel& m, const ModelFile& file,
                            const transcribe_model_load_params* params) {
  const gguf_context* meta = file.gguf;
  set_capability_defaults(m);
  m.set_languages({});
  if (transcribe_status st = gguf::read_capability_flags(meta, m.capabilities); st != TRANSCRIBE_STATUS_OK) return st;
  if (transcribe_status st = gguf::read_language_metadata(meta, m); st != TRANSCRIBE_STATUS_OK) return st;
  if (transcribe_status st = m.tokenizer_.load(meta); st != TRANSCRIBE_STATUS_OK) return st;
  if (transcribe_status st = read_hparams(meta, m.hparams); st != TRANSCRIBE_STATUS_OK) return st;
  m.capabilities.max_audio_ms = max_audio_ms_for(m.hparams);

  return gguf::load_model_weights(file, params, kWho, m, {m.weights_ctx, m.selection, m.weights_buffer},
                                  [&m] { return bind_weights(m.weights_ctx, m.hparams, m.weights); });
}

}  // namespace

MoonshineStreamingSession::~MoonshineStreamingSession() {
  kv_cache.reset();
}

void set_capability_defaults(transcribe_model& model) {
  model.capabilities.sample_rate = 16000;
  model.capabilities.timestamps = 0;
  model.capabilities.translate = false;
  model.capabilities.streaming = true;
  model.features |= uint64_t{1} << 3;
}

bool accepts_ext_kind(const transcribe_model*, int32_t where, uint32_t kind) {
  return where == 1 && kind == TRANSCRIBE_EXT_MSST;
}

transcribe_status load(const ModelFile& file, const transcribe_model_load_params* params, transcribe_model** out) {
  return load_model<MoonshineStreamingModel>(file, arch_ops(), out, [&](MoonshineStreamingModel& m) {
    m.variant = file.variant.empty() ? "moonshine-streaming" : file.variant;
    return load_into(m, file, params);
  });
}

transcribe_status session_init(transcribe_model* model, const transcribe_session_params* params,
                               transcribe_session** out) {
  if (out == nullptr) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  *out = nullptr;
  if (model == nullptr || model->arch != &arch_ops()) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  auto s = std::make_unique<MoonshineStreamingSession>();
  s->model = model;
  if (params != nullptr) {
    s->n_threads = params->n_threads;
    s->kv_type = params->kv_type;
  }
  s->flash_encoder = s->flash_decoder = true;
  env::apply_flash_overrides(s->flash_encoder, s->flash_decoder);
  *out = s.release();
  return TRANSCRIBE_STATUS_OK;
}

}  // namespace transcribe::moonshine_streaming
