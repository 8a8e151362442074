#pragma once
// The size limit of a memory note the agent writes.
#include <cstddef>

#include "core/error/error.hpp"

namespace host::memory_tool {

inline constexpr std::size_t kMaxNoteBytes = 32768;

// "content exceeds <limit> bytes"
Error content_exceeds_error(std::size_t limit);

}  // namespace host::memory_tool
