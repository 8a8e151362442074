#include "core/records/text_cut.hpp"

namespace host::records {

void push_first_chars(std::string& out, std::string_view source, std::size_t count) {
  std::size_t end = 0;
  for (std::size_t taken = 0; taken < count && end < source.size(); ++taken) {
    ++end;
    // Continuation bytes belong to the character before them.
    while (end < source.size() && (static_cast<unsigned char>(source[end]) & 0xC0) == 0x80) ++end;
  }
  out.append(source.substr(0, end));
}

}  // namespace host::records
