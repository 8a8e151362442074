/*
 * Converts a vault header between its record type and JSON, leaving the field work to
 * core/records. Both readers pass their result through one helper, so a decoding failure leaves
 * here as a configuration sync error; the two writers have no failure path.
 */
#include "services/config_sync/crypto/header.hpp"

#include "services/config_sync/crypto/failure.hpp"
#include "core/records/direct_text.hpp"

namespace host::config_sync::crypto {
namespace {

template <typename T>
Result<T> lift(records::FromValue<T> decoded) {
  // The decoder's text is moved on unchanged, so the line and column it names reach the caller.
  if (!decoded) return sync_fail(std::move(decoded.error()));
  return std::move(*decoded);
}

}  // namespace

Result<records::VaultHeader> parse_vault_header(std::string_view text) {
  return lift(records::decode_text<records::VaultHeader>(text));
}

Result<records::VaultHeader> deserialize_vault_header(const nlohmann::json& value) {
  return lift(records::decode_value<records::VaultHeader>(value));
}

std::string serialize_vault_header_text(const records::VaultHeader& header) { return records::direct_text(header); }

nlohmann::json serialize_vault_header_value(const records::VaultHeader& header) { return records::encode(header); }

}  // namespace host::config_sync::crypto
