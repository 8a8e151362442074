/*
 * Answers the requests that read and rewrite a session's stored history: forking, importing,
 * replacing and cutting messages, revisions, in-flight replies, usage and compactions, plus the
 * token usage statistics. A request's params are decoded through the field lists into a small
 * record, and `arm` connects that record and the locked state to a handler. The state lock is
 * already held when a handler starts, so none takes it. A handler calls into the sessions code,
 * passes a failure on and shapes the result into its answer record; only usage recording changes
 * the code of a store failure.
 */
#include "rpc/requests/history_requests.hpp"

#include "core/base/utf8.hpp"
#include "core/records/codec.hpp"
#include "core/records/messages.hpp"
#include "core/records/ok_answer.hpp"
#include "core/records/session_answers.hpp"
#include "core/records/transcript.hpp"
#include "core/records/revisions.hpp"
#include "core/records/usage_history.hpp"
#include "rpc/transport/params.hpp"
#include "domain/sessions/branching.hpp"
#include "domain/sessions/edit.hpp"
#include "domain/sessions/import.hpp"
#include "domain/sessions/inflight_replies.hpp"
#include "domain/sessions/model_system.hpp"
#include "domain/sessions/provenance.hpp"
#include "domain/sessions/recovery.hpp"
#include "domain/sessions/replay.hpp"
#include "domain/sessions/revisions.hpp"
#include "domain/sessions/summary.hpp"
#include "domain/sessions/turns.hpp"
#include "domain/sessions/usage.hpp"
#include "domain/sessions/usage_history.hpp"

namespace host::rpc::history_rpc {
namespace {

using Messages = std::vector<records::UiMessage>;

// The title and the message id go to branch_session just as sent, blank text included; only
// session_truncate_from trims its id.
struct ForkParams {
  SessionIdParam session_id;
  std::optional<std::string> title;
  std::optional<std::string> through_message_id;
};

// There is no separate session id: the summary itself says which session is imported.
struct ImportParams {
  records::SessionSummary session;
  Messages messages;
};

struct ReplaceParams {
  SessionIdParam session_id;
  Messages messages;
};

// Two ways to say where to cut, both optional. Decoding accepts a request with both or neither,
// and truncate_from_message decides what that means.
struct TruncateParams {
  SessionIdParam session_id;
  std::optional<std::string> from_message_id;
  std::optional<std::int64_t> truncate_before;
};

// Serves two operations: with a revision index an existing revision is updated, without one a new
// revision is saved. make_active matters only for the second.
struct SaveRevisionParams {
  SessionIdParam session_id;
  std::string root_user_id;
  Messages messages;
  bool make_active = false;
  std::optional<std::int64_t> revision_index;
};

struct RevisionsParams {
  SessionIdParam session_id;
  std::string root_user_id;
};

struct SessionParams {
  SessionIdParam session_id;
};

// The index is required on the wire, so its initializer of 0 never stands in for a missing one.
struct ActivateParams {
  SessionIdParam session_id;
  std::string root_user_id;
  std::int64_t revision_index = 0;
  std::optional<Messages> prefix;  // absent: an empty list; null fails to decode
};

struct InflightParams {
  SessionIdParam session_id;
  records::UiMessage message;
  std::optional<std::string> turn_id;
};

// The usage stays raw JSON here; record_turn_usage judges its shape, and what it rejects is
// answered as invalid params.
struct UsageParams {
  SessionIdParam session_id;
  std::string turn_id;
  nlohmann::json usage;
};

struct CompactionParams {
  SessionIdParam session_id;
  records::CompactionRecord compaction;
};

// Both ends of the range are optional and independent, so a request may bound one side only.
struct UsageHistoryParams {
  std::string bucket;
  std::optional<std::int64_t> start_date;
  std::optional<std::int64_t> end_date;
};

}  // namespace
}  // namespace host::rpc::history_rpc

namespace host::records {

// This list is what ties a wire key to a member, so a new member needs an entry here as well. It
// must be declared before the registration below, where the record is first decoded.
template <>
struct RecordTraits<rpc::history_rpc::ForkParams> {
  using R = rpc::history_rpc::ForkParams;
  static constexpr std::string_view name = "ForkParams";
  static inline const auto fields = std::tuple{
      required("sessionId", &R::session_id),
      optional("title", &R::title),
      optional("throughMessageId", &R::through_message_id),
  };
};

template <>
struct RecordTraits<rpc::history_rpc::ImportParams> {
  using R = rpc::history_rpc::ImportParams;
  static constexpr std::string_view name = "ImportParams";
  // Both members are required; an import without messages has to send an empty list.
  static inline const auto fields = std::tuple{
      required("session", &R::session),
      required("messages", &R::messages),
  };
};

template <>
struct RecordTraits<rpc::history_rpc::ReplaceParams> {
  using R = rpc::history_rpc::ReplaceParams;
  static constexpr std::string_view name = "ReplaceParams";
  static inline const auto fields = std::tuple{
      required("sessionId", &R::session_id),
      required("messages", &R::messages),
  };
};

template <>
struct RecordTraits<rpc::history_rpc::TruncateParams> {
  using R = rpc::history_rpc::TruncateParams;
  static constexpr std::string_view name = "TruncateParams";
  // Neither way of naming the cut is required, so the session id alone decodes.
  static inline const auto fields = std::tuple{
      required("sessionId", &R::session_id),
      optional("fromMessageId", &R::from_message_id),
      optional("truncateBefore", &R::truncate_before),
  };
};

template <>
struct RecordTraits<rpc::history_rpc::SaveRevisionParams> {
  using R = rpc::history_rpc::SaveRevisionParams;
  static constexpr std::string_view name = "SaveRevisionParams";
  // The default for makeActive repeats the member's initializer, and the two should stay equal. A
  // request with neither makeActive nor revisionIndex saves a new revision with make_active false.
  static inline const auto fields = std::tuple{
      required("sessionId", &R::session_id),
      required("rootUserId", &R::root_user_id),
      required("messages", &R::messages),
      defaulted("makeActive", &R::make_active, false),
      optional("revisionIndex", &R::revision_index),
  };
};

template <>
struct RecordTraits<rpc::history_rpc::RevisionsParams> {
  using R = rpc::history_rpc::RevisionsParams;
  static constexpr std::string_view name = "RevisionsParams";
  static inline const auto fields = std::tuple{
      required("sessionId", &R::session_id),
      required("rootUserId", &R::root_user_id),
  };
};

template <>
struct RecordTraits<rpc::history_rpc::SessionParams> {
  using R = rpc::history_rpc::SessionParams;
  static constexpr std::string_view name = "SessionParams";
  static inline const auto fields = std::tuple{required("sessionId", &R::session_id)};
};

template <>
struct RecordTraits<rpc::history_rpc::ActivateParams> {
  using R = rpc::history_rpc::ActivateParams;
  static constexpr std::string_view name = "ActivateParams";
  // The index is required here but optional when saving: activation has to name an existing
  // revision, while saving may create one.
  static inline const auto fields = std::tuple{
      required("sessionId", &R::session_id),
      required("rootUserId", &R::root_user_id),
      required("revisionIndex", &R::revision_index),
      optional("prefix", &R::prefix),
  };
};

template <>
struct RecordTraits<rpc::history_rpc::InflightParams> {
  using R = rpc::history_rpc::InflightParams;
  static constexpr std::string_view name = "InflightParams";
  // The turn id may be left out; it then reaches save_inflight_message as an empty optional.
  static inline const auto fields = std::tuple{
      required("sessionId", &R::session_id),
      required("message", &R::message),
      optional("turnId", &R::turn_id),
  };
};

template <>
struct RecordTraits<rpc::history_rpc::UsageParams> {
  using R = rpc::history_rpc::UsageParams;
  static constexpr std::string_view name = "UsageParams";
  static inline const auto fields = std::tuple{
      required("sessionId", &R::session_id),
      required("turnId", &R::turn_id),
      required("usage", &R::usage),
  };
};

template <>
struct RecordTraits<rpc::history_rpc::CompactionParams> {
  using R = rpc::history_rpc::CompactionParams;
  static constexpr std::string_view name = "CompactionParams";
  static inline const auto fields = std::tuple{
      required("sessionId", &R::session_id),
      required("compaction", &R::compaction),
  };
};

template <>
struct RecordTraits<rpc::history_rpc::UsageHistoryParams> {
  using R = rpc::history_rpc::UsageHistoryParams;
  static constexpr std::string_view name = "UsageHistoryParams";
  // A request without members asks for the "day" bucket with no bounds on either side.
  static inline const auto fields = std::tuple{
      defaulted("bucket", &R::bucket, "day"),
      optional("startDate", &R::start_date),
      optional("endDate", &R::end_date),
  };
};

}  // namespace host::records

namespace host::rpc::history_rpc {
namespace {

using Json = nlohmann::json;

// Built anew in each handler from the database and the data directory. Listing revisions,
// recording usage and reading the usage history are given the database alone and do without it.
sessions::StoreContext store(state::HostState& host)
    REQUIRES(host_state_lock) { return sessions::StoreContext{host.db, host.data_dir}; }

// ---- branching, import, replacing and cutting ----

Reply session_fork(state::HostState& host, const ForkParams& p) REQUIRES(host_state_lock) {
  auto sc = store(host);
  auto outcome = sessions::branch_session(sc, *p.session_id, p.title, p.through_message_id);
  // The failures come in two layers. A store error passes on as it is, while a missing or running
  // session is a normal outcome of branch_session and is turned into an error below.
  if (!outcome) return std::unexpected(outcome.error());
  using Kind = sessions::BranchOutcome::Kind;
  if (outcome->kind == Kind::not_found) return std::unexpected(Error::not_found("session not found"));
  if (outcome->kind == Kind::running) return std::unexpected(Error::conflict("session is running"));
  // The page is dereferenced without a check, which relies on both refusing kinds having returned
  // above. A new kind that brings no page must be handled before this line.
  Json value = sessions::serialize_message_page(std::move(*outcome->page));
  // Edits the JSON in place, so it must run before the value is moved into the answer.
  sessions::add_remote_workspace(value);
  return records::encode(records::SessionAnswer{std::move(value)});
}

Reply session_import(state::HostState& host, const ImportParams& p) REQUIRES(host_state_lock) {
  auto sc = store(host);
  auto imported = sessions::import_external_session(sc, p.session, p.messages);
  if (!imported) return std::unexpected(imported.error());
  // The last two flags are always opposites: a result of true answers {true, true, false} and
  // false answers {true, false, true}. Both are successes, so a caller has to look past the first
  // flag.
  return records::encode(records::SessionImportAnswer{true, *imported, !*imported});
}

Reply session_replace_messages(state::HostState& host, const ReplaceParams& p) REQUIRES(host_state_lock) {
  auto sc = store(host);
  // The list is handed over as sent, an empty one included, with default options as the last
  // argument.
  if (auto st = sessions::reindex_session_messages(sc, *p.session_id, p.messages, {}); !st)
    return std::unexpected(st.error());
  return records::encode(records::OkAnswer{});
}

Reply session_truncate_from(state::HostState& host, const TruncateParams& p) REQUIRES(host_state_lock) {
  // A blank id counts as none, so it is not looked up as a message: "  m1 " becomes "m1", and "
  // " leaves the optional empty. The cut then rests on truncate_before alone.
  std::optional<std::string> from;
  if (p.from_message_id && !base::trim(*p.from_message_id).empty())
    from = std::string(base::trim(*p.from_message_id));
  auto sc = store(host);
  auto result = sessions::truncate_from_message(sc, *p.session_id, from, p.truncate_before);
  if (!result) return std::unexpected(result.error());
  return sessions::serialize_revision_result(*result);
}

// ---- revisions ----

Reply session_save_revision(state::HostState& host, const SaveRevisionParams& p) REQUIRES(host_state_lock) {
  auto sc = store(host);
  // Stored payloads may not forge or alter a delivered message.
  if (auto st = sessions::guard_transcript_rewrite(sc, *p.session_id, p.messages); !st)
    return std::unexpected(st.error());
  // The choice depends on whether an index was sent, not on its value, so index 0 also updates. A
  // request with index 2 and makeActive true takes the update branch, where the flag is not read.
  // The guard above runs ahead of both branches, so neither can store a list that it refused.
  auto info = p.revision_index ? sessions::update_revision_message_count(sc, *p.session_id, p.root_user_id,
                                                                          *p.revision_index, p.messages)
                               : sessions::save_revision(sc, *p.session_id, p.root_user_id, p.messages, p.make_active);
  if (!info) return std::unexpected(info.error());
  return records::encode(records::RevisionAnswer{sessions::serialize_revision_info(*info)});
}

Reply session_list_revisions(state::HostState& host, const RevisionsParams& p) REQUIRES(host_state_lock) {
  auto list = sessions::list_revisions(host.db, *p.session_id, p.root_user_id);
  if (!list) return std::unexpected(list.error());
  records::RevisionsAnswer answer;
  // Keeps the order in which the store listed the revisions; no revisions gives an empty list, not
  // a failure.
  for (const auto& info : *list) answer.revisions.push_back(sessions::serialize_revision_info(info));
  return records::encode(answer);
}

Reply session_save_active_revision(state::HostState& host, const SessionParams& p) REQUIRES(host_state_lock) {
  auto sc = store(host);
  auto saved = sessions::reconcile_revisions(sc, *p.session_id);
  if (!saved) return std::unexpected(saved.error());
  records::SavedRevisionAnswer answer;
  // An empty result means there was no state to report. `saved` then keeps its default and the
  // request still succeeds.
  if (*saved) answer.saved = sessions::serialize_revision_state(**saved);
  return records::encode(answer);
}

Reply session_activate_revision(state::HostState& host, const ActivateParams& p) REQUIRES(host_state_lock) {
  auto sc = store(host);
  // The store sees no difference between an absent prefix and an empty one. A null never gets this
  // far, since it fails to decode.
  auto list = sessions::activate_revision(sc, *p.session_id, p.root_user_id, p.revision_index,
                                          p.prefix.value_or(Messages{}));
  if (!list) return std::unexpected(list.error());
  records::MessagesAnswer answer;
  // The answer is built from the list activate_revision returned, not from the prefix that was
  // sent.
  for (const auto& m : *list) answer.messages.push_back(sessions::serialize_ui_message(m));
  return records::encode(answer);
}

// ---- in-flight replies, usage, compactions, usage history ----

Reply session_save_inflight(state::HostState& host, const InflightParams& p) REQUIRES(host_state_lock) {
  // A checkpoint becomes a transcript message later: it may not carry a provenance.
  if (p.message.sessionMessage)
    return std::unexpected(Error::internal("PERMISSION_DENIED: session message provenance requires its owning turn"));
  auto sc = store(host);
  // Runs only after the provenance check, so a refused checkpoint leaves the store untouched. What
  // the store returns goes into the answer beside a fixed true.
  auto saved = sessions::save_inflight_message(sc, *p.session_id, p.turn_id, p.message);
  if (!saved) return std::unexpected(saved.error());
  return records::encode(records::InflightSavedAnswer{true, *saved});
}

Reply session_inflight(state::HostState& host, const SessionParams& p) REQUIRES(host_state_lock) {
  auto sc = store(host);
  auto reply = sessions::get_inflight_message(sc, *p.session_id);
  if (!reply) return std::unexpected(reply.error());
  records::InflightAnswer answer;
  // A session with no reply in flight is answered successfully, with `inflight` left at its
  // default.
  if (*reply) answer.inflight = sessions::serialize_inflight_reply(**reply);
  return records::encode(answer);
}

// Takes no session id: one request covers the whole store. The answer carries the number of
// recovered replies, not the replies themselves, and 0 is a success.
Reply session_recover_inflight(state::HostState& host) REQUIRES(host_state_lock) {
  auto sc = store(host);
  auto recovered = sessions::recover_inflight_reply(sc, true);
  if (!recovered) return std::unexpected(recovered.error());
  return records::encode(records::RecoveredAnswer{true, recovered->size()});
}

Reply session_record_usage(state::HostState& host, const UsageParams& p) REQUIRES(host_state_lock) {
  auto recorded = sessions::usage::record_turn_usage(host.db, *p.session_id, p.turn_id, p.usage);
  // Only the message of the error survives; its own code is dropped, so a caller cannot tell a
  // database failure from a malformed usage by code.
  if (!recorded) return std::unexpected(Error::invalid_params(recorded.error().message));
  // The answer carries what record_turn_usage returned, where the other handlers with an OkAnswer
  // send its default.
  return records::encode(records::OkAnswer{*recorded});
}

Reply session_append_compaction(state::HostState& host, const CompactionParams& p) REQUIRES(host_state_lock) {
  auto sc = store(host);
  // Success yields no data, so the answer is a bare acknowledgement.
  if (auto st = sessions::append_compaction_record(sc, *p.session_id, p.compaction); !st)
    return std::unexpected(st.error());
  return records::encode(records::OkAnswer{});
}

Reply token_usage_history(state::HostState& host, const UsageHistoryParams& p) REQUIRES(host_state_lock) {
  auto history = sessions::get_usage_history(host.db, p.bucket, p.start_date, p.end_date);
  if (!history) return std::unexpected(history.error());
  // The history goes out as the store built it, with no answer record around it; moving it avoids
  // copying a possibly long result.
  return std::move(*history);
}

// Every arm here runs on the locked state with its decoded params; R is the record it answers.
template <typename R, typename P>
void arm(MethodTable& table, const char* name, Reply (*fn)(state::HostState&, const P&)) {
  // P is deduced from the handler, so a registration names only the answer:
  // arm<records::SessionAnswer> with session_fork decodes ForkParams. The default rules leave the
  // state lock to the dispatcher, and call.host() hands out that locked state; the goals and
  // configSync families opt out with Lock::not_taken. A plain function pointer is captured, so the
  // lambda holds no reference that could go stale.
  table.add<P, R>(name, {}, [fn](Call& call, const P& p) { return fn(call.host(), p); });
}

}  // namespace

// Each method is added and then given the failure codes it declares, so a handler that gains a new
// refusal needs its list changed too. No prefix route is added here for other session names.
void register_history_methods(MethodTable& table) {
  // An id that breaks the session id rule (an empty one passes the params) is refused where a
  // store names the session's files, as INVALID_PARAMS.
  arm<records::SessionAnswer>(table, "session.fork", session_fork);
  // These are the two refusing outcomes that session_fork maps itself.
  table.answers("session.fork", {ErrorCode::not_found, ErrorCode::conflict});
  arm<records::SessionImportAnswer>(table, "session.import", session_import);
  table.answers("session.import", {ErrorCode::invalid_params});
  arm<records::OkAnswer>(table, "session.replaceMessages", session_replace_messages);
  table.answers("session.replaceMessages", {});
  arm<records::RevisionResult>(table, "session.truncateFrom", session_truncate_from);
  table.answers("session.truncateFrom", {ErrorCode::not_found, ErrorCode::invalid_params});
  arm<records::RevisionAnswer>(table, "session.saveRevision", session_save_revision);
  table.answers("session.saveRevision", {ErrorCode::invalid_params});
  arm<records::RevisionsAnswer>(table, "session.listRevisions", session_list_revisions);
  table.answers("session.listRevisions", {});
  arm<records::SavedRevisionAnswer>(table, "session.saveActiveRevision", session_save_active_revision);
  table.answers("session.saveActiveRevision", {});
  arm<records::MessagesAnswer>(table, "session.activateRevision", session_activate_revision);
  table.answers("session.activateRevision", {});
  // A checkpoint that carries a session message's provenance is refused as INTERNAL.
  arm<records::InflightSavedAnswer>(table, "session.saveInflightMessage", session_save_inflight);
  table.answers("session.saveInflightMessage", {ErrorCode::internal});
  arm<records::InflightAnswer>(table, "session.inflight", session_inflight);
  table.answers("session.inflight", {ErrorCode::invalid_params});
  // Added to the table directly, since `arm` expects a handler that takes a params record and this
  // one has none.
  table.add<NoParams, records::RecoveredAnswer>("session.recoverInflightMessages", {},
                      [](Call& call, const NoParams&) { return session_recover_inflight(call.host()); });
  table.answers("session.recoverInflightMessages", {});
  // Every failure of the usage record, the store's included, is answered as bad input.
  arm<records::OkAnswer>(table, "session.recordUsage", session_record_usage);
  table.answers("session.recordUsage", {ErrorCode::invalid_params});
  arm<records::OkAnswer>(table, "session.appendCompaction", session_append_compaction);
  table.answers("session.appendCompaction", {});
  // The one method here named outside the session family; it reads usage by time range instead of
  // by session.
  arm<records::UsageHistory>(table, "stats.getTokenUsageHistory", token_usage_history);
  table.answers("stats.getTokenUsageHistory", {});
}

}  // namespace host::rpc::history_rpc
