#pragma once
// A session's one goal: the contract the user approved, what the user wants done with it
// (pursue or hold) and the turn last attached. Its state is derived on every read from that
// intent and the attached turn's status. Callers hold the HostState lock; failures are bare
// codes ("GOAL_NOT_FOUND"), database failures come back unchanged.
#include <cstdint>
#include <optional>
#include <string>

#include "stores/db/connection.hpp"
#include "core/error/error.hpp"
#include "domain/plans/artifact/artifact.hpp"
#include "core/records/plans.hpp"

namespace host::goals {

struct GoalFromPlan {
  std::string session_id;
  std::string proposal_id;
  std::string title;
  std::string question;
  std::string contract;
  records::PlanArtifact artifact;
  std::int64_t now_ms = 0;
};

// Creates the goal, or starts the existing one over (revision 1, active, no turn).
Status upsert_goal_from_plan(db::DbConnection& db, const GoalFromPlan& input);

Result<std::optional<records::SessionGoal>> get_goal(db::DbConnection& db, const std::string& session_id);
// None when the session has no goal. The turn id is stored as given.
Result<std::optional<records::SessionGoal>> attach_goal_turn(db::DbConnection& db, const std::string& session_id,
                                                             const std::string& turn_id);
// A new contract (and title) written to a new artifact file; revision + 1.
Result<records::SessionGoal> update_goal(db::DbConnection& db, const std::string& workspace,
                                         const std::string& session_id, const std::optional<std::string>& title,
                                         const std::string& contract, const plans::artifact::ArtifactIo& io = {});
// "pause", "resume" or "terminate"; none after terminate.
Result<std::optional<records::SessionGoal>> control_goal(db::DbConnection& db, const std::string& session_id,
                                                         const std::string& action);

}  // namespace host::goals
