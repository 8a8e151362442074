/*
 * Holds the scheduled task, its runs, the trigger for one occurrence and the task copy kept with a
 * run, and pairs each struct with the tuple that the shared record Codec walks. Task and snapshot
 * share many members but list them in different orders and treat empty values differently, so
 * neither JSON form can stand in for the other. Cadence, mode, status and times are plain strings
 * here: the codec checks that they are strings, not what they say.
 */
#pragma once
// Scheduled tasks and their runs as the scheduled.* requests and the agent tools hand them out.
#include <cstdint>
#include <optional>
#include <string>

#include "core/records/codec.hpp"
#include "core/records/config_sync.hpp"

namespace host::records {

struct ScheduledTaskRecord {
  std::string id;
  std::string title;
  std::string prompt;
  std::string cadence;
  std::string mode;
  // Starts as true for records built in code; in JSON the member is required, so leaving it out is
  // an error and does not mean enabled.
  bool enabled = true;
  bool archived = false;
  std::string createdAt;
  std::string updatedAt;
  std::optional<std::string> lastRunAt;
  // A nested record of its own, which may be empty; cadence exists beside it as text, and nothing
  // here keeps the two in step.
  std::optional<Schedule> schedule;
  std::optional<std::string> nextRunAt;
  std::optional<std::string> workspacePath;
  std::optional<std::string> permissionMode;
  std::optional<std::string> providerId;
  std::optional<std::string> modelId;
  std::optional<std::string> thinkingLevel;
  std::string sessionMode;
  // Counting starts at 1 in a fresh record, as it does in the snapshot below, where the copied
  // value tells which state of the task a run used.
  std::int64_t revision = 1;
  std::string outputMode;
  std::optional<std::string> mergedSessionId;
  std::optional<std::string> expiresAt;
  std::optional<std::string> pauseReason;
  std::int64_t consecutiveErrors = 0;
  std::optional<std::string> lastError;
  std::optional<std::int64_t> lastDurationMs;
  bool deleteAfterRun = false;
  // Kept in memory only: not part of the JSON form.
  bool calendarConfigured = false;       // the schedule's time was confirmed for a calendar cadence
  // Needed because an empty workspacePath alone cannot tell a document that names the member
  // without a usable value from one that does not name it.
  bool workspacePathConfigured = false;  // the config document names a workspacePath, whatever its value
  // Compares the memory-only flags too. A record with calendarConfigured = true that is encoded
  // and read back has it false, and so is not equal to the one it came from.
  friend bool operator==(const ScheduledTaskRecord&, const ScheduledTaskRecord&) = default;
};

template <>
struct RecordTraits<ScheduledTaskRecord> {
  using R = ScheduledTaskRecord;
  static constexpr std::string_view name = "ScheduledTaskRecord";
  // The two Configured flags are absent on purpose of the JSON form; adding them here would put
  // them into every encoded task and into the names listed in errors.
  static inline const auto fields = std::tuple{
      required("id", &R::id),
      required("title", &R::title),
      required("prompt", &R::prompt),
      required("cadence", &R::cadence),
      required("mode", &R::mode),
      required("enabled", &R::enabled),
      required("archived", &R::archived),
      required("createdAt", &R::createdAt),
      required("updatedAt", &R::updatedAt),
      optional("lastRunAt", &R::lastRunAt),
      optional("schedule", &R::schedule),
      optional("nextRunAt", &R::nextRunAt),
      optional("workspacePath", &R::workspacePath),
      optional("permissionMode", &R::permissionMode),
      optional("providerId", &R::providerId),
      optional("modelId", &R::modelId),
      optional("thinkingLevel", &R::thinkingLevel),
      required("sessionMode", &R::sessionMode),
      required("revision", &R::revision),
      required("outputMode", &R::outputMode),
      optional("mergedSessionId", &R::mergedSessionId),
      optional("expiresAt", &R::expiresAt),
      optional("pauseReason", &R::pauseReason),
      required("consecutiveErrors", &R::consecutiveErrors),
      optional("lastError", &R::lastError),
      optional("lastDurationMs", &R::lastDurationMs),
      required("deleteAfterRun", &R::deleteAfterRun),
  };
};

struct TaskRunRecord {
  std::string id;
  std::string taskId;
  std::optional<std::string> sessionId;
  std::string status;
  std::optional<std::string> errorCode;
  std::string startedAt;
  std::optional<std::string> endedAt;
  std::optional<std::string> scheduledFor;
  std::optional<std::string> trigger;
  // Can be empty, unlike the task's own revision, so compare it only after testing that it holds a
  // value.
  std::optional<std::int64_t> taskRevision;
  friend bool operator==(const TaskRunRecord&, const TaskRunRecord&) = default;
};

template <>
struct RecordTraits<TaskRunRecord> {
  using R = TaskRunRecord;
  static constexpr std::string_view name = "TaskRunRecord";
  // Mixes two kinds of members that may be empty: sessionId, errorCode and endedAt are nullable,
  // while scheduledFor, trigger and taskRevision are optional. Keep a new member's kind in line
  // with what its readers expect for an empty value.
  static inline const auto fields = std::tuple{
      required("id", &R::id),
      required("taskId", &R::taskId),
      nullable("sessionId", &R::sessionId),
      required("status", &R::status),
      nullable("errorCode", &R::errorCode),
      required("startedAt", &R::startedAt),
      nullable("endedAt", &R::endedAt),
      optional("scheduledFor", &R::scheduledFor),
      optional("trigger", &R::trigger),
      optional("taskRevision", &R::taskRevision),
  };
};

// One due or missed occurrence handed to the shell.
struct TaskRunTrigger {
  std::string id;
  std::string scheduledFor;
  // Required here but optional in TaskRunRecord, so a run can be stored without one while an
  // occurrence cannot be read without it.
  std::string trigger;
  // Starts as false and is written in either case, being a required member.
  bool catchUp = false;
  std::optional<std::string> missedReason;
  friend bool operator==(const TaskRunTrigger&, const TaskRunTrigger&) = default;
};

template <>
struct RecordTraits<TaskRunTrigger> {
  using R = TaskRunTrigger;
  static constexpr std::string_view name = "TaskRunTrigger";
  static inline const auto fields = std::tuple{
      required("id", &R::id),
      required("scheduledFor", &R::scheduledFor),
      required("trigger", &R::trigger),
      required("catchUp", &R::catchUp),
      optional("missedReason", &R::missedReason),
  };
};

// The task as it stood when a run started, kept with the run.
struct TaskRunSnapshot {
  // Holds the settings of the task and leaves out what changes from run to run, such as lastRunAt,
  // nextRunAt and consecutiveErrors. A setting added to the task has to be added here as well if
  // runs are to keep it. The struct declares no operator==, so two snapshots cannot be compared
  // directly.
  std::string id;
  std::string title;
  std::string prompt;
  std::string cadence;
  std::optional<Schedule> schedule;
  std::string mode;
  std::optional<std::string> workspacePath;
  std::optional<std::string> permissionMode;
  std::optional<std::string> providerId;
  std::optional<std::string> modelId;
  std::optional<std::string> thinkingLevel;
  std::string outputMode;
  std::string sessionMode;
  std::optional<std::string> expiresAt;
  std::int64_t revision = 1;
};

template <>
struct RecordTraits<TaskRunSnapshot> {
  using R = TaskRunSnapshot;
  static constexpr std::string_view name = "TaskRunSnapshot";
  // Schedule stands before mode, so mode is element 5 here and element 4 in the task's array form,
  // counted from 0. Members that are optional in the task, such as workspacePath and modelId, are
  // nullable here.
  static inline const auto fields = std::tuple{
      required("id", &R::id),
      required("title", &R::title),
      required("prompt", &R::prompt),
      required("cadence", &R::cadence),
      nullable("schedule", &R::schedule),
      required("mode", &R::mode),
      nullable("workspacePath", &R::workspacePath),
      nullable("permissionMode", &R::permissionMode),
      nullable("providerId", &R::providerId),
      nullable("modelId", &R::modelId),
      nullable("thinkingLevel", &R::thinkingLevel),
      required("outputMode", &R::outputMode),
      required("sessionMode", &R::sessionMode),
      nullable("expiresAt", &R::expiresAt),
      required("revision", &R::revision),
  };
};

}  // namespace host::records
