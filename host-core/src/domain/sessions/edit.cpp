/*
 * Cuts a session back to a chosen message and keeps the removed tail as a revision.
 * truncate_from_message finds the cut and refuses bad requests first, then ends a running turn,
 * stores the tail under its root user message, and finally reindexes the messages that stay. That
 * order matters: the tail is saved before it is cut away.
 */
#include "domain/sessions/edit.hpp"

#include "core/base/utf8.hpp"
#include "domain/sessions/message_page.hpp"
#include "domain/sessions/revisions.hpp"
#include "domain/sessions/turns.hpp"
#include "domain/sessions/ui_messages.hpp"
#include "stores/transcripts/inflight.hpp"

namespace host::sessions {

nlohmann::json serialize_revision_result(const RevisionResult& result) { return records::encode(result); }

Result<RevisionResult> truncate_from_message(StoreContext& ctx, const std::string& session_id,
                                             const std::optional<std::string>& from_message_id,
                                             std::optional<std::int64_t> truncate_before) {
  auto page = load_message_page(ctx, session_id);
  if (!page) return std::unexpected(page.error());
  if (!*page) return fail(ErrorCode::not_found, "NOT_FOUND: session not found");
  const auto& messages = (*page)->messages;
  const std::size_t total = messages.size();

  std::size_t cut = 0;
  // A non-blank id wins when both the id and the position are given; the position is then not even
  // checked.
  const std::string from = from_message_id ? std::string(base::trim(*from_message_id)) : std::string();
  if (!from.empty()) {
    bool found = false;
    for (std::size_t i = 0; i < total && !found; ++i)
      if (messages[i].id == from) {
        cut = i;
        found = true;
      }
    if (!found) return fail(ErrorCode::not_found, "NOT_FOUND: truncateFromMessageId is not in this session");
  } else {
    if (!truncate_before) return fail(ErrorCode::invalid_params, "INVALID_PARAMS: fromMessageId or truncateBefore required");
    if (*truncate_before < 0) return fail(ErrorCode::invalid_params, "INVALID_PARAMS: truncateBefore must be non-negative");
    // Negative values were refused above, so the unsigned comparison is sound. A position past the
    // end is clamped: with 5 messages, 9 becomes 5 and cuts nothing.
    cut = static_cast<std::uint64_t>(*truncate_before) < total ? static_cast<std::size_t>(*truncate_before) : total;
  }
  // Tested before the running turn is ended, so a refused request leaves that turn alone. A cut at
  // the end has no message to look at.
  if (cut < total && messages[cut].sessionMessage)
    return fail("PERMISSION_DENIED: session messages cannot be edited or regenerated");

  RevisionResult result;
  auto running = ctx.db.query_optional("SELECT id FROM turns WHERE session_id = ?1 AND status = 'running'",
                                       [](const db::Row& r) { return r.text(0); }, session_id);
  if (!running) return std::unexpected(running.error());
  if (*running) {
    FinishTurnInput end{**running, "aborted", std::string("TURN_ABORTED"), std::nullopt, false, false};
    if (auto ended = finish_turn(ctx, end); !ended) return std::unexpected(ended.error());
    result.abortedTurnId = **running;
  }

  std::vector<std::string> excluded;
  std::optional<std::size_t> root_at;
  // The root is the first user message with an id at or after the cut. A tail without one is
  // removed without storing a revision.
  for (std::size_t i = cut; i < total && !root_at; ++i)
    if (messages[i].role == "user" && !base::trim(messages[i].id).empty()) root_at = i;
  if (root_at) {
    const auto& root = messages[*root_at];
    // A message that already belongs to a revision family names its root here, so repeated edits
    // gather under one id instead of starting a new family each time.
    const std::string root_id = root.revisionRootId && !base::trim(*root.revisionRootId).empty()
                                    ? std::string(base::trim(*root.revisionRootId))
                                    : std::string(base::trim(root.id));
    auto revisions = list_revisions(ctx.db, session_id, root_id);
    if (!revisions) return std::unexpected(revisions.error());
    std::optional<std::int64_t> picked;
    // A positive number on the message picks the revision with that index; with 0 or none, the
    // stored active flag decides.
    const std::int64_t shown = root.activeRevision.value_or(0);
    for (const auto& r : *revisions) {
      if (shown > 0 ? r.revisionIndex == shown : r.isActive) {
        picked = r.revisionIndex;
        break;
      }
    }
    const std::vector<records::UiMessage> branch(messages.begin() + static_cast<std::ptrdiff_t>(cut), messages.end());
    // A tail that is already a stored revision is updated in place; only an unknown one is saved
    // as a new revision.
    if (picked) {
      if (auto st = update_revision_message_count(ctx, session_id, root_id, *picked, branch); !st)
        return std::unexpected(st.error());
    } else if (auto st = save_revision(ctx, session_id, root_id, branch, false); !st) {
      return std::unexpected(st.error());
    }
    // Counted after the save, so a revision just added is included. With 2 stored, both numbers in
    // the summary are 3, one past those stored.
    auto count = count_revisions(ctx.db, session_id, root_id);
    if (!count) return std::unexpected(count.error());
    result.revision = RevisionRootSummary{root_id, *count + 1, *count + 1};
    excluded.push_back(root_id);
  }

  const std::vector<records::UiMessage> kept(messages.begin(), messages.begin() + static_cast<std::ptrdiff_t>(cut));
  // Reached only when the tail, if it has a root, is stored; a failed save returns with the
  // messages still in place.
  if (auto st = reindex_session_messages(ctx, session_id, kept, excluded); !st) return std::unexpected(st.error());
  (void)transcripts::remove_inflight_checkpoint(ctx.data_dir, session_id, ctx.fs);
  // The two counts add up to the total: a cut at 3 of 5 messages keeps 3 and discards 2.
  result.keptCount = static_cast<std::int64_t>(cut);
  result.discardedCount = static_cast<std::int64_t>(total - cut);
  return result;
}

}  // namespace host::sessions
