// The "granite_speech" architecture record.
#pragma once

#include "core/model.hpp"

namespace transcribe::granite {

const ArchOps& arch_ops();

}  // namespace transcribe::granite
