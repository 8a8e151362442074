#pragma once
// Register-resident loops that run one core's vector units flat out, so a
// product's rate can be read against what the core does at the clock it runs
// at now, with no guess at the frequency.

#include <cstdint>

namespace peak {

// Operations (two per multiply-add) `loops` of f32_fma and of i8_dot do.
double f32_fma_ops(int64_t loops);
double i8_dot_ops(int64_t loops);

// Twelve independent chains of vfmadd231ps on ymm registers, more than FMA's
// latency times its ports, `loops` rounds of them. Needs AVX2 and FMA.
float f32_fma(int64_t loops);

// Six independent chains of vpmaddubsw, vpmaddwd (by ones) and vpaddd, the
// int8 product's inner step, `loops` rounds; each vpmaddubsw is 32 byte
// multiply-adds. Needs AVX2.
int32_t i8_dot(int64_t loops);

}  // namespace peak
