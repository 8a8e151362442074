#pragma once
// The last step of every memory file rewrite.
#include <string>

#include "error/error.hpp"
#include "fs/fs.hpp"

namespace host::user_memory {

// Renames a finished, flushed temporary over `target` (replacing it) and flushes the folder,
// so the move survives a crash once this returns. The platform's error otherwise.
Status replace_file(const std::string& tmp, const std::string& target, fs::Filesystem& fs = fs::real());

}  // namespace host::user_memory
