/*
 * Turns stored change-set rows into records and those records into JSON. Two readers serve
 * different callers: the listing pairs each set of a session with its files, newest set first,
 * while the undo path gets file rows that also carry snapshot ids. Rows are read by column
 * position, so a SELECT and its mapper must change together. Any failed query is returned as an
 * error in place of a partial list.
 */
#include <algorithm>

#include "core/base/clock.hpp"
#include "stores/change_sets/change_sets.hpp"

namespace host::change_sets {
namespace {

std::optional<std::string> time_text(std::optional<std::int64_t> ms) {
  if (!ms) return std::nullopt;
  return base::format_rfc3339_ms(*ms);
}

// Parsing runs without exceptions: malformed text, and the "" that a NULL column reads as, give a
// value that is no array and so an empty list. One element that is not a string empties the whole
// list, so ["a", 3] gives no ids rather than just "a".
std::vector<std::string> parse_id_list(const std::string& text) {
  auto parsed = nlohmann::json::parse(text, nullptr, false);
  std::vector<std::string> out;
  if (!parsed.is_array()) return out;
  for (const auto& id : parsed) {
    if (!id.is_string()) return {};
    out.push_back(id.get<std::string>());
  }
  return out;
}

// Both SELECTs in load_change_set_files must keep this column order. A NULL in column 3 stays
// distinct from "", because the undo preview compares it with a missing file.
ChangeSetUndoFile read_undo_row(const db::Row& r) {
  return {r.text(0), r.text(1), r.text(2), r.opt_text(3), parse_id_list(r.text(4)), r.int64(5) != 0, r.text(6)};
}

}  // namespace

Result<std::vector<TurnChangeSet>> list_change_sets(db::DbConnection& db, const std::string& session_id,
                                                    std::int64_t limit) {
  // A limit of 0 or -5 becomes 1, and one above kMaxListLimit is cut down to it.
  limit = std::clamp<std::int64_t>(limit, 1, kMaxListLimit);
  auto sets = db.query_all(
      "SELECT turn_id, session_id, coverage, coverage_reason, file_count, created_at, finalized_at, undone_at "
      "FROM turn_change_sets WHERE session_id = ?1 ORDER BY created_at DESC LIMIT ?2",
      [](const db::Row& r) {
        TurnChangeSet s;
        s.turn_id = r.text(0);
        s.session_id = r.text(1);
        s.coverage = r.text(2);
        s.coverage_reason = r.opt_text(3);
        s.file_count = r.int64(4);
        s.created_at = base::format_rfc3339_ms(r.int64(5));
        s.finalized_at = time_text(r.opt_int64(6));
        s.undone_at = time_text(r.opt_int64(7));
        return s;
      },
      session_id, limit);
  if (!sets) return std::unexpected(sets.error());
  // One query runs per set, with the same SQL text each time, so the statement cache compiles it
  // once and then reuses it.
  for (auto& set : *sets) {
    auto files = db.query_all(
        "SELECT path, operation, last_snapshot_id, reversible, first_before_hash, last_after_hash, status "
        "FROM turn_change_set_files WHERE turn_id = ?1 ORDER BY path ASC",
        [](const db::Row& r) {
          return TurnChangeSetFile{r.text(0),         r.text(1),         r.text(2), r.int64(3) != 0,
                                   r.opt_text(4), r.opt_text(5), r.text(6)};
        },
        set.turn_id);
    if (!files) return std::unexpected(files.error());
    set.files = std::move(*files);
  }
  return sets;
}

// With a session id, a turn that belongs to another session gives an empty list, just like an
// unknown turn, and no error.
Result<std::vector<ChangeSetUndoFile>> load_change_set_files(db::DbConnection& db, const std::string& turn_id,
                                                             const std::optional<std::string>& session_id) {
  if (!session_id) {
    return db.query_all(
        "SELECT path, first_snapshot_id, operation, last_after_hash, snapshot_ids_json, reversible, status "
        "FROM turn_change_set_files WHERE turn_id = ?1 ORDER BY path ASC",
        read_undo_row, turn_id);
  }
  return db.query_all(
      "SELECT path, first_snapshot_id, operation, last_after_hash, snapshot_ids_json, reversible, status "
      "FROM turn_change_set_files WHERE turn_id = ?1 AND EXISTS (SELECT 1 FROM turn_change_sets c "
      "WHERE c.turn_id = ?1 AND c.session_id = ?2) ORDER BY path ASC",
      read_undo_row, turn_id, *session_id);
}

nlohmann::json serialize_change_set(const TurnChangeSet& set) { return records::encode(set); }
nlohmann::json serialize_undo_preview(const ChangeSetPreview& preview) { return records::encode(preview); }
nlohmann::json serialize_undo_outcome(const ChangeSetUndoOutcome& outcome) { return records::encode(outcome); }

}  // namespace host::change_sets
