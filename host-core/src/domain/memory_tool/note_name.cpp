/*
 * Turns a free-form note name into a safe-to-store file name in one pass: trim, refuse separators,
 * drop a Markdown extension, slug the rest, then guard device names and cap the length. A name
 * that leaves no letter, digit or underscore is refused. For example "Q3 -- Plan!.MD" loses ".MD",
 * becomes the slug "q3-plan" and comes back as "q3-plan.md".
 */
#include "domain/memory_tool/note_name.hpp"

#include <unicode/uchar.h>

#include "core/base/case.hpp"
#include "core/base/utf8.hpp"

namespace host::memory_tool {
namespace {

// Letters of any script count through the Unicode property; the number types add characters such
// as '²' and '½'.
bool is_alphanumeric(char32_t c) {
  const auto cp = static_cast<UChar32>(c);
  if (u_hasBinaryProperty(cp, UCHAR_ALPHABETIC)) return true;
  const auto type = u_charType(cp);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

bool ends_with_ascii_ci(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && base::ascii_iequal(text.substr(text.size() - suffix.size()), suffix);
}

// CON, PRN, AUX, NUL, COM0-9 and LPT0-9 name devices on Windows, whatever follows the dot.
bool is_device_name(std::string_view slug) {
  const std::string upper = [&] {
    std::string out(slug);
    for (char& c : out)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    return out;
  }();
  if (upper == "CON" || upper == "PRN" || upper == "AUX" || upper == "NUL") return true;
  // The length test keeps longer names out: "com1" matches, "com10" does not.
  return upper.size() == 4 && (upper.starts_with("COM") || upper.starts_with("LPT")) && upper[3] >= '0' &&
         upper[3] <= '9';
}

MemoryToolError invalid(std::string message) { return {std::move(message), std::string(kInvalidArgument)}; }

}  // namespace

std::expected<std::string, MemoryToolError> validate_note_name(std::string_view name) {
  std::string_view stem = base::trim(name);
  if (stem.empty()) return std::unexpected(invalid("name is required"));
  if (stem.find_first_of("/:\\") != std::string_view::npos)
    return std::unexpected(invalid("name must be a single file name without path separators"));
  // One extension is removed at most, so "a.md.md" leaves "a.md" and ends as "a-md.md".
  if (ends_with_ascii_ci(stem, ".markdown"))
    stem.remove_suffix(9);
  else if (ends_with_ascii_ci(stem, ".md"))
    stem.remove_suffix(3);

  std::string slug;
  bool gap = false;  // other characters since the last kept one: one '-', none at either end
  for (std::size_t i = 0; i < stem.size();) {
    std::size_t len = 1;
    const char32_t c = base::decode_at(stem, i, len);
    if (c == U'_' || is_alphanumeric(c)) {
      if (gap && !slug.empty()) slug += '-';
      gap = false;
      slug += base::lower_full(stem.substr(i, len));
    } else {
      gap = true;
    }
    i += len;
  }
  if (slug.empty()) return std::unexpected(invalid("name must contain at least one letter or digit"));
  // The prefix goes on before the cut, so it counts towards the limit, while ".md" is added on top
  // of it.
  if (is_device_name(slug)) slug = "note-" + slug;
  return slug.substr(0, base::prefix_bytes(slug, kMaxNameChars)) + ".md";
}

}  // namespace host::memory_tool
