#pragma once
// The user's order of the providers: a JSON array of ids in kv ("app", "providers.order").
#include <vector>

#include "stores/db/connection.hpp"
#include "core/records/provider_order.hpp"
#include "core/records/providers.hpp"
#include "stores/secrets/secrets.hpp"

namespace host::providers::order {

// Ids the document names first, in its order; the others after them in their base order.
Status sort_providers(db::DbConnection& db, std::vector<records::ProviderRecord>& providers);
// False when `id` or `targetId` names no provider.
Result<bool> reorder_providers(db::DbConnection& db, const secrets::SecretStore& secrets,
                               const records::ProviderReorderInput& input);

}  // namespace host::providers::order
