/*
 * Defines the shared records for a plan or goal submission, which the answer and audit records
 * nest or draw on. A submission becomes a PlanApproval pointing at its PlanArtifact; an approved
 * one leads to a PlanExecution that refers back through proposalId, and a SessionGoal does the
 * same for a goal. The RecordTraits specialisations list the members for the codec, and those of
 * the nested types stand before the types that hold them.
 */
#pragma once
// Plan and goal submissions as the shell sees them: the artifact file record, the approval,
// the execution an approval queues, and a session's goal.
#include <cstdint>
#include <optional>
#include <string>

#include "core/records/codec.hpp"

namespace host::records {

// The markdown file of a submission, relative to the workspace, pinned by size and digest.
struct PlanArtifact {
  std::string relativePath;
  // A string can hold anything, so the length and lower case are for the code that fills it to
  // keep. The equality below compares text, and the same digest in upper case would count as
  // different.
  std::string sha256;  // 64 lower-case hexadecimal digits
  std::uint64_t sizeBytes = 0;
  friend bool operator==(const PlanArtifact&, const PlanArtifact&) = default;
};

template <>
struct RecordTraits<PlanArtifact> {
  using R = PlanArtifact;
  static constexpr std::string_view name = "PlanArtifact";
  static inline const auto fields = std::tuple{
      required("relativePath", &R::relativePath),
      required("sha256", &R::sha256),
      required("sizeBytes", &R::sizeBytes),
  };
};

// One row of plan_approvals. Times are RFC 3339 texts; `plan` and `markdown` hold the same text.
struct PlanApproval {
  std::string id;
  std::string sessionId;
  std::string turnId;
  std::string toolCallId;
  std::string kind;
  std::string plan;
  // Both members are required in the JSON and neither is derived from the other here, so code that
  // sets or edits plan has to set markdown too.
  std::string markdown;
  std::string title;
  std::string question;
  std::string status;
  std::string createdAt;
  std::string updatedAt;
  // This and the other std::optional members go with optional entries below: while an approval is
  // unresolved, keys such as resolvedAt and action are absent, not null.
  std::optional<std::string> expiresAt;
  std::optional<std::string> resolvedAt;
  std::optional<std::string> action;
  std::optional<std::string> targetPermissionMode;
  std::optional<std::string> errorCode;
  std::optional<PlanArtifact> artifact;
  // Counts from 1, so a freshly built approval is already at its first version and 0 is not a
  // starting value.
  std::int64_t version = 1;
  std::optional<std::string> executionId;
  std::optional<std::string> executionState;
  std::optional<std::string> targetMode;
  friend bool operator==(const PlanApproval&, const PlanApproval&) = default;
};

template <>
struct RecordTraits<PlanApproval> {
  using R = PlanApproval;
  static constexpr std::string_view name = "PlanApproval";
  // The nested artifact is encoded through its own RecordTraits, so a change to PlanArtifact also
  // changes the JSON of approvals, executions and goals.
  static inline const auto fields = std::tuple{
      required("id", &R::id),
      required("sessionId", &R::sessionId),
      required("turnId", &R::turnId),
      required("toolCallId", &R::toolCallId),
      required("kind", &R::kind),
      required("plan", &R::plan),
      required("markdown", &R::markdown),
      required("title", &R::title),
      required("question", &R::question),
      required("status", &R::status),
      required("createdAt", &R::createdAt),
      required("updatedAt", &R::updatedAt),
      optional("expiresAt", &R::expiresAt),
      optional("resolvedAt", &R::resolvedAt),
      optional("action", &R::action),
      optional("targetPermissionMode", &R::targetPermissionMode),
      optional("errorCode", &R::errorCode),
      optional("artifact", &R::artifact),
      required("version", &R::version),
      optional("executionId", &R::executionId),
      optional("executionState", &R::executionState),
      optional("targetMode", &R::targetMode),
  };
};

// The execution of an approved plan, as handed to the shell.
struct PlanExecution {
  std::string id;
  std::string proposalId;
  std::string sessionId;
  std::string kind;
  std::string plan;
  std::string title;
  std::string question;
  // Optional in PlanApproval but required here, as is targetPermissionMode. Code that builds an
  // execution from an approval has to have both values at hand, because an execution can't express
  // their absence.
  PlanArtifact artifact;
  std::string targetPermissionMode;
  std::string state;
  friend bool operator==(const PlanExecution&, const PlanExecution&) = default;
};

template <>
struct RecordTraits<PlanExecution> {
  using R = PlanExecution;
  static constexpr std::string_view name = "PlanExecution";
  static inline const auto fields = std::tuple{
      required("id", &R::id),
      required("proposalId", &R::proposalId),
      required("sessionId", &R::sessionId),
      required("kind", &R::kind),
      required("plan", &R::plan),
      required("title", &R::title),
      required("question", &R::question),
      required("artifact", &R::artifact),
      required("targetPermissionMode", &R::targetPermissionMode),
      required("state", &R::state),
  };
};

// A session's one goal; `state` is derived on every read, never stored.
struct SessionGoal {
  std::string sessionId;
  std::string proposalId;
  std::string title;
  std::string question;
  std::string contract;
  PlanArtifact artifact;
  std::int64_t revision = 1;
  // Takes part in the equality below like a stored member, so two reads of an unchanged goal can
  // compare unequal when the derived state has moved on.
  std::string state;
  std::optional<std::string> turnId;
  // A number here, while PlanApproval.updatedAt is text; the two can't be compared or copied
  // without conversion.
  std::int64_t updatedAt = 0;  // milliseconds
  friend bool operator==(const SessionGoal&, const SessionGoal&) = default;
};

template <>
struct RecordTraits<SessionGoal> {
  using R = SessionGoal;
  static constexpr std::string_view name = "SessionGoal";
  static inline const auto fields = std::tuple{
      required("sessionId", &R::sessionId),
      required("proposalId", &R::proposalId),
      required("title", &R::title),
      required("question", &R::question),
      required("contract", &R::contract),
      required("artifact", &R::artifact),
      required("revision", &R::revision),
      required("state", &R::state),
      optional("turnId", &R::turnId),
      required("updatedAt", &R::updatedAt),
  };
};

// Gives callers a plain function for an approval's JSON. It has to stay below the RecordTraits
// specialisation, which encode needs, and inline lets several source files include the header
// without duplicate definitions.
inline Json serialize_plan_approval(const PlanApproval& a) { return encode(a); }

}  // namespace host::records
