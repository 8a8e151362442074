#include "domain/sessions/window_page.hpp"

#include <vector>

#include "core/records/json_writer.hpp"
#include "domain/sessions/line_copy.hpp"
#include "domain/sessions/message_views.hpp"
#include "domain/sessions/rows.hpp"
#include "domain/sessions/ui_messages.hpp"
#include "domain/sessions/whole_page.hpp"
#include "stores/transcripts/index.hpp"

namespace host::sessions {
namespace {

// One message of the window: copied as text, or decoded for the encoder.
struct Entry {
  std::string id;
  std::string text;
  std::optional<records::MessageRecord> record;
};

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
  auto window = read_page_window(ctx, session_id, params, page, known);
  if (!window) return std::unexpected(window.error());
  if (!*window) return Out();
  transcripts::WindowLines& lines = **window;

  std::vector<Entry> entries;
  entries.reserve(lines.messages.size());
  for (auto& line : lines.messages) {
    if (!line) continue;
    if (auto copied = copy_plain_message(*line, params.contentLimit)) {
      entries.push_back(Entry{std::move(copied->id), std::move(copied->text), std::nullopt});
    } else if (auto record = transcripts::decode_window_message(*line, lines.path)) {
      std::string id = record->id;
      entries.push_back(Entry{std::move(id), {}, std::move(*record)});
    }
  }
  entries = one_per_id(std::move(entries));

  std::vector<std::string> texts;
  texts.reserve(entries.size());
  std::vector<std::string> plan_calls;
  std::optional<std::string> parent_call;  // of the messageAround anchor
  for (auto& entry : entries) {
    if (!entry.record) {
      texts.push_back(std::move(entry.text));
      continue;
    }
    records::MessageRecord& record = *entry.record;
    // The anchor of a limited page is shown whole, so the shell can land on it.
    std::string full;
    const bool anchor = params.messageAround && record.id == *params.messageAround;
    if (params.contentLimit && anchor && (record.role == "user" || record.role == "assistant"))
      full = message_text(record);
    auto message = view_of(std::move(record), params.contentLimit);
    if (!full.empty()) message.content = std::move(full);
    if ((message.toolName == "SubmitPlan" || message.toolName == "SubmitGoal") && message.toolCallId)
      plan_calls.push_back(*message.toolCallId);
    if (anchor) parent_call = message.parentToolCallId;
    std::string text;
    records::append_json_text(text, serialize_ui_message(message));
    texts.push_back(std::move(text));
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
  return Out(encode_page_answer(std::move(page), texts));
}

}  // namespace host::sessions
