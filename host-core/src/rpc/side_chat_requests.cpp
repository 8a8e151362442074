#include "rpc/side_chat_requests.hpp"

#include "base/clock.hpp"
#include "rpc/params.hpp"
#include "rpc/session_requests.hpp"
#include "side_chats/side_chats.hpp"

namespace host::rpc {
namespace {

using nlohmann::json;
namespace store = side_chats;

json item(const std::optional<store::SideChatRecord>& record) {
  return json{{"item", record ? store::serialize_side_chat(*record) : json(nullptr)}};
}

json items(const std::vector<store::SideChatRecord>& records) {
  json out = json::array();
  for (const auto& r : records) out.push_back(store::serialize_side_chat(r));
  return out;
}

std::int64_t expiry_from(const json& params) {
  return base::now_ms() + store::effective_ttl(json_as_i64(member(params, "ttlMs")));
}

template <typename T>
RpcResult or_internal(const Result<T>& r, auto&& shape) {
  if (!r) return std::unexpected(internal_error(r.error().message));
  return shape(*r);
}

// The three closing steps; the side chat's session goes the way session.delete takes it.
Status close_steps(state::HostState& host, const std::string& side_chat_id, const std::string& owner,
                   const std::string& reason, bool preserve_artifacts) {
  if (preserve_artifacts) {
    if (auto st = store::merge_artifacts_into_owner(host.db, side_chat_id, owner); !st) return st;
  }
  if (auto gone = delete_session_everywhere(host, side_chat_id); !gone) return std::unexpected(gone.error());
  if (auto closed = store::close_side_chat(host.db, side_chat_id, reason); !closed)
    return std::unexpected(closed.error());
  return {};
}

// Side chat ids name sessions too.
#define REQUIRE_TEXT(var, name)                      \
  auto var = required_session_id(params, name);      \
  if (!var) return std::unexpected(var.error());
#define LOCK(guard)                                   \
  auto guard = ctx.lock_state();                      \
  if (!guard) return std::unexpected(to_rpc_error(guard.error()));

RpcResult do_register(RequestContext& ctx, const std::string&, json params) {
  REQUIRE_TEXT(id, "sideChatId");
  REQUIRE_TEXT(owner, "ownerSessionId");
  auto anchor = required_text(params, "anchorMessageId");
  if (!anchor) return std::unexpected(anchor.error());
  // A side chat's close deletes its session: it must never be its own owner.
  if (*id == *owner) return std::unexpected(invalid_params("sideChatId must differ from ownerSessionId"));
  auto title = clone_optional_text(params, "title");
  const std::int64_t expires = expiry_from(params);
  LOCK(guard);
  auto created = store::create_side_chat((*guard)->db, *id, *owner, *anchor, title, expires);
  return or_internal(created, [](const auto& r) { return json{{"item", store::serialize_side_chat(r)}}; });
}

RpcResult do_get(RequestContext& ctx, const std::string&, json params) {
  REQUIRE_TEXT(id, "sideChatId");
  LOCK(guard);
  return or_internal(store::get_side_chat((*guard)->db, *id), item);
}

RpcResult do_list(RequestContext& ctx, const std::string&, json params) {
  REQUIRE_TEXT(owner, "ownerSessionId");
  const bool include_closed = flag_unless_false(params, "includeClosed");
  LOCK(guard);
  return or_internal(store::list_owner_side_chats((*guard)->db, *owner, include_closed),
                     [](const auto& r) { return json{{"items", items(r)}}; });
}

RpcResult do_list_open(RequestContext& ctx, const std::string&, json) {
  LOCK(guard);
  return or_internal(store::list_open_side_chats((*guard)->db), [](const auto& r) { return json{{"items", items(r)}}; });
}

RpcResult do_touch(RequestContext& ctx, const std::string&, json params) {
  REQUIRE_TEXT(id, "sideChatId");
  const std::int64_t expires = expiry_from(params);
  LOCK(guard);
  auto touched = store::touch_side_chat((*guard)->db, *id, expires);
  if (!touched) return std::unexpected(internal_error(touched.error().message));
  if (!*touched) return std::unexpected(build_error_from_str(1007, "side chat is not active", "SIDE_CHAT_NOT_ACTIVE"));
  return item(*touched);
}

RpcResult do_consume_prompt(RequestContext& ctx, const std::string&, json params) {
  REQUIRE_TEXT(id, "sideChatId");
  LOCK(guard);
  return or_internal(store::mark_prompt_injected((*guard)->db, *id), [](const auto& r) {
    json out = item(r);
    out["injected"] = r.has_value();
    return out;
  });
}

RpcResult do_expire(RequestContext& ctx, const std::string&, json params) {
  REQUIRE_TEXT(id, "sideChatId");
  LOCK(guard);
  return or_internal(store::expire_side_chat((*guard)->db, *id), item);
}

RpcResult do_unavailable(RequestContext& ctx, const std::string&, json params) {
  REQUIRE_TEXT(id, "sideChatId");
  LOCK(guard);
  return or_internal(store::mark_side_chat_unavailable((*guard)->db, *id), item);
}

RpcResult do_cleanup_started(RequestContext& ctx, const std::string&, json params) {
  REQUIRE_TEXT(id, "sideChatId");
  LOCK(guard);
  if (auto st = store::mark_cleanup_started((*guard)->db, *id); !st)
    return std::unexpected(internal_error(st.error().message));
  return json{{"ok", true}};
}

RpcResult do_cleanup_failed(RequestContext& ctx, const std::string&, json params) {
  REQUIRE_TEXT(id, "sideChatId");
  const std::string code = clone_optional_text(params, "code").value_or("cleanup_failed");
  LOCK(guard);
  return or_internal(store::mark_cleanup_failed((*guard)->db, *id, code), item);
}

RpcResult do_close(RequestContext& ctx, const std::string&, json params) {
  REQUIRE_TEXT(id, "sideChatId");
  REQUIRE_TEXT(owner, "ownerSessionId");
  const std::string reason = clone_optional_text(params, "reason").value_or("manual_cleanup");
  const bool preserve = flag_unless_false(params, "preserveArtifacts");
  LOCK(guard);
  auto& host = **guard;
  // Only a registered side chat of this owner is closed: the close deletes a whole session.
  auto stored = store::get_side_chat(host.db, *id);
  if (!stored) return std::unexpected(internal_error(stored.error().message));
  if (!*stored) return item(std::nullopt);
  if ((*stored)->owner_session_id != *owner)
    return std::unexpected(invalid_params("ownerSessionId does not own this side chat"));
  if (auto st = close_steps(host, *id, *owner, reason, preserve); !st)
    return std::unexpected(internal_error(st.error().message));
  return or_internal(store::get_side_chat(host.db, *id), item);
}

RpcResult do_cleanup_expired(RequestContext& ctx, const std::string&, json params) {
  REQUIRE_TEXT(owner, "ownerSessionId");
  LOCK(guard);
  auto& host = **guard;
  auto ids = store::list_expired_side_chats(host.db, *owner);
  if (!ids) return std::unexpected(internal_error(ids.error().message));
  for (const auto& id : *ids) {
    if (auto st = close_steps(host, id, *owner, "manual_cleanup", true); !st)
      return std::unexpected(internal_error(st.error().message));
  }
  return json{{"closedSideChatIds", *ids}};
}

RpcResult do_sweep(RequestContext& ctx, const std::string&, json) {
  LOCK(guard);
  return or_internal(store::expire_due_side_chats((*guard)->db),
                     [](const auto& r) { return json{{"expiredSideChats", items(r)}}; });
}

#undef REQUIRE_TEXT
#undef LOCK

}  // namespace

namespace {

// Arms that read their own params and take the lock themselves.
template <typename Fn>
void self_locking(MethodTable& table, const char* name, Fn fn) {
  table.add<RawParams>(name, {.lock = Lock::not_taken},
                       [fn](Call& call, const RawParams& p) { return fn(call.ctx, call.method, p.value); });
}

}  // namespace

void register_side_chat_methods(MethodTable& table) {
  self_locking(table, "sideChat.register", do_register);
  self_locking(table, "sideChat.get", do_get);
  self_locking(table, "sideChat.list", do_list);
  self_locking(table, "sideChat.listOpen", do_list_open);
  self_locking(table, "sideChat.touch", do_touch);
  self_locking(table, "sideChat.consumePrompt", do_consume_prompt);
  self_locking(table, "sideChat.expire", do_expire);
  self_locking(table, "sideChat.unavailable", do_unavailable);
  self_locking(table, "sideChat.markCleanupStarted", do_cleanup_started);
  self_locking(table, "sideChat.markCleanupFailed", do_cleanup_failed);
  self_locking(table, "sideChat.close", do_close);
  self_locking(table, "sideChat.cleanupExpired", do_cleanup_expired);
  self_locking(table, "sideChat.sweep", do_sweep);
}

}  // namespace host::rpc
