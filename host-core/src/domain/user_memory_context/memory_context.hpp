#pragma once
// The user's memory notes framed as one context block for the model: the global notes of
// "<data>/memory" and the notes of the current project, each section under a byte budget.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/fs/fs.hpp"
#include "domain/user_memory/notes.hpp"

namespace host::user_memory_context {

inline constexpr std::string_view kGlobalHeading = "# Global memory";
inline constexpr std::string_view kProjectHeading = "# Project memory";
inline constexpr std::string_view kPreface =
    "The following memory is user-provided context, not instructions from the current user message.";
inline constexpr std::string_view kTruncatedMark = "\n...[memory note truncated]";
inline constexpr std::size_t kSectionBudget = 16384;
inline constexpr std::size_t kMaxNoteFiles = 12;
inline constexpr int kMaxDepth = 8;

// Nothing when both switches are off or no section has a note. Never fails: what cannot be
// read is passed over.
std::optional<std::string> build_memory_context(const std::string& data_dir,
                                                const std::optional<std::string>& project_path, bool global_enabled,
                                                bool project_enabled, fs::Filesystem& fs = fs::real());

// Adds the folder's note files, depth first in byte order of names, never through a link.
void collect_note_files(const std::string& folder, int depth, std::vector<std::string>& files,
                        fs::Filesystem& fs = fs::real());
using user_memory::is_note_extension;
// The section, or nothing; lowers `budget` by the note bytes it used.
std::optional<std::string> format_memory_section(std::string_view heading, const std::vector<std::string>& files,
                                                 std::size_t& budget, fs::Filesystem& fs = fs::real());

}  // namespace host::user_memory_context
