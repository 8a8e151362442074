// The "sensevoice" architecture record.
#pragma once

#include "core/model.hpp"

namespace transcribe::sensevoice {

const ArchOps& arch_ops();

}  // namespace transcribe::sensevoice
