/*
 * Defines the records written alongside the plan rows as an approval moves from entry through
 * submission to its resolution or interruption, and then through the claim and finish of its
 * execution. They are flat structs of ids, states and modes, with a RecordTraits specialisation
 * giving the codec their JSON names. The proposal id links the entries from submission onwards,
 * and the execution id links a resolution to the claim and finish that follow it. Unlike the plan
 * answers, these structs define no equality operator, so two of them can't be compared with ==.
 */
#pragma once
// What the plan core writes beside its rows: the audit entries of each step, the payload of
// the pending attention item and the resolution that closes it.
#include <optional>
#include <string>

#include "core/records/codec.hpp"
#include "core/records/plans.hpp"

namespace host::records {

// plan_entered
struct PlanEnteredAudit {
  std::string sessionId;
  // No proposal id exists in this entry; the session, turn and tool call ids are what tie it to
  // the later submission, which repeats all three.
  std::string turnId;
  std::string toolCallId;
  std::string kind;
  std::string mode;
};

template <>
struct RecordTraits<PlanEnteredAudit> {
  using R = PlanEnteredAudit;
  static constexpr std::string_view name = "PlanEnteredAudit";
  static inline const auto fields = std::tuple{
      required("sessionId", &R::sessionId), required("turnId", &R::turnId), required("toolCallId", &R::toolCallId),
      required("kind", &R::kind),           required("mode", &R::mode),
  };
};

// plan_submitted
struct PlanSubmittedAudit {
  std::string proposalId;
  std::string sessionId;
  std::string turnId;
  std::string toolCallId;
  std::string kind;
  std::string title;
  std::string question;
  // Holds the whole artifact with its digest and size, so the entry records exactly which file
  // content was submitted, even if the file changes later.
  PlanArtifact artifact;
};

template <>
struct RecordTraits<PlanSubmittedAudit> {
  using R = PlanSubmittedAudit;
  static constexpr std::string_view name = "PlanSubmittedAudit";
  static inline const auto fields = std::tuple{
      required("proposalId", &R::proposalId), required("sessionId", &R::sessionId),
      required("turnId", &R::turnId),         required("toolCallId", &R::toolCallId),
      required("kind", &R::kind),             required("title", &R::title),
      required("question", &R::question),     required("artifact", &R::artifact),
  };
};

// The payload of the blocking plan.pending attention item.
struct PlanPendingPayload {
  std::string proposalId;
  std::string kind;
  std::string title;
  std::string question;
  // Just the path as plain text, not a PlanArtifact: a reader that needs the digest or size has to
  // get them through the proposal id.
  std::string artifactPath;
};

template <>
struct RecordTraits<PlanPendingPayload> {
  using R = PlanPendingPayload;
  static constexpr std::string_view name = "PlanPendingPayload";
  static inline const auto fields = std::tuple{
      required("proposalId", &R::proposalId), required("kind", &R::kind),
      required("title", &R::title),           required("question", &R::question),
      required("artifactPath", &R::artifactPath),
  };
};

// The resolution of the attention item when the user approved or rejected.
struct PlanResolutionNote {
  std::string action;
  std::string status;
  // Empty when the resolution names no such mode. The JSON then has "targetPermissionMode": null,
  // since the entry below is nullable.
  std::optional<std::string> targetPermissionMode;
  std::optional<std::string> targetMode;
};

template <>
struct RecordTraits<PlanResolutionNote> {
  using R = PlanResolutionNote;
  static constexpr std::string_view name = "PlanResolutionNote";
  // These four members appear under the same names and with the same null handling in
  // PlanResolvedAudit, which adds the ids and the execution. Keep the two alike when a member is
  // renamed or its helper changes.
  static inline const auto fields = std::tuple{
      required("action", &R::action),
      required("status", &R::status),
      nullable("targetPermissionMode", &R::targetPermissionMode),
      nullable("targetMode", &R::targetMode),
  };
};

// plan_approval_resolved
struct PlanResolvedAudit {
  std::string proposalId;
  std::string sessionId;
  std::string turnId;
  std::string toolCallId;
  std::string kind;
  std::string action;
  std::string status;
  std::optional<std::string> targetPermissionMode;
  std::optional<std::string> targetMode;
  // Kept apart from executionState as two optionals, and nothing in the type forces them to be set
  // together. Code that fills one should fill the other, or the entry names an execution without
  // its state.
  std::optional<std::string> executionId;
  std::optional<std::string> executionState;
};

template <>
struct RecordTraits<PlanResolvedAudit> {
  using R = PlanResolvedAudit;
  static constexpr std::string_view name = "PlanResolvedAudit";
  // Nullable keeps the shape fixed: a resolution with no execution still has "executionId": null
  // and "executionState": null, so every entry has the same eleven keys.
  static inline const auto fields = std::tuple{
      required("proposalId", &R::proposalId),
      required("sessionId", &R::sessionId),
      required("turnId", &R::turnId),
      required("toolCallId", &R::toolCallId),
      required("kind", &R::kind),
      required("action", &R::action),
      required("status", &R::status),
      nullable("targetPermissionMode", &R::targetPermissionMode),
      nullable("targetMode", &R::targetMode),
      nullable("executionId", &R::executionId),
      nullable("executionState", &R::executionState),
  };
};

// An approval that ended without an answer: the attention item's resolution, and with the
// proposal id the plan_approval_terminal entry.
struct PlanInterruption {
  // Decides which of the two uses the record serves: leave it empty for the attention item and set
  // it for the audit entry.
  std::optional<std::string> proposalId;
  std::string status;
  std::string errorCode;
};

template <>
struct RecordTraits<PlanInterruption> {
  using R = PlanInterruption;
  static constexpr std::string_view name = "PlanInterruption";
  // With proposalId empty the key is left out and the record has two members, status and
  // errorCode; with it set there are three. Making it nullable would add a null proposalId to the
  // attention item's resolution.
  static inline const auto fields = std::tuple{
      optional("proposalId", &R::proposalId),
      required("status", &R::status),
      required("errorCode", &R::errorCode),
  };
};

// plan_execution_claimed
struct ExecutionClaimedAudit {
  std::string proposalId;
  std::string sessionId;
  std::string executionId;
  // Required text with no default value, so a caller that forgets it writes an empty string, not a
  // missing key.
  std::string state;
};

template <>
struct RecordTraits<ExecutionClaimedAudit> {
  using R = ExecutionClaimedAudit;
  static constexpr std::string_view name = "ExecutionClaimedAudit";
  static inline const auto fields = std::tuple{
      required("proposalId", &R::proposalId),
      required("sessionId", &R::sessionId),
      required("executionId", &R::executionId),
      required("state", &R::state),
  };
};

// plan_execution_finished
struct ExecutionFinishedAudit {
  std::string proposalId;
  std::string sessionId;
  std::string executionId;
  // False unless the caller sets it, so an entry built without it states that the execution was
  // not returned to the agent.
  bool returnedToAgent = false;
  std::string status;
  // Independent of status: the type allows a failed status without a code, so a reader should
  // decide the outcome from status and treat the code as detail.
  std::optional<std::string> errorCode;
  std::optional<std::string> targetMode;
};

template <>
struct RecordTraits<ExecutionFinishedAudit> {
  using R = ExecutionFinishedAudit;
  static constexpr std::string_view name = "ExecutionFinishedAudit";
  // Both optional members are nullable, so an execution that ended without an error has
  // "errorCode": null. PlanInterruption differs, as errorCode is required there.
  static inline const auto fields = std::tuple{
      required("proposalId", &R::proposalId),
      required("sessionId", &R::sessionId),
      required("executionId", &R::executionId),
      required("returnedToAgent", &R::returnedToAgent),
      required("status", &R::status),
      nullable("errorCode", &R::errorCode),
      nullable("targetMode", &R::targetMode),
  };
};

}  // namespace host::records
