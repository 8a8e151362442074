#pragma once
// A stored scheduled task read into its record, and the small rules for the config document
// (`config_json`) and the task inputs that the store and the task update share.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "stores/db/connection.hpp"
#include "core/records/json_member.hpp"
#include "core/records/scheduled.hpp"

namespace host::scheduled {

using Json = nlohmann::json;
using records::Schedule;
using records::ScheduledTaskRecord;

inline constexpr int kTaskLimit = 50;

// The 20 columns every whole-task query selects, in the order task_from_row reads them.
inline constexpr db::SqlPiece kTaskSelect =
    "SELECT id, title, prompt, cadence, config_json, enabled, created_at, updated_at, last_run_at, archived, "
    "revision, output_mode, merged_session_id, expires_at, pause_reason, consecutive_errors, last_error, "
    "last_duration_ms, delete_after_run, next_run_at FROM scheduled_tasks ";

ScheduledTaskRecord task_from_row(const db::Row& row);
// The same row without the times that stay on this device (created, updated, last and next
// run), left empty: a reader that sends only the definition does not format them.
ScheduledTaskRecord task_definition_from_row(const db::Row& row);

Json serialize_task(const ScheduledTaskRecord& task);
Json serialize_schedule(const Schedule& schedule);
// The task frozen into a run row.
Json build_run_snapshot(const ScheduledTaskRecord& task);

// Strict decoding; the failure is the JSON reader's message.
Result<Schedule> deserialize_schedule(const Json& value);
// None for a value that does not decode.
std::optional<Schedule> schedule_from_config(const Json& value);

// An object value, or text holding an object; anything else gives an empty object.
Json config_object_from_value(const Json* value);
Json parse_config_text(std::string_view text);
// `configJson`, else `config_json`, else `config`: the first one present, whatever its value.
const Json* input_config_member(const Json& input);
std::string config_text_with_mode(Json config, std::string_view mode);
std::string config_mode(const Json& config);
std::string input_mode(const Json& input);
std::optional<std::string> config_permission_mode(const Json* value);
std::optional<std::string> config_session_mode(const Json* value);
std::optional<std::int64_t> config_next_run_at(std::optional<std::int64_t> column, const Json& config);
std::string normalize_cadence(const Json* value);
std::string normalize_output_mode(const Json* output_mode, std::string_view session_mode);
// An integer (a non-negative one within 63 bits), or RFC 3339 text (a text that does not
// read gives the current time); anything else none.
std::optional<std::int64_t> json_time_ms(const Json* value);
// A JSON integer without fraction: a non-negative one must fit in 63 bits.
std::optional<std::int64_t> json_integer(const Json* value);

// Member lookup on any value; none on a non-object.
using records::member;
bool is_calendar(std::string_view cadence);
// The instant of a record's text time; none when absent.
std::optional<std::int64_t> record_time_ms(const std::optional<std::string>& text);

}  // namespace host::scheduled
