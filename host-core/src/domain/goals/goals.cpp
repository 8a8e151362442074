/*
 * Stores at most one goal per session and works out its state on reading instead of storing it. A
 * goal starts from an approved plan, gets a turn attached, and can then be edited, paused, resumed
 * or terminated. Calls that answer with a goal go through get_goal after their write, so the
 * caller sees the stored row with a fresh state.
 */
#include "domain/goals/goals.hpp"

#include <algorithm>

#include "core/base/clock.hpp"
#include "core/base/utf8.hpp"

namespace host::goals {
namespace {

std::unexpected<Error> code(const char* text) { return std::unexpected(Error(ErrorCode::goal, text)); }

// The intent and turn status travel beside the goal because derive_state needs both; goal.state is
// not filled until get_goal does it.
struct GoalRow {
  records::SessionGoal goal;
  std::string intent;
  std::optional<std::string> turn_status;
};

// The column numbers follow the SELECT in load_goal_row; change the two together.
GoalRow read_goal_row(const db::Row& r) {
  GoalRow row;
  auto& g = row.goal;
  g.sessionId = r.text(0);
  g.proposalId = r.text(1);
  g.title = r.text(2);
  g.question = r.text(3);
  g.contract = r.text(4);
  // A negative stored size is held to 0, since a cast of -1 would give 18446744073709551615.
  g.artifact = records::PlanArtifact{r.text(5), r.text(6), static_cast<std::uint64_t>(std::max<std::int64_t>(r.int64(7), 0))};
  row.intent = r.text(8);
  g.turnId = r.opt_text(9);
  g.revision = r.int64(10);
  g.updatedAt = r.int64(11);
  row.turn_status = r.opt_text(12);
  return row;
}

// A pause outranks the turn's status. Without a pause, a missing turn and any status other than
// "completed" or "running" read as "interrupted", so a goal fresh from a plan starts out as
// "interrupted".
std::string derive_state(const std::string& intent, const std::optional<std::string>& turn_status) {
  if (intent == "paused") return "paused";
  if (!turn_status) return "interrupted";
  if (*turn_status == "completed") return "completed";
  if (*turn_status == "running") return "running";
  return "interrupted";
}

// The LEFT JOIN keeps a goal that has no turn, or whose turn row is gone; its status is then null.
Result<std::optional<GoalRow>> load_goal_row(db::DbConnection& db, const std::string& session_id) {
  return db.query_optional(
      "SELECT g.session_id, g.proposal_id, g.title, g.question, g.contract, g.artifact_path, g.artifact_sha256, "
      "g.artifact_size, g.intent, g.turn_id, g.revision, g.updated_at, t.status "
      "FROM session_goal g LEFT JOIN turns t ON t.id = g.turn_id WHERE g.session_id = ?1",
      read_goal_row, session_id);
}

bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

}  // namespace

Status upsert_goal_from_plan(db::DbConnection& db, const GoalFromPlan& in) {
  // Only the test uses the trimmed text; the contract is stored as given, while update_goal stores
  // the trimmed one.
  if (base::trim(in.contract).empty()) return code("PLAN_INVALID_ARGUMENT");
  return db::status_of(db.execute(
      "INSERT INTO session_goal (session_id, proposal_id, title, question, contract, artifact_path, artifact_sha256, "
      "artifact_size, intent, turn_id, revision, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, 'active', NULL, "
      "1, ?9) ON CONFLICT(session_id) DO UPDATE SET proposal_id = excluded.proposal_id, title = excluded.title, "
      "question = excluded.question, contract = excluded.contract, artifact_path = excluded.artifact_path, "
      "artifact_sha256 = excluded.artifact_sha256, artifact_size = excluded.artifact_size, intent = 'active', "
      "turn_id = NULL, revision = 1, updated_at = excluded.updated_at",
      in.session_id, in.proposal_id, in.title, in.question, in.contract, in.artifact.relativePath, in.artifact.sha256,
      static_cast<std::int64_t>(in.artifact.sizeBytes), in.now_ms));
}

Result<std::optional<records::SessionGoal>> get_goal(db::DbConnection& db, const std::string& session_id) {
  auto row = load_goal_row(db, session_id);
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<records::SessionGoal>();
  auto& r = **row;
  r.goal.state = derive_state(r.intent, r.turn_status);
  return std::optional<records::SessionGoal>(std::move(r.goal));
}

// Attaching a turn also lifts a pause, since the intent goes back to active. The revision does not
// change.
Result<std::optional<records::SessionGoal>> attach_goal_turn(db::DbConnection& db, const std::string& session_id,
                                                             const std::string& turn_id) {
  auto changed = db.execute("UPDATE session_goal SET turn_id = ?1, intent = 'active', updated_at = ?2 WHERE session_id = ?3",
                            turn_id, base::now_ms(), session_id);
  if (!changed) return std::unexpected(changed.error());
  if (*changed == 0) return std::optional<records::SessionGoal>();
  return get_goal(db, session_id);
}

// Checks the goal, contract and title before it writes the artifact, so refused input leaves no
// file behind. The row is then pointed at the new file.
Result<records::SessionGoal> update_goal(db::DbConnection& db, const std::string& workspace,
                                         const std::string& session_id, const std::optional<std::string>& title,
                                         const std::string& contract, const plans::artifact::ArtifactIo& io) {
  auto row = load_goal_row(db, session_id);
  if (!row) return std::unexpected(row.error());
  if (!*row) return code("GOAL_NOT_FOUND");
  const std::string_view trimmed = base::trim(contract);
  if (trimmed.empty() || has_nul(trimmed)) return code("GOAL_INVALID_ARGUMENT");
  if (trimmed.size() > plans::artifact::kMaxMarkdownBytes) return code("PLAN_MARKDOWN_TOO_LARGE");
  std::string new_title = (*row)->goal.title;
  // A missing or blank title keeps the stored one.
  if (title && !base::trim(*title).empty()) new_title = std::string(base::trim(*title));
  if (has_nul(new_title)) return code("GOAL_INVALID_ARGUMENT");
  auto written = plans::artifact::write_plan_artifact(workspace, "goal", new_title, trimmed, io);
  if (!written) return std::unexpected(written.error());
  const auto& a = written->artifact;
  // The revision is raised from the value in the table, not from the row read above. Intent and
  // turn are untouched, so a paused goal stays paused after an edit.
  auto changed = db.execute(
      "UPDATE session_goal SET title = ?1, contract = ?2, artifact_path = ?3, artifact_sha256 = ?4, "
      "artifact_size = ?5, revision = revision + 1, updated_at = ?6 WHERE session_id = ?7",
      new_title, std::string(trimmed), a.relativePath, a.sha256, static_cast<std::int64_t>(a.sizeBytes), base::now_ms(),
      session_id);
  if (!changed) return std::unexpected(changed.error());
  // The row was there at the start; no change here means it has gone since.
  if (*changed != 1) return code("GOAL_NOT_FOUND");
  auto goal = get_goal(db, session_id);
  if (!goal) return std::unexpected(goal.error());
  if (!*goal) return code("GOAL_NOT_FOUND");
  return std::move(**goal);
}

// The goal is looked up before the action is examined, so an unknown action on a session without a
// goal answers GOAL_NOT_FOUND.
Result<std::optional<records::SessionGoal>> control_goal(db::DbConnection& db, const std::string& session_id,
                                                         const std::string& action) {
  auto row = load_goal_row(db, session_id);
  if (!row) return std::unexpected(row.error());
  if (!*row) return code("GOAL_NOT_FOUND");
  const std::int64_t now = base::now_ms();
  if (action == "terminate") {
    auto gone = db.execute("DELETE FROM session_goal WHERE session_id = ?1", session_id);
    if (!gone) return std::unexpected(gone.error());
    return std::optional<records::SessionGoal>();
  }
  Result<std::int64_t> changed = 0;
  if (action == "resume") {
    // An active goal with a running turn has nothing to resume. A paused goal may be resumed even
    // while its turn still runs.
    if ((*row)->intent != "paused" && (*row)->turn_status == "running") return code("GOAL_STATE_CONFLICT");
    // Clearing the turn makes the goal read as "interrupted" until attach_goal_turn names a new
    // one.
    changed = db.execute("UPDATE session_goal SET intent = 'active', turn_id = NULL, updated_at = ?1 WHERE session_id = ?2",
                         now, session_id);
  } else if (action == "pause") {
    // The turn stays attached, but derive_state reports "paused" whatever that turn does.
    changed = db.execute("UPDATE session_goal SET intent = 'paused', updated_at = ?1 WHERE session_id = ?2", now,
                         session_id);
  } else {
    return code("GOAL_INVALID_ARGUMENT");
  }
  if (!changed) return std::unexpected(changed.error());
  return get_goal(db, session_id);
}

}  // namespace host::goals
