// The "funasr_nano" architecture record.
#pragma once

#include "core/model.hpp"

namespace transcribe::funasr_nano {

const ArchOps& arch_ops();

}  // namespace transcribe::funasr_nano
