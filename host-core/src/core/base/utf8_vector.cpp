#include "core/base/utf8_vector.hpp"

#include <cstdint>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace host::base::detail {

#if defined(__x86_64__)
namespace {

// What can go wrong between a byte and the one before it, one bit per kind. Each kind is a
// condition on the earlier byte's high nibble, its low nibble and this byte's high nibble,
// so three table lookups ANDed together leave the kinds that hold.
constexpr std::uint8_t kShort = 1 << 0;      // a lead, then no continuation
constexpr std::uint8_t kLong = 1 << 1;       // ASCII, then a continuation
constexpr std::uint8_t kOverlong3 = 1 << 2;  // E0, then 80..9F
constexpr std::uint8_t kTooLarge = 1 << 3;   // F4..FF, then 90..BF
constexpr std::uint8_t kSurrogate = 1 << 4;  // ED, then A0..BF
constexpr std::uint8_t kOverlong2 = 1 << 5;  // C0 or C1, then a continuation
constexpr std::uint8_t kFour80 = 1 << 6;     // F0 or F5..FF, then 80..8F
// A continuation, then a continuation: right exactly where a lead two or three bytes back
// asks for it, so this kind is compared with that instead.
constexpr std::uint8_t kTwoConts = 1 << 7;
constexpr std::uint8_t kAny = kShort | kLong | kTwoConts;

#define YORL_TABLE(...) _mm256_setr_epi8(__VA_ARGS__, __VA_ARGS__)

#define YORL_AVX2 __attribute__((target("avx2"), always_inline)) inline

struct State {
  __m256i prev, error, incomplete;
};

YORL_AVX2 void check(State& s, const __m256i& in) {
  const __m256i by_lead_high = YORL_TABLE(kLong, kLong, kLong, kLong, kLong, kLong, kLong, kLong, kTwoConts, kTwoConts,
                                          kTwoConts, kTwoConts, kShort | kOverlong2, kShort,
                                          kShort | kOverlong3 | kSurrogate, kShort | kTooLarge | kFour80);
  const __m256i by_lead_low =
      YORL_TABLE(kAny | kOverlong2 | kOverlong3 | kFour80, kAny | kOverlong2, kAny, kAny, kAny | kTooLarge,
                 kAny | kTooLarge | kFour80, kAny | kTooLarge | kFour80, kAny | kTooLarge | kFour80,
                 kAny | kTooLarge | kFour80, kAny | kTooLarge | kFour80, kAny | kTooLarge | kFour80,
                 kAny | kTooLarge | kFour80, kAny | kTooLarge | kFour80, kAny | kTooLarge | kFour80 | kSurrogate,
                 kAny | kTooLarge | kFour80, kAny | kTooLarge | kFour80);
  const __m256i by_next_high = YORL_TABLE(
      kShort, kShort, kShort, kShort, kShort, kShort, kShort, kShort,
      kLong | kTwoConts | kOverlong2 | kOverlong3 | kFour80, kLong | kTwoConts | kOverlong2 | kOverlong3 | kTooLarge,
      kLong | kTwoConts | kOverlong2 | kSurrogate | kTooLarge, kLong | kTwoConts | kOverlong2 | kSurrogate | kTooLarge,
      kShort, kShort, kShort, kShort);
  const __m256i low_nibble = _mm256_set1_epi8(0x0F);
  // The 32 bytes one, two and three places back, across the halves and from the last step.
  const __m256i joined = _mm256_permute2x128_si256(s.prev, in, 0x21);
  const __m256i prev1 = _mm256_alignr_epi8(in, joined, 15);
  const __m256i prev2 = _mm256_alignr_epi8(in, joined, 14);
  const __m256i prev3 = _mm256_alignr_epi8(in, joined, 13);
  const __m256i kinds = _mm256_and_si256(
      _mm256_and_si256(
          _mm256_shuffle_epi8(by_lead_high, _mm256_and_si256(_mm256_srli_epi16(prev1, 4), low_nibble)),
          _mm256_shuffle_epi8(by_lead_low, _mm256_and_si256(prev1, low_nibble))),
      _mm256_shuffle_epi8(by_next_high, _mm256_and_si256(_mm256_srli_epi16(in, 4), low_nibble)));
  // The high bit where the byte two back is E0 or above, or the one three back F0 or above.
  const __m256i needs_continuation =
      _mm256_and_si256(_mm256_or_si256(_mm256_subs_epu8(prev2, _mm256_set1_epi8(0x60)),
                                       _mm256_subs_epu8(prev3, _mm256_set1_epi8(0x70))),
                       _mm256_set1_epi8(static_cast<char>(0x80)));
  s.error = _mm256_or_si256(s.error, _mm256_xor_si256(kinds, needs_continuation));
  s.prev = in;
}

// Nonzero where the last three bytes start a sequence they do not finish.
YORL_AVX2 __m256i unfinished(const __m256i& in) {
  const auto f = static_cast<char>(0xFF);
  const __m256i most = _mm256_setr_epi8(f, f, f, f, f, f, f, f, f, f, f, f, f, f, f, f, f, f, f, f, f, f, f, f, f, f,
                                        f, f, f, static_cast<char>(0xEF), static_cast<char>(0xDF),
                                        static_cast<char>(0xBF));
  return _mm256_subs_epu8(in, most);
}

YORL_AVX2 void block(State& s, const char* p) {
  const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
  if (_mm256_movemask_epi8(_mm256_or_si256(a, b)) == 0) {
    // All ASCII: right unless the block before left a sequence open.
    s.error = _mm256_or_si256(s.error, s.incomplete);
    s.prev = b;
    s.incomplete = _mm256_setzero_si256();
    return;
  }
  check(s, a);
  check(s, b);
  s.incomplete = unfinished(b);
}

#undef YORL_TABLE
#undef YORL_AVX2

}  // namespace

bool has_vector_validator() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2");
}

__attribute__((target("avx2"))) bool is_valid_utf8_vector(const char* text, std::size_t size) {
  State s{_mm256_setzero_si256(), _mm256_setzero_si256(), _mm256_setzero_si256()};
  std::size_t i = 0;
  for (; i + 64 <= size; i += 64) block(s, text + i);
  if (i < size) {
    // The rest padded with ASCII zeros, so a sequence it leaves open shows as cut short.
    char last[64] = {};
    std::memcpy(last, text + i, size - i);
    block(s, last);
  }
  const __m256i error = _mm256_or_si256(s.error, s.incomplete);
  return _mm256_testz_si256(error, error) != 0;
}

#else

bool has_vector_validator() { return false; }
bool is_valid_utf8_vector(const char*, std::size_t) { return false; }

#endif

}  // namespace host::base::detail
