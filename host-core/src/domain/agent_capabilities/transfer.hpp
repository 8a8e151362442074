#pragma once
// Copying and moving capability files and folders between levels.
#include <string>

#include "core/error/error.hpp"
#include "core/fs/fs.hpp"

namespace host::agent_capabilities {

// Copies a folder tree; links are neither followed nor copied. With `skip_top_skill_document`
// the top folder's SKILL.md (any case) stays behind. What was copied before a failure stays.
Status copy_dir_recursive(const std::string& source, const std::string& destination, bool skip_top_skill_document,
                          fs::Filesystem& fs = fs::real());

// Renames, or copies and deletes when the rename fails (another filesystem). The destination
// must not exist.
Status move_capability_path(const std::string& source, const std::string& destination,
                            fs::Filesystem& fs = fs::real());

}  // namespace host::agent_capabilities
