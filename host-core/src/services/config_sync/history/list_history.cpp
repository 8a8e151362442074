/*
 * Builds the history list from the bucket: it opens the vault access, reads the head, then fetches
 * one manifest for each id the head remembers and encodes a summary of it. The order of the list
 * is the order of the head's history, as nothing is sorted here.
 */
#include "services/config_sync/connection/connection.hpp"
#include "services/config_sync/crypto/failure.hpp"
#include "services/config_sync/engine/settings.hpp"
#include "services/config_sync/engine/state_files.hpp"
#include "services/config_sync/engine_remote/remote_store.hpp"
#include "services/config_sync/history/history.hpp"
#include "services/config_sync/history/vault_access.hpp"

namespace host::config_sync::history {

Result<nlohmann::json> list_history(const handlers::RequestScope& scope) {
  auto access = open_vault_access(scope);
  if (!access) return std::unexpected(std::move(access.error()));
  const auto& [settings, key, client] = *access;

  auto head = engine_remote::read_remote_head(client, settings, key.bytes);
  if (!head) return std::unexpected(std::move(head.error()));
  nlohmann::json out = nlohmann::json::array();
  // A vault without a head is not an error; the caller gets an empty array.
  if (!*head) return out;
  // Every manifest first: one that cannot be read fails the whole list.
  for (const auto& id : (*head)->head.history) {
    auto manifest = engine_remote::read_revision_manifest(client, settings, key.bytes, id);
    if (!manifest) return std::unexpected(std::move(manifest.error()));
    // The last value marks the current revision, true where the id equals the head's own.
    records::RevisionSummary summary{manifest->revisionId,        manifest->createdAt,
                                     manifest->parents,           manifest->entities.size(),
                                     manifest->resourceIds.size(), id == (*head)->head.revisionId};
    out.push_back(records::encode(summary));
  }
  return out;
}

}  // namespace host::config_sync::history
