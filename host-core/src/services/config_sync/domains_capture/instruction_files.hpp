#pragma once
// Instruction files (AGENTS.md): where the global one lives, and reading, replacing and
// removing one without ever following a symbolic link or leaving a half-written file.
#include <optional>
#include <string>

#include "core/error/error.hpp"
#include "core/fs/fs.hpp"

namespace host::config_sync::domains_capture {

inline constexpr std::string_view kInstructionFileName = "AGENTS.md";

// home/.kiv/agent/AGENTS.md; none without a home folder.
std::optional<std::string> global_instruction_path();
Result<std::string> require_global_instruction_path();

// None for a missing file, a folder, a link or blank text; a failure for bytes that are not UTF-8.
Result<std::optional<std::string>> read_instruction_file(const std::string& path, fs::Filesystem& fs = fs::real());
// Creates the missing folders; the new content appears whole, through a temporary sibling.
Status replace_instruction_file(const std::string& path, std::string_view text, fs::Filesystem& fs = fs::real());
// A missing file or a folder is left as it is.
Status remove_instruction_file(const std::string& path, fs::Filesystem& fs = fs::real());

}  // namespace host::config_sync::domains_capture
