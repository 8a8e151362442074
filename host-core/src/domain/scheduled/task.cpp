/*
 * Turns loose JSON and database rows into typed task values, and records back into JSON. Small
 * readers pick one member and answer none, or a default, when it is missing or has the wrong type,
 * so a damaged setting does not make a whole task unreadable; deserialize_schedule is the
 * exception and reports its error. read_task_row brings them together: it parses the config text
 * of a row, then fills the record from columns and config. The input helpers serve the opposite
 * direction, preparing values before they are stored.
 */
#include "domain/scheduled/task.hpp"

#include <limits>

#include "core/base/clock.hpp"
#include "core/base/utf8.hpp"
#include "stores/db/project_paths.hpp"
#include "domain/sessions/vocabulary.hpp"

namespace host::scheduled {
namespace {

std::optional<std::string> text_of(const Json* value) {
  if (!value || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

// The text comes back untrimmed; trimming decides only whether it counts as blank.
std::optional<std::string> blank_checked(const Json* value) {
  auto text = text_of(value);
  if (!text || base::trim(*text).empty()) return std::nullopt;
  return text;
}

// `mode`, else `operatingMode`: a present but non-text `mode` blocks the fallback.
std::optional<std::string> mode_member(const Json& object) {
  if (const Json* m = member(object, "mode")) return text_of(m);
  return text_of(member(object, "operatingMode"));
}

}  // namespace


bool is_calendar(std::string_view cadence) { return cadence == "daily" || cadence == "weekly"; }

std::optional<std::int64_t> record_time_ms(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return base::parse_rfc3339_ms(*text);
}

// Fractions, text and null give none. The unsigned case has to come first because
// is_number_integer is also true for unsigned values: 9223372036854775808, one above the signed
// maximum, would otherwise turn negative instead of giving none.
std::optional<std::int64_t> json_integer(const Json* value) {
  if (!value) return std::nullopt;
  if (value->is_number_unsigned()) {
    const auto u = value->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (value->is_number_integer()) return value->get<std::int64_t>();
  return std::nullopt;
}

// Takes integer milliseconds as they are, or RFC 3339 text converted to them.
std::optional<std::int64_t> json_time_ms(const Json* value) {
  if (auto n = json_integer(value)) return n;
  if (value && value->is_string()) return base::parse_rfc3339_ms(value->get<std::string>());
  return std::nullopt;
}

// The config may arrive as an object or as text holding one. Callers get an object in every case,
// an empty one when the value is unusable, so they can look up members without checking.
Json config_object_from_value(const Json* value) {
  if (!value) return Json::object();
  if (value->is_object()) return *value;
  if (value->is_string()) return parse_config_text(value->get<std::string>());
  return Json::object();
}

Json parse_config_text(std::string_view text) {
  // The last argument turns exceptions off: bad text comes back as a discarded value, tested
  // below. Valid JSON that is not an object, such as [1], also becomes {}.
  Json parsed = Json::parse(text, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return Json::object();
  return parsed;
}

// The first name present wins, whatever its type. With configJson set to 5 and a proper object
// under config, the result is the 5, which config_object_from_value then turns into {}.
const Json* input_config_member(const Json& input) {
  for (const char* name : {"configJson", "config_json", "config"})
    if (const Json* v = member(input, name)) return v;
  return nullptr;
}

std::string config_text_with_mode(Json config, std::string_view mode) {
  if (!config.is_object()) config = Json::object();
  // Overwrites any earlier mode. An operatingMode left in the config has no effect from here on,
  // since mode_member looks at `mode` first.
  config["mode"] = std::string(mode);
  return config.dump();
}

std::string config_mode(const Json& config) { return sessions::normalize_session_mode(mode_member(config)); }

// A mode at the top level of the input hides the one in its config, even when it is not text: the
// normalizer then receives none and the config is not consulted.
std::string input_mode(const Json& input) {
  if (member(input, "mode") || member(input, "operatingMode"))
    return sessions::normalize_session_mode(mode_member(input));
  return config_mode(config_object_from_value(input_config_member(input)));
}

std::optional<std::string> config_permission_mode(const Json* value) {
  auto text = text_of(value);
  if (text && (*text == "ask" || *text == "accept-edits" || *text == "auto")) return text;
  return std::nullopt;
}

std::optional<std::string> config_session_mode(const Json* value) {
  auto text = text_of(value);
  if (text && (*text == "reuse" || *text == "perRun")) return text;
  return std::nullopt;
}

// The column wins: column 2000 with config 1000 gives 2000. The config value counts when the
// column is NULL, so clearing a next run time means clearing both.
std::optional<std::int64_t> config_next_run_at(std::optional<std::int64_t> column, const Json& config) {
  if (column) return column;
  return json_integer(member(config, "nextRunAt"));
}

// Matching is exact, so "Daily" becomes "manual". list_due_tasks skips that cadence, which keeps a
// task with an unknown cadence from running on a schedule.
std::string normalize_cadence(const Json* value) {
  auto text = text_of(value);
  for (const char* known : {"once", "daily", "hourly", "weekly", "manual", "interval"})
    if (text && *text == known) return *text;
  return "manual";
}

// A recognised output mode stands even against the session mode: "independent" with "reuse" stays
// "independent". Otherwise "reuse" gives "merged".
std::string normalize_output_mode(const Json* output_mode, std::string_view session_mode) {
  auto text = text_of(output_mode);
  if (text && (*text == "merged" || *text == "independent")) return *text;
  return session_mode == "reuse" ? "merged" : "independent";
}

Result<Schedule> deserialize_schedule(const Json& value) {
  auto decoded = records::decode_value<Schedule>(value);
  if (!decoded) return std::unexpected(Error(decoded.error()));
  return std::move(*decoded);
}

// Unlike deserialize_schedule, drops the error: a stored schedule that does not decode leaves the
// task readable, without a schedule.
std::optional<Schedule> schedule_from_config(const Json& value) {
  auto decoded = records::decode_value<Schedule>(value);
  if (!decoded) return std::nullopt;
  return std::move(*decoded);
}

Json serialize_schedule(const Schedule& schedule) { return records::encode(schedule); }
Json serialize_task(const ScheduledTaskRecord& task) { return records::encode(task); }

Json build_run_snapshot(const ScheduledTaskRecord& task) {
  // Filled by position, so the order must follow the fields of TaskRunSnapshot. Several neighbours
  // have the same type, and swapping them would still compile.
  records::TaskRunSnapshot s{task.id,          task.title,          task.prompt,       task.cadence,
                             task.schedule,    task.mode,           task.workspacePath, task.permissionMode,
                             task.providerId,  task.modelId,        task.thinkingLevel, task.outputMode,
                             task.sessionMode, task.expiresAt,      task.revision};
  return records::encode(s);
}

namespace {

// Column numbers follow the select list in kTaskSelect; a change there must be matched here. With
// `home_times` false, the created, updated, last-run and next-run times stay unset, while
// expiresAt is still filled.
ScheduledTaskRecord read_task_row(const db::Row& row, bool home_times) {
  const Json config = parse_config_text(row.text(4));
  ScheduledTaskRecord t;
  t.id = row.text(0);
  t.title = row.text(1);
  t.prompt = row.text(2);
  t.cadence = row.text(3);
  // A config without the flag takes it from the cadence: "weekly" gives true, "hourly" false.
  if (const Json* c = member(config, "calendarConfigured"); c && c->is_boolean())
    t.calendarConfigured = c->get<bool>();
  else
    t.calendarConfigured = is_calendar(t.cadence);
  auto provider = blank_checked(member(config, "providerId"));
  auto model = blank_checked(member(config, "modelId"));
  // Provider and model are taken as a pair; if either is missing or blank, both stay unset.
  if (provider && model) {
    t.providerId = std::move(provider);
    t.modelId = std::move(model);
  }
  t.mode = config_mode(config);
  t.enabled = row.boolean(5);
  t.archived = row.boolean(9);
  if (home_times) {
    t.createdAt = base::format_rfc3339_ms(row.int64(6));
    t.updatedAt = base::format_rfc3339_ms(row.int64(7));
    if (auto last = row.opt_int64(8)) t.lastRunAt = base::format_rfc3339_ms(*last);
    if (auto next = config_next_run_at(row.opt_int64(19), config)) t.nextRunAt = base::format_rfc3339_ms(*next);
  }
  if (const Json* s = member(config, "schedule")) t.schedule = schedule_from_config(*s);
  const Json* workspace = member(config, "workspacePath");
  // Records that the key is present, apart from whether it is usable: a value of 5 sets the flag
  // but leaves workspacePath unset.
  t.workspacePathConfigured = workspace != nullptr;
  if (workspace && workspace->is_string())
    t.workspacePath = db::repositories::normalize_project_path(workspace->get<std::string>());
  t.permissionMode = config_permission_mode(member(config, "permissionMode"));
  if (auto level = text_of(member(config, "thinkingLevel")); level && sessions::is_valid_thinking_level(*level))
    t.thinkingLevel = std::move(level);
  t.outputMode = row.text(11);
  // Needs outputMode from the line above. A merged task is read as "reuse" even if its config says
  // "perRun"; otherwise the config decides, with "perRun" as the default.
  t.sessionMode = t.outputMode == "merged" ? "reuse" : config_session_mode(member(config, "sessionMode")).value_or("perRun");
  t.revision = row.int64(10);
  t.mergedSessionId = row.opt_text(12);
  if (auto expires = row.opt_int64(13)) t.expiresAt = base::format_rfc3339_ms(*expires);
  t.pauseReason = row.opt_text(14);
  t.consecutiveErrors = row.int64(15);
  t.lastError = row.opt_text(16);
  t.lastDurationMs = row.opt_int64(17);
  t.deleteAfterRun = row.boolean(18);
  return t;
}

}  // namespace

ScheduledTaskRecord task_from_row(const db::Row& row) { return read_task_row(row, true); }

ScheduledTaskRecord task_definition_from_row(const db::Row& row) { return read_task_row(row, false); }

}  // namespace host::scheduled
