// The "moss" architecture record.
#pragma once

#include "core/model.hpp"

namespace transcribe::moss {

const ArchOps& arch_ops();

}  // namespace transcribe::moss
