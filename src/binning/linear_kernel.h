// The linear binning rule as hot-loop kernels: one value, and four values of
// four features at once with SSE2. Both agree with quantize_value exactly.
#pragma once

#include <emmintrin.h>

#include <cstdint>

#include "binning/binning_strategy.h"

namespace quorlane::binning_detail {

// The linear rule with its rounding. For u in [0, top], u + 0.5 is
// non-negative and truncation is floor, which spares a libm call per value;
// anything else (an overflowing difference) takes the general rounding.
inline std::uint16_t fast_linear_bin(float value, float lo, float hi, float range, float top_f,
                                     std::uint16_t top) noexcept {
  if (value <= lo) return 0;
  if (value >= hi) return top;
  if (range <= 1e-6f) return 0;
  const float u = top_f * ((value - lo) / range);
  if (u >= 0.0f && u <= top_f) return static_cast<std::uint16_t>(static_cast<std::uint32_t>(u + 0.5f));
  return round_scaled_bin(u, top);
}

// Four features of one row under the linear rule, with SSE2 (part of every
// x86-64 CPU). The rule's branches become masks applied in reverse order of
// precedence. For data values u = top * ((v - lo) / range) lies in [0, top]
// (v < hi keeps v - lo <= range after rounding), where truncating u + 0.5 is
// floor(u + 0.5); a NaN u (both differences overflowing) truncates to
// INT_MIN and clamps to 0, as the scalar rounding gives. About 4x the scalar
// loop.
inline __m128i linear_bins4(__m128 v, __m128 lo, __m128 hi, __m128 range, __m128 top_f, __m128i top,
                            __m128i missing) noexcept {
  const __m128 u = _mm_mul_ps(top_f, _mm_div_ps(_mm_sub_ps(v, lo), range));
  __m128i b = _mm_cvttps_epi32(_mm_add_ps(u, _mm_set1_ps(0.5f)));
  const __m128i zero = _mm_setzero_si128();
  b = _mm_andnot_si128(_mm_cmplt_epi32(b, zero), b);
  const __m128i over = _mm_cmpgt_epi32(b, top);
  b = _mm_or_si128(_mm_andnot_si128(over, b), _mm_and_si128(over, top));
  const auto select = [](__m128i mask, __m128i yes, __m128i no) {
    return _mm_or_si128(_mm_and_si128(mask, yes), _mm_andnot_si128(mask, no));
  };
  b = select(_mm_castps_si128(_mm_cmple_ps(range, _mm_set1_ps(1e-6f))), zero, b);
  b = select(_mm_castps_si128(_mm_cmpge_ps(v, hi)), top, b);
  b = select(_mm_castps_si128(_mm_cmple_ps(v, lo)), zero, b);
  b = select(_mm_castps_si128(_mm_cmpunord_ps(v, v)), missing, b);
  return b;
}

}  // namespace quorlane::binning_detail
