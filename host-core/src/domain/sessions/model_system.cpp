/*
 * Checks the form of a record that a system message carries and answers with success or one fixed
 * error text. The outer record is checked first; then the JSON text in its messageJson member is
 * parsed and the result goes through valid_system_message. Members that the checks do not name
 * pass unnoticed, and nothing is changed or kept.
 */
#include "domain/sessions/model_system.hpp"

#include "core/records/json_reader.hpp"

namespace host::sessions::usage {
namespace {

using Json = nlohmann::json;

constexpr double kMaxTimestamp = 8.64e15;

// An absent member gives a null pointer, while a member holding JSON null gives a pointer to that
// null. Callers need the difference to refuse an explicit null where leaving the member out is
// allowed. The pointer lasts no longer than the object.
const Json* find(const Json& object, const char* name) {
  auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

bool non_empty_text(const Json* v) { return v && v->is_string() && !v->get_ref<const std::string&>().empty(); }

// Present means a non-empty string; a present null fails too.
bool optional_anchor(const Json& record, const char* name) {
  const Json* v = find(record, name);
  return !v || non_empty_text(v);
}

bool valid_system_message(const Json& m) {
  if (!m.is_object()) return false;
  const Json* role = find(m, "role");
  if (!role || !role->is_string() || role->get_ref<const std::string&>() != "system") return false;
  const Json* content = find(m, "content");
  if (!content || !content->is_string()) return false;
  const Json* ts = find(m, "timestamp");
  if (!ts || !ts->is_number()) return false;
  const double t = ts->get<double>();
  // is_number_integer holds for signed and unsigned values alike, so the second test picks out the
  // signed ones. Integers are compared as integers: -1 fails here, 8640000000000001 in the
  // unsigned test below.
  if (ts->is_number_integer() && !ts->is_number_unsigned() && ts->get<std::int64_t>() < 0) return false;
  if (ts->is_number_unsigned() && ts->get<std::uint64_t>() > static_cast<std::uint64_t>(kMaxTimestamp)) return false;
  if (ts->is_number_integer() && !ts->is_number_unsigned() &&
      ts->get<std::int64_t>() > static_cast<std::int64_t>(kMaxTimestamp))
    return false;
  // Written as !(t >= 0) so that NaN is refused too; 0.5 passes.
  if (ts->is_number_float() && (!(t >= 0) || t > kMaxTimestamp)) return false;
  if (const Json* sections = find(m, "sections")) {
    if (!sections->is_object()) return false;
    for (const auto& [name, text] : sections->items())
      if (!text.is_string() && !text.is_null()) return false;
  }
  if (const Json* added = find(m, "toolsAdded")) {
    if (!added->is_array()) return false;
    for (const auto& tool : *added) {
      if (!tool.is_object() || !non_empty_text(find(tool, "name"))) return false;
      const Json* description = find(tool, "description");
      const Json* parameters = find(tool, "parameters");
      // An empty description and an empty parameters object both pass.
      if (!description || !description->is_string() || !parameters || !parameters->is_object()) return false;
    }
  }
  if (const Json* removed = find(m, "toolsRemoved")) {
    if (!removed->is_array()) return false;
    for (const auto& tool : *removed)
      if (!tool.is_object() || !non_empty_text(find(tool, "name"))) return false;
  }
  return true;
}

}  // namespace

Status parse_model_system_record(const records::UiMessage& message) {
  if (!message.modelSystem || message.modelSystem->is_null()) return {};
  auto invalid = [] { return fail("Invalid model system record"); };
  if (message.role != "system" || !message.content.empty()) return invalid();
  const Json& record = *message.modelSystem;
  if (!record.is_object()) return invalid();
  const Json* version = find(record, "version");
  // 1.0 is held as a float, so it is refused.
  if (!version || !version->is_number_integer() || version->get<std::int64_t>() != 1) return invalid();
  if (version->is_number_unsigned() && version->get<std::uint64_t>() != 1) return invalid();
  if (!optional_anchor(record, "beforeMessageId") || !optional_anchor(record, "afterMessageId")) return invalid();
  const Json* text = find(record, "messageJson");
  if (!text || !text->is_string()) return invalid();
  auto parsed = records::parse_json(text->get_ref<const std::string&>());
  if (!parsed || !valid_system_message(*parsed)) return invalid();
  return {};
}

}  // namespace host::sessions::usage
