#pragma once
// The answers of the scheduled requests.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/records/codec.hpp"
#include "core/records/scheduled.hpp"

namespace host::records {

struct ScheduledTaskAnswer {
  ScheduledTaskRecord task;
};

struct ScheduledTasksAnswer {
  std::vector<ScheduledTaskRecord> tasks;
};

// The tasks whose runs are due, and one occurrence per run.
struct DueRunsAnswer {
  std::vector<std::string> ids;
  std::vector<TaskRunTrigger> occurrences;
};

struct TaskRunsAnswer {
  std::vector<TaskRunRecord> runs;
};

struct ScheduledImportAnswer {
  std::int64_t imported = 0;
  friend bool operator==(const ScheduledImportAnswer&, const ScheduledImportAnswer&) = default;
};

// A running run that was stopped; its session is null when it had none.
struct StoppedRunAnswer {
  bool ok = true;
  std::string run_id;
  std::optional<std::string> session_id;
  friend bool operator==(const StoppedRunAnswer&, const StoppedRunAnswer&) = default;
};

// What scheduled.stop answers, for the reference: {"ok": false} when no run of the task was
// running, else a StoppedRunAnswer, whose session is null when the run had none.
struct ScheduledStopAnswer {
  bool ok = false;
  std::optional<std::string> run_id;
  std::optional<std::string> session_id;
};

// A run handed to the shell to start its turn.
struct ScheduledRunStarted {
  std::string sessionId;
  std::string prompt;
  ScheduledTaskRecord task;
  std::string runId;
  std::string trigger;
  std::optional<std::string> scheduledFor;
};

template <>
struct RecordTraits<ScheduledRunStarted> {
  using R = ScheduledRunStarted;
  static constexpr std::string_view name = "ScheduledRunStarted";
  static inline const auto fields = std::tuple{
      required("sessionId", &R::sessionId),
      required("prompt", &R::prompt),
      required("task", &R::task),
      required("runId", &R::runId),
      required("trigger", &R::trigger),
      nullable("scheduledFor", &R::scheduledFor),
  };
};

template <>
struct RecordTraits<ScheduledTaskAnswer> {
  using R = ScheduledTaskAnswer;
  static constexpr std::string_view name = "ScheduledTaskAnswer";
  static inline const auto fields = std::tuple{
      required("task", &R::task),
  };
};

template <>
struct RecordTraits<ScheduledTasksAnswer> {
  using R = ScheduledTasksAnswer;
  static constexpr std::string_view name = "ScheduledTasksAnswer";
  static inline const auto fields = std::tuple{
      required("tasks", &R::tasks),
  };
};

template <>
struct RecordTraits<DueRunsAnswer> {
  using R = DueRunsAnswer;
  static constexpr std::string_view name = "DueRunsAnswer";
  static inline const auto fields = std::tuple{
      required("ids", &R::ids),
      required("occurrences", &R::occurrences),
  };
};

template <>
struct RecordTraits<TaskRunsAnswer> {
  using R = TaskRunsAnswer;
  static constexpr std::string_view name = "TaskRunsAnswer";
  static inline const auto fields = std::tuple{
      required("runs", &R::runs),
  };
};

template <>
struct RecordTraits<ScheduledImportAnswer> {
  using R = ScheduledImportAnswer;
  static constexpr std::string_view name = "ScheduledImportAnswer";
  static inline const auto fields = std::tuple{
      required("imported", &R::imported),
  };
};

template <>
struct RecordTraits<StoppedRunAnswer> {
  using R = StoppedRunAnswer;
  static constexpr std::string_view name = "StoppedRunAnswer";
  static inline const auto fields = std::tuple{
      required("ok", &R::ok),
      required("runId", &R::run_id),
      nullable("sessionId", &R::session_id),
  };
};

template <>
struct RecordTraits<ScheduledStopAnswer> {
  using R = ScheduledStopAnswer;
  static constexpr std::string_view name = "ScheduledStopAnswer";
  static inline const auto fields = std::tuple{
      required("ok", &R::ok),
      optional("runId", &R::run_id),
      optional("sessionId", &R::session_id),
  };
};

}  // namespace host::records
