// The "sortformer" architecture record.
#pragma once

#include "core/model.hpp"

namespace transcribe::sortformer {

const ArchOps& arch_ops();

}  // namespace transcribe::sortformer
