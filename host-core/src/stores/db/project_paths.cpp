#include "stores/db/project_paths.hpp"

#include <filesystem>

#include "core/base/utf8.hpp"
#include "stores/db/migrations.hpp"
#include "stores/db/projects.hpp"
#include "stores/db/sessions_table.hpp"

namespace host::db::repositories {
namespace {

bool has_drive_after_prefix(std::string_view s, std::string_view prefix, char sep) {
  return s.size() >= 7 && s.substr(0, 4) == prefix && s[5] == ':' && s[6] == sep;
}

}  // namespace

std::optional<std::string> clean_project_path(std::string_view text) {
  std::string s(base::trim(text));
  if (s.empty()) return std::nullopt;
  for (char& c : s) {
    if (c == '\\') c = '/';
  }
  if (has_drive_after_prefix(s, "//?/", '/')) s.erase(0, 4);
  if (s.size() == 1) return s;
  while (s.size() > 1 && s.back() == '/' && s[s.size() - 2] != ':') s.pop_back();
  return s;
}

std::optional<std::string> normalize_project_path(std::string_view path) {
  std::string resolved(path);
  if (!base::trim(path).empty()) {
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

Status normalize_windows_project_paths(DbConnection& db, const HousekeepingHooks& services) {
  auto rows = db.query_all("SELECT id, path FROM projects WHERE path LIKE '//?/%'",
                           [](const Row& r) { return std::pair(r.int64(0), r.text(1)); });
  if (!rows) return std::unexpected(rows.error());
  for (const auto& [id, path] : *rows) {
    auto cleaned = repositories::clean_project_path(path);
    if (!cleaned || *cleaned == path) continue;
    auto survivor = db.query_optional("SELECT id FROM projects WHERE path = ?1", [](const Row& r) { return r.int64(0); },
                                      *cleaned);
    if (!survivor) return std::unexpected(survivor.error());
    if (*survivor) {
      const std::int64_t keep = **survivor;
      if (auto st = sessions_table::repoint_project(db, id, keep); !st) return st;
      if (!services.move_tasks_to_project) return fail("start-up service missing: move_tasks_to_project");
      if (auto st = services.move_tasks_to_project(db, id, keep); !st) return st;
      if (auto st = repositories::delete_project_by_id(db, id); !st) return st;
    } else {
      if (auto st = repositories::set_project_path(db, id, *cleaned); !st) return st;
    }
  }
  return {};
}

}  // namespace host::db::migrations
