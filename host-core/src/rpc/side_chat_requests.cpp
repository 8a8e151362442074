/*
 * Answers the sideChat.* requests, which track short-lived sessions that belong to an owner
 * session. The record traits decode the params into structs, the handlers call the side chat
 * store, and shaped turns a store result into the JSON answer or passes its error on. Closing is
 * the delicate path: close_steps saves the artifacts, deletes the side chat's whole session and
 * then closes its record, in that order. Register and touch take the lock themselves; the other
 * methods run on state the dispatcher has locked.
 */
#include "rpc/side_chat_requests.hpp"

#include "base/clock.hpp"
#include "rpc/params.hpp"
#include "rpc/session_requests.hpp"
#include "side_chats/side_chats.hpp"

namespace host::rpc {
namespace {

// Side chat ids name sessions too.
struct SideChatParams {
  SessionIdParam side_chat_id;
};

struct RegisterParams {
  SessionIdParam side_chat_id;
  SessionIdParam owner_session_id;
  std::string anchor_message_id;
  std::optional<std::string> title;
  // In milliseconds. When empty, effective_ttl decides the lifetime.
  std::optional<std::int64_t> ttl_ms;
};

// Serves both sideChat.list and sideChat.cleanupExpired; only the list reads include_closed.
struct OwnerParams {
  SessionIdParam owner_session_id;
  bool include_closed = true;
};

struct TouchParams {
  SessionIdParam side_chat_id;
  std::optional<std::int64_t> ttl_ms;
};

struct CleanupFailedParams {
  SessionIdParam side_chat_id;
  std::string code;
};

struct CloseParams {
  SessionIdParam side_chat_id;
  SessionIdParam owner_session_id;
  std::string reason;
  // The same default stands in the record traits below; keep the two equal.
  bool preserve_artifacts = true;
};

}  // namespace
}  // namespace host::rpc

namespace host::records {

// Specializations must be declared in the namespace of their template, so host::rpc is closed
// above and opened again after them. Each one pairs a JSON key with the struct member it fills.
template <>
struct RecordTraits<rpc::SideChatParams> {
  using R = rpc::SideChatParams;
  static constexpr std::string_view name = "SideChatParams";
  static inline const auto fields = std::tuple{required("sideChatId", &R::side_chat_id)};
};

template <>
struct RecordTraits<rpc::RegisterParams> {
  using R = rpc::RegisterParams;
  static constexpr std::string_view name = "SideChatRegisterParams";
  static inline const auto fields = std::tuple{
      required("sideChatId", &R::side_chat_id),
      required("ownerSessionId", &R::owner_session_id),
      required("anchorMessageId", &R::anchor_message_id),
      optional("title", &R::title),
      optional("ttlMs", &R::ttl_ms),
  };
};

template <>
struct RecordTraits<rpc::OwnerParams> {
  using R = rpc::OwnerParams;
  static constexpr std::string_view name = "SideChatOwnerParams";
  static inline const auto fields = std::tuple{
      required("ownerSessionId", &R::owner_session_id),
      defaulted("includeClosed", &R::include_closed, true),
  };
};

template <>
struct RecordTraits<rpc::TouchParams> {
  using R = rpc::TouchParams;
  static constexpr std::string_view name = "SideChatTouchParams";
  static inline const auto fields = std::tuple{
      required("sideChatId", &R::side_chat_id),
      optional("ttlMs", &R::ttl_ms),
  };
};

template <>
struct RecordTraits<rpc::CleanupFailedParams> {
  using R = rpc::CleanupFailedParams;
  static constexpr std::string_view name = "SideChatCleanupFailedParams";
  static inline const auto fields = std::tuple{
      required("sideChatId", &R::side_chat_id),
      defaulted("code", &R::code, "cleanup_failed"),
  };
};

// A close that gives only the two ids is recorded as manual_cleanup and keeps the artifacts.
template <>
struct RecordTraits<rpc::CloseParams> {
  using R = rpc::CloseParams;
  static constexpr std::string_view name = "SideChatCloseParams";
  static inline const auto fields = std::tuple{
      required("sideChatId", &R::side_chat_id),
      required("ownerSessionId", &R::owner_session_id),
      defaulted("reason", &R::reason, "manual_cleanup"),
      defaulted("preserveArtifacts", &R::preserve_artifacts, true),
  };
};

}  // namespace host::records

namespace host::rpc {
namespace {

using nlohmann::json;
namespace store = side_chats;

// No record gives {"item": null}, so the key is there either way. The null is wrapped in json to
// give both branches of the conditional one type.
json item(const std::optional<store::SideChatRecord>& record) {
  return json{{"item", record ? store::serialize_side_chat(*record) : json(nullptr)}};
}

json items(const std::vector<store::SideChatRecord>& records) {
  // Starts as an array, so that no records answer as [] and not as null.
  json out = json::array();
  for (const auto& r : records) out.push_back(store::serialize_side_chat(r));
  return out;
}

// Absolute time in milliseconds: at 1000000 with an effective lifetime of 60000 the result is
// 1060000.
std::int64_t expiry_from(std::optional<std::int64_t> ttl_ms) { return base::now_ms() + store::effective_ttl(ttl_ms); }

// Passes a store error on unchanged, or calls shape on the value. shape gets a reference into r,
// so it must return JSON of its own and keep no reference.
template <typename T>
Reply shaped(Result<T> r, auto&& shape) {
  if (!r) return std::unexpected(std::move(r.error()));
  return shape(*r);
}

// The three closing steps; the side chat's session goes the way session.delete takes it.
Status close_steps(state::HostState& host, const std::string& side_chat_id, const std::string& owner,
                   const std::string& reason, bool preserve_artifacts) {
  // Has to run before the delete, while the side chat's artifacts can still be read. A failed
  // merge stops here, so the session is not deleted with its artifacts unsaved.
  if (preserve_artifacts) {
    if (auto st = store::merge_artifacts_into_owner(host.db, side_chat_id, owner); !st) return st;
  }
  // A session that is already gone gives false, not an error, so a close that stopped after this
  // step can be run again and still reach the record.
  if (auto gone = delete_session_everywhere(host, side_chat_id); !gone) return std::unexpected(gone.error());
  if (auto closed = store::close_side_chat(host.db, side_chat_id, reason); !closed)
    return std::unexpected(closed.error());
  return {};
}

Reply do_register(Call& call, const RegisterParams& p) {
  // A side chat's close deletes its session: it must never be its own owner.
  if (*p.side_chat_id == *p.owner_session_id)
    return std::unexpected(Error::invalid_params("sideChatId must differ from ownerSessionId"));
  // Taken before the lock, so time spent waiting for it counts against the lifetime.
  const std::int64_t expires = expiry_from(p.ttl_ms);
  auto guard = call.ctx.lock_state();
  if (!guard) return std::unexpected(guard.error());
  auto created = store::create_side_chat((*guard)->db, *p.side_chat_id, *p.owner_session_id, p.anchor_message_id,
                                         p.title, expires);
  return shaped(std::move(created), [](const auto& r) { return json{{"item", store::serialize_side_chat(r)}}; });
}

Reply do_touch(Call& call, const TouchParams& p) {
  const std::int64_t expires = expiry_from(p.ttl_ms);
  auto guard = call.ctx.lock_state();
  if (!guard) return std::unexpected(guard.error());
  auto touched = store::touch_side_chat((*guard)->db, *p.side_chat_id, expires);
  if (!touched) return std::unexpected(touched.error());
  // An empty result means there was no active side chat to extend. It is an error here, while
  // sideChat.get answers a null item.
  if (!*touched) return std::unexpected(Error::side_chat_not_active("side chat is not active"));
  return item(*touched);
}

// injected tells whether this call got a record back from the store; when it is false, item is
// null as well.
Reply do_consume_prompt(state::HostState& host, const std::string& id) {
  return shaped(store::mark_prompt_injected(host.db, id), [](const auto& r) {
    json out = item(r);
    out["injected"] = r.has_value();
    return out;
  });
}

// The store reports only success or failure here, so the answer is a plain ok without the record.
Reply do_cleanup_started(state::HostState& host, const std::string& id) {
  if (auto st = store::mark_cleanup_started(host.db, id); !st) return std::unexpected(st.error());
  return json{{"ok", true}};
}

Reply do_close(state::HostState& host, const CloseParams& p) {
  const std::string& id = *p.side_chat_id;
  // Only a registered side chat of this owner is closed: the close deletes a whole session.
  auto stored = store::get_side_chat(host.db, id);
  if (!stored) return std::unexpected(stored.error());
  // An unknown side chat answers a null item and deletes nothing.
  if (!*stored) return item(std::nullopt);
  // Checked before the first closing step, so a wrong owner neither receives artifacts nor causes
  // a delete.
  if ((*stored)->owner_session_id != *p.owner_session_id)
    return std::unexpected(Error::invalid_params("ownerSessionId does not own this side chat"));
  if (auto st = close_steps(host, id, *p.owner_session_id, p.reason, p.preserve_artifacts); !st)
    return std::unexpected(st.error());
  // Read again because stored still holds the record as it was before the close.
  return shaped(store::get_side_chat(host.db, id), item);
}

// Closes the owner's expired side chats one after another and stops at the first failure. With a,
// b and c expired and b failing, a stays closed, c is not tried, and the answer is the error
// without the list of ids.
Reply do_cleanup_expired(state::HostState& host, const std::string& owner) {
  auto ids = store::list_expired_side_chats(host.db, owner);
  if (!ids) return std::unexpected(ids.error());
  for (const auto& id : *ids) {
    if (auto st = close_steps(host, id, owner, "manual_cleanup", true); !st) return std::unexpected(st.error());
  }
  return json{{"closedSideChatIds", *ids}};
}

// An arm over one side chat of the locked state.
template <typename Fn>
void one_side_chat(MethodTable& table, const char* name, Fn fn) {
  // The default options leave the locking to the dispatcher, so fn gets the state ready to use and
  // must not lock it again.
  table.add<SideChatParams>(name, {},
                            [fn](Call& call, const SideChatParams& p) { return fn(call.host(), *p.side_chat_id); });
}

}  // namespace

void register_side_chat_methods(MethodTable& table) {
  // These two check their params and stamp the expiry before they wait for the lock.
  table.add<RegisterParams>("sideChat.register", {.lock = Lock::not_taken}, do_register);
  table.add<TouchParams>("sideChat.touch", {.lock = Lock::not_taken}, do_touch);
  one_side_chat(table, "sideChat.get", [](state::HostState& host, const std::string& id) {
    return shaped(store::get_side_chat(host.db, id), item);
  });
  table.add<OwnerParams>("sideChat.list", {}, [](Call& call, const OwnerParams& p) {
    return shaped(store::list_owner_side_chats(call.host().db, *p.owner_session_id, p.include_closed),
                  [](const auto& r) { return json{{"items", items(r)}}; });
  });
  // Takes no owner, so the open side chats of all sessions come back together.
  table.add<NoParams>("sideChat.listOpen", {}, [](Call& call, const NoParams&) {
    return shaped(store::list_open_side_chats(call.host().db), [](const auto& r) { return json{{"items", items(r)}}; });
  });
  one_side_chat(table, "sideChat.consumePrompt", do_consume_prompt);
  one_side_chat(table, "sideChat.expire", [](state::HostState& host, const std::string& id) {
    return shaped(store::expire_side_chat(host.db, id), item);
  });
  one_side_chat(table, "sideChat.unavailable", [](state::HostState& host, const std::string& id) {
    return shaped(store::mark_side_chat_unavailable(host.db, id), item);
  });
  one_side_chat(table, "sideChat.markCleanupStarted", do_cleanup_started);
  // Registered on its own and not through one_side_chat, because it needs the code beside the id.
  table.add<CleanupFailedParams>("sideChat.markCleanupFailed", {}, [](Call& call, const CleanupFailedParams& p) {
    return shaped(store::mark_cleanup_failed(call.host().db, *p.side_chat_id, p.code), item);
  });
  table.add<CloseParams>("sideChat.close", {},
                         [](Call& call, const CloseParams& p) { return do_close(call.host(), p); });
  table.add<OwnerParams>("sideChat.cleanupExpired", {}, [](Call& call, const OwnerParams& p) {
    return do_cleanup_expired(call.host(), *p.owner_session_id);
  });
  // Works across all owners. Unlike sideChat.cleanupExpired it does not go through close_steps; it
  // answers the records the store has just expired.
  table.add<NoParams>("sideChat.sweep", {}, [](Call& call, const NoParams&) {
    return shaped(store::expire_due_side_chats(call.host().db),
                  [](const auto& r) { return json{{"expiredSideChats", items(r)}}; });
  });
}

}  // namespace host::rpc
