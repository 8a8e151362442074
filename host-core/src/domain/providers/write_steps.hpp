#pragma once
// Steps the provider writes share: the document built or patched from an input, the API key
// stored or removed with its metadata row, and the insert of a new row.
#include <expected>
#include <optional>
#include <string>

#include "domain/providers/credentials.hpp"
#include "domain/providers/repository.hpp"

namespace host::providers::repository {

// The initial document with the OAuth label and the headers applied.
std::expected<std::string, std::string> initial_document(const credentials::InitialConfig& config,
                                                         const std::optional<std::string>& oauth_label,
                                                         const std::optional<credentials::Headers>& headers);
// The stored document patched; nullopt inside when nothing changed.
std::expected<std::optional<std::string>, std::string> update_document(
    const std::string& stored, const credentials::InitialConfig& patch, const std::optional<std::string>& oauth_label,
    const std::optional<credentials::Headers>& headers);

// Writes the key under the provider's reference and upserts its metadata row.
Status store_api_key(db::DbConnection& db, const secrets::SecretStore& secrets, const std::string& provider_id,
                     std::string_view key);
// Removes a secret file and then its metadata row; nothing to remove is no failure.
Status remove_secret(db::DbConnection& db, const secrets::SecretStore& secrets, const std::string& ref);
Status remove_api_key(db::DbConnection& db, const secrets::SecretStore& secrets, const std::string& provider_id);

// The INSERT of a new row with every check before the key is written; a key written for a
// row that then fails is removed again.
Result<ProviderRecord> insert_new_provider(db::DbConnection& db, const secrets::SecretStore& secrets,
                                           const std::string& id, const records::ProviderCreateInput& input,
                                           std::string_view missing_text);

}  // namespace host::providers::repository
