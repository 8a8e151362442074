// The "canary_qwen" architecture record.
#pragma once

#include "core/model.hpp"

namespace transcribe::canary_qwen {

const ArchOps& arch_ops();

}  // namespace transcribe::canary_qwen
