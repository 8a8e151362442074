/*
 * Declares what each request may carry and maps the camelCase JSON names to snake_case members.
 * All fields are registered as optional, so a decoded record proves nothing about completeness;
 * the handler must check for missing values itself. SyncConfigureParams extends
 * SyncConnectionParams by inheritance, which lets code that takes the connection part serve both
 * the test and the configure request. Its traits must therefore list the inherited members again.
 */
#pragma once
// The params of the configSync.* requests. Their failures are the family's own
// "CONFIG_SYNC_INVALID: ..." texts, so nothing here fails to decode: a member the request may
// get wrong is Given (the handler answers its type), the rest count as absent when mistyped.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/records/codec.hpp"
#include "core/records/given.hpp"

namespace host::records {

// The S3 connection members of configSync.test and configSync.configure.
struct SyncConnectionParams {
  Given<std::string> endpoint;
  Given<std::string> region;
  Given<std::string> bucket;
  Given<std::string> prefix;
  Given<std::string> access_key_id;
  Given<bool> path_style;
  Given<std::string> secret_access_key;
  Given<std::string> session_token;
  friend bool operator==(const SyncConnectionParams&, const SyncConnectionParams&) = default;
};

// The defaulted equality compares the inherited connection members first and then those declared
// here, so two requests differing only in endpoint are unequal.
struct SyncConfigureParams : SyncConnectionParams {
  Given<std::string> backup_password;
  Given<std::string> device_label;
  // Kept as text instead of the SyncMode enumeration used in StoredConfig, so an unknown mode
  // reaches the handler, which can answer with the family's own error text.
  Given<std::string> mode;
  Given<bool> include_memory;
  Given<bool> include_secrets;
  Given<bool> automatic_sync;
  // Given is nested: the outer one covers the member itself, the inner one each switch. With {"a":
  // true, "b": 1} the handler can accept a and still answer for b by name.
  Given<std::map<std::string, Given<bool>>> categories;
  // Members of the old WebDAV set-up, refused when present.
  Given<Json> username;
  // Held as raw Json because only its presence matters, not its type: a number or an object here
  // must be noticed just as a text would be.
  Given<Json> app_password;
  Given<Json> directory;
  Given<Json> remote_mode;
  friend bool operator==(const SyncConfigureParams&, const SyncConfigureParams&) = default;
};

struct SyncPauseParams {
  // An absent or mistyped value therefore pauses: {"paused": false} resumes, while {}, {"paused":
  // true} and {"paused": "no"} all pause.
  std::optional<bool> paused;  // only false resumes
  friend bool operator==(const SyncPauseParams&, const SyncPauseParams&) = default;
};

struct SyncUnlockParams {
  std::optional<std::string> backup_password;
  friend bool operator==(const SyncUnlockParams&, const SyncUnlockParams&) = default;
};

// With plain optionals a password sent as the number 1234 looks the same as one not sent, so the
// handler can give only one answer for both cases.
struct SyncPasswordChangeParams {
  std::optional<std::string> current_password;
  std::optional<std::string> new_password;
  friend bool operator==(const SyncPasswordChangeParams&, const SyncPasswordChangeParams&) = default;
};

struct SyncRestoreParams {
  std::optional<std::string> revision_id;
  // Has three states: true, false and absent, the last also covering a mistyped value. Test for an
  // explicit true; has_value() alone would accept a false.
  std::optional<bool> acknowledge_propagation;
  friend bool operator==(const SyncRestoreParams&, const SyncRestoreParams&) = default;
};

// approve and reject.
struct SyncApprovalParams {
  std::optional<std::string> approval_id;
  // Goes with approval_id as the counterpart of the id and digest in PendingApprovalView, so a
  // decision can be tied to the content that was shown, not just to the entry.
  std::optional<std::string> digest;
  friend bool operator==(const SyncApprovalParams&, const SyncApprovalParams&) = default;
};

struct SyncMappingParams {
  std::optional<std::string> logical_id;
  // Each item has its own Given so that one wrong item does not cost the whole list: [7,
  // "/work/a"] leaves "/work/a", while [7] leaves nothing and the single path is read instead.
  Given<std::vector<Given<std::string>>> paths;  // texts count, other items are skipped
  std::optional<std::string> path;              // read when no path in `paths` is usable
  friend bool operator==(const SyncMappingParams&, const SyncMappingParams&) = default;
};

template <>
struct RecordTraits<SyncConnectionParams> {
  using R = SyncConnectionParams;
  static constexpr std::string_view name = "SyncConnectionParams";
  static inline const auto fields = std::tuple{
      optional("endpoint", &R::endpoint),
      optional("region", &R::region),
      optional("bucket", &R::bucket),
      optional("prefix", &R::prefix),
      optional("accessKeyId", &R::access_key_id),
      optional("pathStyle", &R::path_style),
      optional("secretAccessKey", &R::secret_access_key),
      optional("sessionToken", &R::session_token),
  };
};

template <>
struct RecordTraits<SyncConfigureParams> {
  using R = SyncConfigureParams;
  static constexpr std::string_view name = "SyncConfigureParams";
  // The connection members, as members of this record.
  template <typename M>
  static constexpr M R::*own(M SyncConnectionParams::*member) {
    // For an inherited member, &R::endpoint has the type of a pointer into SyncConnectionParams,
    // not into R. The return converts it implicitly from base to derived, so all entries of the
    // tuple refer to the same record type.
    return member;
  }
  // The base traits' tuple is not reused, so a member added to SyncConnectionParams needs an entry
  // in both lists. If it is added only there, configure would silently ignore it while test reads
  // it.
  static inline const auto fields = std::tuple{
      optional("endpoint", own(&R::endpoint)),
      optional("region", own(&R::region)),
      optional("bucket", own(&R::bucket)),
      optional("prefix", own(&R::prefix)),
      optional("accessKeyId", own(&R::access_key_id)),
      optional("pathStyle", own(&R::path_style)),
      optional("secretAccessKey", own(&R::secret_access_key)),
      optional("sessionToken", own(&R::session_token)),
      optional("backupPassword", &R::backup_password),
      optional("deviceLabel", &R::device_label),
      optional("mode", &R::mode),
      optional("includeMemory", &R::include_memory),
      optional("includeSecrets", &R::include_secrets),
      optional("automaticSync", &R::automatic_sync),
      optional("categories", &R::categories),
      optional("username", &R::username),
      optional("appPassword", &R::app_password),
      optional("directory", &R::directory),
      optional("remoteMode", &R::remote_mode),
  };
};

template <>
struct RecordTraits<SyncPauseParams> {
  using R = SyncPauseParams;
  static constexpr std::string_view name = "SyncPauseParams";
  static inline const auto fields = std::tuple{
      optional("paused", &R::paused),
  };
};

template <>
struct RecordTraits<SyncUnlockParams> {
  using R = SyncUnlockParams;
  static constexpr std::string_view name = "SyncUnlockParams";
  static inline const auto fields = std::tuple{
      optional("backupPassword", &R::backup_password),
  };
};

template <>
struct RecordTraits<SyncPasswordChangeParams> {
  using R = SyncPasswordChangeParams;
  static constexpr std::string_view name = "SyncPasswordChangeParams";
  static inline const auto fields = std::tuple{
      optional("currentPassword", &R::current_password),
      optional("newPassword", &R::new_password),
  };
};

template <>
struct RecordTraits<SyncRestoreParams> {
  using R = SyncRestoreParams;
  static constexpr std::string_view name = "SyncRestoreParams";
  static inline const auto fields = std::tuple{
      optional("revisionId", &R::revision_id),
      optional("acknowledgePropagation", &R::acknowledge_propagation),
  };
};

template <>
struct RecordTraits<SyncApprovalParams> {
  using R = SyncApprovalParams;
  static constexpr std::string_view name = "SyncApprovalParams";
  static inline const auto fields = std::tuple{
      optional("approvalId", &R::approval_id),
      optional("digest", &R::digest),
  };
};

template <>
struct RecordTraits<SyncMappingParams> {
  using R = SyncMappingParams;
  static constexpr std::string_view name = "SyncMappingParams";
  // Both paths and path are registered, so a request may send either or both; choosing between
  // them is left to the handler and not done while decoding.
  static inline const auto fields = std::tuple{
      optional("logicalId", &R::logical_id),
      optional("paths", &R::paths),
      optional("path", &R::path),
  };
};

}  // namespace host::records
