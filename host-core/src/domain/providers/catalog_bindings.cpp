/*
 * Reads, checks and rewrites the `models` list inside a provider's JSON configuration.
 * parse_model_bindings sorts a document into one of four outcomes; read_model_bindings turns each
 * into a list, falling back to the single legacy model, while check_model_bindings reports the
 * damaged ones as text. write_model_bindings does not look at the list it replaces, so a caller
 * that must not lose unreadable entries has to run the check first.
 */
#include <algorithm>

#include "core/base/utf8.hpp"
#include "core/logging/logging.hpp"
#include "domain/providers/catalog.hpp"
#include "domain/providers/credentials.hpp"
#include "core/records/json_reader.hpp"
#include "core/records/json_writer.hpp"
#include "domain/session_search/text_match.hpp"

namespace host::providers::catalog {
namespace {

using nlohmann::json;

// Key for comparing ids only; results keep the id as it was stored.
std::string compared_id(std::string_view id) { return session_search::lower_full(base::trim(id)); }

}  // namespace

ParsedModelBindings parse_model_bindings(std::string_view document) {
  auto doc = records::parse_json(document);
  if (!doc) return BindingsInvalid{"config_json is not valid JSON: " + doc.error()};
  if (!doc->is_object()) return BindingsInvalid{"config_json root must be an object"};
  auto it = doc->find("models");
  if (it == doc->end()) return BindingsAbsent{};
  if (!it->is_array()) return BindingsNotArray{};
  // One bad entry does not spoil the rest: a valid binding followed by one with a blank id gives
  // one binding and one error with index 1. The index is the position in the stored array, not in
  // `bindings`.
  BindingsParsed parsed;
  for (std::size_t i = 0; i < it->size(); ++i) {
    auto binding = records::decode_value<ModelBinding>((*it)[i]);
    if (!binding)
      parsed.errors.push_back({i, binding.error()});
    else if (base::trim(binding->id).empty())
      parsed.errors.push_back({i, "model binding id must be a non-empty string"});
    else
      parsed.bindings.push_back(std::move(*binding));
  }
  return parsed;
}

// A missing or blank id gives an empty list, so callers can return the result directly as their
// fallback.
std::vector<ModelBinding> legacy_model_binding(const std::optional<std::string>& model_id) {
  if (!model_id) return {};
  std::string id(base::trim(*model_id));
  if (id.empty()) return {};
  ModelBinding b;
  b.id = std::move(id);
  b.contextWindow = credentials::kDefaultContextWindow;
  b.maxTokens = credentials::kDefaultMaxTokens;
  return {std::move(b)};
}

std::vector<ModelBinding> read_model_bindings(std::string_view document, const std::optional<std::string>& legacy_id,
                                              std::string_view provider_id) {
  std::optional<std::string> legacy = legacy_id;
  // The document's own `modelId` is consulted only when the caller passed no id. An id that is
  // present but blank still wins and leads to an empty fallback.
  if (!legacy) {
    if (auto doc = records::parse_json(document); doc && doc->is_object()) {
      auto it = doc->find("modelId");
      if (it != doc->end() && it->is_string()) legacy = it->get<std::string>();
    }
  }
  auto parsed = parse_model_bindings(document);
  if (auto* invalid = std::get_if<BindingsInvalid>(&parsed)) {
    logging::get(logging::kHostTarget)->warn("invalid provider config_json; reading the legacy binding provider_id={} reason={}", provider_id,
                 invalid->message);
    return legacy_model_binding(legacy);
  }
  if (std::holds_alternative<BindingsNotArray>(parsed)) {
    logging::get(logging::kHostTarget)->warn("config_json.models is not an array; reading the legacy binding provider_id={}", provider_id);
    return legacy_model_binding(legacy);
  }
  // An absent list falls back without a warning, unlike the two cases above.
  if (std::holds_alternative<BindingsAbsent>(parsed)) return legacy_model_binding(legacy);
  auto& list = std::get<BindingsParsed>(parsed);
  for (const auto& e : list.errors)
    logging::get(logging::kHostTarget)->warn("skipping an unreadable model binding provider_id={} index={} reason={}", provider_id, e.index,
                 e.message);
  // Reached with the readable entries only. If none remain, because the array was empty or every
  // entry was bad, the legacy binding is used here too.
  auto out = credentials::normalize_model_bindings(std::move(list.bindings));
  if (out.empty()) return legacy_model_binding(legacy);
  return out;
}

// Unlike read_model_bindings, a single unreadable entry is enough for a complaint, because
// replacing the list would drop it. The text names each one, as in "index 1: ...; index 3: ...".
std::optional<std::string> check_model_bindings(std::string_view document) {
  auto parsed = parse_model_bindings(document);
  if (auto* invalid = std::get_if<BindingsInvalid>(&parsed)) return "MODEL_BINDINGS_DEGRADED: " + invalid->message;
  if (std::holds_alternative<BindingsNotArray>(parsed))
    return std::string("MODEL_BINDINGS_DEGRADED: config_json.models is not an array");
  auto* list = std::get_if<BindingsParsed>(&parsed);
  // A null `list` can only mean that `models` is absent, since the other two outcomes have
  // returned; there is then nothing stored to lose.
  if (!list || list->errors.empty()) return std::nullopt;
  std::string parts;
  for (const auto& e : list->errors) {
    if (!parts.empty()) parts += "; ";
    parts += "index " + std::to_string(e.index) + ": " + e.message;
  }
  return "MODEL_BINDINGS_DEGRADED: " + parts;
}

// Replaces the whole `models` value and keeps the document's other keys. A document that does not
// parse, or is not an object, is returned as an error instead of being overwritten.
std::expected<std::string, std::string> write_model_bindings(std::string_view document,
                                                             const std::vector<ModelBinding>& bindings) {
  auto doc = records::parse_json(document);
  if (!doc) return std::unexpected("provider config_json is invalid: " + doc.error());
  if (!doc->is_object()) return std::unexpected(std::string("provider config_json must be a JSON object"));
  json list = json::array();
  for (const auto& b : credentials::normalize_model_bindings(bindings)) list.push_back(records::encode(b));
  (*doc)["models"] = std::move(list);
  return credentials::write_document(*doc);
}

// Nothing stands for a missing setting, one of the wrong type and a list left empty after
// normalization; callers cannot tell these apart. Entries that are not strings are skipped, so
// `["low", 3]` passes on only "low".
std::optional<std::vector<std::string>> supported_thinking_levels(std::string_view document) {
  auto doc = records::parse_json(document);
  if (!doc || !doc->is_object()) return std::nullopt;
  auto compat = doc->find("compatibility");
  if (compat == doc->end() || !compat->is_object()) return std::nullopt;
  auto levels = compat->find("supportedThinkingLevels");
  if (levels == compat->end() || !levels->is_array()) return std::nullopt;
  std::vector<std::string> texts;
  for (const auto& l : *levels)
    if (l.is_string()) texts.push_back(l.get<std::string>());
  auto out = credentials::normalize_thinking_levels(texts);
  if (out.empty()) return std::nullopt;
  return out;
}

// Returns old ids with no counterpart in the new list, in their old order and spelling. Ids that
// differ only in outer blanks count as the same, so changing "alpha " to "alpha" removes nothing.
// An id listed twice in the old list is also returned twice.
std::vector<std::string> removed_binding_ids(const std::vector<ModelBinding>& old_list,
                                             const std::vector<ModelBinding>& new_list) {
  std::vector<std::string> kept;
  for (const auto& b : new_list) kept.push_back(compared_id(b.id));
  std::vector<std::string> out;
  for (const auto& b : old_list)
    if (std::find(kept.begin(), kept.end(), compared_id(b.id)) == kept.end()) out.push_back(b.id);
  return out;
}

}  // namespace host::providers::catalog
