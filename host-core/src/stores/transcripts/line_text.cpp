/*
 * Builds the JSON text of single lines, without a closing newline and with the type member first.
 * The header and envelope lines are joined by hand, while message and compaction lines go through
 * record_line with a size estimate.
 */
#include "stores/transcripts/line_text.hpp"

namespace host::transcripts {

Result<std::string> envelope_line(std::string_view type, std::string_view body) {
  // Just the outer braces are checked and the inside is copied as it stands: type "message" with
  // {"a":1} gives {"type":"message","a":1}, and {} adds no comma.
  if (body.size() < 2 || body.front() != '{' || body.back() != '}') return fail("line body must be an object");
  std::string line = "{\"type\":";
  records::append_json_string(line, type);
  if (body.size() > 2) {
    line += ',';
    line.append(body.substr(1, body.size() - 2));
  }
  line += '}';
  return line;
}

std::string format_header_line(std::string_view session_id, std::string_view created_at) {
  std::string line = "{\"type\":\"session\",\"schema\":1,\"sessionId\":";
  records::append_json_string(line, session_id);
  line += ",\"createdAt\":";
  records::append_json_string(line, created_at);
  line += '}';
  return line;
}

Result<std::string> format_message_line(const records::MessageRecord& record) {
  // Room for the blocks and meta as written, the short members escaped at worst, the names.
  std::size_t hint = 256 + records::json_text_size(record.blocks) + (record.meta ? records::json_text_size(*record.meta) : 0);
  hint += 6 * (record.id.size() + record.role.size() + record.createdAt.size() + record.toolName.value_or("").size());
  return record_line("message", record, hint);
}

Result<std::string> format_compaction_line(const records::CompactionRecord& record) {
  return record_line("compaction", record, 128);
}

}  // namespace host::transcripts
