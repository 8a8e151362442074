#pragma once
// Documents without a table of their own: JSON texts in `kv`, addressed by namespace and key.
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "stores/db/connection.hpp"

namespace host::db::repositories {

Result<std::optional<nlohmann::json>> kv_get(DbConnection& db, const std::string& ns, const std::string& key);
Status kv_put(DbConnection& db, const std::string& ns, const std::string& key, const nlohmann::json& value);
Status kv_delete(DbConnection& db, const std::string& ns, const std::string& key);
// Stores the document under a new key with a new value and leaves its update time: moving the
// data folder rewrites the paths a document holds, which is no change by the user.
Status kv_rewrite(DbConnection& db, const std::string& ns, const std::string& key, const std::string& new_key,
                  const nlohmann::json& value);

// Namespace "app"; the settings document under key "app" never carries its retired member.
Result<std::optional<nlohmann::json>> get_app_document(DbConnection& db, const std::string& key);
Status put_app_document(DbConnection& db, const std::string& key, const nlohmann::json& value);

}  // namespace host::db::repositories
