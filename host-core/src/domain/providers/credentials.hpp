#pragma once
// The value rules of provider input (custom headers, model aliases, thinking levels, one
// model binding) and the provider configuration document `config_json` built from them,
// with the API key's metadata row and its read-back.
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "stores/db/connection.hpp"
#include "core/records/providers.hpp"
#include "stores/secrets/secrets.hpp"

namespace host::providers::credentials {

using Headers = std::map<std::string, std::string>;
// A refusal of the strict rules: a text that begins with its code ("HEADERS_INVALID: …").
using Checked = std::expected<void, std::string>;

inline constexpr std::size_t kMaxHeaders = 32;
inline constexpr std::size_t kMaxAliasChars = 60;
inline constexpr std::uint32_t kDefaultContextWindow = 128000;
inline constexpr std::uint32_t kDefaultMaxTokens = 8192;

// Full-width ASCII forms (U+FF01..U+FF5E) and the ideographic space to their ASCII forms.
std::string fold_full_width(std::string_view text);

// One header: accepted as (trimmed name, trimmed and folded value), ignored (none), or refused.
std::expected<std::optional<std::pair<std::string, std::string>>, std::string> check_header(std::string_view name,
                                                                                           std::string_view value);
// Every entry must pass; at most 32, no two names equal under ASCII case folding.
std::expected<Headers, std::string> validate_headers(const Headers& headers);
// Entries that fail are dropped; of names equal under ASCII case folding the later one stays.
Headers sanitize_headers(const Headers& headers);

// MODEL_ALIAS_TOO_LONG for the first alias over 60 characters after trimming.
Checked check_alias_lengths(const std::vector<records::ModelBinding>& models);

// Known levels only, trimmed, first appearance kept, in input order.
std::vector<std::string> normalize_thinking_levels(const std::vector<std::string>& levels);
std::optional<std::string> normalize_source(const std::optional<std::string>& source);
// None when the binding's id is blank.
std::optional<records::ModelBinding> normalize_model_binding(records::ModelBinding binding);
std::vector<records::ModelBinding> normalize_model_bindings(std::vector<records::ModelBinding> bindings);

// ---- the configuration document: lenient readers ----
std::optional<nlohmann::json> parse_config_document(std::string_view text);
std::optional<Headers> read_effective_headers(std::string_view text);
std::optional<bool> read_supports_reasoning(std::string_view text);
std::optional<std::string> read_oauth_account_label(std::string_view text);
std::optional<std::uint32_t> read_token_limit(std::string_view text, std::string_view name);
std::optional<double> read_float_limit(std::string_view text, std::string_view name);

// ---- strict writers: the new text or a failure text ----
using Written = std::expected<std::string, std::string>;

struct InitialConfig {
  std::optional<bool> supportsReasoning;
  std::optional<std::vector<std::string>> supportedThinkingLevels;
  std::optional<std::vector<records::ModelBinding>> models;
  std::optional<double> temperature;
  std::optional<std::uint32_t> contextWindow;
  std::optional<std::uint32_t> maxOutputTokens;
};
std::string build_initial_config(const InitialConfig& input);
Written set_oauth_account_label(std::string_view text, std::string_view label);
Written apply_headers_input(std::string_view text, const Headers& headers);
Written set_limit(std::string_view text, std::string_view name, const std::optional<nlohmann::json>& value);
// None when the patch holds nothing; the stored text is then not even parsed.
std::expected<std::optional<std::string>, std::string> merge_config_update(std::string_view text,
                                                                           const InitialConfig& patch);
// Cleans the `headers` of a provider object that configuration sync is about to apply.
void validate_config_headers(nlohmann::json& provider);

// The compact text every writer stores.
std::string write_document(const nlohmann::json& document);

// ---- the API key beside the document ----
Status upsert_secret_meta(db::DbConnection& db, std::string_view secret_ref, std::string_view owner_id,
                          std::string_view backend);
Result<std::optional<std::string>> get_provider_secret(db::DbConnection& db, const secrets::SecretStore& store,
                                                       const std::string& provider_id);

}  // namespace host::providers::credentials
