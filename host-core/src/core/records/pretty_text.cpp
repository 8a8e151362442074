/*
 * Prints a JSON value as indented text by calling itself for each nested value with the depth
 * raised by one.
 */
#include "core/records/pretty_text.hpp"

namespace host::records {

void append_pretty_json(std::string& out, const Json& value, int depth) {
  if (value.is_object() && !value.empty()) {
    out += '{';
    bool any = false;
    for (const auto& [name, item] : value.items()) {
      out += any ? "," : "";
      any = true;
      detail::pretty_break(out, depth + 1);
      append_json_string(out, name);
      out += ": ";
      append_pretty_json(out, item, depth + 1);
    }
    detail::pretty_break(out, depth);
    out += '}';
  } else if (value.is_array() && !value.empty()) {
    // At depth 0, [1,2] puts 1 and 2 on lines indented by two blanks and the closing bracket at
    // column 0.
    out += '[';
    bool any = false;
    for (const auto& item : value) {
      out += any ? "," : "";
      any = true;
      detail::pretty_break(out, depth + 1);
      append_pretty_json(out, item, depth + 1);
    }
    detail::pretty_break(out, depth);
    out += ']';
  } else {
    // Scalars land here, and so do empty containers, which therefore stay on one line.
    append_json_text(out, value);
  }
}

}  // namespace host::records
