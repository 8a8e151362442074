#pragma once
// The fixed texts every device must agree on byte for byte: the prefixes that separate
// key derivations and associated data, and the purpose label of each kind of sealed object.
// Changing any of them makes every existing vault unreadable.
#include <string_view>

namespace host::config_sync::crypto {

// Input prefix of a purpose key (29 bytes).
inline constexpr std::string_view kPurposeKeyPrefix = "yorl-work-config-sync-purpose";
// Associated data: this prefix (23 bytes), the scheme version, "/", the label, "/", the context.
inline constexpr std::string_view kAssociatedDataPrefix = "yorl-work-config-sync-v";
inline constexpr unsigned kSchemeVersion = 2;
// Input prefix of a resource id (34 bytes).
inline constexpr std::string_view kResourceIdPrefix = "yorl-work-config-sync-resource-id:";

// Purpose labels.
inline constexpr std::string_view kWrapLabel = "vault-key";            // the wrapped vault key
inline constexpr std::string_view kHeadLabel = "head";                 // remote head, sync mode
inline constexpr std::string_view kBackupHeadLabel = "backup-head";    // remote head, backup mode
inline constexpr std::string_view kRevisionLabelPrefix = "revision:";  // + revision id
inline constexpr std::string_view kResourceLabelPrefix = "resource:";  // + resource id
inline constexpr std::string_view kPendingLabel = "pending-state";
inline constexpr std::string_view kBaseLabel = "base-state";
inline constexpr std::string_view kRecoveryLabel = "recovery-point";

static_assert(kPurposeKeyPrefix.size() == 29);
static_assert(kAssociatedDataPrefix.size() == 23);
static_assert(kResourceIdPrefix.size() == 34);
static_assert(kWrapLabel.size() == 9 && kHeadLabel.size() == 4 && kBackupHeadLabel.size() == 11);
static_assert(kRevisionLabelPrefix.size() == 9 && kResourceLabelPrefix.size() == 9);
static_assert(kPendingLabel.size() == 13 && kBaseLabel.size() == 10 && kRecoveryLabel.size() == 14);

}  // namespace host::config_sync::crypto
