/*
 * Declares plain value records and, for each struct, a RecordTraits specialisation tying its
 * members to the JSON names used when it is stored or sent. A RevisionManifest holds
 * PortableEntity items; RevisionContent adds the resource bytes, PendingBundle wraps a manifest
 * with its approvals and conflicts, and RecoveryPoint wraps a whole RevisionContent. StoredConfig
 * keeps settings and run state together, while SyncStatusReport and its views present a cut of
 * that state, with no member for the secret access key. Nothing here checks or computes, so
 * format, version, digests and counts must be filled by whoever builds a record.
 */
#pragma once
// The records of configuration sync's engine: what travels to the bucket (remote head,
// revision manifest, portable entity), what stays in the encrypted local state files
// (pending bundle, baseline, recovery point), the stored settings and the status report.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/records/codec.hpp"
#include "core/records/config_sync.hpp"
#include "core/records/enumerations.hpp"

namespace host::records {

using ResourceMap = std::map<std::string, std::vector<std::uint8_t>>;

// MergeConflict and PendingApprovalView repeat domain, entityId and label from here, so an item
// can be matched and named there without carrying its payload along.
struct PortableEntity {
  std::string domain;
  std::string entityId;
  std::string label;
  // A removal can travel as an entity of its own instead of as a gap in the list. The digest and
  // payload members are required even then, so a deleted entity still has to supply both.
  bool deleted = false;
  bool requiresApproval = false;
  bool secretBearing = false;
  bool mappingRequired = false;
  std::string digest;
  // Free-form JSON whose shape depends on the domain; config_sync_payloads.hpp holds the shapes.
  // Equality compares it in full, so two entities with equal digests but different payloads are
  // unequal.
  Json payload;
  std::vector<std::string> resourceIds;
  friend bool operator==(const PortableEntity&, const PortableEntity&) = default;
};

template <>
struct RecordTraits<PortableEntity> {
  using R = PortableEntity;
  static constexpr std::string_view name = "PortableEntity";
  // The quoted names are the stored format, separate from the C++ member names: changing a literal
  // would stop revisions already written from being read, while renaming a member would not. Only
  // resourceIds has a fallback, an empty list, so an entity that needs no resources may come
  // without it.
  static inline const auto fields = std::tuple{
      required("domain", &R::domain),
      required("entityId", &R::entityId),
      required("label", &R::label),
      required("deleted", &R::deleted),
      required("requiresApproval", &R::requiresApproval),
      required("secretBearing", &R::secretBearing),
      required("mappingRequired", &R::mappingRequired),
      required("digest", &R::digest),
      required("payload", &R::payload),
      defaulted("resourceIds", &R::resourceIds, std::vector<std::string>{}),
  };
};

struct RevisionManifest {
  std::string format;
  // A default-constructed manifest has an empty format and version 0. The code that creates a
  // revision must set both before encoding, since the two are written like any other member.
  std::uint32_t version = 0;
  std::string revisionId;
  // A list, so a revision can descend from none, one or several others. When the member is missing
  // from the JSON it falls back to empty, the same as a revision without parents.
  std::vector<std::string> parents;
  std::string createdAt;
  std::vector<PortableEntity> entities;
  // Stands beside the per-entity resourceIds and is not derived from them here: whoever adds or
  // drops an entity's resource must keep this list in step. It has no fallback either, so a
  // manifest without resources must still carry an empty list.
  std::vector<std::string> resourceIds;
  friend bool operator==(const RevisionManifest&, const RevisionManifest&) = default;
};

template <>
struct RecordTraits<RevisionManifest> {
  using R = RevisionManifest;
  static constexpr std::string_view name = "RevisionManifest";
  static constexpr bool length_counts_elements = true;
  static inline const auto fields = std::tuple{
      required("format", &R::format),
      required("version", &R::version),
      required("revisionId", &R::revisionId),
      defaulted("parents", &R::parents, std::vector<std::string>{}, needed),
      required("createdAt", &R::createdAt),
      required("entities", &R::entities),
      required("resourceIds", &R::resourceIds),
  };
};

// Holds ids only, no entities: the head names a revision, and the contents have to be read from
// the manifest with that revisionId.
struct RemoteHead {
  std::string format;
  std::uint32_t version = 0;
  std::string revisionId;
  std::vector<std::string> history;
  friend bool operator==(const RemoteHead&, const RemoteHead&) = default;
};

template <>
struct RecordTraits<RemoteHead> {
  using R = RemoteHead;
  static constexpr std::string_view name = "RemoteHead";
  static inline const auto fields = std::tuple{
      required("format", &R::format),
      required("version", &R::version),
      required("revisionId", &R::revisionId),
      required("history", &R::history),
  };
};

struct PendingApproval {
  std::string approvalId;
  // A full copy of the entity, payload included, so the approval can be judged and carried out
  // from the stored bundle alone. PendingApprovalView is the cut-down form without the payload.
  PortableEntity entity;
  std::string reason;
  // Falls back to false when the stored approval lacks the member, so an item with no recorded
  // decision counts as not approved.
  bool approved = false;
  friend bool operator==(const PendingApproval&, const PendingApproval&) = default;
};

template <>
struct RecordTraits<PendingApproval> {
  using R = PendingApproval;
  static constexpr std::string_view name = "PendingApproval";
  static inline const auto fields = std::tuple{
      required("approvalId", &R::approvalId),
      required("entity", &R::entity),
      required("reason", &R::reason),
      defaulted("approved", &R::approved, false),
  };
};

// Records both sides by digest only. The differing contents are not kept here and must be looked
// up by domain and entityId. Both digests are required plain strings, so a side without a value
// cannot be expressed as null.
struct MergeConflict {
  std::string domain;
  std::string entityId;
  std::string label;
  std::string localDigest;
  std::string remoteDigest;
  std::string reason;
  friend bool operator==(const MergeConflict&, const MergeConflict&) = default;
};

template <>
struct RecordTraits<MergeConflict> {
  using R = MergeConflict;
  static constexpr std::string_view name = "MergeConflict";
  static inline const auto fields = std::tuple{
      required("domain", &R::domain),
      required("entityId", &R::entityId),
      required("label", &R::label),
      required("localDigest", &R::localDigest),
      required("remoteDigest", &R::remoteDigest),
      required("reason", &R::reason),
  };
};

// These texts are written to disk as journalState. Changing one would leave bundles stored earlier
// with a state that no longer matches either constant.
inline constexpr std::string_view kJournalStaged = "staged";
inline constexpr std::string_view kJournalApplying = "applying";

struct PendingBundle {
  RevisionManifest manifest;
  // Optional so that a bundle can exist without an earlier local manifest; readers must test it
  // before use.
  std::optional<RevisionManifest> localBefore;
  // Raw bytes held in the bundle itself, so copying or comparing a bundle costs time in proportion
  // to its resources, not just its manifest.
  ResourceMap resources;
  std::vector<PendingApproval> approvals;
  std::vector<MergeConflict> conflicts;
  // Braces are needed because the std::string constructor that takes a string_view is explicit; an
  // initialiser with `=` would not compile. The traits below repeat the same starting value, and
  // the two must agree: a new bundle and a stored one without the member both begin as "staged".
  std::string journalState{kJournalStaged};
  std::string remoteRevisionId;
  friend bool operator==(const PendingBundle&, const PendingBundle&) = default;
};

template <>
struct RecordTraits<PendingBundle> {
  using R = PendingBundle;
  static constexpr std::string_view name = "PendingBundle";
  static inline const auto fields = std::tuple{
      required("manifest", &R::manifest),
      optional("localBefore", &R::localBefore),
      defaulted("resources", &R::resources, ResourceMap{}, needed),
      required("approvals", &R::approvals),
      defaulted("conflicts", &R::conflicts, std::vector<MergeConflict>{}, needed),
      defaulted("journalState", &R::journalState, std::string(kJournalStaged), needed),
      required("remoteRevisionId", &R::remoteRevisionId),
  };
};

using SyncBaseline = Baseline<RevisionManifest>;

// A revision with the bytes of its resources.
struct RevisionContent {
  // Manifest and bytes are separate members, and nothing here ensures that the map holds an entry
  // for each id in the manifest's resourceIds. A reader must handle a lookup that finds nothing.
  RevisionManifest manifest;
  ResourceMap resources;
  friend bool operator==(const RevisionContent&, const RevisionContent&) = default;
};

template <>
struct RecordTraits<RevisionContent> {
  using R = RevisionContent;
  static constexpr std::string_view name = "RevisionContent";
  static inline const auto fields = std::tuple{
      required("manifest", &R::manifest),
      required("resources", &R::resources),
  };
};

struct RecoveryPoint {
  std::string format;
  std::uint32_t version = 0;
  std::string createdAt;
  // Uses nullable in the traits where PendingBundle's localBefore uses optional: a recovery point
  // with no base is written with an explicit null instead of leaving the member out.
  std::optional<RevisionManifest> base;
  // Holds the bytes as well as the manifest, so the state can be rebuilt from this record without
  // fetching resources from the bucket.
  RevisionContent snapshot;
  friend bool operator==(const RecoveryPoint&, const RecoveryPoint&) = default;
};

template <>
struct RecordTraits<RecoveryPoint> {
  using R = RecoveryPoint;
  static constexpr std::string_view name = "RecoveryPoint";
  static inline const auto fields = std::tuple{
      required("format", &R::format),
      required("version", &R::version),
      required("createdAt", &R::createdAt),
      nullable("base", &R::base),
      required("snapshot", &R::snapshot),
  };
};

// The stored sync settings, without their connection part (kept beside them as `connection`).
struct StoredConfig {
  std::string format;
  std::uint32_t version = 0;
  // Not listed in the traits below, so their field list neither reads nor writes it. Code that
  // loads or saves the settings must handle it as a separate step, or the connection is left at
  // its defaults. Equality does include it.
  S3Connection connection;
  SyncMode mode = SyncMode::sync;
  std::string stateId;
  std::string deviceLabel;
  std::string deviceId;
  // Open-ended names mapped to a switch. A category missing from the map is distinct from one set
  // to false, so use a lookup that does not insert: operator[] would add the missing name as
  // false.
  std::map<std::string, bool> categories;
  bool includeSecrets = false;
  bool includeMemory = false;
  bool automaticSync = false;
  // Separate from paused: the two flags give four combinations, and pausing need not lose the fact
  // that sync is enabled. Both start false and both are required when the settings are read.
  bool enabled = false;
  bool paused = false;
  std::string vaultId;
  VaultHeader vaultHeader;
  // Kept apart from lastSuccessAt so that a failed run can move this one forward while the other
  // still tells when sync last worked.
  std::optional<std::string> lastRunAt;
  std::optional<std::string> lastSuccessAt;
  std::optional<std::string> lastRevisionId;
  std::optional<std::string> lastError;
  std::optional<std::string> lastErrorCode;
  std::optional<std::string> lastLocalDigest;
  std::optional<std::string> localChangeSeenAt;
  // Falls back to 0 when missing, so settings stored without a retry count read as having no
  // retries behind them.
  std::uint32_t retryCount = 0;
  std::optional<std::string> nextRetryAt;
  // One text per key here, a list per key in projectGroupMappings. PathMapping reflects the same
  // two shapes with its path and paths members.
  std::map<std::string, std::string> projectMappings;
  std::map<std::string, std::vector<std::string>> projectGroupMappings;
  std::map<std::string, std::string> dismissed;
  std::vector<ConflictResolution> resolvedConflicts;
  std::map<std::string, Json> pluginIntents;
  // Only strings are listed here; the RecoveryPoint records, with their resource bytes, are not
  // embedded, which keeps the settings small. Removing an entry does not remove the recovery
  // point's data.
  std::vector<std::string> recoveryPoints;
  friend bool operator==(const StoredConfig&, const StoredConfig&) = default;
};

// The 29 own members; the connection's six are read from the same object apart.
template <>
struct RecordTraits<StoredConfig> {
  using R = StoredConfig;
  static constexpr std::string_view name = "StoredConfig";
  // The nullable members are written as null while empty, so a fresh configuration shows
  // lastRunAt, lastError and the like explicitly. The members with a fallback may be missing
  // altogether and then start at zero or empty.
  static inline const auto fields = std::tuple{
      required("format", &R::format),
      required("version", &R::version),
      required("mode", &R::mode),
      required("stateId", &R::stateId),
      required("deviceLabel", &R::deviceLabel),
      required("deviceId", &R::deviceId),
      required("categories", &R::categories),
      required("includeSecrets", &R::includeSecrets),
      required("includeMemory", &R::includeMemory),
      required("automaticSync", &R::automaticSync),
      required("enabled", &R::enabled),
      required("paused", &R::paused),
      required("vaultId", &R::vaultId),
      required("vaultHeader", &R::vaultHeader),
      nullable("lastRunAt", &R::lastRunAt),
      nullable("lastSuccessAt", &R::lastSuccessAt),
      nullable("lastRevisionId", &R::lastRevisionId),
      nullable("lastError", &R::lastError),
      nullable("lastErrorCode", &R::lastErrorCode),
      nullable("lastLocalDigest", &R::lastLocalDigest),
      nullable("localChangeSeenAt", &R::localChangeSeenAt),
      defaulted("retryCount", &R::retryCount, std::uint32_t{0}),
      nullable("nextRetryAt", &R::nextRetryAt),
      defaulted("projectMappings", &R::projectMappings, std::map<std::string, std::string>{}),
      defaulted("projectGroupMappings", &R::projectGroupMappings, std::map<std::string, std::vector<std::string>>{}),
      defaulted("dismissed", &R::dismissed, std::map<std::string, std::string>{}),
      defaulted("resolvedConflicts", &R::resolvedConflicts, std::vector<ConflictResolution>{}),
      defaulted("pluginIntents", &R::pluginIntents, std::map<std::string, Json>{}),
      defaulted("recoveryPoints", &R::recoveryPoints, std::vector<std::string>{}),
  };
};

// ---- what the shell is shown ----

struct PendingApprovalView {
  // Called id here but approvalId in PendingApproval and in the approve and reject requests. Code
  // that fills the view must map one name to the other.
  std::string id;
  std::string domain;
  std::string entityId;
  std::string label;
  std::string reason;
  // Lets the shell name the exact content it was shown: the approve and reject requests have a
  // digest member next to the approval id.
  std::string digest;
  std::string createdAt;
  std::optional<std::string> mappingKey;
  friend bool operator==(const PendingApprovalView&, const PendingApprovalView&) = default;
};

template <>
struct RecordTraits<PendingApprovalView> {
  using R = PendingApprovalView;
  static constexpr std::string_view name = "PendingApprovalView";
  static inline const auto fields = std::tuple{
      required("id", &R::id),
      required("domain", &R::domain),
      required("entityId", &R::entityId),
      required("label", &R::label),
      required("reason", &R::reason),
      required("digest", &R::digest),
      required("createdAt", &R::createdAt),
      optional("mappingKey", &R::mappingKey),
  };
};

struct PathMapping {
  std::string logicalId;
  // Both forms are optional and independent; the type does not stop a mapping from having neither
  // or both. A reader has to test each one.
  std::optional<std::string> path;
  std::optional<std::vector<std::string>> paths;
  friend bool operator==(const PathMapping&, const PathMapping&) = default;
};

template <>
struct RecordTraits<PathMapping> {
  using R = PathMapping;
  static constexpr std::string_view name = "PathMapping";
  static inline const auto fields = std::tuple{
      required("logicalId", &R::logicalId),
      optional("path", &R::path),
      optional("paths", &R::paths),
  };
};

struct CategoryPreview {
  std::string category;
  // The four counters have the same names as the totals in SyncPreview, but nothing here adds them
  // up. The code building the preview must keep the category rows and the totals consistent.
  std::uint64_t supported = 0;
  std::uint64_t excluded = 0;
  std::uint64_t secretBearing = 0;
  std::uint64_t mappingRequired = 0;
  friend bool operator==(const CategoryPreview&, const CategoryPreview&) = default;
};

template <>
struct RecordTraits<CategoryPreview> {
  using R = CategoryPreview;
  static constexpr std::string_view name = "CategoryPreview";
  static inline const auto fields = std::tuple{
      required("category", &R::category),
      required("supported", &R::supported),
      required("excluded", &R::excluded),
      required("secretBearing", &R::secretBearing),
      required("mappingRequired", &R::mappingRequired),
  };
};

struct SyncPreview {
  std::uint64_t supported = 0;
  std::uint64_t excluded = 0;
  std::uint64_t secretBearing = 0;
  std::uint64_t mappingRequired = 0;
  // This and conflicts exist only as totals; CategoryPreview has no counterpart, so they cannot be
  // broken down by category.
  std::uint64_t pendingActivation = 0;
  std::uint64_t conflicts = 0;
  std::vector<CategoryPreview> categories;
  friend bool operator==(const SyncPreview&, const SyncPreview&) = default;
};

template <>
struct RecordTraits<SyncPreview> {
  using R = SyncPreview;
  static constexpr std::string_view name = "SyncPreview";
  static inline const auto fields = std::tuple{
      required("supported", &R::supported),
      required("excluded", &R::excluded),
      required("secretBearing", &R::secretBearing),
      required("mappingRequired", &R::mappingRequired),
      required("pendingActivation", &R::pendingActivation),
      required("conflicts", &R::conflicts),
      required("categories", &R::categories),
  };
};

struct SyncStatusReport {
  bool configured = false;
  bool enabled = false;
  bool paused = false;
  bool locked = false;
  std::string status;
  // The connection appears flattened into optional members, which can be left out when nothing is
  // configured. The secret access key and session token have no member here, so a report cannot
  // carry them under a name of their own.
  std::optional<std::string> endpoint;
  std::optional<std::string> region;
  std::optional<std::string> bucket;
  std::optional<std::string> prefix;
  std::optional<std::string> accessKeyId;
  std::optional<std::string> deviceLabel;
  SyncMode mode = SyncMode::sync;
  // Required in the traits, like mode and categories, so it is reported even for an unconfigured
  // device. A default report then says true with an empty endpoint, and it must be read together
  // with configured.
  bool pathStyle = true;
  std::map<std::string, bool> categories;
  bool includeSecrets = false;
  bool includeMemory = false;
  bool automaticSync = false;
  std::optional<std::string> lastRunAt;
  std::optional<std::string> lastSuccessAt;
  std::optional<std::string> lastError;
  std::optional<std::string> lastRevisionId;
  std::vector<PendingApprovalView> pendingApprovals;
  std::vector<PathMapping> mappings;
  // Empty means that no preview was made, which differs from a preview whose counters are all 0.
  std::optional<SyncPreview> preview;
  friend bool operator==(const SyncStatusReport&, const SyncStatusReport&) = default;
};

template <>
struct RecordTraits<SyncStatusReport> {
  using R = SyncStatusReport;
  static constexpr std::string_view name = "SyncStatusReport";
  // Required members are always part of the report; optional ones may be absent, so the shell must
  // not take a missing lastError or bucket for a malformed answer.
  static inline const auto fields = std::tuple{
      required("configured", &R::configured),
      required("enabled", &R::enabled),
      required("paused", &R::paused),
      required("locked", &R::locked),
      required("status", &R::status),
      optional("endpoint", &R::endpoint),
      optional("region", &R::region),
      optional("bucket", &R::bucket),
      optional("prefix", &R::prefix),
      optional("accessKeyId", &R::accessKeyId),
      optional("deviceLabel", &R::deviceLabel),
      required("mode", &R::mode),
      required("pathStyle", &R::pathStyle),
      required("categories", &R::categories),
      required("includeSecrets", &R::includeSecrets),
      required("includeMemory", &R::includeMemory),
      required("automaticSync", &R::automaticSync),
      optional("lastRunAt", &R::lastRunAt),
      optional("lastSuccessAt", &R::lastSuccessAt),
      optional("lastError", &R::lastError),
      optional("lastRevisionId", &R::lastRevisionId),
      required("pendingApprovals", &R::pendingApprovals),
      required("mappings", &R::mappings),
      optional("preview", &R::preview),
  };
};

struct RevisionSummary {
  std::string revisionId;
  std::string createdAt;
  std::vector<std::string> parentRevisionIds;
  // Counts stand in for the manifest's entity and resource lists, so a history of revisions can be
  // listed without sending their payloads. A manifest with 12 entities and 3 resource ids would be
  // summed up as 12 and 3.
  std::uint64_t entityCount = 0;
  std::uint64_t resourceCount = 0;
  bool current = false;
  friend bool operator==(const RevisionSummary&, const RevisionSummary&) = default;
};

template <>
struct RecordTraits<RevisionSummary> {
  using R = RevisionSummary;
  static constexpr std::string_view name = "RevisionSummary";
  static inline const auto fields = std::tuple{
      required("revisionId", &R::revisionId),
      required("createdAt", &R::createdAt),
      required("parentRevisionIds", &R::parentRevisionIds),
      required("entityCount", &R::entityCount),
      required("resourceCount", &R::resourceCount),
      required("current", &R::current),
  };
};

}  // namespace host::records
