/*
 * Copies a session's conversation, whole or up to one message, into a new session under its own
 * ids. branch_session loads and cuts the source transcript, has new ids assigned, and carries the
 * compactions over through the same id maps. It then copies pasted files while rewriting their
 * paths in the copied records, writes the transcript, and inserts the database rows last. A failed
 * write removes the new session's files again, and the fork files guard is committed only after
 * both writes have succeeded.
 */
#include "domain/sessions/branching.hpp"

#include "core/base/ids.hpp"
#include "core/base/utf8.hpp"
#include "core/records/text_cut.hpp"
#include "domain/sessions/fork_files/fork_files.hpp"
#include "domain/sessions/message_page.hpp"
#include "domain/sessions/rows.hpp"
#include "stores/transcripts/transcript.hpp"
#include "stores/db/sessions_table.hpp"

namespace host::sessions {
namespace {

using records::MessageRecord;

// Swaps a string only when the whole of it is a known call id, and goes down through arrays and
// object values; object keys stay as they are. With c1 mapped to x9, ["c1", "c1 done"] becomes
// ["x9", "c1 done"].
void replace_call_ids(nlohmann::json& value, const IdMap& call_ids) {
  if (value.is_string()) {
    if (auto it = call_ids.find(value.get_ref<const std::string&>()); it != call_ids.end()) value = it->second;
  } else if (value.is_structured()) {
    for (auto& child : value) replace_call_ids(child, call_ids);
  }
}

// Whether a running turn leaves the through message safe to copy: an indexed, finished,
// error-free assistant reply before the running turn's first message.
Result<bool> through_message_settled(db::DbConnection& db, const std::string& session_id, const MessageRecord& record) {
  // The inner query rejects the message when a running turn has a message at the same or a lower
  // seq. With the running turn's first message at seq 4, message 3 passes while 4 and 5 fail. A
  // message without an index row also gives false.
  auto before = db.query_row(
      "SELECT EXISTS (SELECT 1 FROM messages a WHERE a.session_id = ?1 AND a.id = ?2 AND NOT EXISTS ("
      "SELECT 1 FROM messages m JOIN turns t ON t.id = m.turn_id WHERE m.session_id = ?1 AND t.status = 'running' "
      "AND m.seq <= a.seq))",
      [](const db::Row& r) { return r.boolean(0); }, session_id, record.id);
  if (!before) return std::unexpected(before.error());
  if (!*before || record.role != "assistant" || record.isError) return false;
  // Missing details count in the message's favour: no meta, no status, a status that is not a
  // string, or an error of null leaves it settled.
  if (record.meta && record.meta->is_object()) {
    if (auto s = record.meta->find("status"); s != record.meta->end() && s->is_string() && *s != "complete")
      return false;
    if (auto e = record.meta->find("error"); e != record.meta->end() && !e->is_null()) return false;
  }
  return true;
}

}  // namespace

std::optional<records::CompactionRecord> rewrite_branch_compaction(const records::CompactionRecord& compaction,
                                                                   const IdMap& message_ids, const IdMap& call_ids) {
  auto through = message_ids.find(compaction.throughMessageId);
  if (through == message_ids.end()) return std::nullopt;
  records::CompactionRecord out = compaction;
  // The branch's compaction is a record of its own, so it gets a fresh id instead of sharing the
  // source's.
  out.id = base::new_random_uuid();
  out.throughMessageId = through->second;
  // A first kept message outside the copy only clears this field; the compaction itself is still
  // carried over, unlike when the through message is absent.
  if (out.firstKeptMessageId) {
    auto first = message_ids.find(*out.firstKeptMessageId);
    out.firstKeptMessageId = first == message_ids.end() ? std::nullopt : std::optional<std::string>(first->second);
  }
  if (out.retainedTail) replace_call_ids(*out.retainedTail, call_ids);
  return out;
}

Status insert_branch_session(db::DbConnection& db, const std::string& new_id, const std::string& title,
                             const std::vector<MessageRecord>& records,
                             const std::vector<std::optional<std::string>>& texts, std::int64_t branch_time,
                             const std::string& source_id) {
  auto tx = db.transaction();
  if (!tx) return std::unexpected(tx.error());
  auto inserted = db::sessions_table::insert_branch(db, new_id, title, static_cast<std::int64_t>(records.size()),
                                                    branch_time, source_id);
  if (!inserted) return std::unexpected(inserted.error());
  // Zero inserted rows means there was no source row to copy from, so the failure names the source
  // id and not the new one.
  if (*inserted == 0) return fail("session not found: " + source_id);
  // records and texts run in parallel by position, so texts must hold an entry for each record,
  // empty ones included.
  for (std::size_t j = 0; j < records.size(); ++j)
    if (auto st = insert_message(db, new_id, static_cast<std::int64_t>(j), std::nullopt, records[j], texts[j]); !st)
      return st;
  return tx->commit();
}

Result<BranchOutcome> branch_session(StoreContext& ctx, const std::string& source_id,
                                     const std::optional<std::string>& title,
                                     const std::optional<std::string>& through_message_id) {
  using Kind = BranchOutcome::Kind;
  auto source = load_message_page(ctx, source_id);
  if (!source) return std::unexpected(source.error());
  if (!*source) return BranchOutcome{Kind::not_found, {}};
  auto running = has_running_turn(ctx.db, source_id);
  if (!running) return std::unexpected(running.error());
  std::optional<std::string> through;
  // A blank id counts as no id, which asks for a copy of the whole conversation.
  if (through_message_id && !base::trim(*through_message_id).empty())
    through = std::string(base::trim(*through_message_id));
  // A whole copy would take in the unfinished turn, so it is refused at once. With a through
  // message the answer has to wait until that message is found and checked below.
  if (!through && *running) return BranchOutcome{Kind::running, {}};

  auto loaded = transcripts::load_messages(ctx.data_dir, source_id, ctx.fs);
  if (!loaded) return std::unexpected(loaded.error());
  // Duplicates go before the search, so that the position found below is also the right place to
  // cut.
  auto kept = dedupe_entries_by_id(std::move(*loaded));
  if (through) {
    std::optional<std::size_t> at;
    for (std::size_t i = 0; i < kept.size() && !at; ++i)
      if (kept[i].id == *through) at = i;
    if (!at) return BranchOutcome{Kind::not_found, {}};
    // An unknown message has already been answered with not_found here, even while a turn is
    // running.
    if (*running) {
      auto settled = through_message_settled(ctx.db, source_id, kept[*at]);
      if (!settled) return std::unexpected(settled.error());
      if (!*settled) return BranchOutcome{Kind::running, {}};
    }
    // The through message itself stays: found at index 2, it leaves the three entries 0 to 2.
    kept.resize(*at + 1);
  }
  auto compactions = transcripts::load_compactions(ctx.data_dir, source_id, ctx.fs);
  if (!compactions) return std::unexpected(compactions.error());

  // The id maps are built from the kept entries alone. This is what makes the loop below drop a
  // compaction whose through message lies after the cut.
  auto copy = assign_branch_ids(std::move(kept));
  std::vector<records::CompactionRecord> carried;
  for (const auto& c : *compactions)
    if (auto moved = rewrite_branch_compaction(c, copy.message_ids, copy.call_ids)) carried.push_back(std::move(*moved));

  const std::string new_id = base::new_random_uuid();
  // Called for the spellings of each pasted file's path, this rewrites the copied records in
  // place. Its result tells the copier whether the file is referenced and so has to be copied.
  auto guard = fork_files::copy_fork_inputs_with(
      ctx.data_dir, source_id, new_id,
      [&](std::string_view o, std::string_view n) {
        bool changed = false;
        // The |= operator evaluates its right side even after a hit, so each field of each record
        // is rewritten, not just the first that matches.
        for (auto& m : copy.entries) {
          changed |= fork_files::rewrite_member(m.blocks, o, n);
          changed |= fork_files::rewrite_member(m.meta, o, n);
        }
        for (auto& c : carried) {
          changed |= fork_files::rewrite_member(c.summary, o, n);
          changed |= fork_files::rewrite_member(c.retainedTail, o, n);
          changed |= fork_files::rewrite_member(c.details, o, n);
        }
        return changed;
      },
      ctx.fs);
  if (!guard) return std::unexpected(guard.error());

  std::vector<std::optional<std::string>> texts;
  // Taken after the path rewriting, so the search texts come from the records in the form in which
  // they are stored.
  for (const auto& m : copy.entries) texts.push_back(searchable_text(m));
  // One clock reading serves the database row, the transcript and the returned page, so their
  // times agree.
  const std::int64_t branch_time = base::now_ms();
  const std::string branch_text = base::format_rfc3339_ms(branch_time);
  std::string branch_title;
  if (title && !base::trim(*title).empty()) {
    records::push_first_chars(branch_title, base::trim(*title), kMaxBranchTitleChars);
  } else {
    branch_title = (*source)->summary.title + " (branch)";
  }

  evict_transcript_index(new_id);
  // The transcript comes before the rows, so that a session row does not appear without its file.
  // If either write fails, the files under the new id are removed.
  if (auto st = transcripts::write_transcript(ctx.data_dir, new_id, branch_text, copy.entries, carried, ctx.fs); !st) {
    transcripts::remove_session_files(ctx.data_dir, new_id, ctx.fs);
    return std::unexpected(st.error());
  }
  if (auto st = insert_branch_session(ctx.db, new_id, branch_title, copy.entries, texts, branch_time, source_id); !st) {
    evict_transcript_index(new_id);
    transcripts::remove_session_files(ctx.data_dir, new_id, ctx.fs);
    return std::unexpected(st.error());
  }
  // Until this call, each return lets the guard's destructor remove the copied files; after it
  // they belong to the new session.
  guard->commit();

  MessagePage page;
  // Starts from the source's summary, so a field not set below keeps the source's value.
  page.summary = (*source)->summary;
  page.summary.id = new_id;
  page.summary.title = branch_title;
  page.summary.messageCount = static_cast<std::int64_t>(copy.entries.size());
  page.summary.createdAt = branch_text;
  page.summary.updatedAt = branch_text;
  page.summary.sideChat = false;
  page.summary.scheduledRun = false;
  // Moves the entries out, so the message count above and the search texts had to be taken first.
  for (auto& m : copy.entries) page.messages.push_back(build_ui_message(std::move(m)));
  // The last compaction is copied out before the whole list is moved away on the next line.
  if (!carried.empty()) page.compaction = carried.back();
  page.compactions = std::move(carried);
  return BranchOutcome{Kind::created, std::move(page)};
}

}  // namespace host::sessions
