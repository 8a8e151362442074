/*
 * Answers the session.* requests: a handler reads its params, takes the state lock, calls the
 * session store and wraps the result as JSON or as an RpcError. register_session_methods binds the
 * names with no lock taken by the dispatcher, so each handler locks for itself, in most cases
 * after its params are checked, and a bad request then does not wait for the lock. Deleting goes
 * through delete_session_everywhere, which deals with the open side chats of a session before the
 * session itself. That function takes no lock, so its caller must already hold it.
 */
#include "rpc/session_requests.hpp"

#include <algorithm>
#include <set>

#include "base/clock.hpp"
#include "base/utf8.hpp"
#include "db/project_groups/project_groups.hpp"
#include "records/codec.hpp"
#include "records/messages.hpp"
#include "review/rollback.hpp"
#include "rpc/params.hpp"
#include "scratch/scratch.hpp"
#include "sessions/configure.hpp"
#include "sessions/create.hpp"
#include "sessions/execution.hpp"
#include "sessions/message_page.hpp"
#include "sessions/readers.hpp"
#include "sessions/rows.hpp"
#include "sessions/summary.hpp"
#include "sessions/titles.hpp"
#include "sessions/turns.hpp"
#include "sessions/ui_messages.hpp"
#include "sessions/vocabulary.hpp"
#include "tools/hashline/view_state.hpp"
#include "transcripts/session_id.hpp"

namespace host::rpc {
namespace {

using Json = nlohmann::json;

// Pairs the database with the data directory for the store calls that take both. It is built from
// the locked state, so call it only while the guard is held.
sessions::StoreContext store(state::HostState& host) { return sessions::StoreContext{host.db, host.data_dir}; }

// Keeps only the message: a code the store put on the error is lost here. Handlers that must pass
// such a code on use to_rpc_error instead.
RpcError internal(const Error& error) { return internal_error(error.message); }

// Blank text is answered as a missing param, the same as text that is not there. "  p1 " comes
// back as "p1", so callers check and store the trimmed form.
std::expected<std::string, RpcError> required_trimmed(const Json& params, std::string_view name) {
  auto text = required_text(params, name);
  if (!text) return text;
  auto trimmed = base::trim(*text);
  if (trimmed.empty()) return std::unexpected(missing_param(name));
  return std::string(trimmed);
}

// ---- session.list, session.get ----

std::set<std::string> side_chat_ids(db::DbConnection& db) {
  // Takes side chats in every lifecycle state, so closed ones stay out of the list too. If the
  // query fails the set is empty, and session.list then answers unfiltered instead of failing.
  auto ids = db.query_all("SELECT side_chat_id FROM side_chats", [](const db::Row& r) { return r.text(0); });
  if (!ids) return {};
  return {ids->begin(), ids->end()};
}

RpcResult session_list(RequestContext& ctx) {
  auto guard = ctx.lock_state();
  if (!guard) return std::unexpected(to_rpc_error(guard.error()));
  // The first star unwraps the expected, the second reaches the state behind the guard. The
  // reference may be used only while guard is alive, which here is until the function returns.
  auto& host = **guard;
  auto all = sessions::list_sessions(host.db);
  if (!all) return std::unexpected(internal(all.error()));
  // Side chats are shown inside their owner session, never in the list.
  const auto hidden = side_chat_ids(host.db);
  Json list = Json::array();
  for (auto& view : sessions::session_list_views(*all, hidden)) list.push_back(std::move(view));
  return Json{{"sessions", std::move(list)}};
}

constexpr std::string_view kWindowRefusal =
    "session read window must use non-negative messageBefore and positive messageLimit";

// Checks the whole read window before it takes the lock, then loads one page of the session under
// it. An unknown session is a normal answer with a null session, not an error.
RpcResult session_get(RequestContext& ctx, const Json& params) {
  auto id = required_session_id(params, "id");
  if (!id) return std::unexpected(id.error());
  sessions::MessagePageParams window;
  window.messageBefore = json_as_i64(member(params, "messageBefore"));
  window.messageLimit = json_as_i64(member(params, "messageLimit"));
  window.messageAround = clone_optional_text(params, "messageAround");
  // messageBefore 0 passes but messageLimit 0 is refused. messageAround needs messageLimit beside
  // it and excludes messageBefore: around "m7" with limit 20 passes, around "m7" alone does not.
  if ((window.messageBefore && *window.messageBefore < 0) || (window.messageLimit && *window.messageLimit < 1) ||
      (window.messageAround && (!window.messageLimit || window.messageBefore)))
    return std::unexpected(invalid_params(kWindowRefusal));
  // A contentLimit that is absent, not an integer or negative is passed over and leaves the
  // window's own default. Zero is the one integer that is refused.
  if (const Json* limit = member(params, "contentLimit"); limit && limit->is_number_integer()) {
    // The sign is tested before the unsigned read. Without this test -1 would turn into
    // 18446744073709551615 and then be cut down to the maximum, as if the caller had asked for the
    // most.
    if (limit->is_number_unsigned() || limit->get<std::int64_t>() >= 0) {
      const auto value = limit->get<std::uint64_t>();
      if (value == 0) return std::unexpected(invalid_params("session contentLimit must be positive"));
      // Too large a limit is lowered to the maximum, not refused.
      window.contentLimit = std::min<std::uint64_t>(value, sessions::kMaxContentLimit);
    }
  }
  auto guard = ctx.lock_state();
  if (!guard) return std::unexpected(to_rpc_error(guard.error()));
  auto sc = store(**guard);
  auto page = sessions::load_message_page(sc, *id, window);
  if (!page) return std::unexpected(internal(page.error()));
  // Two layers: the outer one holds a failed load, the inner one is empty when there is no such
  // session.
  if (!*page) return Json{{"session", nullptr}};
  Json value = sessions::serialize_message_page(**page);
  // Changes the serialized value in place, so it has to run before the value is moved into the
  // answer.
  sessions::add_remote_workspace(value);
  return Json{{"session", std::move(value)}};
}

// ---- session.create ----

std::expected<std::optional<std::string>, RpcError> read_thinking_level(const Json& params) {
  const Json* v = member(params, "thinkingLevel");
  // Absent and null both mean "not given" and return an empty optional, which is a success.
  // Callers therefore test the expected for an error first and then pass the optional on.
  if (!v || v->is_null()) return std::nullopt;
  if (!v->is_string()) return std::unexpected(invalid_params("thinkingLevel must be a string"));
  // get_ref throws on a value of another type, so the string check above must come first.
  const auto& level = v->get_ref<const std::string&>();
  if (auto ok = sessions::validate_thinking_level(level); !ok) return std::unexpected(invalid_params(ok.error().message));
  return level;
}

// Takes the lock before it reads the params, because the parent session and the host task are
// looked up in the database on the way. One guard covers the lookups and the insert, so no other
// holder of the lock can change what was looked up in between.
RpcResult session_create(RequestContext& ctx, const Json& params) {
  auto guard = ctx.lock_state();
  if (!guard) return std::unexpected(to_rpc_error(guard.error()));
  auto& host = **guard;
  sessions::CreateSessionInput input;
  auto thinking = read_thinking_level(params);
  if (!thinking) return std::unexpected(thinking.error());
  input.thinkingLevel = *thinking;

  // Copies the permission mode of another session to the new one. Null counts as absent, but a
  // blank id is refused. The trim only tests for blank; the lookup uses the id as it was sent.
  if (const Json* parent = member(params, "inheritPermissionFromSessionId"); parent && !parent->is_null()) {
    if (!parent->is_string())
      return std::unexpected(invalid_params("inheritPermissionFromSessionId must be a string"));
    const auto& parent_id = parent->get_ref<const std::string&>();
    if (base::trim(parent_id).empty())
      return std::unexpected(invalid_params("inheritPermissionFromSessionId must not be empty"));
    auto mode = sessions::get_permission_mode(host.db, parent_id);
    if (!mode) return std::unexpected(internal(mode.error()));
    // The error case above is a failed lookup; an empty result here means the parent has no row.
    // Creation stops instead of falling back to a default mode.
    if (!*mode) return std::unexpected(build_error(1007, "parent session not found", "NOT_FOUND"));
    input.permissionMode = **mode;
  }
  input.projectGroupId = clone_optional_text(params, "projectGroupId");
  // The host key is validated together with the project group, so projectGroupId must be read
  // before this. A refused binding ends the request before anything is created.
  if (auto host_key = clone_optional_text(params, "executionHostKey")) {
    auto binding = sessions::validate_host_task(host.db, input.projectGroupId, *host_key);
    if (!binding) return std::unexpected(invalid_params(binding.error().message));
    input.execution = std::move(*binding);
  }
  input.title = clone_optional_text(params, "title");
  input.mode = clone_optional_text(params, "mode");
  input.providerId = clone_optional_text(params, "providerId");
  input.modelId = clone_optional_text(params, "modelId");
  input.projectPath = clone_optional_text(params, "projectPath");
  input.vodeMode = clone_optional_text(params, "vodeMode");
  auto created = sessions::create_session(host.db, input);
  if (!created) return std::unexpected(internal(created.error()));
  return Json{{"session", sessions::session_value(*created)}};
}

// Holds the lock only long enough to copy the data directory, so the scratch call does not keep
// other requests waiting.
RpcResult session_get_scratch_path(RequestContext& ctx, const Json& params) {
  // A copy, not a reference: the guard is gone by the time the path is used.
  std::string data_dir;
  {
    auto guard = ctx.lock_state();
    if (!guard) return std::unexpected(to_rpc_error(guard.error()));
    data_dir = (*guard)->data_dir;
  }
  auto answer = scratch::get_scratch_path(data_dir, params);
  if (!answer) return std::unexpected(to_rpc_error(answer.error()));
  return std::move(*answer);
}

// ---- session.configure, moveProject, rename, deriveTitle, delete ----

RpcResult session_configure(RequestContext& ctx, const Json& params) {
  auto id = required_session_id(params, "id");
  if (!id) return std::unexpected(id.error());
  auto mode = clone_optional_text(params, "mode");
  auto vode = clone_optional_text(params, "vodeMode");
  // At least one of the two must be given; providerId, modelId, permissionMode or thinkingLevel
  // alone is not enough.
  if (!mode && !vode) return std::unexpected(invalid_params("mode or vodeMode required"));
  auto thinking = read_thinking_level(params);
  if (!thinking) return std::unexpected(thinking.error());

  auto guard = ctx.lock_state();
  if (!guard) return std::unexpected(to_rpc_error(guard.error()));
  auto& host = **guard;
  sessions::ConfigureInput input;
  if (mode) {
    input.mode = *mode;
  } else {
    // The store input always carries a mode. When only vodeMode was sent, the stored mode is read
    // and written back, so the request leaves it as it was. Both steps run under the same guard.
    auto stored = sessions::get_session_mode(host.db, *id);
    if (!stored) return std::unexpected(internal(stored.error()));
    if (!*stored) return std::unexpected(build_error(1007, "session not found", "NOT_FOUND"));
    input.mode = **stored;
  }
  input.providerId = clone_optional_text(params, "providerId");
  input.modelId = clone_optional_text(params, "modelId");
  input.permissionMode = clone_optional_text(params, "permissionMode");
  input.thinkingLevel = *thinking;
  input.vodeMode = vode;
  auto summary = sessions::configure_session(host.db, *id, input);
  // Failures the store did not code are the shell's bad input.
  if (!summary) {
    const Error& e = summary.error();
    return std::unexpected(to_rpc_error(e.code == ErrorCode::internal ? Error::invalid_params(e.message) : e));
  }
  // Catches an unknown id when the request named a mode itself; without one, the mode lookup above
  // has already answered not found.
  if (!*summary) return std::unexpected(build_error(1007, "session not found", "NOT_FOUND"));
  return Json{{"session", sessions::session_value(**summary)}};
}

// Moves a session to another project folder. Both params are trimmed first, and the id format is
// checked on the trimmed text, so spaces around a valid id do no harm.
RpcResult session_move_project(RequestContext& ctx, const Json& params) {
  auto id = required_trimmed(params, "sessionId");
  if (!id) return std::unexpected(id.error());
  if (auto ok = transcripts::check_session_id(*id); !ok) return std::unexpected(to_rpc_error(ok.error()));
  auto path = required_trimmed(params, "projectPath");
  if (!path) return std::unexpected(path.error());
  auto guard = ctx.lock_state();
  if (!guard) return std::unexpected(to_rpc_error(guard.error()));
  auto& host = **guard;
  // Read before the move, under the same guard, so a session bound to a host is refused with 1002
  // before the store changes anything.
  auto execution = sessions::load_session_execution(host.db, *id);
  if (!execution) return std::unexpected(internal(execution.error()));
  if (execution->kind == records::SessionExecution::Kind::host)
    return std::unexpected(build_error(1002, "host tasks cannot move between projects", "CAPABILITY_UNAVAILABLE"));
  auto moved = sessions::move_session_project(host.db, *id, *path);
  if (!moved) return std::unexpected(internal(moved.error()));
  // Both refusals return from inside the switch. Only the moved case reaches the answer below,
  // which dereferences the summary and so relies on the store filling it in for that case.
  switch (moved->kind) {
    case sessions::MoveOutcome::Kind::running:
      return std::unexpected(build_error(1008, "session is running", "CONFLICT"));
    case sessions::MoveOutcome::Kind::not_found:
      return std::unexpected(build_error(1007, "session not found", "NOT_FOUND"));
    case sessions::MoveOutcome::Kind::moved:
      break;
  }
  return Json{{"session", sessions::session_value(*moved->summary)}};
}

// Shared body of session.rename and session.deriveTitle. The write callback gets the database, id
// and checked title and returns a flag; answer is the key the flag is sent under, for example
// {"ok": true} or {"updated": false}. A false flag is a normal answer, and only a failed write
// becomes an error.
template <typename Write>
RpcResult title_request(RequestContext& ctx, const Json& params, const char* answer, Write write) {
  auto id = required_session_id(params, "id");
  if (!id) return std::unexpected(id.error());
  auto title = required_text(params, "title");
  if (!title) return std::unexpected(title.error());
  if (auto checked = sessions::validate_session_title(*title); !checked)
    return std::unexpected(invalid_params(checked.error().message));
  auto guard = ctx.lock_state();
  if (!guard) return std::unexpected(to_rpc_error(guard.error()));
  auto changed = write((*guard)->db, *id, *title);
  if (!changed) return std::unexpected(internal(changed.error()));
  return Json{{answer, *changed}};
}

RpcResult session_delete(RequestContext& ctx, const Json& params) {
  auto id = required_session_id(params, "id");
  if (!id) return std::unexpected(id.error());
  auto guard = ctx.lock_state();
  if (!guard) return std::unexpected(to_rpc_error(guard.error()));
  auto deleted = delete_session_everywhere(**guard, *id);
  if (!deleted) return std::unexpected(internal(deleted.error()));
  // An unknown id answers {"ok": false}, where configure and moveProject would answer 1007.
  return Json{{"ok", *deleted}};
}

// ---- turns and messages ----

RpcResult session_begin_turn(RequestContext& ctx, const Json& params) {
  auto id = required_session_id(params, "sessionId");
  if (!id) return std::unexpected(id.error());
  auto guard = ctx.lock_state();
  if (!guard) return std::unexpected(to_rpc_error(guard.error()));
  auto& host = **guard;
  auto provider = clone_optional_text(params, "providerId");
  auto model = clone_optional_text(params, "modelId");
  // Starts out as a success with an empty id, so that either branch below can simply assign its
  // result. Both branches do, so the empty id never reaches the answer.
  Result<std::string> turn = std::string();
  if (auto message_id = clone_optional_text(params, "sessionMessageId")) {
    // No store here keeps messages of other sessions to deliver, so there is none to claim.
    (void)host;
    // A request that names a message is refused here, and no turn is begun for it.
    turn = std::unexpected(Error::not_found("NOT_FOUND: session message"));
  } else {
    turn = sessions::begin_turn(host.db, *id, provider, model);
  }
  // to_rpc_error and not internal, so that the not-found code set above reaches the caller.
  if (!turn) return std::unexpected(to_rpc_error(turn.error()));
  return Json{{"turnId", *turn}};
}

RpcResult session_end_turn(RequestContext& ctx, const Json& params) {
  auto turn = required_text(params, "turnId");
  if (!turn) return std::unexpected(turn.error());
  sessions::FinishTurnInput input;
  input.turn_id = *turn;
  // A turn that ends without a status counts as completed.
  input.status = clone_optional_text(params, "status").value_or("completed");
  auto guard = ctx.lock_state();
  if (!guard) return std::unexpected(to_rpc_error(guard.error()));
  input.error_code = clone_optional_text(params, "errorCode");
  if (const Json* usage = member(params, "usage")) input.usage = *usage;
  // The two flags default in opposite ways: a notification is made unless the params say false,
  // and recovery runs only when they say true.
  input.create_notification = flag_unless_false(params, "createNotification");
  input.recover_inflight = flag_only_true(params, "recoverInflight");
  auto sc = store(**guard);
  auto ended = sessions::finish_turn(sc, input);
  if (!ended) return std::unexpected(internal(ended.error()));
  Json out = {{"ok", ended->ok}};
  // Both keys are left out, not sent as null, when the store has nothing to report for them.
  if (ended->notification) out["notification"] = *ended->notification;
  if (ended->recovered) out["recovered"] = sessions::serialize_ui_message(*ended->recovered);
  return out;
}

RpcResult session_append_message(RequestContext& ctx, const Json& params) {
  auto id = required_session_id(params, "sessionId");
  if (!id) return std::unexpected(id.error());
  const Json* raw = member(params, "message");
  if (!raw) return std::unexpected(missing_param("message"));
  // Decoded before the lock is taken, so a malformed message is refused with the decoder's own
  // text and nothing is written.
  auto message = records::decode_value<records::UiMessage>(*raw);
  if (!message) return std::unexpected(invalid_params(message.error()));
  auto turn = clone_optional_text(params, "turnId");
  auto guard = ctx.lock_state();
  if (!guard) return std::unexpected(to_rpc_error(guard.error()));
  auto sc = store(**guard);
  // message and turn are moved into the store call and must not be read after it.
  if (auto ok = sessions::append_message(sc, *id, std::move(*message), std::move(turn)); !ok)
    return std::unexpected(internal(ok.error()));
  return Json{{"ok", true}};
}

// ---- deletion ----

// The owner keeps what its side chat touched: the newer op, its own turn when the side
// chat's is unknown, the later time.
void copy_side_chat_artifacts(db::DbConnection& db, const std::string& owner, const std::string& side_chat) {
  (void)db.execute(
      "INSERT INTO artifacts (session_id, path, op, turn_id, updated_at) "
      "SELECT ?1, path, op, turn_id, updated_at FROM artifacts WHERE session_id = ?2 AND true "
      "ON CONFLICT(session_id, path) DO UPDATE SET op = excluded.op, "
      "turn_id = COALESCE(excluded.turn_id, artifacts.turn_id), "
      "updated_at = MAX(artifacts.updated_at, excluded.updated_at)",
      owner, side_chat);
}

// Marks the row as ended along with its owner. closed_at and updated_at share one parameter and so
// get the same time. The result is dropped, so a failed update does not stop the owner's delete.
void close_side_chat(db::DbConnection& db, const std::string& side_chat) {
  (void)db.execute(
      "UPDATE side_chats SET lifecycle_state = 'closed', close_reason = 'runtime_ended', closed_at = ?2, "
      "updated_at = ?2 WHERE side_chat_id = ?1",
      side_chat, base::now_ms());
}

}  // namespace

// The view state may not be set, and then there is nothing to forget. Call this only once the
// delete has reported true, or a living session loses its views.
void forget_deleted_session(state::HostState& host, const std::string& session_id) {
  if (host.edit_view_state) tools::hashline::forget_session_views(*host.edit_view_state, session_id);
}

// Side chats go first, while the owner still exists to receive their artifacts. They are taken in
// label order, so if chats 1 and 2 both touched the same path, the op from chat 2 is the one that
// stays. This goes one level deep: a side chat's session is removed by sessions::delete_session,
// not by this function.
Result<bool> delete_session_everywhere(state::HostState& host, const std::string& session_id) {
  auto sc = store(host);
  // Side chats are best effort: each failure leaves that side chat as it was.
  auto open = host.db.query_all(
      "SELECT side_chat_id FROM side_chats WHERE owner_session_id = ?1 AND lifecycle_state != 'closed' "
      "ORDER BY label_ordinal",
      [](const db::Row& r) { return r.text(0); }, session_id);
  // If the side chats cannot be listed, they are skipped and the session itself is still deleted.
  if (open) {
    for (const auto& side_chat : *open) {
      // Must come before the delete below, since the copy reads the artifact rows stored under the
      // side chat's id.
      copy_side_chat_artifacts(host.db, session_id, side_chat);
      if (auto gone = sessions::delete_session(sc, side_chat); gone && *gone) forget_deleted_session(host, side_chat);
      close_side_chat(host.db, side_chat);
    }
  }
  // Only this result decides the answer; what happened to the side chats is not reported.
  auto deleted = sessions::delete_session(sc, session_id);
  if (!deleted) return deleted;
  if (*deleted) forget_deleted_session(host, session_id);
  return deleted;
}

// Binds each method name to its handler. A new handler added through add must take the lock itself
// before it touches the state.
void register_session_methods(MethodTable& table) {
  using P = Json;
  // These arms read their own params and take the lock themselves.
  auto add = [&table](const char* name, auto fn) {
    // RawParams hands the JSON over undecoded, and not_taken keeps the dispatcher from locking
    // first, since the handlers call lock_state on their own.
    table.add<RawParams>(name, {.lock = Lock::not_taken},
                         [fn](Call& call, const RawParams& p) { return fn(call.ctx, p.value); });
  };
  // The params are ignored, so session.list accepts whatever is sent with it.
  add("session.list", [](RequestContext& ctx, P) { return session_list(ctx); });
  add("session.get", [](RequestContext& ctx, P p) { return session_get(ctx, p); });
  add("session.create", [](RequestContext& ctx, P p) { return session_create(ctx, p); });
  add("session.getScratchPath",
            [](RequestContext& ctx, P p) { return session_get_scratch_path(ctx, p); });
  add("session.configure",
            [](RequestContext& ctx, P p) { return session_configure(ctx, p); });
  add("session.moveProject",
            [](RequestContext& ctx, P p) { return session_move_project(ctx, p); });
  add("session.rename", [](RequestContext& ctx, P p) {
    return title_request(ctx, p, "ok", [](db::DbConnection& db, const std::string& id, const std::string& title) {
      return sessions::rename_session(db, id, title);
    });
  });
  // Same checks as session.rename, but another store call and another answer key.
  add("session.deriveTitle", [](RequestContext& ctx, P p) {
    return title_request(ctx, p, "updated", [](db::DbConnection& db, const std::string& id, const std::string& title) {
      return sessions::refresh_default_title(db, id, title);
    });
  });
  add("session.delete", [](RequestContext& ctx, P p) { return session_delete(ctx, p); });
  add("session.beginTurn",
            [](RequestContext& ctx, P p) { return session_begin_turn(ctx, p); });
  add("session.endTurn", [](RequestContext& ctx, P p) { return session_end_turn(ctx, p); });
  add("session.appendMessage",
            [](RequestContext& ctx, P p) { return session_append_message(ctx, p); });
}

}  // namespace host::rpc
