/*
 * Builds the JSON payload for a missed scheduled run out of two nested records: a reference to the
 * task, whose type comes from startup_payloads.hpp, and the details of the miss. Each has a
 * RecordTraits table that makes its members required. None of the structs here defines a
 * comparison.
 */
#pragma once
// Payloads and resolutions the notification store writes itself.
#include <string>

#include "core/records/codec.hpp"
#include "core/records/startup_payloads.hpp"

namespace host::records {

struct ScheduledMissedInfo {
  std::string scheduledFor;  // RFC 3339
  std::string reason;
  bool catchUp = false;
};

template <>
struct RecordTraits<ScheduledMissedInfo> {
  using R = ScheduledMissedInfo;
  static constexpr std::string_view name = "ScheduledMissedInfo";
  static inline const auto fields = std::tuple{
      required("scheduledFor", &R::scheduledFor),
      required("reason", &R::reason),
      required("catchUp", &R::catchUp),
  };
};

// The payload of a "scheduled.missed" item.
struct ScheduledMissedPayload {
  // The two parts stay separate objects: {"scheduledTask": {...}, "scheduledMissed":
  // {"scheduledFor": "...", "reason": "...", "catchUp": false}}.
  ScheduledTaskRef scheduledTask;
  ScheduledMissedInfo scheduledMissed;
};

template <>
struct RecordTraits<ScheduledMissedPayload> {
  using R = ScheduledMissedPayload;
  static constexpr std::string_view name = "ScheduledMissedPayload";
  static inline const auto fields = std::tuple{
      required("scheduledTask", &R::scheduledTask),
      required("scheduledMissed", &R::scheduledMissed),
  };
};

}  // namespace host::records
