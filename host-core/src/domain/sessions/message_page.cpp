/*
 * Builds what the shell shows of one session from its database row and its transcript.
 * load_message_page reads either a window of lines or the whole transcript, drops repeated ids,
 * turns the records into messages, and then adds plan history, compactions and, for an anchor
 * inside a tool call, the parent message. Window positions count messages from 0 and the end is
 * exclusive. Errors are returned as such, while an empty result means that the session or the
 * anchor message was not found. update_snapshot_tool_status uses the same loader without limits,
 * changes one review status and stores the messages again.
 */
#include "domain/sessions/message_page.hpp"

#include <algorithm>
#include <array>

#include "core/base/clock.hpp"
#include "domain/plans/repository/repository.hpp"
#include "core/records/json_reader.hpp"
#include "core/records/json_writer.hpp"
#include "domain/sessions/message_views.hpp"
#include "domain/sessions/revisions.hpp"
#include "domain/sessions/rows.hpp"
#include "domain/sessions/ui_messages.hpp"
#include "stores/transcripts/index.hpp"

namespace host::sessions {
namespace {

using Json = nlohmann::json;


// The page's window of the transcript and its place in the page; none when messageAround
// names no message.
Result<std::optional<transcripts::WindowLines>> read_window_once(const std::string& data_dir, fs::Filesystem& fs,
                                                                 const std::string& session_id,
                                                                 const MessagePageParams& params, MessagePage& page,
                                                                 const transcripts::CachedTranscript* known,
                                                                 const transcripts::HeldLine* held) {
  using Out = std::optional<transcripts::WindowLines>;
  // messageLimit must be set by the time this runs, as it is read without a check. A request for
  // 5000 messages is cut to kMaxPageSize, 1000.
  const std::int64_t size = std::min(*params.messageLimit, kMaxPageSize);
  // A given index saves the cache lookup. The offsets and the lines must come from the same index,
  // which is why cached is passed on to the read below.
  auto cached = known ? Result<transcripts::CachedTranscript>(*known)
                      : transcripts::cached_transcript(data_dir, session_id, fs);
  if (!cached) return std::unexpected(cached.error());
  const transcripts::IndexHandle& index = cached->index;
  const auto total = static_cast<std::int64_t>(index->message_offsets.size());
  std::int64_t end = total;
  if (params.messageAround) {
    auto pos = transcripts::find_message(data_dir, session_id, *index, *params.messageAround, fs);
    if (!pos) return std::unexpected(pos.error());
    if (!*pos) return Out();
    // Puts the anchor near the middle. With 100 messages, the anchor at 50 and size 10, end is 56
    // and the window runs from 46 to 55; the + 1 keeps the anchor inside even at size 1. An anchor
    // at 99 has its end held at 100, so the window is 90 to 99.
    end = std::min(total, static_cast<std::int64_t>(**pos) + size / 2 + 1);
  } else if (params.messageBefore) {
    // The message at messageBefore is not part of the page, so passing the previous page's
    // messageStart continues without overlap. A value past the end gives the newest messages.
    end = std::min(total, *params.messageBefore);
  }
  const std::int64_t start = window_start(end, size);
  auto window = transcripts::read_window_lines(*cached, session_id, data_dir, static_cast<std::uint64_t>(start), true,
                                               static_cast<std::uint64_t>(end - start), fs, held);
  if (!window) return std::unexpected(window.error());
  Out read(std::move(*window));
  // The page's place is set only after the read succeeded, so a failed attempt that is repeated
  // leaves no stale positions.
  page.messageStart = start;
  page.messageEnd = end;
  // Equal to start being above 0: an end of 56 with size 10 has more before it, while an end of 10
  // with size 10 reaches the first message.
  page.hasMoreBefore = end > size;
  page.hasMoreAfter = end < total;
  return read;
}

}  // namespace

// Stops at 0 when fewer than size messages lie before the end: (25, 10) gives 15 and (7, 10) gives
// 0. The window is then shorter than asked for.
std::int64_t window_start(std::int64_t end, std::int64_t size) { return size > end ? 0 : end - size; }

Result<std::optional<transcripts::WindowLines>> read_page_window(const std::string& data_dir, fs::Filesystem& fs,
                                                                 const std::string& session_id,
                                                                 const MessagePageParams& params, MessagePage& page,
                                                                 const transcripts::CachedTranscript* known,
                                                                 const transcripts::HeldLine* held) {
  // Read without the HostState lock, a rewrite can replace the file between taking its index
  // and reading the window: the window is then placed again on the new file's index.
  auto window = read_window_once(data_dir, fs, session_id, params, page, known, held);
  // Allows three more reads after the first, and only for the replaced-file error. They pass no
  // known index, because that one may describe the old file. If the last read fails too, its error
  // is returned.
  for (int attempt = 1; !window && window.error().message == transcripts::kTranscriptReplaced && attempt < 4; ++attempt)
    window = read_window_once(data_dir, fs, session_id, params, page, nullptr, held);
  return window;
}

Result<std::vector<PlanHistoryEntry>> load_plan_history(db::DbConnection& db, const std::string& session_id,
                                                        const std::vector<std::string>& call_ids) {
  auto rows = plans::repository::load_plan_history(db, session_id, call_ids);
  if (!rows) return std::unexpected(rows.error());
  std::vector<PlanHistoryEntry> out;
  for (const auto& row : *rows)
    out.push_back(PlanHistoryEntry{records::serialize_plan_approval(row.proposal), row.superseded});
  return out;
}

records::UiMessage view_of(records::MessageRecord entry, const std::optional<std::uint64_t>& limit) {
  return limit ? build_content_limited_message(std::move(entry), *limit) : build_ui_message(std::move(entry));
}

std::vector<std::string> collect_plan_submission_call_ids(const std::vector<records::UiMessage>& messages) {
  std::vector<std::string> ids;
  for (const auto& m : messages)
    if (const std::string* id = plan_submission_call_id(m)) ids.push_back(*id);
  return ids;
}

// The summary is read first, so a session without one returns before its transcript is opened. The
// remaining steps depend on each other: plan history needs the built messages, and the parent
// lookup needs the anchor among them.
Result<std::optional<MessagePage>> load_message_page(StoreContext& ctx, const std::string& session_id,
                                                     const MessagePageParams& params) {
  using Out = std::optional<MessagePage>;
  auto summary = get_session_summary(ctx.db, session_id);
  if (!summary) return std::unexpected(summary.error());
  if (!*summary) return Out();

  MessagePage page;
  page.summary = std::move(**summary);
  transcripts::LoadResult read;
  // Without messageLimit the whole transcript is read, messageBefore has no effect, and the
  // position fields of the page keep their defaults. messageAround still picks the anchor for the
  // steps below, but a missing one no longer gives an empty result.
  if (params.messageLimit) {
    auto window = read_page_window(ctx.data_dir, ctx.fs, session_id, params, page);
    if (!window) return std::unexpected(window.error());
    if (!*window) return Out();
    read.compactions = std::move((*window)->compactions);
    // Entries without text and lines that don't decode are skipped, so a page can hold fewer
    // messages than messageEnd minus messageStart.
    for (auto& text : (*window)->messages)
      if (text)
        if (auto record = transcripts::decode_window_message(*text, (*window)->path))
          read.messages.push_back(std::move(*record));
  } else {
    auto whole = transcripts::load_transcript(ctx.data_dir, session_id, ctx.fs);
    if (!whole) return std::unexpected(whole.error());
    read = std::move(*whole);
  }

  auto entries = dedupe_entries_by_id(std::move(read.messages));
  page.messages.reserve(entries.size());
  for (auto& entry : entries) {
    // The anchor of a limited page is shown whole, so the shell can land on it.
    std::string full;
    // The full text has to be taken here, before view_of receives the moved record. Only user and
    // assistant anchors get it, so a tool message stays cut even as the anchor.
    if (params.contentLimit && params.messageAround && entry.id == *params.messageAround &&
        (entry.role == "user" || entry.role == "assistant"))
      full = message_text(entry);
    // Each record is given up as its message is built: the transcript is not held twice.
    auto message = view_of(std::move(entry), params.contentLimit);
    // Only content is restored; the anchor's thinking and tool fields stay within the limit.
    if (!full.empty()) message.content = std::move(full);
    page.messages.push_back(std::move(message));
  }

  auto history = load_plan_history(ctx.db, session_id, collect_plan_submission_call_ids(page.messages));
  if (!history) return std::unexpected(history.error());
  page.planHistory = std::move(*history);

  // The last compaction is copied out before the list is moved into the page on the next step; the
  // other way round it would find an empty list.
  if (!read.compactions.empty()) page.compaction = read.compactions.back();
  page.compactions = std::move(read.compactions);

  if (params.messageAround) {
    auto anchor = std::ranges::find_if(page.messages, [&](const records::UiMessage& m) {
      return m.id == *params.messageAround;
    });
    // The anchor was produced inside a tool call, and the message that made the call may lie
    // outside this window. It is looked up in the whole transcript and put beside the page, not
    // among its messages. A parent that isn't found leaves navigationParent unset.
    if (anchor != page.messages.end() && anchor->parentToolCallId) {
      auto index = get_transcript_index(ctx.data_dir, session_id, ctx.fs);
      if (!index) return std::unexpected(index.error());
      auto parent = transcripts::find_tool_call(ctx.data_dir, session_id, **index, *anchor->parentToolCallId, ctx.fs);
      if (!parent) return std::unexpected(parent.error());
      if (*parent) page.navigationParent = view_of(**parent, params.contentLimit);
    }
  }
  return Out(std::move(page));
}

Result<bool> update_snapshot_tool_status(StoreContext& ctx, const std::string& session_id,
                                         const std::string& message_id, const std::string& snapshot_id,
                                         const std::string& status) {
  // Loaded without parameters on purpose: these messages are stored again below, and a window or a
  // content limit would leave messages out or store cut text.
  auto page = load_message_page(ctx, session_id);
  if (!page) return std::unexpected(page.error());
  if (!*page) return false;
  auto& messages = (*page)->messages;
  for (auto& m : messages) {
    // The tool result is free-form JSON, so the existence and type of each level are checked
    // before going deeper. A message that fails a check is passed over, and the search goes on.
    if (m.id != message_id || m.role != "tool" || !m.toolResult || !m.toolResult->is_object()) continue;
    auto details = m.toolResult->find("details");
    if (details == m.toolResult->end() || !details->is_object()) continue;
    auto review = details->find("review");
    if (review == details->end() || !review->is_object()) continue;
    auto snapshot = review->find("snapshotId");
    if (snapshot == review->end() || !snapshot->is_string() || *snapshot != snapshot_id) continue;
    (*review)["status"] = status;
    // The status was changed inside the loaded messages, so the full list carries it into the
    // store. Only the first match is changed, and a failed store is returned as an error.
    if (auto ok = reindex_session_messages(ctx, session_id, messages, {}); !ok) return std::unexpected(ok.error());
    return true;
  }
  return false;
}

}  // namespace host::sessions
