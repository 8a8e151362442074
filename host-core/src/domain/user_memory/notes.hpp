#pragma once
// The note files directly inside a scope folder: listed, described, read within a size limit
// and deleted. Writing a note is the note writer's (memory_tool).
// No state and no lock of its own; it never follows a link out of the scope folder and never
// reads past the size limit.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error/error.hpp"
#include "core/fs/fs.hpp"
#include "core/records/user_memory.hpp"

namespace host::user_memory {

inline constexpr std::uint64_t kMaxReadableNoteBytes = 262144;

// "md", "txt" or "markdown" after the last dot of the file name, in any ASCII case; a name that
// is only an extension (".md") has none.
bool is_note_extension(std::string_view path);

struct NoteListing {
  std::string folder;
  std::vector<records::MemoryNote> notes;  // by name, byte order
};

// A missing folder lists as empty; entries that cannot be read are passed over.
Result<NoteListing> list_notes(const std::string& data_dir, std::string_view scope,
                               const std::optional<std::string>& project_id, fs::Filesystem& fs = fs::real());

// "inspect <path>" with the cause; "memory note is not a regular file" for a folder or link.
Result<records::MemoryNote> note_metadata(const std::string& path, fs::Filesystem& fs = fs::real());

// The trimmed name, or "invalid memory note name".
Result<std::string> check_note_name(std::string_view name);

struct NoteText {
  records::MemoryNote note;
  std::string content;
};

Result<NoteText> read_note(const std::string& data_dir, std::string_view scope,
                           const std::optional<std::string>& project_id, std::string_view name,
                           fs::Filesystem& fs = fs::real());

Status delete_note(const std::string& data_dir, std::string_view scope, const std::optional<std::string>& project_id,
                   std::string_view name, fs::Filesystem& fs = fs::real());

// The RFC 3339 text of a modification time, or nothing before the epoch or past year 9999.
std::optional<std::string> time_text(std::int64_t mtime_ms);

}  // namespace host::user_memory
