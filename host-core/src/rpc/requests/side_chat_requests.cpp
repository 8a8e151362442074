/*
 * Answers the sideChat.* requests over rows that tie a side chat to its owner session; the side
 * chat's id is also the id of a session of its own. Requests that carry ids have them checked
 * before the wait for the lock, then run one or more store calls, and the result is shaped into an
 * answer. locked_arm fixes that order, while register and touch follow it by hand because they
 * compute an expiry in between. Both ways of closing, sideChat.close and sideChat.cleanupExpired,
 * go through close_steps, which deletes the side chat's session.
 */
#include "rpc/requests/side_chat_requests.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "core/base/clock.hpp"
#include "core/base/ids.hpp"
#include "core/records/ok_answer.hpp"
#include "core/records/request_answers.hpp"
#include "rpc/transport/params.hpp"
#include "rpc/requests/session_requests.hpp"
#include "domain/side_chats/side_chats.hpp"

namespace host::rpc::side_chat_rpc {
namespace {

// The ids are taken as given; each params record names the ones it holds for the id check.
struct SideChatParams {
  std::string side_chat_id;
  // Pairs the wire name, used in the error message, with a pointer into this record, so the array
  // must not outlive the record.
  auto ids() const { return std::array{std::pair{"sideChatId", &side_chat_id}}; }
};

struct RegisterParams {
  std::string side_chat_id;
  std::string owner_session_id;
  std::string anchor_message_id;
  std::optional<std::string> title;
  // A lifetime in milliseconds and not a point in time; effective_ttl settles the value used, also
  // when none is given.
  std::optional<std::int64_t> ttl_ms;
  // Lists the two ids that name sessions; the anchor message id goes to the store as it came.
  auto ids() const {
    return std::array{std::pair{"sideChatId", &side_chat_id}, std::pair{"ownerSessionId", &owner_session_id}};
  }
};

struct OwnerParams {
  std::string owner_session_id;
  // Read only by sideChat.list; sideChat.cleanupExpired shares this record and ignores the member.
  bool include_closed = true;
  auto ids() const { return std::array{std::pair{"ownerSessionId", &owner_session_id}}; }
};

struct TouchParams {
  std::string side_chat_id;
  std::optional<std::int64_t> ttl_ms;
  auto ids() const { return std::array{std::pair{"sideChatId", &side_chat_id}}; }
};

struct CleanupFailedParams {
  std::string side_chat_id;
  std::string code;
  auto ids() const { return std::array{std::pair{"sideChatId", &side_chat_id}}; }
};

struct CloseParams {
  std::string side_chat_id;
  std::string owner_session_id;
  std::string reason;
  bool preserve_artifacts = true;
  auto ids() const {
    return std::array{std::pair{"sideChatId", &side_chat_id}, std::pair{"ownerSessionId", &owner_session_id}};
  }
};

// Both members come from one optional: a record gives injected true and the serialized item, no
// record gives false and a null item.
struct ConsumedPromptAnswer {
  bool injected = false;
  nlohmann::json item;
};

struct ClosedAnswer {
  std::vector<std::string> closedSideChatIds;
};

struct SweptAnswer {
  std::vector<nlohmann::json> expiredSideChats;
};

}  // namespace
}  // namespace host::rpc::side_chat_rpc

namespace host::records {

// The traits must be declared before the handlers below encode these records, so the namespace is
// left here and entered again afterwards.
template <>
struct RecordTraits<rpc::side_chat_rpc::ConsumedPromptAnswer> {
  using R = rpc::side_chat_rpc::ConsumedPromptAnswer;
  static constexpr std::string_view name = "ConsumedPromptAnswer";
  static inline const auto fields = std::tuple{
      required("injected", &R::injected),
      required("item", &R::item),
  };
};

template <>
struct RecordTraits<rpc::side_chat_rpc::ClosedAnswer> {
  using R = rpc::side_chat_rpc::ClosedAnswer;
  static constexpr std::string_view name = "SideChatsClosedAnswer";
  static inline const auto fields = std::tuple{required("closedSideChatIds", &R::closedSideChatIds)};
};

template <>
struct RecordTraits<rpc::side_chat_rpc::SweptAnswer> {
  using R = rpc::side_chat_rpc::SweptAnswer;
  static constexpr std::string_view name = "SideChatsSweptAnswer";
  static inline const auto fields = std::tuple{required("expiredSideChats", &R::expiredSideChats)};
};

template <>
struct RecordTraits<rpc::side_chat_rpc::SideChatParams> {
  using R = rpc::side_chat_rpc::SideChatParams;
  static constexpr std::string_view name = "SideChatParams";
  static inline const auto fields = std::tuple{required("sideChatId", &R::side_chat_id)};
};

template <>
struct RecordTraits<rpc::side_chat_rpc::RegisterParams> {
  using R = rpc::side_chat_rpc::RegisterParams;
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
struct RecordTraits<rpc::side_chat_rpc::OwnerParams> {
  using R = rpc::side_chat_rpc::OwnerParams;
  static constexpr std::string_view name = "SideChatOwnerParams";
  // The default given here is the one for a request that leaves the member out; the initializer in
  // OwnerParams serves a record built in code. The two should stay equal.
  static inline const auto fields = std::tuple{
      required("ownerSessionId", &R::owner_session_id),
      defaulted("includeClosed", &R::include_closed, true),
  };
};

template <>
struct RecordTraits<rpc::side_chat_rpc::TouchParams> {
  using R = rpc::side_chat_rpc::TouchParams;
  static constexpr std::string_view name = "SideChatTouchParams";
  static inline const auto fields = std::tuple{
      required("sideChatId", &R::side_chat_id),
      optional("ttlMs", &R::ttl_ms),
  };
};

template <>
struct RecordTraits<rpc::side_chat_rpc::CleanupFailedParams> {
  using R = rpc::side_chat_rpc::CleanupFailedParams;
  static constexpr std::string_view name = "SideChatCleanupFailedParams";
  // A caller that sends no code gets "cleanup_failed", so mark_cleanup_failed still receives a
  // code to work with.
  static inline const auto fields = std::tuple{
      required("sideChatId", &R::side_chat_id),
      defaulted("code", &R::code, "cleanup_failed"),
  };
};

template <>
struct RecordTraits<rpc::side_chat_rpc::CloseParams> {
  using R = rpc::side_chat_rpc::CloseParams;
  static constexpr std::string_view name = "SideChatCloseParams";
  // The default reason is the same text that do_cleanup_expired passes, so a close without a
  // reason and a cleanup hand the store the same one.
  static inline const auto fields = std::tuple{
      required("sideChatId", &R::side_chat_id),
      required("ownerSessionId", &R::owner_session_id),
      defaulted("reason", &R::reason, "manual_cleanup"),
      defaulted("preserveArtifacts", &R::preserve_artifacts, true),
  };
};

}  // namespace host::records

namespace host::rpc::side_chat_rpc {
namespace {

using nlohmann::json;
namespace store = side_chats;

// A side chat id also names its session's files: an empty one names nothing, and one that
// could reach another file is refused before anything is looked up.
Status check_id(std::string_view name, const std::string& id) {
  if (id.empty()) return std::unexpected(Error::invalid_params(std::string(name) + " must not be empty"));
  // The cast matters where char is signed: the bytes of a non-ASCII UTF-8 character would be
  // negative there and count as below 0x20. With it, the bytes 0xC3 0xA9 pass, while a tab (0x09)
  // and 0x7f are refused.
  const bool control = std::any_of(id.begin(), id.end(), [](char c) {
    return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
  });
  // The dot names are refused only as the whole id: "a..b" passes, since without a separator it
  // stays a single path component. Both kinds of slash are refused on every platform.
  if (control || id == "." || id == ".." || id.find_first_of("/\\") != std::string::npos)
    return std::unexpected(Error::invalid_params(std::string(name) + " " + base::quote_id(id) +
                                                 " must not hold a path separator or a control character, "
                                                 "nor be \".\" or \"..\""));
  return {};
}

// Works for any params record with an ids() method, which must give pairs of a name and a pointer
// to a string.
template <typename P>
Status check_ids(const P& p) {
  // Stops at the first bad id in the order of ids(), so a request with two bad ones hears only of
  // the first.
  for (const auto& [name, id] : p.ids())
    if (auto st = check_id(name, *id); !st) return st;
  return {};
}

json item_value(const std::optional<store::SideChatRecord>& record) {
  return record ? store::serialize_side_chat(*record) : json(nullptr);
}

// Passed to shaped as the shape for store calls that may find no record; a missing one is answered
// as a null item and not as an error.
json item(const std::optional<store::SideChatRecord>& record) { return records::encode(records::ItemAnswer{item_value(record)}); }

// Keeps the order the store gave, and an empty input gives an empty list.
std::vector<json> items(const std::vector<store::SideChatRecord>& records) {
  std::vector<json> out;
  for (const auto& r : records) out.push_back(store::serialize_side_chat(r));
  return out;
}

json items_answer(const std::vector<store::SideChatRecord>& records) {
  return records::encode(records::ItemsAnswer{items(records)});
}

// Gives an absolute time in milliseconds: at a clock of 1,000,000 an effective lifetime of 60,000
// expires at 1,060,000.
std::int64_t expiry_from(std::optional<std::int64_t> ttl_ms) { return base::now_ms() + store::effective_ttl(ttl_ms); }

// Joins a store call to its answer: an error is moved out unchanged and shape is not called;
// otherwise shape gets the value by reference, valid only during the call.
template <typename T>
Reply shaped(Result<T> r, auto&& shape) {
  if (!r) return std::unexpected(std::move(r.error()));
  return shape(*r);
}

// The three closing steps; the side chat's session goes the way session.delete takes it.
Status close_steps(state::HostState& host, const std::string& side_chat_id, const std::string& owner,
                   const std::string& reason, bool preserve_artifacts) REQUIRES(host_state_lock) {
  // The merge has to come first, because the next step deletes the session the artifacts belong
  // to. The row is closed last, so a failure on the way returns before close_side_chat has run.
  // Steps already done are not undone here.
  if (preserve_artifacts) {
    if (auto st = store::merge_artifacts_into_owner(host.db, side_chat_id, owner); !st) return st;
  }
  // Only an error stops the close. The false answered for an unknown id is let through, so a side
  // chat whose session is already gone can still have its row closed.
  if (auto gone = session_rpc::delete_session_everywhere(host, side_chat_id); !gone) return std::unexpected(gone.error());
  if (auto closed = store::close_side_chat(host.db, side_chat_id, reason); !closed)
    return std::unexpected(closed.error());
  return {};
}

// Register and touch stamp the expiry before they wait for the lock.
Reply do_register(Call& call, const RegisterParams& p) {
  if (auto st = check_ids(p); !st) return std::unexpected(st.error());
  // A side chat's close deletes its session: it must never be its own owner.
  if (p.side_chat_id == p.owner_session_id)
    return std::unexpected(Error::invalid_params("sideChatId must differ from ownerSessionId"));
  // Time spent waiting for the lock comes off the lifetime: with 60,000 ms granted and 2,000 ms of
  // waiting, 58,000 ms are left when the row is created.
  const std::int64_t expires = expiry_from(p.ttl_ms);
  auto guard = call.ctx.lock_state();
  if (!guard) return std::unexpected(guard.error());
  auto created = store::create_side_chat((*guard)->db, p.side_chat_id, p.owner_session_id, p.anchor_message_id,
                                         p.title, expires);
  // create_side_chat gives a record and not an optional, so the item is built directly and isn't
  // null on success.
  return shaped(std::move(created),
                [](const auto& r) { return records::encode(records::ItemAnswer{store::serialize_side_chat(r)}); });
}

Reply do_touch(Call& call, const TouchParams& p) {
  if (auto st = check_ids(p); !st) return std::unexpected(st.error());
  const std::int64_t expires = expiry_from(p.ttl_ms);
  auto guard = call.ctx.lock_state();
  if (!guard) return std::unexpected(guard.error());
  auto touched = store::touch_side_chat((*guard)->db, p.side_chat_id, expires);
  if (!touched) return std::unexpected(touched.error());
  // An empty optional means that no active side chat was touched. It is an error here, unlike in
  // sideChat.get, so a caller can't take a lost side chat for a renewed one.
  if (!*touched) return std::unexpected(Error::side_chat_not_active("side chat is not active"));
  return item(*touched);
}

Reply do_consume_prompt(state::HostState& host, const SideChatParams& p) REQUIRES(host_state_lock) {
  return shaped(store::mark_prompt_injected(host.db, p.side_chat_id),
                [](const auto& r) { return records::encode(ConsumedPromptAnswer{r.has_value(), item_value(r)}); });
}

Reply do_cleanup_started(state::HostState& host, const SideChatParams& p) REQUIRES(host_state_lock) {
  if (auto st = store::mark_cleanup_started(host.db, p.side_chat_id); !st) return std::unexpected(st.error());
  return records::encode(records::OkAnswer{});
}

Reply do_close(state::HostState& host, const CloseParams& p) REQUIRES(host_state_lock) {
  const std::string& id = p.side_chat_id;
  // Only a registered side chat of this owner is closed: the close deletes a whole session.
  auto stored = store::get_side_chat(host.db, id);
  if (!stored) return std::unexpected(stored.error());
  // An id without a row is answered with a null item before the closing steps begin, so no session
  // is deleted for it.
  if (!*stored) return item(std::nullopt);
  if ((*stored)->owner_session_id != p.owner_session_id)
    return std::unexpected(Error::invalid_params("ownerSessionId does not own this side chat"));
  if (auto st = close_steps(host, id, p.owner_session_id, p.reason, p.preserve_artifacts); !st)
    return std::unexpected(st.error());
  // Read again because stored still holds the row from before the steps; the answer shows it as
  // the close left it.
  return shaped(store::get_side_chat(host.db, id), item);
}

Reply do_cleanup_expired(state::HostState& host, const OwnerParams& p) REQUIRES(host_state_lock) {
  // The ids are collected in full before the loop, which changes the very rows they come from.
  // They were listed for this owner, so the owner test of do_close is not repeated.
  auto ids = store::list_expired_side_chats(host.db, p.owner_session_id);
  if (!ids) return std::unexpected(ids.error());
  // The first failure ends the request with its error. If the second of three ids fails, the first
  // stays closed, the third is untouched, and the caller gets no list.
  for (const auto& id : *ids) {
    if (auto st = close_steps(host, id, p.owner_session_id, "manual_cleanup", true); !st)
      return std::unexpected(st.error());
  }
  // Reached only when the steps succeeded for the whole list, so the ids answered are exactly
  // those closed.
  return records::encode(ClosedAnswer{std::move(*ids)});
}

// An arm that checks its ids before it waits for the lock, then runs on the locked state.
template <typename P, typename R, typename Fn>
void locked_arm(MethodTable& table, const char* name, Fn fn) {
  // fn is captured by value because the table keeps the arm after locked_arm returns. P must offer
  // ids() for check_ids, and R tells the table which answer to expect.
  table.add<P, R>(name, {.lock = Lock::not_taken}, [fn](Call& call, const P& p) -> Reply {
    if (auto st = check_ids(p); !st) return std::unexpected(st.error());
    // guard stays in scope until fn has returned, which gives fn the held lock that its REQUIRES
    // asks for.
    auto guard = call.ctx.lock_state();
    if (!guard) return std::unexpected(guard.error());
    return fn(**guard, p);
  });
  // A refused id; none of the steps after it answers a code of its own.
  table.answers(name, {ErrorCode::invalid_params});
}

}  // namespace

void register_side_chat_methods(MethodTable& table) {
  table.add<RegisterParams, records::ItemAnswer>("sideChat.register", {.lock = Lock::not_taken}, do_register);
  table.answers("sideChat.register", {ErrorCode::invalid_params});
  // side_chat_not_active is declared for touch alone, the one handler here that turns a missing
  // record into that error.
  table.add<TouchParams, records::ItemAnswer>("sideChat.touch", {.lock = Lock::not_taken}, do_touch);
  table.answers("sideChat.touch", {ErrorCode::invalid_params, ErrorCode::side_chat_not_active});
  // locked_arm declares the error codes itself, so no table.answers call follows the arms
  // registered through it.
  locked_arm<SideChatParams, records::ItemAnswer>(table, "sideChat.get", [](state::HostState& host, const SideChatParams& p)
      REQUIRES(host_state_lock) {
    return shaped(store::get_side_chat(host.db, p.side_chat_id), item);
  });
  locked_arm<OwnerParams, records::ItemsAnswer>(table, "sideChat.list", [](state::HostState& host, const OwnerParams& p)
      REQUIRES(host_state_lock) {
    return shaped(store::list_owner_side_chats(host.db, p.owner_session_id, p.include_closed),
                  items_answer);
  });
  // There are no ids to check ahead of the lock, so this arm leaves the locking to the dispatcher
  // and uses call.host().
  table.add<NoParams, records::ItemsAnswer>("sideChat.listOpen", {}, [](Call& call, const NoParams&) {
    return shaped(store::list_open_side_chats(call.host().db), items_answer);
  });
  table.answers("sideChat.listOpen", {});
  locked_arm<SideChatParams, ConsumedPromptAnswer>(table, "sideChat.consumePrompt", do_consume_prompt);
  locked_arm<SideChatParams, records::ItemAnswer>(table, "sideChat.expire", [](state::HostState& host, const SideChatParams& p)
      REQUIRES(host_state_lock) {
    return shaped(store::expire_side_chat(host.db, p.side_chat_id), item);
  });
  locked_arm<SideChatParams, records::ItemAnswer>(table, "sideChat.unavailable", [](state::HostState& host, const SideChatParams& p)
      REQUIRES(host_state_lock) {
    return shaped(store::mark_side_chat_unavailable(host.db, p.side_chat_id), item);
  });
  locked_arm<SideChatParams, records::OkAnswer>(table, "sideChat.markCleanupStarted", do_cleanup_started);
  locked_arm<CleanupFailedParams, records::ItemAnswer>(table, "sideChat.markCleanupFailed",
                                  [](state::HostState& host, const CleanupFailedParams& p) REQUIRES(host_state_lock) {
                                    return shaped(store::mark_cleanup_failed(host.db, p.side_chat_id, p.code), item);
                                  });
  locked_arm<CloseParams, records::ItemAnswer>(table, "sideChat.close", do_close);
  locked_arm<OwnerParams, ClosedAnswer>(table, "sideChat.cleanupExpired", do_cleanup_expired);
  // Takes no owner, so the store call works on the side chats of the whole database. It does not
  // run close_steps; deleting sessions is left to sideChat.close and sideChat.cleanupExpired.
  table.add<NoParams, SweptAnswer>("sideChat.sweep", {}, [](Call& call, const NoParams&) {
    return shaped(store::expire_due_side_chats(call.host().db),
                  [](const auto& r) { return records::encode(SweptAnswer{items(r)}); });
  });
  table.answers("sideChat.sweep", {});
}

}  // namespace host::rpc::side_chat_rpc
