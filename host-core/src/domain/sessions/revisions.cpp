/*
 * Keeps alternative branches of a conversation, each starting at a root user message, and switches
 * between them. Payloads go to a revisions file, while the database holds one row per revision
 * with its number, active flag and message count. Operations that replace the message list first
 * store the branch about to disappear, then write the transcript, then rebuild the index rows in a
 * transaction. A revision is stored either in full or as a live marker, which says that its
 * messages are the ones now in the transcript. Cached transcript indexes are evicted before each
 * transcript write.
 */
#include "domain/sessions/revisions.hpp"

#include <algorithm>
#include <map>
#include <set>

#include "core/base/clock.hpp"
#include "core/base/ids.hpp"
#include "core/base/utf8.hpp"
#include "domain/sessions/message_index.hpp"
#include "domain/sessions/message_page.hpp"
#include "domain/sessions/provenance.hpp"
#include "domain/sessions/transcript_cache.hpp"
#include "domain/sessions/ui_messages.hpp"
#include "stores/transcripts/index.hpp"
#include "stores/transcripts/revisions.hpp"
#include "stores/transcripts/transcript.hpp"
#include "stores/db/sessions_table.hpp"

namespace host::sessions {
namespace {

using records::UiMessage;

// Number of messages read per step when find_transcript_message searches backwards.
constexpr std::uint64_t kFindWindow = 64;

// Reads by position, so a query using it must select index, active flag, creation time and count
// in this order, as list_revisions does.
RevisionInfo read_info(const db::Row& r) {
  return RevisionInfo{r.int64(0), r.int64(1) != 0, base::format_rfc3339_ms(r.int64(2)), r.int64(3)};
}

// A session without a page counts as an empty list, not as an error.
Result<std::vector<UiMessage>> whole_message_list(StoreContext& ctx, const std::string& session_id) {
  auto page = load_message_page(ctx, session_id);
  if (!page) return std::unexpected(page.error());
  if (!*page) return std::vector<UiMessage>{};
  return std::move((*page)->messages);
}

// Messages without a turn are left out, so a failed lookup in the map means "insert with no turn".
Result<std::map<std::string, std::string>> session_turn_map(db::DbConnection& db, std::string_view session_id) {
  auto rows = db.query_all("SELECT id, turn_id FROM messages WHERE session_id = ?1 AND turn_id IS NOT NULL",
                           [](const db::Row& r) { return std::pair(r.text(0), r.text(1)); }, session_id);
  if (!rows) return std::unexpected(rows.error());
  return std::map<std::string, std::string>(rows->begin(), rows->end());
}

// Deletes the session's index rows and inserts one per record, numbered from 0.
Status rebuild_index_rows(db::DbConnection& db, const std::string& session_id, const RecordsAndTexts& converted,
                          const std::map<std::string, std::string>& turns) {
  // Opens no transaction of its own: callers hold one, since a stop between the delete and the
  // last insert would otherwise leave the session partly indexed.
  if (auto d = db.execute("DELETE FROM messages WHERE session_id = ?1", session_id); !d)
    return std::unexpected(d.error());
  for (std::size_t i = 0; i < converted.records.size(); ++i) {
    // records and texts run in parallel; entry i of both describes the same message.
    const auto& record = converted.records[i];
    std::optional<std::string> turn;
    if (auto it = turns.find(record.id); it != turns.end()) turn = it->second;
    if (auto st = insert_message(db, session_id, static_cast<std::int64_t>(i), turn, record, converted.texts[i]); !st)
      return st;
  }
  auto updated = db::sessions_table::set_last_seq(db, session_id, static_cast<std::int64_t>(converted.records.size()),
                                                  base::now_ms());
  if (!updated) return std::unexpected(updated.error());
  return {};
}

// The stored revision to refresh for a root message: its activeRevision when stored,
// else (without one) the active row.
std::optional<std::int64_t> pick_revision(const UiMessage& root, const std::vector<RevisionInfo>& revisions) {
  // With revisions 1 and 2 stored, a root showing 2 gives 2, while one showing 5 gives nothing, so
  // store_branch_revision saves a new revision rather than overwriting an unrelated one. A missing
  // or zero activeRevision falls through to the active row.
  const std::int64_t shown = root.activeRevision.value_or(0);
  if (shown > 0) {
    for (const auto& r : revisions)
      if (r.revisionIndex == shown) return shown;
    return std::nullopt;
  }
  for (const auto& r : revisions)
    if (r.isActive) return r.revisionIndex;
  return std::nullopt;
}

}  // namespace

nlohmann::json serialize_revision_info(const RevisionInfo& info) { return records::encode(info); }

nlohmann::json serialize_revision_state(const RevisionState& state) { return records::encode(state); }

// The payload is appended to the file before the row is inserted, so a committed row has a payload
// that activate_revision can load.
Result<RevisionInfo> save_revision(StoreContext& ctx, const std::string& session_id, const std::string& root_user_id,
                                   const std::vector<UiMessage>& messages, bool make_active) {
  if (base::trim(root_user_id).empty()) return fail("rootUserId required");
  if (messages.empty()) return fail("messages required");
  // The row first: the revisions file of a session that does not exist would outlive the refusal.
  if (auto created = session_created_at(ctx.db, session_id); !created) return std::unexpected(created.error());
  // A failed read must not number the revision 1 again: that number may be taken.
  auto next = ctx.db.query_row(
      "SELECT COALESCE(MAX(revision_index), 0) + 1 FROM message_revisions WHERE session_id = ?1 AND root_user_id = ?2",
      [](const db::Row& r) { return r.int64(0); }, session_id, root_user_id);
  // With 1 and 3 stored the next number is 4, and with nothing stored it is 1; gaps are not
  // filled.
  if (!next) return std::unexpected(next.error());
  const std::int64_t created = base::now_ms();
  auto converted = ui_messages_to_records(messages);
  // Turn links are saved with the payload because switching branches deletes the index rows that
  // hold them; activate_revision puts them back from here.
  auto turns = list_message_turn_ids(ctx.db, session_id, messages);
  if (!turns) return std::unexpected(turns.error());
  records::RevisionRecord line{root_user_id, *next, base::format_rfc3339_ms(created), std::move(converted.records),
                               std::move(*turns)};
  if (auto st = transcripts::append_revision(ctx.data_dir, session_id, line, ctx.fs); !st)
    return std::unexpected(st.error());

  auto tx = ctx.db.transaction();
  if (!tx) return std::unexpected(tx.error());
  // Clearing the other flags in the same transaction as the insert keeps one active row per root.
  // Without make_active the current flags stay as they are.
  if (make_active) {
    auto cleared = ctx.db.execute(
        "UPDATE message_revisions SET is_active = 0 WHERE session_id = ?1 AND root_user_id = ?2", session_id,
        root_user_id);
    if (!cleared) return std::unexpected(cleared.error());
  }
  // Counted from messages, since the converted records have been moved into the line above.
  const auto count = static_cast<std::int64_t>(messages.size());
  auto inserted = ctx.db.execute(
      "INSERT INTO message_revisions (id, session_id, root_user_id, revision_index, is_active, message_count, "
      "created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
      base::new_random_uuid(), session_id, root_user_id, *next, make_active, count, created);
  if (!inserted) return std::unexpected(inserted.error());
  if (auto st = tx->commit(); !st) return std::unexpected(st.error());
  return RevisionInfo{*next, make_active, base::format_rfc3339_ms(created), count};
}

Result<std::vector<RevisionInfo>> list_revisions(db::DbConnection& db, std::string_view session_id,
                                                 std::string_view root_user_id) {
  return db.query_all(
      "SELECT revision_index, is_active, created_at, message_count FROM message_revisions "
      "WHERE session_id = ?1 AND root_user_id = ?2 ORDER BY revision_index ASC",
      read_info, session_id, root_user_id);
}

// Gives the roots that have stored revisions but are no longer named by the given messages, which
// are the ones whose branch would be lost if that list replaced the current one.
Result<std::vector<std::string>> list_revision_roots(db::DbConnection& db, std::string_view session_id,
                                                     const std::vector<UiMessage>& messages,
                                                     const std::vector<std::string>& excluded) {
  auto roots = db.query_all("SELECT DISTINCT root_user_id FROM message_revisions WHERE session_id = ?1",
                            [](const db::Row& r) { return r.text(0); }, session_id);
  if (!roots) return std::unexpected(roots.error());
  std::set<std::string> named(excluded.begin(), excluded.end());
  for (const auto& m : messages) {
    named.insert(m.id);
    // A later version of a root has its own id and points back through revisionRootId: a user
    // message u7 with root u1 keeps u1 out of the result.
    if (m.role == "user" && m.revisionRootId) named.insert(*m.revisionRootId);
  }
  std::vector<std::string> out;
  for (auto& root : *roots)
    if (!named.contains(root)) out.push_back(std::move(root));
  return out;
}

// Reads the transcript in windows from the end, so a recent message is found without loading the
// whole file. For 150 messages the windows start at 86, 22 and 0, the last holding 22 messages. An
// unknown id gives an empty optional, not an error.
Result<std::optional<records::MessageRecord>> find_transcript_message(StoreContext& ctx, const std::string& session_id,
                                                                      std::string_view message_id) {
  using Out = std::optional<records::MessageRecord>;
  auto index = get_transcript_index(ctx.data_dir, session_id, ctx.fs);
  if (!index) return std::unexpected(index.error());
  std::uint64_t end = (*index)->message_offsets.size();
  while (end > 0) {
    const std::uint64_t start = end > kFindWindow ? end - kFindWindow : 0;
    auto window = transcripts::read_message_window(ctx.data_dir, session_id, **index, start, true, end - start, ctx.fs);
    if (!window) return std::unexpected(window.error());
    // Going backwards inside the window too means that the latest record wins when an id occurs
    // twice.
    for (auto it = window->messages.rbegin(); it != window->messages.rend(); ++it)
      if (it->id == message_id) return Out(std::move(*it));
    end = start;
  }
  return Out{};
}

// Keeps the compactions whose boundary messages still exist in the new records, so that a
// rewritten transcript does not refer to messages it no longer holds.
std::vector<records::CompactionRecord> keep_compactions(const std::vector<records::CompactionRecord>& compactions,
                                                        const std::vector<records::MessageRecord>& records) {
  std::map<std::string, std::size_t> position;
  for (std::size_t i = 0; i < records.size(); ++i) position.emplace(records[i].id, i);
  std::vector<records::CompactionRecord> kept;
  for (const auto& c : compactions) {
    auto through = position.find(c.throughMessageId);
    if (through == position.end()) continue;
    if (c.firstKeptMessageId) {
      auto first = position.find(*c.firstKeptMessageId);
      // The kept range must not start after its end. For records a, b, c a compaction from a
      // through c stays; one from c through a is dropped, as 2 > 0.
      if (first == position.end() || first->second > through->second) continue;
    }
    kept.push_back(c);
  }
  return kept;
}

// Replaces the session's whole message list: transcript first, then index rows. Excluded roots are
// not archived here, so a caller that passes one answers for that branch itself.
Status reindex_session_messages(StoreContext& ctx, const std::string& session_id, const std::vector<UiMessage>& messages,
                                const std::vector<std::string>& excluded_roots) {
  auto orphans = list_revision_roots(ctx.db, session_id, messages, excluded_roots);
  if (!orphans) return std::unexpected(orphans.error());
  if (!orphans->empty()) {
    // Roots the new list drops keep their current branch as a revision, before anything changes.
    auto page = load_message_page(ctx, session_id);
    if (!page) return std::unexpected(page.error());
    if (*page) {
      for (const auto& root : *orphans)
        if (auto stored = store_branch_revision(ctx, session_id, root, (*page)->messages); !stored)
          return std::unexpected(stored.error());
    }
  }
  // Fails for an unknown session before the transcript is written, and supplies the creation time
  // that the rewritten file is given.
  auto created_at = session_created_at(ctx.db, session_id);
  if (!created_at) return std::unexpected(created_at.error());
  if (auto st = guard_transcript_rewrite(ctx, session_id, messages); !st) return st;
  auto converted = ui_messages_to_records(messages);
  // write_transcript replaces the file's content, so the compactions have to be read beforehand
  // and handed back to it.
  auto compactions = transcripts::load_compactions(ctx.data_dir, session_id, ctx.fs);
  if (!compactions) return std::unexpected(compactions.error());
  evict_transcript_index(session_id);
  if (auto st = transcripts::write_transcript(ctx.data_dir, session_id, *created_at, converted.records,
                                              keep_compactions(*compactions, converted.records), ctx.fs);
      !st)
    return st;
  // Read before the rebuild deletes the rows. Messages that were not indexed before get no turn.
  auto turns = session_turn_map(ctx.db, session_id);
  if (!turns) return std::unexpected(turns.error());
  auto tx = ctx.db.transaction();
  if (!tx) return std::unexpected(tx.error());
  if (auto st = rebuild_index_rows(ctx.db, session_id, converted, *turns); !st) return st;
  return tx->commit();
}

// Stores a revision's current messages under its existing number. The file gets a further line
// with the original creation time, and the row changes just its count, so number and active flag
// stay.
Result<RevisionInfo> update_revision_message_count(StoreContext& ctx, const std::string& session_id,
                                                   const std::string& root_user_id, std::int64_t revision_index,
                                                   const std::vector<UiMessage>& messages) {
  if (messages.empty()) return fail("messages required");
  struct Stored {
    bool active;
    std::int64_t created;
  };
  auto row = ctx.db.query_optional(
      "SELECT is_active, created_at FROM message_revisions WHERE session_id = ?1 AND root_user_id = ?2 AND "
      "revision_index = ?3",
      [](const db::Row& r) { return Stored{r.int64(0) != 0, r.int64(1)}; }, session_id, root_user_id,
      revision_index);
  if (!row) return std::unexpected(row.error());
  // Unlike record_live_revision, this never creates the row; a missing one is an error, raised
  // before the file is appended to.
  if (!*row) return fail("revision not found");
  auto converted = ui_messages_to_records(messages);
  auto turns = list_message_turn_ids(ctx.db, session_id, messages);
  if (!turns) return std::unexpected(turns.error());
  records::RevisionRecord line{root_user_id, revision_index, base::format_rfc3339_ms((*row)->created),
                               std::move(converted.records), std::move(*turns)};
  if (auto st = transcripts::append_revision(ctx.data_dir, session_id, line, ctx.fs); !st)
    return std::unexpected(st.error());
  const auto count = static_cast<std::int64_t>(messages.size());
  auto updated = ctx.db.execute(
      "UPDATE message_revisions SET message_count = ?4 WHERE session_id = ?1 AND root_user_id = ?2 AND "
      "revision_index = ?3",
      session_id, root_user_id, revision_index, count);
  if (!updated) return std::unexpected(updated.error());
  return RevisionInfo{revision_index, (*row)->active, base::format_rfc3339_ms((*row)->created), count};
}

// Marks a revision as the branch now in the transcript. The line written carries no messages, so
// activate_revision takes them from the session's current list when it meets one.
Result<RevisionInfo> record_live_revision(StoreContext& ctx, const std::string& session_id,
                                          const std::string& root_user_id, std::int64_t revision_index,
                                          std::int64_t message_count) {
  struct Stored {
    std::int64_t created;
    bool active;
  };
  auto row = ctx.db.query_optional(
      "SELECT created_at, is_active FROM message_revisions WHERE session_id = ?1 AND root_user_id = ?2 AND "
      "revision_index = ?3",
      [](const db::Row& r) { return Stored{r.int64(0), r.int64(1) != 0}; }, session_id, root_user_id,
      revision_index);
  if (!row) return std::unexpected(row.error());
  const bool existing = row->has_value();
  const std::int64_t created = existing ? (*row)->created : base::now_ms();
  // An existing revision keeps its flag and creation time; a new one starts as the active one.
  const bool active = existing ? (*row)->active : true;
  records::LiveRevisionRecord line{root_user_id, revision_index, base::format_rfc3339_ms(created)};
  if (auto st = transcripts::append_live_revision(ctx.data_dir, session_id, line, ctx.fs); !st)
    return std::unexpected(st.error());
  auto tx = ctx.db.transaction();
  if (!tx) return std::unexpected(tx.error());
  if (existing) {
    auto updated = ctx.db.execute(
        "UPDATE message_revisions SET message_count = ?4 WHERE session_id = ?1 AND root_user_id = ?2 AND "
        "revision_index = ?3",
        session_id, root_user_id, revision_index, message_count);
    if (!updated) return std::unexpected(updated.error());
  } else {
    // The row inserted next is active, so the root's other rows give up the flag in the same
    // transaction.
    auto cleared = ctx.db.execute(
        "UPDATE message_revisions SET is_active = 0 WHERE session_id = ?1 AND root_user_id = ?2", session_id,
        root_user_id);
    if (!cleared) return std::unexpected(cleared.error());
    auto inserted = ctx.db.execute(
        "INSERT INTO message_revisions ( id, session_id, root_user_id, revision_index, is_active, message_count, "
        "created_at ) VALUES (?1, ?2, ?3, ?4, 1, ?5, ?6)",
        base::new_random_uuid(), session_id, root_user_id, revision_index, message_count, created);
    if (!inserted) return std::unexpected(inserted.error());
  }
  if (auto st = tx->commit(); !st) return std::unexpected(st.error());
  return RevisionInfo{revision_index, active, base::format_rfc3339_ms(created), message_count};
}

// Brings the rows of the latest revised root into line with the transcript and writes the
// resulting numbers back into the root message. An empty optional means that there is no page or
// no user message with a revisionCount.
Result<std::optional<RevisionState>> reconcile_revisions(StoreContext& ctx, const std::string& session_id) {
  using Out = std::optional<RevisionState>;
  auto page = load_message_page(ctx, session_id);
  if (!page) return std::unexpected(page.error());
  if (!*page) return Out{};
  auto& messages = (*page)->messages;
  std::optional<std::size_t> at;
  // Runs from the last message to the first, so the latest revised root is taken. Testing before
  // the decrement lets the unsigned index reach 0 without wrapping.
  for (std::size_t i = messages.size(); i-- > 0;) {
    if (messages[i].role == "user" && messages[i].revisionCount) {
      at = i;
      break;
    }
  }
  if (!at) return Out{};
  UiMessage root = messages[*at];
  // The root counts as part of its branch: with 10 messages and the root at index 6 this is 4.
  const auto count = static_cast<std::int64_t>(messages.size() - *at);
  const std::string root_id = root.revisionRootId.value_or(root.id);
  auto revisions = list_revisions(ctx.db, session_id, root_id);
  if (!revisions) return std::unexpected(revisions.error());
  const std::int64_t wanted = root.activeRevision.value_or(0);
  bool listed = false;
  std::int64_t highest = 0;
  for (const auto& r : *revisions) {
    listed = listed || r.revisionIndex == wanted;
    highest = std::max(highest, r.revisionIndex);
  }
  // With 1 and 2 stored, a root showing 2 keeps 2, and one showing 5 becomes 3. With nothing
  // stored the result is 1.
  const std::int64_t index = listed ? wanted : highest + 1;
  if (auto recorded = record_live_revision(ctx, session_id, root_id, index, count); !recorded)
    return std::unexpected(recorded.error());
  // Listed again because the call above may have added a row, which the count written into the
  // root must include.
  auto after = list_revisions(ctx.db, session_id, root_id);
  if (!after) return std::unexpected(after.error());
  root.revisionRootId = root_id;
  root.revisionCount = static_cast<std::int64_t>(after->size());
  root.activeRevision = index;
  evict_transcript_index(session_id);
  auto [record, text] = ui_message_to_record(root);
  (void)text;
  if (auto rewritten = transcripts::rewrite_transcript(ctx.data_dir, session_id, record, ctx.fs); !rewritten)
    return std::unexpected(rewritten.error());
  // The fourth value is true when this call created the revision. Braced initialisers are
  // evaluated left to right, so revisionCount is read before root is moved from.
  return Out(RevisionState{root_id, root.revisionCount.value_or(0), index, !listed, std::move(root)});
}

// Makes a stored revision the visible branch: archive the current branch, join the messages before
// the root to the payload, write the transcript, then update flags and index rows together. Gives
// the new message list. The prefix argument matters only when the current list does not contain
// the root.
Result<std::vector<UiMessage>> activate_revision(StoreContext& ctx, const std::string& session_id,
                                                 const std::string& root_user_id, std::int64_t revision_index,
                                                 const std::vector<UiMessage>& prefix) {
  auto created_at = session_created_at(ctx.db, session_id);
  if (!created_at) return std::unexpected(created_at.error());
  auto known = ctx.db.query_row(
      "SELECT COUNT(*) FROM message_revisions WHERE session_id = ?1 AND root_user_id = ?2 AND revision_index = ?3",
      [](const db::Row& r) { return r.int64(0); }, session_id, root_user_id, revision_index);
  if (!known) return std::unexpected(known.error());
  if (*known == 0) return fail("revision not found");
  auto old_list = whole_message_list(ctx, session_id);
  if (!old_list) return std::unexpected(old_list.error());
  // Must come before any rewrite, as the transcript is about to lose this branch. The result is
  // the root's position in the old list, or nothing when the root is not there.
  auto archived_at = store_branch_revision(ctx, session_id, root_user_id, *old_list);
  if (!archived_at) return std::unexpected(archived_at.error());
  const std::optional<std::size_t> p = *archived_at;
  // With the root at index 5 of 8 messages, the first five are kept and prefix_end becomes 5.
  std::vector<UiMessage> next =
      p ? std::vector<UiMessage>(old_list->begin(), old_list->begin() + static_cast<std::ptrdiff_t>(*p)) : prefix;
  const std::size_t prefix_end = next.size();
  // A prefix sent by the shell may not bring in a provenance; stored payloads were checked
  // when they were written.
  if (!p) {
    if (auto st = guard_transcript_rewrite(ctx, session_id, prefix); !st) return std::unexpected(st.error());
  }

  // Read after the archive step, so a payload that step appended for this same revision is already
  // in the file.
  auto payload = transcripts::load_revisions(ctx.data_dir, session_id, root_user_id, revision_index, ctx.fs);
  if (!payload) return std::unexpected(payload.error());
  std::map<std::string, std::string> payload_turns;
  if (auto* full = std::get_if<records::RevisionRecord>(&*payload)) {
    for (auto& record : full->messages) next.push_back(build_ui_message(std::move(record)));
    payload_turns = std::move(full->turns);
  } else if (auto* live = std::get_if<records::LiveRevisionRecord>(&*payload)) {
    if (live->rootUserId != root_user_id || live->revisionIndex != revision_index)
      return fail("revision payload names " + live->rootUserId + "/" + std::to_string(live->revisionIndex) + " not " +
                  root_user_id + "/" + std::to_string(revision_index));
    // A live marker has no messages of its own, so it can be used only while the old list still
    // contains the root. The new list then equals the old one.
    if (!p) return fail("revision payload missing from transcript for " + root_user_id);
    next.insert(next.end(), old_list->begin() + static_cast<std::ptrdiff_t>(*p), old_list->end());
  } else {
    return fail("revision payload missing from revisions file");
  }

  // Counted after archiving, which may have added a revision.
  auto total = count_revisions(ctx.db, session_id, root_user_id);
  if (!total) return std::unexpected(total.error());
  std::optional<std::size_t> root_at;
  for (std::size_t i = 0; i < next.size() && !root_at; ++i)
    if (next[i].id == root_user_id) root_at = i;
  // When no message has the root's id, the root is taken to be the first user message of the
  // branch. Starting at prefix_end keeps an earlier user message from receiving the revision
  // numbers.
  for (std::size_t i = prefix_end; i < next.size() && !root_at; ++i)
    if (next[i].role == "user") root_at = i;
  if (root_at) {
    next[*root_at].revisionRootId = root_user_id;
    next[*root_at].revisionCount = *total;
    next[*root_at].activeRevision = revision_index;
  }
  auto converted = ui_messages_to_records(next);
  // Serves twice: its compactions are filtered for the new transcript, and its full content is
  // what gets restored if indexing fails.
  auto old_transcript = transcripts::load_transcript(ctx.data_dir, session_id, ctx.fs);
  if (!old_transcript) return std::unexpected(old_transcript.error());
  // Other roots inside the old branch may vanish with it, so their branches are stored while
  // old_list still holds them. This root is excluded because it was archived above.
  if (auto st = archive_detached_revision_roots(ctx, session_id, *old_list, next, {root_user_id}); !st)
    return std::unexpected(st.error());

  evict_transcript_index(session_id);
  if (auto st = transcripts::write_transcript(ctx.data_dir, session_id, *created_at, converted.records,
                                              keep_compactions(old_transcript->compactions, converted.records), ctx.fs);
      !st)
    return std::unexpected(st.error());
  // Gathered in a lambda so that a failure at any step reaches the one place that restores the
  // transcript.
  auto index_rows = [&]() -> Status {
    auto turns = session_turn_map(ctx.db, session_id);
    if (!turns) return std::unexpected(turns.error());
    // The returning messages may have lost their index rows in an earlier switch, so the links
    // saved with the payload are laid over the current ones and win for the same message.
    for (auto& [message, turn] : payload_turns) (*turns)[message] = turn;
    auto tx = ctx.db.transaction();
    if (!tx) return std::unexpected(tx.error());
    // One statement sets the chosen revision and clears its siblings, so the flag moves within a
    // single update.
    auto flags = ctx.db.execute(
        "UPDATE message_revisions SET is_active = CASE WHEN revision_index = ?3 THEN 1 ELSE 0 END "
        "WHERE session_id = ?1 AND root_user_id = ?2",
        session_id, root_user_id, revision_index);
    if (!flags) return std::unexpected(flags.error());
    if (auto st = rebuild_index_rows(ctx.db, session_id, converted, *turns); !st) return st;
    return tx->commit();
  };
  if (auto st = index_rows(); !st) {
    // The index still describes the old branch: put the old transcript back with it.
    evict_transcript_index(session_id);
    (void)transcripts::write_transcript(ctx.data_dir, session_id, *created_at, old_transcript->messages,
                                        old_transcript->compactions, ctx.fs);
    return std::unexpected(st.error());
  }
  return next;
}

Status archive_detached_revision_roots(StoreContext& ctx, const std::string& session_id,
                                       const std::vector<UiMessage>& old_list, const std::vector<UiMessage>& new_list,
                                       const std::vector<std::string>& excluded) {
  auto roots = list_revision_roots(ctx.db, session_id, new_list, excluded);
  if (!roots) return std::unexpected(roots.error());
  // Branches are cut from old_list, since new_list no longer names these roots. A root missing
  // from old_list as well is skipped by store_branch_revision without an error.
  for (const auto& root : *roots)
    if (auto stored = store_branch_revision(ctx, session_id, root, old_list); !stored)
      return std::unexpected(stored.error());
  return {};
}

// Two passes, so that an exact id match wins even when a user message pointing to the same root
// stands earlier in the list.
std::optional<std::size_t> find_root_message(const std::vector<UiMessage>& messages, std::string_view root_user_id) {
  for (std::size_t i = 0; i < messages.size(); ++i)
    if (messages[i].id == root_user_id) return i;
  for (std::size_t i = 0; i < messages.size(); ++i)
    if (messages[i].role == "user" && messages[i].revisionRootId == root_user_id) return i;
  return std::nullopt;
}

// Saves everything from the root to the end of the list as one revision and gives the root's
// position. If the root is absent, nothing is written and the optional is empty.
Result<std::optional<std::size_t>> store_branch_revision(StoreContext& ctx, const std::string& session_id,
                                                         const std::string& root_user_id,
                                                         const std::vector<UiMessage>& messages) {
  using Out = std::optional<std::size_t>;
  auto j = find_root_message(messages, root_user_id);
  if (!j) return Out{};
  auto revisions = list_revisions(ctx.db, session_id, root_user_id);
  if (!revisions) return std::unexpected(revisions.error());
  const std::vector<UiMessage> branch(messages.begin() + static_cast<std::ptrdiff_t>(*j), messages.end());
  // A revision that the root already shows is refreshed under its number; otherwise the branch is
  // saved under a new number and becomes active.
  if (auto picked = pick_revision(messages[*j], *revisions)) {
    if (auto st = update_revision_message_count(ctx, session_id, root_user_id, *picked, branch); !st)
      return std::unexpected(st.error());
  } else if (auto st = save_revision(ctx, session_id, root_user_id, branch, true); !st) {
    return std::unexpected(st.error());
  }
  return Out(*j);
}

// Counts rows, which is not the highest number: revisions 1 and 3 give 2.
Result<std::int64_t> count_revisions(db::DbConnection& db, std::string_view session_id, std::string_view root_user_id) {
  return db.query_row("SELECT COUNT(*) FROM message_revisions WHERE session_id = ?1 AND root_user_id = ?2",
                      [](const db::Row& r) { return r.int64(0); }, session_id, root_user_id);
}

}  // namespace host::sessions
