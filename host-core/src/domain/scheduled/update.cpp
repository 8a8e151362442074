/*
 * Turns a JSON patch into a single UPDATE of one task row and returns the row read back.
 * update_task merges the patch's config into the stored document, lets
 * automation::apply_config_patch work on the result, and then settles expiry, the enabled flag and
 * the next run. The next run is taken from the document last, after disabling may have cleared it.
 * A refusal or failed check returns before the UPDATE, so the row stays as it was.
 */
#include "domain/scheduled/update.hpp"

#include "core/base/clock.hpp"
#include "domain/scheduled/automation.hpp"
#include "domain/scheduled/store.hpp"
#include "domain/scheduled/timing.hpp"
#include "domain/sessions/vocabulary.hpp"

namespace host::scheduled::update {
namespace {

// A value of the wrong type counts as absent, and COALESCE in the UPDATE then keeps the column. A
// null title therefore leaves the stored title alone.
std::optional<std::string> text_member(const Json& patch, const char* name) {
  const Json* v = member(patch, name);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::optional<bool> bool_member(const Json& patch, const char* name) {
  const Json* v = member(patch, name);
  if (!v || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

// The stored document with the patch's config members laid over it and its mode fixed.
std::string merged_config_text(const std::string& stored, const Json& patch) {
  Json doc = parse_config_text(stored);
  const Json given = config_object_from_value(input_config_member(patch));
  // The merge is shallow: stored {"a":{"x":1,"y":2}} with given {"a":{"x":3}} becomes
  // {"a":{"x":3}}. A null value is stored as null and does not remove the key.
  for (auto it = given.begin(); it != given.end(); ++it) doc[it.key()] = it.value();
  // The patch's own mode comes first, then the merged document's. The first member present
  // decides, so one that is not text gives "agent" without trying the next.
  const Json* mode = member(patch, "mode");
  if (!mode) mode = member(patch, "operatingMode");
  if (!mode) mode = member(doc, "mode");
  if (!mode) mode = member(doc, "operatingMode");
  const std::string normal =
      mode && mode->is_string() ? sessions::normalize_session_mode(mode->get<std::string>()) : "agent";
  return config_text_with_mode(std::move(doc), normal);
}

}  // namespace

// Without a current schedule, a value that decodes is a change. With one, a value that does not
// decode is a change too.
bool schedule_changed(const ScheduledTaskRecord& current, std::string_view cadence, const Json& value) {
  auto decoded = schedule_from_config(value);
  if (!current.schedule) return decoded.has_value();
  if (!decoded) return true;
  return !timing::schedules_equivalent(*decoded, *current.schedule, cadence);
}

// A task disabled with the reason 'manual' is left out, so a new schedule alone does not switch it
// back on.
bool is_reenable_candidate(const ScheduledTaskRecord& t) {
  if (t.enabled || t.archived) return false;
  return t.pauseReason == "expired" || (!t.pauseReason && t.cadence == "once");
}

Result<std::optional<ScheduledTaskRecord>> update_task(db::DbConnection& db, const Json& patch) {
  using None = std::optional<ScheduledTaskRecord>;
  const auto id = text_member(patch, "id");
  if (!id) return None();
  std::optional<std::string> new_cadence;
  if (const Json* c = member(patch, "cadence"); c && c->is_string()) new_cadence = normalize_cadence(c);

  auto stored = db.query_optional("SELECT config_json FROM scheduled_tasks WHERE id = ?1",
                                  [](const db::Row& r) { return r.text(0); }, *id);
  if (!stored) return std::unexpected(stored.error());
  if (!*stored) return None();
  // Without a mode or config in the patch, the stored text skips the merge and its mode is not
  // normalized.
  const bool has_config = member(patch, "mode") || member(patch, "operatingMode") || input_config_member(patch);
  const std::string text = has_config ? merged_config_text(**stored, patch) : **stored;
  Json doc = parse_config_text(text);

  auto loaded = get_task(db, *id);
  if (!loaded) return std::unexpected(loaded.error());
  const std::optional<ScheduledTaskRecord>& current = *loaded;
  if (!member(doc, "calendarConfigured")) doc["calendarConfigured"] = current ? current->calendarConfigured : false;
  const std::string cadence = new_cadence ? *new_cadence : current ? current->cadence : "manual";
  const std::int64_t now = base::now_ms();
  if (auto st = automation::apply_config_patch(doc, patch, cadence, now); !st) return std::unexpected(st.error());

  bool timing_changed = false;
  if (new_cadence)
    timing_changed = !current || *new_cadence != current->cadence;
  else if (const Json* s = member(patch, "schedule"))
    timing_changed = current ? schedule_changed(*current, cadence, *s) : schedule_from_config(*s).has_value();

  const Json* given_config = input_config_member(patch);
  // The next_run_at column is rewritten just for these members; a patch with only a title leaves
  // it untouched.
  const bool write_next = member(patch, "schedule") || member(patch, "cadence") || member(patch, "enabled") ||
                          (given_config && given_config->is_object() && given_config->contains("nextRunAt"));

  const auto expected = json_integer(member(patch, "expectedRevision"));
  // Catches a stale revision early with a clear error. The WHERE clause repeats the test for a row
  // that moves after this read, which then matches nothing and gives none.
  if (expected && current && current->revision != *expected) return fail("CONFLICT");

  std::optional<std::string> output_mode;
  if (const Json* o = member(patch, "outputMode"); o && o->is_string())
    output_mode = normalize_output_mode(o, current ? current->sessionMode : "perRun");
  else if (current)
    output_mode = current->outputMode;

  // Presence and value are kept apart: an expiresAt of null clears the column, while a missing one
  // keeps it.
  const Json* expires_member = member(patch, "expiresAt");
  const std::optional<std::int64_t> expires_value = expires_member ? json_time_ms(expires_member) : std::nullopt;
  std::optional<std::int64_t> effective_expiry;
  if (expires_member)
    effective_expiry = expires_value;
  else if (current)
    effective_expiry = record_time_ms(current->expiresAt);

  std::optional<bool> enabled;
  bool clear_expiry = false;
  if (auto e = bool_member(patch, "enabled")) {
    // Only the step from disabled to enabled is refused, judged against the expiry as it will be
    // after this patch.
    if (*e && current && !current->enabled && effective_expiry && *effective_expiry <= now)
      return fail("a schedule past its expiresAt cannot be enabled; set a future expiry or clear it");
    enabled = *e;
    // The patch holds `enabled`, so write_next is true and this null also clears the next_run_at
    // column.
    if (!*e) doc["nextRunAt"] = nullptr;
  } else if (timing_changed && current && is_reenable_candidate(*current) && json_integer(member(doc, "nextRunAt"))) {
    enabled = true;
    clear_expiry = effective_expiry && *effective_expiry <= now;
  }
  const auto next = json_integer(member(doc, "nextRunAt"));
  const std::optional<std::int64_t> enabled_param = enabled ? std::optional<std::int64_t>(*enabled ? 1 : 0) : std::nullopt;

  // ?16 is tested before ?9, so clearing the expiry beats an expiresAt in the patch. Enabling
  // resets the pause reason and error count; disabling keeps an existing reason such as 'expired'
  // and writes 'manual' only when there is none. When ?5 is null, all three columns keep their
  // values.
  auto changed = db.execute(
      "UPDATE scheduled_tasks SET title = COALESCE(?1, title), prompt = COALESCE(?2, prompt), "
      "cadence = COALESCE(?3, cadence), config_json = ?4, enabled = COALESCE(?5, enabled), updated_at = ?6, "
      "archived = COALESCE(?7, archived), output_mode = COALESCE(?8, output_mode), "
      "expires_at = CASE WHEN ?16 THEN NULL WHEN ?9 THEN ?10 ELSE expires_at END, "
      "delete_after_run = COALESCE(?11, delete_after_run), "
      "pause_reason = CASE WHEN ?5 = 1 THEN NULL WHEN ?5 = 0 THEN COALESCE(pause_reason, 'manual') ELSE pause_reason END, "
      "consecutive_errors = CASE WHEN ?5 = 1 THEN 0 ELSE consecutive_errors END, "
      "next_run_at = CASE WHEN ?14 THEN ?15 ELSE next_run_at END, revision = revision + 1 "
      "WHERE id = ?12 AND (?13 IS NULL OR revision = ?13)",
      text_member(patch, "title"), text_member(patch, "prompt"), new_cadence, doc.dump(), enabled_param, now,
      bool_member(patch, "archived"), output_mode, expires_member != nullptr, expires_value,
      bool_member(patch, "deleteAfterRun"), *id, expected, write_next, next, clear_expiry);
  if (!changed) return std::unexpected(changed.error());
  if (*changed == 0) return None();
  return get_task(db, *id);
}

}  // namespace host::scheduled::update
