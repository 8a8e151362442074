/*
 * Stores a memory note by building the complete new text in memory and then swapping the whole
 * file in one call. write_memory_note turns request input into a checked folder, file name and
 * trimmed content, and hands over to write_note_file, which does the disk work. The lower function
 * returns coded errors; the upper one passes on their message text.
 */
#include "domain/memory_tool/note_writer.hpp"

#include "core/base/utf8.hpp"
#include "core/logging/logging.hpp"
#include "domain/memory_tool/limits.hpp"
#include "domain/memory_tool/note_name.hpp"
#include "domain/user_memory/scopes.hpp"
#include "domain/user_memory/whole_file.hpp"

namespace host::memory_tool {
namespace {

MemoryToolError write_failed(std::string message) { return {std::move(message), std::string(kWriteFailed)}; }

// Gives messages of the form "<what> <path>: <system text>", so `what` has to read as a verb
// phrase.
MemoryToolError os_failed(std::string_view what, const std::string& path, const Error& e) {
  return write_failed(std::string(what) + " " + path + ": " + fs::os_error_text(e));
}

MemoryToolError too_large(std::string message) { return {std::move(message), std::string(kContentTooLarge)}; }

// Names the step that failed in the message. The replace step leaves the switch and shares the
// final return, which also gives the function a result for a value outside the enum.
MemoryToolError replace_failed(const user_memory::WholeFileFailure& failure) {
  using Step = user_memory::WholeFileFailure::Step;
  switch (failure.step) {
    case Step::create:
      return os_failed("create temporary for", failure.path, failure.error);
    case Step::write:
      return os_failed("write", failure.path, failure.error);
    case Step::sync:
      return os_failed("sync", failure.path, failure.error);
    case Step::replace:
      break;
  }
  return os_failed("replace", failure.path, failure.error);
}

}  // namespace

std::expected<WrittenNote, MemoryToolError> write_note_file(const std::string& memory_folder, std::string_view scope,
                                                            const std::optional<std::string>& project_folder,
                                                            const std::string& file_name, std::string_view content,
                                                            WriteMode mode, fs::Filesystem& fs) {
  if (auto st = fs::create_dirs(fs, memory_folder); !st) return std::unexpected(os_failed("create", memory_folder, st.error()));
  const std::string path = user_memory::join(memory_folder, file_name);
  // The stat here does not follow links, so a link is seen as itself, even one whose target is
  // missing.
  if (fs.stat(path, false).is_symlink)
    return std::unexpected(write_failed("refusing to write through a symlinked memory note"));
  // Taken before the write, since afterwards the file exists in either case.
  const bool created = !fs.stat(path).exists;
  const std::string_view trimmed = base::trim(content);
  if (trimmed.empty()) return std::unexpected(MemoryToolError{"content is empty", std::string(kContentEmpty)});

  std::string text(trimmed);
  if (mode == WriteMode::append) {
    auto existing = fs.read_file(path, false);
    // A missing file is no failure when appending: the new text then becomes the whole note.
    if (!existing && !fs::is_not_found(existing.error())) return std::unexpected(os_failed("read", path, existing.error()));
    if (existing && !base::is_valid_utf8(*existing))
      return std::unexpected(write_failed("read " + path + ": stream did not contain valid UTF-8"));
    // One blank line separates old and new text, whatever whitespace the old note ended with:
    // "A\n" plus "B" gives "A\n\nB", 4 bytes. A note of whitespace alone is replaced instead.
    if (existing && !base::trim(*existing).empty())
      text = std::string(base::trim_end(*existing)) + "\n\n" + std::string(trimmed);
  }
  // Measured on the joined text, because a small addition can push an existing note over the
  // limit. Exactly kMaxNoteBytes is still accepted.
  if (text.size() > kMaxNoteBytes)
    return std::unexpected(too_large("note exceeds " + std::to_string(kMaxNoteBytes) + " bytes after append"));

  if (auto st = user_memory::replace_whole_file(fs, path, text); !st) return std::unexpected(replace_failed(st.error()));
  logging::get(logging::kHostTarget)
      ->info("memory note written scope={} project_path={} name={} bytes={} created={}", scope,
             project_folder.value_or(""), file_name, text.size(), created);
  return WrittenNote{std::string(scope), path, text.size(), created};
}

// Folder, links, name and content are checked in that order, and the first failure is returned
// before write_note_file creates anything.
Result<WrittenNote> write_memory_note(const std::string& data_dir, std::string_view scope,
                                      const std::optional<std::string>& project_id, std::string_view name,
                                      std::string_view content, WriteMode mode, fs::Filesystem& fs) {
  auto folder = user_memory::resolve_scope_dir(data_dir, scope, project_id);
  if (!folder) return std::unexpected(folder.error());
  if (auto st = user_memory::check_scope_links(data_dir, *folder, fs); !st) return std::unexpected(st.error());
  auto file_name = validate_note_name(name);
  if (!file_name) return fail(file_name.error().message);
  const std::string_view trimmed = base::trim(content);
  if (trimmed.empty()) return fail("content is empty");
  // Checks the new content alone; write_note_file checks again once any existing text has been
  // joined to it.
  if (trimmed.size() > kMaxNoteBytes) return fail(content_exceeds_error(kMaxNoteBytes).message);
  auto written = write_note_file(*folder, scope, std::nullopt, *file_name, trimmed, mode, fs);
  if (!written) return fail(written.error().message);
  return *written;
}

}  // namespace host::memory_tool
