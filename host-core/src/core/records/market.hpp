/*
 * Pairs each plain struct of the catalog with a RecordTraits specialization whose `fields` tuple
 * ties a JSON key to a member pointer and states how a missing key is treated. The structs nest
 * from MarketCatalogFile through its entries and versions to provenance and review, and are
 * defined innermost first, so that each specialization stands before the records that build on it.
 * Struct and tuple are kept in step by hand: a member left out of the tuple still takes part in
 * ==, though the codec gets no word of it.
 */
#pragma once
// The marketplace catalog: the document, its entries, their versions with build provenance
// and review. Entry and document keys are snake case; the nested records keep camel case.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/records/codec.hpp"
#include "core/records/plugin_texts.hpp"

namespace host::records {

// Only the repository has to be named in the text. The other members are optional one by one, so a
// commit may be there without a ref or a builder.
struct MarketProvenance {
  std::string sourceRepository;
  std::optional<std::string> sourceRef;
  std::optional<std::string> sourceCommit;
  std::optional<std::string> sourcePath;
  std::optional<std::string> builder;
  std::optional<std::string> builtAt;
  friend bool operator==(const MarketProvenance&, const MarketProvenance&) = default;
};

template <>
struct RecordTraits<MarketProvenance> {
  using R = MarketProvenance;
  static constexpr std::string_view name = "MarketProvenance";
  static inline const auto fields = std::tuple{
      required("sourceRepository", &R::sourceRepository),
      optional("sourceRef", &R::sourceRef, may_end),
      optional("sourceCommit", &R::sourceCommit, may_end),
      optional("sourcePath", &R::sourcePath, may_end),
      optional("builder", &R::builder, may_end),
      optional("builtAt", &R::builtAt, may_end),
  };
};

// With no required member, `{}` gives a review whose members are all unset. That is not equal to a
// version whose `review` is itself unset.
struct MarketReview {
  std::optional<std::string> decision;
  std::optional<std::string> risk;
  std::optional<std::string> policyVersion;
  std::optional<std::string> reviewedAt;
  friend bool operator==(const MarketReview&, const MarketReview&) = default;
};

template <>
struct RecordTraits<MarketReview> {
  using R = MarketReview;
  static constexpr std::string_view name = "MarketReview";
  static inline const auto fields = std::tuple{
      optional("decision", &R::decision, may_end),
      optional("risk", &R::risk, may_end),
      optional("policyVersion", &R::policyVersion, may_end),
      optional("reviewedAt", &R::reviewedAt, may_end),
  };
};

struct MarketVersion {
  std::string version;
  // Kept as unparsed text: == compares characters, so two spellings of one moment count as
  // different.
  std::string publishedAt;
  std::optional<std::string> changelog;
  std::optional<std::string> minKivDesktop;
  // Empty when the key was absent, as is url, while sizeBytes is then 0. None of the three is an
  // optional, so a reader can't tell a missing key from one that was given as "" or 0.
  std::string shasum;
  std::string url;
  std::uint64_t sizeBytes = 0;
  std::vector<std::string> permissions;
  bool yanked = false;
  // Not tied to `yanked`: a reason can be present while the flag is false, and a yanked version
  // may give none.
  std::optional<std::string> yankedReason;
  std::optional<MarketProvenance> provenance;
  std::optional<MarketReview> review;
  // This and the two members below are optional separately, so a signature can come without its
  // algorithm or key id.
  std::optional<std::string> signature;
  std::optional<std::string> signatureAlg;
  std::optional<std::string> keyId;
  // Provenance and review are compared through their own ==; if either lost it, this defaulted one
  // would be deleted.
  friend bool operator==(const MarketVersion&, const MarketVersion&) = default;
};

template <>
struct RecordTraits<MarketVersion> {
  using R = MarketVersion;
  static constexpr std::string_view name = "MarketVersion";
  // permissions is required although it is a list: a version that asks for none has to say `[]`,
  // whereas missing categories of an entry are read as an empty list.
  static inline const auto fields = std::tuple{
      required("version", &R::version),
      required("publishedAt", &R::publishedAt),
      optional("changelog", &R::changelog, may_end),
      optional("minKivDesktop", &R::minKivDesktop, may_end),
      defaulted("shasum", &R::shasum, std::string()),
      defaulted("url", &R::url, std::string()),
      defaulted("sizeBytes", &R::sizeBytes, std::uint64_t{0}),
      required("permissions", &R::permissions),
      defaulted("yanked", &R::yanked, false),
      optional("yankedReason", &R::yankedReason, may_end),
      optional("provenance", &R::provenance, may_end),
      optional("review", &R::review, may_end),
      optional("signature", &R::signature, may_end),
      optional("signatureAlg", &R::signatureAlg, may_end),
      optional("keyId", &R::keyId, may_end),
  };
};

struct MarketCatalogEntry {
  std::string id;
  std::string name;
  std::string description;
  std::string author;
  std::optional<std::string> icon_url;
  std::vector<std::string> categories;
  bool verified = false;
  std::optional<std::string> trust;
  std::optional<std::string> publisher_id;
  // Unset is not 0: a catalog that gives no count stays distinct from one that counts no
  // downloads, also under ==.
  std::optional<std::uint64_t> downloads;
  std::optional<std::string> homepage;
  std::optional<std::string> repository;
  std::optional<std::string> readme_markdown;
  // The map sorts its keys, so their order in the input plays no part in ==. An unset map and an
  // empty one are unequal.
  std::optional<std::map<std::string, PluginDisplayI18n>> i18n;
  std::optional<std::map<std::string, MarketEntryDocs>> docs;
  std::optional<std::string> safety_notes;
  // Compared in order: the same versions listed in another order make two entries unequal.
  std::vector<MarketVersion> versions;
  friend bool operator==(const MarketCatalogEntry&, const MarketCatalogEntry&) = default;
};

// Every member is written, absent ones as null.
template <>
struct RecordTraits<MarketCatalogEntry> {
  using R = MarketCatalogEntry;
  static constexpr std::string_view name = "MarketCatalogEntry";
  static inline const auto fields = std::tuple{
      required("id", &R::id),
      required("name", &R::name),
      required("description", &R::description),
      required("author", &R::author),
      nullable("icon_url", &R::icon_url, may_end),
      defaulted("categories", &R::categories, std::vector<std::string>{}),
      defaulted("verified", &R::verified, false),
      nullable("trust", &R::trust, may_end),
      nullable("publisher_id", &R::publisher_id, may_end),
      nullable("downloads", &R::downloads, may_end),
      nullable("homepage", &R::homepage, may_end),
      nullable("repository", &R::repository, may_end),
      nullable("readme_markdown", &R::readme_markdown, may_end),
      nullable("i18n", &R::i18n, may_end),
      nullable("docs", &R::docs, may_end),
      nullable("safety_notes", &R::safety_notes, may_end),
      required("versions", &R::versions),
  };
};

// The initial values of schema_version and provider_id stand again in the `fields` tuple below.
// Change both places together: now a catalog built in code and one decoded from `{}` both hold 1,
// "official" and no plugins, and so compare equal.
struct MarketCatalogFile {
  std::uint32_t schema_version = 1;
  std::string provider_id = "official";
  std::optional<std::string> catalog_id;
  std::optional<std::string> name;
  std::optional<std::string> homepage;
  std::optional<std::string> updated_at;
  std::optional<std::string> generated_at;
  std::optional<std::string> policy_version;
  std::optional<std::string> artifact_base_url;
  std::vector<MarketCatalogEntry> plugins;
  friend bool operator==(const MarketCatalogFile&, const MarketCatalogFile&) = default;
};

template <>
struct RecordTraits<MarketCatalogFile> {
  using R = MarketCatalogFile;
  static constexpr std::string_view name = "MarketCatalogFile";
  // No key is required here, so a caller that must tell an empty catalog from an unrelated object
  // has to look at the contents.
  static inline const auto fields = std::tuple{
      defaulted("schema_version", &R::schema_version, std::uint32_t{1}),
      defaulted("provider_id", &R::provider_id, std::string("official")),
      nullable("catalog_id", &R::catalog_id, may_end),
      nullable("name", &R::name, may_end),
      nullable("homepage", &R::homepage, may_end),
      nullable("updated_at", &R::updated_at, may_end),
      nullable("generated_at", &R::generated_at, may_end),
      nullable("policy_version", &R::policy_version, may_end),
      nullable("artifact_base_url", &R::artifact_base_url, may_end),
      defaulted("plugins", &R::plugins, std::vector<MarketCatalogEntry>{}),
  };
};

}  // namespace host::records
