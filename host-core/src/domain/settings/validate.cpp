// The checks of a settings.set patch, in the order the shell relies on: the first refusal answers.
#include <functional>
#include <limits>

#include "core/base/utf8.hpp"
#include "core/network_proxy/network_proxy.hpp"
#include "domain/settings/app_settings.hpp"

namespace host::settings {
namespace {

using Json = nlohmann::json;

// This limit counts code points, unlike the limits given to bounded_text, which count bytes.
constexpr std::size_t kMaxTemplateChars = 8000;
constexpr std::size_t kMaxImageModels = 128;
constexpr std::size_t kMaxVersionBytes = 128;

const Json* find(const Json& object, std::string_view name) {
  auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

bool is_blank(const std::string& s) { return base::trim(s).empty(); }

// The size is taken before trimming, so surrounding blanks count towards the limit. A missing
// value, a non-string and a blank string all fail.
bool bounded_text(const Json* v, std::size_t max_bytes) {
  if (!v || !v->is_string()) return false;
  const auto& s = v->get_ref<const std::string&>();
  return s.size() <= max_bytes && !is_blank(s);
}

bool valid_binding(const Json& v) {
  return v.is_object() && bounded_text(find(v, "providerId"), 128) && bounded_text(find(v, "modelId"), 256);
}

// UTF-8 continuation bytes have the form 10xxxxxx and are left out, so each character counts once
// at its lead byte. For example, the bytes C3 A9 add 1 and 0, giving one code point.
std::size_t code_points(const std::string& s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// Null is accepted, and normalisation later leaves it in place. The old boolean is not examined
// here.
std::optional<std::string> check_network_policy(const Json& v) {
  if (v.is_null()) return std::nullopt;
  if (!v.is_object()) return "networkPolicy must be an object";
  // A mode that is present but null is refused, while an absent one passes.
  if (const Json* mode = find(v, "mode"); mode && !(*mode == "relaxed" || *mode == "strict"))
    return "networkPolicy.mode must be relaxed or strict";
  if (const Json* ack = find(v, "insecureNoticeAcknowledged"); ack && !ack->is_boolean())
    return "insecureNoticeAcknowledged must be a boolean";
  return std::nullopt;
}

// Null passes and ends up as enabled, since normalisation falls back to true for anything that is
// no object.
std::optional<std::string> check_skill_evolution(const Json& v) {
  if (v.is_null()) return std::nullopt;
  if (!v.is_object()) return "skillEvolution must be an object";
  if (const Json* e = find(v, "enabled"); e && !e->is_boolean()) return "skillEvolution.enabled must be a boolean";
  return std::nullopt;
}

// Null is the way to clear the binding; an object must name both a provider and a model.
std::optional<std::string> check_image_generation(const Json& v) {
  if (v.is_null() || valid_binding(v)) return std::nullopt;
  return "invalid image generation binding";
}

// The size is tested before the entries, so an oversized list gets its own message even if it also
// holds a bad entry. An empty array passes.
std::optional<std::string> check_image_models(const Json& v) {
  if (v.is_null()) return std::nullopt;
  if (!v.is_array()) return "imageGenerationModels must be an array";
  if (v.size() > kMaxImageModels) return "imageGenerationModels contains too many models";
  for (const auto& entry : v)
    if (!valid_binding(entry)) return "invalid image generation candidate";
  return std::nullopt;
}

std::optional<std::string> check_update_preference(const Json& v) {
  if (v == "automatic" || v == "manual") return std::nullopt;
  return "updatePreference must be automatic or manual";
}

// Null is refused here, unlike in check_dismissed. A blank string is a string, so it gets the
// second message.
std::optional<std::string> check_last_notified(const Json& v) {
  if (!v.is_string()) return "lastNotifiedUpdateVersion must be a non-empty string";
  if (!bounded_text(&v, kMaxVersionBytes)) return "lastNotifiedUpdateVersion must contain 1 to 128 characters";
  return std::nullopt;
}

std::optional<std::string> check_dismissed(const Json& v) {
  if (v.is_null()) return std::nullopt;
  if (!v.is_string()) return "updateDismissedVersion must be a string or null";
  if (!bounded_text(&v, kMaxVersionBytes)) return "updateDismissedVersion must contain 1 to 128 characters";
  return std::nullopt;
}

// The closure owns its copy of the name, because it is kept in the checks table and runs after
// this function has returned.
std::function<std::optional<std::string>(const Json&)> boolean(std::string name) {
  return [name = std::move(name)](const Json& v) -> std::optional<std::string> {
    if (v.is_boolean()) return std::nullopt;
    return name + " must be a boolean";
  };
}

std::optional<std::string> check_paste_threshold(const Json& v) {
  // Only a number written without fraction or exponent is an integer; 2^63 and above is not.
  const bool integer = v.is_number_integer() &&
                       (!v.is_number_unsigned() ||
                        v.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()));
  if (!integer) return "largePasteThreshold must be an integer";
  // The test above has ruled out unsigned values beyond the int64 range, so this cast can't change
  // the number.
  const auto n = v.is_number_unsigned() ? static_cast<std::int64_t>(v.get<std::uint64_t>()) : v.get<std::int64_t>();
  // The range equals the one in paste_threshold_ok, but a patch outside it is refused, whereas
  // normalisation replaces such a stored value with 600.
  if (n < 1 || n > 1'000'000) return "largePasteThreshold must be between 1 and 1000000";
  return std::nullopt;
}

// The three refusals go from general to specific: not a string, not a known ID, known but not
// available here.
Status check_command_shell(const Json& v, const tools::shell::ShellHost& shells) {
  auto refuse = [](std::string m) { return std::unexpected(Error(ErrorCode::command_shell_invalid, std::move(m))); };
  if (!v.is_string()) return refuse("defaultCommandShell must be a supported command shell ID");
  const auto& id = v.get_ref<const std::string&>();
  if (!is_known_command_shell_id(id)) return refuse("unknown command shell ID '" + id + "'");
  // No configured shell is passed in, so the listing doesn't depend on the current setting.
  for (const auto& choice : tools::shell::list_command_shells(shells, std::nullopt).choices)
    if (choice.id == id && choice.available) return {};
  return refuse("command shell ID '" + id + "' is unavailable on this platform");
}

}  // namespace

// No value means accepted. The blank test comes before the others, so a blank text passes whatever
// its length and without the placeholder; normalize_app_settings then removes it. That function
// relies on this check as well, so a stricter rule here would also drop templates already stored.
std::optional<std::string> check_prompt_enhancement_template(const Json& value) {
  if (!value.is_string()) return "promptEnhancementUserTemplate must be a string";
  const auto& text = value.get_ref<const std::string&>();
  if (is_blank(text)) return std::nullopt;
  // Code points are counted, so 8000 two-byte characters pass although they take 16000 bytes.
  if (code_points(text) > kMaxTemplateChars) return "promptEnhancementUserTemplate must not exceed 8000 characters";
  if (text.find("{{draft}}") != std::string::npos) return std::nullopt;
  return "promptEnhancementUserTemplate must contain {{draft}}";
}

// A patch that is no object passes without any check, and merge_settings_patch hands it back as it
// is.
Status validate_settings_patch(const Json& patch, const tools::shell::ShellHost& shells) {
  if (!patch.is_object()) return {};
  using Check = std::function<std::optional<std::string>(const Json&)>;
  // The order of this table decides which message a patch with several bad values gets. With a bad
  // networkPolicy and a bad largePasteThreshold, the caller sees the networkPolicy message.
  const std::pair<std::string_view, Check> checks[] = {
      {"networkPolicy", check_network_policy},
      {"skillEvolution", check_skill_evolution},
      {"imageGeneration", check_image_generation},
      {"imageGenerationModels", check_image_models},
      {"promptEnhancementUserTemplate", check_prompt_enhancement_template},
      {"updatePreference", check_update_preference},
      {"lastNotifiedUpdateVersion", check_last_notified},
      {"updateDismissedVersion", check_dismissed},
      {"infiniteProviderRetry", boolean("infiniteProviderRetry")},
      {"keepAwakeWhileRunning", boolean("keepAwakeWhileRunning")},
      {"computerControlEnabled", boolean("computerControlEnabled")},
      {"recordingReplayEnabled", boolean("recordingReplayEnabled")},
      {"largePasteThreshold", check_paste_threshold},
  };
  for (const auto& [name, check] : checks) {
    const Json* v = find(patch, name);
    // Absent keys are skipped, because a patch carries just what it changes. Keys without an entry
    // in the table aren't refused here.
    if (!v) continue;
    if (auto refusal = check(*v)) return std::unexpected(Error::invalid_params(std::move(*refusal)));
  }
  // The proxy check takes the whole patch instead of one value, so it can't be an entry in the
  // table.
  if (auto refusal = network_proxy::validate_proxy_setting(patch))
    return std::unexpected(Error::invalid_params(std::move(*refusal)));
  // The shell check comes last and stands apart because it needs the shell host and answers with
  // command_shell_invalid, while the refusals above use invalid_params. The shells are therefore
  // listed only after everything else has passed.
  if (const Json* shell = find(patch, "defaultCommandShell")) return check_command_shell(*shell, shells);
  return {};
}

}  // namespace host::settings
