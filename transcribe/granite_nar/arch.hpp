// The "granite_speech_nar" architecture record.
#pragma once

#include "core/model.hpp"

namespace transcribe::granite_nar {

const ArchOps& arch_ops();

}  // namespace transcribe::granite_nar
