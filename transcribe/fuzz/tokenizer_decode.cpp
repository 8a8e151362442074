// Ids to text over any vocabulary: "<kind byte><piece>\n<piece>…\0<ids as int32 LE>", ids
// out of range included, for each kind of vocabulary.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "tokenizer/tokenizer.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The remainder maps any first byte to 0, 1 or 2, so no input is wasted on a kind outside that
  // range.
  const auto kind = static_cast<transcribe::Tokenizer::Kind>(data[0] % 3);
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::size_t cut = rest.find('\0');
  const std::string_view vocab = rest.substr(0, cut);
  // Without a NUL the whole rest is vocabulary and decode gets zero ids.
  const std::string_view id_bytes = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);

  std::vector<std::string> pieces;
  for (std::size_t start = 0;;) {
    const std::size_t nl = vocab.find('\n', start);
    // An empty vocabulary still gives one empty piece, and "a\n" gives "a" and "".
    pieces.emplace_back(vocab.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  // Leftover bytes are dropped: 10 bytes make 2 ids. The copy below avoids reading int32 values
  // from unaligned memory.
  std::vector<std::int32_t> ids(id_bytes.size() / sizeof(std::int32_t));
  if (!ids.empty()) std::memcpy(ids.data(), id_bytes.data(), ids.size() * sizeof(std::int32_t));

  transcribe::Tokenizer tokenizer;
  tokenizer.kind = kind;
  tokenizer.install_pieces(std::move(pieces));
  (void)tokenizer.decode(ids.data(), static_cast<std::int32_t>(ids.size()));
  return 0;
}
