#pragma once
// Checks of a plug-in's manifest against its package: the contributions section by section,
// the renderer module, plug-in versions, display-text locales, the capability summary and
// the trust rules for package URLs. Everything here only reads; the first failing rule is
// the answer, as a "PLUGIN_INVALID: ..." failure.
// No state and no lock; any thread may call it.
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error/error.hpp"
#include "core/fs/fs.hpp"
#include "core/records/plugins.hpp"

namespace host::plugins::validation {

using Json = nlohmann::json;

inline constexpr std::string_view kHostVersion = "0.29.0";

// ---- versions ----
struct ParsedVersion {
  std::vector<std::uint64_t> release;  // one to three numbers
  std::vector<std::string> pre;        // pre-release identifiers
};
std::optional<ParsedVersion> parse_version(std::string_view text);
// greater: `a` is the newer one. Any two texts compare; unparseable ones are the oldest.
std::strong_ordering compare_versions(std::string_view a, std::string_view b);
bool meets_min_host_version(const records::MarketVersion& version);

// ---- locales and display texts ----
std::vector<std::string> locale_fallback_chain(std::string_view locale);
enum class TextField { name, description, safety_notes };
// The first non-blank text along the chain, unchanged; nothing when the map has none.
const std::string* pick_localized_text(const std::optional<records::DisplayTexts>& map, std::string_view locale,
                                       TextField field);
// UTF-16 code units of a valid UTF-8 text.
std::size_t utf16_units(std::string_view text);
bool check_localized_text(const Json& value, std::size_t max_units);
Status check_provider_localized_texts(std::string_view id, const Json& provider);
std::vector<std::string> collect_command_ids(const Json& commands);

// ---- shared rules ----
bool is_valid_identifier(std::string_view text);
bool is_dotted_key(std::string_view text);
bool is_non_blank_string(const Json* value);
Result<const Json*> expect_array(const Json& value, std::string_view name);
Status require_permission(const records::PluginManifest& manifest, std::string_view permission,
                          std::string_view label);
// The member `name` of an object, or null.
const Json* member(const Json& object, std::string_view name);

// ---- the checks ----
struct Package {
  const std::string& root;
  const records::PluginManifest& manifest;
  fs::Filesystem& fs;
};
Status validate_contributions(const std::string& root, const records::PluginManifest& manifest,
                              fs::Filesystem& fs = fs::real());
Status validate_renderer(const std::string& root, const records::PluginManifest& manifest,
                         fs::Filesystem& fs = fs::real());

// Sections (called by validate_contributions in their fixed order).
Status check_settings(const Package& pkg, const Json& contributes);
Status check_global_shortcuts(const Package& pkg, const Json& contributes);
Status check_composer_transforms(const Package& pkg, const Json& contributes);
Status check_providers(const Package& pkg, const Json& contributes);
Status check_themes(const Package& pkg, const Json& contributes);
Status check_window_appearance(const Package& pkg, const Json& contributes);
Status check_views(const Package& pkg, const Json& contributes);
Status check_mcp_servers(const Package& pkg, const Json& contributes);
Status check_bus(const Package& pkg, const Json& contributes);

bool check_shortcut_keys(const Json& value);
std::optional<std::string> normalize_theme_asset(std::string_view text);
bool is_hex_color(std::string_view text);
bool has_non_blank_string(const Json& object);
Status check_mcp_server_url(std::string_view server_id, std::string_view url);
bool is_valid_bus_topic(std::string_view text, bool wildcards);
bool has_char_outside_id_set(std::string_view text);

// ---- capabilities ----
std::vector<std::string> summarize_contributions(const records::PluginManifest& manifest);

// ---- package URL trust ----
struct PackageUrlHost {
  std::string host;
  bool is_http = false;
};
Result<PackageUrlHost> check_package_url(std::string_view url);
Status is_trusted_package_host(std::string_view package_url, std::string_view catalog_url);

}  // namespace host::plugins::validation
