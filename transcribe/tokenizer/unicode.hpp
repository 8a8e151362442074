// Unicode support for the tokenizer: a strict UTF-8 codec, code-point classes
// and the byte-level alphabet that spells every byte as one printable character.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace transcribe::unicode {

enum : uint16_t {
  CPT_UNDEFINED = 0x0001,
  CPT_NUMBER = 0x0002,
  CPT_LETTER = 0x0004,
  CPT_SEPARATOR = 0x0008,
  CPT_ACCENT_MARK = 0x0010,
  CPT_PUNCTUATION = 0x0020,
  CPT_SYMBOL = 0x0040,
  CPT_CONTROL = 0x0080,
  CPT_WHITESPACE = 0x0100,
};

// One run of code points sharing flags, up to the next entry's start.
struct CategoryRange {
  uint32_t start;
  uint16_t flags;
};

// Generated table (unicode_categories.cpp); the last entry starts at U+110000.
extern const CategoryRange kCategoryRanges[];
extern const size_t kCategoryRangeCount;

// Length of the UTF-8 sequence that `lead` starts (1 for continuation bytes).
int utf8_len(uint8_t lead);

// Throws std::invalid_argument above U+10FFFF.
std::string encode_utf8(uint32_t cp);

// Decodes the code point at `pos` and moves `pos` past it. Throws
// std::invalid_argument on a bad lead byte or a missing continuation.
uint32_t decode_utf8(std::string_view text, size_t& pos);

std::vector<uint32_t> to_codepoints(std::string_view text);

uint16_t codepoint_flags(uint32_t cp);

uint32_t ascii_tolower(uint32_t cp);

std::string byte_to_unicode(uint8_t byte);

// The byte whose alphabet character is `text`, or -1.
int unicode_to_byte(std::string_view text);

// One-time builders; every lookup above calls them as needed.
void build_flag_tables();
void build_byte_alphabet();

// Pre-tokenizer rule sets.
enum class PreRules { Gpt2, Qwen2, Granite };

// Splits code points into words; each word is [begin, end) into `cps`.
std::vector<std::pair<size_t, size_t>> split_words(const std::vector<uint32_t>& cps, PreRules rules);

// GPT-2 words, each kept as its UTF-8 bytes.
std::vector<std::string> pretokenize_gpt2_raw(std::string_view text);

// Words under `rules`, each byte spelled with the byte-level alphabet.
std::vector<std::string> pretokenize_byte_level(std::string_view text, PreRules rules);

}  // namespace transcribe::unicode
