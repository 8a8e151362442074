/*
 * Holds the inputs that create, seed and change a provider, and the records that go back out. Each
 * struct has a field table that the codec uses to read and write it; model bindings are nested in
 * the inputs and in the provider record. Optional members let an input say "not given", which an
 * empty string, a zero or false cannot. Turning an input into a stored provider, with whatever
 * fallbacks that takes, happens outside these types.
 */
#pragma once
// Model providers as the shell creates, seeds and changes them, their model bindings,
// and the models a provider reported.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/records/codec.hpp"

namespace host::records {

// One model as configured on a provider, with its limits and abilities. It is shared by the three
// inputs and by ProviderRecord, so a change to its table alters the JSON of all four.
struct ModelBinding {
  std::string id;
  std::optional<std::string> alias;
  std::optional<std::string> contextWindowSource;
  std::optional<std::string> maxTokensSource;
  // Absent reads as 0, so 0 also stands for "not given" and must not be taken for a real limit.
  // This differs from the provider's own contextWindow, which is none when absent. maxTokens
  // follows the same rule.
  std::uint32_t contextWindow = 0;
  std::uint32_t maxTokens = 0;
  std::vector<std::string> thinkingLevels;
  // The record does not check that this level occurs in thinkingLevels, so code that edits the
  // list has to look after this value too.
  std::optional<std::string> defaultThinkingLevel;
  std::optional<std::string> thinkingProtocol;
  // The four flags from here on have three states. None means nothing was stated, and reading it
  // as false would lose that.
  std::optional<bool> supportsImages;
  std::optional<bool> supportsDocuments;
  std::optional<bool> availableForSubagents;
  std::optional<bool> nativeWebSearch;
  friend bool operator==(const ModelBinding&, const ModelBinding&) = default;
};

template <>
struct RecordTraits<ModelBinding> {
  using R = ModelBinding;
  static constexpr std::string_view name = "ModelBinding";
  // Only defaultThinkingLevel is nullable: when it is none the output still has the member, as
  // null, while an alias that is none is left out. Swapping the two kinds changes what readers
  // see.
  static inline const auto fields = std::tuple{
      required("id", &R::id),
      optional("alias", &R::alias, may_end),
      optional("contextWindowSource", &R::contextWindowSource, may_end),
      optional("maxTokensSource", &R::maxTokensSource, may_end),
      defaulted("contextWindow", &R::contextWindow, 0u),
      defaulted("maxTokens", &R::maxTokens, 0u),
      defaulted("thinkingLevels", &R::thinkingLevels, std::vector<std::string>{}),
      nullable("defaultThinkingLevel", &R::defaultThinkingLevel),
      optional("thinkingProtocol", &R::thinkingProtocol, may_end),
      optional("supportsImages", &R::supportsImages, may_end),
      optional("supportsDocuments", &R::supportsDocuments, may_end),
      optional("availableForSubagents", &R::availableForSubagents, may_end),
      optional("nativeWebSearch", &R::nativeWebSearch, may_end),
  };
};

// Input for a new provider. Only the name is required: {"name":"X"} decodes with every other
// member none, and the code that creates the provider has to supply what is missing.
struct ProviderCreateInput {
  std::string name;
  std::optional<std::string> vendorKey;
  std::optional<std::string> type;
  std::optional<std::string> protocol;
  std::optional<std::string> baseUrl;
  std::optional<std::string> authKind;
  // None means that no list was sent; an empty list is an explicit "no models". Do not merge the
  // two cases.
  std::optional<std::vector<ModelBinding>> models;
  std::optional<std::string> defaultModelId;
  // The encoded form of this input contains the value too, so the same care applies to any text
  // made from it.
  std::optional<std::string> secretValue;  // a credential: never logged
  std::optional<std::string> apiStyle;
  std::optional<std::string> oauthAccountLabel;
  // A map holds one value per name and lists the names in sorted order. Names compare by exact
  // bytes, so "Accept" and "accept" are two entries, although HTTP treats them as one header.
  std::optional<std::map<std::string, std::string>> headers;
  std::optional<bool> supportsReasoning;
  std::optional<std::vector<std::string>> supportedThinkingLevels;
  // Unsigned 32 bits, so the largest value is 4294967295. Zero is a given value here, unlike in
  // ModelBinding.
  std::optional<std::uint32_t> contextWindow;
  std::optional<std::uint32_t> maxOutputTokens;
  // Equality compares the doubles exactly, so 0.1 + 0.2 and 0.3 count as different temperatures.
  std::optional<double> temperature;
  friend bool operator==(const ProviderCreateInput&, const ProviderCreateInput&) = default;
};

template <>
struct RecordTraits<ProviderCreateInput> {
  using R = ProviderCreateInput;
  static constexpr std::string_view name = "ProviderCreateInput";
  static inline const auto fields = std::tuple{
      required("name", &R::name),
      optional("vendorKey", &R::vendorKey),
      optional("type", &R::type),
      optional("protocol", &R::protocol),
      optional("baseUrl", &R::baseUrl),
      optional("authKind", &R::authKind),
      optional("models", &R::models, may_end),
      optional("defaultModelId", &R::defaultModelId),
      optional("secretValue", &R::secretValue),
      optional("apiStyle", &R::apiStyle),
      optional("oauthAccountLabel", &R::oauthAccountLabel),
      optional("headers", &R::headers, may_end),
      optional("supportsReasoning", &R::supportsReasoning),
      optional("supportedThinkingLevels", &R::supportedThinkingLevels),
      optional("contextWindow", &R::contextWindow, may_end),
      optional("maxOutputTokens", &R::maxOutputTokens, may_end),
      optional("temperature", &R::temperature, may_end),
  };
};

// Seeds a provider under an id that the caller chooses, which a create input does not have. The
// address is required as well, and there is no member for a secret or an account label, so those
// cannot arrive by this way.
struct EnsurePresetInput {
  std::string id;
  std::string name;
  std::string baseUrl;
  std::optional<std::string> vendorKey;
  std::optional<std::string> type;
  std::optional<std::string> protocol;
  std::optional<std::string> authKind;
  std::optional<std::string> apiStyle;
  std::optional<std::string> defaultModelId;
  std::optional<std::vector<ModelBinding>> models;
  std::optional<bool> supportsReasoning;
  std::optional<std::vector<std::string>> supportedThinkingLevels;
  std::optional<std::uint32_t> contextWindow;
  std::optional<std::uint32_t> maxOutputTokens;
  std::optional<double> temperature;
  std::optional<std::map<std::string, std::string>> headers;
  friend bool operator==(const EnsurePresetInput&, const EnsurePresetInput&) = default;
};

template <>
struct RecordTraits<EnsurePresetInput> {
  using R = EnsurePresetInput;
  static constexpr std::string_view name = "EnsurePresetInput";
  // The order differs from the create table: here headers come last and authKind precedes
  // apiStyle. As arrays are read by position, one form cannot be sent in place of the other.
  static inline const auto fields = std::tuple{
      required("id", &R::id),
      required("name", &R::name),
      required("baseUrl", &R::baseUrl),
      optional("vendorKey", &R::vendorKey),
      optional("type", &R::type),
      optional("protocol", &R::protocol),
      optional("authKind", &R::authKind),
      optional("apiStyle", &R::apiStyle),
      optional("defaultModelId", &R::defaultModelId),
      optional("models", &R::models, may_end),
      optional("supportsReasoning", &R::supportsReasoning),
      optional("supportedThinkingLevels", &R::supportedThinkingLevels),
      optional("contextWindow", &R::contextWindow, may_end),
      optional("maxOutputTokens", &R::maxOutputTokens, may_end),
      optional("temperature", &R::temperature, may_end),
      optional("headers", &R::headers, may_end),
  };
};

// A change to a provider: a member that is none leaves the stored value as it is.
struct ProviderUpdateInput {
  // Says which provider to change and is the only required member, so {"id":"p"} is a valid change
  // that touches nothing.
  std::string id;
  std::optional<std::string> name;
  std::optional<std::string> vendorKey;
  std::optional<std::string> type;
  std::optional<std::string> protocol;
  std::optional<std::string> baseUrl;
  std::optional<std::string> authKind;
  // A given list is the complete new value as far as this type can say, since it has no way to
  // mark single bindings as added or removed. Send the bindings that are to stay as well.
  std::optional<std::vector<ModelBinding>> models;
  std::optional<std::string> defaultModelId;
  std::optional<std::string> secretValue;  // a credential: never logged
  std::optional<std::string> apiStyle;
  std::optional<std::string> oauthAccountLabel;
  std::optional<std::map<std::string, std::string>> headers;
  std::optional<bool> supportsReasoning;
  std::optional<std::vector<std::string>> supportedThinkingLevels;
  std::optional<std::uint32_t> contextWindow;
  std::optional<std::uint32_t> maxOutputTokens;
  std::optional<double> temperature;
  // Present only in the change, not in the create input. False is a real change, so test whether
  // the optional holds a value before looking at the value.
  std::optional<bool> enabled;
  friend bool operator==(const ProviderUpdateInput&, const ProviderUpdateInput&) = default;
};

template <>
struct RecordTraits<ProviderUpdateInput> {
  using R = ProviderUpdateInput;
  static constexpr std::string_view name = "ProviderUpdateInput";
  // Apart from id, enabled and the now optional name, this matches the create table. A setting
  // that should be both creatable and changeable has to be added to both structs and both tables.
  static inline const auto fields = std::tuple{
      required("id", &R::id),
      optional("name", &R::name),
      optional("vendorKey", &R::vendorKey),
      optional("type", &R::type),
      optional("protocol", &R::protocol),
      optional("baseUrl", &R::baseUrl),
      optional("authKind", &R::authKind),
      optional("models", &R::models, may_end),
      optional("defaultModelId", &R::defaultModelId),
      optional("secretValue", &R::secretValue),
      optional("apiStyle", &R::apiStyle),
      optional("oauthAccountLabel", &R::oauthAccountLabel),
      optional("headers", &R::headers, may_end),
      optional("supportsReasoning", &R::supportsReasoning),
      optional("supportedThinkingLevels", &R::supportedThinkingLevels),
      optional("contextWindow", &R::contextWindow, may_end),
      optional("maxOutputTokens", &R::maxOutputTokens, may_end),
      optional("temperature", &R::temperature, may_end),
      optional("enabled", &R::enabled),
  };
};

// A model as a provider reported it, before it becomes a catalogue row. It has no provider id
// because the enclosing CacheModelsParams gives it once for the whole list.
struct DiscoveredModelInput {
  std::string modelId;
  std::string displayName;
  std::vector<std::string> capabilities;
  // None when the provider did not report a size, so an unknown size is not mistaken for 0.
  std::optional<std::uint32_t> contextWindow;
  friend bool operator==(const DiscoveredModelInput&, const DiscoveredModelInput&) = default;
};

template <>
struct RecordTraits<DiscoveredModelInput> {
  using R = DiscoveredModelInput;
  static constexpr std::string_view name = "DiscoveredModelInput";
  static inline const auto fields = std::tuple{
      required("modelId", &R::modelId),
      required("displayName", &R::displayName),
      defaulted("capabilities", &R::capabilities, std::vector<std::string>{}),
      optional("contextWindow", &R::contextWindow, may_end),
  };
};

struct CacheModelsParams {
  std::string providerId;
  // Required, so an empty list is accepted but a missing one is an error. Duplicate model ids are
  // not filtered out by the record.
  std::vector<DiscoveredModelInput> models;
  friend bool operator==(const CacheModelsParams&, const CacheModelsParams&) = default;
};

template <>
struct RecordTraits<CacheModelsParams> {
  static constexpr std::string_view name = "CacheModelsParams";
  static inline const auto fields = std::tuple{
      required("providerId", &CacheModelsParams::providerId),
      required("models", &CacheModelsParams::models),
  };
};

// One provider as the shell sees it; never carries a secret, only whether one is stored.
struct ProviderRecord {
  std::string id;
  std::string name;
  std::string vendorKey;
  std::string type;
  std::string protocol;
  // True for a record built in code; a decoded one has to state it.
  bool enabled = true;
  std::optional<std::string> baseUrl;
  std::string authKind;
  // A plain flag that nothing here ties to a stored secret, so whoever builds the record must set
  // it from the store. Left alone it says false.
  bool hasSecret = false;
  bool hasOauth = false;
  std::optional<std::string> oauthAccountLabel;
  std::optional<std::map<std::string, std::string>> headers;
  std::vector<ModelBinding> models;
  std::optional<std::string> defaultModelId;
  std::optional<std::string> apiStyle;
  std::optional<bool> supportsReasoning;
  std::optional<std::vector<std::string>> supportedThinkingLevels;
  std::optional<std::uint32_t> contextWindow;
  std::optional<std::uint32_t> maxOutputTokens;
  std::optional<double> temperature;
  // None when no plug-in is named as the owner. As the member is then left out, readers have to
  // accept its absence.
  std::optional<std::string> ownerPluginId;
  // Timestamps are text here, whereas project records hold integers, so the two cannot be compared
  // without conversion.
  std::string createdAt;
  std::string updatedAt;
  friend bool operator==(const ProviderRecord&, const ProviderRecord&) = default;
};

template <>
struct RecordTraits<ProviderRecord> {
  using R = ProviderRecord;
  static constexpr std::string_view name = "ProviderRecord";
  // Three members are nullable: baseUrl, defaultModelId and apiStyle appear as null when there is
  // no value. The optional ones, such as temperature, are left out instead. Readers may rely on
  // that difference, so keep the kind when editing an entry.
  static inline const auto fields = std::tuple{
      required("id", &R::id),
      required("name", &R::name),
      required("vendorKey", &R::vendorKey),
      required("type", &R::type),
      required("protocol", &R::protocol),
      required("enabled", &R::enabled),
      nullable("baseUrl", &R::baseUrl),
      required("authKind", &R::authKind),
      required("hasSecret", &R::hasSecret),
      required("hasOauth", &R::hasOauth),
      optional("oauthAccountLabel", &R::oauthAccountLabel),
      optional("headers", &R::headers),
      required("models", &R::models),
      nullable("defaultModelId", &R::defaultModelId),
      nullable("apiStyle", &R::apiStyle),
      optional("supportsReasoning", &R::supportsReasoning),
      optional("supportedThinkingLevels", &R::supportedThinkingLevels),
      optional("contextWindow", &R::contextWindow),
      optional("maxOutputTokens", &R::maxOutputTokens),
      optional("temperature", &R::temperature),
      optional("ownerPluginId", &R::ownerPluginId),
      required("createdAt", &R::createdAt),
      required("updatedAt", &R::updatedAt),
  };
};

// One row of the catalogue of models a provider reported.
struct CatalogModel {
  // Repeated in every row, so rows of several providers can share one list. A model id alone does
  // not name a row, since two providers may report the same one.
  std::string providerId;
  std::string modelId;
  std::string displayName;
  // Has no counterpart in DiscoveredModelInput, so the code that turns a reported model into a row
  // has to fill it in.
  std::string source;
  std::vector<std::string> capabilities;
  std::optional<std::uint32_t> contextWindow;
  friend bool operator==(const CatalogModel&, const CatalogModel&) = default;
};

template <>
struct RecordTraits<CatalogModel> {
  using R = CatalogModel;
  static constexpr std::string_view name = "CatalogModel";
  // Capabilities is required here although it may be absent in the reported input, where absence
  // becomes an empty list. A row therefore has the list even when it is empty; only contextWindow
  // may be missing.
  static inline const auto fields = std::tuple{
      required("providerId", &R::providerId),
      required("modelId", &R::modelId),
      required("displayName", &R::displayName),
      required("source", &R::source),
      required("capabilities", &R::capabilities),
      optional("contextWindow", &R::contextWindow),
  };
};

}  // namespace host::records
