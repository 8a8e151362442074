/*
 * Answers the settings.* and recap.* requests from documents kept in the host's database. The
 * record types and their RecordTraits describe the params and answers, and
 * register_settings_methods ties each method name to a handler and to the error codes declared for
 * it. Some handlers run with the state lock already held, while others register with
 * Lock::not_taken and lock for themselves once the checks that need no state are done. A settings
 * write runs in a fixed order: validate, lock, read, merge, normalize, prune, store, and only then
 * the side effects on the running host.
 */
#include "rpc/requests/settings_requests.hpp"

#include "core/base/utf8.hpp"
#include "stores/db/kv.hpp"
#include "core/network_proxy/network_proxy.hpp"
#include "domain/plugins/install/install.hpp"
#include "core/records/codec.hpp"
#include "core/records/ok_answer.hpp"
#include "core/records/settings_answers.hpp"
#include "rpc/transport/params.hpp"
#include "domain/settings/app_settings.hpp"

namespace host::rpc::settings_rpc {
namespace {

using Json = nlohmann::json;

// A member counts as given when it is there at all, null included: each is judged by its own rule.
struct RecapUpdateParams {
  // Kept as raw Json and not as bool, so that a value of the wrong kind, null among them, reaches
  // recap_preferences_update and is answered with recap_enabled_invalid.
  std::optional<Json> enabled;
  // Null clears the stored model, a string sets it after trimming, and a value of another kind is
  // refused with recap_model_invalid.
  std::optional<Json> model_key;
};

struct RecapRecordGetParams {
  std::string session_id;
};

struct RecapRecordSaveParams {
  std::string session_id;
  Json record;  // stored as it is once its text is checked
};

// The stored recap of a session, or null.
struct RecapRecordAnswer {
  Json record;
};

}  // namespace
}  // namespace host::rpc::settings_rpc

namespace host::records {

// A specialization must be declared before the first use that would instantiate it, so
// settings_rpc is closed above and opened again below for the handlers.
template <>
struct RecordTraits<rpc::settings_rpc::RecapUpdateParams> {
  using R = rpc::settings_rpc::RecapUpdateParams;
  static constexpr std::string_view name = "RecapUpdateParams";
  static inline const auto fields = std::tuple{
      optional("enabled", &R::enabled),
      optional("modelKey", &R::model_key),
  };
};

template <>
struct RecordTraits<rpc::settings_rpc::RecapRecordGetParams> {
  using R = rpc::settings_rpc::RecapRecordGetParams;
  static constexpr std::string_view name = "RecapRecordGetParams";
  static inline const auto fields = std::tuple{required("sessionId", &R::session_id)};
};

template <>
struct RecordTraits<rpc::settings_rpc::RecapRecordSaveParams> {
  using R = rpc::settings_rpc::RecapRecordSaveParams;
  static constexpr std::string_view name = "RecapRecordSaveParams";
  static inline const auto fields = std::tuple{
      required("sessionId", &R::session_id),
      required("record", &R::record),
  };
};

template <>
struct RecordTraits<rpc::settings_rpc::RecapRecordAnswer> {
  using R = rpc::settings_rpc::RecapRecordAnswer;
  static constexpr std::string_view name = "RecapRecordAnswer";
  static inline const auto fields = std::tuple{required("record", &R::record)};
};

}  // namespace host::records

namespace host::rpc::settings_rpc {
namespace {

// The recap preferences are written with kv_put under this namespace but read with
// get_app_document, which takes only a key, so the round trip relies on both reaching the same
// row.
constexpr const char* kNamespace = "app";
constexpr const char* kSettingsKey = "app";
constexpr const char* kRecapKey = "recapPreferences";

// Session id s1 gives the key recapRecord:s1. The prefix keeps these rows apart from the kRecapKey
// row in the same namespace, whatever the session id is.
std::string recap_record_key(const std::string& session_id) { return "recapRecord:" + session_id; }

// Lets a success through and passes an error through as_internal, which sets storage trouble apart
// from the refusals that a method declares with table.answers.
template <typename T>
Result<T> internal(Result<T> r) {
  if (!r) return std::unexpected(std::move(r.error()).as_internal());
  return r;
}

Reply settings_get(state::HostState& host) REQUIRES(host_state_lock) {
  // The Result holds an optional: the outer test below catches a failed read, while an empty inner
  // value means nothing was stored yet and leads to default_settings.
  auto stored = internal(db::repositories::get_app_document(host.db, kSettingsKey));
  if (!stored) return std::unexpected(stored.error());
  Json doc = settings::normalize_app_settings(*stored ? std::move(**stored) : settings::default_settings());
  auto pruned = internal(settings::prune_image_generation_bindings(host.db, doc));
  if (!pruned) return std::unexpected(pruned.error());
  // A read can therefore write: when pruning reports a change, the document is stored before it is
  // answered. A change made by normalizing alone is answered but not stored.
  if (*pruned) {
    if (auto st = db::repositories::put_app_document(host.db, kSettingsKey, doc); !st)
      return std::unexpected(std::move(st.error()).as_internal());
  }
  return doc;
}

// The patch is checked before the lock; the lock is then held from the read to the side effects.
Reply settings_set(Call& call, const Json& patch) {
  if (auto ok = settings::validate_settings_patch(patch); !ok) return std::unexpected(ok.error());
  auto guard = call.ctx.lock_state();
  if (!guard) return std::unexpected(guard.error());
  // The reference is good only while guard is in scope, so guard must live until the side effects
  // are done.
  auto& host = **guard;
  auto stored = internal(db::repositories::get_app_document(host.db, kSettingsKey));
  if (!stored) return std::unexpected(stored.error());
  // Only a real change of shell needs idle sessions. If the resolved shell is A, a patch naming A
  // skips the check and one naming B runs it; a current shell that can't be resolved counts as a
  // change. The check stands before the write so that a refusal leaves the stored settings as they
  // were.
  if (const Json* shell = member(patch, "defaultCommandShell"); shell && shell->is_string()) {
    auto current = settings::resolve_command_shell_setting(*stored ? &**stored : nullptr);
    if (!current || *current != shell->get_ref<const std::string&>()) {
      if (auto idle = settings::ensure_sessions_idle(host.db); !idle) return std::unexpected(idle.error());
    }
  }
  Json doc = settings::normalize_app_settings(settings::merge_settings_patch(*stored, patch));
  // Unlike in settings_get, the result is tested only for an error, because the document is
  // written either way.
  auto pruned = internal(settings::prune_image_generation_bindings(host.db, doc));
  if (!pruned) return std::unexpected(pruned.error());
  if (auto st = db::repositories::put_app_document(host.db, kSettingsKey, doc); !st)
    return std::unexpected(std::move(st.error()).as_internal());
  // The side effects come after the write, so a failed write returns before the running host is
  // touched. The value "auto" names no language to pass on, so the plugin locale then stays as it
  // was.
  if (const Json* language = member(doc, "language"); language && language->is_string() && *language != "auto")
    plugins::install::set_plugin_locale(host.plugins, language->get_ref<const std::string&>());
  // Both calls get the merged document and not the patch, so they run on each successful set,
  // whichever members it changed.
  network_proxy::apply_proxy_settings(&doc);
  settings::apply_network_policy(&doc);
  return records::encode(records::OkAnswer{});
}

Reply recap_preferences_get(state::HostState& host) REQUIRES(host_state_lock) {
  auto stored = internal(db::repositories::get_app_document(host.db, kRecapKey));
  if (!stored) return std::unexpected(stored.error());
  return settings::normalize_recap_preferences(*stored);
}

// Read, change and write under one hold of the lock, so overlapping updates both land.
Reply recap_preferences_update(state::HostState& host, const RecapUpdateParams& p) REQUIRES(host_state_lock) {
  auto stored = internal(db::repositories::get_app_document(host.db, kRecapKey));
  if (!stored) return std::unexpected(stored.error());
  records::RecapPreferences prefs = settings::recap_preferences_of(*stored);
  // A null pointer here means the member was absent; a member sent as null gives a pointer to a
  // null Json.
  const Json* enabled = p.enabled ? &*p.enabled : nullptr;
  const Json* model = p.model_key ? &*p.model_key : nullptr;
  // The checks change only the local prefs, so a valid enabled sent with a bad modelKey stores
  // neither.
  if (enabled) {
    if (!enabled->is_boolean()) return std::unexpected(Error(ErrorCode::recap_enabled_invalid, "Recap switch is invalid."));
    prefs.enabled = enabled->get<bool>();
  }
  if (model) {
    if (model->is_null()) {
      prefs.modelKey.reset();
    } else {
      // A value that isn't a string becomes an empty view and fails the same test as a blank
      // string. The limit counts bytes after trimming: a 256-byte name with spaces around it
      // passes, one of 257 bytes is refused.
      const auto trimmed = model->is_string() ? base::trim(model->get_ref<const std::string&>()) : std::string_view();
      if (trimmed.empty() || trimmed.size() > 256)
        return std::unexpected(Error(ErrorCode::recap_model_invalid, "Recap model is invalid."));
      prefs.modelKey = std::string(trimmed);
    }
  }
  // An empty patch ends here, but a patch with only a null modelKey does not, since clearing the
  // model is a change.
  if (!enabled && !model)
    return std::unexpected(Error(ErrorCode::recap_patch_empty, "Recap settings contain no updatable fields."));
  Json value = records::encode(prefs);
  if (auto st = db::repositories::kv_put(host.db, kNamespace, kRecapKey, value); !st)
    return std::unexpected(std::move(st.error()).as_internal());
  return value;
}

// The id only forms the key, so a session with no stored recap gives a null record and not an
// error.
Reply recap_record_get(Call& call, const RecapRecordGetParams& p) {
  auto guard = call.ctx.lock_state();
  if (!guard) return std::unexpected(guard.error());
  auto record = internal(db::repositories::kv_get((*guard)->db, kNamespace, recap_record_key(p.session_id)));
  if (!record) return std::unexpected(record.error());
  return records::encode(RecapRecordAnswer{*record ? std::move(**record) : Json(nullptr)});
}

Reply recap_record_save(Call& call, const RecapRecordSaveParams& p) {
  // Only an object is searched for its text; for other kinds the pointer stays null and the
  // refusal is the same as for blank text. Trimming serves the test alone, and the record is
  // stored untrimmed with its other members.
  const Json* text = p.record.is_object() ? member(p.record, "text") : nullptr;
  if (!text || !text->is_string() || base::trim(text->get_ref<const std::string&>()).empty())
    return std::unexpected(Error(ErrorCode::recap_text_empty, "Recap text must not be empty"));
  auto guard = call.ctx.lock_state();
  if (!guard) return std::unexpected(guard.error());
  if (auto st = db::repositories::kv_put((*guard)->db, kNamespace, recap_record_key(p.session_id), p.record); !st)
    return std::unexpected(std::move(st.error()).as_internal());
  return records::encode(RecapRecordAnswer{p.record});
}

}  // namespace

void register_settings_methods(MethodTable& table) {
  // With the default options the lock is held when the arm runs, which settings_get requires; arms
  // marked Lock::not_taken have to call lock_state before they touch the state.
  table.add<NoParams, records::AppSettingsAnswer>("settings.get", {},
                                                  [](Call& call, const NoParams&) { return settings_get(call.host()); });
  table.answers("settings.get", {});
  // The params are the patch itself, judged whole by the settings rules.
  table.add<RawParams, records::OkAnswer>("settings.set", {.lock = Lock::not_taken},
                       [](Call& call, const RawParams& p) { return settings_set(call, p.value); });
  // Errors from validate_settings_patch and ensure_sessions_idle are passed on as they come, so a
  // new code in either belongs in this list too.
  table.answers("settings.set",
                {ErrorCode::invalid_params, ErrorCode::command_shell_invalid, ErrorCode::plan_configuration_blocked});
  table.add<NoParams, records::RecapPreferences>("recap.preferences.get", {},
                      [](Call& call, const NoParams&) { return recap_preferences_get(call.host()); });
  table.answers("recap.preferences.get", {});
  table.add<RecapUpdateParams, records::RecapPreferences>("recap.preferences.update", {}, [](Call& call, const RecapUpdateParams& p) {
    return recap_preferences_update(call.host(), p);
  });
  table.answers("recap.preferences.update",
                {ErrorCode::recap_enabled_invalid, ErrorCode::recap_model_invalid, ErrorCode::recap_patch_empty});
  table.add<RecapRecordGetParams, RecapRecordAnswer>("recap.record.get", {.lock = Lock::not_taken}, recap_record_get);
  table.answers("recap.record.get", {});
  table.add<RecapRecordSaveParams, RecapRecordAnswer>("recap.record.save", {.lock = Lock::not_taken}, recap_record_save);
  table.answers("recap.record.save", {ErrorCode::recap_text_empty});
}

}  // namespace host::rpc::settings_rpc
