// The "voxtral_realtime" architecture record.
#pragma once

#include "core/model.hpp"

namespace transcribe::voxtral_realtime {

const ArchOps& arch_ops();

}  // namespace transcribe::voxtral_realtime
