#pragma once
// Passes over one row of logits, as a decoding step takes them over the whole
// vocabulary: in vector lanes, where ggml's row ops (ggml_soft_max,
// ggml_argmax) would cost a graph per step.

#include <cstdint>

namespace transcribe::logit_rows {

// m + ln(sum e^(l - m)) over the finite values of l[from, to), m their largest
// (given, or found here); -inf when none is finite.
float log_sum_exp_at(const float* l, int32_t from, int32_t to, float m);
float log_sum_exp(const float* l, int32_t from, int32_t to);

// The largest of l[0, n) that is not NaN; -inf when n is 0.
float max_not_nan(const float* l, int32_t n);

// The first index of the largest value, NaNs passed over (a NaN first keeps 0),
// and that value.
int32_t argmax(const float* l, int32_t n, float& top);

}  // namespace transcribe::logit_rows
