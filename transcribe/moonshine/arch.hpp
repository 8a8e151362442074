// The "moonshine" architecture record.
#pragma once

#include "core/model.hpp"

namespace transcribe::moonshine {

const ArchOps& arch_ops();

}  // namespace transcribe::moonshine
