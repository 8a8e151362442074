/*
 * Turns bytes of unknown encoding into text that can be printed or put into JSON. One check of
 * UTF-8 sequences underlies it: valid_utf8 and shown_name walk the bytes by the length it gives
 * and treat 0 as a bad byte, and json_string escapes what valid_utf8 returns. The functions keep
 * no state and return new strings.
 */
#include "cli/text/utf8.hpp"

#include <cstdint>
#include <cstdio>

namespace transcribe::cli {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the well-formed sequence at s[i], or 0.
size_t sequence_length(std::string_view s, size_t i) {
    // Unsigned, because plain char may be signed and bytes from 0x80 up would then compare as
    // negative.
    const auto byte = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
    const uint8_t b0 = byte(i);
    if (b0 < 0x80) return 1;
    size_t n = 0;
    uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    // C0 and C1 could only start overlong forms, so they end in the last branch, as stray
    // continuation bytes do.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        n = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        n = 3;
        if (b0 == 0xE0) lo = 0xA0;  // overlong
        if (b0 == 0xED) hi = 0x9F;  // surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        n = 4;
        if (b0 == 0xF0) lo = 0x90;  // overlong
        if (b0 == 0xF4) hi = 0x8F;  // past U+10FFFF
    } else {
        return 0;
    }
    // Must come before the reads below: a sequence cut off by the end of the text would be read
    // past it.
    if (i + n > s.size()) return 0;
    if (byte(i + 1) < lo || byte(i + 1) > hi) return 0;
    for (size_t k = 2; k < n; ++k)
        if ((byte(i + k) & 0xC0) != 0x80) return 0;
    return n;
}

}  // namespace

std::string valid_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (size_t i = 0; i < bytes.size();) {
        const size_t n = sequence_length(bytes, i);
        if (n == 0) {
            out += kReplacement;
            // Only one byte is skipped, so a good character right after a broken start survives:
            // E2 41 gives U+FFFD and then "A".
            ++i;
        } else {
            out.append(bytes.substr(i, n));
            i += n;
        }
    }
    return out;
}

std::string shown_name(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    const auto octal = [&](uint8_t b) {
        // Three digits of 2, 3 and 3 bits: 0x7F splits into 1, 7 and 7 and gives \177.
        const char digits[] = {'\\', static_cast<char>('0' + (b >> 6)), static_cast<char>('0' + ((b >> 3) & 7)),
                               static_cast<char>('0' + (b & 7))};
        out.append(digits, sizeof digits);
    };
    for (size_t i = 0; i < bytes.size();) {
        const auto b = static_cast<uint8_t>(bytes[i]);
        const size_t n = sequence_length(bytes, i);
        // Longer sequences are copied whole; from here on the byte is either ASCII or malformed.
        if (n > 1) {
            out.append(bytes.substr(i, n));
            i += n;
            continue;
        }
        ++i;
        if (n == 0 || b == 0x7F) {
            octal(b);
        } else if (b == '\\') {
            out += "\\\\";
        } else if (b < 0x20) {
            constexpr std::string_view kLetters = "abtnvfr";  // \a (7) to \r (13)
            if (b >= 7 && b <= 13) {
                out += '\\';
                // A line feed is 10, so index 3, the letter n.
                out += kLetters[b - 7];
            } else {
                octal(b);
            }
        } else {
            out += static_cast<char>(b);
        }
    }
    return out;
}

std::string trimmed(std::string_view text) {
    constexpr std::string_view kBlanks = " \t\r\n";
    const size_t a = text.find_first_not_of(kBlanks);
    if (a == std::string_view::npos) return "";
    // The last non-blank surely exists here, since a first one was found; with a single one both
    // positions are equal and the length is 1.
    return std::string(text.substr(a, text.find_last_not_of(kBlanks) - a + 1));
}

std::string trimmed(const char* text) { return text != nullptr ? trimmed(std::string_view(text)) : std::string(); }

std::string json_string(std::string_view bytes) {
    // Replacing bad bytes first means the loop has only ASCII to escape and can copy the other
    // bytes as they are.
    const std::string text = valid_utf8(bytes);
    std::string out = "\"";
    for (const char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            default:
                // Without the cast, a signed char would make each byte of a multi-byte character
                // negative, and it would be escaped as a control character.
                if (static_cast<uint8_t>(c) < 0x20) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(static_cast<uint8_t>(c)));
                    out += buf;
                } else {
                    out += c;
                }
        }
    }
    out += '"';
    return out;
}

}  // namespace transcribe::cli
