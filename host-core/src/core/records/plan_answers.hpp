/*
 * Defines the structs that plan requests answer with, plus the notification sent when a session's
 * plan state changes, and ties them to their JSON member names. Code that answers fills a struct,
 * and the codec reads the `fields` tuple of the matching RecordTraits specialisation to turn it
 * into JSON. Approvals and executions are nested whole as PlanApproval and PlanExecution. A struct
 * member and its entry in `fields` are written separately, so a new member needs both.
 */
#pragma once
// The answers of the plan requests and the plans.changed notification.
#include <optional>
#include <string>
#include <vector>

#include "core/records/codec.hpp"
#include "core/records/plans.hpp"

namespace host::records {

struct PlanEntered {
  bool ok = true;
  std::string state;
  std::string kind;
  friend bool operator==(const PlanEntered&, const PlanEntered&) = default;
};

template <>
struct RecordTraits<PlanEntered> {
  using R = PlanEntered;
  static constexpr std::string_view name = "PlanEntered";
  static inline const auto fields = std::tuple{
      required("ok", &R::ok),
      required("state", &R::state),
      required("kind", &R::kind),
  };
};

struct PlanSubmitted {
  // Starts as pending, so a caller that sets just the proposal answers with that status. The
  // nested proposal has a status of its own, and nothing here keeps the two in step.
  std::string status = "pending";
  PlanApproval proposal;
  friend bool operator==(const PlanSubmitted&, const PlanSubmitted&) = default;
};

template <>
struct RecordTraits<PlanSubmitted> {
  using R = PlanSubmitted;
  static constexpr std::string_view name = "PlanSubmitted";
  static inline const auto fields = std::tuple{
      required("status", &R::status),
      required("proposal", &R::proposal),
  };
};

// A resolved approval: the state the session is left in and what the shell does next.
struct PlanResolved {
  PlanApproval proposal;
  std::string state;
  std::optional<std::string> action;
  // The nested proposal also has action, targetPermissionMode and targetMode. These copies are
  // filled separately, so a change to one side has to be made on the other as well.
  std::optional<std::string> targetPermissionMode;
  std::optional<std::string> targetMode;
  std::optional<PlanExecution> execution;
  bool ok = true;
  friend bool operator==(const PlanResolved&, const PlanResolved&) = default;
};

template <>
struct RecordTraits<PlanResolved> {
  using R = PlanResolved;
  static constexpr std::string_view name = "PlanResolved";
  // The nullable entries keep their keys when empty, unlike the same names inside the proposal,
  // which are optional there. A resolution without a target mode gives "targetMode": null at this
  // level and no targetMode key inside "proposal".
  static inline const auto fields = std::tuple{
      required("proposal", &R::proposal),
      required("state", &R::state),
      nullable("action", &R::action),
      nullable("targetPermissionMode", &R::targetPermissionMode),
      nullable("targetMode", &R::targetMode),
      nullable("execution", &R::execution),
      required("ok", &R::ok),
  };
};

struct PlanAborted {
  bool ok = true;
  // Separate from ok: a default answer reads {"ok": true, "changed": false}, a request that
  // succeeded without altering anything.
  bool changed = false;
  friend bool operator==(const PlanAborted&, const PlanAborted&) = default;
};

template <>
struct RecordTraits<PlanAborted> {
  using R = PlanAborted;
  static constexpr std::string_view name = "PlanAborted";
  static inline const auto fields = std::tuple{
      required("ok", &R::ok),
      required("changed", &R::changed),
  };
};

// The pending approvals; state and kind are null unless one session was asked for.
struct PendingPlans {
  std::vector<PlanApproval> plans;
  std::optional<std::string> state;
  std::optional<std::string> kind;
  friend bool operator==(const PendingPlans&, const PendingPlans&) = default;
};

template <>
struct RecordTraits<PendingPlans> {
  using R = PendingPlans;
  static constexpr std::string_view name = "PendingPlans";
  // A listing over all sessions still has three keys, for example {"plans": [], "state": null,
  // "kind": null}, so a reader tests for null and not for a missing key.
  static inline const auto fields = std::tuple{
      required("plans", &R::plans),
      nullable("state", &R::state),
      nullable("kind", &R::kind),
  };
};

struct QueuedExecutions {
  std::vector<PlanExecution> executions;
  friend bool operator==(const QueuedExecutions&, const QueuedExecutions&) = default;
};

template <>
struct RecordTraits<QueuedExecutions> {
  using R = QueuedExecutions;
  static constexpr std::string_view name = "QueuedExecutions";
  static inline const auto fields = std::tuple{
      required("executions", &R::executions),
  };
};

struct ExecutionAnswer {
  PlanExecution execution;
  friend bool operator==(const ExecutionAnswer&, const ExecutionAnswer&) = default;
};

template <>
struct RecordTraits<ExecutionAnswer> {
  using R = ExecutionAnswer;
  static constexpr std::string_view name = "ExecutionAnswer";
  static inline const auto fields = std::tuple{
      required("execution", &R::execution),
  };
};

// plans.changed. The members after `kind` appear only for the changes that carry them; those
// of a resolution are written as null when it has none.
struct PlansChanged {
  std::string sessionId;
  std::optional<std::string> sessionMode;  // null when the session is gone or unreadable
  std::string state;
  std::optional<std::string> kind;
  std::optional<std::string> proposalId;
  std::optional<PlanApproval> proposal;
  // Tristate tells three cases apart where std::optional has two: left out, null, and a value.
  // Setting null on a change that is no resolution would make the key appear where readers expect
  // none.
  Tristate<std::string> action;
  Tristate<std::string> targetPermissionMode;
  Tristate<std::string> targetMode;
  Tristate<PlanExecution> execution;
  friend bool operator==(const PlansChanged&, const PlansChanged&) = default;
};

template <>
struct RecordTraits<PlansChanged> {
  using R = PlansChanged;
  static constexpr std::string_view name = "PlansChanged";
  // kind is nullable and so is present in every notification, while proposalId and proposal are
  // optional and vanish when empty. Swapping the helper changes the JSON shape even though the C++
  // type stays the same.
  static inline const auto fields = std::tuple{
      required("sessionId", &R::sessionId),
      nullable("sessionMode", &R::sessionMode),
      required("state", &R::state),
      nullable("kind", &R::kind),
      optional("proposalId", &R::proposalId),
      optional("proposal", &R::proposal),
      optional("action", &R::action),
      optional("targetPermissionMode", &R::targetPermissionMode),
      optional("targetMode", &R::targetMode),
      optional("execution", &R::execution),
  };
};

}  // namespace host::records
