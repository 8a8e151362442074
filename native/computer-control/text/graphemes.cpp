#include "text/graphemes.h"

#include <memory>

#include <unicode/brkiter.h>
#include <unicode/utext.h>

namespace computer_control::text {

namespace {

// Calls visit(endByteOffset) after each cluster until it returns false.
template <typename Visit>
void clusters(std::string_view s, Visit visit) {
  if (s.empty()) return;
  UErrorCode status = U_ZERO_ERROR;
  UText *ut = utext_openUTF8(nullptr, s.data(), static_cast<int64_t>(s.size()), &status);
  std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  if (U_FAILURE(status) || !it) {
    utext_close(ut);
    return;
  }
  it->setText(ut, status);
  for (int32_t end = it->next(); end != icu::BreakIterator::DONE; end = it->next())
    if (!visit(static_cast<size_t>(end))) break;
  utext_close(ut);
}

}  // namespace

size_t characterCount(std::string_view s) {
  size_t n = 0;
  clusters(s, [&](size_t) {
    n++;
    return true;
  });
  return n;
}

std::string firstCharacters(std::string_view s, size_t n) {
  if (n == 0) return {};
  size_t count = 0, cut = s.size();
  clusters(s, [&](size_t end) {
    if (++count == n) {
      cut = end;
      return false;
    }
    return true;
  });
  return std::string(s.substr(0, cut));
}

}  // namespace computer_control::text
