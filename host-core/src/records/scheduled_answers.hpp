/*
 * Defines the records that answer scheduled-task requests. Each is a plain struct paired with a
 * RecordTraits specialization, whose field tuple ties a JSON member name to a struct member for
 * the shared record codec. The structs hold data and comparison only, so the code that builds an
 * answer must fill it in completely before encoding.
 */
#pragma once
// The answers of the scheduled requests.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "records/codec.hpp"

namespace host::records {

struct ScheduledTaskAnswer {
  // Kept as ready JSON, so this record puts no rule on the shape of a task.
  Json task;
  friend bool operator==(const ScheduledTaskAnswer&, const ScheduledTaskAnswer&) = default;
};

struct ScheduledTasksAnswer {
  std::vector<Json> tasks;
  friend bool operator==(const ScheduledTasksAnswer&, const ScheduledTasksAnswer&) = default;
};

// The tasks whose runs are due, and one occurrence per run.
struct DueRunsAnswer {
  std::vector<std::string> ids;
  // Nothing in this type ties the length of this list to that of ids; the code that fills both has
  // to keep them in step.
  std::vector<Json> occurrences;
  friend bool operator==(const DueRunsAnswer&, const DueRunsAnswer&) = default;
};

struct TaskRunsAnswer {
  std::vector<Json> runs;
  friend bool operator==(const TaskRunsAnswer&, const TaskRunsAnswer&) = default;
};

struct ScheduledImportAnswer {
  std::int64_t imported = 0;
  friend bool operator==(const ScheduledImportAnswer&, const ScheduledImportAnswer&) = default;
};

// A running run that was stopped; its session is null when it had none.
struct StoppedRunAnswer {
  // Starts true, so building the answer for a stopped run only needs the run id and, if there is
  // one, the session.
  bool ok = true;
  std::string run_id;
  std::optional<std::string> session_id;
  friend bool operator==(const StoppedRunAnswer&, const StoppedRunAnswer&) = default;
};

// A member added to the struct must also be added to this tuple. Equality is defaulted and picks
// up new members by itself, but the field table does not.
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

// The JSON names differ from the C++ ones here: run_id is "runId" and session_id is "sessionId".
// Renaming a C++ member leaves the JSON alone, while changing the quoted text changes what clients
// see.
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

}  // namespace host::records
