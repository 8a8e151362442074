#pragma once
// The vault as the set-up and password requests handle it: the bucket's plain "header"
// object, and the key kept in the secret store once a password has opened it.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "services/config_sync/crypto/primitives.hpp"
#include "services/config_sync/transport/objects.hpp"
#include "core/error/error.hpp"
#include "core/records/config_sync.hpp"
#include "services/state/host_state.hpp"

namespace host::config_sync::handlers {

inline constexpr std::string_view kHeaderKey = "header";
// The shortest backup password a vault is created or rewrapped under, in bytes.
inline constexpr std::size_t kMinPasswordBytes = 8;

// The header object as read, decoded with the context "decode remote vault header".
Result<records::VaultHeader> decode_remote_header(const transport::RemoteObject& object);

// The key as padded Base64 under the vault's reference, replacing any earlier value.
Status store_vault_key(state::HostState& host, std::string_view vault_id, const crypto::Key& key)
    REQUIRES(host_state_lock);

}  // namespace host::config_sync::handlers
