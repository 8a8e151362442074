/*
 * Finds the first and last characters that are not blank and copies the span; all-blank text gives
 * an empty string.
 */
#include "blocks/text.hpp"

namespace transcribe::blocks {

std::string trim_whitespace(const std::string& text) {
  constexpr const char* kBlank = " \t\r\n";
  const size_t begin = text.find_first_not_of(kBlank);
  if (begin == std::string::npos) return {};
  return text.substr(begin, text.find_last_not_of(kBlank) - begin + 1);
}

}  // namespace transcribe::blocks
