/*
 * Checks the sizes, reads the file's optional filterbank and window tables into the config, then
 * constructs the front end from it; a failure returns before `out` is touched.
 */
#include "frontend/mel_file.hpp"

#include "core/hparam_reader.hpp"
#include "core/weights.hpp"

namespace transcribe {

transcribe_status load_mel_frontend(const ModelFile& file, const char* who, MelFrontendConfig cfg,
                                    std::optional<MelFrontend>& out, BuiltBank built) {
  // The front end trusts its sizes; whatever a family checked, these hold.
  if (transcribe_status st =
          gguf::check_frontend_sizes(who, cfg.num_mels, cfg.n_fft, cfg.win_length, cfg.hop_length, cfg.sample_rate);
      st != TRANSCRIBE_STATUS_OK)
    return st;
  // One row of n_fft / 2 + 1 weights per band: n_fft 512 with 128 bands gives 257 * 128 = 32896.
  const size_t bins = static_cast<size_t>(cfg.n_fft / 2 + 1) * static_cast<size_t>(cfg.num_mels);
  transcribe_status st = gguf::read_f32_tensor(file.gguf.get(), file, "frontend.mel_filterbank", bins, who, cfg.filterbank);
  if (st != TRANSCRIBE_STATUS_OK && st != 1) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  // Slaney needs no branch: MelFrontend builds that bank itself when the filterbank is empty.
  if (cfg.filterbank.empty() && built == BuiltBank::htk) cfg.filterbank = htk_filterbank(cfg);
  st = gguf::read_f32_tensor(file.gguf.get(), file, "frontend.window", static_cast<size_t>(cfg.win_length), who,
                             cfg.window_table);
  if (st != TRANSCRIBE_STATUS_OK && st != 1) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  // Constructed in place, as MelFrontend can be neither copied nor moved.
  out.emplace(std::move(cfg));
  return TRANSCRIBE_STATUS_OK;
}

}  // namespace transcribe
