/*
 * Keeps project rows in SQL and project memory as JSON documents reached through the kv functions,
 * with the normalised folder path as the link between the two. Functions that take a caller's path
 * normalise it first and fail, or return none, when it is blank; those that take a stored path
 * match it as given. Saving memory checks the input and its size, makes sure the project row
 * exists, and then writes the document. Reading goes through memory_from_document, which tolerates
 * damaged documents.
 */
#include "stores/db/projects.hpp"

#include <limits>

#include "core/base/clock.hpp"
#include "core/base/utf8.hpp"
#include "stores/db/kv.hpp"
#include "stores/db/project_paths.hpp"

namespace host::db::repositories {
namespace {

constexpr const char* kMemoryNamespace = "projectMemory";
constexpr const char* kSelectProject =
    "SELECT id, path, name, pinned, created_at, last_opened_at FROM projects WHERE id = ?1";

// Columns are read by position, so a SELECT handed to this reader must list id, path, name,
// pinned, created_at and last_opened_at in that order. list_projects repeats the list and has to
// change together with kSelectProject.
ProjectRecord read_project(const Row& r) {
  return ProjectRecord{r.int64(0), r.text(1), r.text(2), r.boolean(3), r.int64(4), r.int64(5)};
}

Result<std::string> require_path(const std::string& path) {
  auto normalized = normalize_project_path(path);
  if (!normalized) return fail("project path must not be blank");
  return *normalized;
}

std::unexpected<Error> too_large() {
  return fail("project memory exceeds " + std::to_string(kProjectMemoryMaxBytes) + " bytes");
}

std::string trimmed_string_member(const nlohmann::json& obj, const char* name) {
  auto it = obj.find(name);
  if (it == obj.end() || !it->is_string()) return {};
  return std::string(base::trim(it->get_ref<const std::string&>()));
}

}  // namespace

std::string project_name_for(const std::string& normalized_path) {
  std::string last;
  std::size_t start = 0;
  // The bound is inclusive, so the empty part after a trailing slash is visited too; start then
  // becomes size + 1 and the loop ends. For "/home/app/./" the parts are "", "home", "app", "."
  // and "", and last stays "app".
  while (start <= normalized_path.size()) {
    std::size_t end = normalized_path.find('/', start);
    if (end == std::string::npos) end = normalized_path.size();
    std::string part = normalized_path.substr(start, end - start);
    if (!part.empty() && part != ".") last = part;
    start = end + 1;
  }
  // A bare drive such as "C:" takes the fallback, as ".." does. The cast matters because isalpha
  // is undefined for negative char values, which UTF-8 bytes can be.
  bool drive = last.size() == 2 && last[1] == ':' && std::isalpha(static_cast<unsigned char>(last[0]));
  if (last.empty() || last == ".." || drive) return "workspace";
  return last;
}

Result<std::optional<std::int64_t>> upsert_project(DbConnection& db, const std::string& path, bool mark_opened) {
  auto normalized = normalize_project_path(path);
  if (!normalized) return std::optional<std::int64_t>();
  // One statement both creates and finds the row. DO UPDATE runs even when nothing should change,
  // because DO NOTHING would return no id on a conflict. The update leaves name and created_at
  // alone, so a name set by rename_project survives. ?3 fills both times of a new row, whatever
  // mark_opened says.
  auto id = db.query_row(
      "INSERT INTO projects (path, name, created_at, last_opened_at) VALUES (?1, ?2, ?3, ?3) "
      "ON CONFLICT(path) DO UPDATE SET last_opened_at = CASE WHEN ?4 THEN excluded.last_opened_at "
      "ELSE projects.last_opened_at END RETURNING id",
      [](const Row& r) { return r.int64(0); }, *normalized, project_name_for(*normalized), base::now_ms(), mark_opened);
  if (!id) return std::unexpected(id.error());
  return std::optional<std::int64_t>(*id);
}

Result<std::int64_t> create_project(DbConnection& db, const std::string& path, bool mark_opened) {
  auto id = upsert_project(db, path, mark_opened);
  if (!id) return std::unexpected(id.error());
  if (!*id) return fail("project path must not be blank");
  return **id;
}

Result<std::optional<ProjectRecord>> get_project(DbConnection& db, std::int64_t id) {
  return db.query_optional(kSelectProject, read_project, id);
}

Result<std::optional<std::string>> get_project_path(DbConnection& db, std::int64_t id) {
  return db.query_optional("SELECT path FROM projects WHERE id = ?1", [](const Row& r) { return r.text(0); }, id);
}

Result<std::vector<ProjectRecord>> list_projects(DbConnection& db) {
  return db.query_all(
      "SELECT id, path, name, pinned, created_at, last_opened_at FROM projects "
      "ORDER BY pinned DESC, last_opened_at DESC, name COLLATE NOCASE",
      read_project);
}

Result<bool> delete_project_by_path(DbConnection& db, const std::string& path) {
  auto normalized = require_path(path);
  if (!normalized) return std::unexpected(normalized.error());
  return delete_project_row(db, *normalized);
}

Status rename_project(DbConnection& db, const std::string& stored_path, const std::string& name) {
  return status_of(db.execute("UPDATE projects SET name = ?1 WHERE path = ?2", name, stored_path));
}

Result<bool> delete_project_row(DbConnection& db, const std::string& stored_path) {
  auto n = db.execute("DELETE FROM projects WHERE path = ?1", stored_path);
  if (!n) return std::unexpected(n.error());
  return *n > 0;
}

Status delete_project_by_id(DbConnection& db, std::int64_t id) {
  return status_of(db.execute("DELETE FROM projects WHERE id = ?1", id));
}

// The path is stored as given, so the caller must pass it normalised or lookups by normalised path
// will miss the row. The path column is UNIQUE, so moving onto a path that another row holds
// fails.
Status set_project_path(DbConnection& db, std::int64_t id, const std::string& path) {
  return status_of(db.execute("UPDATE projects SET path = ?1 WHERE id = ?2", path, id));
}

Status relocate_project_path(DbConnection& db, const std::string& old_path, const std::string& new_path) {
  return status_of(db.execute("UPDATE projects SET path = ?1 WHERE path = ?2", new_path, old_path));
}

Result<std::vector<std::string>> list_project_session_ids(DbConnection& db, const std::string& path) {
  auto normalized = require_path(path);
  if (!normalized) return std::unexpected(normalized.error());
  return db.query_all("SELECT s.id FROM sessions s JOIN projects p ON p.id = s.project_id WHERE p.path = ?1",
                      [](const Row& r) { return r.text(0); }, *normalized);
}

// A stored memory document read leniently: whatever does not read takes its empty value.
ProjectMemory memory_from_document(const nlohmann::json& doc) {
  ProjectMemory out;
  if (!doc.is_object()) return out;
  if (auto it = doc.find("content"); it != doc.end() && it->is_string()) out.content = it->get<std::string>();
  if (auto it = doc.find("updatedAt"); it != doc.end()) {
    // The JSON library reports unsigned numbers as integers too, so this test has to come first: a
    // value above the int64 maximum is then left out instead of wrapping to a negative time. A
    // fractional number matches neither branch.
    if (it->is_number_unsigned()) {
      auto u = it->get<std::uint64_t>();
      if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        out.updated_at = static_cast<std::int64_t>(u);
      }
    } else if (it->is_number_integer()) {
      out.updated_at = it->get<std::int64_t>();
    }
  }
  // Content and time are already in out, so from here on a missing or bad list costs just the
  // list.
  auto it = doc.find("entries");
  if (it == doc.end() || !it->is_array()) return out;
  std::vector<MemoryEntry> entries;
  for (const auto& e : *it) {
    auto text = [&](const char* key) -> const std::string* {
      if (!e.is_object()) return nullptr;
      auto m = e.find(key);
      return m != e.end() && m->is_string() ? &m->get_ref<const std::string&>() : nullptr;
    };
    const std::string* id = text("id");
    const std::string* title = text("title");
    const std::string* content = text("content");
    if (!id || !title || !content) return out;  // one bad element drops the whole list
    entries.push_back({*id, *title, *content});
  }
  out.entries = std::move(entries);
  return out;
}

Result<ProjectMemory> get_project_memory(DbConnection& db, const std::string& path) {
  auto normalized = require_path(path);
  if (!normalized) return std::unexpected(normalized.error());
  auto doc = kv_get(db, kMemoryNamespace, *normalized);
  if (!doc) return std::unexpected(doc.error());
  if (!*doc) return ProjectMemory{};
  return memory_from_document(**doc);
}

Result<ProjectMemory> set_project_memory(DbConnection& db, const std::string& path, const std::string& content) {
  auto normalized = require_path(path);
  if (!normalized) return std::unexpected(normalized.error());
  // Checked before the upsert so that refused content leaves no new project row behind. The limit
  // counts bytes, not characters, and exactly 32768 bytes still pass.
  if (content.size() > kProjectMemoryMaxBytes) return too_large();
  // Saving memory does not count as opening the project, so an existing row keeps its
  // last_opened_at. upsert_project normalises again, so the row and the memory key agree as long
  // as normalising twice gives the same path as once.
  if (auto id = upsert_project(db, *normalized, false); !id) return std::unexpected(id.error());
  const std::int64_t now = base::now_ms();
  if (auto st = kv_put(db, kMemoryNamespace, *normalized, {{"content", content}, {"updatedAt", now}}); !st) {
    return std::unexpected(st.error());
  }
  return ProjectMemory{content, std::nullopt, now};
}

Result<ProjectMemory> set_project_memory_entries(DbConnection& db, const std::string& path,
                                                 const nlohmann::json& value) {
  auto normalized = require_path(path);
  if (!normalized) return std::unexpected(normalized.error());
  auto entries = parse_project_memory_entries(value);
  if (!entries) return std::unexpected(entries.error());
  std::string content = join_memory_entries(*entries);
  // The limit applies to the joined text, headings and blank lines included, not to the sum of the
  // entry contents.
  if (content.size() > kProjectMemoryMaxBytes) return too_large();
  if (auto id = upsert_project(db, *normalized, false); !id) return std::unexpected(id.error());
  const std::int64_t now = base::now_ms();
  nlohmann::json doc = {
      {"format", "entries-v1"}, {"content", content}, {"entries", records::encode(*entries)}, {"updatedAt", now}};
  if (auto st = kv_put(db, kMemoryNamespace, *normalized, doc); !st) return std::unexpected(st.error());
  return ProjectMemory{std::move(content), std::move(*entries), now};
}

Status delete_project_memory(DbConnection& db, const std::string& path) {
  auto normalized = require_path(path);
  if (!normalized) return std::unexpected(normalized.error());
  return kv_delete(db, kMemoryNamespace, *normalized);
}

Result<std::vector<MemoryEntry>> parse_project_memory_entries(const nlohmann::json& value) {
  if (!value.is_array()) return fail("project memory entries must be an array");
  std::vector<MemoryEntry> out;
  for (const auto& e : value) {
    auto id = e.is_object() ? e.find("id") : e.end();
    // The tests go from object to member to string because get_ref throws on another type. A blank
    // id fails the whole call, even for an element whose blank content would have dropped it
    // below.
    if (!e.is_object() || id == e.end() || !id->is_string() ||
        base::trim(id->get_ref<const std::string&>()).empty()) {
      return fail("project memory entry id required");
    }
    MemoryEntry entry{std::string(base::trim(id->get_ref<const std::string&>())), trimmed_string_member(e, "title"),
                      trimmed_string_member(e, "content")};
    // The result can be shorter than the input, since entries with blank content are left out.
    // Repeated ids are kept.
    if (entry.content.empty()) continue;
    out.push_back(std::move(entry));
  }
  return out;
}

std::string join_memory_entries(const std::vector<MemoryEntry>& entries) {
  std::string out;
  for (const auto& e : entries) {
    // Entries {"A", "x"} and {"", "y"} give "## A\n\nx\n\ny": no separator before the first entry,
    // no heading for an empty title.
    if (!out.empty()) out += "\n\n";
    if (!e.title.empty()) out += "## " + e.title + "\n\n";
    out += e.content;
  }
  return out;
}

}  // namespace host::db::repositories
