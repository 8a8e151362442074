/*
 * Applies and edits the saved order of providers, one JSON array of ids in the kv store.
 * sort_providers ranks records by their position in that array; reorder_providers takes the
 * current sorted list, moves one id and writes the whole list back. The two share the key below
 * and must agree on the array's shape.
 */
#include "domain/providers/order.hpp"

#include <algorithm>
#include <unordered_map>

#include "stores/db/kv.hpp"
#include "domain/providers/repository.hpp"
#include "core/records/describe.hpp"

namespace host::providers::order {
namespace {

constexpr const char* kNamespace = "app";
constexpr const char* kKey = "providers.order";

}  // namespace

Status sort_providers(db::DbConnection& db, std::vector<records::ProviderRecord>& providers) {
  auto doc = db::repositories::kv_get(db, kNamespace, kKey);
  if (!doc) return std::unexpected(doc.error());
  // With no saved order the records keep the order they came in.
  if (!*doc) return {};
  const nlohmann::json& list = **doc;
  if (!list.is_array())
    return fail(records::invalid_type(records::describe_value(list), "a sequence"));
  std::unordered_map<std::string, std::size_t> rank;
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (!list[i].is_string()) return fail(records::invalid_type(records::describe_value(list[i]), "a string"));
    // A repeated id takes its last position: in ["a","b","a"] the rank of a is 2, so b sorts
    // first.
    rank[list[i].get<std::string>()] = i;
  }
  auto key = [&](const records::ProviderRecord& p) {
    auto it = rank.find(p.id);
    // Unlisted ids share one rank past the end, and the stable sort keeps them in their incoming
    // order.
    return it == rank.end() ? list.size() : it->second;
  };
  std::stable_sort(providers.begin(), providers.end(),
                   [&](const auto& a, const auto& b) { return key(a) < key(b); });
  return {};
}

Result<bool> reorder_providers(db::DbConnection& db, const secrets::SecretStore& secrets,
                               const records::ProviderReorderInput& input) {
  // Disabled providers are included because the list is saved whole; without them they would lose
  // their place.
  auto providers = repository::list_providers(db, secrets, true);
  if (!providers) return std::unexpected(providers.error());
  std::vector<std::string> ids;
  for (const auto& p : *providers) ids.push_back(p.id);
  auto n_it = std::find(ids.begin(), ids.end(), input.id);
  if (n_it == ids.end()) return false;
  auto k_it = std::find(ids.begin(), ids.end(), input.targetId);
  if (k_it == ids.end()) return false;
  const std::size_t n = static_cast<std::size_t>(n_it - ids.begin());
  const std::size_t k = static_cast<std::size_t>(k_it - ids.begin());
  if (k == n) return true;
  // The index is for the list after the moved id is erased. In [a,b,c,d], moving a (n=0) after c
  // (k=2) gives 2+1-1=2, hence [b,c,a,d].
  const std::size_t t = k + (input.placement == records::Placement::after ? 1 : 0) - (n < k ? 1 : 0);
  // Already in place, so nothing is written.
  if (t == n) return true;
  std::string moved = std::move(ids[n]);
  ids.erase(ids.begin() + static_cast<std::ptrdiff_t>(n));
  ids.insert(ids.begin() + static_cast<std::ptrdiff_t>(t), std::move(moved));
  if (auto st = db::repositories::kv_put(db, kNamespace, kKey, nlohmann::json(ids)); !st)
    return std::unexpected(st.error());
  return true;
}

}  // namespace host::providers::order
