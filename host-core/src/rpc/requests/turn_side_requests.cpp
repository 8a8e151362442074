#include "rpc/requests/turn_side_requests.hpp"

#include "stores/change_sets/change_sets.hpp"
#include "core/records/request_answers.hpp"
#include "rpc/transport/params.hpp"
#include "rpc/pipeline/session_lookups.hpp"
#include "stores/transcripts/session_id.hpp"
#include "domain/turn_queue/queue.hpp"
#include "stores/turn_states/turn_states.hpp"

namespace host::rpc::turn_side_rpc {
namespace {

struct QueueListParams {
  std::optional<SessionIdParam> session_id;
};

struct EntryParams {
  std::string id;
};

struct ReorderParams {
  std::string id;
  std::string direction;
};

struct ChangeSetsParams {
  SessionIdParam session_id;
  std::int64_t limit = 0;
};

struct TurnParams {
  SessionIdParam session_id;
  std::string turn_id;
};

struct TurnStatesParams {
  std::string turn_id;
};

struct EntryAnswer {
  nlohmann::json entry;
};

struct EntriesAnswer {
  std::vector<nlohmann::json> entries;
};

struct MovedAnswer {
  bool moved = false;
};

struct ChangeSetsAnswer {
  std::vector<nlohmann::json> changeSets;
};

struct PreviewAnswer {
  nlohmann::json preview;
};

struct OutcomeAnswer {
  nlohmann::json outcome;
};

struct TurnStatesAnswer {
  std::string turnId;
  std::vector<nlohmann::json> revisions;
};

}  // namespace
}  // namespace host::rpc::turn_side_rpc

namespace host::records {

template <>
struct RecordTraits<rpc::turn_side_rpc::QueueListParams> {
  using R = rpc::turn_side_rpc::QueueListParams;
  static constexpr std::string_view name = "QueueListParams";
  static inline const auto fields = std::tuple{optional("sessionId", &R::session_id)};
};

template <>
struct RecordTraits<rpc::turn_side_rpc::EntryParams> {
  using R = rpc::turn_side_rpc::EntryParams;
  static constexpr std::string_view name = "QueueEntryParams";
  static inline const auto fields = std::tuple{required("id", &R::id)};
};

template <>
struct RecordTraits<rpc::turn_side_rpc::ReorderParams> {
  using R = rpc::turn_side_rpc::ReorderParams;
  static constexpr std::string_view name = "QueueReorderParams";
  static inline const auto fields = std::tuple{
      required("id", &R::id),
      required("direction", &R::direction),
  };
};

template <>
struct RecordTraits<rpc::turn_side_rpc::ChangeSetsParams> {
  using R = rpc::turn_side_rpc::ChangeSetsParams;
  static constexpr std::string_view name = "ChangeSetsParams";
  static inline const auto fields = std::tuple{
      required("sessionId", &R::session_id),
      defaulted("limit", &R::limit, change_sets::kDefaultListLimit),
  };
};

template <>
struct RecordTraits<rpc::turn_side_rpc::TurnParams> {
  using R = rpc::turn_side_rpc::TurnParams;
  static constexpr std::string_view name = "ChangeSetTurnParams";
  static inline const auto fields = std::tuple{
      required("sessionId", &R::session_id),
      required("turnId", &R::turn_id),
  };
};

template <>
struct RecordTraits<rpc::turn_side_rpc::TurnStatesParams> {
  using R = rpc::turn_side_rpc::TurnStatesParams;
  static constexpr std::string_view name = "TurnStatesParams";
  static inline const auto fields = std::tuple{required("turnId", &R::turn_id)};
};

template <>
struct RecordTraits<rpc::turn_side_rpc::EntryAnswer> {
  using R = rpc::turn_side_rpc::EntryAnswer;
  static constexpr std::string_view name = "QueueEntryAnswer";
  static inline const auto fields = std::tuple{required("entry", &R::entry)};
};

template <>
struct RecordTraits<rpc::turn_side_rpc::EntriesAnswer> {
  using R = rpc::turn_side_rpc::EntriesAnswer;
  static constexpr std::string_view name = "QueueEntriesAnswer";
  static inline const auto fields = std::tuple{required("entries", &R::entries)};
};

template <>
struct RecordTraits<rpc::turn_side_rpc::MovedAnswer> {
  using R = rpc::turn_side_rpc::MovedAnswer;
  static constexpr std::string_view name = "QueueMovedAnswer";
  static inline const auto fields = std::tuple{required("moved", &R::moved)};
};

template <>
struct RecordTraits<rpc::turn_side_rpc::ChangeSetsAnswer> {
  using R = rpc::turn_side_rpc::ChangeSetsAnswer;
  static constexpr std::string_view name = "ChangeSetsAnswer";
  static inline const auto fields = std::tuple{required("changeSets", &R::changeSets)};
};

template <>
struct RecordTraits<rpc::turn_side_rpc::PreviewAnswer> {
  using R = rpc::turn_side_rpc::PreviewAnswer;
  static constexpr std::string_view name = "UndoPreviewAnswer";
  static inline const auto fields = std::tuple{required("preview", &R::preview)};
};

template <>
struct RecordTraits<rpc::turn_side_rpc::OutcomeAnswer> {
  using R = rpc::turn_side_rpc::OutcomeAnswer;
  static constexpr std::string_view name = "UndoOutcomeAnswer";
  static inline const auto fields = std::tuple{required("outcome", &R::outcome)};
};

template <>
struct RecordTraits<rpc::turn_side_rpc::TurnStatesAnswer> {
  using R = rpc::turn_side_rpc::TurnStatesAnswer;
  static constexpr std::string_view name = "TurnStatesAnswer";
  static inline const auto fields = std::tuple{
      required("turnId", &R::turnId),
      required("revisions", &R::revisions),
  };
};

}  // namespace host::records

namespace host::rpc::turn_side_rpc {
namespace {

using nlohmann::json;

json entry_answer(const records::QueuedTurnEntry& entry) {
  return records::encode(EntryAnswer{turn_queue::serialize_queue_entry(entry)});
}

Reply queue_push(Call& call, const records::QueuedTurnInput& input) {
  if (auto ok = transcripts::check_session_id(input.sessionId); !ok && !input.sessionId.empty())
    return std::unexpected(ok.error());
  auto guard = call.ctx.lock_state();
  if (!guard) return std::unexpected(guard.error());
  auto entry = turn_queue::push_entry((*guard)->db, input);
  if (!entry) return std::unexpected(entry.error());
  return entry_answer(*entry);
}

Reply queue_list(state::HostState& host, const QueueListParams& p) REQUIRES(host_state_lock) {
  std::optional<std::string> session_id;
  if (p.session_id) session_id = **p.session_id;
  auto entries = turn_queue::list_entries(host.db, session_id);
  if (!entries) return std::unexpected(entries.error());
  EntriesAnswer answer;
  for (const auto& e : *entries) answer.entries.push_back(turn_queue::serialize_queue_entry(e));
  return records::encode(answer);
}

Reply queue_remove(state::HostState& host, const EntryParams& p) REQUIRES(host_state_lock) {
  auto removed = turn_queue::remove_entry(host.db, p.id);
  if (!removed) return std::unexpected(removed.error());
  return records::encode(records::RemovedAnswer{*removed});
}

Reply queue_prioritize(state::HostState& host, const EntryParams& p) REQUIRES(host_state_lock) {
  auto entry = turn_queue::prioritize_entry(host.db, p.id);
  if (!entry) return std::unexpected(entry.error());
  if (!*entry) return std::unexpected(Error::not_found("queue entry not found"));
  return entry_answer(**entry);
}

// The direction is checked before the lock is awaited.
Reply queue_reorder(Call& call, const ReorderParams& p) {
  if (p.direction != "up" && p.direction != "down")
    return std::unexpected(Error::invalid_params("unknown direction: " + p.direction));
  auto guard = call.ctx.lock_state();
  if (!guard) return std::unexpected(guard.error());
  auto moved = turn_queue::move_entry((*guard)->db, p.id, p.direction == "down");
  if (!moved) return std::unexpected(moved.error());
  return records::encode(MovedAnswer{*moved});
}

Reply change_sets_list(state::HostState& host, const ChangeSetsParams& p) REQUIRES(host_state_lock) {
  auto sets = change_sets::list_change_sets(host.db, *p.session_id, p.limit);
  if (!sets) return std::unexpected(sets.error());
  ChangeSetsAnswer answer;
  for (const auto& s : *sets) answer.changeSets.push_back(change_sets::serialize_change_set(s));
  return records::encode(answer);
}

Reply change_set_preview(state::HostState& host, const TurnParams& p) REQUIRES(host_state_lock) {
  auto root = resolve_session_working_dir(host, *p.session_id);
  if (!root) return std::unexpected(root.error());
  auto preview = change_sets::preview_undo(host.db, p.turn_id, *root, *p.session_id);
  if (!preview) return std::unexpected(preview.error());
  return records::encode(PreviewAnswer{change_sets::serialize_undo_preview(*preview)});
}

Reply change_set_undo(state::HostState& host, const TurnParams& p) REQUIRES(host_state_lock) {
  auto root = resolve_session_working_dir(host, *p.session_id);
  if (!root) return std::unexpected(root.error());
  auto outcome = change_sets::undo_change_set(host.db, host.data_dir, *p.session_id, p.turn_id, *root);
  if (!outcome) return std::unexpected(outcome.error());
  return records::encode(OutcomeAnswer{change_sets::serialize_undo_outcome(*outcome)});
}

Reply turn_states_list(state::HostState& host, const TurnStatesParams& p) REQUIRES(host_state_lock) {
  auto revisions = turn_states::list_turn_states(host.db, p.turn_id);
  if (!revisions) return std::unexpected(revisions.error());
  TurnStatesAnswer answer{p.turn_id, {}};
  for (const auto& r : *revisions) answer.revisions.push_back(turn_states::serialize_turn_state(r));
  return records::encode(answer);
}

// An arm on the locked state with its decoded params.
template <typename R, typename P>
void arm(MethodTable& table, const char* name, Reply (*fn)(state::HostState&, const P&)) {
  table.add<P, R>(name, {}, [fn](Call& call, const P& p) { return fn(call.host(), p); });
}

}  // namespace

void register_turn_side_methods(MethodTable& table) {
  // The queued turn is a typed record: a decoding failure answers the decoder's message.
  table.add<records::QueuedTurnInput, EntryAnswer, ParamsMode::strict>("session.queuePush", {.lock = Lock::not_taken},
                                                          queue_push);
  table.answers("session.queuePush", {ErrorCode::invalid_params, ErrorCode::invalid_argument, ErrorCode::session_not_found,
                                      ErrorCode::idempotency_conflict, ErrorCode::agent_busy});
  arm<EntriesAnswer>(table, "session.queueList", queue_list);
  table.answers("session.queueList", {});
  arm<records::RemovedAnswer>(table, "session.queueRemove", queue_remove);
  table.answers("session.queueRemove", {});
  arm<EntryAnswer>(table, "session.queuePrioritize", queue_prioritize);
  table.answers("session.queuePrioritize", {ErrorCode::not_found, ErrorCode::conflict});
  table.add<ReorderParams, MovedAnswer>("session.queueReorder", {.lock = Lock::not_taken}, queue_reorder);
  table.answers("session.queueReorder", {ErrorCode::invalid_params});
  arm<ChangeSetsAnswer>(table, "session.changeSets", change_sets_list);
  table.answers("session.changeSets", {});
  arm<PreviewAnswer>(table, "session.changeSetPreview", change_set_preview);
  table.answers("session.changeSetPreview", {ErrorCode::session_not_found});
  arm<OutcomeAnswer>(table, "session.changeSetUndo", change_set_undo);
  table.answers("session.changeSetUndo", {ErrorCode::session_not_found});
  arm<TurnStatesAnswer>(table, "session.turnStates", turn_states_list);
  table.answers("session.turnStates", {});
}

}  // namespace host::rpc::turn_side_rpc
