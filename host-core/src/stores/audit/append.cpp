/*
 * Writes audit rows and deletes old ones. A payload is redacted first, then turned into text, and
 * only a text over the size limit is replaced by a summary of its shape, so the insert receives
 * nothing that skipped redaction.
 */
#include "stores/audit/audit.hpp"
#include "core/base/clock.hpp"
#include "core/records/audit_summary.hpp"
#include "core/records/json_writer.hpp"

namespace host::audit {
namespace {

using Json = nlohmann::json;

// What is kept of a payload whose redacted text is too large.
records::AuditPayloadSummary summary_of(const Json& redacted, std::size_t original_bytes) {
  records::AuditPayloadSummary out;
  out.originalBytes = original_bytes;
  if (redacted.is_array()) {
    out.type = "array";
    out.itemCount = redacted.size();
  } else if (redacted.is_object()) {
    out.type = "object";
    // The list must exist before names are pushed; arrays and plain values leave it unset.
    out.fields.emplace();
    for (const auto& [name, _] : redacted.items()) {
      if (out.fields->size() == kMaxObjectMembers) break;
      // Only the member's name is kept, not its value.
      out.fields->push_back(name);
    }
  } else {
    out.type = "value";
  }
  return out;
}

}  // namespace

std::string stored_payload_text(const Json& payload) {
  const Json redacted = redact_json(payload, 0);
  std::string text = records::to_json_text(redacted);
  // The limit is in bytes and inclusive: a text of exactly 8192 bytes is stored whole.
  if (text.size() > kMaxPayloadBytes) return records::to_json_text(records::encode(summary_of(redacted, text.size())));
  return text;
}

Status append_audit_entry(db::DbConnection& db, std::string_view kind, const std::optional<std::string>& session_id,
                          const Json& payload) {
  auto inserted = db.execute("INSERT INTO audit_log (ts, kind, session_id, payload_json) VALUES (?1, ?2, ?3, ?4)",
                             base::now_ms(), std::string(kind), session_id, stored_payload_text(payload));
  if (!inserted) return std::unexpected(inserted.error());
  return {};
}

// The comparison is strict, so a row stamped exactly before_ms stays. The cutoff must be in
// milliseconds, like the ts written above.
Status trim_audit_log(db::DbConnection& db, std::int64_t before_ms) {
  return db::status_of(db.execute("DELETE FROM audit_log WHERE ts < ?1", before_ms));
}

}  // namespace host::audit
