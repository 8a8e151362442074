#include "domain/sessions/window_page.hpp"

#include <algorithm>
#include <vector>

#include "core/records/json_writer.hpp"
#include "domain/sessions/line_copy.hpp"
#include "domain/sessions/message_views.hpp"
#include "domain/sessions/rows.hpp"
#include "domain/sessions/ui_messages.hpp"
#include "domain/sessions/whole_page.hpp"
#include "domain/sessions/window_memo.hpp"
#include "stores/transcripts/index.hpp"

namespace host::sessions {
namespace {

// Windows whose lines come to more text than this are not kept.
constexpr std::size_t kMemoBytes = 512 * 1024;

// One message of the window as the page shows it.
struct Entry {
  std::string_view id;
  std::string_view text;
  const std::optional<std::string>* plan_call = nullptr;
  std::optional<std::string> parent_call;  // of the messageAround anchor
};

// A line of the window rendered here; one that is the anchor of a messageAround page is shown
// differently and is not kept.
struct Fresh {
  RenderedLine line;
  bool anchor = false;
};

// The message the stored line shows, none when the line is no valid record. The anchor of a
// content-limited page is shown whole, so the shell can land on it.
std::optional<Fresh> render(std::string_view text, std::uint64_t offset, const MessagePageParams& params,
                            const std::string& path, std::optional<std::string>& parent_call) {
  if (auto copied = copy_plain_message(text, params.contentLimit))
    return Fresh{RenderedLine{offset, std::move(copied->id), std::move(copied->text), std::nullopt}, false};
  auto record = transcripts::decode_window_message(text, path);
  if (!record) return std::nullopt;
  const bool anchor = params.messageAround && record->id == *params.messageAround;
  std::string full;
  if (params.contentLimit && anchor && (record->role == "user" || record->role == "assistant"))
    full = message_text(*record);
  Fresh out{RenderedLine{offset, record->id, {}, std::nullopt}, anchor};
  auto message = view_of(std::move(*record), params.contentLimit);
  if (!full.empty()) message.content = std::move(full);
  if (const std::string* id = plan_submission_call_id(message)) out.line.plan_call = *id;
  if (anchor) parent_call = message.parentToolCallId;
  records::append_json_text(out.line.text, serialize_ui_message(message));
  return out;
}

// The lines of this window by offset: those kept before and those rendered now.
std::shared_ptr<const std::vector<RenderedLine>> window_lines(const std::vector<const RenderedLine*>& kept,
                                                              std::vector<Fresh>& fresh) {
  std::size_t bytes = 0;
  for (const RenderedLine* line : kept) bytes += line->text.size();
  for (const Fresh& f : fresh) bytes += f.line.text.size();
  if (bytes > kMemoBytes) return nullptr;
  auto lines = std::make_shared<std::vector<RenderedLine>>();
  lines->reserve(kept.size() + fresh.size());
  for (const RenderedLine* line : kept) lines->push_back(*line);
  for (Fresh& f : fresh)
    if (!f.anchor) lines->push_back(std::move(f.line));
  std::ranges::sort(*lines, {}, &RenderedLine::offset);
  // A line read twice in one window (a position without an id of its own) is kept once.
  auto dup = std::ranges::unique(*lines, {}, &RenderedLine::offset);
  lines->erase(dup.begin(), dup.end());
  return lines;
}

// The session's row, taken from `kept` when this connection read it last and no other has
// committed since; `kept` becomes what was read otherwise. A connection that writes would not
// see its own commits in its data version: it always reads the row.
Result<std::optional<records::SessionSummary>> current_summary(db::DbConnection& db, const std::string& session_id,
                                                               RowTimes& times,
                                                               std::shared_ptr<const SummaryRead>& kept) {
  std::optional<std::int64_t> version;
  if (db.read_only()) {
    auto now = db.data_version();
    if (!now) return std::unexpected(now.error());
    if (kept && kept->connection == db.serial() && kept->version == *now)
      return std::optional<records::SessionSummary>(kept->summary);
    version = *now;
  }
  kept.reset();
  auto summary = get_session_summary(db, session_id, times);
  // Read after the version: a commit between the two only makes the next look read it again.
  if (version && summary && *summary)
    kept = std::make_shared<const SummaryRead>(SummaryRead{db.serial(), *version, **summary});
  return summary;
}

}  // namespace

Result<std::optional<transcripts::CachedTranscript>> quick_window(const std::string& data_dir, fs::Filesystem& fs,
                                                                  const std::string& session_id,
                                                                  const MessagePageParams& params,
                                                                  const QuickWindowLimits& limits) {
  using Out = std::optional<transcripts::CachedTranscript>;
  if (params.messageAround || !params.messageLimit || *params.messageLimit > limits.max_messages) return Out();
  auto warm = transcripts::warm_cached_transcript(data_dir, session_id, fs);
  if (!warm || !*warm) return warm;
  const transcripts::TranscriptIndex& index = *(*warm)->index;
  const auto total = static_cast<std::int64_t>(index.message_offsets.size());
  const std::int64_t end = params.messageBefore ? std::min(total, *params.messageBefore) : total;
  const std::int64_t start = window_start(end, std::min(*params.messageLimit, kMaxPageSize));
  const auto bytes =
      transcripts::window_bytes_bound(index, static_cast<std::uint64_t>(start), static_cast<std::uint64_t>(end - start));
  if (bytes > limits.max_bytes) return Out();
  return warm;
}

Result<std::optional<nlohmann::json>> encode_window_answer(const WithConnection& with_db, const std::string& data_dir,
                                                           fs::Filesystem& fs, const std::string& session_id,
                                                           const MessagePageParams& params,
                                                           const transcripts::CachedTranscript* known) {
  using Out = std::optional<nlohmann::json>;
  std::shared_ptr<const WindowMemo> memo = window_memo(session_id);
  RowTimes times = memo && memo->head ? memo->head->times : RowTimes{};
  Result<std::optional<records::SessionSummary>> summary = std::optional<records::SessionSummary>();
  std::shared_ptr<const SummaryRead> summary_read = memo ? memo->summary : nullptr;
  if (auto used =
          with_db([&](db::DbConnection& db) { summary = current_summary(db, session_id, times, summary_read); });
      !used)
    return std::unexpected(used.error());
  if (!summary) return std::unexpected(summary.error());
  if (!*summary) return Out();

  MessagePage page;
  page.summary = std::move(**summary);
  if (memo && memo->content_limit != params.contentLimit) memo.reset();
  const std::optional<std::string>& around = params.messageAround;
  // A kept line is not read again; the anchor of a messageAround page is shown otherwise.
  std::size_t hint = 0;
  const transcripts::HeldLine held = [&](std::uint64_t lineage, std::uint64_t offset) {
    const RenderedLine* line = memo ? memo->find(lineage, offset, &hint) : nullptr;
    return line && !(around && line->id == *around);
  };
  auto window = read_page_window(data_dir, fs, session_id, params, page, known, memo ? &held : nullptr);
  if (!window) return std::unexpected(window.error());
  if (!*window) return Out();
  transcripts::WindowLines& lines = **window;

  // The same lines as the window kept last time: its messages are that window's.
  const bool read_none = std::ranges::none_of(lines.messages, [](const auto& m) { return m.has_value(); });
  const WindowBody* body = memo && !around && read_none ? memo->body_of(lines.lineage, lines.offsets) : nullptr;
  std::shared_ptr<const WindowBody> new_body;
  std::vector<Fresh> fresh;
  std::vector<const RenderedLine*> kept;
  std::vector<std::string_view> texts;
  std::optional<std::string> parent_call;
  if (!body) {
    fresh.reserve(lines.messages.size());  // the entries point into it
    std::vector<Entry> entries;
    entries.reserve(lines.messages.size());
    hint = 0;
    for (std::size_t k = 0; k < lines.messages.size(); ++k) {
      const std::optional<std::string>& text = lines.messages[k];
      if (!text) {
        const RenderedLine* line = memo ? memo->find(lines.lineage, lines.offsets[k], &hint) : nullptr;
        if (!line || (around && line->id == *around)) continue;  // a line that did not read
        kept.push_back(line);
        entries.push_back(Entry{line->id, line->text, &line->plan_call, std::nullopt});
        continue;
      }
      std::optional<std::string> parent;
      auto rendered = render(*text, lines.offsets[k], params, lines.path, parent);
      if (!rendered) continue;
      fresh.push_back(std::move(*rendered));
      const RenderedLine& line = fresh.back().line;
      entries.push_back(Entry{line.id, line.text, &line.plan_call, std::move(parent)});
    }
    entries = one_per_id(std::move(entries));

    auto written = std::make_shared<WindowBody>();
    texts.reserve(entries.size());
    std::size_t size = 0;
    for (auto& entry : entries) {
      texts.push_back(entry.text);
      size += entry.text.size() + 1;
      if (*entry.plan_call) written->plan_calls.push_back(**entry.plan_call);
      if (around && entry.id == *around) parent_call = std::move(entry.parent_call);
    }
    // A messageAround page shows its anchor otherwise: its body is not kept.
    if (!around && size <= kMemoBytes) {
      written->offsets = lines.offsets;
      written->text.reserve(size);
      for (std::size_t i = 0; i < texts.size(); ++i) {
        if (i > 0) written->text += ',';
        written->text += texts[i];
      }
      texts.assign(1, written->text);
    }
    new_body = std::move(written);
    body = new_body.get();
  }
  if (texts.empty() && !body->text.empty()) texts.assign(1, body->text);
  const std::vector<std::string>& plan_calls = body->plan_calls;

  if (!plan_calls.empty()) {
    Result<std::vector<PlanHistoryEntry>> history = std::vector<PlanHistoryEntry>{};
    if (auto used = with_db([&](db::DbConnection& db) { history = load_plan_history(db, session_id, plan_calls); });
        !used)
      return std::unexpected(used.error());
    if (!history) return std::unexpected(history.error());
    page.planHistory = std::move(*history);
  }

  if (!lines.compactions.empty()) page.compaction = lines.compactions.back();
  page.compactions = std::move(lines.compactions);

  if (parent_call) {
    auto index = get_transcript_index(data_dir, session_id, fs);
    if (!index) return std::unexpected(index.error());
    auto parent = transcripts::find_tool_call(data_dir, session_id, **index, *parent_call, fs);
    if (!parent) return std::unexpected(parent.error());
    if (*parent) page.navigationParent = view_of(**parent, params.contentLimit);
  }

  // The text around the messages comes from the row and the window's place: the same as last
  // time, it is written again only when one of them changed.
  // A page with a navigation parent is written afresh and not kept.
  std::shared_ptr<const PageHead> head = memo ? memo->head : nullptr;
  const bool head_kept = head && same_head(head->page, page);
  const bool keeps_head = !page.navigationParent;
  if (!head_kept) {
    auto written = std::make_shared<PageHead>();
    if (keeps_head) written->page = page;
    written->times = std::move(times);
    auto text = encode_page_text(std::move(page));
    written->before = std::move(text.before);
    written->after = std::move(text.after);
    head = std::move(written);
  }
  nlohmann::json answer = encode_page_answer(head->before, head->after, texts);

  // What changed is kept; what did not is shared with the memo before.
  const bool same_lineage = memo && memo->lineage == lines.lineage;
  const bool new_lines = std::ranges::any_of(fresh, [](const Fresh& f) { return !f.anchor; });
  auto next_lines = lines.lineage == 0 ? nullptr
                    : same_lineage && !new_lines ? memo->lines
                                                 : window_lines(kept, fresh);
  auto next_head = keeps_head ? head : memo ? memo->head : nullptr;
  auto next_body = !around && new_body && !new_body->offsets.empty() ? new_body : same_lineage ? memo->body : nullptr;
  if (!same_lineage || next_lines != memo->lines || next_head != memo->head || next_body != memo->body ||
      summary_read != memo->summary) {
    auto next = std::make_shared<WindowMemo>();
    next->lineage = lines.lineage;
    next->content_limit = params.contentLimit;
    next->lines = std::move(next_lines);
    next->head = std::move(next_head);
    next->body = std::move(next_body);
    next->summary = std::move(summary_read);
    keep_window_memo(session_id, std::move(next));
  }
  return Out(std::move(answer));
}

Result<std::optional<nlohmann::json>> encode_window_answer(StoreContext& ctx, const std::string& session_id,
                                                           const MessagePageParams& params,
                                                           const transcripts::CachedTranscript* known) {
  const WithConnection with_db = [&](const std::function<void(db::DbConnection&)>& use) {
    use(ctx.db);
    return Status{};
  };
  return encode_window_answer(with_db, ctx.data_dir, ctx.fs, session_id, params, known);
}

}  // namespace host::sessions
