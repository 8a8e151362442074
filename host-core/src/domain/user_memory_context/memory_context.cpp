/*
 * Turns the memory notes on disk into one text block in two stages: a folder walk gathers paths,
 * then a formatter reads those files until a byte budget runs out. The budget is the state that
 * links the sections: the global section lowers it, and what remains is added to the project's
 * share, so global must be formatted first. A failed listing or read only drops that folder or
 * file.
 */
#include "domain/user_memory_context/memory_context.hpp"

#include <algorithm>

#include "core/base/utf8.hpp"
#include "domain/sessions/ui_messages.hpp"
#include "domain/user_memory/notes.hpp"
#include "domain/user_memory/scopes.hpp"

namespace host::user_memory_context {
using user_memory::join;

void collect_note_files(const std::string& folder, int depth, std::vector<std::string>& files, fs::Filesystem& fs) {
  // The starting folder is depth 0, so folders at depth 8 are still listed and those at depth 9
  // are not. `files` is shared by the whole recursion, which makes the file limit count across all
  // folders.
  if (depth > kMaxDepth || files.size() >= kMaxNoteFiles) return;
  auto entries = fs.list_dir(folder);
  if (!entries) return;
  // Sorting fixes which files make the cut when there are more than twelve, whatever order the
  // disk lists them in.
  std::ranges::sort(*entries, [](const fs::DirEntry& a, const fs::DirEntry& b) { return a.name < b.name; });
  for (const auto& entry : *entries) {
    if (files.size() >= kMaxNoteFiles) return;
    const std::string path = join(folder, entry.name);
    auto info = fs.stat(path, false);
    // Links are never followed: a link to a folder could reach anywhere on the disk.
    if (!info.exists || info.is_symlink) continue;
    if (info.is_dir) {
      collect_note_files(path, depth + 1, files, fs);
    } else if (info.is_file && is_note_extension(path)) {
      files.push_back(path);
    }
  }
}

std::optional<std::string> format_memory_section(std::string_view heading, const std::vector<std::string>& files,
                                                 std::size_t& budget, fs::Filesystem& fs) {
  if (files.empty() || budget == 0) return std::nullopt;
  std::vector<std::string> notes;
  for (const auto& file : files) {
    if (budget == 0) break;
    auto content = fs.read_file(file);
    if (!content || !base::is_valid_utf8(*content)) continue;
    std::string_view text = base::trim(*content);
    if (text.empty()) continue;
    std::string kept;
    // Only the trimmed note text is charged; headings, the preface and the truncation mark come on
    // top. With 100 bytes left, a 100-byte note is kept whole and a 101-byte note is cut, and both
    // end the loop.
    if (text.size() > budget) {
      kept = std::string(base::cut_at_boundary(text, budget)) + std::string(kTruncatedMark);
      budget = 0;
    } else {
      kept = std::string(text);
      budget -= text.size();
    }
    notes.push_back("## " + file + "\n" + kept);
  }
  if (notes.empty()) return std::nullopt;
  std::string out = std::string(heading) + "\n" + std::string(kPreface) + "\n\n";
  for (std::size_t i = 0; i < notes.size(); ++i) {
    if (i > 0) out += "\n\n";
    out += notes[i];
  }
  return out;
}

std::optional<std::string> build_memory_context(const std::string& data_dir,
                                                const std::optional<std::string>& project_path, bool global_enabled,
                                                bool project_enabled, fs::Filesystem& fs) {
  if (!global_enabled && !project_enabled) return std::nullopt;
  std::size_t budget = kSectionBudget;
  std::vector<std::string> sections;
  if (global_enabled) {
    std::vector<std::string> files;
    collect_note_files(join(data_dir, "memory"), 0, files, fs);
    if (auto section = format_memory_section(kGlobalHeading, files, budget, fs)) sections.push_back(std::move(*section));
  }
  if (project_enabled && project_path) {
    std::string trimmed(base::trim(*project_path));
    if (!trimmed.empty()) {
      std::vector<std::string> files;
      collect_note_files(user_memory::memory_dir(data_dir, user_memory::project_key_for_path(trimmed, fs)), 0, files, fs);
      // Unused global bytes carry over: if global notes took 4000 of 16384, the project gets 12384
      // + 16384 = 28768.
      std::size_t project_budget = budget + kSectionBudget;
      if (auto section = format_memory_section(kProjectHeading, files, project_budget, fs))
        sections.push_back(std::move(*section));
    }
  }
  if (sections.empty()) return std::nullopt;
  return sections.size() == 1 ? sections[0] : sections[0] + "\n\n" + sections[1];
}

}  // namespace host::user_memory_context
