/*
 * Serves the note files of one scope folder straight from disk, with nothing cached between calls.
 * Reading and deleting build the path from a checked scope, a checked name and a link check, then
 * inspect the file itself before touching it. Listing starts from the folder's entries instead and
 * passes over what does not qualify, while a request for a named note reports why it failed.
 */
#include "domain/user_memory/notes.hpp"

#include <algorithm>
#include <cerrno>

#include "core/base/case.hpp"
#include "core/base/clock.hpp"
#include "core/base/utf8.hpp"
#include "domain/user_memory/scopes.hpp"

namespace host::user_memory {
namespace {

constexpr std::int64_t kLastRepresentableMs = 253402300799999;  // 9999-12-31T23:59:59.999Z

// fs.stat reports a missing file through `exists` and not as an error, so the matching system
// error is built here for callers that look at os_errno.
Error not_found_cause() {
  Error e("No such file or directory");
  e.os_errno = ENOENT;
  return e;
}

std::string file_name_of(const std::string& path) {
  const auto slash = path.rfind('/');
  return base::path_text(slash == std::string::npos ? path : path.substr(slash + 1));
}

// The scope folder and the note's path in it, both checked.
Result<std::string> note_path(const std::string& data_dir, std::string_view scope,
                              const std::optional<std::string>& project_id, std::string_view name,
                              fs::Filesystem& fs) {
  // Nothing is joined until scope and name have passed, so the name cannot carry a separator into
  // the path. The trimmed name from the check is the one used, not the caller's text.
  auto folder = resolve_scope_dir(data_dir, scope, project_id);
  if (!folder) return folder;
  auto checked = check_note_name(name);
  if (!checked) return checked;
  if (auto st = check_scope_links(data_dir, *folder, fs); !st) return std::unexpected(st.error());
  return join(*folder, *checked);
}

// The note file itself, refused when it is missing, a folder or a link.
Result<fs::FileInfo> inspect(const std::string& path, fs::Filesystem& fs) {
  // The false asks about the entry itself and not a link's target; otherwise the link test below
  // could not see a link.
  const fs::FileInfo info = fs.stat(path, false);
  if (!info.exists) return std::unexpected(with_context(not_found_cause(), "inspect " + path));
  if (info.is_dir || info.is_symlink) return fail("memory note is not a regular file");
  return info;
}

}  // namespace

// Only the part after the last slash counts, so "dir.md/readme" fails while "dir/Note.MD" passes.
// A name ending in a dot has an empty extension and fails.
bool is_note_extension(std::string_view path) {
  const auto slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  const std::string ext = base::ascii_lower(name.substr(dot + 1));
  return ext == "md" || ext == "txt" || ext == "markdown";
}

// Both ends are included: 0 gives the first moment of 1970, and one millisecond past the upper
// bound, which would need a five-digit year, gives nothing.
std::optional<std::string> time_text(std::int64_t mtime_ms) {
  if (mtime_ms < 0 || mtime_ms > kLastRepresentableMs) return std::nullopt;
  return base::format_rfc3339_ms(mtime_ms);
}

Result<records::MemoryNote> note_metadata(const std::string& path, fs::Filesystem& fs) {
  auto info = inspect(path, fs);
  if (!info) return std::unexpected(info.error());
  records::MemoryNote note;
  note.name = file_name_of(path);
  const auto dot = note.name.rfind('.');
  // Only the last extension is dropped: "plan.v2.md" gets the title "plan.v2". A leading dot does
  // not count as the start of an extension.
  note.title = dot == std::string::npos || dot == 0 ? note.name : note.name.substr(0, dot);
  note.bytes = info->size;
  note.updatedAt = time_text(info->mtime_ms);
  return note;
}

// The name must be one visible file name: " plan.md " becomes "plan.md", while "a/b.md", "..",
// "c:x.md" and "plan.exe" are refused. Callers must go on with the returned text, since the input
// may still have blanks around it.
Result<std::string> check_note_name(std::string_view name) {
  const std::string_view trimmed = base::trim(name);
  // A NUL would cut the path short and slip past the extension test.
  if (trimmed.empty() || trimmed.front() == '.' || trimmed.find_first_of("/\\:") != std::string_view::npos ||
      has_control_character(trimmed) || !is_note_extension(trimmed))
    return fail("invalid memory note name");
  return std::string(trimmed);
}

Result<NoteListing> list_notes(const std::string& data_dir, std::string_view scope,
                               const std::optional<std::string>& project_id, fs::Filesystem& fs) {
  auto folder = resolve_scope_dir(data_dir, scope, project_id);
  if (!folder) return std::unexpected(folder.error());
  if (auto st = check_scope_links(data_dir, *folder, fs); !st) return std::unexpected(st.error());
  NoteListing listing{*folder, {}};
  auto entries = fs.list_dir(*folder);
  // Every failure to list ends here, with the folder name filled in and no notes.
  if (!entries) return listing;
  for (const auto& entry : *entries) {
    // Links are dropped before their metadata is asked for, and hidden names are left out to match
    // check_note_name, which refuses them.
    if (!entry.is_file || entry.is_symlink || entry.name.starts_with('.') || !is_note_extension(entry.name)) continue;
    // Looks at the file again, so one that vanished since the folder was listed is left out
    // without failing the rest.
    if (auto note = note_metadata(join(*folder, entry.name), fs)) listing.notes.push_back(std::move(*note));
  }
  std::ranges::stable_sort(listing.notes, {}, &records::MemoryNote::name);
  return listing;
}

Result<NoteText> read_note(const std::string& data_dir, std::string_view scope,
                           const std::optional<std::string>& project_id, std::string_view name, fs::Filesystem& fs) {
  auto path = note_path(data_dir, scope, project_id, name, fs);
  if (!path) return std::unexpected(path.error());
  auto info = inspect(*path, fs);
  if (!info) return std::unexpected(info.error());
  // Tested before the read, so an oversized file is not loaded: 262144 bytes pass, 262145 are
  // refused.
  if (info->size > kMaxReadableNoteBytes) return fail("memory note exceeds the readable size");
  auto text = fs.read_file(*path, false);
  if (!text) return std::unexpected(with_context(text.error(), "read " + *path));
  // Text that is not valid UTF-8 is refused as a whole; no bytes are replaced or dropped.
  if (!base::is_valid_utf8(*text)) {
    Error e("read " + *path);
    e.causes.push_back("stream did not contain valid UTF-8");
    return std::unexpected(std::move(e));
  }
  // The metadata comes from a fresh look after the read, so a note removed in between fails the
  // call here.
  auto note = note_metadata(*path, fs);
  if (!note) return std::unexpected(note.error());
  return NoteText{std::move(*note), std::move(*text)};
}

Status delete_note(const std::string& data_dir, std::string_view scope, const std::optional<std::string>& project_id,
                   std::string_view name, fs::Filesystem& fs) {
  auto path = note_path(data_dir, scope, project_id, name, fs);
  if (!path) return std::unexpected(path.error());
  // Makes deleting a missing note an error, so a second delete of the same name fails, and keeps
  // folders and links from reaching unlink.
  if (auto info = inspect(*path, fs); !info) return std::unexpected(info.error());
  if (auto st = fs.unlink(*path); !st) return std::unexpected(with_context(st.error(), "remove " + *path));
  return {};
}

}  // namespace host::user_memory
