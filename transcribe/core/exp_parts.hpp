// The parts of the fast float exponential and logarithm the kernels share: e^x as 2^n times a
// polynomial of the rest r = x - n ln 2 (|r| <= ln 2 / 2), ln 2 split in two so that n times the
// high part is exact.
#pragma once

namespace transcribe::exp_parts {

inline constexpr float kLog2e = 1.44269504088896341f;
inline constexpr float kLn2Hi = 0.693359375f;
inline constexpr float kLn2Lo = -2.12194440e-4f;
// e^r = 1 + r + r^2 (c0 r^5 + c1 r^4 + ... + c5): c0 first.
inline constexpr float kPoly[6] = {1.9875691500e-4f, 1.3981999507e-3f, 8.3334519073e-3f,
                                   4.1665795894e-2f, 1.6666665459e-1f, 5.0000001201e-1f};

}  // namespace transcribe::exp_parts
