/*
 * Plugs the streaming family into the shared encoder-decoder code: load passes this family's
 * callbacks to the common loader, session_init opens a session of its own type, and both use the
 * record from arch_ops.
 */
#include "moonshine_streaming/model.hpp"

#include <algorithm>
#include <memory>

#include "blocks/load_family.hpp"
#include "moonshine_streaming/arch.hpp"

namespace transcribe::moonshine_streaming {

void set_capability_defaults(transcribe_model& model) {
  encdec::set_raw_audio_defaults(model);
  // Set after the shared defaults so that they can't overwrite it.
  model.capabilities.streaming = true;
}

bool accepts_ext_kind(const transcribe_model*, int32_t where, uint32_t kind) {
  return where == 1 && kind == TRANSCRIBE_EXT_MSST;
}

transcribe_status load(const ModelFile& file, const transcribe_model_load_params* params, transcribe_model** out) {
  // Static, so the callback table is built once, on the first load, and stays valid afterwards.
  static const encdec::FamilyLoad<MoonshineStreamingModel> family{
      "moonshine_streaming", "moonshine-streaming", &set_capability_defaults, &read_hparams, &max_audio_ms_for,
      &bind_weights};
  return encdec::load_family(file, params, arch_ops(), family, out);
}

transcribe_status session_init(transcribe_model* model, const transcribe_session_params* params,
                               transcribe_session** out) {
  return encdec::open_session<MoonshineStreamingSession>(model, arch_ops(), params, true, out);
}

}  // namespace transcribe::moonshine_streaming
