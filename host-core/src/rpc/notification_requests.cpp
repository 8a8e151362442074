/*
 * Serves the notification.* and attention.* requests from the notification store. Each handler
 * with parameters reads them first, then passes a lambda to locked, which holds the state lock
 * while the store works on the database. Store results go through internal, which evens out their
 * errors, and then become JSON through ok_of, ok_after or an object built in the handler. A
 * missing required parameter is therefore answered before the lock is asked for.
 */
#include "rpc/notification_requests.hpp"

#include "base/utf8.hpp"
#include "notifications/notifications.hpp"
#include "rpc/params.hpp"

namespace host::rpc {
namespace {

using Json = nlohmann::json;

// A store failure answers INTERNAL with its text.
template <typename T>
Result<T> internal(Result<T> r) {
  // Only the message is carried over; the store's own error code does not reach the caller.
  if (!r) return std::unexpected(Error::internal(r.error().message));
  return r;
}
// Overload for store calls with no value to hand on, such as mark_all_read.
Status internal(Status s) {
  if (!s) return std::unexpected(Error::internal(s.error().message));
  return s;
}

// A string that still holds a character once trimmed; the untrimmed text is used.
Result<std::string> required_id(const Json& params) {
  // " n1 " is accepted and passed on with its blanks, while "  " and the number 7 are answered as
  // missing. is_string must come before get_ref, which throws on another type.
  const Json* v = member(params, "id");
  if (!v || !v->is_string() || base::trim(v->get_ref<const std::string&>()).empty()) return std::unexpected(missing("id"));
  return v->get<std::string>();
}

// Looser than required_id: an empty or blank string passes, and only an absent member or another
// type counts as missing.
Result<std::string> required_string(const Json& params, std::string_view name) {
  const Json* v = member(params, name);
  if (!v || !v->is_string()) return std::unexpected(missing(name));
  return v->get<std::string>();
}

// The type is not checked: a sent string or array goes on as it is, and only an absent member
// becomes an empty object.
Json value_or_empty(const Json& params, std::string_view name) {
  const Json* v = member(params, name);
  return v ? *v : Json::object();
}

template <typename Fn>
Reply locked(Call& call, Fn&& fn) {
  // The guard lives until fn has returned, so the store calls and the JSON built from their
  // results share one hold of the lock.
  auto guard = call.ctx.lock_state();
  if (!guard) return std::unexpected(guard.error());
  return fn((*guard)->db);
}

// A false from the store is still a successful reply, with ok false; only a store failure becomes
// an error.
Reply ok_of(Result<bool> changed) {
  if (!changed) return std::unexpected(changed.error());
  return Json{{"ok", *changed}};
}

Reply list(Call& call, const Json& params) {
  const bool unread_only = flag_only_true(params, "unreadOnly");
  const std::int64_t limit = json_as_i64(params, "limit", notifications::kListLimitMax);
  return locked(call, [&](db::DbConnection& db) -> Reply {
    auto page = internal(notifications::list_notifications(db, unread_only, limit));
    if (!page) return std::unexpected(page.error());
    // A query of its own, made under the same hold as the page, so no other locked request can
    // change the items between the two.
    auto blocking = internal(notifications::count_blocking(db));
    if (!blocking) return std::unexpected(blocking.error());
    Json items = Json::array();
    for (const auto& item : page->items) items.push_back(notifications::serialize_notification(item));
    return Json{{"notifications", std::move(items)}, {"unreadCount", page->unread}, {"blockingCount", *blocking}};
  });
}

Reply resolve(Call& call, const Json& params) {
  auto id = required_id(params);
  if (!id) return std::unexpected(id.error());
  const std::string state = clone_optional_text(params, "state").value_or("resolved");
  // Only these two words go on to the store; with no state sent, the default resolved passes this
  // test.
  if (state != "resolved" && state != "dismissed")
    return std::unexpected(Error::invalid_params("state must be resolved or dismissed"));
  const Json resolution = value_or_empty(params, "resolution");
  // The lambda captures locals by reference, which holds because locked runs it before returning.
  return locked(call, [&](db::DbConnection& db) {
    return ok_of(internal(notifications::resolve_notification(db, *id, resolution, state)));
  });
}

Reply mark_read(Call& call, const Json& params) {
  auto id = required_id(params);
  if (!id) return std::unexpected(id.error());
  return locked(call, [&](db::DbConnection& db) { return ok_of(internal(notifications::mark_notification_read(db, *id))); });
}

Reply snooze(Call& call, const Json& params) {
  auto id = required_id(params);
  if (!id) return std::unexpected(id.error());
  auto until = json_as_i64(member(params, "until"));
  // Tests whether a number was found, not its value, so 0 goes on to the store.
  if (!until) return std::unexpected(missing("until"));
  return locked(call, [&](db::DbConnection& db) {
    return ok_of(internal(notifications::snooze_notification(db, *id, *until)));
  });
}

// A Status has no value to report, so success is a fixed true, unlike ok_of, where the store
// decides.
Reply ok_after(Status st) {
  if (!st) return std::unexpected(st.error());
  return Json{{"ok", true}};
}

// The required texts are taken in the order kind, sessionId, subjectId, and the first one missing
// is named in the error. Nothing reaches the store until all three are there.
Reply open(Call& call, const Json& params) {
  notifications::NewNotification item;
  for (auto [name, out] : {std::pair<std::string_view, std::string*>{"kind", &item.kind},
                           {"sessionId", &item.sessionId}}) {
    auto text = required_string(params, name);
    if (!text) return std::unexpected(text.error());
    *out = std::move(*text);
  }
  auto subject = required_string(params, "subjectId");
  if (!subject) return std::unexpected(subject.error());
  item.subjectId = std::move(*subject);
  // The optional texts stay absent in the item rather than becoming empty strings.
  item.turnId = clone_optional_text(params, "turnId");
  item.errorCode = clone_optional_text(params, "errorCode");
  item.blocking = flag_unless_false(params, "blocking");
  item.payload = value_or_empty(params, "payload");
  return locked(call, [&](db::DbConnection& db) -> Reply {
    auto created = internal(notifications::create_notification(db, item));
    // Two layers: the outer one tells whether the store call worked, the inner one whether it
    // returned an item. No item is still a success, answered with notification null.
    if (!created) return std::unexpected(created.error());
    return Json{{"notification", *created ? notifications::serialize_notification(**created) : Json(nullptr)}};
  });
}

// Addresses the item by kind and subjectId, two of the texts given to attention.open, so the
// caller needs no notification id.
Reply attention_resolve(Call& call, const Json& params) {
  auto kind = required_string(params, "kind");
  if (!kind) return std::unexpected(kind.error());
  auto subject = required_string(params, "subjectId");
  if (!subject) return std::unexpected(subject.error());
  const std::string state = clone_optional_text(params, "state").value_or("resolved");
  const Json resolution = value_or_empty(params, "resolution");
  return locked(call, [&](db::DbConnection& db) {
    return ok_of(internal(notifications::resolve_attention(db, *kind, *subject, resolution, state)));
  });
}

Reply interrupt_session(Call& call, const Json& params) {
  auto session = required_string(params, "sessionId");
  if (!session) return std::unexpected(session.error());
  // The reason goes to the store with the session; closed in the answer is what the store returned
  // for the prompts.
  const std::string reason = clone_optional_text(params, "reason").value_or("RUNTIME_LOST");
  return locked(call, [&](db::DbConnection& db) -> Reply {
    auto closed = internal(notifications::resolve_question_prompts(db, *session, reason));
    if (!closed) return std::unexpected(closed.error());
    return Json{{"closed", *closed}};
  });
}

}  // namespace

void register_notification_methods(MethodTable& table) {
  // Parameters are read before the lock; each arm takes it for its store calls only.
  const MethodRules rules{.lock = Lock::not_taken};
  // arm is a plain function pointer, so the lambdas passed below may capture nothing. It is copied
  // into the registered handler, which is called after this function has returned.
  auto add = [&](const char* name, Reply (*arm)(Call&, const Json&)) {
    table.add<RawParams>(name, rules, [arm](Call& call, const RawParams& p) { return arm(call, p.value); });
  };
  add("notification.list", list);
  add("notification.resolve", resolve);
  add("notification.markRead", mark_read);
  add("notification.snooze", snooze);
  // Whatever parameters are sent are ignored here and in notification.clear.
  add("notification.markAllRead", [](Call& call, const Json&) -> Reply {
    return locked(call, [](db::DbConnection& db) { return ok_after(internal(notifications::mark_all_read(db))); });
  });
  add("notification.clear", [](Call& call, const Json&) -> Reply {
    return locked(call, [](db::DbConnection& db) { return ok_after(internal(notifications::clear_notifications(db))); });
  });
  add("attention.open", open);
  add("attention.resolve", attention_resolve);
  add("attention.interruptSession", interrupt_session);
}

}  // namespace host::rpc
