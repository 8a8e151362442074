/*
 * Checks the providers section of a plugin's contributes object entry by entry and ends at the
 * first broken rule. check_providers validates the id and name and settles the auth kind, then
 * passes that kind to the OAuth and model checks, which both depend on it. Provider ids must be
 * unique within the section and model ids within their provider. A section with entries needs the
 * provider.register permission, and OAuth providers need a second one.
 */
#include <set>

#include "core/base/utf8.hpp"
#include "domain/plugins/validation/validation.hpp"
#include "domain/providers/plugin_providers.hpp"

namespace host::plugins::validation {
namespace {

std::unexpected<Error> refuse(std::string text) { return fail(ErrorCode::plugin_invalid, "PLUGIN_INVALID: " + text); }

// Runs for other auth kinds too, because an oauth value on such a provider is itself an error. For
// OAuth, the permission and a baseUrl are required, while the oauth object may be left out.
Status check_provider_oauth(const Package& pkg, const std::string& id, const Json& provider, const std::string& auth) {
  const Json* oauth = member(provider, "oauth");
  if (auth != "oauth") {
    if (oauth) return refuse("provider " + id + " oauth metadata requires authKind oauth");
    return {};
  }
  if (auto ok = require_permission(pkg.manifest, "provider.oauth", "OAuth providers"); !ok) return ok;
  // Only presence and type are tested at this point; check_providers looks at the URL prefix after
  // this call returns.
  const Json* base_url = member(provider, "baseUrl");
  if (!base_url || !base_url->is_string()) return refuse("provider " + id + " requires baseUrl for OAuth");
  if (!oauth) return {};
  if (!oauth->is_object()) return refuse("provider " + id + " oauth must be an object");
  // The field list is closed: a new oauth field must be added to this test before a manifest can
  // use it.
  for (const auto& [name, value] : oauth->items())
    if (name != "loginLabel" && name != "isSubscription")
      return refuse("provider " + id + " oauth has unsupported field " + name);
  if (const Json* label = member(*oauth, "loginLabel")) {
    // The && order matters, since get_ref throws on a value that is not a string. The limit counts
    // UTF-16 units, so 64 four-byte emoji make exactly 128 and pass, while 65 make 130 and fail.
    const bool ok = label->is_string() && !base::trim(label->get_ref<const std::string&>()).empty() &&
                    utf16_units(label->get_ref<const std::string&>()) <= 128;
    if (!ok) return refuse("provider " + id + " oauth.loginLabel must be a non-empty string of at most 128 characters");
  }
  if (const Json* sub = member(*oauth, "isSubscription"); sub && !sub->is_boolean())
    return refuse("provider " + id + " oauth.isSubscription must be a boolean");
  return {};
}

Status check_models(const std::string& id, const Json& provider, const std::string& auth) {
  const Json* models = member(provider, "models");
  // The key must be present even when there is nothing to list; the empty case below is written as
  // an empty array.
  if (!models) return refuse("provider " + id + " requires models");
  auto list = expect_array(*models, "contributes.providers.models");
  if (!list) return std::unexpected(list.error());
  if (models->size() > 64) return refuse("provider " + id + " declares more than 64 models");
  // An empty list passes only when the auth kind is api_key and baseUrl is not blank. An OAuth
  // provider must therefore name at least one model.
  if (models->empty() && !(auth == "api_key" && is_non_blank_string(member(provider, "baseUrl"))))
    return refuse("provider " + id + " may omit models only for an API-key provider with a baseUrl");
  std::set<std::string, std::less<>> seen;
  for (const auto& model : *models) {
    if (!model.is_object()) return refuse("provider " + id + " model entries must be objects");
    const Json* model_id = member(model, "id");
    // A missing id and one that is not a string both become an empty view, so one test below
    // covers them together with blank ids.
    std::string_view trimmed = model_id && model_id->is_string() ? base::trim(model_id->get_ref<const std::string&>())
                                                                  : std::string_view();
    // This limit counts bytes after trimming, unlike the text limits, which count UTF-16 units.
    if (trimmed.empty() || trimmed.size() > 256) return refuse("provider " + id + " has a model without a valid id");
    const std::string name(trimmed);
    if (const Json* levels = member(model, "thinkingLevels")) {
      // Starting from the array test keeps the loop from iterating another JSON type. Once false,
      // ok stays false, and an empty array passes.
      bool ok = levels->is_array();
      if (ok)
        for (const auto& level : *levels) ok = ok && level.is_string();
      if (!ok) return refuse("provider " + id + " model " + name + " thinkingLevels must be an array of strings");
    }
    if (const Json* level = member(model, "defaultThinkingLevel"); level && !level->is_string())
      return refuse("provider " + id + " model " + name + " defaultThinkingLevel must be a string");
    // Ids are compared after trimming, so "m1" and " m1 " clash. The insert comes last, so a
    // repeated model with a bad field is reported for that field.
    if (!seen.insert(name).second) return refuse("provider " + id + " declares model " + name + " twice");
  }
  return {};
}

}  // namespace

Status check_providers(const Package& pkg, const Json& contributes) {
  auto list = expect_array(contributes.at("providers"), "contributes.providers");
  if (!list) return std::unexpected(list.error());
  // As in the other sections, an empty list is valid without the permission.
  if ((*list)->empty()) return {};
  if (auto ok = require_permission(pkg.manifest, "provider.register", "contributes.providers"); !ok) return ok;
  std::set<std::string> ids;
  for (const auto& provider : **list) {
    if (!provider.is_object()) return refuse("contributes.providers entry must be an object");
    const Json* id_value = member(provider, "id");
    if (!id_value || !id_value->is_string() || !is_valid_identifier(id_value->get_ref<const std::string&>()))
      return refuse("provider declaration id is missing or invalid");
    const std::string id = id_value->get<std::string>();
    if (!ids.insert(id).second) return refuse("duplicate provider declaration id " + id);
    if (!is_non_blank_string(member(provider, "name"))) return refuse("provider " + id + " requires a name");
    if (auto ok = check_provider_localized_texts(id, provider); !ok) return ok;
    if (const Json* style = member(provider, "apiStyle")) {
      if (!style->is_string()) return refuse("provider " + id + " apiStyle must be a string");
      // The parsed style is used only to see whether it is supported; the value itself is dropped.
      if (!providers::parse_api_style(style->get_ref<const std::string&>()))
        return refuse("provider " + id + " has unsupported apiStyle " + style->get<std::string>());
    }
    const Json* auth_value = member(provider, "authKind");
    // authKind is optional, and api_key stands in for it. The choice matters further down, since
    // api_key is the only kind for which check_models accepts an empty list.
    const std::string auth = auth_value && auth_value->is_string() ? auth_value->get<std::string>() : "api_key";
    if (!providers::is_valid_auth_kind(auth)) return refuse("provider " + id + " has unsupported authKind " + auth);
    if (auto ok = check_provider_oauth(pkg, id, provider, auth); !ok) return ok;
    // baseUrl is optional at this point, but check_provider_oauth has already required it for
    // OAuth and check_models requires it when no models are listed.
    if (const Json* base_url = member(provider, "baseUrl"); base_url && base_url->is_string()) {
      const auto& url = base_url->get_ref<const std::string&>();
      if (!url.starts_with("http://") && !url.starts_with("https://"))
        return refuse("provider " + id + " baseUrl must be an http(s) URL");
    }
    if (auto ok = check_models(id, provider, auth); !ok) return ok;
  }
  return {};
}

}  // namespace host::plugins::validation
