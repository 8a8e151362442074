// The "moonshine_streaming" architecture record.
#pragma once

#include "core/model.hpp"

namespace transcribe::moonshine_streaming {

const ArchOps& arch_ops();

}  // namespace transcribe::moonshine_streaming
