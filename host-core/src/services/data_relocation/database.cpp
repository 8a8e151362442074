// The copy's kiv.sqlite on a connection of its own: every stored path changes in one
// transaction, and a truncating checkpoint leaves no write-ahead log behind.
#include <sqlite3.h>

#include <algorithm>
#include <array>

#include "services/data_relocation/data_relocation.hpp"
#include "domain/artifacts/artifacts.hpp"
#include "domain/scheduled/store.hpp"
#include "domain/turn_queue/queue.hpp"
#include "stores/db/connection.hpp"
#include "stores/db/kv.hpp"
#include "stores/db/projects.hpp"
#include "core/records/json_reader.hpp"
#include "core/records/json_writer.hpp"

namespace host::data_relocation {
namespace {

// With path the whole column value is one path; with json it is a document in which only the path
// members are rewritten.
enum class Kind { path, json };

using Replace = Status (*)(db::DbConnection&, const std::string& old_value, const std::string& new_value);

// Each column's values are read here and rewritten by the table's owner.
struct Column {
  std::string_view table;
  std::string_view column;
  Kind kind;
  db::Sql values;  // its distinct stored values
  // Gets the old value as its only key, because the values are read with DISTINCT and carry no row
  // identity.
  Replace replace;
};

// Worked through in this order inside the one transaction. The queries leave out NULL, so the row
// reader meets stored values only.
constexpr std::array<Column, 4> kColumns = {{
    {"projects", "path", Kind::path, "SELECT DISTINCT path FROM projects WHERE path IS NOT NULL",
     db::repositories::relocate_project_path},
    {"artifacts", "path", Kind::path, "SELECT DISTINCT path FROM artifacts WHERE path IS NOT NULL",
     artifacts::relocate_artifact_path},
    {"turn_queue", "attachments_json", Kind::json,
     "SELECT DISTINCT attachments_json FROM turn_queue WHERE attachments_json IS NOT NULL",
     turn_queue::relocate_attachments},
    {"scheduled_tasks", "config_json", Kind::json,
     "SELECT DISTINCT config_json FROM scheduled_tasks WHERE config_json IS NOT NULL",
     scheduled::relocate_task_config},
}};

// SQLITE_OPEN_CREATE is left out on purpose: a database that is missing gives an error instead of
// a new, empty file.
Result<db::DbConnection> open_existing(const std::string& path, const std::string& folder) {
  sqlite3* handle = nullptr;
  const int rc = ::sqlite3_open_v2(path.c_str(), &handle, SQLITE_OPEN_READWRITE, nullptr);
  // The connection gets the handle before rc is tested, because sqlite3_open_v2 can return a
  // handle even when it fails, and that one has to be closed too.
  db::DbConnection conn(folder, handle);
  // A null handle means there is no connection to ask for a message, so the text comes from the
  // result code alone.
  if (rc != SQLITE_OK) return fail(handle ? ::sqlite3_errmsg(handle) : ::sqlite3_errstr(rc));
  ::sqlite3_busy_timeout(handle, 5000);
  return conn;
}

Result<bool> table_has_column(db::DbConnection& conn, std::string_view table, std::string_view column) {
  auto names = conn.query_all("SELECT name FROM pragma_table_info(?1)", [](const db::Row& row) { return row.text(0); },
                              std::string(table));
  if (!names) return std::unexpected(names.error());
  return std::find(names->begin(), names->end(), column) != names->end();
}

// Has three outcomes: the new value, an empty optional when nothing needs to change, or a failure
// when the JSON text does not parse.
Result<std::optional<std::string>> rewritten(const RelocationRoots& roots, Kind kind, const std::string& value,
                                             const char* context) {
  if (kind == Kind::path) return rewrite_path(roots, value);
  auto doc = records::parse_json(value);
  if (!doc) return std::unexpected(Error(std::move(doc.error())).context(context));
  // An unchanged document must come back as empty. Serializing it anyway could alter its spacing
  // and cause a needless write.
  if (!rewrite_json_paths(roots, *doc)) return std::optional<std::string>();
  return records::to_json_text(*doc);
}

Status relocate_column(db::DbConnection& conn, const RelocationRoots& roots, const Column& c) {
  auto present = table_has_column(conn, c.table, c.column);
  // A copy whose schema lacks this table or column has nothing to move, which counts as success;
  // only a failed lookup is an error.
  if (!present || !*present) return present ? Status{} : Status(std::unexpected(present.error()));
  // All values are collected before the first replace, so no query is still walking the column
  // while its rows change.
  auto values = conn.query_all(c.values, [](const db::Row& row) { return row.text(0); });
  if (!values) return std::unexpected(values.error());
  for (const auto& old_value : *values) {
    auto next = rewritten(roots, c.kind, old_value, "parse relocation database metadata");
    if (!next) return std::unexpected(next.error());
    if (!*next) continue;
    if (auto st = c.replace(conn, old_value, **next); !st) return st;
  }
  return {};
}

struct KvRow {
  std::string ns;
  std::string key;
  std::string value;
};

// Depending on the namespace, the key or the value of a row may move. With /old going to /new, a
// projectMemory row keyed /old/p gets the key /new/p and keeps its value, while a ui row keeps its
// key and has the path members inside its value rewritten.
Status relocate_kv(db::DbConnection& conn, const RelocationRoots& roots) {
  auto present = table_has_column(conn, "kv", "value_json");
  if (!present || !*present) return present ? Status{} : Status(std::unexpected(present.error()));
  auto rows = conn.query_all(
      "SELECT ns, key, value_json FROM kv WHERE ns IN "
      "('app','ui','projectGroups','projectMemory','projectInstructions','realtimeVoice')",
      [](const db::Row& row) { return KvRow{row.text(0), row.text(1), row.text(2)}; });
  if (!rows) return std::unexpected(rows.error());
  for (const auto& row : *rows) {
    // Parsed even where only the key can change, since kv_rewrite takes the value as JSON. One
    // malformed value among these rows therefore fails the whole database step.
    auto value = records::parse_json(row.value);
    if (!value) return std::unexpected(Error(std::move(value.error())).context("parse relocation settings metadata"));
    std::string key = row.key;
    bool changed = false;
    if (row.ns == "projectMemory" || row.ns == "projectInstructions") {
      // The key is the project's folder.
      if (auto moved = rewrite_path(roots, row.key)) key = std::move(*moved);
    } else if (row.ns == "app" && row.key == "currentProjectId") {
      // This value is a bare string, which rewrite_json_paths would pass over because it goes by
      // member names, so rewrite_path is called directly.
      if (value->is_string()) {
        if (auto moved = rewrite_path(roots, value->get_ref<const std::string&>())) {
          *value = std::move(*moved);
          changed = true;
        }
      }
    } else if (row.ns != "realtimeVoice") {
      changed = rewrite_json_paths(roots, *value);
    }
    // A moved key needs the write even when the value stayed the same.
    if (!changed && key == row.key) continue;
    if (auto st = db::repositories::kv_rewrite(conn, row.ns, row.key, key, *value); !st) return st;
  }
  return {};
}

}  // namespace

Status relocate_database(fs::Filesystem& fs, const RelocationRoots& roots) {
  const std::string folder = roots.new_root;
  const std::string path = folder + "/kiv.sqlite";
  auto present = is_regular_file(fs, path);
  if (!present || !*present) return present ? Status{} : Status(std::unexpected(present.error()));
  // Either file may be absent; only an error counts. The check comes before the open because
  // SQLite uses these files by name.
  for (const char* side : {"/kiv.sqlite-wal", "/kiv.sqlite-shm"}) {
    if (auto ok = is_regular_file(fs, folder + side); !ok) return std::unexpected(ok.error());
  }
  auto conn = open_existing(path, folder);
  if (!conn) return std::unexpected(conn.error());
  {
    // A return before the commit leaves the changes uncommitted. The block ends ahead of the
    // checkpoint, which cannot run while this connection still holds a write transaction.
    auto tx = conn->transaction();
    if (!tx) return std::unexpected(tx.error());
    for (const auto& column : kColumns)
      if (auto st = relocate_column(*conn, roots, column); !st) return st;
    if (auto st = relocate_kv(*conn, roots); !st) return st;
    if (auto st = tx->commit(); !st) return st;
  }
  auto busy = conn->query_row("PRAGMA wal_checkpoint(TRUNCATE)", [](const db::Row& row) { return row.int64(0); });
  if (!busy) return std::unexpected(busy.error());
  if (*busy != 0) return fail("relocated database checkpoint is busy");
  conn->close();
  return {};
}

}  // namespace host::data_relocation
