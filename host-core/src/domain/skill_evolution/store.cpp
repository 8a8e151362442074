/*
 * Reads suggestion rows and moves them through their statuses. The usual path is claim (pending to
 * starting), bind_session (to evolving) and record_write (to evolved), while release takes a
 * starting row back to pending and set_status makes a move whose guard the caller supplies. Each
 * move tests the old status inside its UPDATE, so a step called out of order changes nothing. Full
 * rows come back through select_suggestions, which hands each one to read_suggestion_row.
 */
#include "domain/skill_evolution/store.hpp"

#include <algorithm>

#include "domain/skill_evolution/rows.hpp"

namespace host::skill_evolution {
namespace {

// All or nothing: ["a","b"] gives both ids, but ["a",1] gives an empty list. The false argument
// turns off parse exceptions, so malformed text yields a value that is not an array and also ends
// as an empty list.
std::vector<std::string> request_ids_from(const std::string& text) {
  const auto value = nlohmann::json::parse(text, nullptr, false);
  if (!value.is_array()) return {};
  std::vector<std::string> out;
  for (const auto& item : value) {
    if (!item.is_string()) return {};
    out.push_back(item.get<std::string>());
  }
  return out;
}

// No row is a success holding an empty optional; only a failed query or an unreadable row is an
// error.
Result<MaybeSuggestion> first_of(Result<std::vector<SkillEvolutionSuggestion>> rows) {
  if (!rows) return std::unexpected(rows.error());
  if (rows->empty()) return MaybeSuggestion{};
  return MaybeSuggestion{std::move(rows->front())};
}

// One guarded UPDATE; the row read again when it changed.
template <typename... Args>
Result<MaybeSuggestion> transition(db::DbConnection& db, db::Sql sql, const std::string& id,
                                   const Args&... args) {
  // id is always ?1, so the extra arguments start at ?2 in every statement passed in.
  auto changed = db.execute(sql, id, args...);
  if (!changed) return std::unexpected(changed.error());
  // An unknown id and a failed guard both change 0 rows, and the caller cannot tell them apart
  // from this result.
  if (*changed == 0) return MaybeSuggestion{};
  return get_suggestion(db, id);
}

}  // namespace

// The indexes follow kColumns, so a column inserted in the middle of that list shifts every later
// index here. An unknown action fails the row, and select_suggestions then fails the whole query;
// status is copied without such a check.
Result<SkillEvolutionSuggestion> read_suggestion_row(const db::Row& row) {
  SkillEvolutionSuggestion s;
  s.id = row.text(0);
  s.skillName = row.text(1);
  const std::string action = row.text(2);
  if (action == "create") {
    s.action = records::SuggestionAction::create;
  } else if (action == "update") {
    s.action = records::SuggestionAction::update;
  } else {
    return fail("Conversion error from type Text at index: 2, unknown suggestion action");
  }
  s.summary = row.text(3);
  s.rationale = row.opt_text(4);
  s.confidence = row.real(5);
  s.sourceSessionId = row.text(6);
  s.attemptId = row.text(7);
  s.sourceRequestIds = request_ids_from(row.text(8));
  s.reviewScore = row.opt_int64(9);
  s.skillFileHash = row.opt_text(10);
  s.writtenFileHash = row.opt_text(11);
  s.status = row.text(12);
  s.reason = row.opt_text(13);
  s.evolutionSessionId = row.opt_text(14);
  s.evolutionTurnId = row.opt_text(15);
  s.createdAt = row.int64(16);
  s.updatedAt = row.int64(17);
  s.expiresAt = row.int64(18);
  return s;
}

// json_each turns the guard text into rows for the IN test. The number of changed rows is dropped,
// so a row whose status has already moved on is left alone and still reported as success.
Status expire(db::DbConnection& db, const std::string& id, std::string_view guard, std::string_view reason,
              std::int64_t now) {
  return db::status_of(db.execute(
      "UPDATE skill_evolution_suggestions SET status = 'expired', reason = ?2, updated_at = ?3 "
      "WHERE id = ?1 AND status IN (SELECT value FROM json_each(?4))",
      id, reason, now, guard));
}

// Keeps the order of first appearance; the linear search runs once per added id.
void add_once(std::vector<std::string>& list, const std::string& id) {
  if (std::ranges::find(list, id) == list.end()) list.push_back(id);
}

Result<MaybeSuggestion> get_suggestion(db::DbConnection& db, const std::string& id) {
  return first_of(select_suggestions(db, suggestions_where<"WHERE id = ?1">, id));
}

// Returns at most one suggestion, not a list.
Result<MaybeSuggestion> list_for_session(db::DbConnection& db, const std::string& evolution_session_id) {
  return first_of(select_suggestions(db, suggestions_where<"WHERE evolution_session_id = ?1 LIMIT 1">, evolution_session_id));
}

// The ids travel as one JSON array, so the statement stays the same for any number of them. A
// pending row with expires_at equal to now is already hidden, which matches the <= test that
// maintain uses to expire it.
Result<std::vector<SkillEvolutionSuggestion>> list_visible(db::DbConnection& db, const std::vector<std::string>& ids,
                                                           std::int64_t now) {
  if (ids.empty()) return std::vector<SkillEvolutionSuggestion>{};
  return select_suggestions(db,
                            suggestions_where<"WHERE source_session_id IN (SELECT value FROM json_each(?1)) "
                                              "AND status IN ('pending', 'starting') AND (status = 'starting' OR "
                                              "expires_at > ?2) ORDER BY created_at DESC">,
                            nlohmann::json(ids).dump(), now);
}

// Of two claims on the same row only the first gets it, since the second finds 'starting' instead
// of 'pending'. now is both the new updated_at and the expiry test: at now = 1000 a row with
// expires_at = 1000 is refused and one with 1001 is taken. Without a skill_file_hash the stored
// one is kept.
Result<MaybeSuggestion> claim(db::DbConnection& db, const std::string& id, const std::optional<std::string>& skill_file_hash,
                              std::int64_t now) {
  return transition(db,
                    "UPDATE skill_evolution_suggestions SET status = 'starting', reason = NULL, "
                    "skill_file_hash = COALESCE(?2, skill_file_hash), updated_at = ?3 "
                    "WHERE id = ?1 AND status = 'pending' AND expires_at > ?3",
                    id, skill_file_hash, now);
}

// Needs a successful claim first. The turn id may still be unknown at this point; COALESCE then
// keeps the stored value, and set_turn can fill it in later.
Result<MaybeSuggestion> bind_session(db::DbConnection& db, const std::string& id, const std::string& evolution_session_id,
                                     const std::optional<std::string>& evolution_turn_id, std::int64_t now) {
  return transition(db,
                    "UPDATE skill_evolution_suggestions SET status = 'evolving', evolution_session_id = ?2, "
                    "evolution_turn_id = COALESCE(?3, evolution_turn_id), reason = NULL, updated_at = ?4 "
                    "WHERE id = ?1 AND status = 'starting'",
                    id, evolution_session_id, evolution_turn_id, now);
}

// 'evolved' is accepted as well as 'evolving', so a further write replaces the hash of the earlier
// one.
Result<MaybeSuggestion> record_write(db::DbConnection& db, const std::string& id, const std::string& written_file_hash,
                                     std::int64_t now) {
  return transition(db,
                    "UPDATE skill_evolution_suggestions SET status = 'evolved', written_file_hash = ?2, reason = NULL, "
                    "updated_at = ?3 WHERE id = ?1 AND status IN ('evolving', 'evolved')",
                    id, written_file_hash, now);
}

Result<MaybeSuggestion> set_turn(db::DbConnection& db, const std::string& id, const std::string& evolution_turn_id,
                                 std::int64_t now) {
  // Does not go through transition, which would return nothing on a failed guard. A returned row
  // therefore does not prove that the turn was stored; compare its evolutionTurnId to find out.
  auto changed = db.execute(
      "UPDATE skill_evolution_suggestions SET evolution_turn_id = ?2, updated_at = ?3 "
      "WHERE id = ?1 AND status IN ('evolving', 'evolved')",
      id, evolution_turn_id, now);
  if (!changed) return std::unexpected(changed.error());
  return get_suggestion(db, id);
}

// Undoes a claim, but not fully: a skill_file_hash stored by claim stays, and so does expires_at.
// A row released after its expiry time cannot be claimed again and is left for maintain.
Result<MaybeSuggestion> release(db::DbConnection& db, const std::string& id, const std::string& reason, std::int64_t now) {
  return transition(db,
                    "UPDATE skill_evolution_suggestions SET status = 'pending', evolution_session_id = NULL, "
                    "evolution_turn_id = NULL, reason = ?2, updated_at = ?3 WHERE id = ?1 AND status = 'starting'",
                    id, reason, now);
}

// An empty allowed list becomes "[]", matches no status and so changes nothing. new_status is
// stored as given, and reason replaces the old one instead of being merged with it. The session
// and turn columns are not touched.
Result<MaybeSuggestion> set_status(db::DbConnection& db, const std::string& id, const std::vector<std::string>& allowed,
                                   std::string_view new_status, const std::optional<std::string>& reason,
                                   std::int64_t now) {
  return transition(db,
                    "UPDATE skill_evolution_suggestions SET status = ?2, reason = ?3, updated_at = ?4 "
                    "WHERE id = ?1 AND status IN (SELECT value FROM json_each(?5))",
                    id, new_status, reason, now, nlohmann::json(allowed).dump());
}

nlohmann::json write_suggestion_json(const SkillEvolutionSuggestion& suggestion) { return records::encode(suggestion); }
nlohmann::json write_ingest_result_json(const records::SkillEvolutionIngestResult& r) { return records::encode(r); }
nlohmann::json write_maintain_result_json(const records::SkillEvolutionMaintainResult& r) { return records::encode(r); }
nlohmann::json write_recover_result_json(const records::SkillEvolutionRecoverResult& r) { return records::encode(r); }

}  // namespace host::skill_evolution
