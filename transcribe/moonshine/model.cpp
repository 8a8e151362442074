/*
 * Gives the shared encoder-decoder loader and session opener the parts particular to Moonshine,
 * such as its hparams reader, weight binder and audio limit.
 */
#include "moonshine/model.hpp"

#include <algorithm>
#include <memory>

#include "blocks/load_family.hpp"
#include "moonshine/arch.hpp"

namespace transcribe::moonshine {
namespace {

// Allows 250 ms of audio for each decoder position, so 194 positions give 48500 ms. The value is
// widened before the multiplication, which therefore cannot overflow 32 bits.
int64_t max_audio_ms_for(const HParams& hp) { return std::max<int64_t>(0, int64_t{hp.max_position_embeddings} * 250); }

}  // namespace

transcribe_status load(const ModelFile& file, const transcribe_model_load_params* params, transcribe_model** out) {
  // Built on the first load and shared by later ones; it holds nothing about a particular file.
  static const encdec::FamilyLoad<MoonshineModel> family{"moonshine",   "moonshine",
                                                         &encdec::set_raw_audio_defaults, &read_hparams,
                                                         &max_audio_ms_for, &bind_weights};
  return encdec::load_family(file, params, arch_ops(), family, out);
}

transcribe_status session_init(transcribe_model* model, const transcribe_session_params* params,
                               transcribe_session** out) {
  return encdec::open_session<MoonshineSession>(model, arch_ops(), params, false, out);
}

}  // namespace transcribe::moonshine
