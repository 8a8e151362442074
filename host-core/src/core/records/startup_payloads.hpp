#pragma once
// What the start-up settling writes into notifications and the audit log about work a
// previous process left unfinished.
#include <optional>
#include <string>

#include "core/records/codec.hpp"

namespace host::records {

// The scheduled run a turn outcome belongs to ("scheduledTask" of its payload).
struct ScheduledTaskRef {
  std::string runId;
  std::string taskId;
  std::string title;
};

template <>
struct RecordTraits<ScheduledTaskRef> {
  using R = ScheduledTaskRef;
  static constexpr std::string_view name = "ScheduledTaskRef";
  static inline const auto fields = std::tuple{
      required("runId", &R::runId),
      required("taskId", &R::taskId),
      required("title", &R::title),
  };
};

// The resolution of a prompt that a restart left open.
struct RestartResolution {
  std::string reason;
};

template <>
struct RecordTraits<RestartResolution> {
  using R = RestartResolution;
  static constexpr std::string_view name = "RestartResolution";
  static inline const auto fields = std::tuple{
      required("reason", &R::reason),
  };
};

// The audit entry of a pending plan approval the restart interrupted.
struct PlanApprovalInterrupted {
  std::string proposalId;
  std::string sessionId;
  std::string turnId;
  std::string toolCallId;
  std::string status;
  std::string errorCode;
  std::string reason;
};

template <>
struct RecordTraits<PlanApprovalInterrupted> {
  using R = PlanApprovalInterrupted;
  static constexpr std::string_view name = "PlanApprovalInterrupted";
  static inline const auto fields = std::tuple{
      required("proposalId", &R::proposalId),
      required("sessionId", &R::sessionId),
      required("turnId", &R::turnId),
      required("toolCallId", &R::toolCallId),
      required("status", &R::status),
      required("errorCode", &R::errorCode),
      required("reason", &R::reason),
  };
};

// The resolution of that approval's notification.
struct PlanApprovalResolution {
  std::string status;
  std::string errorCode;
  std::string reason;
};

template <>
struct RecordTraits<PlanApprovalResolution> {
  using R = PlanApprovalResolution;
  static constexpr std::string_view name = "PlanApprovalResolution";
  static inline const auto fields = std::tuple{
      required("status", &R::status),
      required("errorCode", &R::errorCode),
      required("reason", &R::reason),
  };
};

// The audit entry of a plan execution the restart interrupted.
struct PlanExecutionInterrupted {
  std::string proposalId;
  std::string sessionId;
  std::optional<std::string> executionId;
  std::string errorCode;
  std::string reason;
};

template <>
struct RecordTraits<PlanExecutionInterrupted> {
  using R = PlanExecutionInterrupted;
  static constexpr std::string_view name = "PlanExecutionInterrupted";
  static inline const auto fields = std::tuple{
      required("proposalId", &R::proposalId),
      required("sessionId", &R::sessionId),
      nullable("executionId", &R::executionId),
      required("errorCode", &R::errorCode),
      required("reason", &R::reason),
  };
};

}  // namespace host::records
