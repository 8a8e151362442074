/*
 * Builds the JSON definitions that describe the scheduled-task tools: name, description, risk and
 * a parameter schema. The create and update tools share one set of task properties, and update
 * adds the id. The schemas only describe the arguments. execute_scheduled_tool checks them again
 * with its own lists and limits, so a change to a name or limit here needs the same change there.
 */
#include "rpc/requests/scheduled_tools.hpp"

namespace host::rpc::scheduled_tools {
namespace {

using Json = nlohmann::json;

constexpr const char* kManage = "Manage scheduled tasks in the calling session's project.";

// Both bounds are inclusive, as JSON Schema defines minimum and maximum.
Json int_range(int min, int max) { return Json{{"type", "integer"}, {"minimum", min}, {"maximum", max}}; }

// hour, minute and weekday are required for every cadence, even where they play no part. The tool
// code is more lenient and fills in 0 for them when the schedule holds an at.
Json schedule_schema() {
  return Json{{"type", "object"},
              {"additionalProperties", false},
              {"required", {"hour", "minute", "weekday"}},
              {"properties",
               {{"hour", int_range(0, 23)},
                {"minute", int_range(0, 59)},
                {"weekday", int_range(0, 6)},
                {"weekdays",
                 {{"type", "array"}, {"minItems", 1}, {"maxItems", 7}, {"uniqueItems", true}, {"items", int_range(0, 6)}}},
                {"intervalMinutes", int_range(5, 1440)},
                {"at", {{"type", "string"}, {"description", "RFC3339 absolute time for cadence once"}}}}}};
}

// The lengths 80 and 64000 equal kTitleChars and kPromptChars in the tool code, and the cadence
// names equal those in is_cadence.
Json task_properties() {
  return Json{{"title", {{"type", "string"}, {"minLength", 1}, {"maxLength", 80}}},
              {"prompt", {{"type", "string"}, {"minLength", 1}, {"maxLength", 64000}}},
              {"cadence", {{"type", "string"}, {"enum", {"manual", "hourly", "interval", "daily", "weekly", "once"}}}},
              {"enabled", {{"type", "boolean"}}},
              {"at", {{"type", "string"}, {"description", "RFC3339 absolute time, required when cadence is once"}}},
              {"deleteAfterRun", {{"type", "boolean"}, {"description", "Only valid with cadence once"}}},
              {"schedule", schedule_schema()}};
}

// additionalProperties is false, so the schema admits no field outside properties. This matches
// the refusal of unknown names when the tool is run.
Json definition(const char* name, const char* description, const char* risk, Json properties, Json required) {
  return Json{{"name", name},
              {"description", description},
              {"risk", risk},
              {"parameters",
               {{"type", "object"},
                {"additionalProperties", false},
                {"properties", std::move(properties)},
                {"required", std::move(required)}}}};
}

}  // namespace

Json build_scheduled_tool_definitions() {
  const Json task = task_properties();
  const Json id = Json{{"type", "string"}};
  // Copied before the id is added, so that the create tool does not offer one. For update only the
  // id is required, which allows a change to a single field.
  Json update = task;
  update["id"] = id;
  Json out = Json::array();
  out.push_back(definition("ScheduledTaskList", kManage, "low", Json::object(), Json::array()));
  out.push_back(definition("ScheduledTaskCreate", kManage, "medium", task, {"title", "prompt", "cadence"}));
  out.push_back(definition("ScheduledTaskUpdate", kManage, "medium", update, {"id"}));
  // The braces in {"id"} build a JSON array with one element, the form that required needs; a
  // plain string would not be a valid schema.
  out.push_back(definition("ScheduledTaskDelete", kManage, "medium", Json{{"id", id}}, {"id"}));
  out.push_back(definition("ScheduledTaskRun",
                           "Request an immediate run of a scheduled task. The desktop poller starts it; this call does "
                           "not wait for completion.",
                           "medium", Json{{"id", id}}, {"id"}));
  out.push_back(definition("ScheduledTaskSetEnabled", "Pause or resume a scheduled task in the calling session's project.",
                           "medium", Json{{"id", id}, {"enabled", {{"type", "boolean"}}}}, {"id", "enabled"}));
  return out;
}

}  // namespace host::rpc::scheduled_tools
