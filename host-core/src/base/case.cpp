/*
 * Lower-cases UTF-8 text through ICU's UTF-16 string, under the root locale so the machine's
 * language cannot change the result.
 */
#include "base/case.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace host::base {

std::string lower_full(std::string_view text) {
  auto u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

}  // namespace host::base
