#pragma once
// A memory file (the settings, the suggestions, a note) replaced whole: written into a fresh
// temporary beside it (core/fs/temporary), locked while it is written, then renamed over the
// file. On any failure the old content stays and the temporary is removed.
#include <expected>
#include <string>
#include <string_view>

#include "core/error/error.hpp"
#include "core/fs/fs.hpp"

namespace host::user_memory {

// The step that failed, so each caller words its own message. `path` is the temporary for
// write and sync (a failed close counts as sync), the file itself for create and replace.
struct WholeFileFailure {
  enum class Step { create, write, sync, replace };
  Step step;
  std::string path;
  Error error;
};

std::expected<void, WholeFileFailure> replace_whole_file(fs::Filesystem& fs, const std::string& file,
                                                         std::string_view text);

// The failure as the settings and the suggestions report it: "create temporary for <file>" and
// "replace <file>" with the system's text; a failed write or flush is the system's error alone.
Error whole_file_error(const WholeFileFailure& failure);

}  // namespace host::user_memory
