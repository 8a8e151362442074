/*
 * Separates the S3 connection from the flat sync settings object and decodes stored credentials,
 * handing failures back as text in std::unexpected.
 */
#include "core/records/config_sync.hpp"

namespace host::records {

std::optional<std::size_t> stored_config_field(std::string_view name) {
  std::size_t i = field_position(kStoredConfigFields, name);
  // field_position signals an unknown name by returning the array's size, here 29.
  if (i == kStoredConfigFields.size()) return std::nullopt;
  return i;
}

FromValue<S3Connection> read_s3_connection(const Json& settings) {
  if (!settings.is_object()) return std::unexpected(invalid_type(describe_value(settings), "struct StoredConfig"));
  Json held_back = Json::object();
  // Given "mode" and "bucket", only "bucket" is copied.
  for (const auto& [name, value] : settings.items())
    if (!stored_config_field(name)) held_back[name] = value;
  return Codec<S3Connection>::object_from_value(held_back);
}

FromValue<ConnectionCredentials> parse_connection_credentials(std::string_view text) {
  auto out = decode_text<ConnectionCredentials>(text);
  if (!out) return std::unexpected(std::string(kUnreadableCredentials));
  return out;
}

}  // namespace host::records
