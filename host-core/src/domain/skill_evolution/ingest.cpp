/*
 * Takes in one batch of skill suggestions from a session's attempt and stores those that hold up
 * against the existing ones. The whole input is checked first; then a single transaction records
 * the attempt, places the candidates one by one and trims the session's pending suggestions. A
 * repeated attempt is recognised by its recorded row and changes nothing. Sessions whose
 * suggestions were expired along the way are gathered in one list that the steps share.
 */
#include <cmath>

#include "core/base/ids.hpp"
#include "core/base/utf8.hpp"
#include "domain/skill_evolution/rows.hpp"
#include "domain/skill_evolution/store.hpp"

namespace host::skill_evolution {
namespace {

std::unexpected<Error> invalid(std::string_view what) { return fail(std::string(kInvalidPrefix) + std::string(what)); }

bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// Lower-case letters, digits and hyphens, a hyphen only right after a letter or digit.
bool is_hyphen_name(std::string_view name) {
  // Starting with a hyphen makes a leading one fail like a double one: "-a" and "a--b" are
  // refused. "a-" gets through, so check_candidate tests the end itself.
  char before = '-';
  for (char c : name) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (!alnum && (c != '-' || before == '-')) return false;
    before = c;
  }
  return true;
}

Status check_candidate(const records::SuggestionCandidate& c) {
  const std::string_view name = base::trim(c.skillName);
  // The name is measured after trimming. The empty case must be refused before name.back() is
  // called below.
  if (name.empty() || name.size() > kMaxSkillNameBytes) return invalid("skillName must be 1-64 characters");
  if (!is_hyphen_name(name)) return invalid("skillName is not a lowercase hyphen name");
  if (name.back() == '-') return invalid("skillName must not end with a hyphen");
  if (base::trim(c.summary).empty() || base::count_chars(c.summary) > kMaxSummaryChars || has_nul(c.summary))
    return invalid("summary is empty or too long");
  if (c.rationale && (base::count_chars(*c.rationale) > kMaxRationaleChars || has_nul(*c.rationale)))
    return invalid("rationale is too long");
  // The finite test is needed because NaN compares false with both bounds and would otherwise
  // pass.
  if (!std::isfinite(c.confidence) || c.confidence < kMinConfidence || c.confidence > 1.0)
    return invalid("confidence is outside 0.6-1");
  return {};
}

constexpr std::string_view kPendingOnly = R"(["pending"])";

struct OpenRow {
  std::string id;
  std::string status;
  double confidence;
  std::string source;
};

// One candidate against what the table holds; true when it was inserted.
Result<bool> place(db::DbConnection& db, const records::SuggestionCandidate& c, const std::string& session,
                   const std::string& attempt, const std::string& request_ids, std::optional<std::int64_t> score,
                   std::int64_t now, std::vector<std::string>& changed) {
  const std::string name(base::trim(c.skillName));
  const std::string action(records::variant_name(c.action));
  // Overdue pending rows go first. The query for open rows below doesn't look at expires_at, so a
  // lapsed suggestion with a higher confidence would otherwise block the new one.
  auto stale = db.query_optional(
      "SELECT id, source_session_id FROM skill_evolution_suggestions "
      "WHERE skill_name = ?1 AND status = 'pending' AND expires_at <= ?2 LIMIT 1",
      [](const db::Row& r) { return std::pair{r.text(0), r.text(1)}; }, name, now);
  if (!stale) return std::unexpected(stale.error());
  if (*stale) {
    if (auto st = expire(db, (*stale)->first, kPendingOnly, "expired", now); !st) return std::unexpected(st.error());
    // The row may stem from another session, so its own session is noted as changed, not the one
    // sending this batch.
    add_once(changed, (*stale)->second);
  }
  // A dismissal blocks the same skill and action from the same session for kDismissalMemoryMs;
  // another session may still suggest it.
  auto dismissed = db.query_optional(
      "SELECT 1 FROM skill_evolution_suggestions WHERE skill_name = ?1 AND action = ?2 AND source_session_id = ?3 "
      "AND status = 'dismissed' AND updated_at > ?4 LIMIT 1",
      [](const db::Row&) { return true; }, name, action, session, now - kDismissalMemoryMs);
  if (!dismissed) return std::unexpected(dismissed.error());
  if (*dismissed) return false;
  // Open rows are looked up by skill name alone, across all sessions and actions.
  auto open = db.query_optional(
      "SELECT id, status, confidence, source_session_id FROM skill_evolution_suggestions "
      "WHERE skill_name = ?1 AND status IN ('pending', 'starting', 'evolving') LIMIT 1",
      [](const db::Row& r) { return OpenRow{r.text(0), r.text(1), r.real(2), r.text(3)}; }, name);
  if (!open) return std::unexpected(open.error());
  if (*open) {
    // Work already starting or evolving is left alone, and a pending row survives only with a
    // strictly higher confidence. Against a pending 0.8, a new 0.7 is skipped while another 0.8
    // replaces it.
    if ((*open)->status != "pending" || (*open)->confidence > c.confidence) return false;
    // The old row is expired before the insert, so the name doesn't end up with two pending
    // suggestions.
    if (auto st = expire(db, (*open)->id, kPendingOnly, "superseded", now); !st) return std::unexpected(st.error());
    add_once(changed, (*open)->source);
  }
  // An absent rationale is stored as NULL, a blank one as an empty string.
  const std::optional<std::string> rationale =
      c.rationale ? std::optional<std::string>(base::trim(*c.rationale)) : std::nullopt;
  auto inserted = db.execute(
      "INSERT INTO skill_evolution_suggestions (id, skill_name, action, summary, rationale, confidence, "
      "source_session_id, attempt_id, source_request_ids_json, review_score, status, created_at, updated_at, "
      "expires_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, 'pending', ?11, ?11, ?12)",
      base::new_random_uuid(), name, action, std::string(base::trim(c.summary)), rationale, c.confidence, session,
      attempt, request_ids, score, now, now + kLifetimeMs);
  if (!inserted) return std::unexpected(inserted.error());
  // The sending session isn't noted as changed for an insert; the caller learns of that from the
  // inserted count.
  return true;
}

// Beyond the five best pending suggestions of the session, the rest expire.
Status enforce_pending_limit(db::DbConnection& db, const std::string& session, std::int64_t now,
                             std::vector<std::string>& changed) {
  // SQLite accepts OFFSET only after LIMIT, and -1 means no limit. With seven pending rows and an
  // offset of five, the two weakest are returned. On equal confidence the newer row is kept, and
  // the id settles what remains.
  auto surplus = db.query_all(
      "SELECT id FROM skill_evolution_suggestions WHERE source_session_id = ?1 AND status = 'pending' "
      "AND expires_at > ?2 ORDER BY confidence DESC, created_at DESC, id DESC LIMIT -1 OFFSET ?3",
      [](const db::Row& r) { return r.text(0); }, session, now, kPendingPerSession);
  if (!surplus) return std::unexpected(surplus.error());
  for (const auto& id : *surplus) {
    if (auto st = expire(db, id, kPendingOnly, "pending_limit", now); !st) return st;
    add_once(changed, session);
  }
  return {};
}

}  // namespace

// One bad candidate refuses the whole batch, and as the checks precede the transaction, a refused
// attempt isn't recorded and can be sent again under the same id.
Result<records::SkillEvolutionIngestResult> ingest(db::DbConnection& db, std::string_view source_session_id,
                                                   std::string_view attempt_id, std::optional<std::int64_t> review_score,
                                                   const std::vector<std::string>& source_request_ids,
                                                   const std::vector<records::SuggestionCandidate>& candidates,
                                                   std::int64_t now) {
  const std::string session(base::trim(source_session_id));
  const std::string attempt(base::trim(attempt_id));
  if (session.empty() || attempt.empty() || attempt.size() > kMaxIdBytes)
    return invalid("sourceSessionId and attemptId are required");
  if (candidates.size() > kMaxCandidates) return invalid("too many suggestions");
  for (const auto& c : candidates)
    if (auto st = check_candidate(c); !st) return std::unexpected(st.error());
  if (source_request_ids.size() > kMaxRequestIds ||
      std::ranges::any_of(source_request_ids, [](const std::string& id) { return id.empty() || id.size() > kMaxIdBytes; }))
    return invalid("sourceRequestIds is malformed");

  const std::string request_ids = nlohmann::json(source_request_ids).dump();
  auto tx = db.transaction();
  if (!tx) return std::unexpected(tx.error());
  // The attempt is recorded in the same transaction as its suggestions, so a later failure leaves
  // neither committed and a retry isn't taken for a duplicate.
  auto recorded = db.execute(
      "INSERT INTO skill_evolution_attempts (source_session_id, attempt_id, received_at) VALUES (?1, ?2, ?3) "
      "ON CONFLICT (source_session_id, attempt_id) DO NOTHING",
      session, attempt, now);
  if (!recorded) return std::unexpected(recorded.error());
  records::SkillEvolutionIngestResult result;
  // Zero rows means that the pair of session and attempt was already there. Nothing has been
  // written, so returning without a commit loses nothing.
  if (*recorded == 0) {
    result.duplicate = true;
    return result;
  }
  // Candidates see the rows of those before them. If one batch names a skill with 0.7 and then
  // 0.9, the second supersedes the first: inserted is 2, but one stays pending.
  for (const auto& c : candidates) {
    auto placed = place(db, c, session, attempt, request_ids, review_score, now, result.changedSessionIds);
    if (!placed) return std::unexpected(placed.error());
    ++(*placed ? result.inserted : result.skipped);
  }
  // The limit is applied once, after all candidates, so the best of the old and new ones stay. A
  // suggestion counted as inserted may expire again here.
  if (auto st = enforce_pending_limit(db, session, now, result.changedSessionIds); !st)
    return std::unexpected(st.error());
  if (auto st = tx->commit(); !st) return std::unexpected(st.error());
  return result;
}

}  // namespace host::skill_evolution
