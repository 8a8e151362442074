/*
 * Reduces the spellings of a project path to one, and merges stored projects whose paths clean to
 * the same text. normalize_project_path asks the file system first and then hands the text to
 * clean_project_path, which works on text alone. The migration uses only clean_project_path, so
 * its result does not depend on whether the folders still exist.
 */
#include "db/project_paths.hpp"

#include <filesystem>

#include "db/migrations.hpp"

namespace host::db::repositories {
namespace {

// Unicode White_Space, the set a trim removes.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Decodes one UTF-8 character at `i`; gives its length (1 for a byte that does not decode).
std::size_t decode_at(std::string_view s, std::size_t i, char32_t& out) {
  auto c = static_cast<unsigned char>(s[i]);
  std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
  if (n <= 1 || i + n > s.size()) {
    // U+FFFD is not white space, so a broken byte stops the trim and is kept.
    out = n == 1 ? c : 0xFFFD;
    return 1;
  }
  // The mask keeps the lead byte's payload bits: E2 80 89 has n = 3, so 0x0F leaves 2 and the loop
  // builds U+2009.
  char32_t cp = c & (0x7F >> n);
  for (std::size_t k = 1; k < n; ++k) {
    auto cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) {
      out = 0xFFFD;
      return 1;
    }
    cp = (cp << 6) | (cc & 0x3F);
  }
  out = cp;
  return n;
}

}  // namespace

std::string_view trim_white_space(std::string_view s) {
  std::size_t start = 0;
  while (start < s.size()) {
    char32_t c;
    std::size_t n = decode_at(s, start, c);
    if (!is_white_space(c)) break;
    start += n;
  }
  std::size_t end = start;  // one past the last character that is not white space
  for (std::size_t i = start; i < s.size();) {
    char32_t c;
    std::size_t n = decode_at(s, i, c);
    i += n;
    if (!is_white_space(c)) end = i;
  }
  return s.substr(start, end - start);
}

namespace {

// Seven characters are the four of the prefix, one drive character, the colon and the separator.
// "//?/UNC/x" has no colon at index 5 and keeps its prefix.
bool has_drive_after_prefix(std::string_view s, std::string_view prefix, char sep) {
  return s.size() >= 7 && s.substr(0, 4) == prefix && s[5] == ':' && s[6] == sep;
}

}  // namespace

std::optional<std::string> clean_project_path(std::string_view text) {
  std::string s(trim_white_space(text));
  if (s.empty()) return std::nullopt;
  for (char& c : s) {
    if (c == '\\') c = '/';
  }
  if (has_drive_after_prefix(s, "//?/", '/')) s.erase(0, 4);
  // A lone "/" is kept. The loop below turns "/a//" into "/a" but leaves "C:/", where the slash
  // after the colon marks the drive's root.
  if (s.size() == 1) return s;
  while (s.size() > 1 && s.back() == '/' && s[s.size() - 2] != ':') s.pop_back();
  return s;
}

std::optional<std::string> normalize_project_path(std::string_view path) {
  std::string resolved(path);
  if (!trim_white_space(path).empty()) {
    // canonical fails for a path that does not exist; the given text is then cleaned as it stands.
    std::error_code ec;
    auto canonical = std::filesystem::canonical(std::filesystem::path(std::string(path)), ec);
    if (!ec) {
      resolved = canonical.string();
      if (has_drive_after_prefix(resolved, "\\\\?\\", '\\')) resolved.erase(0, 4);
    }
  }
  return clean_project_path(resolved);
}

}  // namespace host::db::repositories

namespace host::db::migrations {

Status normalize_windows_project_paths(DbConnection& db) {
  auto rows = db.query_all("SELECT id, path FROM projects WHERE path LIKE '//?/%'",
                           [](const Row& r) { return std::pair(r.int64(0), r.text(1)); });
  if (!rows) return std::unexpected(rows.error());
  for (const auto& [id, path] : *rows) {
    auto cleaned = repositories::clean_project_path(path);
    if (!cleaned || *cleaned == path) continue;
    // Earlier renames in this loop are seen too: "//?/C:/a" becomes "C:/a", and a later
    // "//?/C:/a/" is then merged into it.
    auto survivor = db.query_optional("SELECT id FROM projects WHERE path = ?1", [](const Row& r) { return r.int64(0); },
                                      *cleaned);
    if (!survivor) return std::unexpected(survivor.error());
    if (*survivor) {
      const std::int64_t keep = **survivor;
      // Sessions and tasks move before the delete, so none of them is left pointing at the removed
      // project.
      for (const char* sql : {"UPDATE sessions SET project_id = ?1 WHERE project_id = ?2",
                              "UPDATE scheduled_tasks SET project_id = ?1 WHERE project_id = ?2"}) {
        if (auto r = db.execute(sql, keep, id); !r) return std::unexpected(r.error());
      }
      if (auto r = db.execute("DELETE FROM projects WHERE id = ?1", id); !r) return std::unexpected(r.error());
    } else {
      if (auto r = db.execute("UPDATE projects SET path = ?1 WHERE id = ?2", *cleaned, id); !r) {
        return std::unexpected(r.error());
      }
    }
  }
  return {};
}

}  // namespace host::db::migrations
