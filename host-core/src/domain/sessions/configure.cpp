/*
 * Changes a session's settings once nothing in progress stands in the way. configure_session
 * checks the words it was given, then the lock on the vode mode, then calls
 * ensure_configuration_unlocked for the other five settings; only after that does it write and
 * read the summary back. The first refusal returns, so the order of the checks decides which
 * failure the caller sees.
 */
#include "domain/sessions/configure.hpp"

#include <array>

#include "core/base/clock.hpp"
#include "domain/sessions/rows.hpp"
#include "domain/sessions/vocabulary.hpp"
#include "stores/db/sessions_table.hpp"

namespace host::sessions {
namespace {

// An absent wanted value means "leave it alone" and is no difference. A stored null differs from
// any given value, even an empty one.
bool differs(const std::optional<std::string>& wanted, const std::optional<std::string>& stored) {
  return wanted && (!stored || *stored != *wanted);
}

}  // namespace

Status ensure_configuration_unlocked(db::DbConnection& db, std::string_view id, std::string_view mode,
                                     const ConfigureInput& input) {
  using Stored = std::array<std::optional<std::string>, 5>;
  auto stored = db.query_optional(
      "SELECT mode, provider_id, model_id, thinking_level, permission_mode FROM sessions WHERE id = ?1",
      [](const db::Row& r) { return Stored{r.opt_text(0), r.opt_text(1), r.opt_text(2), r.opt_text(3), r.opt_text(4)}; },
      id);
  if (!stored) return std::unexpected(stored.error());
  // A session without a row passes; configure_session finds out about it from the number of rows
  // written.
  if (!*stored) return {};
  const Stored& s = **stored;
  // The mode is compared each time because it is required. With "agent" stored, a request of
  // "agent" and no other setting is no change and returns before the blocking query.
  const bool change = s[0] != std::optional<std::string>(std::string(mode)) || differs(input.providerId, s[1]) ||
                      differs(input.modelId, s[2]) || differs(input.thinkingLevel, s[3]) ||
                      differs(input.permissionMode, s[4]);
  if (!change) return {};
  // Any one of three things blocks: a pending approval, an approval whose execution is queued or
  // running, or a running turn.
  auto blocked = db.query_row(
      "SELECT EXISTS(SELECT 1 FROM plan_approvals WHERE session_id = ?1 AND status = 'pending') "
      "OR EXISTS(SELECT 1 FROM plan_approvals WHERE session_id = ?1 AND execution_state IN ('queued', 'running')) "
      "OR EXISTS(SELECT 1 FROM turns WHERE session_id = ?1 AND status = 'running')",
      [](const db::Row& r) { return r.boolean(0); }, id);
  if (!blocked) return std::unexpected(blocked.error());
  if (*blocked) return fail(ErrorCode::plan, "PLAN_CONFIGURATION_BLOCKED");
  return {};
}

Result<std::optional<records::SessionSummary>> configure_session(db::DbConnection& db, std::string_view id,
                                                                 const ConfigureInput& input) {
  using Out = std::optional<records::SessionSummary>;
  const std::string& asked = input.mode;
  // An exact match on the raw text, made before normalizing: "Plan" or " plan" is refused.
  if (asked != "agent" && asked != "plan" && asked != "goal" && asked != "chat")
    return fail("mode must be plan or agent");
  const std::string mode = normalize_session_mode(asked);
  if (input.thinkingLevel)
    if (auto ok = validate_thinking_level(*input.thinkingLevel); !ok) return std::unexpected(ok.error());
  if (input.permissionMode)
    if (auto ok = validate_permission_mode(*input.permissionMode); !ok) return std::unexpected(ok.error());

  std::optional<std::string> vode;
  if (input.vodeMode) {
    // A last_seq of 0 means no message yet. A missing or deleted session skips these checks and is
    // dealt with after the write.
    auto last_seq = db.query_optional("SELECT last_seq FROM sessions WHERE id = ?1 AND deleted_at IS NULL",
                                      [](const db::Row& r) { return r.int64(0); }, id);
    if (!last_seq) return std::unexpected(last_seq.error());
    if (*last_seq) {
      auto running = has_running_turn(db, id);
      if (!running) return std::unexpected(running.error());
      if (*running) return fail(ErrorCode::agent_busy, "AGENT_BUSY");
      // Fixed from the first message on, even to the value it already has.
      if (**last_seq > 0) return fail(ErrorCode::conflict, std::string(kVodeModeLocked));
    }
    vode = normalize_vode_mode(input.vodeMode);
  }
  // Takes the normalized mode, the same value that is written below, so the comparison with the
  // stored one is like with like.
  if (auto ok = ensure_configuration_unlocked(db, id, mode, input); !ok) return std::unexpected(ok.error());

  auto n = db::sessions_table::configure(
      db, id, {mode, input.providerId, input.modelId, input.thinkingLevel, input.permissionMode, vode}, base::now_ms());
  if (!n) return std::unexpected(n.error());
  // Zero rows alone do not say why. If a vode mode was sent and the session is live, the answer is
  // the lock; otherwise the session counts as not existing.
  if (*n == 0) {
    if (!vode) return Out();
    auto live = live_session_exists(db, id);
    if (!live) return std::unexpected(live.error());
    if (*live) return fail(ErrorCode::conflict, std::string(kVodeModeLocked));
    return Out();
  }
  return get_session_summary(db, id);
}

}  // namespace host::sessions
