// The "qwen3_asr" architecture record.
#pragma once

#include "core/model.hpp"

namespace transcribe::qwen3_asr {

const ArchOps& arch_ops();

}  // namespace transcribe::qwen3_asr
