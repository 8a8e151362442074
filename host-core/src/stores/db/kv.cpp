#include "stores/db/kv.hpp"

#include "core/base/clock.hpp"
#include "core/records/json_reader.hpp"
#include "core/records/json_writer.hpp"

namespace host::db::repositories {
namespace {

constexpr const char* kRetiredSettingsMember = "planApprovalPermissionMode";

}  // namespace

Result<std::optional<nlohmann::json>> kv_get(DbConnection& db, const std::string& ns, const std::string& key) {
  auto text = db.query_optional("SELECT value_json FROM kv WHERE ns = ?1 AND key = ?2",
                                [](const Row& r) { return r.text(0); }, ns, key);
  if (!text) return std::unexpected(text.error());
  if (!*text) return std::optional<nlohmann::json>();
  auto value = records::parse_json(**text);
  if (!value) return fail(value.error());
  return std::optional<nlohmann::json>(std::move(*value));
}

Status kv_put(DbConnection& db, const std::string& ns, const std::string& key, const nlohmann::json& value) {
  auto r = db.execute(
      "INSERT INTO kv (ns, key, value_json, updated_at) VALUES (?1, ?2, ?3, ?4)\n"
      "        ON CONFLICT(ns, key) DO UPDATE SET\n"
      "            value_json = excluded.value_json, updated_at = excluded.updated_at",
      ns, key, records::to_json_text(value), base::now_ms());
  if (!r) return std::unexpected(r.error());
  return {};
}

Status kv_delete(DbConnection& db, const std::string& ns, const std::string& key) {
  auto r = db.execute("DELETE FROM kv WHERE ns = ?1 AND key = ?2", ns, key);
  if (!r) return std::unexpected(r.error());
  return {};
}

Status kv_rewrite(DbConnection& db, const std::string& ns, const std::string& key, const std::string& new_key,
                  const nlohmann::json& value) {
  return status_of(db.execute("UPDATE kv SET key = ?1, value_json = ?2 WHERE ns = ?3 AND key = ?4", new_key,
                              records::to_json_text(value), ns, key));
}

Result<std::optional<nlohmann::json>> get_app_document(DbConnection& db, const std::string& key) {
  auto doc = kv_get(db, "app", key);
  if (doc && key == "app" && *doc && (**doc).is_object()) (**doc).erase(kRetiredSettingsMember);
  return doc;
}

Status put_app_document(DbConnection& db, const std::string& key, const nlohmann::json& value) {
  if (key != "app" || !value.is_object() || !value.contains(kRetiredSettingsMember)) {
    return kv_put(db, "app", key, value);
  }
  nlohmann::json copy = value;
  copy.erase(kRetiredSettingsMember);
  return kv_put(db, "app", key, copy);
}

}  // namespace host::db::repositories
