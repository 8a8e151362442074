// The "gigaam" architecture record.
#pragma once

#include "core/model.hpp"

namespace transcribe::gigaam {

const ArchOps& arch_ops();

}  // namespace transcribe::gigaam
