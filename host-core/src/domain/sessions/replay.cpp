/*
 * Settles messages that arrive a second time against a transcript that may already hold them. One
 * path upgrades a running Task snapshot and touches just its transcript line. The other replaces
 * the line, then renumbers and re-inserts the session's index rows from the whole transcript in
 * one transaction. Both evict the session's cached transcript index when they rewrite, and both
 * hand storage errors to the caller.
 */
#include "domain/sessions/replay.hpp"

#include <array>
#include <map>

#include "core/base/clock.hpp"
#include "core/logging/logging.hpp"
#include "domain/sessions/provenance.hpp"
#include "domain/sessions/revisions.hpp"
#include "domain/sessions/transcript_cache.hpp"
#include "domain/sessions/ui_messages.hpp"
#include "stores/transcripts/transcript.hpp"
#include "stores/db/sessions_table.hpp"

namespace host::sessions {
namespace {

using Json = nlohmann::json;

constexpr std::array<std::string_view, 5> kTerminal = {"failed", "stopped", "aborted", "completed", "timed_out"};

bool is_task_tool(const records::MessageRecord& r) {
  return r.role == "tool" && r.toolName == "Task" && r.blocks.is_array();
}

// The pointer leads into the array passed in, so writing through it edits the record itself. When
// there are several tool_call blocks the first one counts.
Json* delegation_block(Json& blocks) {
  for (auto& b : blocks)
    if (b.is_object() && b.contains("type") && b["type"] == "tool_call") return &b;
  return nullptr;
}

// Walks result, details, name and checks the type at both levels, so a malformed block gives null
// instead of throwing.
const Json* details_member(const Json& block, const char* name) {
  auto result = block.find("result");
  if (result == block.end() || !result->is_object()) return nullptr;
  auto details = result->find("details");
  if (details == result->end() || !details->is_object()) return nullptr;
  auto it = details->find(name);
  return it == details->end() ? nullptr : &*it;
}

// A missing member and one that is not a string both read as "", which lets callers compare
// without a null check.
std::string text_of(const Json* v) { return v && v->is_string() ? v->get<std::string>() : std::string(); }

Json member_or_null(const Json& block, const char* name) {
  auto it = block.find(name);
  return it == block.end() ? Json(nullptr) : *it;
}

}  // namespace

Status check_delegation_snapshot(StoreContext& ctx, const std::string& session_id, const records::MessageRecord& record) {
  if (!is_task_tool(record)) return {};
  Json replayed_blocks = record.blocks;
  Json* b = delegation_block(replayed_blocks);
  if (!b) return {};
  const std::string status = text_of(details_member(*b, "status"));
  bool terminal = false;
  for (auto s : kTerminal) terminal = terminal || status == s;
  const std::string delegation = text_of(details_member(*b, "delegationId"));
  // An empty delegation id would equal the "" read from a stored block that has none, so it is
  // refused before the comparison below.
  if (!terminal || delegation.empty()) return {};

  auto stored = find_transcript_message(ctx, session_id, record.id);
  if (!stored) return std::unexpected(stored.error());
  if (!*stored || !is_task_tool(**stored)) return {};
  auto& snapshot = **stored;
  Json* v = delegation_block(snapshot.blocks);
  if (!v) return {};
  // The upgrade needs the same call, the same delegation and a stored status of "running". Once
  // "completed" has been written, a further replay stops here and changes nothing.
  if (member_or_null(*v, "callId") != member_or_null(*b, "callId") ||
      text_of(details_member(*v, "delegationId")) != delegation || text_of(details_member(*v, "status")) != "running")
    return {};
  (*v)["result"] = member_or_null(*b, "result");
  (*v)["text"] = member_or_null(*b, "text");
  // The lookup above went through the cached index, whose message offsets no longer fit once the
  // line changes length.
  evict_transcript_index(session_id);
  auto replaced = transcripts::rewrite_transcript(ctx.data_dir, session_id, snapshot, ctx.fs);
  if (!replaced) return std::unexpected(replaced.error());
  if (!*replaced) return fail("delegation snapshot is missing from its transcript");
  return {};
}

Result<bool> reconcile_replayed_message(StoreContext& ctx, const std::string& session_id,
                                        const records::MessageRecord& record) {
  auto loaded = transcripts::load_messages(ctx.data_dir, session_id, ctx.fs);
  if (!loaded) return std::unexpected(loaded.error());
  // Positions in this list become the sequence numbers of the index rows, so duplicates must be
  // gone before the search and the rebuild.
  auto merged = dedupe_entries_by_id(std::move(*loaded));
  std::optional<std::size_t> at;
  for (std::size_t i = 0; i < merged.size() && !at; ++i)
    if (merged[i].id == record.id) at = i;
  if (!at) return false;
  // A replay may not change what another session delivered.
  if (auto st = guard_transcript_rewrite(ctx, session_id, {build_ui_message(record)}); !st)
    return std::unexpected(st.error());
  auto replaced = transcripts::rewrite_transcript(ctx.data_dir, session_id, record, ctx.fs);
  if (!replaced) return std::unexpected(replaced.error());
  if (!*replaced) return false;
  // Keeps the list in memory equal to the file, so the rebuild indexes the replayed content
  // without reading the transcript again.
  merged[*at] = record;
  evict_transcript_index(session_id);

  struct Link {
    std::string message, turn, turn_session;
  };
  // The DELETE below takes the turn links away with the rows, so they are collected first.
  auto links = ctx.db.query_all(
      "SELECT m.id, m.turn_id, t.session_id FROM messages m JOIN turns t ON t.id = m.turn_id "
      "WHERE m.session_id = ?1 AND m.turn_id IS NOT NULL",
      [](const db::Row& r) { return Link{r.text(0), r.text(1), r.text(2)}; }, session_id);
  if (!links) return std::unexpected(links.error());
  std::map<std::string, std::string> turns;
  // A link to another session's turn is not carried over; such a message is re-inserted without a
  // turn.
  for (auto& l : *links)
    if (l.turn_session == session_id) turns.emplace(std::move(l.message), std::move(l.turn));

  auto tx = ctx.db.transaction();
  if (!tx) return std::unexpected(tx.error());
  if (auto d = ctx.db.execute("DELETE FROM messages WHERE session_id = ?1", session_id); !d)
    return std::unexpected(d.error());
  for (std::size_t i = 0; i < merged.size(); ++i) {
    std::optional<std::string> turn;
    if (auto it = turns.find(merged[i].id); it != turns.end()) turn = it->second;
    if (auto st = insert_message(ctx.db, session_id, static_cast<std::int64_t>(i), turn, merged[i],
                                 searchable_text(merged[i]));
        !st)
      return std::unexpected(st.error());
  }
  // Rows are numbered from 0, and the session gets the count: three messages take 0, 1 and 2, and
  // 3 is stored here.
  auto updated =
      db::sessions_table::set_last_seq(ctx.db, session_id, static_cast<std::int64_t>(merged.size()), base::now_ms());
  if (!updated) return std::unexpected(updated.error());
  // No updated row means that the session is gone; failing here comes before the commit, so the
  // rebuilt rows are not committed.
  if (*updated == 0) return fail("session not found while rebuilding message index");
  if (auto st = tx->commit(); !st) return std::unexpected(st.error());
  logging::get("yorl_vode_host_core::sessions")
      ->warn("reconciled transcript message after an unindexed outbox replay session_id={} message_id={}", session_id,
             record.id);
  return true;
}

}  // namespace host::sessions
