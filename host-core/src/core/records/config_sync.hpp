#pragma once
// Configuration sync: the vault header, the stored settings' connection part, conflict
// decisions, stored credentials and the local base state; and a scheduled task's schedule.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/records/codec.hpp"
#include "core/records/enumerations.hpp"

namespace host::records {

struct KdfParameters {
  std::string algorithm;
  std::uint32_t memoryKib = 0;
  std::uint32_t iterations = 0;
  std::uint32_t parallelism = 0;
  std::string salt;  // Base64
  friend bool operator==(const KdfParameters&, const KdfParameters&) = default;
};

template <>
struct RecordTraits<KdfParameters> {
  using R = KdfParameters;
  static constexpr std::string_view name = "KdfParameters";
  static inline const auto fields = std::tuple{
      required("algorithm", &R::algorithm),
      required("memoryKib", &R::memoryKib),
      required("iterations", &R::iterations),
      required("parallelism", &R::parallelism),
      required("salt", &R::salt),
  };
};

struct VaultHeader {
  std::string format;
  std::uint32_t version = 0;
  std::string vaultId;
  std::string cipher;
  KdfParameters kdf;
  std::string wrapNonce;
  std::string wrappedKey;
  friend bool operator==(const VaultHeader&, const VaultHeader&) = default;
};

template <>
struct RecordTraits<VaultHeader> {
  using R = VaultHeader;
  static constexpr std::string_view name = "VaultHeader";
  static inline const auto fields = std::tuple{
      required("format", &R::format),
      required("version", &R::version),
      required("vaultId", &R::vaultId),
      required("cipher", &R::cipher),
      required("kdf", &R::kdf),
      required("wrapNonce", &R::wrapNonce),
      required("wrappedKey", &R::wrappedKey),
  };
};

// The names the stored sync settings declare themselves; every other member of the
// settings object belongs to its connection part.
inline constexpr std::array<std::string_view, 29> kStoredConfigFields{
    "format", "version", "mode", "stateId", "deviceLabel", "deviceId", "categories", "includeSecrets",
    "includeMemory", "automaticSync", "enabled", "paused", "vaultId", "vaultHeader", "lastRunAt",
    "lastSuccessAt", "lastRevisionId", "lastError", "lastErrorCode", "lastLocalDigest", "localChangeSeenAt",
    "retryCount", "nextRetryAt", "projectMappings", "projectGroupMappings", "dismissed", "resolvedConflicts",
    "pluginIntents", "recoveryPoints"};

// The position of a settings member, or none for a name held back for the connection part.
std::optional<std::size_t> stored_config_field(std::string_view name);

// The S3 connection part of the settings, read at the same level as the settings' own members.
struct S3Connection {
  std::string endpoint;
  std::string region;
  std::string bucket;
  std::string prefix;
  std::string accessKeyId;
  bool pathStyle = false;
  friend bool operator==(const S3Connection&, const S3Connection&) = default;
};

template <>
struct RecordTraits<S3Connection> {
  using R = S3Connection;
  static constexpr std::string_view name = "S3Connection";
  static inline const auto fields = std::tuple{
      required("endpoint", &R::endpoint),
      required("region", &R::region),
      required("bucket", &R::bucket),
      required("prefix", &R::prefix),
      required("accessKeyId", &R::accessKeyId),
      required("pathStyle", &R::pathStyle),
  };
};

// Reads the connection part from a settings object: the members the settings do not declare.
FromValue<S3Connection> read_s3_connection(const Json& settings);

struct ConflictResolution {
  std::string domain;
  std::string entityId;
  std::string localDigest;
  std::string remoteDigest;
  bool chooseLocal = false;
  friend bool operator==(const ConflictResolution&, const ConflictResolution&) = default;
};

template <>
struct RecordTraits<ConflictResolution> {
  using R = ConflictResolution;
  static constexpr std::string_view name = "ConflictResolution";
  static inline const auto fields = std::tuple{
      required("domain", &R::domain),
      required("entityId", &R::entityId),
      required("localDigest", &R::localDigest),
      required("remoteDigest", &R::remoteDigest),
      required("chooseLocal", &R::chooseLocal),
  };
};

// The secret part of the S3 connection, kept as JSON text in the secret store.
struct ConnectionCredentials {
  std::string secretAccessKey;
  std::optional<std::string> sessionToken;
  friend bool operator==(const ConnectionCredentials&, const ConnectionCredentials&) = default;
};

template <>
struct RecordTraits<ConnectionCredentials> {
  static constexpr std::string_view name = "ConnectionCredentials";
  static inline const auto fields = std::tuple{
      required("secretAccessKey", &ConnectionCredentials::secretAccessKey),
      optional("sessionToken", &ConnectionCredentials::sessionToken),
  };
};

inline constexpr std::string_view kUnreadableCredentials = "CONFIG_SYNC_AUTH: stored S3 credentials are unreadable";

// Any decode failure gives the fixed text above: a decode error quotes the value it
// found, and here that value may be the secret itself.
FromValue<ConnectionCredentials> parse_connection_credentials(std::string_view text);

// The local base state of sync: two revision manifests, whose record belongs to the sync engine.
template <typename Manifest>
struct Baseline {
  Manifest shared;
  Manifest observed;
  friend bool operator==(const Baseline&, const Baseline&) = default;
};

template <typename Manifest>
struct RecordTraits<Baseline<Manifest>> {
  static constexpr std::string_view name = "Baseline";
  static inline const auto fields = std::tuple{
      required("shared", &Baseline<Manifest>::shared),
      required("observed", &Baseline<Manifest>::observed),
  };
};

// When a scheduled task runs. Strict. Ranges are judged by the task timing, not here.
struct Schedule {
  std::uint32_t hour = 0;
  std::uint32_t minute = 0;
  std::uint32_t weekday = 0;
  std::optional<std::vector<std::uint32_t>> weekdays;
  std::optional<std::uint32_t> intervalMinutes;
  std::optional<std::string> at;
  friend bool operator==(const Schedule&, const Schedule&) = default;
};

template <>
struct RecordTraits<Schedule> {
  using R = Schedule;
  static constexpr std::string_view name = "Schedule";
  static constexpr bool strict = true;
  static inline const auto fields = std::tuple{
      required("hour", &R::hour),
      required("minute", &R::minute),
      required("weekday", &R::weekday),
      optional("weekdays", &R::weekdays),
      optional("intervalMinutes", &R::intervalMinutes),
      optional("at", &R::at),
  };
};

}  // namespace host::records
