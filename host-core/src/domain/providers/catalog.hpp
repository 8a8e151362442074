#pragma once
// A provider's model bindings inside its configuration document, and the catalogue of the
// models a provider reported (table `models`).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "stores/db/connection.hpp"
#include "core/records/providers.hpp"

namespace host::providers::catalog {

using records::ModelBinding;

// ---- bindings in the document ----
struct ModelBindingError {
  std::size_t index = 0;
  std::string message;
  friend bool operator==(const ModelBindingError&, const ModelBindingError&) = default;
};

struct BindingsAbsent {};
struct BindingsInvalid {
  std::string message;
};
struct BindingsNotArray {};
struct BindingsParsed {
  std::vector<ModelBinding> bindings;  // as stored, not normalised
  std::vector<ModelBindingError> errors;
};
using ParsedModelBindings = std::variant<BindingsAbsent, BindingsInvalid, BindingsNotArray, BindingsParsed>;

ParsedModelBindings parse_model_bindings(std::string_view document);
std::vector<ModelBinding> legacy_model_binding(const std::optional<std::string>& model_id);
// Never fails: unreadable entries are skipped with a warning, and an empty result falls back
// to the legacy binding.
std::vector<ModelBinding> read_model_bindings(std::string_view document, const std::optional<std::string>& legacy_id,
                                              std::string_view provider_id);
// Nothing, or the MODEL_BINDINGS_DEGRADED text of a stored list a patch must not replace.
std::optional<std::string> check_model_bindings(std::string_view document);
std::expected<std::string, std::string> write_model_bindings(std::string_view document,
                                                             const std::vector<ModelBinding>& bindings);
std::optional<std::vector<std::string>> supported_thinking_levels(std::string_view document);
std::vector<std::string> removed_binding_ids(const std::vector<ModelBinding>& old_list,
                                             const std::vector<ModelBinding>& new_list);

// ---- the catalogue ----
Result<std::vector<records::CatalogModel>> list_models(db::DbConnection& db, const std::optional<std::string>& provider_id);
Result<std::int64_t> cache_discovered_models(db::DbConnection& db, const std::string& provider_id,
                                             const std::vector<records::DiscoveredModelInput>& models);
Result<std::int64_t> prune_discovered_models(db::DbConnection& db, const std::string& provider_id,
                                             const std::vector<std::string>& keep);
Result<std::int64_t> delete_models(db::DbConnection& db, const std::string& provider_id,
                                   const std::vector<std::string>& model_ids);
Result<records::CatalogModel> read_catalog_model_row(const db::Row& row);
std::vector<ModelBinding> bindings_from_catalog(const std::vector<records::CatalogModel>& models);

}  // namespace host::providers::catalog
