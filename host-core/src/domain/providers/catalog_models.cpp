/*
 * Lists, refreshes, prunes and deletes rows of the `models` table and turns catalog models into
 * model bindings. A refresh upserts the discovered models in one transaction, then collects the
 * ids bound in the provider's stored config and prunes discovered rows that are in neither set.
 * Rows carry a `source`: the refresh and the prune leave 'user' rows alone, while an explicit
 * delete ignores the source. Database errors are handed back to the caller, and the write loops
 * return on the first failure without reaching their commit.
 */
#include <algorithm>

#include "core/base/clock.hpp"
#include "core/base/utf8.hpp"
#include "domain/providers/catalog.hpp"
#include "domain/providers/credentials.hpp"
#include "core/records/json_reader.hpp"
#include "core/records/json_writer.hpp"
#include "domain/session_search/text_match.hpp"

namespace host::providers::catalog {
namespace {

// The reader below takes columns by position, so this order and its indexes 0 to 6 must change
// together. The trailing typeof() tells it how SQLite really stored context_window, since a column
// can hold a value of another type.
constexpr db::SqlPiece kColumns =
    "SELECT provider_id, model_id, display_name, source, capabilities_json, context_window, "
    "typeof(context_window) FROM models";

// All or nothing: text that is not a JSON array, or an array with one non-string item, gives an
// empty list. For example ["vision", 3] yields no capabilities rather than "vision" alone.
std::vector<std::string> capability_list(std::string_view text) {
  auto doc = records::parse_json(text);
  if (!doc || !doc->is_array()) return {};
  std::vector<std::string> out;
  for (const auto& item : *doc) {
    if (!item.is_string()) return {};
    out.push_back(item.get<std::string>());
  }
  return out;
}

}  // namespace

Result<records::CatalogModel> read_catalog_model_row(const db::Row& row) {
  records::CatalogModel m;
  m.providerId = row.text(0);
  m.modelId = row.text(1);
  m.displayName = row.text(2);
  m.source = row.text(3);
  m.capabilities = capability_list(row.text(4));
  const std::string type = row.text(6);
  // The stored type is checked before the number is read. An integer outside 0..4294967295, such
  // as 4294967296, leaves contextWindow unset, and so does NULL; a text or real value fails the
  // row.
  if (type == "integer") {
    auto n = row.int64(5);
    if (n >= 0 && n <= 4294967295LL) m.contextWindow = static_cast<std::uint32_t>(n);
  } else if (type != "null") {
    return fail("Invalid column type " + type + " at index: 5, name: context_window");
  }
  return m;
}

// Without a provider id the rows are grouped by provider first. NOCASE ignores ASCII letter case
// in the display name, and model_id settles ties so that the order is stable.
Result<std::vector<records::CatalogModel>> list_models(db::DbConnection& db, const std::optional<std::string>& provider_id) {
  auto rows =
      provider_id
          ? db.query_all(db::sql_join<kColumns, " WHERE provider_id = ?1 ORDER BY display_name COLLATE NOCASE, model_id">,
                         read_catalog_model_row, *provider_id)
          : db.query_all(db::sql_join<kColumns, " ORDER BY provider_id, display_name COLLATE NOCASE, model_id">,
                         read_catalog_model_row);
  if (!rows) return std::unexpected(rows.error());
  std::vector<records::CatalogModel> out;
  // The row reader returns a Result of its own, so the query can succeed while a single row
  // failed. One bad row fails the whole listing.
  for (auto& r : *rows) {
    if (!r) return std::unexpected(r.error());
    out.push_back(std::move(*r));
  }
  return out;
}

// Returns the sum of the upsert counts; rows removed by the prune are not part of it. With an
// empty `models` list only the bound ids are kept, so the provider's other discovered rows are
// deleted.
Result<std::int64_t> cache_discovered_models(db::DbConnection& db, const std::string& provider_id,
                                             const std::vector<records::DiscoveredModelInput>& models) {
  std::int64_t count = 0;
  std::vector<std::string> keep;
  {
    auto tx = db.transaction();
    if (!tx) return std::unexpected(tx.error());
    const std::int64_t now = base::now_ms();
    for (const auto& m : models) {
      std::string id(base::trim(m.modelId));
      // A blank id is skipped and also stays out of `keep`, so it protects nothing from the prune.
      if (id.empty()) continue;
      std::string display(base::trim(m.displayName));
      if (display.empty()) display = id;
      // On a conflict the WHERE clause turns the update into a no-op for a 'user' row. The SET
      // list leaves `source` out, so an existing row keeps the source it had and is not relabelled
      // 'discovered'.
      auto changed = db.execute(
          "INSERT INTO models (provider_id, model_id, display_name, source, capabilities_json, context_window, "
          "updated_at) VALUES (?1, ?2, ?3, 'discovered', ?4, ?5, ?6) "
          "ON CONFLICT(provider_id, model_id) DO UPDATE SET display_name = excluded.display_name, "
          "capabilities_json = excluded.capabilities_json, context_window = excluded.context_window, "
          "updated_at = excluded.updated_at WHERE models.source != 'user'",
          provider_id, id, display, records::to_json_text(nlohmann::json(m.capabilities)),
          m.contextWindow ? std::optional<std::int64_t>(*m.contextWindow) : std::nullopt, now);
      if (!changed) return std::unexpected(changed.error());
      count += *changed;
      keep.push_back(std::move(id));
    }
    if (auto st = tx->commit(); !st) return std::unexpected(st.error());
  }
  // The first transaction object has gone out of scope here, which matters because the prune opens
  // its own. A failure from this point on is returned although the upserts are already committed.
  auto document = db.query_optional("SELECT config_json FROM providers WHERE id = ?1",
                                    [](const db::Row& r) { return r.text(0); }, provider_id);
  if (!document) return std::unexpected(document.error());
  // Models bound in the provider's config stay in the catalog even when the latest discovery no
  // longer reports them. A missing provider row simply adds no ids.
  if (*document)
    for (const auto& b : read_model_bindings(**document, std::nullopt, provider_id)) keep.push_back(b.id);
  if (auto pruned = prune_discovered_models(db, provider_id, keep); !pruned) return std::unexpected(pruned.error());
  return count;
}

// Ids are compared trimmed and lowercased on both sides, so a stored "GPT-X" survives when `keep`
// holds " gpt-x ". An empty `keep` removes all discovered rows of the provider.
Result<std::int64_t> prune_discovered_models(db::DbConnection& db, const std::string& provider_id,
                                             const std::vector<std::string>& keep) {
  std::vector<std::string> kept;
  for (const auto& id : keep) kept.push_back(session_search::lower_full(base::trim(id)));
  auto stored = db.query_all("SELECT model_id FROM models WHERE provider_id = ?1 AND source = 'discovered'",
                             [](const db::Row& r) { return r.text(0); }, provider_id);
  if (!stored) return std::unexpected(stored.error());
  std::vector<std::string> gone;
  for (auto& id : *stored)
    if (std::find(kept.begin(), kept.end(), session_search::lower_full(base::trim(id))) == kept.end())
      gone.push_back(std::move(id));
  if (gone.empty()) return 0;
  // Only the discovered rows found above go, by their stored id: a user's row that differs
  // in letter case alone is theirs to keep.
  auto tx = db.transaction();
  if (!tx) return std::unexpected(tx.error());
  std::int64_t count = 0;
  for (const auto& id : gone) {
    // The source test is repeated so that a row which stopped being 'discovered' after the query
    // above is not deleted.
    auto n = db.execute("DELETE FROM models WHERE provider_id = ?1 AND model_id = ?2 AND source = 'discovered'",
                        provider_id, id);
    if (!n) return std::unexpected(n.error());
    count += *n;
  }
  if (auto st = tx->commit(); !st) return std::unexpected(st.error());
  return count;
}

// Deletes by id whatever the source, user rows included. Blank ids are skipped, and an id given
// twice finds nothing left to delete the second time.
Result<std::int64_t> delete_models(db::DbConnection& db, const std::string& provider_id,
                                   const std::vector<std::string>& model_ids) {
  if (model_ids.empty()) return 0;
  auto tx = db.transaction();
  if (!tx) return std::unexpected(tx.error());
  std::int64_t count = 0;
  for (const auto& raw : model_ids) {
    std::string id(base::trim(raw));
    if (id.empty()) continue;
    // SQLite's built-in lower() folds ASCII letters only, so ids that differ in the case of other
    // letters do not match here, unlike in the prune.
    auto n = db.execute("DELETE FROM models WHERE provider_id = ?1 AND lower(model_id) = lower(?2)", provider_id, id);
    if (!n) return std::unexpected(n.error());
    count += *n;
  }
  if (auto st = tx->commit(); !st) return std::unexpected(st.error());
  return count;
}

std::vector<ModelBinding> bindings_from_catalog(const std::vector<records::CatalogModel>& models) {
  std::vector<ModelBinding> out;
  for (const auto& m : models) {
    ModelBinding b;
    b.id = m.modelId;
    // The refresh stores the id as display name when none was given; such a model gets no alias.
    if (m.displayName != m.modelId) b.alias = m.displayName;
    // A catalog row without a window gets 128000. The catalog holds no output limit, so maxTokens
    // is set to 8192 for each binding.
    b.contextWindow = m.contextWindow.value_or(credentials::kDefaultContextWindow);
    b.maxTokens = credentials::kDefaultMaxTokens;
    if (std::find(m.capabilities.begin(), m.capabilities.end(), "vision") != m.capabilities.end())
      b.supportsImages = true;
    out.push_back(std::move(b));
  }
  return out;
}

}  // namespace host::providers::catalog
