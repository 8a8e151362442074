#pragma once
// The one replace-by-rename that every whole-file rewrite ends with.
#include <string>

#include "core/error/error.hpp"
#include "core/fs/fs.hpp"

namespace host::fs {

// Renames a finished, flushed and closed temporary over `target` and fsyncs the folder, so the
// new content is in place whole once this returns. Failures carry "replace <target>" or
// "flush <folder>"; the caller removes the temporary.
Status rename_into_place(Filesystem& fs, const std::string& tmp, const std::string& target);

}  // namespace host::fs
