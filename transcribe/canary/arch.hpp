// The "canary" architecture record.
#pragma once

#include "core/model.hpp"

namespace transcribe::canary {

const ArchOps& arch_ops();

}  // namespace transcribe::canary
