#pragma once
// The audit log: one redacted, bounded JSON payload per row of audit_log. Credentials,
// tokens, secret-looking members and local paths are masked before anything is stored.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "stores/db/connection.hpp"
#include "core/error/error.hpp"

namespace host::audit {

inline constexpr std::size_t kMaxTextChars = 2048;
inline constexpr unsigned kMaxDepth = 4;
inline constexpr std::size_t kMaxArrayItems = 32;
inline constexpr std::size_t kMaxObjectMembers = 48;
inline constexpr std::size_t kMaxPayloadBytes = 8192;
inline constexpr std::string_view kRedacted = "***REDACTED***";

// Secrets and local paths in free text masked, then the text cut to 2048 characters.
std::string redact_text(std::string_view text);

// A path-like member's text: the home folder as "<home>", any other absolute path as
// "<local-path>".
std::string redact_path_value(std::string_view text);
// The same with the home folder given (none: the rule is off).
std::string redact_path_value(std::string_view text, const std::optional<std::string>& home);

// The payload with every text redacted and the containers bounded.
nlohmann::json redact_json(const nlohmann::json& value, unsigned depth = 0);

// The stored text of a payload: compact redacted JSON, or a short summary when that is
// over 8192 bytes.
std::string stored_payload_text(const nlohmann::json& payload);

// Redacts, bounds and inserts one row. The database's failure comes back unchanged.
Status append_audit_entry(db::DbConnection& db, std::string_view kind, const std::optional<std::string>& session_id,
                          const nlohmann::json& payload);
// Removes the rows written before `before_ms`: the start-up trim keeps a retention window.
Status trim_audit_log(db::DbConnection& db, std::int64_t before_ms);

}  // namespace host::audit
