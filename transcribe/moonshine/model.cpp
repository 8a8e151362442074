#include "moonshine/model.hpp"

#include <algorithm>
#include <memory>

#include "core/gguf_read.hpp"
#include "core/load_model.hpp"
#include "core/log.hpp"
#include "core/model_weights.hpp"
#include "core/weights.hpp"
#include "moonshine/arch.hpp"

namespace transcribe::moonshine {
namespace {

constexpr const char* kWho = "moonshine";

transcribe_status load_into(MoonshineModel& m, const ModelFile& file, const transcribe_model_load_params* params) {
  const gguf_context* meta = file.gguf;
  // Capability defaults of the raw-audio families: 16 kHz, no timestamps, no translation.
  m.capabilities.sample_rate = 16000;
  m.capabilities.timestamps = 0;
  m.capabilities.translate = false;
  m.features |= uint64_t{1} << 3;
  m.set_languages({});
  if (transcribe_status st = gguf::read_capability_flags(meta, m.capabilities); st != TRANSCRIBE_STATUS_OK) return st;
  if (transcribe_status st = gguf::read_language_metadata(meta, m); st != TRANSCRIBE_STATUS_OK) return st;
  if (transcribe_status st = m.tokenizer_.load(meta); st != TRANSCRIBE_STATUS_OK) return st;
  if (transcribe_status st = read_hparams(meta, m.hparams); st != TRANSCRIBE_STATUS_OK) return st;
  m.capabilities.max_audio_ms = std::max<int64_t>(0, int64_t{m.hparams.max_position_embeddings} * 250);

  return gguf::load_model_weights(file, params, kWho, m, {m.weights_ctx, m.selection, m.weights_buffer},
                                  [&m] { return bind_weights(m.weights_ctx, m.hparams, m.weights); });
}

}  // namespace

MoonshineSession::~MoonshineSession() {
  cache.reset();
}

transcribe_status load(const ModelFile& file, const transcribe_model_load_params* params, transcribe_model** out) {
  return load_model<MoonshineModel>(file, arch_ops(), out, [&](MoonshineModel& m) {
    m.variant = file.variant.empty() ? "moonshine" : file.variant;
    return load_into(m, file, params);
  });
}

transcribe_status session_init(transcribe_model* model, const transcribe_session_params* params,
                               transcribe_session** out) {
  if (out == nullptr) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  *out = nullptr;
  if (model == nullptr || model->arch != &arch_ops()) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  auto s = std::make_unique<MoonshineSession>();
  s->model = model;
  if (params != nullptr) {
    s->n_threads = params->n_threads;
    s->kv_type = params->kv_type;
  }
  const auto* m = static_cast<const MoonshineModel*>(model);
  s->flash_encoder = true;
  s->flash_decoder = m->selection.primary_kind != TRANSCRIBE_BACKEND_KIND_METAL;
  env::apply_flash_overrides(s->flash_encoder, s->flash_decoder);
  *out = s.release();
  return TRANSCRIBE_STATUS_OK;
}

void write_text_result(transcribe_session& s, const Tokenizer& tok, const std::vector<int32_t>& tokens) {
  if (tokens.empty()) return;
  s.raw_text = tok.decode(tokens.data(), static_cast<int32_t>(tokens.size()));
  s.full_text = !s.raw_text.empty() && s.raw_text[0] == ' ' ? s.raw_text.substr(1) : s.raw_text;
  SegmentRecord seg;
  seg.text = s.full_text;
  s.segments.push_back(std::move(seg));
  s.timestamp_kind = 0;
  s.has_result = true;
}

}  // namespace transcribe::moonshine
