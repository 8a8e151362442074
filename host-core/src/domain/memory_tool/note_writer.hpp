#pragma once
// Writes one memory note file: replaced or appended to, through a temporary sibling, never
// through a symbolic link. Shared by the agent's memory tool, the note save request and the
// acceptance of a memory suggestion.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/error/error.hpp"
#include "core/fs/fs.hpp"
#include "domain/memory_tool/errors.hpp"

namespace host::memory_tool {

enum class WriteMode { replace, append };

struct WrittenNote {
  std::string scope;
  std::string path;
  std::uint64_t bytes = 0;  // of the note text written
  bool created = false;     // no note file existed before
};

// Writes `content` (trimmed) as `file_name` into `memory_folder`, creating the folder.
// `project_folder` is only logged. Callers refuse a linked scope folder first
// (user_memory::check_scope_links): the folder itself is taken as it is.
std::expected<WrittenNote, MemoryToolError> write_note_file(const std::string& memory_folder, std::string_view scope,
                                                            const std::optional<std::string>& project_folder,
                                                            const std::string& file_name, std::string_view content,
                                                            WriteMode mode, fs::Filesystem& fs = fs::real());

// The note writer behind requests: the scope folder from the scope text and project id (a
// link on the way is refused), the file name from `name`, then write_note_file. The error's
// message is the failure text alone.
Result<WrittenNote> write_memory_note(const std::string& data_dir, std::string_view scope,
                                      const std::optional<std::string>& project_id, std::string_view name,
                                      std::string_view content, WriteMode mode, fs::Filesystem& fs = fs::real());

}  // namespace host::memory_tool
