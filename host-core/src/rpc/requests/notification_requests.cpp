#include "rpc/requests/notification_requests.hpp"

#include "core/base/utf8.hpp"
#include "stores/notifications/notifications.hpp"
#include "core/records/codec.hpp"
#include "core/records/ok_answer.hpp"
#include "rpc/transport/params.hpp"

namespace host::rpc::notification_rpc {
namespace {

using Json = nlohmann::json;

// Members of the wrong type count as absent; a blank id is refused as a missing one.
struct ListParams {
  bool unread_only = false;
  std::int64_t limit = notifications::kListLimitMax;
};

struct IdParams {
  std::string id;
};

struct ResolveParams {
  std::string id;
  std::string state;
  Json resolution;  // given as it is, null included; absent: an empty object
};

// `until` is judged after the id, so a blank id is the answer before a missing time.
struct SnoozeParams {
  std::string id;
  std::optional<std::int64_t> until;
};

struct OpenParams {
  std::string kind;
  std::string session_id;
  std::string subject_id;
  std::optional<std::string> turn_id;
  std::optional<std::string> error_code;
  bool blocking = true;
  Json payload;
};

struct AttentionResolveParams {
  std::string kind;
  std::string subject_id;
  std::string state;
  Json resolution;
};

struct InterruptParams {
  std::string session_id;
  std::string reason;
};

struct ListAnswer {
  std::vector<Json> notifications;
  std::int64_t unreadCount = 0;
  std::int64_t blockingCount = 0;
};

struct OpenAnswer {
  Json notification;  // null when an open one of the same subject exists
};

struct InterruptAnswer {
  std::int64_t closed = 0;
};

}  // namespace
}  // namespace host::rpc::notification_rpc

namespace host::records {

template <>
struct RecordTraits<rpc::notification_rpc::ListParams> {
  using R = rpc::notification_rpc::ListParams;
  static constexpr std::string_view name = "NotificationListParams";
  static inline const auto fields = std::tuple{
      defaulted("unreadOnly", &R::unread_only, false),
      defaulted("limit", &R::limit, notifications::kListLimitMax),
  };
};

template <>
struct RecordTraits<rpc::notification_rpc::IdParams> {
  using R = rpc::notification_rpc::IdParams;
  static constexpr std::string_view name = "NotificationIdParams";
  static inline const auto fields = std::tuple{required("id", &R::id)};
};

template <>
struct RecordTraits<rpc::notification_rpc::ResolveParams> {
  using R = rpc::notification_rpc::ResolveParams;
  static constexpr std::string_view name = "NotificationResolveParams";
  static inline const auto fields = std::tuple{
      required("id", &R::id),
      defaulted("state", &R::state, "resolved"),
      defaulted("resolution", &R::resolution, Json::object()),
  };
};

template <>
struct RecordTraits<rpc::notification_rpc::SnoozeParams> {
  using R = rpc::notification_rpc::SnoozeParams;
  static constexpr std::string_view name = "NotificationSnoozeParams";
  static inline const auto fields = std::tuple{
      required("id", &R::id),
      optional("until", &R::until),
  };
};

template <>
struct RecordTraits<rpc::notification_rpc::OpenParams> {
  using R = rpc::notification_rpc::OpenParams;
  static constexpr std::string_view name = "AttentionOpenParams";
  static inline const auto fields = std::tuple{
      required("kind", &R::kind),
      required("sessionId", &R::session_id),
      required("subjectId", &R::subject_id),
      optional("turnId", &R::turn_id),
      optional("errorCode", &R::error_code),
      defaulted("blocking", &R::blocking, true),
      defaulted("payload", &R::payload, Json::object()),
  };
};

template <>
struct RecordTraits<rpc::notification_rpc::AttentionResolveParams> {
  using R = rpc::notification_rpc::AttentionResolveParams;
  static constexpr std::string_view name = "AttentionResolveParams";
  static inline const auto fields = std::tuple{
      required("kind", &R::kind),
      required("subjectId", &R::subject_id),
      defaulted("state", &R::state, "resolved"),
      defaulted("resolution", &R::resolution, Json::object()),
  };
};

template <>
struct RecordTraits<rpc::notification_rpc::InterruptParams> {
  using R = rpc::notification_rpc::InterruptParams;
  static constexpr std::string_view name = "AttentionInterruptParams";
  static inline const auto fields = std::tuple{
      required("sessionId", &R::session_id),
      defaulted("reason", &R::reason, "RUNTIME_LOST"),
  };
};

template <>
struct RecordTraits<rpc::notification_rpc::ListAnswer> {
  using R = rpc::notification_rpc::ListAnswer;
  static constexpr std::string_view name = "NotificationListAnswer";
  static inline const auto fields = std::tuple{
      required("notifications", &R::notifications),
      required("unreadCount", &R::unreadCount),
      required("blockingCount", &R::blockingCount),
  };
};

template <>
struct RecordTraits<rpc::notification_rpc::OpenAnswer> {
  using R = rpc::notification_rpc::OpenAnswer;
  static constexpr std::string_view name = "AttentionOpenAnswer";
  static inline const auto fields = std::tuple{required("notification", &R::notification)};
};

template <>
struct RecordTraits<rpc::notification_rpc::InterruptAnswer> {
  using R = rpc::notification_rpc::InterruptAnswer;
  static constexpr std::string_view name = "AttentionInterruptAnswer";
  static inline const auto fields = std::tuple{required("closed", &R::closed)};
};

}  // namespace host::records

namespace host::rpc::notification_rpc {
namespace {

// A store failure answers INTERNAL with its text.
template <typename T>
Result<T> internal(Result<T> r) {
  if (!r) return std::unexpected(std::move(r.error()).as_internal());
  return r;
}
Status internal(Status s) {
  if (!s) return std::unexpected(std::move(s.error()).as_internal());
  return s;
}

// The id still holds a character once trimmed; the untrimmed text is used.
Status check_id(const std::string& id) {
  if (base::trim(id).empty()) return std::unexpected(missing("id"));
  return {};
}

template <typename Fn>
Reply locked(Call& call, Fn&& fn) {
  auto guard = call.ctx.lock_state();
  if (!guard) return std::unexpected(guard.error());
  return fn((*guard)->db);
}

Reply ok_of(Result<bool> changed) {
  if (!changed) return std::unexpected(changed.error());
  return records::encode(records::OkAnswer{*changed});
}

Reply list(Call& call, const ListParams& p) {
  return locked(call, [&](db::DbConnection& db) -> Reply {
    auto page = internal(notifications::list_notifications(db, p.unread_only, p.limit));
    if (!page) return std::unexpected(page.error());
    auto blocking = internal(notifications::count_blocking(db));
    if (!blocking) return std::unexpected(blocking.error());
    ListAnswer answer{{}, page->unread, *blocking};
    for (const auto& item : page->items) answer.notifications.push_back(notifications::serialize_notification(item));
    return records::encode(answer);
  });
}

Reply resolve(Call& call, const ResolveParams& p) {
  if (auto ok = check_id(p.id); !ok) return std::unexpected(ok.error());
  if (p.state != "resolved" && p.state != "dismissed")
    return std::unexpected(Error::invalid_params("state must be resolved or dismissed"));
  return locked(call, [&](db::DbConnection& db) {
    return ok_of(internal(notifications::resolve_notification(db, p.id, p.resolution, p.state)));
  });
}

Reply mark_read(Call& call, const IdParams& p) {
  if (auto ok = check_id(p.id); !ok) return std::unexpected(ok.error());
  return locked(call, [&](db::DbConnection& db) { return ok_of(internal(notifications::mark_notification_read(db, p.id))); });
}

Reply snooze(Call& call, const SnoozeParams& p) {
  if (auto ok = check_id(p.id); !ok) return std::unexpected(ok.error());
  if (!p.until) return std::unexpected(missing("until"));
  return locked(call, [&](db::DbConnection& db) {
    return ok_of(internal(notifications::snooze_notification(db, p.id, *p.until)));
  });
}

Reply ok_after(Status st) {
  if (!st) return std::unexpected(st.error());
  return records::encode(records::OkAnswer{});
}

Reply open(Call& call, const OpenParams& p) {
  notifications::NewNotification item;
  item.kind = p.kind;
  item.sessionId = p.session_id;
  item.subjectId = p.subject_id;
  item.turnId = p.turn_id;
  item.errorCode = p.error_code;
  item.blocking = p.blocking;
  item.payload = p.payload;
  return locked(call, [&](db::DbConnection& db) -> Reply {
    auto created = internal(notifications::create_notification(db, item));
    if (!created) return std::unexpected(created.error());
    return records::encode(OpenAnswer{*created ? notifications::serialize_notification(**created) : Json(nullptr)});
  });
}

Reply attention_resolve(Call& call, const AttentionResolveParams& p) {
  return locked(call, [&](db::DbConnection& db) {
    return ok_of(internal(notifications::resolve_attention(db, p.kind, p.subject_id, p.resolution, p.state)));
  });
}

Reply interrupt_session(Call& call, const InterruptParams& p) {
  return locked(call, [&](db::DbConnection& db) -> Reply {
    auto closed = internal(notifications::resolve_question_prompts(db, p.session_id, p.reason));
    if (!closed) return std::unexpected(closed.error());
    return records::encode(InterruptAnswer{*closed});
  });
}

}  // namespace

void register_notification_methods(MethodTable& table) {
  // Parameters are read before the lock; each arm takes it for its store calls only.
  const MethodRules rules{.lock = Lock::not_taken};
  using C = ErrorCode;
  table.add<ListParams, ListAnswer>("notification.list", rules, list);
  table.answers("notification.list", {});
  // A blank id, or a state other than resolved or dismissed.
  table.add<ResolveParams, records::OkAnswer>("notification.resolve", rules, resolve);
  table.answers("notification.resolve", {C::invalid_params});
  table.add<IdParams, records::OkAnswer>("notification.markRead", rules, mark_read);
  table.answers("notification.markRead", {C::invalid_params});
  table.add<SnoozeParams, records::OkAnswer>("notification.snooze", rules, snooze);
  table.answers("notification.snooze", {C::invalid_params});
  table.add<NoParams, records::OkAnswer>("notification.markAllRead", rules, [](Call& call, const NoParams&) -> Reply {
    return locked(call, [](db::DbConnection& db) { return ok_after(internal(notifications::mark_all_read(db))); });
  });
  table.answers("notification.markAllRead", {});
  table.add<NoParams, records::OkAnswer>("notification.clear", rules, [](Call& call, const NoParams&) -> Reply {
    return locked(call, [](db::DbConnection& db) { return ok_after(internal(notifications::clear_notifications(db))); });
  });
  table.answers("notification.clear", {});
  // A kind the store does not know, or a session id that names no session, fails the insert.
  table.add<OpenParams, OpenAnswer>("attention.open", rules, open);
  table.answers("attention.open", {C::internal});
  table.add<AttentionResolveParams, records::OkAnswer>("attention.resolve", rules, attention_resolve);
  table.answers("attention.resolve", {});
  table.add<InterruptParams, InterruptAnswer>("attention.interruptSession", rules, interrupt_session);
  table.answers("attention.interruptSession", {});
}

}  // namespace host::rpc::notification_rpc
