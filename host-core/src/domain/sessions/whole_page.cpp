/*
 * Writes session answers directly as JSON text, so that a long transcript need not stand in memory
 * as one tree. A page is cut around its "messages" list: open_page writes the members that sort
 * before it, the messages follow one by one, and close_page writes the rest.
 * encode_whole_session_answer reads the transcript twice, first to note where the newest line of
 * each message starts, then to decode and write those lines singly. The encode_page functions
 * frame messages that are already at hand in the same way.
 */
#include "domain/sessions/whole_page.hpp"

#include <vector>

#include "core/base/trim.hpp"
#include "core/records/codec.hpp"
#include "core/records/plans.hpp"
#include "core/records/json_writer.hpp"
#include "domain/plans/repository/repository.hpp"
#include "domain/sessions/message_page.hpp"
#include "domain/sessions/message_views.hpp"
#include "domain/sessions/rows.hpp"
#include "domain/sessions/summary.hpp"
#include "domain/sessions/transcript_cache.hpp"
#include "domain/sessions/ui_messages.hpp"
#include "stores/transcripts/lines.hpp"
#include "stores/transcripts/log.hpp"
#include "stores/transcripts/paths.hpp"
#include "stores/transcripts/position_table.hpp"

namespace host::sessions {
namespace {

using Json = nlohmann::json;
using Bytes = std::vector<std::uint8_t>;

void put(Bytes& out, std::string_view text) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  out.insert(out.end(), bytes, bytes + text.size());
}

// What a first pass keeps of the transcript: the newest line of each message id, in the
// order of first appearance, as the whole loader and its merge by id would keep them.
struct Layout {
  // Byte offsets of line starts. The index is the message's slot, which stays the same when a
  // later line of the same id takes over.
  std::vector<std::uint64_t> newest;
  std::vector<records::CompactionRecord> compactions;
};

// Whether the line at `offset` is the message `id` (it decoded whole once already).
Result<bool> holds_id(fs::ReadableFile& file, std::uint64_t offset, std::string_view id) {
  auto line = transcripts::read_line_at(file, offset);
  if (!line) return std::unexpected(line.error());
  std::string repaired;
  // A line that does not parse is simply no match; only a failed read is an error.
  auto record = records::parse_message_record(transcripts::line_text(base::trim_ascii_end(*line), repaired));
  return record && record->id == id;
}

Result<Layout> read_layout(fs::ReadableFile& file, const std::string& path) {
  Layout layout;
  // Slots by a hash of their id, a hit confirmed against the file: ids are not held.
  transcripts::PositionTable slot_of;
  transcripts::LineReader reader(file);
  std::string line;
  std::string repaired;
  for (;;) {
    auto more = reader.next(line);
    if (!more) return std::unexpected(more.error());
    // The end of the file, the one way out with a finished layout. Unusable lines are logged and
    // skipped, while a failed read gives up the whole pass.
    if (!*more) return layout;
    std::string_view text = transcripts::line_text(base::trim_ascii_end(line), repaired);
    if (!repaired.empty())
      transcripts::logger()->warn("reading a transcript line that is not UTF-8 with replacement characters path={}", path);
    auto type = transcripts::classify_line(text);
    if (!type) {
      transcripts::logger()->warn("skipping unparseable transcript line path={}", path);
      continue;
    }
    if (*type == transcripts::LineType::Compaction) {
      auto record = records::parse_compaction_record(text);
      if (!record) {
        transcripts::logger()->warn("skipping invalid compaction line path={} error={}", path, record.error());
        continue;
      }
      layout.compactions.push_back(std::move(*record));
    } else if (*type == transcripts::LineType::Message) {
      // Decoded whole: a line that is no valid record takes no place, as in the loader.
      auto record = records::parse_message_record(text);
      if (!record) {
        transcripts::logger()->warn("skipping invalid message line path={} error={}", path, record.error());
        continue;
      }
      const std::uint64_t hash = std::hash<std::string_view>{}(record->id);
      std::optional<std::size_t> known;
      std::optional<Error> failed;
      // Different ids can share a hash, so each candidate is read back from the file. The callback
      // can answer only yes or no, so a read error is carried out through `failed`, and it too
      // ends the search.
      slot_of.any_of(hash, [&](std::size_t slot) {
        auto same = holds_id(file, layout.newest[slot], record->id);
        if (!same) failed = std::move(same.error());
        if (same && *same) known = slot;
        return failed || known;
      });
      if (failed) return std::unexpected(std::move(*failed));
      if (known) {
        // Only the offset changes, the place in the order does not: lines a at 0, b at 100 and a
        // again at 250 leave 250, 100.
        layout.newest[*known] = reader.line_start();
      } else {
        // The slot is entered before the offset is appended, because the size at this moment is
        // the new element's index.
        slot_of.insert(hash, layout.newest.size());
        layout.newest.push_back(reader.line_start());
      }
    }
  }
}

// Writes each member of `object` whose name sorts before (or, with `after`, behind) "messages".
void put_members(Bytes& out, const Json& object, bool after, bool& first) {
  std::string text;
  for (const auto& [name, value] : object.items()) {
    // Picks one side of the list. With `after` false, "compaction" sorts before "messages" and is
    // written, while "planHistory" is passed over; with `after` true it is the other way round.
    // "messages" itself is left to the code that writes the list.
    if (name == "messages" || (name < "messages") == after) continue;
    text.clear();
    if (!first) text += ',';
    // The flag belongs to the caller, so open_page can tell afterwards whether any member was
    // written.
    first = false;
    records::append_json_string(text, name);
    text += ':';
    records::append_json_text(text, value);
    put(out, text);
  }
}

// A page's members that sort before "messages", then the list's opening "[".
void open_page(Bytes& out, const Json& page) {
  bool first = true;
  put(out, "{");
  put_members(out, page, false, first);
  // The list needs a comma in front only when a member precedes it.
  put(out, first ? "\"messages\":[" : ",\"messages\":[");
}

// The list's closing "]", then the page's members that sort behind "messages".
void close_page(Bytes& out, const Json& page) {
  // The list is already written, so even the first member here needs its comma.
  bool first = false;
  put(out, "]");
  put_members(out, page, true, first);
  put(out, "}");
}

// Writes one message of the list, a comma before all but the first.
void put_message(Bytes& out, std::string& text, const records::UiMessage& message, bool& first_message) {
  text.clear();
  if (!first_message) text += ',';
  first_message = false;
  records::append_json_text(text, serialize_ui_message(message));
  put(out, text);
  // clear() would keep the capacity, so after one very long message the buffer is swapped for an
  // empty one and the memory is released.
  if (text.capacity() > transcripts::kLongLine) std::string().swap(text);
}

}  // namespace

Json encode_page_answer(MessagePage page) {
  // The messages are taken out before the page is moved on, since the frame is built without them.
  std::vector<records::UiMessage> messages = std::move(page.messages);
  const PageText frame = encode_page_text(std::move(page));
  std::vector<std::string> texts;
  texts.reserve(messages.size());
  for (const auto& message : messages) texts.push_back(records::to_json_text(serialize_ui_message(message)));
  // The views point into `texts`, which must stay unchanged until the call below has copied the
  // bytes.
  const std::vector<std::string_view> views(texts.begin(), texts.end());
  return encode_page_answer(frame.before, frame.after, views);
}

PageText encode_page_text(MessagePage head) {
  // The list is written by whoever joins the two halves, so no message is serialized here.
  head.messages.clear();
  Json page = serialize_message_page(std::move(head));
  // This has to come before the page is cut, so that whatever it adds lands in the proper half.
  add_remote_workspace(page);

  Bytes before, after;
  open_page(before, page);
  close_page(after, page);
  return PageText{std::string(before.begin(), before.end()), std::string(after.begin(), after.end())};
}

// Joins ready JSON texts between the two halves of a page. The texts go in as they are, so each
// must be one complete JSON value.
Json encode_page_answer(std::string_view before, std::string_view after, std::span<const std::string_view> messages) {
  Bytes out;
  std::size_t size = before.size() + after.size();
  // One byte more per message for its comma. Three messages of 10 bytes in a frame of 40 reserve
  // 73 and use 72, so the buffer does not grow while it is filled.
  for (const auto& m : messages) size += m.size() + 1;
  out.reserve(size);
  put(out, before);
  for (std::size_t i = 0; i < messages.size(); ++i) {
    if (i > 0) out.push_back(',');
    put(out, messages[i]);
  }
  put(out, after);

  Json answer = Json::object();
  answer["session"] = records::encoded_text(std::move(out));
  return answer;
}

Result<std::optional<Json>> encode_whole_session_answer(StoreContext& ctx, const std::string& session_id,
                                                        const std::optional<std::uint64_t>& content_limit) {
  using Out = std::optional<Json>;
  auto summary = get_session_summary(ctx.db, session_id);
  if (!summary) return std::unexpected(summary.error());
  // A session without a summary is no error; the caller gets an empty optional.
  if (!*summary) return Out();

  auto path = transcripts::checked_session_file(ctx.data_dir, session_id, transcripts::kTranscriptSuffix, ctx.fs);
  if (!path) return std::unexpected(path.error());
  std::unique_ptr<fs::ReadableFile> file;
  std::uint64_t file_size = 0;
  Layout layout;
  // A transcript that does not exist is no error either: the layout stays empty and the answer has
  // an empty message list.
  if (const auto info = ctx.fs.stat(*path, false); info.exists) {
    auto opened = ctx.fs.open_read(*path, false);
    if (!opened) return std::unexpected(std::move(opened.error()).context("read " + *path));
    file = std::move(*opened);
    file_size = info.size;
    // Both passes read this one open file, so a rewrite renamed over the path meanwhile
    // cannot mix two transcripts.
    auto read = read_layout(*file, *path);
    if (!read) return std::unexpected(read.error());
    layout = std::move(*read);
  }

  MessagePage head;
  head.summary = std::move(**summary);
  // The last compaction in the file is the current one. It is copied before the next line moves
  // the list away.
  if (!layout.compactions.empty()) head.compaction = layout.compactions.back();
  head.compactions = std::move(layout.compactions);
  Json page = serialize_message_page(std::move(head));
  add_remote_workspace(page);

  Bytes out;
  // Untouched capacity costs no memory; it spares the copies of a growing buffer.
  out.reserve(2 * file_size + 4096);
  // From here on, members that sort before "messages" are fixed in the output; later changes to
  // `page` count only if they sort behind it.
  open_page(out, page);

  std::vector<std::string> plan_calls;
  std::string text;
  std::string line;
  std::string repaired;
  bool first_message = true;
  if (file) {
    transcripts::LineReader reader(*file);
    for (std::uint64_t offset : layout.newest) {
      // The offsets follow first appearance, not the file, so the reader may have to jump back, as
      // from 250 to 100.
      reader.seek(offset);
      auto more = reader.next(line);
      if (!more) return std::unexpected(more.error());
      auto record = records::parse_message_record(transcripts::line_text(base::trim_ascii_end(line), repaired));
      if (!record) continue;  // the first pass decoded this very line
      auto message = content_limit ? build_content_limited_message(std::move(*record), *content_limit)
                                   : build_ui_message(std::move(*record));
      // The ids are copied because the message is gone after this round, while the plan history is
      // loaded only after the loop.
      if (const std::string* id = plan_submission_call_id(message)) plan_calls.push_back(*id);
      put_message(out, text, message, first_message);
    }
  }
  auto rows = plans::repository::load_plan_history(ctx.db, session_id, plan_calls);
  if (!rows) return std::unexpected(rows.error());
  if (!rows->empty()) {
    // A page used only to encode the plan entries in their usual form; its one interesting member
    // is then moved over.
    MessagePage tail;
    for (const auto& row : *rows)
      tail.planHistory.push_back(PlanHistoryEntry{records::serialize_plan_approval(row.proposal), row.superseded});
    // This can be added so late because "planHistory" sorts behind "messages" and is therefore
    // written by close_page.
    page["planHistory"] = records::encode(tail)["planHistory"];
  }
  close_page(out, page);

  Json answer = Json::object();
  answer["session"] = records::encoded_text(std::move(out));
  return Out(std::move(answer));
}

}  // namespace host::sessions
