// The "parakeet" architecture record.
#pragma once

#include "core/model.hpp"

namespace transcribe::parakeet {

const ArchOps& arch_ops();

}  // namespace transcribe::parakeet
