/*
 * Serves the session.* methods: listing, paging, creating, configuring, moving, titling and
 * deleting sessions, and starting, ending and filling their turns. Requests are decoded into
 * parameter records through RecordTraits, the handlers check them and call the domain functions,
 * and the results are encoded as answers. Methods registered with default options use the
 * HostState behind call.host(). Those registered with Lock::not_taken either read on separate
 * connections, as list and get do, or check their parameters first and then take the lock
 * themselves. The registration at the end binds names to handlers and declares the error codes
 * they answer with.
 */
#include "rpc/requests/session_requests.hpp"

#include <algorithm>
#include <set>

#include "core/base/utf8.hpp"
#include "stores/db/project_groups/project_groups.hpp"
#include "core/records/codec.hpp"
#include "core/records/messages.hpp"
#include "core/records/ok_answer.hpp"
#include "core/records/request_answers.hpp"
#include "core/records/session_answers.hpp"
#include "stores/review/rollback.hpp"
#include "rpc/transport/params.hpp"
#include "rpc/transport/request_params.hpp"
#include "rpc/pipeline/session_lookups.hpp"
#include "stores/scratch/scratch.hpp"
#include "domain/session_collaboration/settlement.hpp"
#include "domain/sessions/configure.hpp"
#include "domain/sessions/create.hpp"
#include "domain/sessions/execution.hpp"
#include "domain/sessions/message_page.hpp"
#include "domain/sessions/readers.hpp"
#include "domain/sessions/rows.hpp"
#include "domain/sessions/summary.hpp"
#include "domain/sessions/titles.hpp"
#include "domain/sessions/transcript_cache.hpp"
#include "domain/sessions/turns.hpp"
#include "domain/sessions/ui_messages.hpp"
#include "domain/sessions/vocabulary.hpp"
#include "domain/sessions/whole_page.hpp"
#include "domain/side_chats/side_chats.hpp"
#include "domain/sessions/window_page.hpp"
#include "tools/hashline/view_state.hpp"
#include "stores/transcripts/session_id.hpp"

namespace host::rpc::session_rpc {
namespace {

// messageLimit chooses the kind of read: without it the whole session is answered, with it a
// window. The window may be placed by messageBefore or by messageAround, but not by both.
struct SessionGetParams {
  SessionIdParam id;
  std::optional<std::int64_t> message_before;
  std::optional<std::int64_t> message_limit;
  std::optional<std::string> message_around;
  // Kept as raw JSON because a value that is not an integer is ignored by session_get instead of
  // being refused while decoding.
  std::optional<nlohmann::json> content_limit;
};

// Null counts as absent for the two members read as JSON values.
struct ConfigureParams {
  SessionIdParam id;
  // At least one of mode and vodeMode must be present; the other members are optional additions to
  // that change.
  std::optional<std::string> mode;
  std::optional<std::string> vode_mode;
  std::optional<nlohmann::json> thinking_level;
  std::optional<std::string> provider_id;
  std::optional<std::string> model_id;
  std::optional<std::string> permission_mode;
};

// Both are plain text because the handler trims them before judging them: an id sent with spaces
// around it is accepted in its trimmed form.
struct MoveParams {
  std::string session_id;
  std::string project_path;
};

struct TitleParams {
  SessionIdParam id;
  std::string title;
};

struct IdParams {
  SessionIdParam id;
};

// A sessionMessageId makes the turn start by claiming that message; without one an ordinary turn
// begins.
struct BeginTurnParams {
  SessionIdParam session_id;
  std::optional<std::string> provider_id;
  std::optional<std::string> model_id;
  std::optional<std::string> session_message_id;
};

// Only turnId must be sent. A request with nothing else ends the turn as "completed", with a
// notification and without recovering inflight output.
struct EndTurnParams {
  std::string turn_id;
  std::string status;
  std::optional<std::string> error_code;
  std::optional<nlohmann::json> usage;
  bool create_notification = true;
  bool recover_inflight = false;
};

// Read as plain text: a malformed id is refused with the scratch folder's own message.
struct ScratchPathParams {
  std::string session_id;
};

// The two members judged by their own rules are read as given; null counts as absent there.
// Texts of the wrong type count as absent.
struct CreateParams {
  std::optional<nlohmann::json> thinking_level;
  std::optional<nlohmann::json> inherit_permission_from;
  std::optional<std::string> project_group_id;
  std::optional<std::string> execution_host_key;
  std::optional<std::string> title;
  std::optional<std::string> mode;
  std::optional<std::string> provider_id;
  std::optional<std::string> model_id;
  std::optional<std::string> project_path;
  std::optional<std::string> vode_mode;
};

struct AppendMessageParams {
  SessionIdParam session_id;
  records::UiMessage message;
  std::optional<std::string> turn_id;
};

// What session.get answers, for the reference only: the page is written as its transcript is
// read, a message at a time, and never built from this record. Beside the page members it
// holds the session summary's members, its `messages`, and `remoteWorkspace` for a session
// bound to a remote host. Null when there is no such session.
struct SessionPageAnswer {
  std::optional<sessions::MessagePage> session;
};

// The session's scratch folder; the store writes the answer itself.
struct ScratchPathAnswer {
  std::string path;
};

}  // namespace
}  // namespace host::rpc::session_rpc

namespace host::records {

// The strings in these traits are the wire names, and required, optional, defaulted or nullable
// says how a missing or empty member is treated. The members must stay in step with the records
// above.
template <>
struct RecordTraits<rpc::session_rpc::SessionGetParams> {
  using R = rpc::session_rpc::SessionGetParams;
  static constexpr std::string_view name = "SessionGetParams";
  static inline const auto fields = std::tuple{
      required("id", &R::id),
      optional("messageBefore", &R::message_before),
      optional("messageLimit", &R::message_limit),
      optional("messageAround", &R::message_around),
      optional("contentLimit", &R::content_limit),
  };
};

// The record name given here is independent of the C++ type name, which is shorter inside this
// namespace.
template <>
struct RecordTraits<rpc::session_rpc::ConfigureParams> {
  using R = rpc::session_rpc::ConfigureParams;
  static constexpr std::string_view name = "SessionConfigureParams";
  static inline const auto fields = std::tuple{
      required("id", &R::id),
      optional("mode", &R::mode),
      optional("vodeMode", &R::vode_mode),
      optional("thinkingLevel", &R::thinking_level),
      optional("providerId", &R::provider_id),
      optional("modelId", &R::model_id),
      optional("permissionMode", &R::permission_mode),
  };
};

template <>
struct RecordTraits<rpc::session_rpc::MoveParams> {
  using R = rpc::session_rpc::MoveParams;
  static constexpr std::string_view name = "SessionMoveParams";
  static inline const auto fields = std::tuple{
      required("sessionId", &R::session_id),
      required("projectPath", &R::project_path),
  };
};

template <>
struct RecordTraits<rpc::session_rpc::TitleParams> {
  using R = rpc::session_rpc::TitleParams;
  static constexpr std::string_view name = "SessionTitleParams";
  static inline const auto fields = std::tuple{
      required("id", &R::id),
      required("title", &R::title),
  };
};

template <>
struct RecordTraits<rpc::session_rpc::IdParams> {
  using R = rpc::session_rpc::IdParams;
  static constexpr std::string_view name = "SessionIdParams";
  static inline const auto fields = std::tuple{required("id", &R::id)};
};

template <>
struct RecordTraits<rpc::session_rpc::BeginTurnParams> {
  using R = rpc::session_rpc::BeginTurnParams;
  static constexpr std::string_view name = "BeginTurnParams";
  static inline const auto fields = std::tuple{
      required("sessionId", &R::session_id),
      optional("providerId", &R::provider_id),
      optional("modelId", &R::model_id),
      optional("sessionMessageId", &R::session_message_id),
  };
};

// The default for status exists only here; the member itself starts as an empty string. The two
// flags repeat the initial values of the struct, so a changed default must be changed in both
// places.
template <>
struct RecordTraits<rpc::session_rpc::EndTurnParams> {
  using R = rpc::session_rpc::EndTurnParams;
  static constexpr std::string_view name = "EndTurnParams";
  static inline const auto fields = std::tuple{
      required("turnId", &R::turn_id),
      defaulted("status", &R::status, "completed"),
      optional("errorCode", &R::error_code),
      optional("usage", &R::usage),
      defaulted("createNotification", &R::create_notification, true),
      defaulted("recoverInflight", &R::recover_inflight, false),
  };
};

template <>
struct RecordTraits<rpc::session_rpc::ScratchPathParams> {
  using R = rpc::session_rpc::ScratchPathParams;
  static constexpr std::string_view name = "ScratchPathParams";
  static inline const auto fields = std::tuple{required("sessionId", &R::session_id)};
};

// The wire name inheritPermissionFromSessionId says that the value is a session id; create_input
// resolves it to that session's permission mode.
template <>
struct RecordTraits<rpc::session_rpc::CreateParams> {
  using R = rpc::session_rpc::CreateParams;
  static constexpr std::string_view name = "SessionCreateParams";
  static inline const auto fields = std::tuple{
      optional("thinkingLevel", &R::thinking_level),
      optional("inheritPermissionFromSessionId", &R::inherit_permission_from),
      optional("projectGroupId", &R::project_group_id),
      optional("executionHostKey", &R::execution_host_key),
      optional("title", &R::title),
      optional("mode", &R::mode),
      optional("providerId", &R::provider_id),
      optional("modelId", &R::model_id),
      optional("projectPath", &R::project_path),
      optional("vodeMode", &R::vode_mode),
  };
};

template <>
struct RecordTraits<rpc::session_rpc::AppendMessageParams> {
  using R = rpc::session_rpc::AppendMessageParams;
  static constexpr std::string_view name = "AppendMessageParams";
  static inline const auto fields = std::tuple{
      required("sessionId", &R::session_id),
      required("message", &R::message),
      optional("turnId", &R::turn_id),
  };
};

template <>
struct RecordTraits<rpc::session_rpc::SessionPageAnswer> {
  using R = rpc::session_rpc::SessionPageAnswer;
  static constexpr std::string_view name = "SessionPageAnswer";
  static inline const auto fields = std::tuple{nullable("session", &R::session)};
};

template <>
struct RecordTraits<rpc::session_rpc::ScratchPathAnswer> {
  using R = rpc::session_rpc::ScratchPathAnswer;
  static constexpr std::string_view name = "ScratchPathAnswer";
  static inline const auto fields = std::tuple{required("path", &R::path)};
};

}  // namespace host::records

namespace host::rpc::session_rpc {
namespace {

using Json = nlohmann::json;

// Pairs the host's connection with the data folder for the domain calls that take both. Calls that
// work on the database alone are given host.db directly.
sessions::StoreContext store(state::HostState& host)
    REQUIRES(host_state_lock) { return sessions::StoreContext{host.db, host.data_dir}; }

// A required text that counts as missing when it is blank; the trimmed text otherwise.
Result<std::string> trimmed(const std::string& text, std::string_view name) {
  // Text such as "  " trims to nothing and is reported as a missing member under the given wire
  // name, just like an empty string.
  auto t = base::trim(text);
  if (t.empty()) return std::unexpected(missing(name));
  return std::string(t);
}

// ---- session.list, session.get ----

std::set<std::string> side_chat_ids(db::DbConnection& db) {
  // A failed lookup yields an empty set instead of an error, so the session list is still
  // answered, with no ids to leave out.
  auto ids = side_chats::list_side_chat_ids(db);
  if (!ids) return {};
  return {ids->begin(), ids->end()};
}

// On a read connection, without the HostState lock: a list of many sessions holds up nobody.
Reply session_list(Call& call) {
  // One connection serves both the side chat lookup and the list, so the reader has to stay alive
  // until the answer is encoded.
  auto reader = call.ctx.read_db();
  if (!reader) return std::unexpected(reader.error());
  // Side chats are shown inside their owner session, never in the list.
  return sessions::encode_session_list_answer(reader->db(), side_chat_ids(reader->db()));
}

// Also the text for a misplaced messageAround, which is refused by the same condition.
constexpr std::string_view kWindowRefusal =
    "session read window must use non-negative messageBefore and positive messageLimit";

// Runs on a read connection of its own, without the HostState lock: a long transcript read
// never holds up the host, and many pages are read at once.
Reply session_get(Call& call, const SessionGetParams& p) {
  // The decoder lets an empty id through; it names no session, so the id rule refuses it.
  if (auto ok = transcripts::check_session_id(*p.id); !ok) return std::unexpected(std::move(ok.error()));
  sessions::MessagePageParams window;
  window.messageBefore = p.message_before;
  window.messageLimit = p.message_limit;
  window.messageAround = p.message_around;
  // messageBefore may be 0, but messageLimit must be at least 1. messageAround needs a limit and
  // excludes messageBefore: around "m1" with limit 20 passes, around "m1" alone is refused, and so
  // is around "m1" with limit 20 and before 5.
  if ((window.messageBefore && *window.messageBefore < 0) || (window.messageLimit && *window.messageLimit < 1) ||
      (window.messageAround && (!window.messageLimit || window.messageBefore)))
    return std::unexpected(Error::invalid_params(std::string(kWindowRefusal)));
  // Text, fractions and null leave contentLimit unset: "100" and 1.5 have the same effect as
  // sending nothing.
  if (const Json* limit = p.content_limit ? &*p.content_limit : nullptr; limit && limit->is_number_integer()) {
    // The unsigned test comes first because an unsigned value above the signed range, such as
    // 9223372036854775808, would turn negative when read as int64 and be dropped. Negative
    // integers fail both tests and are ignored.
    if (limit->is_number_unsigned() || limit->get<std::int64_t>() >= 0) {
      const auto value = limit->get<std::uint64_t>();
      // Among integers only zero is refused, since negative ones never reach this point.
      if (value == 0) return std::unexpected(Error::invalid_params("session contentLimit must be positive"));
      // Larger values are lowered to the maximum without an error. The explicit template type lets
      // both arguments convert to uint64.
      window.contentLimit = std::min<std::uint64_t>(value, sessions::kMaxContentLimit);
    }
  }
  // Stays empty when the call may wait. Otherwise it keeps the transcript found by the quick probe
  // alive until the page has been encoded from it.
  std::optional<transcripts::CachedTranscript> warm;
  if (!call.ctx.may_wait) {
    // On the thread that reads requests: only a small window of a warm transcript.
    auto quick = sessions::quick_window(call.ctx.state->data_dir(), fs::real(), *p.id, window);
    // A failed probe and one that found nothing are treated alike: would_wait is set and the
    // handler leaves before it asks for a read connection.
    if (!quick || !*quick) {
      call.ctx.would_wait = true;
      return std::unexpected(rpc::stopped());
    }
    warm = std::move(*quick);
  }
  // Without a limit the session is answered whole, and contentLimit is the only window member
  // passed on. Here the connection is held until the entire answer is encoded, unlike in the
  // windowed read below.
  if (!window.messageLimit) {
    auto reader = call.ctx.read_db();
    if (!reader) return std::unexpected(reader.error());
    sessions::StoreContext sc{reader->db(), call.ctx.state->data_dir()};
    auto whole = sessions::encode_whole_session_answer(sc, *p.id, window.contentLimit);
    if (!whole) return std::unexpected(whole.error());
    // An empty inner result means there is no such session. That is a successful answer with a
    // null session, not a not_found error.
    if (!*whole) return records::encode(records::SessionAnswer{});
    return std::move(**whole);
  }
  // A connection is held only while a statement runs, never while the lines are read.
  const sessions::WithConnection with_db = [&](const std::function<void(db::DbConnection&)>& use) -> Status {
    // Each use takes a fresh reader and gives it back on return. If none can be had, the callback
    // is not run and the error goes to the caller.
    auto reader = call.ctx.read_db();
    if (!reader) return std::unexpected(reader.error());
    use(reader->db());
    return {};
  };
  // The pointer is null unless the quick probe filled warm, which happens only for calls that may
  // not wait.
  auto page = sessions::encode_window_answer(with_db, call.ctx.state->data_dir(), fs::real(), *p.id, window,
                                             warm ? &*warm : nullptr);
  if (!page) return std::unexpected(page.error());
  if (!*page) return records::encode(records::SessionAnswer{});
  // The page is already encoded, so it is moved out as it stands instead of passing through
  // records::encode.
  return std::move(**page);
}

// ---- session.create ----

// The members in their order: thinking level, the parent's permission mode, project group and
// execution host, then the plain texts. The parent and the host are looked up under the lock.
Result<sessions::CreateSessionInput> create_input(db::DbConnection& db, const CreateParams& p) {
  // The order of the checks decides which error is answered. A request with both a bad thinking
  // level and an unknown parent is refused for the thinking level, before the database is touched.
  sessions::CreateSessionInput input;
  auto thinking = parse_thinking_level_value(p.thinking_level ? &*p.thinking_level : nullptr);
  if (!thinking) return std::unexpected(thinking.error());
  input.thinkingLevel = std::move(*thinking);

  auto parent = parse_inherit_permission_value(p.inherit_permission_from ? &*p.inherit_permission_from : nullptr);
  if (!parent) return std::unexpected(parent.error());
  // An empty value means that no parent was named, and permissionMode is then left unset.
  if (*parent) {
    auto mode = sessions::get_permission_mode(db, **parent);
    // A store failure is made internal so that it cannot be mistaken for a missing parent, which
    // the next line answers as not_found.
    if (!mode) return std::unexpected(std::move(mode.error()).as_internal());
    if (!*mode) return std::unexpected(Error::not_found("parent session not found"));
    input.permissionMode = std::move(**mode);
  }
  input.projectGroupId = p.project_group_id;
  if (p.execution_host_key) {
    // Takes the group id from input, so the assignment above must come first. Whatever code a
    // failure carries, it is answered as invalid_params with only its message kept.
    auto binding = sessions::validate_host_task(db, input.projectGroupId, *p.execution_host_key);
    if (!binding) return std::unexpected(Error::invalid_params(binding.error().message));
    input.execution = std::move(*binding);
  }
  input.title = p.title;
  input.mode = p.mode;
  input.providerId = p.provider_id;
  input.modelId = p.model_id;
  input.projectPath = p.project_path;
  input.vodeMode = p.vode_mode;
  return input;
}

Reply session_create(state::HostState& host, const CreateParams& p) REQUIRES(host_state_lock) {
  // Input is built and the session created under the same lock, so the parent and host just
  // checked cannot be changed by another lock holder before the insert.
  auto input = create_input(host.db, p);
  if (!input) return std::unexpected(input.error());
  auto created = sessions::create_session(host.db, *input);
  if (!created) return std::unexpected(created.error());
  return records::encode(records::SessionAnswer{sessions::session_value(*created)});
}

// ---- session.configure, moveProject, rename, deriveTitle, delete ----

Reply session_configure(Call& call, const ConfigureParams& p) {
  // This and the thinking level are judged before the lock is awaited, so a malformed request
  // costs other callers nothing.
  if (!p.mode && !p.vode_mode) return std::unexpected(Error::invalid_params("mode or vodeMode required"));
  auto thinking = parse_thinking_level_value(p.thinking_level ? &*p.thinking_level : nullptr);
  if (!thinking) return std::unexpected(thinking.error());

  // Held to the end of the function, so the stored mode read below and the write that uses it form
  // one step with respect to other lock holders.
  auto guard = call.ctx.lock_state();
  if (!guard) return std::unexpected(guard.error());
  auto& host = **guard;
  sessions::ConfigureInput input;
  if (p.mode) {
    input.mode = *p.mode;
  } else {
    // A request with only vodeMode keeps the session's current mode: it is read here and passed
    // back in, so configure_session receives a mode either way.
    auto stored = sessions::get_session_mode(host.db, *p.id);
    if (!stored) return std::unexpected(stored.error());
    if (!*stored) return std::unexpected(Error::not_found("session not found"));
    input.mode = **stored;
  }
  input.providerId = p.provider_id;
  input.modelId = p.model_id;
  input.permissionMode = p.permission_mode;
  input.thinkingLevel = *thinking;
  input.vodeMode = p.vode_mode;
  auto summary = sessions::configure_session(host.db, *p.id, input);
  // Failures the store did not code are the shell's bad input.
  if (!summary) {
    // Only the internal code is rewritten. A coded refusal such as conflict reaches the client
    // unchanged.
    const Error& e = summary.error();
    return std::unexpected(e.code == ErrorCode::internal ? Error::invalid_params(e.message) : e);
  }
  // Still needed after the lookup above, which is skipped when the request brings its own mode.
  if (!*summary) return std::unexpected(Error::not_found("session not found"));
  return records::encode(records::SessionAnswer{sessions::session_value(**summary)});
}

// Both texts are trimmed and the id is checked before the lock is taken. The trimmed copies are
// used from then on, never the raw parameters.
Reply session_move_project(Call& call, const MoveParams& p) {
  auto id = trimmed(p.session_id, "sessionId");
  if (!id) return std::unexpected(id.error());
  if (auto ok = transcripts::check_session_id(*id); !ok) return std::unexpected(ok.error());
  auto path = trimmed(p.project_path, "projectPath");
  if (!path) return std::unexpected(path.error());
  auto guard = call.ctx.lock_state();
  if (!guard) return std::unexpected(guard.error());
  auto& host = **guard;
  // Loaded before the move so that a session bound to a host is refused while nothing has been
  // written yet.
  auto execution = sessions::load_session_execution(host.db, *id);
  if (!execution) return std::unexpected(execution.error());
  if (execution->kind == records::SessionExecution::Kind::host)
    return std::unexpected(Error::capability_unavailable("host tasks cannot move between projects"));
  auto moved = sessions::move_session_project(host.db, *id, *path);
  if (!moved) return std::unexpected(moved.error());
  // The summary is dereferenced after the switch, so outcomes other than moved must return inside
  // it. A new kind needs its own return here if it brings no summary.
  switch (moved->kind) {
    case sessions::MoveOutcome::Kind::running:
      return std::unexpected(Error::conflict("session is running"));
    case sessions::MoveOutcome::Kind::not_found:
      return std::unexpected(Error::not_found("session not found"));
    case sessions::MoveOutcome::Kind::moved:
      break;
  }
  return records::encode(records::SessionAnswer{sessions::session_value(*moved->summary)});
}

// The title is checked before the lock is awaited.
template <typename Answer, typename Write>
Reply title_request(Call& call, const TitleParams& p, Write write) {
  // Shared by session.rename and session.deriveTitle, which differ in the store call passed as
  // write and in the answer type. The value inside write's result must be able to initialise
  // Answer, as the last line builds one from it.
  if (auto checked = sessions::validate_session_title(p.title); !checked)
    return std::unexpected(Error::invalid_params(checked.error().message));
  auto guard = call.ctx.lock_state();
  if (!guard) return std::unexpected(guard.error());
  // The title is written exactly as it was sent; validation only accepts or refuses it here.
  auto changed = write((*guard)->db, *p.id, p.title);
  if (!changed) return std::unexpected(changed.error());
  return records::encode(Answer{*changed});
}

Reply session_delete(state::HostState& host, const IdParams& p) REQUIRES(host_state_lock) {
  // A false result is not an error: it is answered as ok = false, while a failed deletion of the
  // session itself returns the error.
  auto deleted = delete_session_everywhere(host, *p.id);
  if (!deleted) return std::unexpected(deleted.error());
  return records::encode(records::OkAnswer{*deleted});
}

// ---- turns and messages ----

Reply session_begin_turn(state::HostState& host, const BeginTurnParams& p) REQUIRES(host_state_lock) {
  // Both branches give the same result type, so the error mapping and the answer below serve a
  // claimed message and an ordinary turn alike.
  auto turn = p.session_message_id ? session_collaboration::claim_message_for_turn(
                                         host.db, *p.session_id, *p.session_message_id, p.provider_id, p.model_id)
                                   : sessions::begin_turn(host.db, *p.session_id, p.provider_id, p.model_id);
  if (!turn) return std::unexpected(permission_error_from_error(std::move(turn.error())));
  return records::encode(records::TurnStartAnswer{std::move(*turn)});
}

Reply session_end_turn(state::HostState& host, const EndTurnParams& p) REQUIRES(host_state_lock) {
  sessions::FinishTurnInput input;
  input.turn_id = p.turn_id;
  input.status = p.status;
  input.error_code = p.error_code;
  // Without usage in the request the input keeps its own initial value.
  if (p.usage) input.usage = *p.usage;
  input.create_notification = p.create_notification;
  input.recover_inflight = p.recover_inflight;
  auto sc = store(host);
  auto ended = sessions::finish_turn(sc, input);
  if (!ended) return std::unexpected(ended.error());
  records::TurnEndAnswer answer;
  answer.ok = ended->ok;
  answer.notification = ended->notification;
  // A recovered message is serialised only when finish_turn returns one; otherwise the answer's
  // member stays unset.
  if (ended->recovered) answer.recovered = sessions::serialize_ui_message(*ended->recovered);
  return records::encode(answer);
}

// Taken by value so that the message and turn id can be moved on to the store. The registered
// lambda moves the decoded parameters in, which spares a copy of a possibly large message.
Reply session_append_message(state::HostState& host, AppendMessageParams p) REQUIRES(host_state_lock) {
  auto sc = store(host);
  if (auto ok = sessions::append_message(sc, *p.session_id, std::move(p.message), std::move(p.turn_id)); !ok)
    return std::unexpected(ok.error());
  return records::encode(records::OkAnswer{});
}

}  // namespace

// ---- deletion ----

Result<bool> delete_session_everywhere(state::HostState& host, const std::string& session_id)
    REQUIRES(host_state_lock) {
  // The same context serves the side chats and the owner, all within the lock the caller already
  // holds.
  auto sc = store(host);
  // Side chats are best effort: a failed step is skipped and the next one still runs.
  if (auto open = side_chats::list_owner_side_chats(host.db, session_id, false)) {
    // For each side chat the artifacts go to the owner first, then its session is deleted, and its
    // record is closed last. Merging must stay ahead of the deletion, so that the owner has taken
    // over the artifacts before their session goes.
    for (const auto& side_chat : *open) {
      const std::string& id = side_chat.side_chat_id;
      (void)side_chats::merge_artifacts_into_owner(host.db, id, session_id);
      // The host forgets a side chat only if its deletion succeeded and really removed something.
      // After a failure the host's state for it is left alone, and the record is still closed
      // below.
      if (auto gone = sessions::delete_session(sc, id); gone && *gone) forget_deleted_session(host, id);
      (void)side_chats::close_side_chat(host.db, id, "runtime_ended");
    }
  }
  // The owner goes last, and its result alone is returned. A side chat that could not be removed
  // therefore does not show in the answer.
  auto deleted = sessions::delete_session(sc, session_id);
  if (!deleted) return deleted;
  // On false nothing was deleted, so there is nothing for the host to forget.
  if (*deleted) forget_deleted_session(host, session_id);
  return deleted;
}

// Each add is paired with an answers call of the same name that declares its error codes. When a
// handler gains or loses a refusal, its list has to change with it.
void register_session_methods(MethodTable& table) {
  table.add<NoParams, records::SessionListAnswer>("session.list", {.lock = Lock::not_taken},
                                                 [](Call& call, const NoParams&) { return session_list(call); });
  table.answers("session.list", {});
  // session_get is the handler with a branch for calls that may not wait, which goes with
  // quick_when_idle.
  table.add<SessionGetParams, SessionPageAnswer>("session.get", {.lock = Lock::not_taken, .quick_when_idle = true}, session_get);
  table.answers("session.get", {ErrorCode::invalid_params});
  table.add<CreateParams, records::SessionAnswer>("session.create", {},
                          [](Call& call, const CreateParams& p) { return session_create(call.host(), p); });
  table.answers("session.create", {ErrorCode::invalid_params, ErrorCode::not_found});
  table.add<ScratchPathParams, ScratchPathAnswer>("session.getScratchPath", {}, [](Call& call, const ScratchPathParams& p) {
    return scratch::get_scratch_path(call.host().data_dir, p.session_id);
  });
  table.answers("session.getScratchPath", {ErrorCode::invalid_params});
  table.add<ConfigureParams, records::SessionAnswer>("session.configure", {.lock = Lock::not_taken}, session_configure);
  // The handler itself produces only invalid_params and not_found. The remaining entries are coded
  // refusals of the store, which it passes through.
  table.answers("session.configure", {ErrorCode::invalid_params, ErrorCode::not_found, ErrorCode::agent_busy,
                                      ErrorCode::conflict, {ErrorCode::plan, "PLAN_CONFIGURATION_BLOCKED"}});
  table.add<MoveParams, records::SessionAnswer>("session.moveProject", {.lock = Lock::not_taken}, session_move_project);
  table.answers("session.moveProject", {ErrorCode::invalid_params, ErrorCode::capability_unavailable,
                                        ErrorCode::conflict, ErrorCode::not_found});
  // The lock is left to title_request, which takes it only once the title has passed its check.
  table.add<TitleParams, records::OkAnswer>("session.rename", {.lock = Lock::not_taken}, [](Call& call, const TitleParams& p) {
    return title_request<records::OkAnswer>(call, p, [](db::DbConnection& db, const std::string& id, const std::string& title) {
      return sessions::rename_session(db, id, title);
    });
  });
  table.answers("session.rename", {ErrorCode::invalid_params});
  table.add<TitleParams, records::UpdatedAnswer>("session.deriveTitle", {.lock = Lock::not_taken}, [](Call& call, const TitleParams& p) {
    return title_request<records::UpdatedAnswer>(call, p, [](db::DbConnection& db, const std::string& id, const std::string& title) {
      return sessions::refresh_default_title(db, id, title);
    });
  });
  table.answers("session.deriveTitle", {ErrorCode::invalid_params});
  table.add<IdParams, records::OkAnswer>("session.delete", {},
                      [](Call& call, const IdParams& p) { return session_delete(call.host(), p); });
  table.answers("session.delete", {});
  table.add<BeginTurnParams, records::TurnStartAnswer>("session.beginTurn", {}, [](Call& call, const BeginTurnParams& p) {
    return session_begin_turn(call.host(), p);
  });
  // A coded store text keeps its code, and the claim of a collaboration message adds its own;
  // a missing session's text has no code and answers as internal.
  table.answers("session.beginTurn", {ErrorCode::agent_busy, ErrorCode::conflict, ErrorCode::not_found,
                                      ErrorCode::permission_denied, ErrorCode::internal});
  table.add<EndTurnParams, records::TurnEndAnswer>("session.endTurn", {},
                           [](Call& call, const EndTurnParams& p) { return session_end_turn(call.host(), p); });
  table.answers("session.endTurn", {});
  // Takes the parameters as an rvalue, unlike the other handlers, so the message can be moved all
  // the way to the store.
  table.add<AppendMessageParams, records::OkAnswer>("session.appendMessage", {}, [](Call& call, AppendMessageParams&& p) {
    return session_append_message(call.host(), std::move(p));
  });
  table.answers("session.appendMessage", {});
}

}  // namespace host::rpc::session_rpc
