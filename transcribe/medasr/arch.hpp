// The "medasr" architecture record.
#pragma once

#include "core/model.hpp"

namespace transcribe::medasr {

const ArchOps& arch_ops();

}  // namespace transcribe::medasr
