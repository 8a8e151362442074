/*
 * Wraps provider data in one struct per kind of answer, so that each reply is a JSON object with
 * named members and not a bare list or value. The provider and model records come from the
 * providers header, and the codec encodes them through their own tables.
 */
#pragma once
// The answers of the providers requests.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/records/codec.hpp"
#include "core/records/providers.hpp"

namespace host::records {

struct ProviderListAnswer {
  // No match is an empty list; the member itself is required and has to be there.
  std::vector<ProviderRecord> providers;
  friend bool operator==(const ProviderListAnswer&, const ProviderListAnswer&) = default;
};

// The provider, or null when there is none by that id.
struct ProviderAnswer {
  std::optional<ProviderRecord> provider;
  friend bool operator==(const ProviderAnswer&, const ProviderAnswer&) = default;
};

// The stored secret, or null.
struct ProviderSecretAnswer {
  // The one answer here that carries a secret, so neither it nor text made from it belongs in a
  // log.
  std::optional<std::string> value;
  friend bool operator==(const ProviderSecretAnswer&, const ProviderSecretAnswer&) = default;
};

struct ModelListAnswer {
  std::vector<CatalogModel> models;
  friend bool operator==(const ModelListAnswer&, const ModelListAnswer&) = default;
};

struct CachedModelsAnswer {
  // A separate number that the struct does not derive from models; whoever fills the answer has to
  // set both.
  std::int64_t cached = 0;
  std::vector<CatalogModel> models;
  friend bool operator==(const CachedModelsAnswer&, const CachedModelsAnswer&) = default;
};

// Whether the provider has what a connection needs, and the provider.
struct ProviderCheckAnswer {
  // False until set, so an answer that was not filled in does not report success.
  bool ok = false;
  // Held by value, so this answer cannot express an unknown provider; that case has to be settled
  // before it is built.
  ProviderRecord provider;
  friend bool operator==(const ProviderCheckAnswer&, const ProviderCheckAnswer&) = default;
};

template <>
struct RecordTraits<ProviderListAnswer> {
  using R = ProviderListAnswer;
  static constexpr std::string_view name = "ProviderListAnswer";
  static inline const auto fields = std::tuple{
      required("providers", &R::providers),
  };
};

template <>
struct RecordTraits<ProviderAnswer> {
  using R = ProviderAnswer;
  static constexpr std::string_view name = "ProviderAnswer";
  // Nullable keeps the member in the output: no provider gives {"provider":null}, not {}. A reader
  // can thus tell "none" from a malformed answer.
  static inline const auto fields = std::tuple{
      nullable("provider", &R::provider),
  };
};

template <>
struct RecordTraits<ProviderSecretAnswer> {
  using R = ProviderSecretAnswer;
  static constexpr std::string_view name = "ProviderSecretAnswer";
  static inline const auto fields = std::tuple{
      nullable("value", &R::value),
  };
};

template <>
struct RecordTraits<ModelListAnswer> {
  using R = ModelListAnswer;
  static constexpr std::string_view name = "ModelListAnswer";
  static inline const auto fields = std::tuple{
      required("models", &R::models),
  };
};

template <>
struct RecordTraits<CachedModelsAnswer> {
  using R = CachedModelsAnswer;
  static constexpr std::string_view name = "CachedModelsAnswer";
  // Both members are required, so an answer with nothing cached still holds 0 and an empty list.
  static inline const auto fields = std::tuple{
      required("cached", &R::cached),
      required("models", &R::models),
  };
};

template <>
struct RecordTraits<ProviderCheckAnswer> {
  using R = ProviderCheckAnswer;
  static constexpr std::string_view name = "ProviderCheckAnswer";
  static inline const auto fields = std::tuple{
      required("ok", &R::ok),
      required("provider", &R::provider),
  };
};

}  // namespace host::records
