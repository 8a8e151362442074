/*
 * Turns the `contributes.providers` list of a plug-in manifest into contribution records, filling
 * defaults for optional fields that are missing or unusable. read_declared_providers walks the
 * manifest and passes each entry to parse_declared_provider, which uses parse_declared_model for
 * the nested models. An entry or model without a usable id is dropped alone and its neighbours
 * survive. Nothing here touches the database; the sync code does the writing.
 */
#include <algorithm>
#include <array>
#include <utility>

#include "core/base/utf8.hpp"
#include "domain/providers/credentials.hpp"
#include "domain/providers/plugin_providers.hpp"

namespace host::plugins::providers {
namespace {

using nlohmann::json;

// Accepted API style, then the protocol stored for it. parse_api_style and protocol_of both read
// this table, so a new style is added once. The array size must equal the number of entries: a
// larger size would leave an empty pair and make an empty style count as known.
constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kStyles{{
    {"chat_completions", "openai_compatible"},
    {"responses", "openai"},
    {"opencode_go", "openai_compatible"},
    {"kiv_messages", "custom_http"},
    {"anthropic_messages", "anthropic"},
    {"google_generative_ai", "google"},
    {"openai_codex_responses", "openai"},
}};

// The trimmed text of a string member that is not blank.
std::optional<std::string> trimmed_member(const json& object, std::string_view name) {
  auto it = object.find(name);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  std::string t(base::trim(it->get_ref<const std::string&>()));
  if (t.empty()) return std::nullopt;
  return t;
}

// A non-negative JSON integer below 2^32, else 0 (unset).
std::uint32_t count_member(const json& object, std::string_view name) {
  auto it = object.find(name);
  if (it == object.end()) return 0;
  // Unsigned and signed integers are separate kinds in nlohmann::json, so both are handled.
  // 4294967295 is kept, 4294967296 becomes 0 instead of wrapping, and a float such as 4096.0 also
  // gives 0.
  if (it->is_number_unsigned()) {
    auto n = it->get<std::uint64_t>();
    return n <= 0xFFFFFFFFull ? static_cast<std::uint32_t>(n) : 0;
  }
  if (it->is_number_integer()) {
    auto n = it->get<std::int64_t>();
    return n >= 0 && n <= 0xFFFFFFFFll ? static_cast<std::uint32_t>(n) : 0;
  }
  return 0;
}

}  // namespace

bool parse_api_style(std::string_view text) {
  return std::any_of(kStyles.begin(), kStyles.end(), [&](const auto& s) { return s.first == text; });
}

bool is_valid_auth_kind(std::string_view text) { return text == "none" || text == "oauth" || text == "api_key"; }

std::string_view protocol_of(std::string_view api_style) {
  for (const auto& [style, protocol] : kStyles)
    if (style == api_style) return protocol;
  // An unknown style still gets a protocol, so the caller needs no error path.
  return "openai_compatible";
}

std::vector<std::string> read_thinking_levels(const json& model) {
  auto it = model.find("thinkingLevels");
  if (it == model.end() || !it->is_array()) return {};
  std::vector<std::string> texts;
  // Members that are not strings are skipped; the rest go through the shared normalization.
  for (const auto& l : *it)
    if (l.is_string()) texts.push_back(l.get<std::string>());
  return host::providers::credentials::normalize_thinking_levels(texts);
}

std::optional<records::ModelBinding> parse_declared_model(const json& entry) {
  if (!entry.is_object()) return std::nullopt;
  auto id = trimmed_member(entry, "id");
  if (!id) return std::nullopt;
  records::ModelBinding b;
  b.id = std::move(*id);
  b.alias = trimmed_member(entry, "name");
  b.contextWindow = count_member(entry, "contextWindow");
  b.maxTokens = count_member(entry, "maxTokens");
  b.thinkingLevels = read_thinking_levels(entry);
  if (auto it = entry.find("defaultThinkingLevel"); it != entry.end() && it->is_string()) {
    std::string level(base::trim(it->get_ref<const std::string&>()));
    // Checked against the normalized levels, so a default that is not among them stays unset.
    if (std::find(b.thinkingLevels.begin(), b.thinkingLevels.end(), level) != b.thinkingLevels.end())
      b.defaultThinkingLevel = std::move(level);
  }
  if (auto it = entry.find("thinkingProtocol"); it != entry.end() && it->is_string())
    b.thinkingProtocol = it->get<std::string>();
  if (auto it = entry.find("supportsImages"); it != entry.end() && it->is_boolean()) b.supportsImages = it->get<bool>();
  return b;
}

std::optional<PluginProviderContribution> parse_declared_provider(const json& entry) {
  if (!entry.is_object()) return std::nullopt;
  auto id = trimmed_member(entry, "id");
  if (!id) return std::nullopt;
  PluginProviderContribution p;
  p.id = std::move(*id);
  // The fallback is the id as written, before trimming. value_or evaluates it even when a name
  // exists, which cannot throw because trimmed_member has just found a string there.
  p.name = trimmed_member(entry, "name").value_or(entry.at("id").get<std::string>());
  p.vendorKey = trimmed_member(entry, "vendorKey").value_or("custom");
  p.baseUrl = trimmed_member(entry, "baseUrl");
  auto style = trimmed_member(entry, "apiStyle");
  // An unknown style or auth kind falls back to a default; it does not reject the entry.
  p.apiStyle = style && parse_api_style(*style) ? *style : "chat_completions";
  auto auth = trimmed_member(entry, "authKind");
  p.authKind = auth && is_valid_auth_kind(*auth) ? *auth : "api_key";
  if (auto it = entry.find("models"); it != entry.end() && it->is_array())
    for (const auto& m : *it)
      if (auto b = parse_declared_model(m)) p.models.push_back(std::move(*b));
  return p;
}

std::vector<std::string> collect_provider_ids(std::string_view plugin_id,
                                              const std::vector<PluginProviderContribution>& providers) {
  // Plug-in acme with entry main gives "plugin:acme:main". upsert_one builds the same form, and
  // the two must stay equal, or the sync would delete rows it has just written.
  std::vector<std::string> out;
  for (const auto& p : providers) out.push_back("plugin:" + std::string(plugin_id) + ":" + p.id);
  return out;
}

Result<std::optional<std::vector<PluginProviderContribution>>> read_declared_providers(
    const PluginRegistryView& registry, std::string_view plugin_id) {
  using List = std::vector<PluginProviderContribution>;
  auto manifest = registry.find_plugin_manifest(plugin_id);
  if (!manifest) return std::unexpected(manifest.error());
  // None means there is no manifest to go by, and the sync then leaves the rows alone. An empty
  // list means the manifest declares no providers, and the sync then deletes the plug-in's rows.
  if (!*manifest) return std::optional<List>();
  List out;
  const json& m = **manifest;
  // A manifest that is not an object takes the end iterator, so it ends as an empty list.
  auto contributes = m.is_object() ? m.find("contributes") : m.end();
  if (contributes != m.end() && contributes->is_object()) {
    auto list = contributes->find("providers");
    if (list != contributes->end() && list->is_array())
      for (const auto& entry : *list)
        if (auto p = parse_declared_provider(entry)) out.push_back(std::move(*p));
  }
  return std::optional<List>(std::move(out));
}

}  // namespace host::plugins::providers
