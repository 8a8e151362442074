/*
 * Builds the wording of decode errors as plain strings, with no state kept between calls. A JSON
 * value goes through describe_value, which passes strings on to quote_found_string; that walks the
 * UTF-8 one scalar at a time and copies or escapes each. The result is meant to be handed as
 * `found` to invalid_type or invalid_value, which insert it unchanged. The unknown_* texts take
 * their list of choices from name_list.
 */
#include "core/records/describe.hpp"

#include <unicode/uchar.h>

#include "core/records/json_writer.hpp"

namespace host::records {
namespace {

// Decodes one UTF-8 scalar at `i`; the reader only hands out valid UTF-8.
char32_t next_scalar(std::string_view s, std::size_t& i) {
  auto b = static_cast<unsigned char>(s[i]);
  // The lead byte tells how many continuation bytes follow, and each adds six bits. For C3 A9,
  // extra is 1, C3 & 1F gives 3, and 3 << 6 | 29 gives E9. `i` must be inside `s` on entry and
  // ends just past the scalar.
  int extra = b < 0x80 ? 0 : b < 0xE0 ? 1 : b < 0xF0 ? 2 : 3;
  char32_t cp = extra == 0 ? b : extra == 1 ? (b & 0x1F) : extra == 2 ? (b & 0x0F) : (b & 0x07);
  ++i;
  for (int k = 0; k < extra && i < s.size(); ++k, ++i) cp = (cp << 6) | (static_cast<unsigned char>(s[i]) & 0x3F);
  return cp;
}

bool shown_as_is(char32_t cp) {
  auto c = static_cast<UChar32>(cp);
  // Combining marks are escaped, since printed raw they would attach to the character before them,
  // even to the opening quote.
  if (u_hasBinaryProperty(c, UCHAR_GRAPHEME_EXTEND)) return false;
  // The plain space is itself a U_SPACE_SEPARATOR, so it has to be let through before the switch
  // refuses that category.
  if (cp == U' ') return true;
  switch (u_charType(c)) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR: return false;
    default: return true;
  }
}

std::string hex_escape(char32_t cp) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string digits;
  do {
    digits.insert(digits.begin(), hex[cp & 0xF]);
    cp >>= 4;
  } while (cp != 0);
  return "\\u{" + digits + "}";
}

}  // namespace

std::string quote_found_string(std::string_view text) {
  std::string out = "\"";
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t start = i;
    char32_t cp = next_scalar(text, i);
    // `continue` here goes on with the while loop, so a scalar given a short escape skips the
    // printable test below.
    switch (cp) {
      case U'\t': out += "\\t"; continue;
      case U'\r': out += "\\r"; continue;
      case U'\n': out += "\\n"; continue;
      case U'\0': out += "\\0"; continue;
      case U'"': out += "\\\""; continue;
      case U'\\': out += "\\\\"; continue;
      default: break;
    }
    if (shown_as_is(cp))
      out.append(text.substr(start, i - start));
    else
      out += hex_escape(cp);
  }
  out += '"';
  return out;
}

std::string describe_value(const nlohmann::json& value) {
  using T = nlohmann::json::value_t;
  switch (value.type()) {
    case T::null: return "null";
    case T::boolean: return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case T::number_integer: return "integer `" + std::to_string(value.get<std::int64_t>()) + "`";
    // Values above the int64 maximum exist only in this kind and would come out negative if read
    // as signed.
    case T::number_unsigned: return "integer `" + std::to_string(value.get<std::uint64_t>()) + "`";
    case T::number_float: return "floating point `" + float_text(value.get<double>()) + "`";
    case T::string: return "string " + quote_found_string(value.get_ref<const std::string&>());
    case T::array: return "sequence";
    case T::object: return "map";
    default: return "null";
  }
}

std::string name_list(std::span<const std::string_view> names) {
  std::string out;
  if (names.size() == 1) return "`" + std::string(names[0]) + "`";
  if (names.size() == 2) return "`" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
  // An empty list would end as a bare "one of ", so unknown_field and unknown_variant answer that
  // case before they call.
  out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += "`";
    out += names[i];
    out += "`";
  }
  return out;
}

std::string invalid_type(std::string_view found, std::string_view expected) {
  return "invalid type: " + std::string(found) + ", expected " + std::string(expected);
}
std::string invalid_value(std::string_view found, std::string_view expected) {
  return "invalid value: " + std::string(found) + ", expected " + std::string(expected);
}
std::string invalid_length(std::size_t length, std::string_view expected) {
  return "invalid length " + std::to_string(length) + ", expected " + std::string(expected);
}
std::string missing_field(std::string_view name) { return "missing field `" + std::string(name) + "`"; }
std::string duplicate_field(std::string_view name) { return "duplicate field `" + std::string(name) + "`"; }
std::string unknown_field(std::string_view name, std::span<const std::string_view> expected) {
  if (expected.empty()) return "unknown field `" + std::string(name) + "`, there are no fields";
  return "unknown field `" + std::string(name) + "`, expected " + name_list(expected);
}
std::string unknown_variant(std::string_view name, std::span<const std::string_view> expected) {
  if (expected.empty()) return "unknown variant `" + std::string(name) + "`, there are no variants";
  return "unknown variant `" + std::string(name) + "`, expected " + name_list(expected);
}

}  // namespace host::records
