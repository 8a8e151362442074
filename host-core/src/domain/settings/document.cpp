// Defaults, merge and normalisation of the settings document.
#include "domain/settings/app_settings.hpp"

#include "core/base/utf8.hpp"
#include "core/records/settings_documents.hpp"

namespace host::settings {
namespace {

using Json = nlohmann::json;

constexpr std::int64_t kPasteMin = 1;
constexpr std::int64_t kPasteMax = 1'000'000;
constexpr std::int64_t kPasteDefault = 600;

// The returned pointer refers into the given object, so it holds only until that member is erased
// or the object goes away.
const Json* find(const Json& object, std::string_view name) {
  auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

// Unsigned values are tested first because is_number_integer is true for them as well, and
// comparing as uint64 avoids narrowing a huge number. A value parsed as floating point, such as
// 600.0, fails both type tests.
bool paste_threshold_ok(const Json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>() <= static_cast<std::uint64_t>(kPasteMax) && v.get<std::uint64_t>() >= 1;
  if (!v.is_number_integer()) return false;
  const auto n = v.get<std::int64_t>();
  return n >= kPasteMin && n <= kPasteMax;
}

// A valid mode wins, then the old boolean, then relaxed. For example, an unknown mode beside
// allowInsecureUserEndpoints = false gives strict, while a stored value that is no object gives
// relaxed without an acknowledgement.
Json normalized_network_policy(const Json& stored) {
  std::string mode = "relaxed";
  const Json* stored_mode = stored.is_object() ? find(stored, "mode") : nullptr;
  if (stored_mode && stored_mode->is_string() && (*stored_mode == "relaxed" || *stored_mode == "strict")) {
    mode = stored_mode->get<std::string>();
  } else if (const Json* old = stored.is_object() ? find(stored, "allowInsecureUserEndpoints") : nullptr) {
    // Documents of earlier versions carry only the boolean.
    mode = (old->is_boolean() && !old->get<bool>()) ? "strict" : "relaxed";
  }
  records::NetworkPolicySetting out{std::move(mode)};
  if (const Json* ack = stored.is_object() ? find(stored, "insecureNoticeAcknowledged") : nullptr;
      ack && ack->is_boolean() && ack->get<bool>())
    out.insecureNoticeAcknowledged = true;
  return records::encode(out);
}

}  // namespace

Json default_settings() {
  records::DefaultSettings defaults;
  defaults.defaultCommandShell = std::string(tools::shell::kDefaultShellId);
  defaults.largePasteThreshold = kPasteDefault;
  return records::encode(defaults);
}

// The merge is shallow: a nested object in the patch replaces the stored one whole, and a null is
// stored as null instead of removing the key. A stored value that is no object counts as empty.
Json merge_settings_patch(const std::optional<Json>& stored, const Json& patch) {
  if (!patch.is_object()) return patch;
  Json merged = stored && stored->is_object() ? *stored : Json::object();
  for (auto it = patch.begin(); it != patch.end(); ++it) merged[it.key()] = it.value();
  return merged;
}

Json normalize_app_settings(Json doc) {
  if (!doc.is_object()) return doc;
  doc.erase("planApprovalPermissionMode");
  if (const Json* mode = find(doc, "defaultMode"); mode && *mode == "chat") doc["defaultMode"] = "plan";
  // Only the ID is judged here, not whether that shell is available on this machine.
  if (const Json* shell = find(doc, "defaultCommandShell");
      !shell || !shell->is_string() || !is_known_command_shell_id(shell->get_ref<const std::string&>()))
    doc["defaultCommandShell"] = std::string(tools::shell::kDefaultShellId);
  if (const Json* paste = find(doc, "largePasteThreshold"); !paste || !paste_threshold_ok(*paste))
    doc["largePasteThreshold"] = kPasteDefault;
  // A missing or null policy stays as it is; apply_network_policy reads both as relaxed.
  if (const Json* policy = find(doc, "networkPolicy"); policy && !policy->is_null())
    doc["networkPolicy"] = normalized_network_policy(*policy);
  // Anything but a boolean counts as enabled, and the key is written even when the document had
  // none.
  bool enabled = true;
  if (const Json* evolution = find(doc, "skillEvolution"); evolution && evolution->is_object()) {
    if (const Json* e = find(*evolution, "enabled"); e && e->is_boolean()) enabled = e->get<bool>();
  }
  doc["skillEvolution"] = records::encode(records::SkillEvolutionSetting{enabled});
  doc.erase("promptEnhancementSystemPrompt");
  if (const Json* tmpl = find(doc, "promptEnhancementUserTemplate")) {
    // The check returns a message on refusal, so its negation means accepted. It must run first,
    // since get_ref needs a string. A blank template passes the check but is dropped here.
    const bool keep = !check_prompt_enhancement_template(*tmpl) && !base::trim(tmpl->get_ref<const std::string&>()).empty();
    if (!keep) doc.erase("promptEnhancementUserTemplate");
  }
  return doc;
}

records::RecapPreferences recap_preferences_of(const std::optional<Json>& stored) {
  records::RecapPreferences out;
  if (!stored || !stored->is_object()) return out;
  if (const Json* enabled = find(*stored, "enabled"); enabled && enabled->is_boolean()) out.enabled = enabled->get<bool>();
  if (const Json* key = find(*stored, "modelKey"); key && key->is_string()) {
    const auto trimmed = base::trim(key->get_ref<const std::string&>());
    // The limit of 256 bytes applies after trimming: " m1 " is kept as "m1", while a blank or
    // longer key leaves modelKey at its default.
    if (!trimmed.empty() && trimmed.size() <= 256) out.modelKey = std::string(trimmed);
  }
  return out;
}

Json normalize_recap_preferences(const std::optional<Json>& stored) { return records::encode(recap_preferences_of(stored)); }

}  // namespace host::settings
