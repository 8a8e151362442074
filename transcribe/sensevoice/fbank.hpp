// The filter-bank front end of the SenseVoice family, which FunASR-Nano
// builds its own with.
#pragma once

#include <memory>

#include "frontend/fbank.hpp"

namespace transcribe::sensevoice {

std::unique_ptr<Fbank> make_fbank(FbankConfig config);

}  // namespace transcribe::sensevoice
