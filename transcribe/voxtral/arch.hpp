// The "voxtral" architecture record.
#pragma once

#include "core/model.hpp"

namespace transcribe::voxtral {

const ArchOps& arch_ops();

}  // namespace transcribe::voxtral
