/*
 * Checks a JSON patch of a task's settings and merges it into the task's config document in place.
 * apply_config_patch validates first, copies the plain settings, then handles schedule and
 * workspace path and works out nextRunAt again. There a setting that the patch leaves out stays as
 * it is, and null clears it. Later steps can fail after earlier ones have changed config, so after
 * an error the document may be half patched and must not be saved.
 */
#include "core/base/utf8.hpp"
#include "stores/db/project_paths.hpp"
#include "domain/scheduled/automation.hpp"
#include "domain/scheduled/timing.hpp"
#include "domain/sessions/vocabulary.hpp"

namespace host::scheduled::automation {
namespace {

// Accepts a null pointer, so callers can pass an absent member straight in. The limit counts
// characters, not bytes: 256 pass and 257 do not.
bool model_text(const Json* v) {
  if (!v || !v->is_string()) return false;
  const auto& text = v->get_ref<const std::string&>();
  return !base::trim(text).empty() && base::count_chars(text) <= kMaxModelIdChars;
}

// Sets the member to the patch's value, or removes it for null.
void copy_or_remove(Json& config, const Json& patch, const char* name) {
  const Json* v = member(patch, name);
  if (!v) return;
  if (v->is_null())
    config.erase(name);
  else
    config[name] = *v;
}

}  // namespace

Status validate_config_input(const Json& patch) {
  if (const Json* v = member(patch, "thinkingLevel");
      v && !v->is_null() && !(v->is_string() && sessions::is_valid_thinking_level(v->get<std::string>())))
    return fail("thinkingLevel must be a supported session thinking level or null");
  if (const Json* v = member(patch, "permissionMode"); v && !v->is_null() && !config_permission_mode(v))
    return fail("permissionMode must be ask, accept-edits, auto, or null");
  // The two ids only make sense as a pair. Both absent, both null or both proper text pass; a
  // providerId alone, or a null providerId beside a modelId with text, is refused.
  const Json* provider = member(patch, "providerId");
  const Json* model = member(patch, "modelId");
  const bool both_absent = !provider && !model;
  const bool both_null = provider && model && provider->is_null() && model->is_null();
  if (!both_absent && !both_null && !(model_text(provider) && model_text(model)))
    return fail("providerId and modelId must be nonempty strings together, or both null");
  if (const Json* v = member(patch, "sessionMode"); v && !v->is_null() && !config_session_mode(v))
    return fail("sessionMode must be perRun, reuse, or null");
  return {};
}

void copy_config_settings(Json& config, const Json& patch) {
  copy_or_remove(config, patch, "thinkingLevel");
  copy_or_remove(config, patch, "permissionMode");
  copy_or_remove(config, patch, "sessionMode");
  const Json* provider = member(patch, "providerId");
  if (!provider && !member(patch, "modelId")) return;
  // A null provider removes both members, since a model without its provider names nothing.
  if (provider && provider->is_null()) {
    config.erase("providerId");
    config.erase("modelId");
    return;
  }
  // A half that is missing is written as null, so a new provider is never left paired with the old
  // model. Patches that went through validate_config_input do not get here with one half.
  config["providerId"] = provider ? *provider : Json(nullptr);
  const Json* model = member(patch, "modelId");
  config["modelId"] = model ? *model : Json(nullptr);
}

Status apply_config_patch(Json& config, const Json& patch, std::string_view cadence, std::int64_t now) {
  if (auto st = validate_config_input(patch); !st) return st;
  copy_config_settings(config, patch);
  if (const Json* s = member(patch, "schedule")) {
    if (s->is_null()) {
      config["schedule"] = nullptr;
      config["calendarConfigured"] = false;
    } else {
      auto schedule = deserialize_schedule(*s);
      if (!schedule) return std::unexpected(schedule.error());
      if (auto st = timing::validate_schedule_for_save(*schedule, cadence, now); !st) return st;
      // The stored schedule is compared in its encoded form. The comparison must come before the
      // assignment, because before points into config and would afterwards see the new value.
      const Json encoded = serialize_schedule(*schedule);
      const Json* before = member(config, "schedule");
      const bool same = before && *before == encoded;
      config["schedule"] = encoded;
      // A calendar cadence marks the schedule as configured. For another cadence a changed
      // schedule drops the mark, while sending the same schedule again leaves it alone.
      if (is_calendar(cadence))
        config["calendarConfigured"] = true;
      else if (!same)
        config["calendarConfigured"] = false;
    }
  }
  if (const Json* w = member(patch, "workspacePath")) {
    if (!w->is_null() && !w->is_string()) return fail("workspacePath must be a string or null");
    std::optional<std::string> path;
    // A path that cannot be normalized ends up as null, just like an explicit null.
    if (w->is_string()) path = db::repositories::normalize_project_path(w->get<std::string>());
    config["workspacePath"] = path ? Json(*path) : Json(nullptr);
  }
  if (const Json* d = member(patch, "deleteAfterRun"); d && d->is_boolean() && d->get<bool>() && cadence != "once")
    return fail("deleteAfterRun is only available for a once schedule");
  // The next run depends on these three members alone, so a change of, say, the model leaves
  // nextRunAt where it is. The schedule is read from the merged config, which lets a patch with
  // only a new cadence work with the stored schedule.
  if (member(patch, "schedule") || member(patch, "cadence") || member(patch, "enabled")) {
    std::optional<Schedule> schedule;
    if (const Json* s = member(config, "schedule")) schedule = schedule_from_config(*s);
    if (cadence == "once") {
      if (!schedule) return fail("a once schedule requires at");
      // Needed besides the check above, because the schedule may come from the stored config and
      // its time may no longer suit the present now.
      if (auto st = timing::validate_schedule_for_save(*schedule, "once", now); !st) return st;
    } else if (cadence == "interval" && (!schedule || !schedule->intervalMinutes)) {
      return fail("an interval schedule requires intervalMinutes");
    }
    std::optional<std::int64_t> next;
    if (schedule) next = timing::next_run_after(*schedule, cadence, now);
    config["nextRunAt"] = next ? Json(*next) : Json(nullptr);
  }
  return {};
}

}  // namespace host::scheduled::automation
