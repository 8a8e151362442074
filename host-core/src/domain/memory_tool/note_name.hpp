#pragma once
// The file name a note gets from the name its writer gave it.
#include <expected>
#include <string>
#include <string_view>

#include "domain/memory_tool/errors.hpp"

namespace host::memory_tool {

inline constexpr std::size_t kMaxNameChars = 64;

// "My Notes.markdown" -> "my-notes.md": a lower-case slug of letters, digits and '_' joined
// by '-', at most 64 characters, device names of Windows prefixed with "note-". Errors carry
// MEMORY_INVALID_ARGUMENT.
std::expected<std::string, MemoryToolError> validate_note_name(std::string_view name);

}  // namespace host::memory_tool
