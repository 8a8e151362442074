// What loading and session creation share between the two families.
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <memory>

#include "blocks/conformer_encdec/model.hpp"
#include "core/gguf_read.hpp"
#include "core/log.hpp"
#include "core/model_weights.hpp"
#include "core/weights.hpp"
#include "frontend/mel_file.hpp"

namespace transcribe::conformer_encdec {

// The line is expanded into its own buffer first and then passed as an argument, so a percent sign
// in the expanded text is not read as a format again. Text beyond 1023 characters is cut.
void say(int32_t level, const Family& f, const char* line, ...) {
  if (line == nullptr) return;
  char text[1024];
  va_list ap;
  va_start(ap, line);
  std::vsnprintf(text, sizeof text, line, ap);
  va_end(ap);
  log_printf(level, "%s %s", f.who, text);
}

transcribe_status build_frontend(EncDecModel& m, const ModelFile& file, const FrontendParams& fe, const char* who) {
  MelFrontendConfig cfg = mel_config(fe);
  // These two replace whatever the keys produced. check_frontend admits only "hann" and
  // "per_feature", so no accepted file loses a setting here.
  cfg.window = "hann_symmetric";
  cfg.normalize = "per_feature";
  return load_mel_frontend(file, who, std::move(cfg), m.frontend);
}

void fill_encoder_geometry(fastconformer::HParams& enc, int32_t n_layers, int32_t d_model, int32_t n_heads,
                           int32_t d_ff, int32_t conv_kernel, int32_t factor, int32_t channels, int32_t pos_max,
                           const FrontendParams& fe) {
  enc.n_layers = n_layers;
  enc.d_model = d_model;
  enc.n_heads = n_heads;
  enc.d_ff = d_ff;
  enc.conv_kernel = conv_kernel;
  enc.subsampling_factor = factor;
  enc.subsampling_channels = channels;
  enc.pos_emb_max_len = pos_max;
  enc.use_bias = true;  // every bias tensor is required, whatever the file says
  enc.num_mels = fe.num_mels;
  enc.sample_rate = fe.sample_rate;
  enc.n_fft = fe.n_fft;
  enc.win_length = fe.win_length;
  enc.hop_length = fe.hop_length;
}

// Pointwise kernels are not promoted here; promote_pointwise is a call of its own.
transcribe_status load_weights(EncDecModel& m, const ModelFile& file, const transcribe_model_load_params* params,
                               transcribe_status (*bind)(EncDecModel& m)) {
  const char* who = m.family->who;
  // Holds the model by reference, as does the bind lambda below, so `m` must outlive the load.
  const auto adopt = [&m](ggml_tensor* t) { return fastconformer::adopt_grouped_weight(m.encoder_weights, t); };
  if (transcribe_status st = gguf::load_model_weights(file, params, who, m,
                                                      {m.weights_ctx, m.selection, m.weights_buffer, adopt},
                                                      [&m, bind] { return bind(m); });
      st != TRANSCRIBE_STATUS_OK)
    return st;
  // Has to follow the load: it works on the loaded blocks and takes the last backend of the
  // selection passed to that load. What it creates goes to bn_ctx and bn_buffer, owned by the
  // model. Whatever status it fails with, the caller sees a backend error.
  if (transcribe_status st = fastconformer::fold_batch_norm(m.encoder_weights.blocks, m.encoder.d_model,
                                                       m.selection.backends.back(), m.bn_ctx, m.bn_buffer, who);
      st != TRANSCRIBE_STATUS_OK)
    return TRANSCRIBE_STATUS_BACKEND_ERROR;
  return TRANSCRIBE_STATUS_OK;
}

transcribe_status promote_pointwise(EncDecModel& m) {
  std::vector<PromoteEntry> entries;
  // Iterates by reference because each entry stores the address of the block's own field, next to
  // the tensor it points at now; with a copy the addresses would dangle. Kernels that are absent
  // or not F16 are left out.
  for (auto& b : m.encoder_weights.blocks) {
    if (b.pointwise1_w != nullptr && b.pointwise1_w->type == GGML_TYPE_F16) entries.push_back({&b.pointwise1_w, b.pointwise1_w});
    if (b.pointwise2_w != nullptr && b.pointwise2_w->type == GGML_TYPE_F16) entries.push_back({&b.pointwise2_w, b.pointwise2_w});
  }
  return promote_conv_pw_f16(m.selection, entries, m.family->who, m.pw_ctx, m.pw_buffer);
}

transcribe_status session_init_for(const ArchOps& arch, transcribe_model* model, const transcribe_session_params* params,
                                   transcribe_session** out) {
  if (out == nullptr) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  *out = nullptr;
  // The architecture is compared by address, and this is what justifies the static_cast to
  // EncDecModel further down.
  if (model == nullptr || model->arch != &arch) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  // The session stays owned here until the release at the end hands it to the caller.
  auto s = std::make_unique<EncDecSession>();
  take_session_params(*s, model, params);
  const auto* m = static_cast<const EncDecModel*>(model);
  // The encoder's default is flash attention everywhere but on Metal, the decoder's is always on.
  // The environment overrides are applied after both defaults, so they can change either.
  s->encoder_flash = m->selection.primary_kind != TRANSCRIBE_BACKEND_KIND_METAL;
  s->decoder_flash = true;
  env::apply_flash_overrides(s->encoder_flash, s->decoder_flash);
  *out = s.release();
  return TRANSCRIBE_STATUS_OK;
}

// Backends and scheduler are created once and kept for later runs. If creation fails, `sched`
// stays null and the next call tries again.
transcribe_status ensure_sched(EncDecSession& s, const EncDecModel& m) {
  if (s.sched == nullptr) {
    if (transcribe_status st = backend::start_session_backends(m.selection, m.family->who, s.backends);
        st != TRANSCRIBE_STATUS_OK)
      return st;
    bool out_of_memory = false;
    s.sched.reset(backend::new_sched(s.backends.backends, 16384, m.family->who, out_of_memory));
    if (s.sched == nullptr) {
      log_printf(TRANSCRIBE_LOG_LEVEL_ERROR, "%s run: ggml_backend_sched_new failed", m.family->who);
      // The flag filled by new_sched separates running out of memory from other failures.
      return out_of_memory ? TRANSCRIBE_STATUS_OUT_OF_MEMORY : TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    }
  }
  // Outside the null check on purpose: it runs on every call, so the session's current thread
  // count also reaches a scheduler that already exists.
  backend::set_pooled_threads(s.sched, s.backends.backends, s.n_threads, s.threads, s.max_threads);
  return TRANSCRIBE_STATUS_OK;
}

}  // namespace transcribe::conformer_encdec
