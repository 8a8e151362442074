#include "core/records/json_writer.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "core/base/utf8.hpp"

namespace host::records {

std::string float_text(double value) {
  if (!std::isfinite(value)) return "null";
  std::string out;
  if (std::signbit(value)) out += '-';
  double magnitude = std::fabs(value);
  if (magnitude == 0.0) return out + "0.0";

  // Shortest round-trip digits, then laid out by the decimal point's place.
  char buf[40];
  auto res = std::to_chars(buf, buf + sizeof buf, magnitude, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  std::size_t e_at = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_at))
    if (c != '.') digits += c;
  int exp10 = std::atoi(std::string(sci.substr(e_at + 1)).c_str());
  int length = static_cast<int>(digits.size());
  int k = exp10 - (length - 1);  // value = digits * 10^k
  int kk = length + k;           // 10^(kk-1) <= value < 10^kk

  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    out += digits[0];
    if (length > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += std::to_string(kk - 1);
  }
  return out;
}

namespace {

// Bytes a character takes inside a string literal.
std::size_t escaped_size(unsigned char c) {
  switch (c) {
    case '"': case '\\': case '\b': case '\f': case '\n': case '\r': case '\t': return 2;
    default: return c < 0x20 ? 6 : 1;
  }
}

std::size_t decimal_digits(std::uint64_t n) {
  std::size_t digits = 1;
  for (; n >= 10; n /= 10) ++digits;
  return digits;
}

constexpr std::uint64_t kHighBits = 0x8080808080808080ull;

// Text from a damaged file or a database another program wrote may hold bytes that are not
// UTF-8; a line holding them is no JSON text, and a strict reader never sees the answer. The
// scans below note the bytes they pass in `high`, so only text that is not all ASCII is
// validated.
bool is_text(std::string_view text, std::uint64_t high) {
  return (high & kHighBits) == 0 || base::is_valid_utf8(text);
}

std::size_t json_string_size(std::string_view text) {
  std::size_t n = 2 + text.size();
  std::uint64_t high = 0;
  for (std::size_t i = 0; (i = plain_words_end(text, i, high)) < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    n += escaped_size(c) - 1;
    high |= c;
  }
  return is_text(text, high) ? n : json_string_size(base::replace_ill_formed(text));
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  const std::size_t start = out.size();
  std::uint64_t high = 0;
  // Written as it stands, then taken back in the rare case that it is not UTF-8.
  auto settle = [&] {
    if (is_text(text, high)) return;
    out.resize(start);
    append_json_string(out, base::replace_ill_formed(text));
  };
  out += '"';
  std::size_t i = plain_words_end(text, 0, high);
  while (i < text.size() && escaped_size(static_cast<unsigned char>(text[i])) == 1) {
    high |= static_cast<unsigned char>(text[i]);
    i = plain_words_end(text, i + 1, high);
  }
  if (i == text.size()) {  // nothing to escape, as for nearly every name and most values
    out.append(text);
    out += '"';
    settle();
    return;
  }
  std::size_t plain = 0;  // start of the run of characters written as they are
  for (; (i = plain_words_end(text, i, high)) < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    high |= c;
    if (escaped_size(c) == 1) continue;
    out.append(text.substr(plain, i - plain));
    plain = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out += hex[c >> 4];
        out += hex[c & 0xF];
    }
  }
  out.append(text.substr(plain));
  out += '"';
  settle();
}

namespace {
template <typename N>
void append_decimal(std::string& out, N n) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, static_cast<std::size_t>(res.ptr - buf));
}
}  // namespace

void append_json_integer(std::string& out, std::int64_t n) { append_decimal(out, n); }
void append_json_integer(std::string& out, std::uint64_t n) { append_decimal(out, n); }

nlohmann::json encoded_text(std::vector<std::uint8_t> text) {
  return nlohmann::json::binary(std::move(text), kEncodedTextSubtype);
}

bool is_encoded_text(const nlohmann::json& value) {
  return value.is_binary() && value.get_binary().has_subtype() && value.get_binary().subtype() == kEncodedTextSubtype;
}

std::size_t json_text_size(const nlohmann::json& value) {
  using T = nlohmann::json::value_t;
  switch (value.type()) {
    case T::null:
    case T::discarded: return 4;
    case T::binary: return is_encoded_text(value) ? value.get_binary().size() : 4;
    case T::boolean: return value.get<bool>() ? 4 : 5;
    case T::number_integer: {
      const auto n = value.get<std::int64_t>();
      return (n < 0 ? 1 : 0) + decimal_digits(n < 0 ? 0 - static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n));
    }
    case T::number_unsigned: return decimal_digits(value.get<std::uint64_t>());
    case T::number_float: return float_text(value.get<double>()).size();
    case T::string: return json_string_size(value.get_ref<const std::string&>());
    case T::array: {
      std::size_t n = 2 + (value.empty() ? 0 : value.size() - 1);
      for (const auto& element : value) n += json_text_size(element);
      return n;
    }
    case T::object: {
      std::size_t n = 2 + (value.empty() ? 0 : value.size() - 1);
      for (const auto& [name, member] : value.get_ref<const nlohmann::json::object_t&>())
        n += json_string_size(name) + 1 + json_text_size(member);
      return n;
    }
  }
  return 4;
}

namespace {

// Hands the text written so far on once it is long enough.
struct PieceCut {
  std::size_t piece_bytes;
  const std::function<void(std::string&)>& cut;
};

// J is a const value, or one whose members and elements are let go once written (and whose
// text may be cut into pieces as it goes).
template <typename J>
void write_value(std::string& out, J& value, const PieceCut* pieces = nullptr) {
  using T = nlohmann::json::value_t;
  const nlohmann::json& v = value;  // the reads need no template keyword
  const auto written_one = [&] {
    if (pieces && out.size() >= pieces->piece_bytes) pieces->cut(out);
  };
  switch (v.type()) {
    case T::null:
    case T::discarded: out += "null"; break;
    case T::boolean: out += v.get<bool>() ? "true" : "false"; break;
    case T::number_integer: append_json_integer(out, v.get<std::int64_t>()); break;
    case T::number_unsigned: append_json_integer(out, v.get<std::uint64_t>()); break;
    case T::number_float: out += float_text(v.get<double>()); break;
    case T::string: append_json_string(out, v.get_ref<const std::string&>()); break;
    case T::binary:
      if (is_encoded_text(v)) {
        const auto& bytes = v.get_binary();
        out.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
      } else {
        out += "null";
      }
      break;
    case T::array: {
      out += '[';
      bool first = true;
      for (auto& element : value) {
        if (!first) out += ',';
        first = false;
        write_value(out, element, pieces);
        if constexpr (!std::is_const_v<J>) {
          element = nullptr;
          written_one();
        }
      }
      out += ']';
      break;
    }
    case T::object: {
      out += '{';
      bool first = true;
      // The map itself: nlohmann's items() view builds a proxy with a string per member.
      using Object = std::conditional_t<std::is_const_v<J>, const nlohmann::json::object_t, nlohmann::json::object_t>;
      for (auto& [name, member] : value.template get_ref<Object&>()) {
        if (!first) out += ',';
        first = false;
        append_json_string(out, name);
        out += ':';
        write_value(out, member, pieces);
        if constexpr (!std::is_const_v<J>) {
          member = nullptr;
          written_one();
        }
      }
      out += '}';
      break;
    }
  }
}

}  // namespace

void append_json_text(std::string& out, const nlohmann::json& value) { write_value(out, value); }

void append_json_text_releasing(std::string& out, nlohmann::json&& value) {
  write_value(out, value);
  value = nullptr;
}

void append_json_text_in_pieces(std::string& out, nlohmann::json&& value, std::size_t piece_bytes,
                                const std::function<void(std::string&)>& cut) {
  const PieceCut pieces{piece_bytes, cut};
  write_value(out, value, &pieces);
  value = nullptr;
}

std::string to_json_text(const nlohmann::json& value) {
  std::string out;
  out.reserve(json_text_size(value));
  append_json_text(out, value);
  return out;
}

}  // namespace host::records
