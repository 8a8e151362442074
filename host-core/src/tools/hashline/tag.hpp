#pragma once
// File text as the edit format sees it: decoding, line cutting, the 4-hex tag and the binary test.
#include <string>
#include <string_view>
#include <vector>

namespace host::tools::hashline::tag {

enum class Encoding { Utf8, Utf16Le, Utf16Be };

struct DecodedText {
  std::string text;  // UTF-8, LF is the only line separator
  bool crlf = false;
  bool utf8_bom = false;
  Encoding encoding = Encoding::Utf8;
  // Some bytes could not be decoded and became U+FFFD (invalid UTF-8, an unpaired
  // surrogate, an odd trailing UTF-16 byte); writing the text back would change them.
  bool lossy = false;
};

DecodedText decode_text(std::string_view bytes);
// UTF-8 bytes into `out` (cleared first), ill-formed sequences as U+FFFD; true when any was.
bool decode_utf8_into(std::string_view bytes, std::string& out);
std::string encode_text(std::string_view text, bool crlf, bool utf8_bom, Encoding encoding);

// Lines between LFs; a final LF closes the last line, the empty text has none.
std::vector<std::string> split_lines(std::string_view text);
std::string join_lines(const std::vector<std::string>& lines, bool trailing_newline);

// Four upper-case hex digits; blind to encoding, CR LF and trailing blanks.
std::string compute_tag(std::string_view text);
// The tag of a SHA-256 digest of canonical text: its last two bytes as four hex digits.
std::string tag_of_digest(const unsigned char* digest);

bool is_binary(std::string_view bytes);

}  // namespace host::tools::hashline::tag
