/*
 * Serves a session's transcript to the plug-in that imported it, one page at a time. A request is
 * checked in full and the session looked up before the transcript is read from the data directory.
 * The messages are then put in the wanted order, the slice from the cursor is cut out, and each
 * message in it is turned into the plug-in view with its text shortened. The cursor is a plain
 * offset into that ordered list, so nothing is kept between two requests.
 */
#include <algorithm>

#include "core/base/utf8.hpp"
#include "domain/plugin_sessions/plugin_sessions.hpp"
#include "core/records/plugin_session_views.hpp"
#include "domain/sessions/ui_messages.hpp"
#include "stores/transcripts/transcript.hpp"

namespace host::plugin_sessions {
namespace {

// An absent or non-text order means oldest first. The comparison is exact, so "DESC" is refused.
Result<std::string> read_order(const Json& params) {
  auto it = params.find("order");
  if (it == params.end() || !it->is_string()) return std::string("asc");
  const auto& order = it->get_ref<const std::string&>();
  if (order != "asc" && order != "desc") return std::unexpected(invalid("order must be asc or desc"));
  return order;
}

}  // namespace

Json message_to_plugin_json(records::MessageRecord record, std::uint64_t content_limit) {
  records::UiMessage ui = sessions::build_ui_message(std::move(record));
  records::PluginMessageView view;
  view.id = std::move(ui.id);
  view.role = std::move(ui.role);
  // Counts only as far as the cut, so a huge message is not walked twice.
  const std::size_t keep = base::prefix_bytes(ui.content, static_cast<std::size_t>(content_limit));
  // keep counts bytes while the limit counts characters: with a limit of 2, "äöü" has 6 bytes and
  // keep is 4, which leaves "äö" and sets the flag.
  if (keep < ui.content.size()) {
    ui.content.resize(keep);
    view.contentTruncated = true;
  }
  view.content = std::move(ui.content);
  view.createdAt = std::move(ui.createdAt);
  if (view.role == "tool")
    view.tool = records::PluginToolView{std::move(ui.toolName), std::move(ui.toolCallId), std::move(ui.toolStatus),
                                        std::move(ui.toolArgs), std::move(ui.toolResult)};
  return records::encode(view);
}

Result<Json> list_messages(DataArea& area, std::string_view plugin_id, const Json& params) {
  if (auto st = check_payload_limits(params); !st) return std::unexpected(st.error());
  auto id = required_text(text_member(params, "sessionId"), "sessionId", 128);
  if (!id) return std::unexpected(id.error());
  // The transcript below is found by session id alone, so this lookup is what ties the request to
  // the plug-in's own live sessions.
  auto owned = load_imported_session(area.db, plugin_id, *id);
  if (!owned) return std::unexpected(owned.error());
  if (!*owned) return std::unexpected(not_found("session not found"));
  const Json& p = params;
  auto lim = read_page_limit(p, "limit", 100, 500);
  if (!lim) return std::unexpected(lim.error());
  auto content_limit = read_page_limit(p, "contentLimit", 64000, 512000);
  if (!content_limit) return std::unexpected(content_limit.error());
  auto order = read_order(p);
  if (!order) return std::unexpected(order.error());
  auto it = p.find("cursor");
  auto offset = read_offset_cursor(it != p.end() ? &*it : nullptr);
  if (!offset) return std::unexpected(offset.error());

  auto messages = transcripts::load_messages(area.data_dir, *id);
  if (!messages) return std::unexpected(messages.error());
  // Reversing comes before the offset is applied, so in "desc" a cursor counts from the newest
  // message. It does not record the order, so the caller must send the same order with every page.
  if (*order == "desc") std::reverse(messages->begin(), messages->end());
  const std::uint64_t count = messages->size();
  const std::uint64_t reach = saturating_add(*offset, static_cast<std::uint64_t>(*lim));
  const std::uint64_t end = std::min(count, reach);
  records::PluginMessagePage page;
  for (std::uint64_t i = *offset; i < end; ++i)
    page.items.push_back(message_to_plugin_json(std::move((*messages)[i]), static_cast<std::uint64_t>(*content_limit)));
  // With 250 messages and a limit of 100, offset 100 reaches 200 and hands out "200"; offset 200
  // reaches 300 and ends the listing. An offset past the end gives an empty page without a cursor.
  if (reach < count) page.nextCursor = std::to_string(end);
  return records::encode(page);
}

}  // namespace host::plugin_sessions
