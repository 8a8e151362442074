/*
 * Turns the JSON of one session to import into a PreparedImportSession, or into the first error
 * found. validate_session checks the session's own members, passes the messages in order through
 * validate_messages, and then resolves the project and builds the origin text. One MessageState
 * runs through all messages of a session, because the time order and the renaming of tool call ids
 * depend on the earlier ones. Nothing is written here; the database is only asked whether the
 * project exists.
 */
#include "domain/plugin_sessions/validate.hpp"

#include <limits>

#include "core/base/ids.hpp"
#include "core/base/utf8.hpp"
#include "stores/db/projects.hpp"
#include "core/records/codec.hpp"

namespace host::plugin_sessions {
namespace {

constexpr std::size_t kMaxMessages = 2000;
// This bound and the next count bytes, while the bounds given to required_text and optional_text
// count characters.
constexpr std::size_t kMaxContentBytes = 512 * 1024;
constexpr std::size_t kMaxToolValueBytes = 256 * 1024;

bool reserved(std::string_view key) { return key.starts_with("__kiv") || key.starts_with("yorlVode."); }

// Removes host-reserved members at every depth.
void strip_reserved_keys(Json& v) {
  if (v.is_object()) {
    // erase returns the iterator after the removed member, so the loop must not step again in that
    // case. Removing first also spares the recursion below from walking members that are dropped
    // anyway.
    for (auto it = v.begin(); it != v.end();) it = reserved(it.key()) ? v.erase(it) : std::next(it);
    for (auto& child : v) strip_reserved_keys(child);
  } else if (v.is_array()) {
    for (auto& child : v) strip_reserved_keys(child);
  }
}

// Unlike text_member this keeps a missing or non-text member apart from an empty text, which lets
// validate_session report a missing time as required.
std::optional<std::string> string_member(const Json& object, std::string_view name) {
  auto it = object.find(name);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

Result<std::optional<std::int64_t>> project_of(DataArea& area, const Json& session) {
  auto it = session.find("projectId");
  if (it == session.end() || it->is_null()) return std::optional<std::int64_t>();
  std::int64_t id = 0;
  // A number above the signed range skips this branch and turns negative in the next one; a
  // fraction or a text matches neither and leaves id at 0. All of them then fail the test for a
  // positive id.
  if (it->is_number_unsigned() && it->get<std::uint64_t>() <= std::uint64_t(std::numeric_limits<std::int64_t>::max()))
    id = static_cast<std::int64_t>(it->get<std::uint64_t>());
  else if (it->is_number_integer())
    id = it->get<std::int64_t>();
  if (id < 1) return std::unexpected(invalid("projectId must be a positive integer"));
  auto path = db::repositories::get_project_path(area.db, id);
  if (!path) return std::unexpected(path.error());
  if (!*path) return std::unexpected(not_found("project not found"));
  return std::optional<std::int64_t>(id);
}

}  // namespace

// Works on a copy, so the caller's value keeps its members. The size is measured after stripping,
// so removed members do not count towards the 256 KiB.
Result<Json> sanitize_json_field(const Json& value, std::string_view name) {
  Json copy = value;
  strip_reserved_keys(copy);
  if (copy.dump().size() > kMaxToolValueBytes)
    return std::unexpected(limit(std::string(name) + " exceeds " + std::to_string(kMaxToolValueBytes / 1024) + " KiB"));
  return copy;
}

// Messages must come in transcript order with the same state, since each call compares with the
// one before and updates it.
Result<records::UiMessage> validate_messages(const records::PluginMessageInput& in, MessageState& state) {
  const std::string role(base::trim(in.role));
  if (role != "assistant" && role != "user" && role != "tool")
    return std::unexpected(invalid("unknown message role " + role));
  if (in.content.size() > kMaxContentBytes)
    return std::unexpected(limit("message content exceeds " + std::to_string(kMaxContentBytes / 1024) + " KiB"));
  auto at = parse_timestamp(in.createdAt, "message.createdAt");
  if (!at) return std::unexpected(at.error());
  // Equal times are allowed; only a step back is refused. The comparison uses milliseconds, so
  // times written with different UTC offsets still compare correctly.
  if (state.previous_ms && at->ms < *state.previous_ms)
    return std::unexpected(invalid("message timestamps must be monotonic"));
  state.previous_ms = at->ms;
  auto model = optional_text(in.modelId, "message.modelId", 256);
  if (!model) return std::unexpected(model.error());
  auto provider = optional_text(in.providerId, "message.providerId", 256);
  if (!provider) return std::unexpected(provider.error());

  records::UiMessage m;
  // Every message gets a fresh id, so importing the same conversation twice does not repeat
  // message ids.
  m.id = base::new_random_uuid();
  m.role = role;
  m.content = in.content;
  m.createdAt = in.createdAt;
  m.modelId = *model;
  m.providerId = *provider;
  if (role == "tool") {
    auto name = required_text(in.toolName.value_or(""), "message.toolName", 256);
    if (!name) return std::unexpected(name.error());
    auto call = required_text(in.toolCallId.value_or(""), "message.toolCallId", 256);
    if (!call) return std::unexpected(call.error());
    // An absent status differs from both texts, so it is refused here as well.
    if (in.toolStatus != "success" && in.toolStatus != "error")
      return std::unexpected(invalid("message.toolStatus must be success or error"));
    // Messages that name the same call must keep sharing an id: the first "c1" gets a new UUID and
    // a later "c1" finds that one again. The map lives in the state, so the same text in another
    // session gets a different UUID.
    auto [slot, fresh] = state.call_ids.try_emplace(*call);
    if (fresh) slot->second = base::new_random_uuid();
    m.toolName = *name;
    m.toolCallId = slot->second;
    m.toolStatus = in.toolStatus;
    if (in.toolArgs) {
      auto args = sanitize_json_field(*in.toolArgs, "message.toolArgs");
      if (!args) return std::unexpected(args.error());
      m.toolArgs = std::move(*args);
    }
    if (in.toolResult) {
      auto result = sanitize_json_field(*in.toolResult, "message.toolResult");
      if (!result) return std::unexpected(result.error());
      m.toolResult = std::move(*result);
    }
  } else if (in.toolName || in.toolCallId || in.toolStatus || in.toolArgs || in.toolResult) {
    // A single tool field on a user or assistant message fails the import and is not silently
    // dropped.
    return std::unexpected(invalid("tool fields are only valid for tool messages"));
  }
  return m;
}

Result<PreparedImportSession> validate_session(DataArea& area, const Json& session, std::string session_id) {
  if (!session.is_object()) return std::unexpected(invalid("session must be an object"));
  PreparedImportSession out;
  out.session_id = std::move(session_id);
  auto external = required_text(text_member(session, "externalId"), "externalId", 256);
  if (!external) return std::unexpected(external.error());
  out.external_id = std::move(*external);
  auto title = required_text(text_member(session, "title"), "title", 200);
  if (!title) return std::unexpected(title.error());
  out.title = std::move(*title);
  const auto created_text = string_member(session, "createdAt");
  if (!created_text) return std::unexpected(invalid("createdAt is required"));
  const auto updated_text = string_member(session, "updatedAt");
  if (!updated_text) return std::unexpected(invalid("updatedAt is required"));
  auto created = parse_timestamp(*created_text, "createdAt");
  if (!created) return std::unexpected(created.error());
  auto updated = parse_timestamp(*updated_text, "updatedAt");
  if (!updated) return std::unexpected(updated.error());
  // A session may be created and updated at the same moment; only an update before the creation is
  // refused.
  if (updated->ms < created->ms) return std::unexpected(invalid("createdAt must be at or before updatedAt"));
  out.created_at_text = created->text;
  out.created_at_ms = created->ms;
  out.updated_at_ms = updated->ms;

  auto messages = session.find("messages");
  if (messages == session.end() || !messages->is_array()) return std::unexpected(invalid("messages must be an array"));
  // The count is checked before any message is decoded, so an oversized list costs no further
  // work. Exactly 2000 messages pass, and so does an empty array.
  if (messages->size() > kMaxMessages)
    return std::unexpected(limit("messages exceed " + std::to_string(kMaxMessages)));
  std::vector<records::UiMessage> prepared;
  prepared.reserve(messages->size());
  MessageState state;
  for (const Json& element : *messages) {
    auto decoded = records::decode_value<records::PluginMessageInput>(element);
    if (!decoded) return std::unexpected(invalid(decoded.error()));
    auto m = validate_messages(*decoded, state);
    // One bad message fails the whole session; no partial list is handed on.
    if (!m) return std::unexpected(m.error());
    prepared.push_back(std::move(*m));
  }
  out.messages = sessions::ui_messages_to_records(prepared);

  std::optional<std::string> project_path, model, provider;
  // projectPath, modelId and providerId are optional, and a value that is not a text reads as
  // absent. Only a text over its maximum is an error.
  if (auto p = string_member(session, "projectPath")) {
    auto checked = optional_text(p, "projectPath", 4096);
    if (!checked) return std::unexpected(checked.error());
    project_path = *checked;
  }
  auto project = project_of(area, session);
  if (!project) return std::unexpected(project.error());
  out.project_id = *project;
  if (auto m = string_member(session, "modelId")) {
    auto checked = optional_text(m, "modelId", 256);
    if (!checked) return std::unexpected(checked.error());
    model = *checked;
  }
  if (auto p = string_member(session, "providerId")) {
    auto checked = optional_text(p, "providerId", 256);
    if (!checked) return std::unexpected(checked.error());
    provider = *checked;
  }
  const auto text_or_null = [](const std::optional<std::string>& t) { return t ? Json(*t) : Json(nullptr); };
  // All three keys are written even when empty, with null for what is absent. get_session shows
  // this object as the history and falls back to the same keys, so the two places must stay in
  // step.
  out.origin_json = Json{{"modelId", text_or_null(model)},
                         {"projectPath", text_or_null(project_path)},
                         {"providerId", text_or_null(provider)}}
                        .dump();
  return out;
}

}  // namespace host::plugin_sessions
