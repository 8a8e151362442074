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
  if ((message.toolName == "SubmitPlan" || message.toolName == "SubmitGoal") && message.toolCallId)
    out.line.plan_call = *message.toolCallId;
  if (anchor) parent_call = message.parentToolCallId;
  records::append_json_text(out.line.text, serialize_ui_message(message));
  return out;
}

// The memo of this window: its lines by offset, and the page's text around them.
std::shared_ptr<const WindowMemo> next_memo(std::uint64_t lineage, const MessagePageParams& params,
                                            const std::vector<const RenderedLine*>& kept, std::vector<Fresh>& fresh,
                                            std::shared_ptr<const PageHead> head) {
  auto memo = std::make_shared<WindowMemo>();
  memo->lineage = lineage;
  memo->content_limit = params.contentLimit;
  memo->head = std::move(head);
  std::size_t bytes = 0;
  for (const RenderedLine* line : kept) bytes += line->text.size();
  for (const Fresh& f : fresh) bytes += f.line.text.size();
  if (lineage == 0 || bytes > kMemoBytes) return memo;
  memo->lines.reserve(kept.size() + fresh.size());
  for (const RenderedLine* line : kept) memo->lines.push_back(*line);
  for (Fresh& f : fresh)
    if (!f.anchor) memo->lines.push_back(std::move(f.line));
  std::ranges::sort(memo->lines, {}, &RenderedLine::offset);
  // A line read twice in one window (a position without an id of its own) is kept once.
  auto dup = std::ranges::unique(memo->lines, {}, &RenderedLine::offset);
  memo->lines.erase(dup.begin(), dup.end());
  return memo;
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

Result<std::optional<nlohmann::json>> encode_window_answer(StoreContext& ctx, const std::string& session_id,
                                                           const MessagePageParams& params,
                                                           const transcripts::CachedTranscript* known) {
  using Out = std::optional<nlohmann::json>;
  auto summary = get_session_summary(ctx.db, session_id);
  if (!summary) return std::unexpected(summary.error());
  if (!*summary) return Out();

  MessagePage page;
  page.summary = std::move(**summary);
  std::shared_ptr<const WindowMemo> memo = window_memo(session_id);
  if (memo && memo->content_limit != params.contentLimit) memo.reset();
  const std::optional<std::string>& around = params.messageAround;
  // A kept line is not read again; the anchor of a messageAround page is shown otherwise.
  std::size_t hint = 0;
  const transcripts::HeldLine held = [&](std::uint64_t lineage, std::uint64_t offset) {
    const RenderedLine* line = memo ? memo->find(lineage, offset, &hint) : nullptr;
    return line && !(around && line->id == *around);
  };
  auto window = read_page_window(ctx, session_id, params, page, known, memo ? &held : nullptr);
  if (!window) return std::unexpected(window.error());
  if (!*window) return Out();
  transcripts::WindowLines& lines = **window;

  std::vector<Fresh> fresh;
  fresh.reserve(lines.messages.size());  // the entries point into it
  std::vector<const RenderedLine*> kept;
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

  std::vector<std::string_view> texts;
  texts.reserve(entries.size());
  std::vector<std::string> plan_calls;
  std::optional<std::string> parent_call;
  for (auto& entry : entries) {
    texts.push_back(entry.text);
    if (*entry.plan_call) plan_calls.push_back(**entry.plan_call);
    if (around && entry.id == *around) parent_call = std::move(entry.parent_call);
  }

  auto history = load_plan_history(ctx.db, session_id, plan_calls);
  if (!history) return std::unexpected(history.error());
  page.planHistory = std::move(*history);

  if (!lines.compactions.empty()) page.compaction = lines.compactions.back();
  page.compactions = std::move(lines.compactions);

  if (parent_call) {
    auto index = get_transcript_index(ctx.data_dir, session_id, ctx.fs);
    if (!index) return std::unexpected(index.error());
    auto parent = transcripts::find_tool_call(ctx.data_dir, session_id, **index, *parent_call, ctx.fs);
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
    auto text = encode_page_text(std::move(page));
    written->before = std::move(text.before);
    written->after = std::move(text.after);
    head = std::move(written);
  }
  nlohmann::json answer = encode_page_answer(head->before, head->after, texts);

  const bool new_lines = std::ranges::any_of(fresh, [](const Fresh& f) { return !f.anchor; });
  if (new_lines || !memo || memo->lineage != lines.lineage || (!head_kept && keeps_head))
    keep_window_memo(session_id, next_memo(lines.lineage, params, kept, fresh,
                                           keeps_head ? head : memo ? memo->head : nullptr));
  return Out(std::move(answer));
}

}  // namespace host::sessions
